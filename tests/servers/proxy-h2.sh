#!/bin/sh
# Runs en behind one real proxy that speaks HTTP/2 over cleartext to it,
# the recorder between them, and holds each answer against what the proxy
# really sent, as the recorder's decoder reads the frames, nghttp2's
# inflater the header blocks: the answer's body must begin with that
# listing, byte for byte, its wire view must give each field the
# representation the recorder read from the block, and en-request-body
# must say the DATA bytes the decoder counted. Through the proxy: GETs over h2c and over HTTP/1.1
# with fields in an odd order, a duplicate, a cookie of two crumbs and an
# Authorization; a request whose pseudo-header fields come in an odd
# order; a 200 KB value, which crosses CONTINUATION frames to en where the
# proxy takes one that large; POSTs of 7 bytes and of 1 MiB; a POST with
# trailers; 100 streams at once on one connection; a gRPC call, which
# must end in en's grpc-status 12 and a message that lists the fields.
# Every connection's first answer brings the PROXY header the table
# names. Then the logs must hold no error.
set -eu
export LC_ALL=C

usage="usage: proxy-h2.sh SETUP EN RECORDER  (SETUP: an h2 row of servers/gateway.sh)"
[ $# -eq 3 ] || { echo "$usage" >&2; exit 2; }
setup=$1 en=$2 recorder=$3
here=$(cd "$(dirname "$0")" && pwd)
SRV_LIB=$here/../../servers
. "$SRV_LIB/lib.sh"
. "$SRV_LIB/gateway.sh"
gw_row "$setup" && [ "$GW_PROTOCOL" = h2 ] || { echo "$usage" >&2; exit 2; }
gw_need
srv_need h2load
# Debian's Python, with its h2 and grpcio, whatever python3 a PATH names.
python=/usr/bin/python3
for module in h2 grpc; do
	"$python" -c "import $module" 2>/dev/null || {
		echo "skipped: no Python module $module on this machine (scripts/need proxy installs it)"
		exit 77
	}
done
"$recorder" --decode h2 /dev/null /tmp >/dev/null 2>&1 || {
	echo "skipped: the recorder was built without nghttp2 (scripts/need proxy installs libnghttp2-dev)"
	exit 77
}

gw_check_start "$setup" "$en" "$recorder"
fail() {
	echo "FAIL $setup, $what: $*"
	failed=1
}

# Decodes the journal: $out/decoded/N for each stream so far, and
# $streams, their number.
decode() {
	gw_decode h2 || fail "the recorder's decoder refused the journal"
	streams=$(sed -n 's/^connections [0-9]* streams \([0-9]*\) .*/\1/p' "$out/summary")
}

# The en-request-body that stream N's DATA frames call for: none where
# they carried no byte and no content-length was sent (an empty DATA frame
# that only ends the stream, as Apache sends one, says nothing of a body).
sent_body() {
	_length=
	! grep -qi '^content-length:' "$out/decoded/$1.head" 2>/dev/null || _length=1
	awk -v n="$1" -v has="$_length" '$1 == n { print $5 == 0 && !has ? "none" : "data " $5 }' \
		"$out/summary"
}

# check FILE N EN-REQUEST-BODY: the answer to stream N, its body in FILE.
check() {
	if [ ! -f "$out/decoded/$2" ]; then
		fail "the proxy sent no stream $2"
		return 0
	fi
	_size=$(wc -c <"$out/decoded/$2")
	if ! head -c "$_size" "$1" | cmp -s "$out/decoded/$2" -; then
		fail "the answer does not begin with what the proxy sent"
		head -c "$_size" "$1" | diff "$out/decoded/$2" - | cut -c1-200 | head -20
	fi
	_sent=$(sent_body "$2")
	[ "$3" = "$_sent" ] || fail "en-request-body: $3, where the proxy sent $_sent"
	# Each field's representation, as en's wire view lists it under the
	# HEADERS or CONTINUATION frame that ended its block, must be as the
	# recorder read it from the block's own bytes.
	tail -c +"$((_size + 1))" "$1" | awk '
		/^(HEADERS|CONTINUATION) / { block = 1; next }
		/^  / && block { if ($0 !~ /^  (priority|padding)[: ]/) print substr($0, 3); next }
		{ block = 0 }' >"$out/wire"
	cmp -s "$out/wire" "$out/decoded/$2.wire" || {
		fail "en's wire view has other representations than the recorder read"
		diff "$out/decoded/$2.wire" "$out/wire" | cut -c1-200 | head -10
	}
}

# request curl|h1|h2 ARGUMENTS...: one request, by curl over h2c with
# prior knowledge or over HTTP/1.1, or by h2-client.py; it must be 200 and
# the next stream in the journal, whose number it leaves in $n.
# ARGUMENTS end with the URL for curl, and begin with it for h2-client.py.
request() {
	_how=$1
	shift
	decode
	before=$streams
	n=$((before + 1))
	case $_how in
	curl | h1)
		_version=--http2-prior-knowledge
		[ "$_how" = curl ] || _version=--http1.1
		got=$(curl -sS --max-time 30 $_version -o "$out/body" \
			-w '%{http_code}\n%header{en-request-body}' "$@") || { fail "curl failed"; return 1; }
		;;
	h2)
		_url=$1
		shift
		got=$("$python" "$here/h2-client.py" "$_url" "$out/body" "$@") ||
			{ fail "h2-client.py failed: $got"; return 1; }
		;;
	esac
	status=$(echo "$got" | head -n 1)
	[ "$status" = 200 ] || { fail "status $status"; return 1; }
	decode
	[ "$streams" -eq "$n" ] || { fail "$((streams - before)) streams reached en, not 1"; return 1; }
	check "$out/body" "$n" "$(echo "$got" | sed -n 2p)"
}

# sent_has PATTERN: stream $n's fields have a line that matches.
sent_has() {
	tr -d '\r' <"$out/decoded/$n.head" | grep -qE -- "$1" || fail "the proxy sent no field $1"
}

# What curl sends over h2c, where the proxy's front takes it, and the
# same over HTTP/1.1 to the others.
fronts="curl h1"
[ "$GW_SETUP" != nginx-grpc ] || fronts=curl
query='q=caf%C3%A9&y=a%3Db'
for front in $fronts; do
	what="$front GET with odd order, a duplicate, a cookie and an Authorization"
	request "$front" -H 'X-Zed: last-first' -H 'x-en-dup: 1' -H 'Cookie: a=1; b=2' \
		-H 'X-En-Dup: 2' -H 'Authorization: Basic ZW46cHJveHk=' -H 'X-Alpha: 1' \
		"$SRV_URL/extra/path?$query" || continue
	sent_has "^:path: /cgi-bin/en/extra/path\\?$query\$"
	sent_has '^:method: GET$'
	# What the proxy makes of a cleartext request's scheme: HAProxy says
	# https for one that came over HTTP/1.1.
	echo "note: $setup, $front: $(tr -d '\r' <"$out/decoded/$n.head" | grep '^:scheme: ')"
	sent_has '^x-zed: last-first$'
	sent_has '^authorization: Basic ZW46cHJveHk=$'
	# Sent as two fields or merged into one, as a proxy may; so the cookie,
	# whole or in crumbs.
	sent_has '^x-en-dup: 1(, ?2)?$'
	sent_has '^x-en-dup: (1, ?)?2$'
	sent_has '^cookie: a=1(; b=2)?$'
	sent_has '^cookie: (a=1; )?b=2$'
	# Whether the proxy kept the order the client gave: Caddy, for one,
	# sends the fields in the order of Go's map, which changes from run to
	# run.
	order=$(tr -d '\r' <"$out/decoded/$n.head" | sed -n 's/^\(x-zed\|x-alpha\): .*/\1/p' | tr '\n' ' ')
	[ "$order" = "x-zed x-alpha " ] || echo "note: $setup, $front: the fields came in another order: $order"
done

what="pseudo-header fields in an odd order, a cookie in crumbs"
authority=${SRV_URL#http://}
authority=${authority%%/*}
request h2 "$SRV_URL" -H ':path: /cgi-bin/en/odd' -H ":authority: $authority" \
	-H ':scheme: http' -H ':method: GET' -H 'cookie: a=1' -H 'cookie: b=2' &&
	sent_has '^:path: /cgi-bin/en/odd$'

# A 200 KB value, as a client may send a large token: the proxies that
# take one must pass it whole, across CONTINUATION frames to en; one that
# refuses must not reach en at all.
what="a 200 KB value"
head -c 200000 /dev/zero | tr '\0' X >"$SRV_DIR/200k"
decode
before=$streams
got=$("$python" "$here/h2-client.py" "$SRV_URL/large" "$out/body" -F "x-large: $SRV_DIR/200k" \
	-H 'x-after: 1' 2>"$out/large.err") || true
if [ "$(echo "$got" | head -n 1)" = 200 ]; then
	decode
	n=$((before + 1))
	[ "$streams" -eq "$n" ] || fail "$((streams - before)) streams reached en, not 1"
	check "$out/body" "$n" "$(echo "$got" | sed -n 2p)"
	[ "$(tr -d '\r' <"$out/decoded/$n.head" | grep '^x-large: ' | wc -c)" -eq 200010 ] ||
		fail "the value was not passed whole"
	awk -v n="$n" '$1 == n { exit $6 ~ /continuation:/ ? 0 : 1 }' "$out/summary" ||
		fail "it reached en in one frame"
	large="passed across $(awk -v n="$n" '$1 == n { sub(/.*continuation:/, "", $6); sub(/,.*/, "", $6); print $6 }' \
		"$out/summary") CONTINUATION frames"
else
	decode
	[ "$streams" -eq "$before" ] || fail "the proxy refused it, and yet sent $((streams - before)) streams to en"
	large="refused: $(echo "$got" | head -n 1) $(tr '\n' ' ' <"$out/large.err")"
fi
echo "note: $setup, a 200 KB value: $large"

head -c 1048576 /dev/zero | tr '\0' x >"$SRV_DIR/mib"
printf 'a=1&b=2' >"$SRV_DIR/seven"
for body in seven mib; do
	what="POST of the $body file"
	request curl --data-binary "@$SRV_DIR/$body" "$SRV_URL?post=$body" || continue
	[ "$(sent_body "$n")" = "data $(wc -c <"$SRV_DIR/$body")" ] || fail "the proxy sent another body"
done

# Trailers, which curl cannot send: the proxy passes them on, drops them
# or refuses the request.
what="POST with trailers"
decode
before=$streams
got=$("$python" "$here/h2-client.py" "$SRV_URL?trailers=1" "$out/body" --data "$SRV_DIR/seven" \
	--trailer 'x-checksum: abc' 2>"$out/trailers.err") || true
if [ "$(echo "$got" | head -n 1)" = 200 ]; then
	decode
	n=$((before + 1))
	[ "$streams" -eq "$n" ] || fail "$((streams - before)) streams reached en, not 1"
	check "$out/body" "$n" "$(echo "$got" | sed -n 2p)"
	if awk -v n="$n" '$1 == n { exit $6 ~ /trailers/ ? 0 : 1 }' "$out/summary"; then
		trailers="passed on"
	else
		trailers=dropped
	fi
else
	trailers="refused: $(echo "$got" | head -n 1) $(tr '\n' ' ' <"$out/trailers.err")"
fi
echo "note: $setup, trailers: $trailers"

# 100 streams at once on one client connection: each must reach en and be
# answered.
what="100 streams at once"
decode
before=$streams
h2load -n100 -c1 -m100 "$SRV_URL?at-once=1" >"$out/h2load" 2>&1 || fail "h2load failed"
grep -q '^requests: 100 total, 100 started, 100 done, 100 succeeded' "$out/h2load" ||
	fail "$(grep '^requests:' "$out/h2load")"
grep -q '^status codes: 100 2xx' "$out/h2load" || fail "$(grep '^status codes:' "$out/h2load")"
decode
[ "$streams" -eq $((before + 100)) ] || fail "$((streams - before)) streams reached en, not 100"

# gRPC: en's answer is HEADERS alone, grpc-status 12 and the listing of
# the fields in grpc-message.
what="gRPC call"
decode
before=$streams
"$python" "$here/grpc-client.py" "$authority" /cgi-bin/en/en.Probe/Show x-probe=grpc >"$out/grpc" 2>&1 ||
	fail "grpc-client.py failed: $(cat "$out/grpc")"
[ "$(head -n 1 "$out/grpc")" = UNIMPLEMENTED ] || fail "status $(head -n 1 "$out/grpc")"
decode
n=$((before + 1))
if [ "$streams" -ne "$n" ]; then
	fail "$((streams - before)) streams reached en, not 1"
else
	# The listing of the fields, as the client decoded grpc-message.
	tail -n +2 "$out/grpc" >"$out/grpc.message"
	cmp -s "$out/grpc.message" "$out/decoded/$n.head" || {
		fail "grpc-message is not the fields the proxy sent"
		diff "$out/decoded/$n.head" "$out/grpc.message" | head -10
	}
	sent_has '^content-type: application/grpc'
	sent_has '^te: trailers$'
fi

# Every connection's first stream to end, and only that, brings the PROXY
# header.
what="PROXY header"
decode
firsts=$(awk '$1 ~ /^[0-9]+$/ && !seen[$2]++ { print $1 }' "$out/summary")
for first in $firsts; do
	header=$out/decoded/$first.proxy
	case $GW_HEADER in
	none) [ ! -f "$header" ] || fail "stream $first came after one" ;;
	v2) [ "$(od -An -tx1 -N14 "$header" 2>/dev/null | tr -d ' \n')" = \
		0d0a0d0a000d0a515549540a2111 ] || fail "stream $first came after no version 2 header" ;;
	esac
done
proxies=0
[ "$GW_HEADER" = none ] || proxies=$(echo "$firsts" | wc -w)
[ "$(find "$out/decoded" -name '*.proxy' | wc -l)" -eq "$proxies" ] ||
	fail "a PROXY header on a stream that did not open its connection"

# The logs are whole once the servers have stopped. What each writes on
# starting and stopping is not an error, nor a port another program held,
# which srv_start tried again with another.
summary=$(tail -n 1 "$out/summary")
srv_stop
what=logs
noise='^recorder\.log: recorder: listening|\[(notice|info)\]|:notice\] |NOTICE|"level":"(info|warn)"'
noise="$noise|^haproxy-error\.log: \[WARNING\]|bind\(\) to [^ ]* failed \(98: Address already in use\)"
srv_log_lines | grep -Ev -- "$noise" >"$out/errors" || true
[ ! -s "$out/errors" ] || { fail "errors logged"; cut -c1-300 "$out/errors"; }

[ $failed -eq 0 ] && echo "ok: $setup ($summary)"
exit $failed
