#!/bin/sh
# HTTP over loopback with kept connections, wrk with the typical request's
# browser headers: en's HTTP mode in one process and one a core (en-listen),
# the floor (bench/http_floor.cpp, which answers each head unread) the
# same two ways, nginx answering `return 200` from one worker and from one
# a core, and echoes of the request's head written for this benchmark on
# Go's net/http (GOMAXPROCS=1 and every core), Node's http module and
# Python's http.server. Then the same backends through nginx proxy_pass
# with upstream keepalive, and en's memory with 1000 connections open. The
# contenders take turns, round after round, each run noting the load.
set -eu

usage="usage: bench/http.sh BUILD_DIR  (env: SECONDS_EACH=2 ROUNDS=5 CONNS='1 8 64' PROXY=1 HELD=1000)"
[ $# -eq 1 ] || { echo "$usage" >&2; exit 2; }
build=$(cd "$1" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
conns=${CONNS:-1 8 64}
proxy=${PROXY:-1}
held=${HELD:-1000}
SRV_LIB=$bench/../servers
. "$SRV_LIB/lib.sh"
. "$bench/stats.sh"
srv_need wrk nginx curl node
srv_init
out=${RESULTS:-$SRV_DIR}
mkdir -p "$out"
. "$bench/wrk.sh"
bench_headers

# The backends, a line each: name, port, the PID whose memory may be read.
backends=$SRV_DIR/backends
: >"$backends"

p=$(bench_port)
srv_spawn "$SRV_DIR/log/en.log" "$build/en-listen" --workers 1 --en "$build/en" "127.0.0.1:$p"
bench_up en "$p"
p=$(bench_port)
srv_spawn "$SRV_DIR/log/en-cores.log" "$build/en-listen" --en "$build/en" "127.0.0.1:$p"
bench_up en-cores "$p"
p=$(bench_port)
srv_spawn "$SRV_DIR/log/floor.log" "$build/en-listen" --workers 1 --en "$build/bench/http_floor" "127.0.0.1:$p"
bench_up floor "$p"
p=$(bench_port)
srv_spawn "$SRV_DIR/log/floor-cores.log" "$build/en-listen" --en "$build/bench/http_floor" "127.0.0.1:$p"
bench_up floor-cores "$p"

# nginx: `return 200` with a body as long as en's answer, one worker and
# one a core.
size=$(curl -sS --max-time 5 -H "@$SRV_DIR/headers" "http://127.0.0.1:$(awk '$1 == "en" { print $2 }' "$backends")/" | wc -c)
filler=$(head -c "$size" /dev/zero | tr '\0' x)
p=$(bench_port)
bench_nginx nginx-return 1 "server { listen 127.0.0.1:$p; location / { return 200 \"$filler\"; } }"
bench_up nginx-return "$p"
p=$(bench_port)
bench_nginx nginx-return-cores auto "server { listen 127.0.0.1:$p; location / { return 200 \"$filler\"; } }"
bench_up nginx-return-cores "$p"

gobin=
if command -v go >/dev/null && (cd "$bench/http_go" && GOFLAGS=-mod=mod GOPROXY=off go build -o "$SRV_DIR/http_go" .); then
	gobin=$SRV_DIR/http_go
	p=$(bench_port)
	srv_spawn "$SRV_DIR/log/go-1.log" env GOMAXPROCS=1 "$gobin" "127.0.0.1:$p"
	bench_up go-1 "$p"
	p=$(bench_port)
	srv_spawn "$SRV_DIR/log/go-cores.log" "$gobin" "127.0.0.1:$p"
	bench_up go-cores "$p"
else
	echo "go: no Go here (Debian's golang-go), measured without it"
fi
p=$(bench_port)
srv_spawn "$SRV_DIR/log/node.log" node "$bench/http_echo.js" "$p"
bench_up node "$p"
p=$(bench_port)
srv_spawn "$SRV_DIR/log/python.log" python3 "$bench/http_echo.py" "$p"
bench_up python "$p"

# Each backend again behind nginx proxy_pass, HTTP/1.1 to an upstream
# with keepalive, two workers.
targets=$SRV_DIR/targets
awk '{ print $1, "http://127.0.0.1:" $2 "/" }' "$backends" >"$targets"
if [ "$proxy" = 1 ]; then
	blocks=
	while read -r name bport _; do
		p=$(bench_port)
		echo "via-nginx:$name $p -" >>"$backends"
		echo "via-nginx:$name http://127.0.0.1:$p/" >>"$targets"
		blocks="$blocks upstream u$bport { server 127.0.0.1:$bport; keepalive 64; }
	server { listen 127.0.0.1:$p; location / { proxy_pass http://u$bport; proxy_http_version 1.1; proxy_set_header Connection \"\"; } }"
	done <<EOF
$(grep -v '^via' "$backends")
EOF
	bench_nginx nginx-proxy 2 "$blocks"
	sleep 0.5
fi

# Each answer is checked once: 200, and the echoes' bodies hold the request's headers.
while read -r name url; do
	curl -sS --max-time 5 -o "$SRV_DIR/body" -w '%{http_code}' -H "@$SRV_DIR/headers" "$url" >"$SRV_DIR/code" ||
		srv_fail "$name: no answer"
	[ "$(cat "$SRV_DIR/code")" = 200 ] || srv_fail "$name: status $(cat "$SRV_DIR/code")"
	case $name in *nginx-return | *nginx-return-cores) ;; *)
		grep -qi '^accept-language: en-GB' "$SRV_DIR/body" || srv_fail "$name: not an echo: $(head -c 200 "$SRV_DIR/body")"
	esac
done <"$targets"

results=$out/http.txt
: >"$results"
echo "wrk, $bench_rounds rounds of ${bench_seconds}s, connections: $conns; answers of $size bytes (en); load at start $(cut -d' ' -f1 /proc/loadavg)"
bench_loop "$results" "$targets" "$conns"
echo
echo "HTTP, wrk with kept connections: requests/s, median of $bench_rounds rounds (lowest-highest), ratio to the floor (one process, or one a core for -cores) or to it via nginx"
{
echo "| conns | contender | requests/s (lowest-highest) | ratio | load |"
echo "|---:|---|---:|---:|---:|"
sort -k2,2n -s "$results" | awk "$bench_stats"'
	{ key = $2 " " $1; if (!(key in seen)) { order[++n] = key; seen[key] = 1 }; r[key] = r[key] " " $3; l[key] = l[key] " " $4 }
	END {
		for (i = 1; i <= n; i++) m[order[i]] = median(r[order[i]])
		for (i = 1; i <= n; i++) {
			split(order[i], k, " ")
			base = (k[2] ~ /^via-nginx:/ ? "via-nginx:" : "") (k[2] ~ /-cores$/ ? "floor-cores" : "floor")
			sorted(r[order[i]], v); c = split(r[order[i]], w, " ")
			printf "| %s | %s | %.0f (%.0f-%.0f) | %.2fx | %s |\n", k[1], k[2], m[order[i]], v[1], v[c],
				m[order[i]] / m[k[1] " " base], median(l[order[i]])
		}
	}'
} | tee "$out/http.md"

# What every copy holds after the load, together.
for name in en en-cores floor floor-cores; do
	bench_memory VmRSS "$name" "$(awk -v n="$name" '$1 == n { print $3 }' "$backends")"
done | tee "$out/http-memory.txt"

# en in one process with $held kept connections, each after one answered request.
if [ "$held" -gt 0 ]; then
	read -r _ eport epid <<EOF
$(awk '$1 == "en"' "$backends")
EOF
	epid=$(ps -o pid= --ppid "$epid" | tr -d ' ' | head -n 1)
	[ -n "$epid" ] || epid=$(awk '$1 == "en" { print $3 }' "$backends")
	python3 - "$eport" "$held" "$epid" <<'EOF' | tee "$out/http-held.txt"
import socket, sys
port, count, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def status():
    d = dict(l.split(":", 1) for l in open(f"/proc/{pid}/status") if ":" in l)
    return d["VmHWM"].strip(), d["VmRSS"].strip()
before = status()
conns = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUser-Agent: held\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
    head, _, body = got.partition(b"\r\n\r\n")
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
    while len(body) < length:
        body += s.recv(65536)
    conns.append(s)
after = status()
print(f"en HTTP, one process, {count} kept connections: before VmRSS {before[1]}; after VmHWM {after[0]}, VmRSS {after[1]}")
EOF
fi
