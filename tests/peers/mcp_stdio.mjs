// The official MCP SDK client over stdio, as the stdio test clients use it: one JSON line per
// report, one session to the server, and the outcome of one tool call.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

export const report = (value) => process.stdout.write(JSON.stringify(value) + "\n");

// Starts `command` with the arguments of `argsJson` (a JSON array), connects as the client
// `name`, and runs `body(client)`; a failure anywhere is reported as {error}, and the session
// is closed after.
export async function withStdioClient(command, argsJson, body, name = "kibo-mcp-test-peer") {
  const transport = new StdioClientTransport({
    command,
    args: JSON.parse(argsJson),
    env: { ...process.env },
    stderr: "ignore",
  });
  const client = new Client({ name, version: "0.0.0" });
  try {
    await client.connect(transport);
    await body(client);
  } catch (error) {
    report({ error: String(error && error.message ? error.message : error) });
  } finally {
    await client.close().catch(() => {});
  }
}

// {result} of one tool call, or {error: {code, message}} when the server answers an error.
export async function callOutcome(client, name, args) {
  try {
    return { result: await client.callTool({ name, arguments: args }) };
  } catch (error) {
    return { error: { code: error.code, message: String(error.message) } };
  }
}
