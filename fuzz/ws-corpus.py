#!/usr/bin/python3
# Writes fuzz/corpus/ws-*: what WebSocket clients send a server, each file
# a connection's bytes from its first: an HTTP/1.1 handshake, then client
# frames made by hand with a fixed mask, so that what it writes is the
# same each run: messages whole and fragmented, control frames among
# them, the three length forms, each close, then each fault that RFC 6455
# makes a server fail the connection for, the bounds en states, and the
# handshakes en refuses. Run by hand after changing it; what it writes is
# committed, and fuzz/frames-compare.sh sets en's decision on each beside
# wsproto's as a server.
import os

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus")

KEY = "dGhlIHNhbXBsZSBub25jZQ=="  # RFC 6455's own example
CONT, TEXT, BINARY, CLOSE, PING, PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA
FIN = 0x80
MASK = b"\x37\xfa\x21\x3d"


def handshake(more="", key=KEY, method="GET", version="13", proto="HTTP/1.1"):
    return ("%s /chat %s\r\nHost: en.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: %s\r\n%s\r\n"
            % (method, proto, key, version, more)).encode()


HS = handshake()


def frame(first, payload=b"", mask=MASK, length=None):
    """A client's frame: `first` its FIN, RSV and opcode bits; masked
    unless `mask` is empty; its length in the form `length` names (7, 16
    or 64 bits), the shortest by default, and of the value given, the
    payload's by default."""
    if isinstance(payload, str):
        payload = payload.encode()
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head(first, len(payload), mask, length) + payload


def head(first, n, mask=MASK, form=None):
    """A frame's head alone, claiming a payload of `n` bytes."""
    form = form or (7 if n < 126 else 16 if n < 1 << 16 else 64)
    m = 0x80 if mask else 0
    h = bytes([first])
    if form == 7:
        h += bytes([m | n])
    elif form == 16:
        h += bytes([m | 126]) + n.to_bytes(2, "big")
    else:
        h += bytes([m | 127]) + n.to_bytes(8, "big")
    return h + mask


def close(code=None, reason=b""):
    return frame(FIN | CLOSE, b"" if code is None else code.to_bytes(2, "big") + reason)


BYE = close(1000, b"bye")


def write(name, data):
    with open(os.path.join(out, "ws-" + name), "wb") as f:
        f.write(data)


every_byte = bytes(range(256))
# Text whose characters of two, three and four bytes fall across frames.
wide = ("h\u00e9\u20ac\U0001f600" * 2500).encode()

cases = {
    # Messages, each ended by the client's close.
    "text": HS + frame(FIN | TEXT, "hello") + BYE,
    "text-every-width": HS + frame(FIN | TEXT, "a\u00e9\u20ac\U0001f600\U0010ffff") + BYE,
    "binary": HS + frame(FIN | BINARY, every_byte) + BYE,
    "empty-messages": HS + frame(FIN | TEXT) + frame(FIN | BINARY) + BYE,
    "mask-zero": HS + frame(FIN | TEXT, "plain", b"\0\0\0\0") + BYE,
    "many-messages": HS + b"".join(frame(FIN | (TEXT if i % 2 else BINARY), b"m" * i)
                                   for i in range(20)) + BYE,
    "fragmented-text": HS + frame(TEXT, b"a\xc3") + frame(CONT, b"\xa9b") +
    frame(FIN | CONT, "c") + BYE,
    "fragmented-binary": HS + frame(BINARY, every_byte[:100]) + frame(CONT) +
    frame(FIN | CONT, every_byte[100:]) + BYE,
    "fragmented-controls-between": HS + frame(TEXT, "one ") + frame(FIN | PING, "p1") +
    frame(CONT, "two ") + frame(FIN | PONG, "unasked") + frame(FIN | PING) +
    frame(FIN | CONT, "three") + BYE,
    "fragmented-close-between": HS + frame(TEXT, "cut ") + close(1000, b"midway") +
    frame(FIN | CONT, "never"),
    "fragments-past-64": HS + b"".join(frame(BINARY if i == 0 else CONT, b"f") for i in range(99)) +
    frame(FIN | CONT, b"f") + BYE,
    # Lengths: the largest of 7 bits, 16 bits, and past them.
    "length-125": HS + frame(FIN | BINARY, b"x" * 125) + BYE,
    "length-16-bits": HS + frame(FIN | BINARY, b"x" * 126) + frame(FIN | TEXT, "y" * 65535) + BYE,
    "length-64-bits": HS + frame(FIN | BINARY, b"z" * 65536) + BYE,
    "large-fragmented-text": HS + frame(TEXT, wide[:7002]) + frame(CONT, wide[7002:16008]) +
    frame(FIN | CONT, wide[16008:]) + BYE,
    # Control frames.
    "ping": HS + frame(FIN | PING, "are you there") + BYE,
    "ping-empty-and-125": HS + frame(FIN | PING) + frame(FIN | PING, every_byte[:125]) + BYE,
    "pong-unasked": HS + frame(FIN | PONG, "hi") + frame(FIN | TEXT, "after") + BYE,
    "close-no-code": HS + close(),
    "close-code": HS + close(1001),
    "close-code-reason": HS + close(1000, "fin \u00e9\u20ac".encode()),
    "close-reason-123": HS + close(4000, b"r" * 123),
    "close-codes-registered": HS + close(1011, b"server error"),
    "close-1012": HS + close(1012),
    "close-1013": HS + close(1013),
    "close-1014": HS + close(1014),
    "close-3000": HS + close(3000),
    "close-4999": HS + close(4999, b"private"),
    "frames-after-close": HS + BYE + frame(FIN | TEXT, "too late") + frame(FIN | PING),
    # Left open: no close, or a frame cut short.
    "open-after-message": HS + frame(FIN | TEXT, "still here"),
    "open-frame-cut": HS + frame(FIN | TEXT, "whole") + frame(FIN | TEXT, "cut short")[:8],
    "open-head-cut": HS + frame(FIN | BINARY, b"x" * 300)[:3],
    "open-inside-fragmented": HS + frame(TEXT, "first of more"),
    # The handshake: subprotocols, the first offered chosen; an extension
    # offered and not taken; a PROXY header first.
    "subprotocols": HS[:-2] + b"Sec-WebSocket-Protocol: chat, superchat\r\n"
    b"Sec-WebSocket-Protocol: other\r\n\r\n" + frame(FIN | TEXT, "hi") + BYE,
    "extension-offered": HS[:-2] + b"Sec-WebSocket-Extensions: permessage-deflate; "
    b"client_max_window_bits\r\n\r\n" + frame(FIN | TEXT, "uncompressed") + BYE,
    "proxy-v1": b"PROXY TCP4 192.0.2.1 192.0.2.2 4711 80\r\n" + HS + frame(FIN | TEXT, "x") + BYE,
    "handshake-only": HS,
    # What RFC 6455 makes a server fail the connection for (5.1, 5.2,
    # 5.4, 5.5, 8.1): 1002, and 1007 for text that is not UTF-8.
    "bad-unmasked": HS + frame(FIN | TEXT, "x", b""),
    "bad-rsv1": HS + frame(FIN | 0x40 | TEXT, "x"),
    "bad-rsv2": HS + frame(FIN | 0x20 | BINARY, "x"),
    "bad-rsv3": HS + frame(FIN | 0x10 | PING, "x"),
    "bad-rsv-on-continuation": HS + frame(TEXT, "a") + frame(FIN | 0x40 | CONT, "b"),
    "bad-opcode-data": HS + frame(FIN | 0x3, "x"),
    "bad-opcode-control": HS + frame(FIN | 0xB, "x"),
    "bad-opcode-15": HS + frame(FIN | 0xF),
    "bad-ping-fragmented": HS + frame(PING, "x"),
    "bad-close-fragmented": HS + frame(CLOSE, b"\x03\xe8"),
    "bad-ping-126": HS + frame(FIN | PING, b"p" * 126),
    "bad-close-126": HS + frame(FIN | CLOSE, b"\x03\xe8" + b"c" * 124),
    "bad-pong-16-bit-length": HS + frame(FIN | PONG, b"p" * 5, length=16),
    "bad-continuation-first": HS + frame(FIN | CONT, "x"),
    "bad-continuation-after-message": HS + frame(FIN | TEXT, "done") + frame(FIN | CONT, "more"),
    "bad-text-inside-fragmented": HS + frame(TEXT, "a") + frame(FIN | TEXT, "b"),
    "bad-binary-inside-fragmented": HS + frame(BINARY, "a") + frame(FIN | BINARY, "b"),
    "bad-length-16-short": HS + frame(FIN | TEXT, "x", length=16),
    "bad-length-64-short": HS + frame(FIN | BINARY, b"x" * 300, length=64),
    "bad-length-64-top-bit": HS + head(FIN | BINARY, 1 << 63, form=64),
    "bad-utf8-overlong": HS + frame(FIN | TEXT, b"\xc0\xaf"),
    "bad-utf8-surrogate": HS + frame(FIN | TEXT, b"\xed\xa0\x80"),
    "bad-utf8-past-10ffff": HS + frame(FIN | TEXT, b"\xf4\x90\x80\x80"),
    "bad-utf8-stray-continuation": HS + frame(FIN | TEXT, b"ok\x80"),
    "bad-utf8-across-fragments": HS + frame(TEXT, b"a\xe2") + frame(FIN | CONT, b"(b"),
    "bad-utf8-cut-at-end": HS + frame(TEXT, b"a\xe2\x82") + frame(FIN | CONT),
    "bad-utf8-cut-in-one": HS + frame(FIN | TEXT, b"\xf0\x9f\x98"),
    "bad-utf8-close-reason": HS + close(1000, b"\xff"),
    "bad-close-one-byte": HS + frame(FIN | CLOSE, b"\x03"),
    "bad-close-0": HS + close(0),
    "bad-close-999": HS + close(999),
    "bad-close-1004": HS + close(1004),
    "bad-close-1005": HS + close(1005),
    "bad-close-1006": HS + close(1006),
    "bad-close-1015": HS + close(1015),
    "bad-close-1016": HS + close(1016),
    "bad-close-2999": HS + close(2999),
    "bad-close-5000": HS + close(5000),
    "bad-close-65535": HS + close(65535),
    "bad-after-good": HS + frame(FIN | TEXT, "fine") + frame(FIN | PING, "p") + frame(FIN | TEXT, "x", b""),
    # en's bound: a message past 1 MiB is refused (1009) at the head of
    # the frame that takes it past, before its payload comes.
    "past-1mib-one-frame": HS + frame(FIN | BINARY, b"\0" * ((1 << 20) + 1))[:78],
    "past-1mib-fragments": HS + frame(TEXT, b"a" * 1000) + frame(FIN | CONT, b"b" * ((1 << 20) - 999))[:78],
    "past-1mib-64-bit": HS + head(FIN | BINARY, 1 << 40),
    # Handshakes en refuses (RFC 6455 4.2.1, 4.2.2, 4.4).
    "refused-version-8": handshake(version="8"),
    "refused-version-none": HS.replace(b"Sec-WebSocket-Version: 13\r\n", b""),
    "refused-version-twice": HS[:-2] + b"Sec-WebSocket-Version: 8\r\n\r\n",
    "refused-version-twice-13-last": handshake("Sec-WebSocket-Version: 13\r\n", version="8"),
    "refused-key-short": handshake(key="c2hvcnQ="),
    "refused-key-not-base64": handshake(key="dGhlIHNhbXBsZSBub25jZR=="),
    "refused-key-none": HS.replace(b"Sec-WebSocket-Key: " + KEY.encode() + b"\r\n", b""),
    "refused-key-twice": HS[:-2] + b"Sec-WebSocket-Key: " + KEY.encode() + b"\r\n\r\n",
    "refused-post": handshake(method="POST"),
    "refused-http-1.0": handshake(proto="HTTP/1.0"),
    "refused-body": HS[:-2] + b"Content-Length: 5\r\n\r\nhello",
    "refused-no-host": HS.replace(b"Host: en.test\r\n", b""),
    "not-upgraded-no-connection": HS.replace(b"Connection: Upgrade\r\n", b""),
}
for name, data in cases.items():
    write(name, data)
