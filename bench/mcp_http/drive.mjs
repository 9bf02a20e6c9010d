// Drives an MCP Streamable HTTP endpoint with autocannon: opens N sessions, then sends
// tools/list over N connections (one session each) for a while; prints one JSON line with the
// requests per second and the p99 latency. With "save-tools" it only writes the tool list.
// Usage: node drive.mjs <label> <url> <token> <sessions> <seconds>
//        node drive.mjs save-tools <url> <token> <file>
import { writeFileSync } from "node:fs";
import autocannon from "autocannon";

const [label, url, token, third, fourth] = process.argv.slice(2);
const headers = {
  authorization: `Bearer ${token}`,
  "content-type": "application/json",
  accept: "application/json, text/event-stream",
  "mcp-protocol-version": "2025-06-18",
};

async function post(body, session) {
  const response = await fetch(url, {
    method: "POST",
    headers: session ? { ...headers, "mcp-session-id": session } : headers,
    body: JSON.stringify(body),
  });
  const text = await response.text();
  return { session: response.headers.get("mcp-session-id"), body: text ? JSON.parse(text) : null };
}

async function openSession() {
  const init = await post({
    jsonrpc: "2.0", id: 1, method: "initialize",
    params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "0" } },
  });
  await post({ jsonrpc: "2.0", method: "notifications/initialized" }, init.session);
  return init.session;
}

if (label === "save-tools") {
  const session = await openSession();
  const listed = await post({ jsonrpc: "2.0", id: 2, method: "tools/list" }, session);
  writeFileSync(third, JSON.stringify(listed.body.result.tools));
  process.exit(0);
}

const count = Number(third);
const seconds = Number(fourth);
const ids = [];
for (let i = 0; i < count; i++) ids.push(await openSession());
let next = 0;
const result = await autocannon({
  url,
  connections: count,
  duration: seconds,
  method: "POST",
  headers,
  requests: [
    {
      setupRequest: (request, context) => {
        if (!context.session) context.session = ids[next++ % ids.length];
        request.headers = { ...request.headers, "mcp-session-id": context.session };
        request.body = JSON.stringify({ jsonrpc: "2.0", id: 3, method: "tools/list" });
        return request;
      },
    },
  ],
});
const ok = result["2xx"];
process.stdout.write(
  JSON.stringify({
    target: label,
    sessions: count,
    requests_per_second: result.requests.average,
    p99_ms: result.latency.p99,
    non_2xx: result.non2xx,
    errors: result.errors,
    ok,
  }) + "\n",
);
