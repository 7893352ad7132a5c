#!/bin/sh
# Slow bodies that fill one copy's 64 MiB bound (bench/slow_bodies.cpp),
# in each protocol: requests of about 1 MiB (uwsgi's packets are at most
# 64 KiB, so more of them) whose bodies say 10^12 bytes and bring one
# every 9 s, and a new client each second for SECONDS, timed to its whole
# answer; then again with each attacker that en ends replaced at once, so
# that the bound stays full after the request deadline. A fresh copy for
# each run, under en-listen, stopped after it.
set -eu

usage="usage: bench/slow_bodies.sh BUILD_DIR  (env: SECONDS_EACH=90 PROTOCOLS='http fastcgi scgi uwsgi')"
[ $# -eq 1 ] || { echo "$usage" >&2; exit 2; }
build=$(cd "$1" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
seconds=${SECONDS_EACH:-90}
protocols=${PROTOCOLS:-http fastcgi scgi uwsgi}
SRV_LIB=$bench/../servers
. "$SRV_LIB/lib.sh"
srv_need curl
srv_init
out=${RESULTS:-$SRV_DIR}
mkdir -p "$out"
[ -x "$build/bench/slow_bodies" ] || srv_fail "no $build/bench/slow_bodies: build with the bench preset"

# The attack in each protocol: its connections and what each sends
# before its body, enough to fill 64 MiB and more.
cat >"$SRV_DIR/attacks" <<LIST
http 67 1048320
fastcgi 67 1048320
scgi 67 1048320
uwsgi 1040 65000
LIST

results=$out/slow_bodies.txt
: >"$results"
echo "a new client each second for ${seconds}s beside each attack; load at start $(cut -d' ' -f1 /proc/loadavg)"
for protocol in $protocols; do for how in kept replaced; do
	line=$(awk -v p="$protocol" '$1 == p' "$SRV_DIR/attacks")
	[ -n "$line" ] || srv_fail "no attack for $protocol"
	set -- $line
	p=$(srv_random_port)
	srv_spawn "$SRV_DIR/log/en-$protocol.log" "$build/en-listen" --workers 1 --en "$build/en" "127.0.0.1:$p"
	lpid=$SRV_PID
	tries=0
	until curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$p/"; do
		[ $tries -lt 100 ] || srv_fail "en did not start: $(cat "$SRV_DIR/log/en-$protocol.log")"
		sleep 0.1
		tries=$((tries + 1))
	done
	# One copy: en-listen's child, or en-listen itself become en.
	epid=$(ps -o pid= --ppid "$lpid" | tr -d ' ' | head -n 1)
	[ -n "$epid" ] || epid=$lpid
	l=$(cut -d' ' -f1 /proc/loadavg)
	srv_spawn "$SRV_DIR/run-$protocol-$how.out" "$build/bench/slow_bodies" --port "$p" --protocol "$protocol" \
		--attackers "$2" --each "$3" --seconds "$seconds" --pid "$epid" \
		$([ "$how" = kept ] || echo --replace)
	status=0
	wait "$SRV_PID" || status=$?
	echo "$protocol, attackers $how: $2 x $3 bytes: $(cat "$SRV_DIR/run-$protocol-$how.out"); load $l" | tee -a "$results"
	[ "$status" -eq 0 ] || echo "$protocol: a new client went unanswered, or waited past 1 s"
	srv_stop
done; done
