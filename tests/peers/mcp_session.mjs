// Starts an MCP server over stdio with the official MCP SDK client and keeps the session
// open while the caller sends tool calls, one JSON line each ({"name": ..., "arguments": ...});
// answers each with one JSON line: the tool result, or the JSON-RPC error (code, message).
// The session ends with the caller's input.
// Usage: node mcp_session.mjs <command> <args as a JSON array>
import { createInterface } from "node:readline";
import { callOutcome, report, withStdioClient } from "./mcp_stdio.mjs";

const [command, argsJson] = process.argv.slice(2);

await withStdioClient(command, argsJson, async (client) => {
  report({ ready: true });
  for await (const line of createInterface({ input: process.stdin })) {
    if (line.trim() === "") continue;
    const { name, arguments: args } = JSON.parse(line);
    report(await callOutcome(client, name, args));
  }
});
