#!/bin/sh
# Real HTTP/2 clients straight to en on a loopback socket: curl with prior
# knowledge and by the upgrade (--http2 on an http URL), nghttp, which
# opens with PRIORITY frames of its own, and h2load's 100 streams at once
# on each of four connections.
#
#   h2-clients.sh EN
set -eu
usage="usage: h2-clients.sh EN"
[ $# -eq 1 ] || { echo "$usage" >&2; exit 2; }
en=$1
SRV_LIB=$(dirname "$0")/../../servers
. "$SRV_LIB/lib.sh"
SRV_NEED_GROUP=proxy
srv_need curl nghttp h2load python3
srv_init
out=$SRV_DIR/out
mkdir "$out"
failed=0
fail() {
	echo "FAIL h2-clients, $what: $*"
	failed=1
}

# en on a listening socket of its own on fd 0, as a process manager hands one.
port=$(srv_random_port)
srv_en "$SRV_DIR/log/en.log" "$port" "$en"
url=http://127.0.0.1:$port
crlf=$(printf '\r\n')

# has FILE TEXT: the answer in FILE holds TEXT, CRs as they came.
has() { grep -qF -- "$2" "$1" || fail "no \"$2\" in: $(head -c 600 "$1" | tr -d '\r')"; }

what="curl with prior knowledge"
v=$(curl -s --http2-prior-knowledge -o "$out/prior" -w '%{http_version} %{http_code}' \
	-H 'X-A: 1' -H 'x-a: 2' -H 'Cookie: a=1; b=2' "$url/p?q")
[ "$v" = "2 200" ] || fail "HTTP/$v"
# The four pseudo-header fields first, in the order this curl sends them
# (7.88 puts :path second, 8.14 last).
[ "$(head -n 4 "$out/prior" | sort)" = ":authority: 127.0.0.1:$port$crlf
:method: GET$crlf
:path: /p?q$crlf
:scheme: http$crlf" ] || fail "not the pseudo-header fields first: $(head -n 4 "$out/prior")"
has "$out/prior" "x-a: 1$crlf"
has "$out/prior" "x-a: 2$crlf"
has "$out/prior" "cookie: a=1; b=2$crlf"
has "$out/prior" "preface PRI * HTTP/2.0"
# nghttp2 under curl indexes a new name, takes the second from the table,
# and marks a short cookie never to be indexed.
has "$out/prior" "  x-a: literal with incremental indexing, name literal plain, value plain"
has "$out/prior" "  x-a: literal with incremental indexing, name dynamic 62, value plain"
has "$out/prior" "  cookie: literal never indexed, name static 32"

what="curl --http2, the upgrade"
v=$(curl -s --http2 -o "$out/upgrade" -w '%{http_version} %{http_code}' "$url/u")
[ "$v" = "2 200" ] || fail "HTTP/$v"
[ "$(head -n 1 "$out/upgrade")" = "GET /u HTTP/1.1$crlf" ] || fail "not the head that asked: $(head -n 1 "$out/upgrade")"
has "$out/upgrade" "Upgrade: h2c$crlf"
has "$out/upgrade" "HTTP2-Settings length"

what="a POST of 1 MiB"
head -c 1048576 /dev/zero >"$SRV_DIR/body"
curl -s --http2-prior-knowledge -D "$out/post.head" -o "$out/post" --data-binary "@$SRV_DIR/body" "$url/post" ||
	fail "curl failed"
has "$out/post.head" "en-request-body: data 1048576"

what="nghttp"
nghttp -n -v "$url/n" >"$out/nghttp" 2>&1 || fail "nghttp failed: $(tail -n 3 "$out/nghttp")"
nghttp "$url/n" >"$out/nghttp.body" 2>&1 || fail "nghttp failed"
has "$out/nghttp.body" ":path: /n"
has "$out/nghttp.body" "PRIORITY stream 3 length 5 flags 0x00"

what="h2load, 100 streams at once"
h2load -n 400 -c 4 -m 100 "$url/" >"$out/h2load" 2>&1 || fail "h2load failed"
has "$out/h2load" "400 succeeded, 0 failed, 0 errored"
has "$out/h2load" "status codes: 400 2xx"

srv_stop
[ ! -s "$SRV_DIR/log/en.log" ] || fail "en wrote: $(head -n 3 "$SRV_DIR/log/en.log")"
[ "$failed" -eq 0 ] || exit 1
echo "h2-clients: curl both ways, nghttp and h2load answered as they came"
