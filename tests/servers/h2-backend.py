#!/usr/bin/python3
# A stand-in backend that speaks HTTP/2 over cleartext on the listening
# socket on fd 0 and answers every stream 200 with an empty body, a gRPC
# one with grpc-status 12 alone: it shows nothing of the request. It lets the HTTP/2 set-ups and the recorder's
# decoder be tried where the en at hand does not yet speak HTTP/2; the
# tests themselves run en.
import socket
import threading

import h2.config
import h2.connection
import h2.events
import h2.settings


def serve(conn):
    config = h2.config.H2Configuration(client_side=False, header_encoding=None,
                                       validate_inbound_headers=False)
    h = h2.connection.H2Connection(config)
    # The tests send a 200 KB value; h2's own bound is 64 KiB.
    h.decoder.max_header_list_size = 4 << 20
    h.local_settings = h2.settings.Settings(client=False, initial_values={
        h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE: 4 << 20})
    h.initiate_connection()
    conn.sendall(h.data_to_send())
    answered = set()
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            for event in h.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    grpc = any(n == b'content-type' and v.startswith(b'application/grpc')
                               for n, v in event.headers)
                    if grpc:
                        answered.add(event.stream_id)
                        h.send_headers(event.stream_id, [(b':status', b'200'),
                                                         (b'content-type', b'application/grpc'),
                                                         (b'grpc-status', b'12'),
                                                         (b'grpc-message', b'stand-in')],
                                       end_stream=True)
                elif isinstance(event, h2.events.DataReceived):
                    h.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id not in answered:
                    h.send_headers(event.stream_id, [(b':status', b'200'),
                                                     (b'content-length', b'0')], end_stream=True)
                elif isinstance(event, h2.events.ConnectionTerminated):
                    conn.sendall(h.data_to_send())
                    return
            conn.sendall(h.data_to_send())
    except (OSError, h2.exceptions.ProtocolError):
        pass
    finally:
        conn.close()


def main():
    listener = socket.socket(fileno=0)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == '__main__':
    main()
