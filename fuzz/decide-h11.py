"""h11's decision on each file's bytes as one HTTP connection to a server,
in en_decide's words (fuzz/decide.cpp): each request that h11 reads to
its end is answered 200 with an empty body, as en answers it, so that
h11 goes on to the next.

    python3 decide-h11.py FILE...   # a line each: FILE, a tab, the decision
"""

import re
import sys

import h11

# A PROXY header is no HTTP: h11 is given what follows a whole one, and
# one cut short or malformed is left to en alone ("proxy": not compared),
# as far as en takes one (src/http.cpp).
PROXY_V1 = re.compile(rb"PROXY (TCP4 |TCP6 |UNKNOWN)[ -~]*\r\n")
PROXY_V2 = b"\r\n\r\n\0\r\nQUIT\n"


def without_proxy(data):
    if b"PROXY ".startswith(data[:6]):
        v1 = PROXY_V1.match(data[:107])
        return data[v1.end():] if v1 else None
    if PROXY_V2.startswith(data[:12]):
        if len(data) < 16 or data[12] >> 4 != 2 or data[12] & 15 > 1:
            return None
        end = 16 + (data[14] << 8 | data[15])
        return data[end:] if len(data) >= end else None
    return data


def decide(data):
    data = without_proxy(data)
    if data is None:
        return ["proxy"]
    # en's bound on a head, in place of h11's 16 KiB.
    conn = h11.Connection(h11.SERVER, max_incomplete_event_size=1 << 20)
    # No bytes at all would tell h11 the connection closed.
    if data:
        conn.receive_data(data)
    said = []
    framing = None
    while True:
        try:
            event = conn.next_event()
        except h11.RemoteProtocolError as e:
            said.append(f"refused {e.error_status_hint} {e}")
            return said
        if event is h11.NEED_DATA:
            idle = conn.their_state is h11.IDLE and not conn.trailing_data[0]
            said.append("open" if idle else "more")
            return said
        if event is h11.PAUSED:
            # Only a request that asks to switch protocols pauses it here.
            said.append("upgrade")
            return said
        if isinstance(event, h11.Request):
            names = {name for name, _ in event.headers}
            framing = ("chunked" if b"transfer-encoding" in names
                       else "length" if b"content-length" in names else None)
            read = 0
            if event.method == b"CONNECT":
                said.append("upgrade")
                return said
        elif isinstance(event, h11.Data):
            read += len(event.data)
        elif isinstance(event, h11.EndOfMessage):
            said.append(f"{framing} {read}" if framing else "none")
            conn.send(h11.Response(status_code=200, headers=[("Content-Length", "0")]))
            conn.send(h11.EndOfMessage())
            if conn.our_state is h11.MUST_CLOSE:
                said.append("close")
                return said
            conn.start_next_cycle()
        else:
            raise AssertionError(f"h11 gave {event!r}")


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: decide-h11.py FILE...")
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            data = f.read()
        print(f"{path}\t{'; '.join(decide(data))}")


main()
