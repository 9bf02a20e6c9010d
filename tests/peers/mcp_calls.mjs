// Starts an MCP server over stdio with the official MCP SDK client and makes a list of tool
// calls; prints one JSON line with, per call, the result or the JSON-RPC error (code, message).
// Usage: node mcp_calls.mjs <command> <args as a JSON array> <calls as [[name, arguments], ...]>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, argsJson, callsJson] = process.argv.slice(2);
const report = (value) => process.stdout.write(JSON.stringify(value) + "\n");

const transport = new StdioClientTransport({
  command,
  args: JSON.parse(argsJson),
  env: { ...process.env },
  stderr: "ignore",
});
const client = new Client({ name: "kibo-mcp-test-peer", version: "0.0.0" });
try {
  await client.connect(transport);
  const listed = await client.listTools();
  const calls = [];
  for (const [name, args] of JSON.parse(callsJson)) {
    try {
      calls.push({ result: await client.callTool({ name, arguments: args }) });
    } catch (error) {
      calls.push({ error: { code: error.code, message: String(error.message) } });
    }
  }
  report({ tools: listed.tools.map((t) => t.name), calls });
} catch (error) {
  report({ error: String(error && error.message ? error.message : error) });
} finally {
  await client.close().catch(() => {});
}
