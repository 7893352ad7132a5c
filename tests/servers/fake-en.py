"""A web server with en behind it, made up, that lies as it is told.

usage: fake-en.py PORT-FILE [WORD...]

Answers under /cgi-bin/en with the listing that a plain server and en
would give, changed as each WORD says, and writes the port it listens on
to PORT-FILE. The secrets it may show come from the environment:
FAKE_PASSWORD (the one a netrc holds) and FAKE_SECRET.
"""
import base64
import http.server
import os
import ssl
import sys
import time

port_file = sys.argv[1]
words = set(sys.argv[2:])
password = os.environ.get("FAKE_PASSWORD", "")
secret = os.environ.get("FAKE_SECRET", "").encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        try:
            self.answer()
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_POST = do_GET

    # An answer that ends where the connection does must end over TLS
    # with TLS's own close, or a strict client (curl with OpenSSL 3.5)
    # takes it for one cut short.
    def finish(self):
        super().finish()
        if isinstance(self.connection, ssl.SSLSocket):
            try:
                self.connection.unwrap()
            except (OSError, ssl.SSLError):
                pass

    def send(self, status, ctype, body):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.end_headers()
        self.wfile.write(body)

    def answer(self):
        path, mark, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        agent = self.headers.get("User-Agent", "")
        if not path.startswith("/cgi-bin/en"):
            return self.send(404, "text/plain", b"not here\n")
        info = path[len("/cgi-bin/en"):]
        if info and "path500" in words:
            return self.send(500, "text/html", b"<h1>500</h1>\n")
        authed = words & {"auth", "auth-silent"}
        if authed:
            want = "Basic " + base64.b64encode(("en:" + password).encode()).decode()
            if self.headers.get("Authorization") != want:
                return self.send(401, "text/plain", b"who are you?\n")
        if "plain" in words:
            return self.send(200, "text/plain", b"hello\n")

        env = [b"PATH=/usr/bin:/bin"]
        if "multiline" in words:
            # A name no shell allows, right after PATH, and a value of
            # two lines, the second with a "=" in it.
            env += [b"A-B=" + secret, b"EN_NOTE=first\nsecond line = " + secret]
        if "proxy" in words:
            env.append(b"HTTP_PROXY=http://en:" + secret + b"@proxy.example:3128")
        env += [b"GATEWAY_INTERFACE=CGI/1.1", b"SERVER_SOFTWARE=fake-en/1",
                b"SERVER_NAME=127.0.0.1",
                b"SERVER_PORT=%d" % self.server.server_address[1],
                b"SERVER_PROTOCOL=HTTP/1.1", b"REQUEST_METHOD=" + self.command.encode(),
                b"SCRIPT_NAME=/cgi-bin/en", b"REMOTE_ADDR=127.0.0.1"]
        if info:
            env.append(b"PATH_INFO=" + info.encode())
        if query or "bare" not in words:
            env.append(b"QUERY_STRING=" + query.encode())
        if body and "bare" not in words:
            env.append(b"CONTENT_LENGTH=%d" % (7 if "wrong-length" in words else len(body)))
            env.append(b"CONTENT_TYPE=" + self.headers.get("Content-Type", "").encode())
        if "auth" in words:
            env += [b"AUTH_TYPE=Basic", b"REMOTE_USER=en"]
        for name in dict.fromkeys(self.headers.keys()):
            if name.lower() in ("authorization", "content-length", "content-type"):
                continue
            value = ", ".join(self.headers.get_all(name)).encode("latin-1")
            key = "HTTP_" + name.upper().replace("-", "_")
            if key == "HTTP_X_EN_LONG" and "cut-long" in words:
                value = value[:4000]
            if key == "HTTP_USER_AGENT" and "huge" in words:
                value += b"x" * 3000000
            if key == "HTTP_ACCEPT" and "escape" in words:
                value += b"\033[2J"
            env.append(key.encode() + b"=" + value)
        if "flood" in words:
            env += [b"EN_%d=" % i for i in range(20000)]
        listing = b"".join(e + b"\n" for e in env)
        if "escape" in words:
            # A terminal's title, before the first element.
            listing = b"\033]0;owned\007\n" + listing
        ctype = "text/plain"
        if "escape-type" in words:
            ctype = "text/html\033]0;owned\007 *"

        if "endless" in words and "(host)" in agent:
            self.send(200, ctype, b"")
            chunk = b"A=" + b"x" * 65534 + b"\n"
            while True:
                self.wfile.write(chunk)
        if "silent" in words and "(get)" not in agent:
            time.sleep(60)
            return
        # Faster than the checker's low-speed limit, so that only its
        # deadline stops it.
        if "trickle" in words and "(get)" not in agent:
            self.send(200, ctype, b"")
            while True:
                self.wfile.write(b"A=" + b"x" * 397 + b"\n")
                self.wfile.flush()
                time.sleep(0.1)
        self.send(200, ctype, listing)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if "tls" in words:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    folder = os.path.dirname(port_file)
    context.load_cert_chain(os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".new", "w") as f:
    f.write("%d\n" % server.server_address[1])
os.rename(port_file + ".new", port_file)
server.serve_forever()
