#!/usr/bin/python3
# A gRPC client, Debian's grpcio, that makes one unary call to any method
# with the metadata given and no message of any schema, and prints the
# status code's name and then the status message as the client decoded
# it, percent-encoding undone.
#
#   grpc-client.py HOST:PORT /SERVICE/METHOD [NAME=VALUE]...
import sys

import grpc


def main():
    target, method = sys.argv[1], sys.argv[2]
    metadata = [tuple(a.split('=', 1)) for a in sys.argv[3:]]
    with grpc.insecure_channel(target, options=[('grpc.enable_http_proxy', 0)]) as channel:
        call = channel.unary_unary(method, request_serializer=None, response_deserializer=None)
        try:
            call(b'', metadata=metadata, timeout=30)
            print('OK')
        except grpc.RpcError as e:
            print(e.code().name)
            sys.stdout.write(e.details() or '')
    return 0


if __name__ == '__main__':
    sys.exit(main())
