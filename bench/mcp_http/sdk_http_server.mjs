// A minimal MCP server on the official SDK's Streamable HTTP transport (one session per
// initialize, JSON answers, the same bearer token check) that lists the given tools: the
// reference the HTTP benchmark compares kibo-mcp serve --http with. Prints its port.
// Usage: node sdk_http_server.mjs <tools.json> <token>
import { createHash, randomUUID, timingSafeEqual } from "node:crypto";
import { readFileSync } from "node:fs";
import http from "node:http";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const tools = JSON.parse(readFileSync(process.argv[2], "utf8"));
const digest = createHash("sha256").update(process.argv[3]).digest();
const sessions = new Map();

function authorized(request) {
  const header = request.headers.authorization || "";
  if (!header.startsWith("Bearer ")) return false;
  return timingSafeEqual(createHash("sha256").update(header.slice(7)).digest(), digest);
}

async function newSession() {
  const server = new Server({ name: "sdk-reference", version: "0.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    enableJsonResponse: true,
    onsessioninitialized: (id) => sessions.set(id, transport),
  });
  await server.connect(transport);
  return transport;
}

const httpServer = http.createServer(async (request, response) => {
  if (!authorized(request)) {
    response.writeHead(401, { "www-authenticate": "Bearer" }).end();
    return;
  }
  const chunks = [];
  for await (const chunk of request) chunks.push(chunk);
  const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  const id = request.headers["mcp-session-id"];
  const transport = id ? sessions.get(id) : await newSession();
  if (!transport) {
    response.writeHead(404).end();
    return;
  }
  await transport.handleRequest(request, response, body);
});
httpServer.listen(0, "127.0.0.1", () => process.stdout.write(`${httpServer.address().port}\n`));
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(0));
