#!/bin/sh
# Requests per second and the 99th percentile of latency over FastCGI on
# Unix sockets, for en as a responder and for what it stands against: the
# FastCGI floor, fcgiwrap running en as a CGI program, PHP-FPM running a
# three-line script, and en built against glibc. bench/fcgi_load drives
# each over kept connections, with one connection and with 64 at once,
# the typical request's pairs; the contenders take turns and the rounds
# repeat. Then en's resident memory with 1000 connections open, half idle
# and half mid-request. Last, one busy kept connection with 0, 1000 and
# 4000 idle ones open beside it: its requests/s and en's CPU time per
# request, and what en does over a few seconds in which nothing is sent.
# EN_BEFORE, another build of en (one from an older commit, say), takes
# turns with en in that last part.
set -eu

usage="usage: bench/fastcgi.sh BUILD_DIR  (env: SECONDS_EACH=2 ROUNDS=5 HELD=1000"
usage="$usage IDLE='0 1000 4000' QUIET=3 EN_BEFORE=PROGRAM)"
[ $# -eq 1 ] || { echo "$usage" >&2; exit 2; }
build=$(cd "$1" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
seconds=${SECONDS_EACH:-2}
rounds=${ROUNDS:-5}
held=${HELD:-1000}
idle_counts=${IDLE:-0 1000 4000}
quiet=${QUIET:-3}
en_before=${EN_BEFORE:-}
[ -z "$en_before" ] || [ -x "$en_before" ] || { echo "EN_BEFORE: not a program: $en_before" >&2; exit 2; }
load=$build/bench/fcgi_load
pairs=$bench/typical.env
# The pools of fcgiwrap and PHP-FPM: a worker serves one kept connection
# at a time, so 64 connections at once need 64 of them.
workers=64

SRV_LIB=$bench/../servers
. "$SRV_LIB/lib.sh"
. "$bench/stats.sh"
srv_init
run=$SRV_DIR/run

# srv_site puts en where fcgiwrap's nobody may run it; PHP's script beside.
srv_site "$build/en"
script=$SRV_ROOT/env.php
cp "$bench/server.php" "$script"
chmod 644 "$script"

# A responder that takes its listening socket on standard input, as
# spawn-fcgi gives it: start NAME PROGRAM [ARG...]. spawn-fcgi -n and
# setsid both become the program, so $SRV_PID is the responder's own.
start() {
	_name=$1
	shift
	srv_spawn "$SRV_DIR/log/$_name.log" spawn-fcgi -n -b 4096 -M 0600 \
		-s "$run/$_name.sock" -- "$@"
	srv_wait_socket "$run/$_name.sock" "$_name"
}

# The contenders, a line each: name, the PID whose CPU time is shown
# (- for a pool of processes), and what fcgi_load is told.
contenders=$SRV_DIR/contenders
start floor "$build/bench/fcgi_floor" "$pairs"
echo "floor $SRV_PID --socket $run/floor.sock --exact" >"$contenders"
# en as released, and the same source against glibc, whose allocator
# shows what musl's costs. en is a responder only in a build with its
# gateway mode; any other en takes the socket for CGI, answers once on
# standard output and exits.
for c in en="$build/en" en-glibc-static="$build/bench/en-glibc-static"; do
	start "${c%%=*}" "${c#*=}"
	sleep 0.3
	if srv_alive "$SRV_PID"; then
		echo "${c%%=*} $SRV_PID --socket $run/${c%%=*}.sock --exact" >>"$contenders"
	else
		echo "${c%%=*}: exited at once: this build has no FastCGI mode; measured without it"
	fi
done
srv_fcgiwrap "$run/fcgiwrap.sock" "$workers"
echo "fcgiwrap+en - --socket $run/fcgiwrap.sock --set SCRIPT_FILENAME=$SRV_ROOT/cgi-bin/en" \
	>>"$contenders"
srv_php_fpm "$run/php-fpm.sock" "$workers"
echo "php-fpm - --socket $run/php-fpm.sock --set SCRIPT_FILENAME=$script" >>"$contenders"
echo "$("$SRV_PHP_FPM" -v | head -n 1); fcgiwrap and PHP-FPM with $workers workers each"
echo "$rounds rounds of ${seconds}s for each contender, with 1 and with 64 connections"


ticks=$(getconf CLK_TCK)
# The CPU time of a process so far, in clock ticks.
cpu() {
	read -r _line </proc/"$1"/stat
	# shellcheck disable=SC2086
	set -- ${_line##*) }
	echo $((${12} + ${13}))
}

results=$SRV_DIR/results
: >"$results"
round=1
while [ $round -le "$rounds" ]; do
	for connections in 1 64; do
		# Two threads keep 64 connections going faster than any
		# responder here answers them.
		threads=$((connections > 1 ? 2 : 1))
		while read -r name pid args; do
			[ "$pid" = - ] || { before=$(cpu "$pid"); t0=$(date +%s%N); }
			# shellcheck disable=SC2086
			line=$("$load" $args --env "$pairs" --connections "$connections" \
				--threads "$threads" --seconds "$seconds" \
				</dev/null 2>"$SRV_DIR/load.err") ||
				srv_fail "$name: $(cat "$SRV_DIR/load.err") $line"
			# What the check of the answer found, shown once.
			[ "$round" -gt 1 ] || [ "$connections" -gt 1 ] ||
				sed "s/^/$name: /" "$SRV_DIR/load.err"
			share=-
			[ "$pid" = - ] ||
				share=$((($(cpu "$pid") - before) * 100000000000 / ticks / ($(date +%s%N) - t0)))
			echo "$name $connections $line cpu=$share" >>"$results"
		done <"$contenders"
	done
	echo "round $round of $rounds done"
	round=$((round + 1))
done

# The median of the rounds for each contender and number of connections,
# in the order above; the ratio is to the floor's requests/s.
echo
echo "Over FastCGI, the typical request: median of $rounds rounds" \
	"(requests/s: ratio to the floor;"
echo "cpu: the responder's CPU time in per cent of one core, where it is one process)"
printf '%-16s %5s %17s %9s %9s %5s\n' contender conns requests/s 'p50 µs' 'p99 µs' cpu
for connections in 1 64; do
	while read -r name _; do
		awk -v n="$name" -v c="$connections" '$1 == n && $2 == c' "$results"
	done <"$contenders"
done | awk "$bench_stats"'
	{
		key = $1 " " $2
		if (!(key in rps)) order[++n] = key
		for (i = 3; i <= NF; i++) {
			split($i, kv, "=")
			field[key, kv[1]] = field[key, kv[1]] " " kv[2]
		}
		rps[key] = 1
	}
	END {
		for (i = 1; i <= n; i++) {
			split(order[i], k, " ")
			r = median(field[order[i], "rps"])
			if (k[1] == "floor") floor[k[2]] = r
			cpu = field[order[i], "cpu"] ~ /-/ ? "-" : median(field[order[i], "cpu"]) "%"
			printf "%-16s %5s %9.0f (%.2fx) %9.1f %9.1f %5s\n", k[1], k[2], r,
				r / floor[k[2]], median(field[order[i], "p50_us"]),
				median(field[order[i], "p99_us"]), cpu
			rate[order[i]] = r
		}
		for (i = 1; i <= n; i++) {
			split(order[i], k, " ")
			if (k[1] == "en" || !(("en " k[2]) in rate)) continue
			printf "en against %s, %s connection%s: %.2fx its requests/s\n", k[1], k[2],
				(k[2] > 1 ? "s" : ""), rate["en " k[2]] / rate[order[i]]
		}
	}'

# Resident memory of en started afresh, idle and then with $held
# connections open.
echo
echo "Resident memory, KiB, with $held connections open (half idle, half mid-request)"
if grep -q '^en ' "$contenders"; then
	start en-held "$build/en"
	idle=$(awk '/^VmRSS:/ { print $2 }' /proc/"$SRV_PID"/status)
	line=$("$load" --socket "$run/en-held.sock" --env "$pairs" --hold "$held" \
		--pid "$SRV_PID" </dev/null 2>"$SRV_DIR/load.err") ||
		srv_fail "en: $(cat "$SRV_DIR/load.err") $line"
	echo "en idle_vmrss_kib=$idle $line" | tr '\n' ' '
	echo
fi

# One busy kept connection beside N idle ones, for each N of $idle_counts, in
# fresh processes of en (and of $en_before) that take turns, N by N, round
# by round. Each run of fcgi_load opens idle connections of its own and
# closes them as it exits, since en closes a kept connection that brings
# no request for 30 s; it reads en's CPU time itself, over the busy
# connection's timed window alone. Both raise their soft limit on
# descriptors to the hard one, which must leave room for the largest N.
echo
hard=$(awk '/^Max open files/ { print $5 }' /proc/self/limits)
most=0
fits=
for n in $idle_counts; do
	if [ "$hard" != unlimited ] && [ $((n + 64)) -gt "$hard" ]; then
		echo "$n idle connections: skipped, the hard limit on descriptors is $hard"
		continue
	fi
	fits="$fits $n"
	[ "$n" -le "$most" ] || most=$n
done
idlers=$SRV_DIR/idlers
: >"$idlers"
if grep -q '^en ' "$contenders" && [ -n "$fits" ]; then
	start en-idle "$build/en"
	echo "en $SRV_PID $run/en-idle.sock" >>"$idlers"
fi
if [ -n "$en_before" ] && [ -n "$fits" ]; then
	start en-before "$en_before"
	echo "en-before $SRV_PID $run/en-before.sock" >>"$idlers"
fi
idled=$SRV_DIR/idled
: >"$idled"
[ ! -s "$idlers" ] ||
	echo "one busy connection beside$fits idle ones: $rounds rounds of ${seconds}s," \
		"with ${quiet}s of nothing before the load beside $most"
round=1
while [ -s "$idlers" ] && [ $round -le "$rounds" ]; do
	for n in $fits; do
		while read -r name pid socket; do
			wait_quiet=
			[ "$n" -ne "$most" ] || [ "$quiet" = 0 ] || wait_quiet="--quiet $quiet"
			# shellcheck disable=SC2086
			line=$("$load" --socket "$socket" --exact --env "$pairs" --idle "$n" \
				--pid "$pid" $wait_quiet --seconds "$seconds" \
				</dev/null 2>"$SRV_DIR/load.err") ||
				srv_fail "$name, $n idle: $(cat "$SRV_DIR/load.err") $line"
			echo "$name $line" >>"$idled"
		done <"$idlers"
	done
	echo "round $round of $rounds done"
	round=$((round + 1))
done
if [ -s "$idlers" ]; then
	echo
	echo "One busy connection beside idle ones: median of $rounds rounds (lowest-highest);"
	echo "the ratio is to the same contender's first row"
	printf '%-10s %5s %-24s %6s  %-24s %s\n' contender idle '  requests/s' ratio 'en µs/request' ratio
	awk -v rounds="$rounds" -v most="$most" -v quiet="$quiet" "$bench_stats"'
		{
			if (!($1 in rows)) names[++n] = $1
			key = $1 " " substr($2, 6)
			if (!(key in seen)) rows[$1] = rows[$1] " " substr($2, 6)
			seen[key] = 1
			for (i = 3; i <= NF; i++) {
				split($i, kv, "=")
				field[key, kv[1]] = field[key, kv[1]] " " kv[2]
			}
		}
		END {
			for (i = 1; i <= n; i++) {
				m = split(rows[names[i]], counts, " ")
				for (j = 1; j <= m; j++) {
					key = names[i] " " counts[j]
					r[key] = median(field[key, "rps"])
					c[key] = median(field[key, "cpu_us"])
					first = names[i] " " counts[1]
					printf "%-10s %5s %8.0f %-15s %5.2fx  %7.1f %-16s %5.2fx\n", names[i],
						counts[j], r[key], "(" spread(field[key, "rps"], "%.0f") ")",
						r[key] / r[first], c[key], "(" spread(field[key, "cpu_us"], "%.1f") ")",
						c[key] / c[first]
				}
			}
			for (i = 1; i <= n; i++) {
				if (names[i] == "en") continue
				m = split(rows[names[i]], counts, " ")
				for (j = 1; j <= m; j++) {
					key = names[i] " " counts[j]
					if (!(("en " counts[j]) in r)) continue
					printf "en against %s, %s idle: %.2fx its requests/s, %.2fx its CPU time a request\n",
						names[i], counts[j], r["en " counts[j]] / r[key], c["en " counts[j]] / c[key]
				}
			}
			if (quiet == 0) exit
			print ""
			printf "Nothing sent for %ss with %s idle connections open: median of %d rounds\n",
				quiet, most, rounds
			print "(lowest-highest); a wake is a voluntary context switch"
			printf "%-10s %-14s %s\n", "contender", "wakes", "cpu ms"
			for (i = 1; i <= n; i++) {
				key = names[i] " " most
				printf "%-10s %4g %-9s %4g %s\n", names[i], median(field[key, "quiet_wakes"]),
					"(" spread(field[key, "quiet_wakes"], "%d") ")",
					median(field[key, "quiet_cpu_ms"]),
					"(" spread(field[key, "quiet_cpu_ms"], "%d") ")"
			}
		}' "$idled"
fi
