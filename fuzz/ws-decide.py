#!/usr/bin/python3
# Python's wsproto as a server, on each file's bytes as one WebSocket
# connection, in the words of fuzz/ws-decide.cpp: the handshake's status,
# with the accept and the subprotocol chosen where it is 101 and why
# where it is refused; then for each message echoed "text N" or
# "binary N", each pong "pong N", and how it ended: "close CODE (why)",
# "close", or "open". Around wsproto a server as small as en's: it
# accepts the handshake with the first subprotocol offered and no
# extension, echoes each message once it is whole, answers each ping,
# answers a close with its own, and fails the connection with the code
# wsproto gives. The words are read off the bytes wsproto sends, as
# en's are. A PROXY header, which wsproto does not speak, is cut off
# first.
#
#   ws-decide.py FILE...   # a line for each: FILE, a tab, the decision
import sys

from wsproto import ConnectionType, WSConnection
from wsproto.connection import ConnectionState
from wsproto.events import (AcceptConnection, BytesMessage, CloseConnection, Ping, Request,
                            TextMessage)
from wsproto.utilities import LocalProtocolError, RemoteProtocolError

V2 = b"\r\n\r\n\0\r\nQUIT\n"


def plain(s):
    for c in ";\t\n\r":
        s = s.replace(c, "?")
    return s


def said(out):
    """The words for what wsproto sent: the answer's head, then frames."""
    head, _, frames = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = lines[0].split(" ")[1]
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    if status != "101":
        return [status]
    words = ["101 " + fields.get("sec-websocket-accept", "")]
    if "sec-websocket-protocol" in fields:
        words[0] += " protocol " + fields["sec-websocket-protocol"]
    at = 0
    while at < len(frames):
        op, n, k = frames[at] & 15, frames[at + 1] & 127, 2
        if n == 126:
            n, k = int.from_bytes(frames[at + 2:at + 4], "big"), 4
        elif n == 127:
            n, k = int.from_bytes(frames[at + 2:at + 10], "big"), 10
        payload = frames[at + k:at + k + n]
        at += k + n
        if op == 10:
            words.append("pong %d" % n)
        elif op == 8:
            if n < 2:
                words.append("close")
            else:
                w = "close %d" % int.from_bytes(payload[:2], "big")
                if n > 2:
                    w += " (%s)" % plain(payload[2:].decode("utf-8", "replace"))
                words.append(w)
        else:
            words.append("%s %d" % ("text" if op == 1 else "binary", n))
    return words


def decide(data):
    if data.startswith(b"PROXY "):
        data = data[data.find(b"\n") + 1:] if b"\n" in data else b""
    elif data.startswith(V2) and len(data) >= 16:
        data = data[16 + int.from_bytes(data[14:16], "big"):]
    ws = WSConnection(ConnectionType.SERVER)
    # As a server wsproto leaves what follows the handshake in h11's
    # buffer, so the head goes in alone and the frames once it is taken.
    end = data.find(b"\r\n\r\n")
    head, frames = (data, b"") if end < 0 else (data[:end + 4], data[end + 4:])
    try:
        ws.receive_data(head)
    except RemoteProtocolError as e:
        return said(ws.send(e.event_hint))[0] + " (%s)" % e
    request = next((ev for ev in ws.events() if isinstance(ev, Request)), None)
    if request is None:
        return "more"
    out = ws.send(AcceptConnection(
        subprotocol=request.subprotocols[0] if request.subprotocols else None))
    ws.receive_data(frames)
    parts = []
    ended = False
    for ev in ws.events():
        if isinstance(ev, (TextMessage, BytesMessage)):
            parts.append(ev.data)
            if ev.message_finished:
                whole = ("" if isinstance(ev, TextMessage) else b"").join(parts)
                parts = []
                out += ws.send(type(ev)(data=whole))
        elif isinstance(ev, Ping):
            out += ws.send(ev.response())
        elif isinstance(ev, CloseConnection):
            # The client's close leaves wsproto waiting for its answer; a
            # fault wsproto found leaves it open, the close its to send.
            if ws.state == ConnectionState.REMOTE_CLOSING:
                out += ws.send(ev.response())
            else:
                out += ws.send(CloseConnection(code=ev.code, reason=ev.reason))
            ended = True
            break
    words = said(out)
    return "; ".join(words + ([] if ended else ["open"]))


for path in sys.argv[1:]:
    with open(path, "rb") as f:
        try:
            d = decide(f.read())
        except (LocalProtocolError, RemoteProtocolError, ValueError) as e:
            d = "crashed (%s: %s)" % (type(e).__name__, e)
        print("%s\t%s" % (path, d.replace("\t", " ").replace("\n", " ")))
