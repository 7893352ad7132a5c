# A WSGI application for uWSGI's FastCGI socket: the request's variables
# as NAME=VALUE lines, as en answers; uWSGI's and WSGI's own keys (not
# strings, or dotted names) are left out, since the request did not send them.
def application(environ, start_response):
    body = environ["wsgi.input"]
    while body.read(65536):
        pass
    lines = "".join(f"{k}={v}\n" for k, v in environ.items() if isinstance(v, str) and "." not in k)
    out = lines.encode("latin-1", "replace")
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(out)))])
    return [out]
