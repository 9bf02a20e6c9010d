// Talks to an MCP server over Streamable HTTP with the official MCP SDK client and a bearer
// token: lists its tools, pings it, calls one tool and ends the session; prints one JSON line
// describing what the client saw, with every HTTP exchange (method and status) in order.
// Usage: node mcp_http_client.mjs <url> <token> <tool to call>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, toolName] = process.argv.slice(2);
const report = (value) => process.stdout.write(JSON.stringify(value) + "\n");

const exchanges = [];
const recordingFetch = async (input, init) => {
  const response = await fetch(input, init);
  exchanges.push({ method: (init && init.method) || "GET", status: response.status });
  return response;
};

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
  fetch: recordingFetch,
});
const client = new Client({ name: "kibo-mcp-test-peer", version: "0.0.0" });
try {
  await client.connect(transport);
  const sessionId = transport.sessionId;
  const listed = await client.listTools();
  const ping = await client.ping();
  const called = await client.callTool({ name: toolName, arguments: {} });
  // The GET for a server stream goes out in the background after the handshake.
  for (let i = 0; i < 500 && !exchanges.some((e) => e.method === "GET"); i++) {
    await new Promise((r) => setTimeout(r, 20));
  }
  let terminated = "ok";
  await transport.terminateSession().catch((e) => {
    terminated = String(e && e.message ? e.message : e);
  });
  report({
    server: client.getServerVersion(),
    instructions: client.getInstructions(),
    sessionId,
    tools: listed.tools.map((t) => t.name),
    ping,
    call: called,
    terminated,
    exchanges,
  });
} catch (error) {
  report({ error: String(error && error.message ? error.message : error), exchanges });
} finally {
  await client.close().catch(() => {});
}
