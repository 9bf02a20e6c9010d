// The phone's side of repository approval envelopes, for the phone simulator (phone.mjs):
// it opens the Mac's requests and snapshots as the phone app would and writes decisions, grant
// intents and cancellation intents, well-formed or deliberately broken. Written from the wire
// format alone: X25519 and Ed25519 from @noble/curves, HKDF-SHA256, AES-256-GCM and SHA-256
// from node:crypto.
//
//   {"op": "open_envelope", envelope, kem_seed_hex, sender_sign_pub, context}
//       -> {ok: true, payload} or {ok: false, error}
//   {"op": "seal_envelope", sign_seed_hex, recipient_kem_pub, context, header, payload,
//    break?} -> {json, record_id, payload}
//
// context: {pair_id, phone_id, mac_id, generation, grant_providers, grant_capabilities}.
// header: the envelope's header fields (kind, record_id, generation, pair_id, pair_generation,
// sender, recipient, created_at, expires_at, bound_request_hash); payload_hash defaults to the
// payload's digest. payload: a JSON text written as given. break: one deliberate fault:
// "signature" (one bit flipped after signing), "ciphertext" (one bit flipped before signing),
// "short_ciphertext" (8 bytes, signed), "seal_context" (root sealed under generation + 1),
// "aad" (payload encrypted under other associated data), "as_array" (the 18 values as an
// array), "respaced" (keys reordered and spaced), "bound_absent" (the key left out).
import { createCipheriv, createDecipheriv, createHash, hkdfSync, randomBytes } from 'node:crypto';
import { ed25519, x25519 } from '@noble/curves/ed25519';

const SCHEMA = 'vorn.device-link/1';
const ENVELOPE_SCHEMA = 'vorn.repository_approval_envelope/2';
// Equal to the Mac's seal salt: the device-link schema and a five-byte suffix.
const SEAL_SALT = `${SCHEMA}|seal`;
if (Buffer.byteLength(SEAL_SALT) !== 23) throw new Error('seal salt is not 23 bytes');

const fromHex = (h) => Uint8Array.from(Buffer.from(h ?? '', 'hex'));
const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
const unb64url = (text) => {
  const bytes = Buffer.from(text, 'base64url');
  if (b64url(bytes) !== text) throw new Error('non-canonical base64url');
  return Uint8Array.from(bytes);
};
const sha256hex = (bytes) => createHash('sha256').update(bytes).digest('hex');

const KEYS = ['schema', 'kind', 'record_id', 'generation', 'pair_id', 'pair_generation',
  'sender', 'recipient', 'created_at', 'expires_at', 'payload_hash', 'bound_request_hash',
  'sealed_epk', 'sealed_nonce', 'sealed_ct', 'payload_nonce', 'ciphertext', 'signature'];

// Compact JSON in the fixed key order; JSON.stringify escapes strings as the Mac does.
function writeEnvelope(e) {
  return `{${KEYS.map((k) => `${JSON.stringify(k)}:${JSON.stringify(e[k] ?? null)}`).join(',')}}`;
}
const signingBytes = (e) => Buffer.from(writeEnvelope({ ...e, signature: '' }));
const aad = (e) => Buffer.from(JSON.stringify([ENVELOPE_SCHEMA, e.kind, e.record_id,
  e.generation, e.pair_id, e.pair_generation, e.sender, e.recipient, e.created_at,
  e.expires_at, e.payload_hash, e.bound_request_hash ?? null]));

function sealInfo(ctx, epk, recipientPub) {
  return [SCHEMA, ctx.pair_id, ctx.phone_id, ctx.mac_id, String(ctx.generation),
    ctx.grant_providers.join(','), ctx.grant_capabilities.join(','), b64url(epk),
    b64url(recipientPub)].join('|');
}
const sealKey = (shared, info) =>
  Buffer.from(hkdfSync('sha256', shared, Buffer.from(SEAL_SALT), Buffer.from(info), 32));

function gcmSeal(key, nonce, ad, plaintext) {
  const c = createCipheriv('aes-256-gcm', key, nonce);
  c.setAAD(ad);
  return Buffer.concat([c.update(plaintext), c.final(), c.getAuthTag()]);
}
function gcmOpen(key, nonce, ad, sealed) {
  if (sealed.length < 16) throw new Error('short ciphertext');
  const d = createDecipheriv('aes-256-gcm', key, nonce);
  d.setAAD(ad);
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
}

function openEnvelope(op) {
  try {
    const e = JSON.parse(op.envelope);
    const got = Object.keys(e).join(',');
    if (got !== KEYS.join(',')) return { ok: false, error: `keys ${got}` };
    if (e.schema !== ENVELOPE_SCHEMA) return { ok: false, error: 'schema' };
    const sig = unb64url(e.signature);
    if (!ed25519.verify(sig, signingBytes(e), unb64url(op.sender_sign_pub))) {
      return { ok: false, error: 'signature mismatch' };
    }
    const secret = fromHex(op.kem_seed_hex);
    const epk = Uint8Array.from(e.sealed_epk);
    const info = sealInfo(op.context, epk, x25519.getPublicKey(secret));
    const key = sealKey(x25519.getSharedSecret(secret, epk), info);
    const root = gcmOpen(key, Buffer.from(e.sealed_nonce), Buffer.from(info),
      Buffer.from(unb64url(e.sealed_ct)));
    if (root.length !== 32) return { ok: false, error: 'root length' };
    const payload = gcmOpen(root, Buffer.from(e.payload_nonce), aad(e),
      Buffer.from(unb64url(e.ciphertext)));
    if (sha256hex(payload) !== e.payload_hash) return { ok: false, error: 'payload hash' };
    return { ok: true, payload: payload.toString('utf8') };
  } catch (err) {
    return { ok: false, error: err.message };
  }
}

function sealEnvelope(op) {
  const brk = op.break ?? '';
  const payload = Buffer.from(op.payload, 'utf8');
  const ctx = op.context;
  const e = {
    schema: ENVELOPE_SCHEMA,
    ...op.header,
    payload_hash: op.header.payload_hash ?? sha256hex(payload),
  };
  if (brk !== 'bound_absent' && e.bound_request_hash === undefined) e.bound_request_hash = null;
  const recipientPub = unb64url(op.recipient_kem_pub);
  const root = randomBytes(32);
  const eph = randomBytes(32);
  const epk = x25519.getPublicKey(eph);
  const sealCtx = brk === 'seal_context' ? { ...ctx, generation: BigInt(ctx.generation) + 1n } : ctx;
  const info = sealInfo(sealCtx, epk, recipientPub);
  const sealNonce = randomBytes(12);
  const sealedCt = gcmSeal(sealKey(x25519.getSharedSecret(eph, recipientPub), info), sealNonce,
    Buffer.from(info), root);
  e.sealed_epk = Array.from(epk);
  e.sealed_nonce = Array.from(sealNonce);
  e.sealed_ct = b64url(sealedCt);
  const payloadNonce = randomBytes(12);
  e.payload_nonce = Array.from(payloadNonce);
  const ad = brk === 'aad' ? Buffer.concat([aad(e), Buffer.from(' ')]) : aad(e);
  let ct = gcmSeal(root, payloadNonce, ad, payload);
  if (brk === 'ciphertext') ct[0] ^= 1;
  if (brk === 'short_ciphertext') ct = ct.subarray(0, 8);
  e.ciphertext = b64url(ct);
  e.signature = '';
  const sig = ed25519.sign(signingBytes(e), fromHex(op.sign_seed_hex));
  if (brk === 'signature') sig[10] ^= 1;
  e.signature = b64url(sig);
  let json;
  if (brk === 'as_array') {
    json = JSON.stringify(KEYS.map((k) => e[k] ?? null));
  } else if (brk === 'respaced') {
    json = JSON.stringify(Object.fromEntries([...KEYS].reverse().map((k) => [k, e[k] ?? null])),
      null, 2);
  } else if (brk === 'bound_absent') {
    json = `{${KEYS.filter((k) => k !== 'bound_request_hash')
      .map((k) => `${JSON.stringify(k)}:${JSON.stringify(e[k])}`).join(',')}}`;
  } else {
    json = writeEnvelope(e);
  }
  return { json, record_id: e.record_id, payload: op.payload };
}

export const approvalOps = {
  open_envelope: openEnvelope,
  seal_envelope: sealEnvelope,
  tuple_digest: (op) => ({
    digest: createHash('sha256').update(JSON.stringify([op.a, op.b, op.c])).digest('hex'),
  }),
};
