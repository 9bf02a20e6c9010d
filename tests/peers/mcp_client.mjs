// Starts an MCP server over stdio with the official MCP SDK client, lists its tools, pings it
// and calls one tool; prints one JSON line describing what the client saw.
// Usage: node mcp_client.mjs <command> <args as a JSON array> <tool to call>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, argsJson, toolName] = process.argv.slice(2);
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
  const ping = await client.ping();
  const called = await client.callTool({ name: toolName, arguments: {} });
  report({
    server: client.getServerVersion(),
    instructions: client.getInstructions(),
    tools: listed.tools.map((t) => t.name),
    ping,
    call: called,
  });
} catch (error) {
  report({ error: String(error && error.message ? error.message : error) });
} finally {
  await client.close().catch(() => {});
}
