#!/bin/sh
# Runs en behind the witness under one real web server and holds each
# response against the environment array the server handed over: a GET
# with a query string, an extra path and awkward headers, small POSTs and
# POSTs of 1 MiB. Then the server's logs must hold no error.
set -eu
# Bytes, not characters, whatever the caller's locale.
export LC_ALL=C

usage="usage: check.sh lighttpd|apache-event|apache-prefork|nginx|busybox|python EN WITNESS"
[ $# -eq 3 ] || { echo "$usage" >&2; exit 2; }
server=$1 en=$2 witness=$3
SRV_LIB=$(dirname "$0")/../../servers
. "$SRV_LIB/lib.sh"
# Servers live in sbin, which a user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin

# What each server does with the probes is what the comparison page,
# docs/servers.md, shows: the expectations below come from its cells, so
# that the page and these checks cannot disagree. The rest is here: the
# program the server runs as, and what it answers another address of this
# machine.
#	server		program	other
table='
	lighttpd	lighttpd	403
	apache-event	apache2	403
	apache-prefork	apache2	403
	nginx		nginx		403
	busybox		busybox	403
	python		python3	200
'
row=$(printf '%s\n' "$table" | awk -v s="$server" '$1 == s')
[ -n "$row" ] || { echo "$usage" >&2; exit 2; }
# shellcheck disable=SC2086
set -- $row
program=$2 other=$3

page=$(dirname "$0")/../../docs/servers.md
# The page's cell in row LABEL of this server's column.
cell() {
	awk -F ' [|] ' -v label="$1" -v server="$server" '
		/^<!-- columns: / {
			n = split($0, c, " ")
			for (i = 3; i < n; i++) if (c[i] == server) col = i - 2
		}
		col && substr($1, 3) == label { v = $(col + 1); sub(/ [|]$/, "", v); print v; exit }
	' "$page"
}
# The value between the first and the last backquote of a cell, with \n
# as a newline.
quoted() {
	_v=${1#*\`}
	printf '%b' "${_v%\`*}"
}
unknown() {
	echo "check.sh: $page: not a cell these checks know, for $server in row $1: ${2:-none}" >&2
	exit 2
}
label='X-En-Twice: 1, then X-En-Twice: 2'
got=$(cell "$label")
case $got in
dropped) twice= ;;
'kept twice: `1`, `2`') twice=$(printf '1\n2') ;;
'joined: `'* | 'joined with a newline: `'* | 'last kept: `'* | 'first kept: `'*) twice=$(quoted "$got") ;;
*) unknown "$label" "$got" ;;
esac
# The page shows the servers of the Debian release it was made on; nginx
# joins them too from 1.23 on (Debian 13), where before fcgiwrap gets two.
if [ "$server" = nginx ] &&
	printf '1.23\n%s\n' "$(nginx -v 2>&1 | sed 's|.*nginx/||')" | sort -C -V; then
	twice="1, 2"
fi
label='query p=%41%7e'
got=$(cell "$label")
case $got in
'kept as sent') normalized=p=%41%7e ;;
'became: `'*) normalized=$(quoted "$got") ;;
*) unknown "$label" "$got" ;;
esac
label='query n=%0A'
got=$(cell "$label")
case $got in
'kept as sent') newline=kept ;;
'refused: '[0-9][0-9][0-9]) newline=${got#refused: } ;;
*) unknown "$label" "$got" ;;
esac
label='X-En-Long: 6000 bytes'
got=$(cell "$label")
case $got in
'kept whole') headers=passed ;;
dropped) headers=dropped ;;
*) unknown "$label" "$got" ;;
esac
label='Host: example.com'
got=$(cell "$label")
case $got in
'refused: 403') foreign_host=refused ;;
'answered by en'*) foreign_host=answered ;;
*) unknown "$label" "$got" ;;
esac

srv_need curl "$program"
[ "$server" != nginx ] || srv_need fcgiwrap spawn-fcgi
case $server in
lighttpd | nginx | busybox) start=srv_$server ;;
apache-*) start="srv_apache ${server#apache-}" ;;
python)
	start=srv_python
	if ! python3 -c 'import http.server; http.server.CGIHTTPRequestHandler' 2>/dev/null; then
		echo "skipped: $(python3 --version) has no CGI server any more"
		exit 77
	fi
	;;
esac

srv_init
srv_site "$en" "$witness"
$start

out=$SRV_DIR/out
mkdir "$out"
failed=0
fail() {
	echo "FAIL $server, $what: $*"
	failed=1
}

# A request; the response must be 200, text/plain, and its body the record.
request() {
	rm -f "$SRV_RECORD"
	status=$(curl -sS --max-time 30 -o "$out/body" -w '%{http_code} %{content_type}' \
		"$@") || { fail "curl failed"; return 0; }
	[ "$status" = "200 text/plain" ] || fail "status and type: $status"
	if [ -f "$SRV_RECORD" ]; then
		tr '\0' '\n' <"$SRV_RECORD" >"$out/expected"
		cmp -s "$out/expected" "$out/body" || {
			fail "body is not the environment handed over"
			diff "$out/expected" "$out/body" | head -20
		}
	else
		fail "en was not run"
	fi
}

has() {
	grep -qxF -- "$1" "$out/body" || fail "no line $(echo "$1" | cut -c1-80)"
}

lacks() {
	! grep -q "^$1=" "$out/body" || fail "has $1"
}

# A server that passes on only the request headers it knows of (Python's)
# also writes their bytes out again as UTF-8, read as Latin-1.
ff=$(printf '\377')
agent="en $ff"
[ $headers = passed ] || agent="en $(printf '\303\277')"

query='q=caf%C3%A9&y=a%3Db'
marker='a=b=c café, ünïcödé'
long=$(head -c 6000 /dev/zero | tr '\0' L)

what=GET
request "$SRV_URL/extra/path?$query" -A "en $ff" \
	-H "X-En-Marker: $marker" -H "X-En-Long: $long"
has "HTTP_USER_AGENT=$agent"
has "QUERY_STRING=$query"
has "PATH_INFO=/extra/path"
has "REQUEST_METHOD=GET"
has "GATEWAY_INTERFACE=CGI/1.1"
if [ $headers = passed ]; then
	has "HTTP_X_EN_MARKER=$marker"
	has "HTTP_X_EN_LONG=$long"
else
	lacks HTTP_X_EN_MARKER
	lacks HTTP_X_EN_LONG
fi

# What each server changes on the way, as the page says.
what="GET with a repeated header"
request "$SRV_URL?p=%41%7e" -H "X-En-Twice: 1" -H "X-En-Twice: 2"
has "QUERY_STRING=$normalized"
got=$(sed -n 's/^HTTP_X_EN_TWICE=//p' "$out/body")
[ "$got" = "$twice" ] || fail "X-En-Twice arrived as: $got"

what="GET with an encoded newline"
if [ "$newline" = kept ]; then
	request "$SRV_URL?n=%0A"
	has "QUERY_STRING=n=%0A"
else
	status=$(curl -sS --max-time 30 -o /dev/null -w '%{http_code}' \
		"$SRV_URL?n=%0A") || fail "curl failed"
	[ "$status" = "$newline" ] || fail "status $status"
fi

# Another address of this machine is refused, except where the table
# says otherwise; over IPv6 the loopback has no other.
what="request from another address"
case $SRV_HOST in
*:*) ;;
*)
	rm -f "$SRV_RECORD"
	status=$(curl -sS --max-time 30 --interface 127.0.0.2 -o /dev/null \
		-w '%{http_code}' "$SRV_URL") || fail "curl failed"
	[ "$status" = "$other" ] || fail "status $status, not $other"
	if [ "$other" != 200 ] && [ -f "$SRV_RECORD" ]; then
		fail "en ran"
	fi
	;;
esac

# A page elsewhere may have its own name resolve to 127.0.0.1: every
# server that can check the Host header answers only this machine's own
# names for it, with or without the port.
case $foreign_host in
answered) ;;
*)
	for host in example.com "localhost.example.com:$SRV_PORT"; do
		what="request for $host"
		rm -f "$SRV_RECORD"
		status=$(curl -sS --max-time 30 -H "Host: $host" -o /dev/null \
			-w '%{http_code}' "$SRV_URL") || fail "curl failed"
		if [ "$status" != 403 ] || [ -f "$SRV_RECORD" ]; then
			fail "not refused: $status"
		fi
	done
	for host in "localhost:$SRV_PORT" "127.0.0.1:$SRV_PORT" "[::1]:$SRV_PORT" localhost; do
		what="request for $host"
		request -H "Host: $host" "$SRV_URL"
		has "HTTP_HOST=$host"
	done
	;;
esac

# A program that leaves the body unread loses some of these responses, at
# random, so there are several.
head -c 1048576 /dev/zero | tr '\0' x >"$SRV_DIR/mib"
for i in 1 2 3 4 5 6 7 8 9 10; do
	what="small POST $i"
	form="a=1&b=$i"
	request "$SRV_URL" --data-binary "$form"
	has "REQUEST_METHOD=POST"
	has "CONTENT_LENGTH=${#form}"
	has "GATEWAY_INTERFACE=CGI/1.1"
done
for i in 1 2 3; do
	what="1 MiB POST $i"
	request "$SRV_URL" --data-binary "@$SRV_DIR/mib"
	has "CONTENT_LENGTH=1048576"
done

# The logs are whole once the servers have stopped. What each writes on
# starting, stopping and for every request is not an error, nor is the
# refusal of the other address and of the other names.
srv_stop
what=logs
case $server in
lighttpd) noise=') server (started|stopped)' ;;
apache-*) noise=':notice\] |AH01630: client denied' ;;
python) noise=': 127\.0\.0\.1 - - \[[^]]*\] "[A-Z]+ [^"]*" 200 -$' ;;
*) noise='^$' ;;
esac
noise="$noise|127\.0\.0\.2"
srv_log_lines | grep -Ev -- "$noise" >"$out/errors" || true
[ ! -s "$out/errors" ] || { fail "errors logged"; cat "$out/errors"; }

[ $failed -eq 0 ] && echo "ok: $server"
exit $failed
