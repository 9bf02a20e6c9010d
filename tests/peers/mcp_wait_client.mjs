// Starts an MCP server over stdio with the official MCP SDK client, lists its tools and keeps
// the session open until every given file exists or the time is up; prints one JSON line.
// Usage: node mcp_wait_client.mjs <command> <args as a JSON array> <milliseconds> <file>...
import { existsSync } from "node:fs";
import { report, withStdioClient } from "./mcp_stdio.mjs";

const [command, argsJson, waitMs, ...files] = process.argv.slice(2);

await withStdioClient(command, argsJson, async (client) => {
  const listed = await client.listTools();
  const deadline = Date.now() + Number(waitMs);
  let missing = files.filter((f) => !existsSync(f));
  while (missing.length > 0 && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    missing = missing.filter((f) => !existsSync(f));
  }
  report({ tools: listed.tools.length, missing });
});
