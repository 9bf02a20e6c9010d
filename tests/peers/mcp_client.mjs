// Starts an MCP server over stdio with the official MCP SDK client, lists its tools, pings it
// and calls one tool; prints one JSON line describing what the client saw.
// Usage: node mcp_client.mjs <command> <args as a JSON array> <tool to call>
import { report, withStdioClient } from "./mcp_stdio.mjs";

const [command, argsJson, toolName] = process.argv.slice(2);

await withStdioClient(command, argsJson, async (client) => {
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
});
