#!/bin/sh
# en against the FastCGI floor behind the same web server, each server
# keeping its connections to the responder: nginx (fastcgi_keep_conn to an
# upstream with keepalive), Apache (mod_proxy_fcgi, enablereuse=on) and
# HAProxy (fcgi-app), set up as the gateway tests set them up, each
# responder one process under spawn-fcgi on a Unix socket. wrk with the
# typical request's browser headers asks each in turn, round after round,
# at each number of connections (CONNS), each run noting the load.
set -eu

usage="usage: bench/fcgi_gateways.sh BUILD_DIR  (env: SECONDS_EACH=2 ROUNDS=5 CONNS='8 64' SERVERS='nginx apache haproxy')"
[ $# -eq 1 ] || { echo "$usage" >&2; exit 2; }
build=$(cd "$1" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
conns=${CONNS:-8 64}
servers=${SERVERS:-nginx apache haproxy}
SRV_LIB=$bench/../servers
. "$SRV_LIB/lib.sh"
. "$bench/stats.sh"
. "$SRV_LIB/gateway.sh"
srv_need nginx apache2 haproxy spawn-fcgi wrk curl
srv_init
work=$SRV_DIR
out=${RESULTS:-$SRV_DIR}
mkdir -p "$out"

pids=
stop() {
	for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
	for pid in $pids; do wait "$pid" 2>/dev/null || true; done
	srv_cleanup
}
tmp_trap stop

cp "$bench/typical.env" "$work/listing"
chmod 644 "$work/listing"

# setup SERVER RESPONDER: starts them, writes the URL to
# $work/SERVER-RESPONDER.url and waits to be stopped.
setup() {
	srv_init
	GW_DIRECT=1
	case $2 in
	en) program=$build/en ;;
	# spawn-fcgi passes the environment on; the floor reads its listing
	# from it when it has no argument, as under en-listen.
	floor) program=$build/bench/fcgi_floor FCGI_FLOOR_LISTING=$work/listing && export FCGI_FLOOR_LISTING ;;
	esac
	case $1 in
	nginx) gw_start nginx-fastcgi-keepalive "$program" ;;
	apache) gw_start apache-fcgi-reuse "$program" ;;
	haproxy) gw_start haproxy-fcgi "$program" ;;
	esac
	echo "$SRV_URL" >"$work/$1-$2.url"
	while :; do sleep 1; done
}

. "$bench/wrk.sh"
bench_headers
names=
for s in $servers; do
	for r in floor en; do
		(setup "$s" "$r") >"$work/$s-$r.log" 2>&1 &
		pids="$pids $!"
		names="$names $s-$r"
	done
done
for name in $names; do
	tries=0
	until [ -s "$work/$name.url" ]; do
		[ $tries -lt 300 ] || { cat "$work"/*.log >&2; srv_fail "$name did not start"; }
		sleep 0.1
		tries=$((tries + 1))
	done
	curl -sS --max-time 10 -o "$work/$name.body" -H "@$work/headers" "$(cat "$work/$name.url")" ||
		srv_fail "$name: no answer"
	grep -q '^HTTP_ACCEPT_LANGUAGE=' "$work/$name.body" ||
		srv_fail "$name: not a listing: $(head -c 300 "$work/$name.body")"
done

results=$out/fcgi_gateways.txt
: >"$results"
echo "$bench_rounds rounds of ${bench_seconds}s; connections: $conns; load at start $(cut -d' ' -f1 /proc/loadavg)"
for name in $names; do echo "$name $(cat "$work/$name.url")"; done >"$work/targets"
bench_loop "$results" "$work/targets" "$conns"
echo
echo "Behind each server: requests/s, median of $bench_rounds rounds (lowest-highest); en against the floor behind the same server"
echo "| server | conns | floor | en | en/floor | load |"
echo "|---|---:|---:|---:|---:|---:|"
awk "$bench_stats"'
	{
		split($1, sr, "-"); key = sr[1] " " $2
		if (!(key in seen)) { order[++n] = key; seen[key] = 1 }
		r[key, sr[2]] = r[key, sr[2]] " " $3; l[key] = l[key] " " $4
	}
	END {
		for (i = 1; i <= n; i++) {
			split(order[i], k, " ")
			f = median(r[order[i], "floor"]); e = median(r[order[i], "en"])
			printf "| %s | %s | %.0f (%s) | %.0f (%s) | %.2fx | %s |\n", k[1], k[2], f, span(r[order[i], "floor"]),
				e, span(r[order[i], "en"]), e / f, median(l[order[i]])
		}
	}' "$results" | tee "$out/fcgi_gateways.md"
