# The load both server benchmarks put on a URL, sourced by them after
# servers/lib.sh: wrk with the typical request's browser headers, a few
# seconds for each contender in turn, rounds repeated, so that a machine
# that is busy for a while slows them alike.
#
#   bench_headers                 # $SRV_DIR/headers: the headers, a line each
#   bench_round NAME URL          # one run, its rate kept in $SRV_DIR/results
#   bench_table TITLE NAME...     # the medians, each against the first
#
# SECONDS_EACH (2), ROUNDS (5) and CONNECTIONS (8) set the load.

bench_seconds=${SECONDS_EACH:-2}
bench_rounds=${ROUNDS:-5}
bench_connections=${CONNECTIONS:-8}
: >"$SRV_DIR/results"

# The typical request's HTTP_ variables as the headers that made them;
# wrk sends Host and keeps the connection alive itself. Each header is a
# line of $SRV_DIR/headers, read back as wrk's arguments.
bench_headers() {
	while IFS= read -r _line; do
		case $_line in
		HTTP_HOST=* | HTTP_CONNECTION=*) ;;
		HTTP_*)
			_name=$(printf '%s' "${_line%%=*}" | sed 's/^HTTP_//; s/_/-/g' | tr 'A-Z' 'a-z')
			printf '%s: %s\n' "$_name" "${_line#*=}"
			;;
		esac
	done <"$bench/typical.env" >"$SRV_DIR/headers"
}

bench_round() {
	_name=$1 _url=$2 _out=$SRV_DIR/wrk.out
	: >"$_out"
	set --
	while IFS= read -r _h; do set -- "$@" -H "$_h"; done <"$SRV_DIR/headers"
	srv_spawn "$_out" timeout $((bench_seconds + 20)) \
		wrk -t2 -c"$bench_connections" -d"${bench_seconds}s" "$@" "$_url"
	wait "$SRV_PID" || srv_fail "$_name: wrk failed: $(cat "$_out")"
	_rate=$(awk '/^Requests\/sec:/ { print $2 }' "$_out")
	_bad=$(awk '/Non-2xx or 3xx responses:/ { print $NF }' "$_out")
	[ -n "$_rate" ] || srv_fail "$_name: no rate from wrk: $(cat "$_out")"
	[ -z "$_bad" ] || srv_fail "$_name: $_bad responses were not 200"
	echo "$_name $_rate" >>"$SRV_DIR/results"
}

bench_table() {
	echo
	echo "$1: requests per second, median of $bench_rounds rounds (ratio to $2)"
	shift
	for _name in "$@"; do
		awk -v n="$_name" '$1 == n { print $2 }' "$SRV_DIR/results" | sort -n |
			awk -v n="$_name" '{ v[NR] = $1 }
			END {
				m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
				printf "%s %.0f", n, m
				for (i = 1; i <= NR; i++) printf " %.0f", v[i]
				printf "\n"
			}'
	done | awk 'NR == 1 { first = $2 }
		{
			rounds = ""
			for (i = 3; i <= NF; i++) rounds = rounds " " $i
			printf "%-17s %9s (%.2fx)   each round, sorted:%s\n", $1, $2, $2 / first, rounds
		}'
}
