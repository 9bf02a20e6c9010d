"""Reads one multipart/related upload body with Python's email package and prints what it found
as JSON: the boundary, each part's content type and payload (metadata parsed, content as
latin-1 text so every byte survives), and whether the parser saw defects."""
import email
import email.policy
import json
import sys

body = open(sys.argv[1], "rb").read()
content_type = sys.argv[2]
message = email.message_from_bytes(
    b"Content-Type: " + content_type.encode() + b"\r\nMIME-Version: 1.0\r\n\r\n" + body,
    policy=email.policy.compat32,  # header values as sent
)
parts = []
for part in message.get_payload():
    payload = part.get_payload(decode=True)
    parts.append({"content_type": part.get("Content-Type"), "payload": payload.decode("latin-1")})
print(json.dumps({
    "multipart": message.is_multipart(),
    "subtype": message.get_content_subtype(),
    "boundary": message.get_boundary(),
    "defects": [type(d).__name__ for d in message.defects],
    "parts": parts,
}))
