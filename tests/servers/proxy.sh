#!/bin/sh
# Runs en's HTTP mode behind one real reverse proxy, the recorder between
# them, and holds each answer against what the proxy really sent, as the
# recorder's own decoder frames it: the body must be those bytes, and
# En-Request-Body the body the decoder counted. A GET with a path, a
# query, a header of odd case and a duplicate; POSTs of 7 bytes and of
# 1 MiB, with Content-Length and chunked; a keep-alive sequence, on which
# the set-ups that keep connections to en must carry several requests on
# one; on every connection, the PROXY header the table names. Then the
# logs must hold no error.
set -eu
export LC_ALL=C

usage="usage: proxy.sh SETUP EN RECORDER  (SETUP: an http row of servers/gateway.sh)"
[ $# -eq 3 ] || { echo "$usage" >&2; exit 2; }
setup=$1 en=$2 recorder=$3
SRV_LIB=$(dirname "$0")/../../servers
. "$SRV_LIB/lib.sh"
. "$SRV_LIB/gateway.sh"
gw_row "$setup" && [ "$GW_PROTOCOL" = http ] || { echo "$usage" >&2; exit 2; }
gw_need

gw_check_start "$setup" "$en" "$recorder"
fail() {
	echo "FAIL $setup, $what: $*"
	failed=1
}

# Decodes the journal: $out/decoded/N for each request so far, and
# $requests, their number.
decode() {
	gw_decode http || fail "the recorder's decoder refused the journal"
	requests=$(sed -n 's/^connections [0-9]* requests \([0-9]*\) .*/\1/p' "$out/summary")
}

# check FILE N EN-REQUEST-BODY: the answer to request N, its body in FILE.
check() {
	if [ ! -f "$out/decoded/$2" ]; then
		fail "the proxy sent no request $2"
		return 0
	fi
	if ! cmp -s "$out/decoded/$2" "$1"; then
		fail "the answer is not what the proxy sent"
		diff "$out/decoded/$2" "$1" | head -20
	fi
	sent=$(awk -v n="$2" '$1 == n { print $4 == "none" ? "none" : $4 " " $3 }' "$out/summary")
	# A chunked body's size lines and trailers follow, after a semicolon.
	[ "${3%%;*}" = "$sent" ] || fail "En-Request-Body: $3, where the proxy sent a body of: $sent"
	case $sent in chunked*)
		case $3 in *"size line"*) ;; *) fail "En-Request-Body: $3, without the size lines" ;; esac
	esac
}

# request CURL-ARGUMENTS...: one request, which must be 200 text/plain and
# the next request in the journal; sets $n to its number.
request() {
	decode
	before=$requests
	n=$((before + 1))
	got=$(curl -sS --max-time 30 -o "$out/body" \
		-w '%{http_code} %{content_type}\n%header{en-request-body}' "$@") ||
		{ fail "curl failed"; return 0; }
	status=$(echo "$got" | head -n 1)
	[ "$status" = "200 text/plain" ] || fail "status and type: $status"
	decode
	[ "$requests" -eq "$n" ] || fail "$((requests - before)) requests reached en, not 1"
	check "$out/body" "$n" "$(echo "$got" | tail -n 1)"
}

# sent_has PATTERN: what the proxy sent of request $n has a line that
# matches, in any case.
sent_has() {
	tr -d '\r' <"$out/decoded/$n.head" | grep -qiE -- "$1" || fail "the proxy sent no line $1"
}

query='q=caf%C3%A9&y=a%3Db'
what="GET with a path, a query, odd case and a duplicate"
request "$SRV_URL/extra/path?$query" -H 'X-oDD-cASe: a=b=c' -H 'x-en-dup: 1' -H 'X-En-Dup: 2'
head -n 1 "$out/decoded/$n.head" | grep -qF " /cgi-bin/en/extra/path?$query HTTP/1." ||
	fail "the request line lost its path or query"
sent_has '^x-odd-case: *a=b=c'
# Sent as two lines or merged into one, as a proxy may.
sent_has '^x-en-dup: *1(, *2)?$'
sent_has '^x-en-dup: *(1, *)?2$'

head -c 1048576 /dev/zero | tr '\0' x >"$SRV_DIR/mib"
for body in 7 1048576; do
	data=a=1\&b=2
	[ "$body" = 7 ] || data=@$SRV_DIR/mib
	what="POST of $body bytes with Content-Length"
	request "$SRV_URL" --data-binary "$data"
	# A proxy may send a body it read whole either way.
	what="POST of $body bytes, chunked"
	request "$SRV_URL" -H 'Transfer-Encoding: chunked' --data-binary "$data"
	[ "$(awk -v n="$n" '$1 == n { print $3 }' "$out/summary")" = "$body" ] ||
		fail "the proxy sent another body"
done

# One client connection, five requests: the set-ups that keep their
# connections to en carry them on fewer than five, the others on five.
what="keep-alive sequence"
decode
before=$requests
set --
for i in 1 2 3 4 5; do
	set -- "$@" -o "$out/keep.$i" "$SRV_URL?keep=$i"
done
curl -sS --max-time 30 -w '%header{en-request-body}\n' "$@" >"$out/keep.how" ||
	fail "curl failed"
decode
[ "$requests" -eq $((before + 5)) ] || fail "$((requests - before)) requests reached en, not 5"
for i in 1 2 3 4 5; do
	check "$out/keep.$i" $((before + i)) "$(sed -n "${i}p" "$out/keep.how")"
	head -n 1 "$out/decoded/$((before + i)).head" | grep -qF "?keep=$i HTTP/1." ||
		fail "request $i is not its own"
done
connections=$(awk -v from="$before" 'NF == 4 && $1 > from { print $2 }' "$out/summary" |
	sort -u | wc -l)
case $GW_REUSE in
yes) [ "$connections" -lt 5 ] || fail "no connection to en was reused" ;;
no) [ "$connections" -eq 5 ] || fail "$connections connections, where the table says none is reused" ;;
esac

# Every connection's first request, and only that, brings the PROXY
# header, which the decoder took from the connection's first bytes.
what="PROXY header"
for first in $(awk 'NF == 4 && !seen[$2]++ { print $1 }' "$out/summary"); do
	header=$out/decoded/$first.proxy
	case $GW_HEADER in
	none) [ ! -f "$header" ] || fail "request $first came after one" ;;
	v1) head -c 11 "$header" 2>/dev/null | grep -qx 'PROXY TCP[46] ' ||
		fail "request $first came after no version 1 header" ;;
	# The signature, then version 2 with the PROXY command, then TCP.
	v2) [ "$(od -An -tx1 -N14 "$header" 2>/dev/null | tr -d ' \n')" = \
		0d0a0d0a000d0a515549540a2111 ] || fail "request $first came after no version 2 header" ;;
	esac
done

# The logs are whole once the servers have stopped. What each writes on
# starting and stopping is not an error.
srv_stop
what=logs
noise='^recorder\.log: recorder: listening|\[(notice|info)\]|:notice\] |NOTICE|"level":"(info|warn)"'
noise="$noise|^haproxy-error\.log: \[WARNING\]|) server (started|stopped)|^h2o\.log: \[INFO\]"
noise="$noise|^h2o-error\.log: h2o server \(pid:[0-9]+\) is ready to serve requests$"
# Squid tells at length how it starts and stops; it marks what goes wrong.
squid='/^squid-error\.log: /{/(ERROR|WARNING|FATAL|assert)/!d;}'
srv_log_lines | sed -E "$squid" | grep -Ev -- "$noise" >"$out/errors" || true
[ ! -s "$out/errors" ] || { fail "errors logged"; cat "$out/errors"; }

[ $failed -eq 0 ] && echo "ok: $setup ($(tail -1 "$out/summary"))"
exit $failed
