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

// Numbers keep the text they were written with: JSON.parse would turn 1.0 into 1 and 1e16
// into 10000000000000000, which the record writer tells apart. Each number literal is read as
// a marked string holding its text.
const NUMBER = '\u0000number:';
function markNumbers(text) {
  let out = '';
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j + 1;
    } else if (c === '-' || (c >= '0' && c <= '9')) {
      const m = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/.exec(text.slice(i));
      out += JSON.stringify(NUMBER + m[0]);
      i += m[0].length;
    } else {
      out += c;
      i += 1;
    }
  }
  return out;
}
const numberText = (v) => (typeof v === 'string' && v.startsWith(NUMBER) ? v.slice(NUMBER.length) : null);

// A double as the mission records write it: the shortest digits that read back as the value;
// plain for decimal exponents -5 to 15 with a whole value keeping ".0", else the digits with
// a point after the first, "e" and the exponent with a minus sign only when negative.
function recordDouble(x) {
  if (!Number.isFinite(x)) return 'null';
  const sign = x < 0 || Object.is(x, -0) ? '-' : '';
  const a = Math.abs(x);
  if (a === 0) return sign + '0.0';
  const [mantissa, exp] = a.toExponential().split('e');
  const digits = mantissa.replace('.', '');
  const e = Number(exp);
  if (e >= -5 && e <= 15) {
    if (e < 0) return sign + '0.' + '0'.repeat(-e - 1) + digits;
    if (digits.length <= e + 1) return sign + digits + '0'.repeat(e + 1 - digits.length) + '.0';
    return sign + digits.slice(0, e + 1) + '.' + digits.slice(e + 1);
  }
  return sign + digits[0] + (digits.length > 1 ? '.' + digits.slice(1) : '') + 'e' + e;
}

// A number literal as the records write it: an integer as written, any other number as a double.
function recordNumber(literal) {
  return /[.eE]/.test(literal) ? recordDouble(Number(literal)) : literal;
}

// The envelope written back with every number as it was given.
function rawJson(value) {
  if (Array.isArray(value)) return '[' + value.map(rawJson).join(',') + ']';
  if (value !== null && typeof value === 'object') {
    return '{' + Object.keys(value).map((k) => JSON.stringify(k) + ':' + rawJson(value[k])).join(',') + '}';
  }
  return numberText(value) ?? JSON.stringify(value);
}

const envelope = JSON.parse(markNumbers(readFileSync(file, 'utf8')));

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
  const literal = numberText(value);
  return literal !== null ? recordNumber(literal) : JSON.stringify(value);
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
    ['depth', recordNumber(numberText(p.depth))],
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
  process.stdout.write(rawJson(envelope));
}
