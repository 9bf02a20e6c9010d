// An independent sealer of at-rest capsules ("v2_at_rest"), as the phone seals provider keys:
// HKDF-SHA256 and AES-256-GCM from node:crypto, BLAKE3 from @noble/hashes.
//
//   node capsule_sealer.mjs <cases.json>
//
// The file holds a JSON array of cases; each case is an object with
//   master_key_hex (64 hex digits), or instead pair_key_hex with an optional scope_seed_hex
//   (the unseal key of a pair: HKDF-SHA256 of the pair key, the seed as salt, the pairing-scope
//   label as info; the pair key itself without a seed),
//   plaintext (text) or plaintext_hex,
//   userId, provider, classification, sessionId, timestamp (number), spid,
//   and optionally nonce_hex (24 digits) and ss_hex (32 digits), random when absent.
// Prints a JSON array with one capsule object per case, in order.
import { createCipheriv, hkdfSync, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { blake3 } from '@noble/hashes/blake3';

// The fixed labels, equal to the opening side's.
const WRAP_LABEL = 'xul-capsule-wrap1';
const PROFILE_LABEL = 'xul-capsule-profile-key-v2';
const AAD_LABEL = 'xul-capsule-v2-at-rest-aad';
const PAIRING_SCOPE_LABEL = 'vorn-pairing-scope-v1';
for (const [label, size] of [[WRAP_LABEL, 17], [PROFILE_LABEL, 26], [AAD_LABEL, 26], [PAIRING_SCOPE_LABEL, 21]]) {
  if (Buffer.byteLength(label) !== size) throw new Error(`label ${label} is not ${size} bytes`);
}

const NETWORK_CONTEXT = { LOCAL: 0, LAN: 1, CLOUD: 2 };

const hkdf = (ikm, salt, info) => Buffer.from(hkdfSync('sha256', ikm, salt, info, 32));

function prefixed(text) {
  const bytes = Buffer.from(text, 'utf8');
  if (bytes.length >= 65536) throw new Error('length-prefixed field too long');
  const head = Buffer.alloc(2);
  head.writeUInt16LE(bytes.length);
  return Buffer.concat([head, bytes]);
}

function le64(value) {
  const out = Buffer.alloc(8);
  out.writeBigInt64LE(BigInt(value));
  return out;
}

function seal(c) {
  let master;
  if (c.pair_key_hex !== undefined) {
    const pairKey = Buffer.from(c.pair_key_hex, 'hex');
    master = c.scope_seed_hex
      ? hkdf(pairKey, Buffer.from(c.scope_seed_hex, 'hex'), Buffer.from(PAIRING_SCOPE_LABEL))
      : pairKey;
  } else {
    master = Buffer.from(c.master_key_hex, 'hex');
  }
  if (master.length !== 32) throw new Error('master key must be 32 bytes');
  const plaintext =
    c.plaintext_hex !== undefined ? Buffer.from(c.plaintext_hex, 'hex') : Buffer.from(c.plaintext, 'utf8');
  const nonce = c.nonce_hex ? Buffer.from(c.nonce_hex, 'hex') : randomBytes(12);
  const ss = c.ss_hex ? Buffer.from(c.ss_hex, 'hex') : randomBytes(16);
  const nc = NETWORK_CONTEXT[c.classification];
  if (nc === undefined) throw new Error('unknown classification');
  const pathHint = Math.trunc(c.timestamp);

  const wrapKey = hkdf(master, Buffer.alloc(32), Buffer.from(WRAP_LABEL));
  const keyId = Buffer.from(blake3(wrapKey));
  const profileKey = hkdf(wrapKey, keyId, Buffer.from(PROFILE_LABEL));
  const contextFields = Buffer.concat([
    Buffer.from([nc]),
    prefixed(c.provider),
    prefixed(c.userId),
    prefixed(c.sessionId),
  ]);
  const capsuleKey = hkdf(
    Buffer.concat([le64(pathHint), ss]),
    profileKey,
    Buffer.concat([Buffer.from(AAD_LABEL), contextFields]),
  );
  const aad = Buffer.concat([
    Buffer.from(AAD_LABEL),
    Buffer.from([2]),
    keyId,
    prefixed(c.spid),
    contextFields,
    le64(pathHint),
    ss,
  ]);

  const cipher = createCipheriv('aes-256-gcm', capsuleKey, nonce);
  cipher.setAAD(aad);
  const ct = Buffer.concat([cipher.update(plaintext), cipher.final()]);
  const tag = cipher.getAuthTag();
  return {
    kind: 'v2_at_rest',
    v: 2,
    ct: ct.toString('base64'),
    n: nonce.toString('base64'),
    t: tag.toString('base64'),
    ss: ss.toString('base64'),
    spid: c.spid,
    ctx: {
      userId: c.userId,
      provider: c.provider,
      classification: c.classification,
      sessionId: c.sessionId,
      timestamp: c.timestamp,
    },
  };
}

const file = process.argv[2];
if (!file) {
  console.error('usage: capsule_sealer.mjs <cases.json>');
  process.exit(2);
}
const cases = JSON.parse(readFileSync(file, 'utf8'));
process.stdout.write(JSON.stringify(cases.map(seal)));
