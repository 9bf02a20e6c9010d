// An AI app following a mission through the mission tools of an MCP server over stdio, with
// the official MCP SDK client: submits it, polls mission_status until it completes or fails
// (or the time is up), reads mission_result, then resumes it and redoes it and follows the
// redo the same way. Prints one JSON line with every answer's text.
// Usage: node mcp_mission_flow.mjs <command> <args as a JSON array> <submit arguments as JSON>
//        <redo arguments without mission_id as JSON> <wait in ms per mission>
import { report, withStdioClient } from "./mcp_stdio.mjs";

const [command, argsJson, submitJson, redoJson, waitMs] = process.argv.slice(2);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

await withStdioClient(command, argsJson, async (client) => {
  async function call(name, args) {
    const result = await client.callTool({ name, arguments: args });
    return { isError: result.isError === true, text: result.content[0].text };
  }

  // The states mission_status reported, without repeats, until a final one or the deadline.
  async function follow(id) {
    const states = [];
    const deadline = Date.now() + Number(waitMs);
    for (;;) {
      const answer = await call("mission_status", { mission_id: id });
      const state = answer.isError ? "error: " + answer.text : JSON.parse(answer.text).state;
      if (states[states.length - 1] !== state) states.push(state);
      if (state === "complete" || state === "failed" || answer.isError) return states;
      if (Date.now() > deadline) return states;
      await sleep(100);
    }
  }

  const out = {};
  out.submit = await call("mission_submit", JSON.parse(submitJson));
  const id = out.submit.isError ? null : JSON.parse(out.submit.text).mission_id;
  if (id) {
    out.states = await follow(id);
    out.result = await call("mission_result", { mission_id: id });
    out.resume = await call("mission_resume", { mission_id: id });
    out.redo = await call("mission_redo", { mission_id: id, ...JSON.parse(redoJson) });
    const redoId = out.redo.isError ? null : JSON.parse(out.redo.text).mission_id;
    if (redoId) {
      out.redo_states = await follow(redoId);
      out.redo_result = await call("mission_result", { mission_id: redoId });
    }
  }
  out.bad_submit = await call("mission_submit", { topic: "t", maxTokens: 4096.5 });
  report(out);
}, "kibo-mcp-mission-peer");
