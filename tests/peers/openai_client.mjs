// Calls a chat-completions endpoint with the official `openai` npm client and prints one JSON
// line describing what the client saw.
// Usage: node openai_client.mjs <base url> <api key> <model> <stream|nonstream> [provider hint]
import OpenAI from "openai";

const [baseURL, apiKey, model, mode, provider] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 60_000 });
const request = {
  model,
  messages: [
    { role: "system", content: "Be brief." },
    { role: "user", content: "Say hello." },
  ],
  stream_options: mode === "stream" ? { include_usage: true } : undefined,
};
if (provider) request.provider = provider;

function report(value) {
  process.stdout.write(JSON.stringify(value) + "\n");
}

try {
  if (mode === "stream") {
    const stream = await client.chat.completions.create({ ...request, stream: true });
    const chunks = [];
    for await (const chunk of stream) chunks.push(chunk);
    const text = chunks.map((c) => c.choices?.[0]?.delta?.content ?? "").join("");
    const finals = chunks.filter((c) => c.choices?.[0]?.finish_reason != null);
    report({
      ok: true,
      text,
      pieces: chunks.map((c) => c.choices?.[0]?.delta?.content ?? null),
      finish_reasons: finals.map((c) => c.choices[0].finish_reason),
      last_is_final: chunks.length > 0 && chunks[chunks.length - 1].choices?.[0]?.finish_reason != null,
      objects: [...new Set(chunks.map((c) => c.object))],
      models: [...new Set(chunks.map((c) => c.model))],
      distinct_ids: new Set(chunks.map((c) => c.id)).size,
      count: chunks.length,
      usage: chunks.some((c) => c.usage != null),
    });
  } else {
    const reply = await client.chat.completions.create({ ...request, stream: false });
    report({ ok: true, reply });
  }
} catch (e) {
  report({
    ok: false,
    status: e?.status ?? null,
    message: e?.error?.message ?? e?.message ?? String(e),
    request_id: e?.error?.request_id ?? null,
    type: e?.error?.type ?? null,
  });
}
