#!/usr/bin/python3
# Writes fuzz/corpus/h2-*: what HTTP/2 clients send a server, each file a
# connection's bytes from its first: requests as Python's h2 makes them as
# a client (prior knowledge, a PROXY header first, the HTTP/1.1 upgrade),
# then frames made by hand where h2 will not send them, each wrong in one
# way: the malformed requests and connection errors that docs/http2.md
# lists, and the bounds en states. Run by hand after changing it; what it
# writes is committed, and fuzz/frames-compare.sh sets en's decision on each
# beside h2's as a server.
import base64
import os

import h2.config
import h2.connection
import h2.settings
import hpack

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus")

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, \
    CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS, PADDED, PRIO = 0x1, 0x1, 0x4, 0x8, 0x20

GET = [(":method", "GET"), (":scheme", "http"), (":authority", "localhost"), (":path", "/")]


def post(length=None, path="/form"):
    h = [(":method", "POST"), (":scheme", "http"), (":authority", "localhost"), (":path", path)]
    return h if length is None else h + [("content-length", str(length))]


def write(name, data):
    with open(os.path.join(out, "h2-" + name), "wb") as f:
        f.write(data)


def client():
    c = h2.connection.H2Connection(h2.config.H2Configuration(
        client_side=True, validate_outbound_headers=False, normalize_outbound_headers=False))
    c.initiate_connection()
    return c


def frame(type, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([type, flags]) + stream.to_bytes(4, "big") + payload


def u32(v):
    return v.to_bytes(4, "big")


def setting(id, v):
    return id.to_bytes(2, "big") + u32(v)


# What a client sends first, made by hand: the preface and empty SETTINGS.
START = PREFACE + frame(SETTINGS, 0, 0)


def block(fields, encoder=None):
    return (encoder or hpack.Encoder()).encode(fields)


def headers(stream, fields, flags=END_STREAM | END_HEADERS, encoder=None):
    return frame(HEADERS, flags, stream, block(fields, encoder))


# By h2 as a client: each a function of the connection, whose bytes are
# the file.
def c_get(c):
    c.send_headers(1, GET, end_stream=True)


def c_head(c):
    c.send_headers(1, [(":method", "HEAD")] + GET[1:], end_stream=True)


def c_post_data(c):
    c.send_headers(1, post(7))
    c.send_data(1, b"a=1&b=2", end_stream=True)


def c_post_padded(c):
    c.send_headers(1, post(7))
    c.send_data(1, b"a=1", pad_length=10)
    c.send_data(1, b"&b=2", end_stream=True, pad_length=0)


def c_post_without_length(c):
    c.send_headers(1, post())
    for part in (b"one ", b"two ", b"three"):
        c.send_data(1, part)
    c.end_stream(1)


def c_post_empty_data_ends(c):
    c.send_headers(1, post())
    c.send_data(1, b"", end_stream=True)


def c_trailers(c):
    c.send_headers(1, post() + [("te", "trailers")])
    c.send_data(1, b"body")
    c.send_headers(1, [("x-checksum", "abc"), ("x-more", "1")], end_stream=True)


def c_continuation(c):
    # Split as for a peer whose frames are of 64 bytes, which no SETTINGS
    # may ask, so that the seed stays small: the frames are the same.
    c.max_outbound_frame_size = 64
    c.send_headers(1, GET + [("x-long", "v" * 300), ("x-after", "1")], end_stream=True)


def c_priority(c):
    c.prioritize(3, weight=200, depends_on=0, exclusive=False)
    c.send_headers(1, GET, end_stream=True, priority_weight=32, priority_depends_on=3,
                   priority_exclusive=True)
    c.prioritize(1, weight=1, depends_on=5)


def c_ping(c):
    c.ping(b"12345678")
    c.send_headers(1, GET, end_stream=True)
    c.ping(b"abcdefgh")


def c_window_update(c):
    c.increment_flow_control_window(1000000)
    c.send_headers(1, post(5))
    c.increment_flow_control_window(1000, stream_id=1)
    c.send_data(1, b"hello", end_stream=True)


def c_rst_stream(c):
    c.send_headers(1, post())
    c.reset_stream(1)


def c_rst_then_get(c):
    c.send_headers(1, post())
    c.send_data(1, b"part")
    c.reset_stream(1, error_code=8)
    c.send_headers(3, GET, end_stream=True)


def c_streams(c):
    for i in range(1, 12, 2):
        c.send_headers(i, GET[:3] + [(":path", "/%d" % i)], end_stream=True)


def c_streams_interleaved(c):
    c.send_headers(1, post(6))
    c.send_headers(3, post(6))
    c.send_headers(5, GET, end_stream=True)
    c.send_data(3, b"three", end_stream=False)
    c.send_data(1, b"one", end_stream=False)
    c.send_data(3, b"3", end_stream=True)
    c.send_data(1, b"one", end_stream=True)


def c_goaway_from_client(c):
    c.send_headers(1, post(2))
    c.send_data(1, b"ok", end_stream=True)
    c.close_connection(last_stream_id=0)


def c_settings(c):
    c.update_settings({h2.settings.SettingCodes.HEADER_TABLE_SIZE: 256,
                       h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 20,
                       h2.settings.SettingCodes.MAX_FRAME_SIZE: 1 << 20,
                       h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL: 1})
    c.send_headers(1, GET, end_stream=True)


def c_grpc(c):
    c.send_headers(1, [(":method", "POST"), (":scheme", "http"), (":path", "/echo.Echo/Say"),
                       (":authority", "en:80"), ("te", "trailers"),
                       ("content-type", "application/grpc+proto"), ("grpc-timeout", "1S")])
    c.send_data(1, b"\x00\x00\x00\x00\x02\x08\x01", end_stream=True)


def c_cookies_and_secrets(c):
    c.send_headers(1, GET + [("cookie", "a=1"), ("cookie", "b=2"),
                             hpack.NeverIndexedHeaderTuple("authorization", "Basic dXNlcjpwYXNz")],
                   end_stream=True)
    c.send_headers(3, GET + [("cookie", "a=1"), ("cookie", "b=2")], end_stream=True)


def c_odd_fields(c):
    # What a proxy may send that is well formed all the same.
    c.send_headers(1, [(":path", "/a?b"), (":authority", "localhost"), (":scheme", "https"),
                       (":method", "PATCH"), ("x-dup", "1"), ("x-dup", "2"), ("x-empty", ""),
                       ("x-obs", "caf\xe9"), ("x-inner", "a  b\tc")], end_stream=True)


def c_host_without_authority(c):
    c.send_headers(1, GET[:2] + [(":path", "/"), ("host", "localhost")], end_stream=True)


def c_no_authority(c):
    c.send_headers(1, GET[:2] + [(":path", "/")], end_stream=True)


def c_host_differs(c):
    c.send_headers(1, GET + [("host", "example.com")], end_stream=True)


def c_options_asterisk(c):
    c.send_headers(1, [(":method", "OPTIONS"), (":scheme", "http"), (":authority", "localhost"),
                       (":path", "*")], end_stream=True)


def c_te_trailers(c):
    c.send_headers(1, GET + [("te", "trailers")], end_stream=True)


def c_connect(c):
    c.send_headers(1, [(":method", "CONNECT"), (":authority", "localhost:443")])


# Malformed requests (RFC 9113 8.1.1 and 8.2), h2 sending as told.
def malformed(fields, data=None, end=True):
    def send(c):
        c.send_headers(1, fields, end_stream=end and data is None)
        if data is not None:
            c.send_data(1, data, end_stream=end)
        c.send_headers(3, GET[:3] + [(":path", "/after")], end_stream=True)
    return send


made = {
    "get": c_get,
    "head": c_head,
    "post-data": c_post_data,
    "post-padded": c_post_padded,
    "post-without-length": c_post_without_length,
    "post-empty-data-ends": c_post_empty_data_ends,
    "trailers": c_trailers,
    "continuation": c_continuation,
    "priority": c_priority,
    "ping": c_ping,
    "window-update": c_window_update,
    "rst-stream": c_rst_stream,
    "rst-then-get": c_rst_then_get,
    "streams": c_streams,
    "streams-interleaved": c_streams_interleaved,
    "goaway-from-client": c_goaway_from_client,
    "settings": c_settings,
    "grpc": c_grpc,
    "cookies-and-secrets": c_cookies_and_secrets,
    "odd-fields": c_odd_fields,
    "host-without-authority": c_host_without_authority,
    "no-authority": c_no_authority,
    "host-differs-from-authority": c_host_differs,
    "options-asterisk": c_options_asterisk,
    "te-trailers": c_te_trailers,
    "connect": c_connect,
    "bad-uppercase-name": malformed(GET + [("X-Upper", "1")]),
    "bad-name-not-token": malformed(GET + [("x(y)", "1")]),
    "bad-name-with-space": malformed(GET + [("x y", "1")]),
    "bad-name-with-colon": malformed(GET + [("x:y", "1")]),
    "bad-empty-name": malformed(GET + [("", "1")]),
    "bad-method-empty": malformed([(":method", "")] + GET[1:]),
    "bad-method-not-a-token": malformed([(":method", "G T")] + GET[1:]),
    "bad-path-not-absolute": malformed(GET[:3] + [(":path", "abc")]),
    "bad-path-asterisk-for-get": malformed(GET[:3] + [(":path", "*")]),
    "bad-value-nul": malformed(GET + [("x-v", "a\0b")]),
    "bad-value-cr": malformed(GET + [("x-v", "a\rb")]),
    "bad-value-lf": malformed(GET + [("x-v", "a\nb")]),
    "bad-value-leading-space": malformed(GET + [("x-v", " a")]),
    "bad-value-trailing-tab": malformed(GET + [("x-v", "a\t")]),
    "bad-connection": malformed(GET + [("connection", "keep-alive")]),
    "bad-proxy-connection": malformed(GET + [("proxy-connection", "keep-alive")]),
    "bad-keep-alive": malformed(GET + [("keep-alive", "timeout=5")]),
    "bad-transfer-encoding": malformed(post() + [("transfer-encoding", "chunked")], b"4\r\nbody\r\n0\r\n\r\n"),
    "bad-upgrade": malformed(GET + [("upgrade", "websocket")]),
    "bad-te-gzip": malformed(GET + [("te", "gzip")]),
    "bad-te-trailers-and-more": malformed(GET + [("te", "trailers, deflate")]),
    "bad-pseudo-after-regular": malformed(GET[:3] + [("x-a", "1"), (":path", "/")]),
    "bad-pseudo-unknown": malformed(GET + [(":protocol", "websocket")]),
    "bad-pseudo-status": malformed(GET + [(":status", "200")]),
    "bad-pseudo-twice": malformed(GET + [(":path", "/again")]),
    "bad-no-method": malformed(GET[1:]),
    "bad-no-scheme": malformed([GET[0]] + GET[2:]),
    "bad-no-path": malformed(GET[:3]),
    "bad-empty-path": malformed(GET[:3] + [(":path", "")]),
    "bad-content-length-over": malformed(post(10), b"a=1&b=2"),
    "bad-content-length-under": malformed(post(3), b"a=1&b=2"),
    "bad-content-length-not-a-number": malformed(post("7x"), b"a=1&b=2"),
    "bad-content-length-two": malformed(post(7) + [("content-length", "8")], b"a=1&b=2"),
    "bad-content-length-headers-end": malformed(post(5)),
    "bad-content-length-head": malformed([(":method", "HEAD")] + GET[1:] + [("content-length", "5")]),
}
for name, f in made.items():
    c = client()
    f(c)
    write(name, c.data_to_send())

# A PROXY header of either version before the preface, as HAProxy's
# send-proxy and send-proxy-v2 send it.
c = client()
c_streams_interleaved(c)
write("proxy-v1", b"PROXY TCP4 192.0.2.1 192.0.2.2 40000 80\r\n" + c.data_to_send())
v2 = (b"\r\n\r\n\0\r\nQUIT\n" + bytes([0x21, 0x11]) + (12).to_bytes(2, "big") +
      bytes([192, 0, 2, 1, 192, 0, 2, 2]) + (40000).to_bytes(2, "big") + (80).to_bytes(2, "big"))
c = client()
c_get(c)
write("proxy-v2", v2 + c.data_to_send())

# The HTTP/1.1 upgrade, as curl --http2 asks for it: the request is
# stream 1; after the 101 the client's preface, and maybe more streams.
for name, more in (("upgrade", False), ("upgrade-then-stream-3", True)):
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    settings = c.initiate_upgrade_connection()
    first = c.data_to_send()
    if more:
        c.send_headers(3, GET[:3] + [(":path", "/three")], end_stream=True)
    write(name, b"GET /up HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade, HTTP2-Settings\r\n"
          b"Upgrade: h2c\r\nHTTP2-Settings: " + settings + b"\r\nUser-Agent: t\r\n\r\n" +
          first + c.data_to_send())

# An upgrade whose HTTP2-Settings hold a value SETTINGS may not carry is
# no upgrade, and served as HTTP/1.1: the gateway suite's upgrade test
# has it.

# By hand: what h2 will not send. Each file is START and what follows,
# but where the preface itself is the point.
get1 = headers(1, GET)
shared, rapid = hpack.Encoder(), hpack.Encoder()
hand = {
    # The preface and the first frame.
    "preface-wrong": b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + frame(SETTINGS, 0, 0),
    "preface-then-ping": PREFACE + frame(PING, 0, 0, b"12345678"),
    "preface-then-settings-ack": PREFACE + frame(SETTINGS, ACK, 0),
    "preface-alone": PREFACE,
    # Frame sizes and streams.
    # Its head alone is judged: the payload need not follow.
    "frame-past-16384": START + frame(DATA, 0, 1, b"x" * 16385)[:20],
    "data-on-stream-0": START + frame(DATA, 0, 0, b"x"),
    "data-on-idle-stream": START + frame(DATA, END_STREAM, 1, b"x"),
    "data-after-end-stream": START + get1 + frame(DATA, END_STREAM, 1, b"x"),
    "data-padded-past-frame": START + headers(1, post(), END_HEADERS) + frame(DATA, PADDED | END_STREAM, 1, b"\x05abc"),
    "data-padded-empty": START + headers(1, post(), END_HEADERS) + frame(DATA, PADDED | END_STREAM, 1),
    "headers-on-stream-0": START + headers(0, GET),
    "headers-on-even-stream": START + headers(2, GET),
    "headers-stream-id-lower": START + headers(5, GET) + headers(3, GET),
    "headers-on-closed-stream": START + get1 + headers(1, GET),
    "headers-padded": START + frame(HEADERS, END_STREAM | END_HEADERS | PADDED, 1, b"\x03" + block(GET) + b"\0\0\0"),
    "headers-padded-empty": START + frame(HEADERS, END_STREAM | END_HEADERS | PADDED, 1),
    "headers-padded-past-frame": START + frame(HEADERS, END_STREAM | END_HEADERS | PADDED, 1, b"\x40" + block(GET)),
    "headers-priority-self": START + frame(HEADERS, END_STREAM | END_HEADERS | PRIO, 1, u32(1) + b"\x10" + block(GET)) + headers(3, GET),
    "headers-priority-short": START + frame(HEADERS, END_STREAM | END_HEADERS | PRIO, 1, b"\0\0"),
    "headers-then-trailers-open": START + headers(1, post(), END_HEADERS) +
    frame(HEADERS, END_HEADERS, 1, block([("x-t", "1")])),
    "trailers-pseudo": START + headers(1, post(), END_HEADERS) + frame(DATA, 0, 1, b"ab") +
    headers(1, [(":path", "/t")]) + headers(3, GET),
    "data-after-trailers": START + headers(1, post(), END_HEADERS) + headers(1, [("x-t", "1")]) +
    frame(DATA, END_STREAM, 1, b"late") + headers(3, GET),
    "trailers-on-ended-stream": START + headers(1, post(), END_HEADERS | END_STREAM) + headers(1, [("x-t", "1")]),
    "continuation-without-headers": START + frame(CONTINUATION, END_HEADERS, 1, block(GET)),
    "continuation-other-stream": START + frame(HEADERS, END_STREAM, 1, block(GET[:2])) +
    frame(CONTINUATION, END_HEADERS, 3, block(GET[2:])),
    "continuation-interrupted": START + frame(HEADERS, END_STREAM, 1, block(GET[:2])) + frame(PING, 0, 0, b"12345678"),
    "continuation-by-hand": START + frame(HEADERS, END_STREAM, 1, b"") +
    frame(CONTINUATION, 0, 1, block(GET)[:3]) + frame(CONTINUATION, END_HEADERS, 1, block(GET)[3:]),
    "continuation-after-end-headers": START + get1 + frame(CONTINUATION, END_HEADERS, 1, b"\x82"),
    # PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY.
    "priority-on-stream-0": START + frame(PRIORITY, 0, 0, u32(1) + b"\x10"),
    "priority-wrong-length": START + frame(PRIORITY, 0, 1, u32(3)) + headers(3, GET),
    "priority-self": START + frame(PRIORITY, 0, 1, u32(1) + b"\x10") + headers(3, GET),
    "priority-on-idle-then-open": START + frame(PRIORITY, 0, 7, u32(0) + b"\x10") + headers(1, GET) + headers(7, GET),
    "rst-on-stream-0": START + frame(RST_STREAM, 0, 0, u32(8)),
    "rst-wrong-length": START + headers(1, post(), END_HEADERS) + frame(RST_STREAM, 0, 1, b"\0\0\0\0\0"),
    "rst-on-idle-stream": START + frame(RST_STREAM, 0, 1, u32(8)),
    "data-after-client-reset": START + headers(1, post(), END_HEADERS) + frame(RST_STREAM, 0, 1, u32(8)) +
    frame(DATA, END_STREAM, 1, b"late") + headers(3, GET),
    "trailers-after-client-reset": START + headers(1, post(), END_HEADERS) + frame(RST_STREAM, 0, 1, u32(8)) +
    headers(1, [("x-t", "1")]) + headers(3, GET),
    "rst-after-answer": START + get1 + frame(RST_STREAM, 0, 1, u32(8)) + headers(3, GET),
    "settings-on-stream": START + frame(SETTINGS, 0, 1),
    "settings-ack-with-payload": START + frame(SETTINGS, ACK, 0, setting(3, 10)),
    "settings-not-6-bytes": START + frame(SETTINGS, 0, 0, b"\0\3\0\0"),
    "settings-enable-push-2": START + frame(SETTINGS, 0, 0, setting(2, 2)),
    "settings-window-past-2-31": START + frame(SETTINGS, 0, 0, setting(4, 1 << 31)),
    "settings-frame-size-small": START + frame(SETTINGS, 0, 0, setting(5, 16383)),
    "settings-frame-size-large": START + frame(SETTINGS, 0, 0, setting(5, 1 << 24)),
    "settings-connect-protocol-2": START + frame(SETTINGS, 0, 0, setting(8, 2)),
    "settings-unknown": PREFACE + frame(SETTINGS, 0, 0, setting(0x99, 7) + setting(3, 10)) + get1,
    "settings-window-0-then-get": PREFACE + frame(SETTINGS, 0, 0, setting(4, 0)) + get1,
    "settings-window-grows-past": START + headers(1, post(), END_HEADERS) +
    frame(WINDOW_UPDATE, 0, 1, u32(0x7fffffff - 65535)) + frame(SETTINGS, 0, 0, setting(4, 65536)),
    "push-promise": START + frame(PUSH_PROMISE, END_HEADERS, 1, u32(2) + block(GET)),
    "ping-on-stream": START + frame(PING, 0, 1, b"12345678"),
    "ping-wrong-length": START + frame(PING, 0, 0, b"1234567"),
    "ping-ack": START + frame(PING, ACK, 0, b"12345678") + get1,
    "goaway-on-stream": START + frame(GOAWAY, 0, 1, u32(0) + u32(0)),
    "goaway-short": START + frame(GOAWAY, 0, 0, u32(0)),
    "goaway-then-stream-ends": START + headers(1, post(), END_HEADERS) + frame(GOAWAY, 0, 0, u32(0) + u32(0)) +
    frame(DATA, END_STREAM, 1, b""),
    "goaway-then-new-stream": START + headers(1, post(), END_HEADERS) + frame(GOAWAY, 0, 0, u32(0) + u32(0)) +
    headers(3, GET) + frame(DATA, END_STREAM, 1, b""),
    # WINDOW_UPDATE.
    "window-update-0-connection": START + frame(WINDOW_UPDATE, 0, 0, u32(0)),
    "window-update-0-stream": START + headers(1, post(), END_HEADERS) + frame(WINDOW_UPDATE, 0, 1, u32(0)) + headers(3, GET),
    "window-update-wrong-length": START + frame(WINDOW_UPDATE, 0, 0, b"\0\0\1"),
    "window-update-past-connection": START + frame(WINDOW_UPDATE, 0, 0, u32(0x7fffffff)),
    "window-update-past-stream": START + headers(1, post(), END_HEADERS) + frame(WINDOW_UPDATE, 0, 1, u32(0x7fffffff)) + headers(3, GET),
    "window-update-on-idle-stream": START + frame(WINDOW_UPDATE, 0, 1, u32(1)),
    "window-update-after-answer": START + get1 + frame(WINDOW_UPDATE, 0, 1, u32(1)) + headers(3, GET),
    # Unknown frame types and flags are ignored (RFC 9113 4.1, 5.5).
    "unknown-frame-type": START + frame(0xfa, 0xff, 0, b"hello") + frame(0x20, 0, 1, b"x") + get1,
    "unknown-flags": START + frame(HEADERS, 0xff & ~(PADDED | PRIO), 1, block(GET)),
    # HPACK errors are COMPRESSION_ERROR.
    "hpack-index-0": START + frame(HEADERS, END_STREAM | END_HEADERS, 1, b"\x80"),
    "hpack-index-past-table": START + frame(HEADERS, END_STREAM | END_HEADERS, 1, b"\xbe"),
    "hpack-huffman-eos": START + frame(HEADERS, END_STREAM | END_HEADERS, 1, b"\x82\x86\x84\x00\x84\xff\xff\xff\xff\x00"),
    "hpack-cut-short": START + frame(HEADERS, END_STREAM | END_HEADERS, 1, b"\x82\x86\x84\x41\x05ab"),
    "hpack-size-update-past": START + frame(HEADERS, END_STREAM | END_HEADERS, 1, b"\x3f\xe2\x1f" + block(GET)),
    "hpack-size-update-after-field": START + frame(HEADERS, END_STREAM | END_HEADERS, 1, b"\x82\x20" + block(GET[1:])),
    # The bounds en states (docs/http2.md).
    # A field of 4,000 bytes into the table, then named by its index 300
    # times: a list of 1.2 MB from a block of 4 KB.
    "header-list-past-1mib": START + frame(HEADERS, END_STREAM | END_HEADERS, 1, block(GET) +
                                           b"\x40\x05x-big\x7f\xa1\x1e" + b"v" * 4000 + b"\xbe" * 300) +
    headers(3, GET),
    # One encoder for all the blocks, as a client has: each after the
    # first is a few bytes from the table.
    "streams-past-100": START + b"".join(headers(i, post(), END_HEADERS, shared) for i in range(1, 204, 2)),
    "rapid-reset": START + b"".join(headers(i, post(), END_HEADERS, rapid) + frame(RST_STREAM, 0, i, u32(8))
                                    for i in range(1, 2004, 2)),
}
for name, data in hand.items():
    write(name, data)

# A stream opened by HEADERS that a trailer-less stream then shares: the
# same dynamic table carries on from one block to the next.
e = hpack.Encoder()
write("dynamic-table-across-streams", START + headers(1, GET + [("x-a", "1")], encoder=e) +
      headers(3, GET + [("x-a", "1")], encoder=e) + headers(5, GET + [("x-a", "1")], encoder=e))
