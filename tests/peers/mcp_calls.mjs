// Starts an MCP server over stdio with the official MCP SDK client and makes a list of tool
// calls; prints one JSON line with, per call, the result or the JSON-RPC error (code, message).
// Usage: node mcp_calls.mjs <command> <args as a JSON array> <calls as [[name, arguments], ...]>
import { callOutcome, report, withStdioClient } from "./mcp_stdio.mjs";

const [command, argsJson, callsJson] = process.argv.slice(2);

await withStdioClient(command, argsJson, async (client) => {
  const listed = await client.listTools();
  const calls = [];
  for (const [name, args] of JSON.parse(callsJson)) calls.push(await callOutcome(client, name, args));
  report({ tools: listed.tools.map((t) => t.name), calls });
});
