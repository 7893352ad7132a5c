#!/usr/bin/python3
# Python's h2 as a server, on each file's bytes as one HTTP/2 connection,
# in the words of fuzz/h2-decide.cpp: for each stream answered or reset,
# "ID STATUS", "ID reset CODE" or both, then "goaway CODE last ID (why)" or
# "open". Around h2 a server as small as en's: it advertises en's
# settings, credits back all DATA, answers 200 once a request has ended,
# and closes once the client's GOAWAY has come and no stream is open. h2
# has no word for a malformed request but ProtocolError, a connection
# error: one raised by its header or length checks is also shown as "400"
# on the stream whose frame raised it, as RFC 9113 8.1.1 makes it. A
# PROXY header, which h2 does not speak, is cut off first; an upgrade's
# HTTP/1.1 head is read here, as a server reads it, and handed to h2.
#
#   h2-decide.py FILE...   # a line for each: FILE, a tab, the decision
import sys
import traceback

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
V2 = b"\r\n\r\n\0\r\nQUIT\n"


def code(c):
    try:
        return h2.errors.ErrorCodes(c).name
    except ValueError:
        return "code %d" % c


def malformed(e):
    if isinstance(e, h2.exceptions.InvalidBodyLengthError):
        return True
    for f, _ in traceback.walk_tb(e.__traceback__):
        name, path = f.f_code.co_name, f.f_code.co_filename
        if path.endswith("utilities.py") and name != "guard_increment_window":
            return True
        if name == "_initialize_content_length":
            return True
    return False


def pieces(data):
    """The preface, then a frame at a time, so that the events of the
    frames before an error are not lost with it."""
    yield data[:len(PREFACE)]
    at = len(PREFACE)
    while at < len(data):
        n = 9 + int.from_bytes(data[at:at + 3], "big")
        yield data[at:at + n]
        at += n


def frames(out):
    """The frames h2 sent: their type, stream and payload."""
    at = 0
    while at + 9 <= len(out):
        n = int.from_bytes(out[at:at + 3], "big")
        yield out[at + 3], int.from_bytes(out[at + 5:at + 9], "big") & 0x7fffffff, out[at + 9:at + 9 + n]
        at += 9 + n


def decide(data):
    if data.startswith(b"PROXY "):
        data = data[data.find(b"\n") + 1:] if b"\n" in data else b""
    elif data.startswith(V2) and len(data) >= 16:
        data = data[16 + int.from_bytes(data[14:16], "big"):]
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(
        client_side=False, validate_inbound_headers=True, normalize_inbound_headers=False))
    # en's own bounds: 100 streams, 1 MiB of fields.
    conn.local_settings = h2.settings.Settings(client=False, initial_values={
        h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 100,
        h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE: 1 << 20})
    conn.decoder.max_header_list_size = 1 << 20
    status, why, out = {}, {}, b""
    end = "open"
    if not data.startswith(PREFACE[:16]):
        head, _, data = data.partition(b"\r\n\r\n")
        settings = None
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"http2-settings":
                settings = value.strip()
        try:
            conn.initiate_upgrade_connection(settings_header=settings)
        except Exception as e:
            return "upgrade refused (%s: %s)" % (type(e).__name__, e)
        conn.send_headers(1, [(":status", "200")], end_stream=True)
        status[1] = 200
    else:
        conn.initiate_connection()
    goaway_came = False
    for piece in pieces(data):
        stream = int.from_bytes(piece[5:9], "big") & 0x7fffffff if len(piece) >= 9 else 0
        try:
            events = conn.receive_data(piece)
        except h2.exceptions.ProtocolError as e:
            if malformed(e):
                status[stream] = 400
                why[stream] = str(e)
            end = "(%s)" % e
            break
        except Exception as e:
            end = "crashed (%s: %s)" % (type(e).__name__, e)
            break
        for ev in events:
            try:
                if isinstance(ev, h2.events.DataReceived):
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    conn.send_headers(ev.stream_id, [(":status", "200")], end_stream=True)
                    status[ev.stream_id] = 200
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    goaway_came = True
            except h2.exceptions.StreamClosedError:
                pass  # reset by h2 in the same frames
        if goaway_came and conn.open_inbound_streams == 0:
            conn.close_connection()
            break
    out += conn.data_to_send()
    reset = {}
    for kind, sid, payload in frames(out):
        if kind == 3:
            reset.setdefault(sid, code(int.from_bytes(payload[:4], "big")))
        elif kind == 7:
            last = int.from_bytes(payload[:4], "big") & 0x7fffffff
            end = "goaway %s last %d%s" % (code(int.from_bytes(payload[4:8], "big")), last,
                                          "" if end == "open" else " " + end)
    if end.startswith("("):
        end = "closed without GOAWAY " + end
    said = []
    for id in sorted(set(status) | set(reset)):
        s = "%d" % id
        if id in status:
            s += " %d" % status[id]
        if id in reset:
            s += " reset " + reset[id]
        if id in why:
            s += " (%s)" % why[id]
        said.append(s)
    return "; ".join(said + [end])


for path in sys.argv[1:]:
    with open(path, "rb") as f:
        print("%s\t%s" % (path, decide(f.read()).replace("\t", " ").replace("\n", " ")))
