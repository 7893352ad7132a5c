#!/bin/sh
# Requests per second through nginx on 127.0.0.1 for en's FastCGI mode,
# against en run as a CGI program by fcgiwrap, against PHP-FPM with a
# three-line script that prints $_SERVER, and against nginx serving a
# file as large as en's answer (the most this path can give). Each has
# its nginx of its own, set up as the server tests set it up, all running
# at once, and the contenders take turns under wrk (bench/wrk.sh).
set -eu

usage="usage: bench/gateway.sh BUILD_DIR  (env: SECONDS_EACH=2 ROUNDS=5 CONNECTIONS=8)"
[ $# -eq 1 ] || { echo "$usage" >&2; exit 2; }
build=$(cd "$1" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
SRV_LIB=$bench/../servers
. "$SRV_LIB/lib.sh"
. "$SRV_LIB/gateway.sh"
srv_need nginx fcgiwrap spawn-fcgi wrk curl
srv_init
work=$SRV_DIR

# Each set-up runs in a shell of its own, which stops its servers when it
# is told to stop; then wrk, if it is running, and the folder go.
pids=
stop() {
	for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
	for pid in $pids; do wait "$pid" 2>/dev/null || true; done
	srv_cleanup
}
tmp_trap stop

# setup NAME: starts NAME's servers, writes its URL to $work/NAME.url and
# waits to be stopped.
setup() {
	srv_init
	case $1 in
	en-fastcgi)
		GW_DIRECT=1
		gw_start nginx-fastcgi-keepalive "$build/en"
		;;
	fcgiwrap)
		srv_site "$build/en"
		srv_nginx
		;;
	php-fpm)
		# The script is ROOT/cgi-bin/en.php, which nginx's en location
		# takes and PHP-FPM runs, as it runs only .php files.
		srv_site "$build/en"
		cp "$bench/server.php" "$SRV_ROOT/cgi-bin/en.php"
		chmod 644 "$SRV_ROOT/cgi-bin/en.php"
		srv_php_fpm "$SRV_DIR/run/php.sock" "$bench_connections"
		# The pool's socket is its master's, root's when started as root:
		# nginx's workers must reach it.
		chmod 666 "$SRV_DIR/run/php.sock"
		gw_row nginx-fastcgi-keepalive
		GW_SOCKET=$SRV_DIR/run/php.sock
		gw_nginx
		GW_PHP=.php
		;;
	esac
	echo "$SRV_URL${GW_PHP:-}" >"$work/$1.url"
	if [ "$1" = en-fastcgi ]; then
		# A file of the size of en's answer, served by the same nginx.
		curl -sS --max-time 10 -o "$SRV_ROOT/static.txt" -H "@$work/headers" "$SRV_URL"
		chmod 644 "$SRV_ROOT/static.txt"
		echo "http://$SRV_ADDR:$SRV_PORT/static.txt" >"$work/static.url"
	fi
	while :; do sleep 1; done
}

names="en-fastcgi fcgiwrap php-fpm"
. "$bench/wrk.sh"
bench_headers
for name in $names; do
	(setup "$name") >"$work/$name.log" 2>&1 &
	pids="$pids $!"
done
# Every answer is checked before it is timed: each must be a listing
# with the typical request's headers in it.
for name in $names static; do
	tries=0
	until [ -s "$work/$name.url" ]; do
		[ $tries -lt 200 ] || { cat "$work"/*.log >&2; srv_fail "$name did not start"; }
		sleep 0.1
		tries=$((tries + 1))
	done
	url=$(cat "$work/$name.url")
	curl -sS --max-time 10 -o "$work/$name.body" -H "@$work/headers" "$url" ||
		{ cat "$work"/*.log >&2; srv_fail "$name: no answer"; }
	grep -q '^HTTP_ACCEPT_LANGUAGE=' "$work/$name.body" ||
		srv_fail "$name: not a listing of the request: $(head -c 300 "$work/$name.body")"
done
echo "nginx on 127.0.0.1; $bench_rounds rounds of ${bench_seconds}s each, $bench_connections connections;" \
	"answers of $(wc -c <"$work/en-fastcgi.body") bytes (en), $(wc -c <"$work/php-fpm.body") (PHP)"

round=1
while [ $round -le "$bench_rounds" ]; do
	for name in static $names; do
		bench_round "$name" "$(cat "$work/$name.url")"
	done
	echo "round $round of $bench_rounds done"
	round=$((round + 1))
done
# shellcheck disable=SC2086
bench_table "Through nginx" static $names
