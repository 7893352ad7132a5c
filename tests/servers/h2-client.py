#!/usr/bin/python3
# An HTTP/2 client over cleartext (prior knowledge) that sends one request
# exactly as told, which curl and nghttp cannot: fields in any order,
# pseudo-header fields included, nothing split or merged, a value of any
# size, and trailers. Writes the answer's body to OUT and prints its
# status, then its en-request-body ("-" where it has none).
#
#   h2-client.py URL OUT [-H 'NAME: VALUE' | -N 'NAME: VALUE' | -F 'NAME: FILE']...
#                [--data FILE] [--trailer 'NAME: VALUE']... [--pad N] [--plain]
#
# -N sends the field as never indexed; -F takes the value from FILE, for
# one past what an argument may hold. --pad pads each DATA frame with N
# bytes; --plain sends every string as it is, Huffman-coding none.
# Where no -H names a pseudo-header field, :method (POST with --data, else
# GET), :scheme, :authority and :path come first, from URL; otherwise the
# -H fields are the whole header block, in their order.
import argparse
import socket
import sys
import urllib.parse

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import hpack


def field(text):
    # A pseudo-header field's name begins with its colon.
    name, sep, value = text[1:].partition(':')
    if not sep:
        raise argparse.ArgumentTypeError('not NAME: VALUE: ' + text)
    return ((text[0] + name).encode(), value.lstrip(' ').encode())


def main():
    p = argparse.ArgumentParser()
    p.add_argument('url')
    p.add_argument('out')
    p.add_argument('-H', dest='fields', action='append', type=field, default=[])
    p.add_argument('-N', dest='fields', action='append', default=[],
                   type=lambda t: hpack.NeverIndexedHeaderTuple(*field(t)))
    p.add_argument('-F', dest='fields', action='append', default=[],
                   type=lambda t: (lambda nv: (nv[0], open(nv[1], 'rb').read()))(field(t)))
    p.add_argument('--data')
    p.add_argument('--trailer', action='append', type=field, default=[])
    p.add_argument('--pad', type=int)
    p.add_argument('--plain', action='store_true')
    a = p.parse_args()
    u = urllib.parse.urlsplit(a.url)
    body = open(a.data, 'rb').read() if a.data is not None else None
    fields = a.fields
    if not any(n.startswith(b':') for n, _ in fields):
        path = u.path + ('?' + u.query if u.query else '')
        fields = [(b':method', b'POST' if body is not None else b'GET'), (b':scheme', b'http'),
                  (b':authority', u.netloc.encode()), (b':path', path.encode())] + fields

    config = h2.config.H2Configuration(client_side=True, header_encoding=None,
                                       validate_outbound_headers=False,
                                       normalize_outbound_headers=False,
                                       validate_inbound_headers=False)
    h = h2.connection.H2Connection(config)
    if a.plain:
        encode = h.encoder.encode
        h.encoder.encode = lambda headers, huffman=True: encode(headers, huffman=False)
    s = socket.create_connection((u.hostname, u.port or 80), timeout=30)
    h.initiate_connection()
    sid = h.get_next_available_stream_id()
    last = body is None and not a.trailer
    h.send_headers(sid, fields, end_stream=last)
    s.sendall(h.data_to_send())
    pending = body or b''
    sent_end = last
    status, en_body, answer = None, '-', bytearray()
    done = False
    while not done:
        # The body goes as the peer's windows allow, then the trailers.
        while not sent_end:
            n = min(len(pending), h.local_flow_control_window(sid) - (a.pad or 0) - 1,
                    h.max_outbound_frame_size - (a.pad or 0) - 1)
            if pending and n == 0:
                break
            chunk, pending = pending[:n], pending[n:]
            if pending:
                h.send_data(sid, chunk, pad_length=a.pad)
                continue
            if a.trailer:
                if chunk:
                    h.send_data(sid, chunk, pad_length=a.pad)
                h.send_headers(sid, a.trailer, end_stream=True)
            else:
                h.send_data(sid, chunk, end_stream=True, pad_length=a.pad)
            sent_end = True
        try:
            s.sendall(h.data_to_send())
            data = s.recv(65536)
        except OSError as e:
            print(e, file=sys.stderr)
            break
        if not data:
            break
        for e in h.receive_data(data):
            if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid:
                for n, v in e.headers:
                    if n == b':status':
                        status = v.decode()
                    elif n == b'en-request-body':
                        en_body = v.decode()
            elif isinstance(e, h2.events.DataReceived) and e.stream_id == sid:
                answer += e.data
                h.acknowledge_received_data(e.flow_controlled_length, sid)
            elif isinstance(e, h2.events.StreamEnded) and e.stream_id == sid:
                done = True
            elif isinstance(e, h2.events.StreamReset) and e.stream_id == sid:
                print('reset %d' % e.error_code, file=sys.stderr)
                done = True
            elif isinstance(e, h2.events.ConnectionTerminated):
                print('goaway %d %r' % (e.error_code, e.additional_data), file=sys.stderr)
                done = True
    try:
        h.close_connection()
        s.sendall(h.data_to_send())
    except (OSError, h2.exceptions.ProtocolError):
        pass  # the peer has closed
    s.close()
    with open(a.out, 'wb') as f:
        f.write(answer)
    print(status or 'none')
    print(en_body)
    return 0 if status else 1


if __name__ == '__main__':
    sys.exit(main())
