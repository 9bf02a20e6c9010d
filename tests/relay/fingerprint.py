# Reference FNV-1a 64-bit receipt fingerprint, written from the published algorithm alone.
# Reads a JSON receipt node on stdin and prints its 16 hex digits.
import json, sys
node = json.load(sys.stdin)
h = 0xcbf29ce484222325
def feed(data):
    global h
    for b in data:
        h = ((h ^ b) * 0x100000001b3) % 2**64
order = ["id", "timestamp", "receipt_type", "state", "claim", "evidence", "logic_chain", "confidence",
         "assumptions", "falsifiable_by", "context", "parent_ids", "contradiction_ids", "supersedes",
         "prev_signature"]
for key in order:
    v = node[key]
    if isinstance(v, list):
        for item in v:
            feed(str(item).encode() + b"\x1e")
        feed(b"\x1f")
    else:
        feed(str(v).encode() + b"\x1f")
print("%016x" % h)
