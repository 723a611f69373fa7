"""The backup server played byte by byte: a TLS listener on loopback whose test (or benchmark) writes the
frames itself and reads the node's frames back, for what the stand-in server cannot send cheaply (frames of
tens of MiB) or at all (a header it never means to honour).

    server, conn = start_node(session)         # the session's daemon dials this server; its AuthV2 is read
    conn.read_packet()                         # (id, tag, body) of the node's next frame
    conn.send_frame(auth_success())            # payloads built with the helpers below
    conn.send_frame(get_alc("q1", "m", "d", paths))
    conn.read_reply("q1")                      # (tag, body) of the node's packet with that id; others skipped

Payload helpers follow the packet encoding: integers little-endian, texts and lists behind an 8-byte count,
optionals behind a presence byte, enumerations behind a 4-byte tag; the frame header is the payload's
length, 8 bytes big-endian.
"""

import socket
import ssl
import struct

# Tags of the server's messages and of the node's.
SERVER_AUTH, SERVER_GET_ALC = 0, 7
NODE_GET_ALC, NODE_PING, NODE_AUTH_V2 = 6, 8, 10


def text(value):
    data = value.encode() if isinstance(value, str) else value
    return struct.pack("<Q", len(data)) + data


def optional_text(value):
    return b"\x00" if value is None else b"\x01" + text(value)


def packet(packet_id, tag, body=b""):
    return optional_text(packet_id) + struct.pack("<I", tag) + body


def auth_success():
    return packet(None, SERVER_AUTH, struct.pack("<Ii", 1, 0))


def get_alc(packet_id, module, directory, paths):
    """A GetAlc request; `paths` is a sequence of str or bytes."""
    encoded = b"".join(text(p) for p in paths)
    return packet(packet_id, SERVER_GET_ALC,
                  text(module) + text(directory) + struct.pack("<Q", len(paths)) + encoded)


def acl_map(body):
    """The map of path to ACL text at the front of body."""
    (count,) = struct.unpack_from("<Q", body)
    offset, texts = 8, []
    for _ in range(2 * count):
        (length,) = struct.unpack_from("<Q", body, offset)
        texts.append(body[offset + 8:offset + 8 + length].decode())
        offset += 8 + length
    return dict(zip(texts[::2], texts[1::2]))


def frame_header(length):
    return struct.pack(">Q", length)


def value_result_text(body):
    """('Error', text or None) or ('Success', bytes of the value) from a ValueResult at the front of body."""
    (tag,) = struct.unpack_from("<I", body)
    if tag == 1:
        return "Success", body[4:]
    if body[4] == 0:
        return "Error", None
    (length,) = struct.unpack_from("<Q", body, 5)
    return "Error", body[13:13 + length].decode()


class Connection:
    def __init__(self, tls):
        self.tls = tls

    def send_frame(self, payload):
        self.tls.sendall(frame_header(len(payload)) + payload)

    def send_bytes(self, data):
        self.tls.sendall(data)

    def _exactly(self, n):
        chunks = []
        while n:
            chunk = self.tls.recv(min(n, 1 << 20))
            if not chunk:
                raise ConnectionError("the node closed the connection")
            chunks.append(chunk)
            n -= len(chunk)
        return b"".join(chunks)

    def read_packet(self):
        """(id, tag, body) of the node's next frame."""
        (length,) = struct.unpack(">Q", self._exactly(8))
        payload = self._exactly(length)
        offset, packet_id = 1, None
        if payload[0] == 1:
            (n,) = struct.unpack_from("<Q", payload, 1)
            packet_id, offset = payload[9:9 + n].decode(), 9 + n
        (tag,) = struct.unpack_from("<I", payload, offset)
        return packet_id, tag, payload[offset + 4:]

    def read_reply(self, packet_id):
        """(tag, body) of the node's first packet carrying `packet_id`; packets without it are skipped."""
        while True:
            got, tag, body = self.read_packet()
            if got == packet_id:
                return tag, body

    def close(self):
        self.tls.close()


class RawServer:
    def __init__(self, ca_dir):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(ca_dir / "server.pem", ca_dir / "server.key")

    def accept(self, timeout):
        self.sock.settimeout(timeout)
        raw, _ = self.sock.accept()
        raw.settimeout(timeout)
        return Connection(self.context.wrap_socket(raw, server_side=True))

    def close(self):
        self.sock.close()


def start_node(session, timeout=30):
    """Starts the harness session's daemon against a new RawServer and accepts its first connection, whose
    log-in (AuthV2) it reads. Returns (server, connection); the caller closes both."""
    server = RawServer(session.ca_dir)
    session.port = server.port
    session.write_config()
    session.start_node()
    conn = server.accept(timeout)
    _, tag, _ = conn.read_packet()
    if tag != NODE_AUTH_V2:
        raise AssertionError(f"the node's first packet has tag {tag}, not AuthV2")
    return server, conn
