# The load both server benchmarks put on a URL, sourced by them after
# servers/lib.sh: wrk with the typical request's browser headers, a few
# seconds for each contender in turn, rounds repeated, so that a machine
# that is busy for a while slows them alike.
#
#   bench_headers                 # $SRV_DIR/headers: the headers, a line each
#   bench_round NAME URL          # one run, its rate kept in $SRV_DIR/results
#   bench_table TITLE NAME...     # the medians, each against the first
#   bench_loop FILE TARGETS CONNS # ROUNDS rounds: each target of TARGETS (a
#                                 # line "NAME URL" each) in turn at each
#                                 # count of CONNS, a line "NAME CONNS RATE
#                                 # LOAD" in FILE for each run
#   bench_memory FIELD NAME PID   # FIELD (VmRSS, VmHWM) of every copy that
#                                 # en-listen PID runs, together
#   bench_nginx NAME WORKERS HTTP # nginx with WORKERS workers (or auto) and
#                                 # HTTP in its http block, started
#   bench_port                    # a free port no contender in $backends has
#   bench_up NAME PORT [OPTION]   # waits until the server started last
#                                 # answers curl OPTION... there, and adds
#                                 # "NAME PORT PID" to $backends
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

# wrk runs a thread a connection, up to a thread a core, so that the
# client is not what limits a server on every core. A run that fails or
# meets errors is said; one that fails leaves no line.
bench_loop() {
	_file=$1 _targets=$2 _conns=$3
	set --
	while IFS= read -r _h; do set -- "$@" -H "$_h"; done <"$SRV_DIR/headers"
	_cores=$(nproc)
	_round=1
	while [ "$_round" -le "$bench_rounds" ]; do
		for _c in $_conns; do
			_t=$_c
			[ "$_t" -le "$_cores" ] || _t=$_cores
			while read -r _name _url; do
				_l=$(cut -d' ' -f1 /proc/loadavg)
				timeout $((${bench_seconds%.*} + 20)) wrk -t"$_t" -c"$_c" -d"${bench_seconds}s" "$@" "$_url" \
					>"$SRV_DIR/wrk.out" 2>&1 || { echo "$_name $_c: wrk failed: $(cat "$SRV_DIR/wrk.out")"; continue; }
				_bad=$(grep -E 'Non-2xx|Socket errors' "$SRV_DIR/wrk.out" || true)
				[ -z "$_bad" ] || echo "$_name $_c: $_bad"
				echo "$_name $_c $(awk '/^Requests\/sec:/ { print $2 }' "$SRV_DIR/wrk.out") $_l" >>"$_file"
			done <"$_targets"
		done
		echo "round $_round of $bench_rounds done, load $(cut -d' ' -f1 /proc/loadavg)"
		_round=$((_round + 1))
	done
}

bench_memory() {
	_kb=0 _copies=0
	# One copy is en-listen itself, become the program.
	for _c in $(ps -o pid= --ppid "$3" || echo "$3"); do
		_kb=$((_kb + $(awk -v f="$1:" '$1 == f { print $2 }' "/proc/$_c/status")))
		_copies=$((_copies + 1))
	done
	echo "$2: $1 of its $_copies copies together: $_kb kB"
}

bench_port() {
	_p=$(srv_random_port)
	while grep -q " $_p " "$backends" 2>/dev/null; do _p=$(srv_random_port); done
	echo "$_p"
}

bench_up() {
	_name=$1 _port=$2
	shift 2
	_tries=0
	until curl -s -o /dev/null --max-time 1 "$@" "http://127.0.0.1:$_port/"; do
		srv_alive "$SRV_PID" || srv_fail "$_name did not start: $(cat "$SRV_DIR/log/$_name.log")"
		[ $_tries -lt 100 ] || srv_fail "$_name did not start${1:+ with curl $*}: $(cat "$SRV_DIR/log/$_name.log")"
		sleep 0.1
		_tries=$((_tries + 1))
	done
	echo "$_name $_port $SRV_PID" >>"$backends"
}

bench_nginx() {
	mkdir -p "$SRV_DIR/$1"
	cat >"$SRV_DIR/$1/nginx.conf" <<EOF
worker_processes $2;
pid $SRV_DIR/$1/nginx.pid;
error_log $SRV_DIR/log/$1-error.log;
events { worker_connections 4096; }
http {
	access_log off;
	$3
}
EOF
	srv_spawn "$SRV_DIR/log/$1.log" nginx -p "$SRV_DIR/$1" -c "$SRV_DIR/$1/nginx.conf" -g 'daemon off;'
}
