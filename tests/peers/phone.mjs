// The owner's phone as an independent peer of the device link: it makes device cards, Links,
// Revokes and provider capsules signed with its own keys, and checks the records this Mac
// signs (cards, LinkAcks, CapsuleAcks). Written from the wire formats alone: Ed25519, X25519
// and SHA-256 from @noble/curves and @noble/hashes, nothing shared with the Mac's side.
//
//   node phone.mjs <ops.json>
//
// The file holds a JSON array of operations; the answer is a JSON array with one result per
// operation, in order. Keys are given as 32-byte seeds in hex (sign_seed_hex, kem_seed_hex).
//   {"op": "card", sign_seed_hex, kem_seed_hex, kind, name, model, app_version, runner_build,
//    offered_capabilities, created_at, updated_at, device_id?}
//       -> {json, device_id, sign_pub}        (device_id given overrides the derived one)
//   {"op": "link", sign_seed_hex, phone_id, mac_id, pair_id?, generation, grant_providers,
//    grant_capabilities, sealed_epk_hex, sealed_nonce_hex, sealed_ct_hex, created_at, courier?}
//       -> {json, pair_id}                     (pair_id defaults to the derived one)
//   {"op": "revoke", sign_seed_hex, pair_id, author_device_id, generation, reason} -> {json}
//   {"op": "capsule", sign_seed_hex, pair_id, provider, generation, capsule_ct_hex,
//    created_at, api_style, base_url} -> {json}
//   {"op": "verify", record: "device_card"|"link_ack"|"revoke"|"capsule_ack", json, sign_pub?}
//       -> {ok: true} or {ok: false, error}    (a card is checked under its own key)
//   {"op": "pair_id", phone_id, mac_id} -> {pair_id}
//   {"op": "device_id", sign_seed_hex} -> {device_id, sign_pub}
//   {"op": "key_binding", pairing_id, owner_device_id, target_mac_id, capabilities,
//    accepted_generation, accepted_link_hash, sign_key_hex, wrap_key_hex} -> {hex}
//   {"op": "seal_root", root_hex, recipient_kem_pub, pair_id, phone_id, mac_id, generation,
//    grant_providers, grant_capabilities} -> {ct_hex, epk_hex, nonce_hex}
//   {"op": "challenge", sign_seed_hex, schema?, challenge_id, pair_id, app_id, runner_id,
//    identity_epoch, key_generation, manifest_digest, provider_id, generation, issued_at,
//    expires_at, budget_ms} -> {json}
//   {"op": "verify", record: "health_receipt", json, sign_pub} checks a receipt as well.
//   {"op": "pair_keys", root_hex} -> {sign_key_hex, wrap_key_hex}   (the pair's derived keys)
// The link op also answers link_hash, the SHA-256 of the Link's signing payload.
import { createCipheriv, hkdfSync, randomBytes } from 'node:crypto';
//   Repository approval envelopes: the operations of phone_approval.mjs.
import { readFileSync } from 'node:fs';
import { ed25519, x25519 } from '@noble/curves/ed25519';
import { sha256 } from '@noble/hashes/sha2';
import { approvalOps } from './phone_approval.mjs';

const SCHEMA = 'vorn.device-link/1';
const HEALTH_SCHEMA = 'vorn.pairing_health/1';

// The fixed labels, equal to the Mac's.
const KEY_BINDING_LABEL = 'vorn.pair-lineage-key-binding/1';
const SEAL_SALT_SUFFIX = '|seal';
const MISSION_SIGN_LABEL = 'vorn.pair-mission-sign/1';
const WRAP_SALT_SUFFIX = '|wrap';
const WRAP_INFO_LABEL = 'wrap-key';
const PURGE_LABEL = 'vorn.purge-request/1';
const PURGE_LABEL_LONG = 'vorn.purge-unlinked/v1';
for (const [label, size] of [[KEY_BINDING_LABEL, 31], [SEAL_SALT_SUFFIX, 5],
  [MISSION_SIGN_LABEL, 24], [WRAP_SALT_SUFFIX, 5], [WRAP_INFO_LABEL, 8], [PURGE_LABEL, 20],
  [PURGE_LABEL_LONG, 22]]) {
  if (Buffer.byteLength(label) !== size) throw new Error(`label ${label} is not ${size} bytes`);
}
const enc = new TextEncoder();

const fromHex = (h) => Uint8Array.from(Buffer.from(h ?? '', 'hex'));
const toHex = (b) => Buffer.from(b).toString('hex');

// URL-safe base64 without padding, and its strict reading (no "=", zero spare bits).
const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
function unb64url(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) {
    throw new Error(`bad base64url ${text}`);
  }
  const bytes = Buffer.from(text, 'base64url');
  if (b64url(bytes) !== text) throw new Error('non-canonical base64url');
  return Uint8Array.from(bytes);
}

const payload = (lines) => enc.encode(lines.join('\n'));
const sign = (seedHex, lines) => b64url(ed25519.sign(payload(lines), fromHex(seedHex)));
const deviceId = (signPub) => toHex(sha256(signPub));
const pairId = (phoneId, macId) =>
  toHex(sha256(enc.encode(`${SCHEMA}|pair|${phoneId}|${macId}`))).slice(0, 32);
const gen = (g) => BigInt(g).toString();
// Generations may exceed 2^53: written as integer literals from their decimal text.
const stringify = (o) => JSON.stringify(o, (k, v) => (typeof v === 'bigint' ? `BIGINT::${v}` : v))
  .replace(/"BIGINT::(\d+)"/g, '$1');

function card(op) {
  const signPub = ed25519.getPublicKey(fromHex(op.sign_seed_hex));
  const kemPub = x25519.getPublicKey(fromHex(op.kem_seed_hex));
  const c = {
    device_id: op.device_id ?? deviceId(signPub),
    kind: op.kind,
    name: op.name,
    model: op.model,
    sign_pub: b64url(signPub),
    kem_pub: b64url(kemPub),
    app_version: op.app_version,
    runner_build: op.runner_build,
    offered_capabilities: op.offered_capabilities,
    created_at: op.created_at,
    updated_at: op.updated_at,
  };
  c.sig = sign(op.sign_seed_hex, cardLines(c));
  return { json: JSON.stringify(c), device_id: c.device_id, sign_pub: c.sign_pub };
}

const cardLines = (c) => [SCHEMA, 'device-card', c.device_id, c.kind, c.name, c.model,
  c.sign_pub, c.kem_pub, c.app_version, c.runner_build, c.offered_capabilities.join(','),
  c.created_at, c.updated_at];

function link(op) {
  const l = {
    pair_id: op.pair_id ?? pairId(op.phone_id, op.mac_id),
    phone_id: op.phone_id,
    mac_id: op.mac_id,
    generation: BigInt(op.generation),
    grant_providers: op.grant_providers,
    grant_capabilities: op.grant_capabilities,
    sealed_epk: b64url(fromHex(op.sealed_epk_hex)),
    sealed_nonce: b64url(fromHex(op.sealed_nonce_hex)),
    sealed_ct: b64url(fromHex(op.sealed_ct_hex)),
    created_at: op.created_at,
  };
  if (op.courier !== undefined) l.courier = op.courier;
  // The courier is not covered by the signature.
  const lines = [SCHEMA, 'link', l.pair_id, l.phone_id, l.mac_id,
    gen(l.generation), l.grant_providers.join(','), l.grant_capabilities.join(','),
    l.sealed_epk, l.sealed_nonce, l.sealed_ct, l.created_at];
  l.sig = sign(op.sign_seed_hex, lines);
  return { json: stringify(l), pair_id: l.pair_id, link_hash: toHex(sha256(payload(lines))) };
}

function revoke(op) {
  const r = {
    pair_id: op.pair_id,
    author_device_id: op.author_device_id,
    generation: BigInt(op.generation),
    reason: op.reason,
  };
  r.sig = sign(op.sign_seed_hex, [SCHEMA, 'revoke', r.pair_id, r.author_device_id,
    gen(r.generation), r.reason]);
  return { json: stringify(r) };
}

function capsule(op) {
  const c = {
    pair_id: op.pair_id,
    provider: op.provider,
    generation: BigInt(op.generation),
    capsule_ct: b64url(fromHex(op.capsule_ct_hex)),
    created_at: op.created_at,
    api_style: op.api_style,
    base_url: op.base_url,
  };
  c.sig = sign(op.sign_seed_hex, [SCHEMA, 'provider-capsule', c.pair_id, c.provider,
    gen(c.generation), c.capsule_ct, c.created_at, `destination:${c.api_style}|${c.base_url}`]);
  return { json: stringify(c) };
}

// SHA-256 of the label, the public lineage fields as a compact JSON array, and both keys.
function keyBinding(op) {
  const fields = stringify([op.pairing_id, op.owner_device_id, op.target_mac_id, op.capabilities,
    BigInt(op.accepted_generation), op.accepted_link_hash]);
  const bytes = Buffer.concat([Buffer.from(KEY_BINDING_LABEL), Buffer.from(fields),
    fromHex(op.sign_key_hex), fromHex(op.wrap_key_hex)]);
  return { hex: toHex(sha256(bytes)) };
}

// A 32-byte root sealed to the recipient's X25519 key: fresh ephemeral key and nonce, HKDF of
// the shared secret under the seal salt with the nine-field info, AES-256-GCM with the info
// as associated data.
function sealRoot(op) {
  const recipient = unb64url(op.recipient_kem_pub);
  const ephemeral = randomBytes(32);
  const epk = x25519.getPublicKey(ephemeral);
  const shared = x25519.getSharedSecret(ephemeral, recipient);
  const info = [SCHEMA, op.pair_id, op.phone_id, op.mac_id, gen(op.generation),
    op.grant_providers.join(','), op.grant_capabilities.join(','), b64url(epk),
    b64url(recipient)].join('|');
  const key = Buffer.from(hkdfSync('sha256', shared, Buffer.from(SCHEMA + SEAL_SALT_SUFFIX),
    Buffer.from(info), 32));
  const nonce = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', key, nonce);
  cipher.setAAD(Buffer.from(info));
  const ct = Buffer.concat([cipher.update(fromHex(op.root_hex)), cipher.final(), cipher.getAuthTag()]);
  return { ct_hex: toHex(ct), epk_hex: toHex(epk), nonce_hex: toHex(nonce) };
}

// The pair's mission signing key and wrap key, derived from the root the phone sealed.
function pairKeys(op) {
  const root = fromHex(op.root_hex);
  const sign = hkdfSync('sha256', root, Buffer.alloc(0), Buffer.from(MISSION_SIGN_LABEL), 32);
  const wrap = hkdfSync('sha256', root, Buffer.from(SCHEMA + WRAP_SALT_SUFFIX),
    Buffer.from(WRAP_INFO_LABEL), 32);
  return { sign_key_hex: toHex(Buffer.from(sign)), wrap_key_hex: toHex(Buffer.from(wrap)) };
}

const challengeLines = (c) => [SCHEMA, 'health-challenge', c.schema, c.challenge_id, c.pair_id,
  c.app_id, c.runner_id, c.identity_epoch, c.key_generation, c.manifest_digest, c.provider_id,
  gen(c.generation), gen(c.issued_at), gen(c.expires_at), gen(c.budget_ms)];

function challenge(op) {
  const c = {
    schema: op.schema ?? HEALTH_SCHEMA,
    challenge_id: op.challenge_id,
    pair_id: op.pair_id,
    app_id: op.app_id,
    runner_id: op.runner_id,
    identity_epoch: op.identity_epoch,
    key_generation: op.key_generation,
    manifest_digest: op.manifest_digest,
    provider_id: op.provider_id,
    generation: BigInt(op.generation),
    issued_at: BigInt(op.issued_at),
    expires_at: BigInt(op.expires_at),
    budget_ms: BigInt(op.budget_ms),
  };
  c.sig = sign(op.sign_seed_hex, challengeLines(c));
  return { json: stringify(c) };
}

// The record's members exactly, none missing and none unknown; generations kept exact.
function readRecord(text, keys) {
  const exact = text.replace(/"generation":(\d+)/g, '"generation":"$1"');
  const o = JSON.parse(exact);
  if (o === null || typeof o !== 'object' || Array.isArray(o)) throw new Error('not an object');
  const got = Object.keys(o).sort().join(',');
  if (got !== [...keys].sort().join(',')) throw new Error(`keys ${got}`);
  return o;
}

function verify(op) {
  try {
    let lines;
    let key;
    let o;
    if (op.record === 'device_card') {
      o = readRecord(op.json, ['device_id', 'kind', 'name', 'model', 'sign_pub', 'kem_pub',
        'app_version', 'runner_build', 'offered_capabilities', 'created_at', 'updated_at', 'sig']);
      key = unb64url(o.sign_pub);
      if (key.length !== 32 || unb64url(o.kem_pub).length !== 32) throw new Error('key size');
      if (deviceId(key) !== o.device_id) return { ok: false, error: 'device id mismatch' };
      lines = cardLines(o);
    } else if (op.record === 'link_ack') {
      o = readRecord(op.json, ['pair_id', 'mac_id', 'generation', 'runner_id', 'accepted_at',
        'sig']);
      lines = [SCHEMA, 'link-ack', o.pair_id, o.mac_id, o.generation, o.runner_id,
        o.accepted_at];
    } else if (op.record === 'revoke') {
      o = readRecord(op.json, ['pair_id', 'author_device_id', 'generation', 'reason', 'sig']);
      lines = [SCHEMA, 'revoke', o.pair_id, o.author_device_id, o.generation, o.reason];
    } else if (op.record === 'capsule_ack') {
      o = readRecord(op.json, ['pair_id', 'provider', 'generation', 'applied_at', 'sig']);
      lines = [SCHEMA, 'capsule-ack', o.pair_id, o.provider, o.generation, o.applied_at];
    } else if (op.record === 'health_receipt') {
      const exact = op.json.replace(/"(generation|duration_ms|checked_at)":(\d+)/g, '"$1":"$2"');
      o = JSON.parse(exact);
      const keys = ['schema', 'challenge_id', 'pair_id', 'app_id', 'runner_id', 'identity_epoch',
        'key_generation', 'manifest_digest', 'provider_id', 'generation', 'capsule', 'connection',
        'probe_id', 'error_class', 'duration_ms', 'checked_at', 'sig'];
      if (Object.keys(o).join(',') !== keys.join(',')) throw new Error('receipt keys out of order');
      if (o.schema !== HEALTH_SCHEMA) throw new Error('receipt schema');
      lines = [SCHEMA, 'health-receipt', o.schema, o.challenge_id, o.pair_id, o.app_id,
        o.runner_id, o.identity_epoch, o.key_generation, o.manifest_digest, o.provider_id,
        o.generation, o.capsule, o.connection, o.probe_id ?? '', o.error_class ?? '',
        o.duration_ms, o.checked_at];
    } else {
      throw new Error(`unknown record ${op.record}`);
    }
    if (op.sign_pub !== undefined) key = unb64url(op.sign_pub);
    const sig = unb64url(o.sig);
    if (sig.length !== 64) return { ok: false, error: 'invalid signature length' };
    const ok = ed25519.verify(sig, payload(lines), key);
    return ok ? { ok: true } : { ok: false, error: 'signature mismatch' };
  } catch (e) {
    return { ok: false, error: `unreadable: ${e.message}` };
  }
}

const ops = {
  card,
  link,
  revoke,
  capsule,
  verify,
  key_binding: keyBinding,
  seal_root: sealRoot,
  pair_keys: pairKeys,
  challenge,
  pair_id: (op) => ({ pair_id: pairId(op.phone_id, op.mac_id) }),
  device_id: (op) => {
    const pub = ed25519.getPublicKey(fromHex(op.sign_seed_hex));
    return { device_id: deviceId(pub), sign_pub: b64url(pub) };
  },
  ...approvalOps,
};

const list = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = list.map((op) => {
  const run = ops[op.op];
  if (!run) throw new Error(`unknown op ${op.op}`);
  return run(op);
});
process.stdout.write(JSON.stringify(out));
