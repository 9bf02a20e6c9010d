// Drives one MCP server over stdio with the SDK client: the time from spawning it to its
// initialize answer (several starts), then round trips of ping and tools/list. Prints JSON.
// Usage: node drive.mjs <label> <starts> <pings> <lists> <command> <args...>
import { performance } from "node:perf_hooks";
import { writeFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [label, starts, pings, lists, command, ...args] = process.argv.slice(2);
const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function open() {
  const transport = new StdioClientTransport({ command, args, env: { ...process.env }, stderr: "ignore" });
  const client = new Client({ name: "bench", version: "0.0.0" });
  const t0 = performance.now();
  await client.connect(transport);
  return { client, ms: performance.now() - t0 };
}

const startMs = [];
for (let i = 0; i < Number(starts); i++) {
  const { client, ms } = await open();
  startMs.push(ms);
  await client.close();
}
const { client } = await open();
const pingMs = [];
for (let i = 0; i < Number(pings); i++) {
  const t0 = performance.now();
  await client.ping();
  pingMs.push(performance.now() - t0);
}
const listMs = [];
let tools = [];
for (let i = 0; i < Number(lists); i++) {
  const t0 = performance.now();
  tools = (await client.listTools()).tools;
  listMs.push(performance.now() - t0);
}
if (process.env.SAVE_TOOLS) writeFileSync(process.env.SAVE_TOOLS, JSON.stringify(tools));
await client.close();
process.stdout.write(JSON.stringify({ label, tools: tools.length, start_ms: median(startMs),
  ping_ms: median(pingMs), tools_list_ms: median(listMs) }) + "\n");
