"""What the owner-socket peers share: reading the one response line of an exchange."""


def read_response_line(sock):
    """The response line (without its newline), or what came before the server closed."""
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data.decode().rstrip("\n")
