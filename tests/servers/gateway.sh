#!/bin/sh
# Runs en's gateway mode under one real web server, the recorder between
# them, and holds each answer against what the server really sent, as the
# recorder's own decoder reads it: a GET with a path and a query, POSTs of
# 7 bytes and of 1 MiB, and a keep-alive sequence, on which the set-ups
# that keep connections to en must carry several requests on one. Then
# the logs must hold no error.
set -eu
export LC_ALL=C

usage="usage: gateway.sh SETUP EN RECORDER  (SETUP: a FastCGI, SCGI or uwsgi row of servers/gateway.sh)"
[ $# -eq 3 ] || { echo "$usage" >&2; exit 2; }
setup=$1 en=$2 recorder=$3
SRV_LIB=$(dirname "$0")/../../servers
. "$SRV_LIB/lib.sh"
. "$SRV_LIB/gateway.sh"
gw_row "$setup" && [ "$GW_PROTOCOL" != http ] || { echo "$usage" >&2; exit 2; }
gw_need

gw_check_start "$setup" "$en" "$recorder"
fail() {
	echo "FAIL $setup, $what: $*"
	failed=1
}

# Decodes the journal: $out/decoded/N for each request so far, and
# $requests, their number.
decode() {
	gw_decode "$GW_PROTOCOL" || fail "the recorder's decoder refused the journal"
	requests=$(sed -n 's/^connections [0-9]* requests \([0-9]*\) .*/\1/p' "$out/summary")
}

# check FILE N: the body in FILE must be request N's listing, whole.
check() {
	if [ ! -f "$out/decoded/$2" ]; then
		fail "the server sent no request $2"
	elif ! cmp -s "$out/decoded/$2" "$1"; then
		fail "the answer is not what the server sent"
		diff "$out/decoded/$2" "$1" | head -20
	fi
}

# request CURL-ARGUMENTS...: one request, which must be 200 text/plain and
# the next request in the journal; sets $n to its number.
request() {
	decode
	before=$requests
	n=$((before + 1))
	status=$(curl -sS --max-time 30 -o "$out/body" -w '%{http_code} %{content_type}' \
		"$@") || { fail "curl failed"; return 0; }
	[ "$status" = "200 text/plain" ] || fail "status and type: $status"
	decode
	[ "$requests" -eq "$n" ] || fail "$((requests - before)) requests reached en, not 1"
	check "$out/body" "$n"
}

has() {
	grep -qxF -- "$1" "$out/body" || fail "no line $(echo "$1" | cut -c1-80)"
}

# The body bytes the server sent with request $n.
sent_body() {
	awk -v n="$n" '$1 == n { print $3 }' "$out/summary"
}

query='q=caf%C3%A9&y=a%3Db'
what="GET with a path and a query"
request "$SRV_URL/extra/path?$query" -H "X-En-Marker: a=b=c"
has "QUERY_STRING=$query"
has "REQUEST_METHOD=GET"
grep -q "=/cgi-bin/en/extra/path?$query\$" "$out/body" || fail "no REQUEST_URI"

what="POST of 7 bytes"
request "$SRV_URL" --data-binary 'a=1&b=2'
has "REQUEST_METHOD=POST"
has "CONTENT_LENGTH=7"
[ "$(sent_body)" = 7 ] || fail "the server sent $(sent_body) body bytes"

what="POST of 1 MiB"
head -c 1048576 /dev/zero | tr '\0' x >"$SRV_DIR/mib"
request "$SRV_URL" --data-binary "@$SRV_DIR/mib"
has "CONTENT_LENGTH=1048576"
[ "$(sent_body)" = 1048576 ] || fail "the server sent $(sent_body) body bytes"

# One client connection, five requests: the set-ups that keep their
# connections to en carry them on fewer than five, the others on five.
what="keep-alive sequence"
decode
before=$requests
set --
for i in 1 2 3 4 5; do
	set -- "$@" -o "$out/keep.$i" "$SRV_URL?keep=$i"
done
curl -sS --max-time 30 "$@" || fail "curl failed"
decode
[ "$requests" -eq $((before + 5)) ] || fail "$((requests - before)) requests reached en, not 5"
for i in 1 2 3 4 5; do
	check "$out/keep.$i" $((before + i))
	grep -qxF "QUERY_STRING=keep=$i" "$out/keep.$i" || fail "answer $i is not its own"
done
connections=$(awk -v from="$before" 'NF == 3 && $1 > from { print $2 }' "$out/summary" |
	sort -u | wc -l)
case $GW_REUSE in
yes) [ "$connections" -lt 5 ] || fail "no connection to en was reused" ;;
no) [ "$connections" -eq 5 ] || fail "$connections connections, where the table says none is reused" ;;
esac

# HAProxy's option get-values asks en whether it multiplexes, on each
# new connection; without it, nothing asks.
what="FCGI_GET_VALUES"
asked=$(sed -n 's/.* get-values \([0-9]*\) .*/\1/p' "$out/summary")
case $GW_VALUES in
yes) [ "$asked" -gt 0 ] || fail "the server never asked" ;;
no) [ "$asked" -eq 0 ] || fail "the server asked $asked times" ;;
esac

# The logs are whole once the servers have stopped. What each writes on
# starting and stopping is not an error.
srv_stop
what=logs
noise='^recorder\.log: recorder: listening|\[(notice|info)\]|:notice\] |NOTICE|"level":"(info|warn)"'
noise="$noise|) server (started|stopped)|^haproxy-error\.log: \[WARNING\]"
noise="$noise|^socket-activate\.log: (Listening on|Communication attempt|Execing)"
# uWSGI tells at length how it starts, up to the spawning of its router or
# worker, and how it stops.
uwsgi='^uwsgi-error\.log: '
started="/$uwsgi\*\*\* Starting uWSGI /,/${uwsgi}spawned uWSGI (http|worker) 1 /d"
stopped="/${uwsgi}SIGINT\/SIGTERM received/,/${uwsgi}goodbye to uWSGI/d"
srv_log_lines | sed -E "$started; $stopped" | grep -Ev -- "$noise" >"$out/errors" || true
[ ! -s "$out/errors" ] || { fail "errors logged"; cat "$out/errors"; }

[ $failed -eq 0 ] && echo "ok: $setup ($(tail -1 "$out/summary"))"
exit $failed
