"""The WebSocket tests' client, on Debian's python3-websockets: opens
URL, offering the subprotocols chat and superchat and, as the library
does by default, permessage-deflate; sends a text, a binary, a 200 KB
binary and a text of three fragments, a ping and a close; and writes
what came back into OUTDIR: first (en's first message), N.lines (the
description of message N) and N.echo (its echo). It prints the
subprotocol chosen, the first message's type, a line "N DESCRIPTION-TYPE
ECHO-TYPE" a message, "pong", and the close code and reason that came
back.

    ws-client.py URL OUTDIR
"""
import asyncio
import os
import sys

import websockets

MESSAGES = [
    "h\u00e9, en",
    b"\x00\xff\x01binary",
    bytes(range(256)) * 781 + b"\x00" * 64,  # 200,000 bytes
    ["frag", "ment", "ed"],
]


def kind(m):
    return "text" if isinstance(m, str) else "binary"


def write(path, m):
    with open(path, "wb") as f:
        f.write(m.encode() if isinstance(m, str) else m)


async def main(url, out):
    async with websockets.connect(url, subprotocols=["chat", "superchat"], max_size=None,
                                  open_timeout=20, close_timeout=10) as ws:
        print(ws.subprotocol)
        first = await asyncio.wait_for(ws.recv(), 20)
        write(os.path.join(out, "first"), first)
        print("first", kind(first))
        for n, m in enumerate(MESSAGES, 1):
            await ws.send(m)
            lines = await asyncio.wait_for(ws.recv(), 20)
            echo = await asyncio.wait_for(ws.recv(), 20)
            write(os.path.join(out, "%d.lines" % n), lines)
            write(os.path.join(out, "%d.echo" % n), echo)
            sent = "".join(m) if isinstance(m, list) else m
            print(n, kind(lines), kind(echo), "same" if echo == sent else "other")
        await asyncio.wait_for(await ws.ping(b"are you there"), 20)
        print("pong")
        await ws.close(4000, "bye")
        print("close", ws.close_code, ws.close_reason)


asyncio.run(main(sys.argv[1], sys.argv[2]))
