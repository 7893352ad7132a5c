#!/bin/sh
# Requests per second through lighttpd with mod_cgi on 127.0.0.1, for each
# contender: wrk asks for a few seconds with a browser's headers, the
# contenders take turns, and the rounds repeat, so that a machine that is
# busy for a while slows them alike. The lighttpd set-up is the one the
# server tests use.
set -eu

usage="usage: bench/lighttpd.sh BUILD_DIR  (env: SECONDS_EACH=2 ROUNDS=5 CONNECTIONS=8)"
[ $# -eq 1 ] || { echo "$usage" >&2; exit 2; }
build=$(cd "$1" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
SRV_LIB=$bench/../servers
. "$SRV_LIB/lib.sh"
srv_init
. "$bench/wrk.sh"

# name and program of each contender, the floor first
contenders="floor=$build/bench/floor en=$build/en"
contenders="$contenders en-glibc-static=$build/bench/en-glibc-static"
contenders="$contenders en-glibc=$build/bench/en-glibc sh=$bench/cgi.sh"
contenders="$contenders perl=$bench/cgi.pl python=$bench/cgi.py"

srv_site "$build/en"
for c in $contenders; do
	cp "${c#*=}" "$SRV_ROOT/cgi-bin/${c%%=*}"
	chmod 755 "$SRV_ROOT/cgi-bin/${c%%=*}"
done
srv_lighttpd
base=http://$SRV_HOST:$SRV_PORT/cgi-bin
echo "lighttpd on $SRV_HOST:$SRV_PORT; $bench_rounds rounds of ${bench_seconds}s each," \
	"$bench_connections connections"
bench_headers

for c in $contenders; do
	name=${c%%=*}
	body=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "$base/$name")
	[ "$body" = 200 ] || srv_fail "$name: HTTP $body through lighttpd"
done

names=
for c in $contenders; do names="$names ${c%%=*}"; done
round=1
while [ $round -le "$bench_rounds" ]; do
	for name in $names; do
		bench_round "$name" "$base/$name"
	done
	echo "round $round of $bench_rounds done"
	round=$((round + 1))
done

# shellcheck disable=SC2086
bench_table "Through lighttpd" $names
