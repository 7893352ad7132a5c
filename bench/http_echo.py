# An HTTP echo on Python's http.server, for the benchmark: the request
# line and the headers as the module parsed them, as a text/plain body,
# a thread a connection so that kept connections do not wait on each
# other. python3 http_echo.py PORT
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Echo(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body leave in one write, flushed after each request;
    # written apart, Nagle's algorithm and a delayed ACK hold each answer 40 ms.
    wbufsize = 65536

    def do_GET(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        body = (self.requestline + "\r\n" + str(self.headers)).encode("latin-1", "replace")
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_HEAD = do_GET

    def log_message(self, *args):
        pass


ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Echo).serve_forever()
