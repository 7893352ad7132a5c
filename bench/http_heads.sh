#!/bin/sh
# en's HTTP mode against the floor (bench/http_floor.cpp: one read, memmem
# for the empty line, one writev of en's answer head and the echo) at each
# head size, in one process and one a core, both under en-listen, and
# nginx's `return 200` from one worker and from one a core beside them
# (it reads and parses the head but echoes nothing of it). h2load
# sends the typical request's headers padded with lines of 4000 bytes to
# the size (wrk refuses heads past 80 KiB); the contenders take turns,
# round after round, each run noting the load, and the table holds the
# medians, the memory of every copy together, and what en's copies hold
# at once after 1 MiB heads and 2 s after their last connection closed.
set -eu

usage="usage: bench/http_heads.sh BUILD_DIR  (env: SECONDS_EACH=2 ROUNDS=5 SIZES='595 16384 65536 1048576' CONNS=8)"
[ $# -eq 1 ] || { echo "$usage" >&2; exit 2; }
build=$(cd "$1" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
sizes=${SIZES:-595 16384 65536 1048576}
conns=${CONNS:-8}
SRV_LIB=$bench/../servers
. "$SRV_LIB/lib.sh"
. "$bench/stats.sh"
srv_need h2load curl nginx
srv_init
out=${RESULTS:-$SRV_DIR}
mkdir -p "$out"
. "$bench/wrk.sh"
bench_headers

# nginx with room for a head of 1 MiB in lines of 4000 bytes, its body
# as long as en's answer to the typical request.
filler=$(head -c 653 /dev/zero | tr '\0' x)

# The contenders, a line each in $contenders: name, port, the PID whose
# children are its copies; started from a line each below (name, program,
# copies) and waited for.
contenders=$SRV_DIR/contenders
while read -r name program workers; do
	p=$(srv_random_port)
	if [ "$program" = nginx ]; then
		bench_nginx "$name" "$workers" "large_client_header_buffers 512 8k;
	server { listen 127.0.0.1:$p; location / { return 200 \"$filler\"; } }"
	else
		srv_spawn "$SRV_DIR/$name.log" "$build/en-listen" --workers "$workers" --en "$program" "127.0.0.1:$p"
	fi
	echo "$name $p $SRV_PID" >>"$contenders"
	tries=0
	until curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$p/"; do
		[ $tries -lt 100 ] || srv_fail "$name did not start: $(cat "$SRV_DIR/$name.log")"
		sleep 0.1
		tries=$((tries + 1))
	done
done <<LIST
en $build/en 1
floor $build/bench/http_floor 1
en-cores $build/en $(nproc)
floor-cores $build/bench/http_floor $(nproc)
nginx-1 nginx 1
nginx-auto nginx auto
LIST

# The headers padded to SIZE bytes of head, as h2load's arguments, a line
# each; h2load adds its request line, Host and user-agent.
pad() {
	awk -v size="$1" '
	function xs(n,   s) { s = "x"; while (length(s) < n) s = s s; return substr(s, 1, n) }
	{ print; used += length($0) + 2 }
	END {
		left = size - used - 80
		for (i = 1; left > 0; i++) {
			n = left - length("X-Fill-" i ": ") - 2
			if (n > 4000) n = 4000
			if (n < 1) n = 1
			printf "X-Fill-%d: %s\n", i, xs(n)
			left -= length("X-Fill-" i ": ") + n + 2
		}
	}' "$SRV_DIR/headers" >"$SRV_DIR/head-$1"
}

results=$out/http_heads.txt
: >"$results"
echo "h2load, $bench_rounds rounds of ${bench_seconds}s, $conns connections; load at start $(cut -d' ' -f1 /proc/loadavg)"
threads=$conns
[ "$threads" -le "$(nproc)" ] || threads=$(nproc)
for size in $sizes; do pad "$size"; done
round=1
while [ $round -le "$bench_rounds" ]; do
	for size in $sizes; do
		set --
		while IFS= read -r h; do set -- "$@" -H "$h"; done <"$SRV_DIR/head-$size"
		while read -r name port _; do
			l=$(cut -d' ' -f1 /proc/loadavg)
			timeout $((${bench_seconds%.*} + 20)) h2load --h1 -t"$threads" -c"$conns" -D "$bench_seconds" "$@" \
				"http://127.0.0.1:$port/" >"$SRV_DIR/h2load.out" 2>&1 || { echo "$name $size: h2load failed"; continue; }
			grep -q "^status codes: [1-9][0-9]* 2xx, 0 3xx, 0 4xx, 0 5xx" "$SRV_DIR/h2load.out" ||
				echo "$name $size: $(grep '^status codes' "$SRV_DIR/h2load.out")"
			echo "$name $size $(awk '/^finished in/ { print $4 }' "$SRV_DIR/h2load.out") $l" >>"$results"
		done <"$contenders"
	done
	echo "round $round of $bench_rounds done, load $(cut -d' ' -f1 /proc/loadavg)"
	round=$((round + 1))
done

echo
echo "HTTP heads: requests/s, median of $bench_rounds rounds (lowest-highest); en against the floor and nginx run the same way (nginx-auto for one a core)"
{
echo "| head bytes | copies | floor | en | en/floor | nginx | en/nginx | load |"
echo "|---:|---|---:|---:|---:|---:|---:|---:|"
awk "$bench_stats"'
	{
		way = $1 ~ /-(cores|auto)$/ ? "one a core" : "one"
		who = $1 ~ /^en/ ? "en" : $1 ~ /^nginx/ ? "nginx" : "floor"
		key = $2 " " way
		if (!(key in seen)) { order[++n] = key; seen[key] = 1 }
		r[key, who] = r[key, who] " " $3; l[key] = l[key] " " $4
	}
	END {
		for (i = 1; i <= n; i++) {
			split(order[i], k, " ")
			f = median(r[order[i], "floor"]); e = median(r[order[i], "en"]); g = median(r[order[i], "nginx"])
			printf "| %s | %s | %.0f (%s) | %.0f (%s) | %.2fx | %.0f (%s) | %.2fx | %s |\n", k[1],
				substr(order[i], length(k[1]) + 2), f, span(r[order[i], "floor"]), e, span(r[order[i], "en"]),
				e / f, g, span(r[order[i], "nginx"]), e / g, median(l[order[i]])
		}
	}' "$results"
} | tee "$out/http_heads.md"

# The memory of every copy together, after the largest heads.
while read -r name _ lpid; do bench_memory VmHWM "$name" "$lpid"; done <"$contenders" | tee "$out/http_heads-memory.txt"

# What en's copies hold once idle: the largest heads again, on four
# connections a core so that every copy takes some, then each copy's
# resident memory at once and 2 s after the last connection closed, when
# a copy has given back the blocks it kept.
big=$(echo "$sizes" | tr ' ' '\n' | sort -n | tail -n 1)
set --
while IFS= read -r h; do set -- "$@" -H "$h"; done <"$SRV_DIR/head-$big"
for name in en en-cores; do
	read -r _ port lpid <<EOF
$(awk -v n="$name" '$1 == n' "$contenders")
EOF
	timeout $((${bench_seconds%.*} + 20)) h2load --h1 -t"$threads" -c$((4 * $(nproc))) -D "$bench_seconds" "$@" \
		"http://127.0.0.1:$port/" >"$SRV_DIR/h2load.out" 2>&1 || echo "$name $big: h2load failed"
	echo "$name after heads of $big bytes, at once: $(bench_memory VmRSS "$name" "$lpid")"
	sleep 2
	echo "$name 2 s later: $(bench_memory VmRSS "$name" "$lpid")"
done | tee -a "$out/http_heads-memory.txt"
