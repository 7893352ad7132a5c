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
seconds=${SECONDS_EACH:-2}
rounds=${ROUNDS:-5}
connections=${CONNECTIONS:-8}

SRV_LIB=$bench/../servers
. "$SRV_LIB/lib.sh"
srv_init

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
echo "lighttpd on $SRV_HOST:$SRV_PORT; $rounds rounds of ${seconds}s each," \
	"$connections connections"

# The typical request's HTTP_ variables as the headers that made them;
# wrk sends Host and keeps the connection alive itself.
set --
while IFS= read -r line; do
	case $line in
	HTTP_HOST=* | HTTP_CONNECTION=*) ;;
	HTTP_*)
		name=$(printf '%s' "${line%%=*}" | sed 's/^HTTP_//; s/_/-/g' |
			tr 'A-Z' 'a-z')
		set -- "$@" -H "$name: ${line#*=}"
		;;
	esac
done <"$bench/typical.env"

for c in $contenders; do
	name=${c%%=*}
	body=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "$base/$name")
	[ "$body" = 200 ] || srv_fail "$name: HTTP $body through lighttpd"
done

results=$SRV_DIR/results
: >"$results"
round=1
while [ $round -le "$rounds" ]; do
	for c in $contenders; do
		name=${c%%=*}
		out=$SRV_DIR/wrk.out
		: >"$out"
		srv_spawn "$out" timeout $((seconds + 20)) \
			wrk -t2 -c"$connections" -d"${seconds}s" "$@" "$base/$name"
		wait "$SRV_PID" || srv_fail "$name: wrk failed: $(cat "$out")"
		rate=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
		bad=$(awk '/Non-2xx or 3xx responses:/ { print $NF }' "$out")
		[ -n "$rate" ] || srv_fail "$name: no rate from wrk: $(cat "$out")"
		[ -z "$bad" ] || srv_fail "$name: $bad responses were not 200"
		echo "$name $rate" >>"$results"
	done
	echo "round $round of $rounds done"
	round=$((round + 1))
done

# The median of the rounds for each contender, in the order above.
echo
echo "Through lighttpd: requests per second, median of $rounds rounds (ratio to the floor)"
for c in $contenders; do
	name=${c%%=*}
	awk -v n="$name" '$1 == n { print $2 }' "$results" | sort -n |
		awk -v n="$name" '{ v[NR] = $1 }
		END {
			m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
			printf "%s %.0f", n, m
			for (i = 1; i <= NR; i++) printf " %.0f", v[i]
			printf "\n"
		}'
done | awk 'NR == 1 { floor = $2 }
	{
		rounds = ""
		for (i = 3; i <= NF; i++) rounds = rounds " " $i
		printf "%-17s %9s (%.2fx)   each round, sorted:%s\n", $1, $2, $2 / floor, rounds
	}'
