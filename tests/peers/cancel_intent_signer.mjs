// An independent signer of Drive mission cancel intents, as the phone app writes them: the
// keyed BLAKE3 (32 bytes, standard base64 with padding) of the schema id, the pair id and the
// mission id joined by NUL bytes, under the pair's 32-byte mission key.
//
//   node cancel_intent_signer.mjs <pair id> <mission id> <64 hex digits of the pair key>
//
// Prints the mission-cancels record (vorn.mission_record/1 around the intent) as JSON.
import { blake3 } from '@noble/hashes/blake3';
import { hexToBytes, utf8ToBytes } from '@noble/hashes/utils';

const [, , pairId, missionId, keyHex] = process.argv;
if (!pairId || !missionId || !keyHex || keyHex.length !== 64) {
  console.error('usage: cancel_intent_signer.mjs <pair id> <mission id> <64 hex digit key>');
  process.exit(2);
}
const schema = 'vorn.mission_cancellation_intent/1';
const message = utf8ToBytes(`${schema}\u0000${pairId}\u0000${missionId}`);
const tag = blake3(message, { key: hexToBytes(keyHex) });
const signature = Buffer.from(tag).toString('base64');
const intent = { schema, pair_id: pairId, mission_id: missionId, signature };
process.stdout.write(
  JSON.stringify({ body: intent, generation: 1, pair_id: pairId, schema: 'vorn.mission_record/1' }),
);
