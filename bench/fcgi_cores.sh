#!/bin/sh
# FastCGI responders met by the same client (bench/fcgi_load) over Unix
# sockets, with kept connections: the floor in one process and one a core
# under en-listen, en in one process and one a core under en-listen,
# PHP-FPM, Go's net/http/fcgi, uWSGI and fcgiwrap running en, the last
# three with 64 workers. For each size of request (SIZES: typical, the 31
# pairs of bench/typical.env; pairs300; value64k, one value of 64 KiB
# beside them; body1m, a POST with a body of 1 MiB) and each number of
# connections (CONNS), the contenders take turns, round after round, and
# each run notes the machine's load then. Each run also counts, over all
# the processes of the contender's session, the CPU time and the page
# faults a request (/proc/PID/stat, before and after), and, once a size's
# rounds are done, one more run under perf stat counts the system calls a
# request, and those that map or unmap memory. Then SHARE rounds of 64 connections to `en-listen --workers 4`
# with each copy's count of connections in the middle of every round, and
# en's memory with 1000 connections open.
set -eu

usage="usage: bench/fcgi_cores.sh BUILD_DIR  (env: SECONDS_EACH=2 ROUNDS=5 CONNS='1 8 64'"
usage="$usage SIZES='typical pairs300 value64k body1m' CONTENDERS=... WORKERS=nproc SHARE=5 HELD=1000)"
[ $# -eq 1 ] || { echo "$usage" >&2; exit 2; }
build=$(cd "$1" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
seconds=${SECONDS_EACH:-2}
rounds=${ROUNDS:-5}
conns=${CONNS:-1 8 64}
sizes=${SIZES:-typical pairs300 value64k body1m}
all="floor floor-cores en en-cores php-fpm go uwsgi fcgiwrap"
wanted=${CONTENDERS:-$all}
cores=${WORKERS:-$(nproc)}
share_rounds=${SHARE:-5}
held=${HELD:-1000}
load=$build/bench/fcgi_load
# A pool's worker serves one kept connection at a time.
pool=64

SRV_LIB=$bench/../servers
. "$SRV_LIB/lib.sh"
. "$bench/stats.sh"
srv_need spawn-fcgi fcgiwrap perf
srv_init
run=$SRV_DIR/run
# uWSGI binds its FastCGI socket after it has become nobody.
! srv_as_root || chown nobody "$run"
out=${RESULTS:-$SRV_DIR}
mkdir -p "$out"

srv_site "$build/en"
cp "$bench/server.php" "$SRV_ROOT/env.php"
cp "$bench/wsgi_env.py" "$SRV_ROOT/wsgi_env.py"
chmod 644 "$SRV_ROOT/env.php" "$SRV_ROOT/wsgi_env.py"

go_bin=
if command -v go >/dev/null; then
	go_bin=$SRV_DIR/fcgi_go
	(cd "$bench/fcgi_go" && GOFLAGS=-mod=mod GOPROXY=off go build -o "$go_bin" .) ||
		{ echo "go: did not build; measured without it"; go_bin=; }
else
	echo "go: no Go on this machine (Debian's golang-go); measured without it"
fi
uwsgi_ok=
if command -v uwsgi >/dev/null && [ -e /usr/lib/uwsgi/plugins/python3_plugin.so ]; then
	uwsgi_ok=1
else
	echo "uwsgi: no uwsgi-core with uwsgi-plugin-python3 here; measured without it"
fi

# The requests, as files of pairs: the floor answers with a listing made
# from the same file.
sizes_dir=$SRV_DIR/sizes
mkdir "$sizes_dir"
cp "$bench/typical.env" "$sizes_dir/typical"
{
	cat "$bench/typical.env"
	i=32
	while [ $i -le 300 ]; do
		printf 'HTTP_X_PAIR_%03d=a value of some thirty bytes, %d\n' $i $i
		i=$((i + 1))
	done
} >"$sizes_dir/pairs300"
{
	cat "$bench/typical.env"
	printf 'HTTP_X_LARGE='
	head -c 65536 /dev/zero | tr '\0' v
	echo
} >"$sizes_dir/value64k"
sed 's/^REQUEST_METHOD=.*/REQUEST_METHOD=POST/' "$bench/typical.env" >"$sizes_dir/body1m"
printf 'CONTENT_TYPE=application/octet-stream\nCONTENT_LENGTH=1048576\n' >>"$sizes_dir/body1m"
chmod 755 "$sizes_dir"
chmod 644 "$sizes_dir"/*
body_of() { [ "$1" = body1m ] && echo 1048576 || echo 0; }

# start NAME SIZE: starts a contender for that size's requests on
# $run/NAME.sock and prints what fcgi_load is told beyond the socket.
start() {
	_sock=$run/$1.sock _pairs=$sizes_dir/$2 _log=$SRV_DIR/log/$1.log
	rm -f "$_sock"
	case $1 in
	floor)
		srv_spawn "$_log" spawn-fcgi -n -b 4096 -M 0600 -s "$_sock" -- \
			"$build/bench/fcgi_floor" "$_pairs"
		_args=--exact
		;;
	floor-cores)
		srv_spawn "$_log" env FCGI_FLOOR_LISTING="$_pairs" "$build/en-listen" \
			--env FCGI_FLOOR_LISTING --workers "$cores" --en "$build/bench/fcgi_floor" "$_sock"
		_args=--exact
		;;
	en)
		srv_spawn "$_log" spawn-fcgi -n -b 4096 -M 0600 -s "$_sock" -- "$build/en"
		_args=--exact
		;;
	en-cores)
		srv_spawn "$_log" "$build/en-listen" --workers "$cores" --en "$build/en" "$_sock"
		_args=--exact
		;;
	php-fpm)
		srv_php_fpm "$_sock" "$pool"
		_args="--set SCRIPT_FILENAME=$SRV_ROOT/env.php"
		;;
	go)
		srv_spawn "$_log" env GOMAXPROCS="$cores" spawn-fcgi -n -b 4096 -M 0600 -s "$_sock" -- "$go_bin"
		_args=
		;;
	uwsgi)
		srv_spawn "$_log" uwsgi --plugin python3 --fastcgi-socket "$_sock" --chmod-socket=666 \
			--wsgi-file "$SRV_ROOT/wsgi_env.py" --processes "$pool" --master --uid nobody --gid nogroup \
			--listen 1024 --disable-logging --die-on-term
		_args=
		;;
	fcgiwrap)
		srv_fcgiwrap "$_sock" "$pool"
		_args="--set SCRIPT_FILENAME=$SRV_ROOT/cgi-bin/en"
		;;
	esac
	srv_wait_socket "$_sock" "$1"
	echo "$1 $SRV_PID $_args"
}

# Every process of a contender's session, leader and all.
members() { ps -o pid= -s "$1" | tr -s ' \n' ' '; }

# CPU ticks and minor page faults of the processes so far, their waited
# children's too (fcgiwrap's copies of en).
usage_of() {
	for _p in $*; do cat /proc/"$_p"/stat 2>/dev/null || true; done |
		awk '{ sub(/^.*\) /, ""); f += $8 + $9; t += $12 + $13 + $14 + $15 } END { print t + 0, f + 0 }'
}

# Enough client threads that the client is not what limits the contenders
# that use every core; each contender gets the same.
threads_for() { if [ "$1" -ge 64 ]; then echo 8; elif [ "$1" -ge 8 ]; then echo 2; else echo 1; fi; }
loadavg() { cut -d' ' -f1 /proc/loadavg; }
ticks=$(getconf CLK_TCK)

# measure NAME SID ARGS CONNS SIZE: one run, a line of results on stdout.
measure() {
	_name=$1 _sid=$2 _args=$3 _c=$4 _size=$5
	_threads=$(threads_for "$_c")
	_pids=$(members "$_sid")
	set -- $(usage_of "$_pids")
	_t0=$1 _f0=$2 _l=$(loadavg)
	# shellcheck disable=SC2086
	_line=$("$load" --socket "$run/$_name.sock" $_args --env "$sizes_dir/$_size" \
		--body "$(body_of "$_size")" --connections "$_c" --threads "$_threads" \
		--seconds "$seconds" </dev/null 2>"$SRV_DIR/load.err") || {
		echo "$_name $_size $_c failed: $(head -c 300 "$SRV_DIR/load.err")" >&2
		return 1
	}
	set -- $(usage_of "$_pids")
	_n=$(echo "$_line" | sed 's/.*answered=\([0-9]*\).*/\1/')
	echo "$_name $_size $_c $_line load=$_l cpu_us=$(((($1 - _t0) * 1000000 / ticks) / _n))" \
		"faults=$(awk -v f=$(($2 - _f0)) -v n="$_n" 'BEGIN { printf "%.2f", f / n }')"
}

results=$out/fcgi_cores.txt
: >"$results"
echo "$(nproc) processors, $cores copies a core-wide contender; $rounds rounds of ${seconds}s;" \
	"pools of $pool; load at start $(loadavg)"
for size in $sizes; do
	contenders=$SRV_DIR/contenders
	: >"$contenders"
	for name in $wanted; do
		case $name in
		go) [ -n "$go_bin" ] || continue ;;
		uwsgi) [ -n "$uwsgi_ok" ] || continue ;;
		esac
		start "$name" "$size" >>"$contenders"
	done
	sleep 0.5
	# A contender that gets a size wrong is said and left out of it.
	while read -r name sid args; do
		# shellcheck disable=SC2086
		"$load" --socket "$run/$name.sock" $args --env "$sizes_dir/$size" \
			--body "$(body_of "$size")" --seconds 0.2 </dev/null >/dev/null \
			2>"$SRV_DIR/check.err" || {
			echo "$name, $size: left out: $(head -c 300 "$SRV_DIR/check.err")"
			continue
		}
		grep -v '^fcgi_load: 0 of' "$SRV_DIR/check.err" | sed "s/^/$name, $size: /" | head -n 3
		echo "$name $sid $args"
	done <"$contenders" >"$contenders.ok"
	grep -v '^[a-z-]* [0-9]' "$contenders.ok" || true
	grep '^[a-z-]* [0-9]' "$contenders.ok" >"$contenders" || true
	round=1
	while [ $round -le "$rounds" ]; do
		for c in $conns; do
			while read -r name sid args; do
				measure "$name" "$sid" "$args" "$c" "$size" >>"$results" || true
			done <"$contenders"
		done
		echo "$size: round $round of $rounds done, load $(loadavg)"
		round=$((round + 1))
	done
	# System calls a request, counted by perf over one more run each.
	for c in $conns; do
		while read -r name sid args; do
			pids=$(members "$sid" | tr ' ' ',' | sed 's/,$//; s/^,//')
			# shellcheck disable=SC2086
			perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_mmap,syscalls:sys_enter_munmap,syscalls:sys_enter_brk -p "$pids" -o "$SRV_DIR/perf.out" -- \
				"$load" --socket "$run/$name.sock" $args --env "$sizes_dir/$size" \
				--body "$(body_of "$size")" --connections "$c" --threads "$(threads_for "$c")" \
				--seconds "$seconds" </dev/null >"$SRV_DIR/perf.line" 2>/dev/null || continue
			n=$(sed 's/.*answered=\([0-9]*\).*/\1/' "$SRV_DIR/perf.line")
			calls=$(awk -F, '/raw_syscalls/ { print $1 }' "$SRV_DIR/perf.out")
			maps=$(awk -F, '/sys_enter_(mmap|munmap|brk)/ { m += $1 } END { print m + 0 }' "$SRV_DIR/perf.out")
			echo "$name $size $c syscalls=$(awk -v s="$calls" -v n="$n" 'BEGIN { printf "%.1f", s / n }')" \
				"maps=$(awk -v s="$maps" -v n="$n" 'BEGIN { printf "%.1f", s * 1000 / n }')" >>"$results.perf"
		done <"$contenders"
	done
	srv_stop
done

# The table: medians of the rounds, with the lowest and highest requests/s;
# en's ratio is to the floor, every other one to the floor a core.
table() {
	awk -v perf="$results.perf" "$bench_stats"'
	function high(list,   v, k) { k = sorted(list, v); return v[k] }
	BEGIN {
		while ((getline l < perf) > 0) {
			split(l, a, " "); sub(/syscalls=/, "", a[4]); sub(/maps=/, "", a[5])
			sc[a[1] " " a[2] " " a[3]] = a[4]; mm[a[1] " " a[2] " " a[3]] = a[5]
		}
	}
	{
		key = $2 " " $3 " " $1
		if (!(key in seen)) { order[++n] = key; seen[key] = 1 }
		for (i = 4; i <= NF; i++) { split($i, kv, "="); f[key, kv[1]] = f[key, kv[1]] " " kv[2] }
	}
	END {
		print "| size | conns | contender | requests/s (lowest-highest) | ratio | p50 µs | p99 µs | CPU µs/req | faults/req | syscalls/req | mmap+munmap+brk /1000 req | load |"
		print "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
		for (i = 1; i <= n; i++) { split(order[i], k, " "); r[order[i]] = median(f[order[i], "rps"]) }
		for (i = 1; i <= n; i++) {
			split(order[i], k, " ")
			base = k[3] == "en" ? "floor" : "floor-cores"
			b = r[k[1] " " k[2] " " base]
			ratio = (k[3] == "floor" || k[3] == "floor-cores" || !b) ? "-" : sprintf("%.2fx %s", r[order[i]] / b, base == "floor" ? "floor" : "floor/core")
			s = (k[3] " " k[1] " " k[2]) in sc ? sc[k[3] " " k[1] " " k[2]] : "-"
			m = (k[3] " " k[1] " " k[2]) in mm ? mm[k[3] " " k[1] " " k[2]] : "-"
			printf "| %s | %s | %s | %.0f (%.0f-%.0f) | %s | %.0f | %.0f | %.1f | %.2f | %s | %s | %s |\n", k[1], k[2], k[3],
				r[order[i]], low(f[order[i], "rps"]), high(f[order[i], "rps"]), ratio,
				median(f[order[i], "p50_us"]), median(f[order[i], "p99_us"]), median(f[order[i], "cpu_us"]),
				median(f[order[i], "faults"]), s, m, median(f[order[i], "load"])
		}
	}' "$results"
}
echo
echo "Over FastCGI on Unix sockets: median of $rounds rounds of ${seconds}s"
table | tee "$out/fcgi_cores.md"

# 64 kept connections to 4 copies: how many each copy holds, counted from
# its descriptors half-way through each round (its listening socket and
# any other socket it holds before the load left out).
if [ "$share_rounds" -gt 0 ]; then
	echo
	echo "en-listen --workers 4, 64 connections opened at once: each copy's connections, $share_rounds rounds"
	srv_spawn "$SRV_DIR/log/share.log" "$build/en-listen" --workers 4 --en "$build/en" "$run/share.sock"
	srv_wait_socket "$run/share.sock" en-listen
	sleep 0.3
	share_sid=$SRV_PID
	sockets() { ls -l /proc/"$1"/fd 2>/dev/null | grep -c 'socket:' || true; }
	copies=$(ps -o pid= --ppid "$share_sid" | tr -s ' \n' ' ')
	round=1
	while [ $round -le "$share_rounds" ]; do
		base=
		for p in $copies; do base="$base $(sockets "$p")"; done
		"$load" --socket "$run/share.sock" --exact --env "$sizes_dir/typical" --connections 64 \
			--threads 8 --seconds "$seconds" </dev/null >"$SRV_DIR/share.line" 2>/dev/null &
		lpid=$!
		sleep "$(awk -v s="$seconds" 'BEGIN { print s / 2 + 0.2 }')"
		counts=
		set -- $base
		for p in $copies; do counts="$counts $(($(sockets "$p") - $1))"; shift; done
		wait "$lpid" || srv_fail "share: fcgi_load failed"
		echo "round $round: connections a copy:$counts; $(sed 's/.*\(rps=[0-9]*\).*/\1/' "$SRV_DIR/share.line")," \
			"load $(loadavg)" | tee -a "$out/share.txt"
		round=$((round + 1))
	done
	srv_stop
fi

# en in one process with $held connections open, half idle and half mid-request.
if [ "$held" -gt 0 ]; then
	srv_spawn "$SRV_DIR/log/held.log" spawn-fcgi -n -b 4096 -M 0600 -s "$run/held.sock" -- "$build/en"
	srv_wait_socket "$run/held.sock" en
	sleep 0.2
	idle=$(awk '/^VmRSS:/ { print $2 }' /proc/"$SRV_PID"/status)
	echo
	echo "en, one process, $held connections: idle_vmrss_kib=$idle" \
		"$("$load" --socket "$run/held.sock" --env "$sizes_dir/typical" --hold "$held" --pid "$SRV_PID" </dev/null | tr '\n' ' ')" |
		tee "$out/held.txt"
	srv_stop
fi
