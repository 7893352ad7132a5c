#!/bin/sh
# HTTP/2 over cleartext (h2c, prior knowledge) on loopback: h2load with the
# typical request's browser headers, at each count of connections (CONNS)
# with each count of streams at once on each (STREAMS; h2load -c C -m M),
# against en in one process and one a core (en-listen), nginx answering
# `return 200` over h2c from one worker and from one a core, and echoes of
# the request's headers written for this benchmark on Go's h2c
# (golang.org/x/net/http2/h2c; GOMAXPROCS=1 and every core) and on Node's
# http2 module. The contenders take turns, round after round; each run
# notes the machine's load and the CPU time a request over all the
# contender's processes (/proc/PID/stat, before and after), and one more
# run each under perf stat counts the system calls a request. Then each
# one's memory with HELD connections each holding 100 streams open at once
# (bench/h2_streams), and the targets, met or not.
set -eu

usage="usage: bench/h2.sh BUILD_DIR  (env: SECONDS_EACH=2 ROUNDS=5 CONNS='1 8 64' STREAMS='1 100'"
usage="$usage HELD=1000 CONTENDERS='en en-cores nginx-return nginx-return-cores go-1 go-cores node')"
[ $# -eq 1 ] || { echo "$usage" >&2; exit 2; }
build=$(cd "$1" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
conns=${CONNS:-1 8 64}
streams=${STREAMS:-1 100}
held=${HELD:-1000}
wanted=${CONTENDERS:-en en-cores nginx-return nginx-return-cores go-1 go-cores node}
SRV_LIB=$bench/../servers
. "$SRV_LIB/lib.sh"
. "$bench/stats.sh"
srv_need h2load nginx curl node perf
srv_init
out=${RESULTS:-$SRV_DIR}
mkdir -p "$out"
. "$bench/wrk.sh"
bench_headers
set --
while IFS= read -r h; do set -- "$@" -H "$h"; done <"$SRV_DIR/headers"
cores=$(nproc)
ticks=$(getconf CLK_TCK)
loadavg() { cut -d' ' -f1 /proc/loadavg; }

# Debian's golang-golang-x-net-dev is a GOPATH tree, built from offline.
gobin=
case " $wanted " in *" go-"*)
	if command -v go >/dev/null && [ -d /usr/share/gocode/src/golang.org/x/net/http2/h2c ] &&
		(cd "$bench/h2_go" && GO111MODULE=off GOPATH=/usr/share/gocode GOPROXY=off go build -o "$SRV_DIR/h2_go" .); then
		gobin=$SRV_DIR/h2_go
	else
		echo "go: no Go with golang.org/x/net here (Debian's golang-go, golang-golang-x-net-dev), measured without it"
	fi
esac

# The contenders, a line each: name, port, the session of its processes.
backends=$SRV_DIR/backends
: >"$backends"

# nginx: `return 200` with a body as long as the first echo's answer, over
# h2c; with no limit on requests a connection, as the others have none.
nginx_h2() { # NAME WORKERS PORT
	bench_nginx "$1" "$2" "keepalive_requests 1000000000;
	server { listen 127.0.0.1:$3 http2; location / { return 200 \"$filler\"; } }"
}

start() {
	p=$(bench_port)
	case $1 in
	en) srv_spawn "$SRV_DIR/log/$1.log" "$build/en-listen" --workers 1 --en "$build/en" "127.0.0.1:$p" ;;
	en-cores) srv_spawn "$SRV_DIR/log/$1.log" "$build/en-listen" --en "$build/en" "127.0.0.1:$p" ;;
	nginx-return) nginx_h2 "$1" 1 "$p" ;;
	nginx-return-cores) nginx_h2 "$1" auto "$p" ;;
	go-1) srv_spawn "$SRV_DIR/log/$1.log" env GOMAXPROCS=1 "$gobin" "127.0.0.1:$p" ;;
	go-cores) srv_spawn "$SRV_DIR/log/$1.log" "$gobin" "127.0.0.1:$p" ;;
	node) srv_spawn "$SRV_DIR/log/$1.log" node "$bench/h2_echo.js" "$p" ;;
	*) srv_fail "no contender $1 (CONTENDERS: en en-cores nginx-return nginx-return-cores go-1 go-cores node)" ;;
	esac
	bench_up "$1" "$p" --http2-prior-knowledge
}
for name in $wanted; do
	case $name in nginx-*) ;; go-*) [ -z "$gobin" ] || start "$name" ;; *) start "$name" ;; esac
done
# The echoes' answers are as long as their heads; nginx's is the first's.
read -r first fport _ <"$backends" || srv_fail "nginx's answer is as long as an echo's: name en, go-1, go-cores or node in CONTENDERS too"
size=$(curl -sS --max-time 5 --http2-prior-knowledge -H "@$SRV_DIR/headers" "http://127.0.0.1:$fport/" | wc -c)
filler=$(head -c "$size" /dev/zero | tr '\0' x)
for name in $wanted; do
	case $name in nginx-*) start "$name" ;; esac
done

# Each answer is checked once: HTTP/2, 200, and the echoes' bodies hold
# the request's headers. The table keeps the order asked for.
targets=$SRV_DIR/targets
for name in $wanted; do awk -v n="$name" '$1 == n' "$backends"; done >"$targets"
while read -r name p _; do
	curl -sS --max-time 5 --http2-prior-knowledge -o "$SRV_DIR/body" -w '%{http_version} %{http_code}' \
		-H "@$SRV_DIR/headers" "http://127.0.0.1:$p/" >"$SRV_DIR/code" || srv_fail "$name: no answer over h2c"
	[ "$(cat "$SRV_DIR/code")" = "2 200" ] || srv_fail "$name: HTTP version and status $(cat "$SRV_DIR/code")"
	case $name in nginx-*) ;; *)
		grep -qi '^accept-language: en-GB' "$SRV_DIR/body" || srv_fail "$name: not an echo: $(head -c 200 "$SRV_DIR/body")"
	esac
	# h2load's timed runs go on without a connection that the server
	# closes, and count nothing against it: each must keep one for
	# 10,000 requests.
	timeout 60 h2load -c 1 -m 1 -n 10000 "$@" "http://127.0.0.1:$p/" >"$SRV_DIR/h2load.out" 2>&1 || true
	awk '/^requests:/ { ok = $8 == 10000 } END { exit !ok }' "$SRV_DIR/h2load.out" ||
		srv_fail "$name: did not answer 10,000 requests on one connection: $(grep '^requests:' "$SRV_DIR/h2load.out" || tail -n 3 "$SRV_DIR/h2load.out")"
done <"$targets"

# Every process of a contender's session, and their CPU ticks so far.
members() { ps -o pid= -s "$1" | tr -s ' \n' ' '; }
ticks_of() {
	for _p in $*; do cat /proc/"$_p"/stat 2>/dev/null || true; done |
		awk '{ sub(/^.*\) /, ""); t += $12 + $13 } END { print t + 0 }'
}

# h2load C M URL [h2load's options...]: one run, a thread a connection up
# to a thread a core, under the command $wrap where one is set; its output
# in $SRV_DIR/h2load.out, and the requests that succeeded on stdout. A run
# with failures or errors says so.
wrap=
h2load_run() {
	_c=$1 _m=$2 _url=$3
	shift 3
	_t=$_c
	[ "$_t" -le "$cores" ] || _t=$cores
	# shellcheck disable=SC2086 # $wrap is a command and its words
	$wrap timeout $((${bench_seconds%.*} + 20)) h2load -c "$_c" -m "$_m" -t "$_t" -D "$bench_seconds" "$@" "$_url" \
		>"$SRV_DIR/h2load.out" 2>&1 || { echo "h2load -c $_c -m $_m $_url failed: $(tail -n 3 "$SRV_DIR/h2load.out")" >&2; return 1; }
	awk '/^requests:/ && ($10 + $12 + $14 > 0) { print "h2load -c '"$_c"' -m '"$_m"': " $0 }' "$SRV_DIR/h2load.out" >&2
	awk '/^requests:/ { print $8 }' "$SRV_DIR/h2load.out"
}

results=$out/h2.txt
: >"$results"
echo "h2load over h2c, $bench_rounds rounds of ${bench_seconds}s, connections: $conns, streams each: $streams;" \
	"answers of $size bytes ($first); $cores processors; load at start $(loadavg)"
round=1
while [ "$round" -le "$bench_rounds" ]; do
	for c in $conns; do
		for m in $streams; do
			while read -r name p sid; do
				pids=$(members "$sid")
				t0=$(ticks_of "$pids")
				l=$(loadavg)
				n=$(h2load_run "$c" "$m" "http://127.0.0.1:$p/" "$@") || continue
				[ "${n:-0}" -gt 0 ] || { echo "$name $c $m: no request succeeded"; continue; }
				t1=$(ticks_of "$pids")
				rate=$(awk '/^finished in/ { print $4 }' "$SRV_DIR/h2load.out")
				echo "$name $c $m $rate $l $(awk -v t=$((t1 - t0)) -v n="$n" -v k="$ticks" 'BEGIN { printf "%.2f", t * 1e6 / k / n }')" >>"$results"
			done <"$targets"
		done
	done
	echo "round $round of $bench_rounds done, load $(loadavg)"
	round=$((round + 1))
done

# System calls a request, counted by perf over one more run each; the
# threads a process starts during the run are not counted.
for c in $conns; do
	for m in $streams; do
		while read -r name p sid; do
			pids=$(members "$sid" | tr -s ' ' ',' | sed 's/^,//; s/,$//')
			rm -f "$SRV_DIR/perf.out"
			wrap="perf stat -x, -e raw_syscalls:sys_enter -p $pids -o $SRV_DIR/perf.out --"
			n=$(h2load_run "$c" "$m" "http://127.0.0.1:$p/" "$@") || n=
			wrap=
			calls=$(awk -F, '/raw_syscalls/ { print $1 }' "$SRV_DIR/perf.out" 2>/dev/null || true)
			[ -n "$n" ] && [ -n "$calls" ] || { echo "$name $c $m: no count of system calls"; continue; }
			echo "$name $c $m $(awk -v s="$calls" -v n="$n" 'BEGIN { printf "%.2f", s / n }')" >>"$results.perf"
		done <"$targets"
	done
done

echo
echo "HTTP/2 over h2c, h2load: requests/s, median of $bench_rounds rounds (lowest-highest); the CPU time a request" \
	"over the contender's processes, the system calls a request (one more run under perf), the load"
{
echo "| conns | streams | contender | requests/s (lowest-highest) | CPU µs/req | syscalls/req | load |"
echo "|---:|---:|---|---:|---:|---:|---:|"
awk -v perf="$results.perf" "$bench_stats"'
	BEGIN { while ((getline p < perf) > 0) { split(p, a, " "); sc[a[1] " " a[2] " " a[3]] = a[4] } }
	{
		key = $2 " " $3 " " $1
		if (!(key in seen)) { order[++n] = key; seen[key] = 1 }
		r[key] = r[key] " " $4; ld[key] = ld[key] " " $5; u[key] = u[key] " " $6
	}
	END {
		for (i = 1; i <= n; i++) {
			split(order[i], k, " ")
			s = (k[3] " " k[1] " " k[2]) in sc ? sc[k[3] " " k[1] " " k[2]] : "-"
			printf "| %s | %s | %s | %.0f (%s) | %.1f | %s | %s |\n", k[1], k[2], k[3], median(r[order[i]]),
				span(r[order[i]]), median(u[order[i]]), s, median(ld[order[i]])
		}
	}' "$results"
} | tee "$out/h2.md"

# Each contender's memory with $held connections, each with 100 streams
# open at once: VmRSS over all its processes before and while they are
# held, read once every connection's PING has come back after its
# requests; then the client ends every stream and counts the answers.
rss_of() {
	for _p in $*; do awk '$1 == "VmRSS:" { print $2 }' /proc/"$_p"/status 2>/dev/null || true; done |
		awk '{ k += $1 } END { print k + 0 }'
}
if [ "$held" -gt 0 ]; then
	fifo=$SRV_DIR/hold.in
	while read -r name p sid; do
		pids=$(members "$sid")
		before=$(rss_of "$pids")
		rm -f "$fifo" && mkfifo "$fifo"
		: >"$SRV_DIR/hold.out"
		srv_spawn "$SRV_DIR/hold.out" sh -c 'exec "$@" <"$0"' "$fifo" \
			"$build/bench/h2_streams" --port "$p" --connections "$held" --streams 100
		client=$SRV_PID
		# Read and written, so that opening it waits for no reader; the
		# client's input ends when this closes it.
		exec 3<>"$fifo"
		tries=0
		until grep -q '^open ' "$SRV_DIR/hold.out" || ! srv_alive "$client" || [ $tries -ge 600 ]; do
			sleep 0.1
			tries=$((tries + 1))
		done
		with=$(rss_of "$(members "$sid")")
		opened=$(sed -n 's/^open .*streams=//p' "$SRV_DIR/hold.out")
		exec 3>&-
		wait "$client" || true
		echo "$name $before $with ${opened:-0} $(tail -n 1 "$SRV_DIR/hold.out")" >>"$results.held"
	done <"$targets"
	echo
	echo "Memory: VmRSS over each contender's processes, idle and with $held connections x 100 streams open"
	{
	echo "| contender | idle | $held x 100 streams open | streams open | then |"
	echo "|---|---:|---:|---:|---|"
	awk '{ t = ""; for (i = 5; i <= NF; i++) t = t (i > 5 ? " " : "") $i
		printf "| %s | %.1f MiB | %.1f MiB | %s | %s |\n", $1, $2 / 1024, $3 / 1024, $4, t }' "$results.held"
	} | tee "$out/h2-memory.md"
fi

# The targets: en's median against each other contender's, at each count
# of connections and streams; and en's memory.
echo
echo "Targets: the ratio of medians at each connections x streams, and whether it reached the target"
{
awk -v held="$results.held" -v nheld="$held" "$bench_stats"'
	{
		key = $1 " " $2 " " $3; r[key] = r[key] " " $4
		combo = $2 " " $3; if (!(combo in seen)) { combos[++n] = combo; seen[combo] = 1 }
	}
	END {
		# en, the other, at least this many times its rate
		t[1] = "en nginx-return 1"; t[2] = "en-cores nginx-return-cores 1"
		t[3] = "en go-1 2"; t[4] = "en-cores go-cores 2"; t[5] = "en node 5"; t[6] = "en-cores node 5"
		head = "| target |"; line = "|---|"
		for (j = 1; j <= n; j++) { split(combos[j], c, " "); head = head " " c[1] " x " c[2] " |"; line = line "---:|" }
		print head " reached |"; print line "---|"
		for (i = 1; i <= 6; i++) {
			split(t[i], a, " "); row = "| " a[1] " >= " a[3] "x " a[2] " |"; met = 0; cells = 0
			for (j = 1; j <= n; j++) {
				x = a[1] " " combos[j]; y = a[2] " " combos[j]
				if (!(x in r) || !(y in r)) { row = row " - |"; continue }
				q = median(r[x]) / median(r[y]); cells++; met += q >= a[3]
				row = row sprintf(" %.2fx |", q)
			}
			if (cells) print row " " met " of " cells " |"
		}
		while ((getline m < held) > 0) {
			split(m, h, " ")
			if (h[1] != "en" && h[1] != "en-cores") continue
			row = sprintf("| %s <= 64 MiB, %s connections x 100 streams | %.1f MiB |", h[1], nheld, h[3] / 1024)
			for (j = 2; j <= n; j++) row = row " |"
			print row " " (h[3] <= 65536 && h[4] == nheld * 100 ? "yes" : "no") " |"
		}
	}' "$results"
} | tee "$out/h2-targets.md"
