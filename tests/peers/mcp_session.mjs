// Starts an MCP server over stdio with the official MCP SDK client and keeps the session
// open while the caller sends tool calls, one JSON line each ({"name": ..., "arguments": ...});
// answers each with one JSON line: the tool result, or the JSON-RPC error (code, message).
// The session ends with the caller's input.
// Usage: node mcp_session.mjs <command> <args as a JSON array>
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, argsJson] = process.argv.slice(2);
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
  report({ ready: true });
  for await (const line of createInterface({ input: process.stdin })) {
    if (line.trim() === "") continue;
    const { name, arguments: args } = JSON.parse(line);
    try {
      report({ result: await client.callTool({ name, arguments: args }) });
    } catch (error) {
      report({ error: { code: error.code, message: String(error.message) } });
    }
  }
} catch (error) {
  report({ error: String(error && error.message ? error.message : error) });
} finally {
  await client.close().catch(() => {});
}
