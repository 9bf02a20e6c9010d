// Starts an MCP server over stdio with the official MCP SDK client, lists its tools and keeps
// the session open until every given file exists or the time is up; prints one JSON line.
// Usage: node mcp_wait_client.mjs <command> <args as a JSON array> <milliseconds> <file>...
import { existsSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, argsJson, waitMs, ...files] = process.argv.slice(2);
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
  const deadline = Date.now() + Number(waitMs);
  let missing = files.filter((f) => !existsSync(f));
  while (missing.length > 0 && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    missing = missing.filter((f) => !existsSync(f));
  }
  report({ tools: listed.tools.length, missing });
} catch (error) {
  report({ error: String(error && error.message ? error.message : error) });
} finally {
  await client.close().catch(() => {});
}
