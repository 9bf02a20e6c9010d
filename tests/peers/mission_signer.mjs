// An independent signer of mission envelopes, as the phone app signs them: builds the
// line-oriented signing text from the envelope and writes the keyed BLAKE3 of it (32 bytes,
// standard base64) into `signature`.
//
//   node mission_signer.mjs <mission.json> <64 hex digits of the pair key> [--text]
//
// Prints the signed envelope as JSON, or with --text the signing text itself.
import { readFileSync } from 'node:fs';
import { blake3 } from '@noble/hashes/blake3';
import { bytesToHex, hexToBytes, utf8ToBytes } from '@noble/hashes/utils';

const [, , file, keyHex, flag] = process.argv;
if (!file || !keyHex || keyHex.length !== 64) {
  console.error('usage: mission_signer.mjs <mission.json> <64 hex digit key> [--text]');
  process.exit(2);
}
const key = hexToBytes(keyHex);
const envelope = JSON.parse(readFileSync(file, 'utf8'));

const MODES = ['balanced', 'operational', 'adversarial', 'full'];
const STYLE = {
  open_ai_chat: 'openai_chat',
  open_ai_responses: 'openai_responses',
  anthropic_messages: 'anthropic_messages',
};

// Free JSON values are written with object keys in ascending order at every depth.
function sortedJson(value) {
  if (Array.isArray(value)) return '[' + value.map(sortedJson).join(',') + ']';
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort();
    return '{' + keys.map((k) => JSON.stringify(k) + ':' + sortedJson(value[k])).join(',') + '}';
  }
  return JSON.stringify(value);
}

// A record in its declared key order; `fields` lists [key, text of value] pairs.
function record(fields) {
  return '{' + fields.map(([k, v]) => JSON.stringify(k) + ':' + v).join(',') + '}';
}
const str = (v) => JSON.stringify(v);
const optStr = (v) => (v === undefined || v === null ? 'null' : JSON.stringify(v));

function processJson(p) {
  const seed = p.seed_from
    ? record([
        ['mission_id', str(p.seed_from.mission_id)],
        [
          'take',
          record([
            ['kind', str(p.seed_from.take?.kind ?? 'full_artifact')],
            ['section', optStr(p.seed_from.take?.section)],
          ]),
        ],
      ])
    : 'null';
  let controls = 'null';
  if (p.controls) {
    const fields = [['attack_profile', str(p.controls.attack_profile ?? 'balanced')]];
    if (p.controls.auto_revision === true) fields.push(['auto_revision', 'true']);
    controls = record(fields);
  }
  return record([
    ['depth', String(p.depth)],
    ['binding', optStr(p.binding)],
    ['seed_from', seed],
    ['controls', controls],
  ]);
}

function repoToolJson(r) {
  return record([
    ['schema', str(r.schema)],
    ['tool', str(r.tool)],
    ['repository_identity', str(r.repository_identity)],
    ['repository_root', str(r.repository_root)],
    ['normalized_arguments', sortedJson(r.normalized_arguments)],
    ['consent_token', str(r.consent_token)],
    ['session_id', str(r.session_id)],
    ['run_id', str(r.run_id)],
    ['call_id', str(r.call_id)],
    ['requested_scope', str(r.requested_scope)],
    ['consent', sortedJson(r.consent ?? null)],
    ['runner_binding', sortedJson(r.runner_binding)],
  ]);
}

const b3hex = (text) => 'blake3:' + bytesToHex(blake3(utf8ToBytes(text)));

// "https://" + lower-cased host (no trailing dot, no ":443") + path without query, fragment
// and trailing slashes; anything else is left as given.
function canonicalEndpoint(url) {
  const text = url.trim();
  if (!text.startsWith('https://')) return null;
  const rest = text.slice(8);
  const end = rest.search(/[/?#]/);
  const authority = end < 0 ? rest : rest.slice(0, end);
  let tail = end < 0 ? '' : rest.slice(end);
  if (!authority || authority.includes('@') || authority.includes('[')) return null;
  let host = authority;
  const colon = authority.indexOf(':');
  if (colon >= 0) {
    host = authority.slice(0, colon);
    if (!host || authority.slice(colon + 1) !== '443') return null;
  }
  host = host.replace(/[A-Z]/g, (c) => c.toLowerCase());
  if (host.endsWith('.')) host = host.slice(0, -1);
  if (!host || /[/\\ ]/.test(host)) return null;
  const cut = tail.search(/[?#]/);
  if (cut >= 0) tail = tail.slice(0, cut);
  tail = tail.replace(/\/+$/, '');
  return 'https://' + host + tail;
}

function signingText(e) {
  const s = e.spec;
  const lines = [
    e.schema,
    e.mission_id,
    e.created_at ?? '',
    e.origin_device ?? '',
    s.topic,
    s.context ?? '',
    MODES.includes(s.mode) ? s.mode : 'balanced',
    s.provider ?? '',
    s.model ?? '',
    (s.consent ?? []).join(','),
    (s.constraints?.tools ?? []).join(','),
    e.return?.channel ?? '',
    e.return?.address ?? '',
  ];
  if (s.repo) lines.push('repo:' + s.repo.root + '|' + (s.repo.branch ?? ''));
  if (s.repo_tool) lines.push('repo_tool:' + b3hex(repoToolJson(s.repo_tool)));
  if (s.routing) {
    const r = s.routing;
    lines.push('routing:' + r.chosen_route + '|' + r.mechanism + '|' + r.runner_health_at_choice);
  }
  if (e.target_pairing_id != null) lines.push('target_pairing_id:' + e.target_pairing_id);
  if (s.process) lines.push('process:' + b3hex(processJson(s.process)));
  if (e.sealed_key) {
    const k = e.sealed_key;
    const d = k.destination;
    lines.push('sealed_key_provider:' + k.provider);
    lines.push('sealed_at:' + k.sealed_at);
    lines.push('sealed_key:' + b3hex(k.capsule_json));
    const endpoint = canonicalEndpoint(d.base_url) ?? d.base_url;
    lines.push('sealed_key_destination:' + d.provider + '|' + STYLE[d.api_style] + '|' + endpoint);
  }
  return lines.join('\n');
}

const text = signingText(envelope);
if (flag === '--text') {
  process.stdout.write(text);
} else {
  const mac = blake3(utf8ToBytes(text), { key });
  envelope.signature = Buffer.from(mac).toString('base64');
  process.stdout.write(JSON.stringify(envelope));
}
