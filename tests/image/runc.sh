#!/bin/sh
# Runs the container image of this machine's architecture, made by
# scripts/image of EN and EN_LISTEN, under runc as its config says:
# unpacked by umoci from what skopeo takes out of the archive, as user
# 65534 with no capability, no new privileges and a read-only root, in a
# network namespace of its own with only its loopback. There it must
# answer HTTP on port 8080 with the request's head as curl sent it, and
# FastCGI from nginx with the parameters nginx was told to send, write
# nothing to its standard output, and end with status 0 within 5 s of
# runc's TERM.
set -eu
if [ $# -ne 2 ]; then
	echo "usage: runc.sh EN EN_LISTEN" >&2
	exit 2
fi
en=$1 en_listen=$2
tree=$(cd "$(dirname "$0")/../.." && pwd)
PATH=$PATH:/usr/sbin:/sbin
skip() {
	echo "skipped: $*"
	exit 77
}
[ "$(id -u)" -eq 0 ] || skip "runc runs containers as root here, and this is not root"
for tool in runc umoci skopeo jq curl nginx ip git; do
	command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/need image)"
done
arch=$(dpkg --print-architecture)

id=en-image-$$
netns=
nginx=
runc_pid=
tmp_stop() {
	runc --root "$dir/runc" delete -f "$id" >/dev/null 2>&1 || true
	for pid in $runc_pid $nginx; do
		kill "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
	done
	[ -z "$netns" ] || ip netns delete "$netns" 2>/dev/null || true
}
tmp_name=image-runc
. "$tree/tests/tmp.sh"
fail() {
	echo "runc.sh: $*" >&2
	[ ! -s "$dir/stderr" ] || { echo "the container's standard error:" >&2; cat "$dir/stderr" >&2; }
	exit 1
}

mkdir "$dir/bin"
cp "$en" "$dir/bin/en"
cp "$en_listen" "$dir/bin/en-listen"
"$tree/scripts/image" "$dir/en-oci.tar" "$arch=$dir/bin" >/dev/null
skopeo copy -q "oci-archive:$dir/en-oci.tar" "oci:$dir/oci:en" >/dev/null
umoci unpack --image "$dir/oci:en" "$dir/bundle" >/dev/null
# umoci gives the image's user, entrypoint and ports; the rest is how
# the image is meant to be run: nothing given that en does not need.
jq --arg netns "/run/netns/$id" '
	.process.terminal = false
	| .process.capabilities = {bounding: [], effective: [], inheritable: [], permitted: [], ambient: []}
	| .process.noNewPrivileges = true
	| .root.readonly = true
	| .linux.namespaces |= map(if .type == "network" then .path = $netns else . end)' \
	"$dir/bundle/config.json" >"$dir/config.json"
mv "$dir/config.json" "$dir/bundle/config.json"
[ "$(jq -c '[.process.user.uid, .process.user.gid, .process.args]' "$dir/bundle/config.json")" = '[65534,65534,["/en-listen","[::]:8080"]]' ] ||
	fail "umoci made the image's user and entrypoint into $(jq -c .process "$dir/bundle/config.json")"

ip netns add "$id" 2>"$dir/log" || skip "no network namespace can be made here: $(cat "$dir/log")"
netns=$id
inside() { nsenter --net="/run/netns/$id" "$@"; }
inside ip link set lo up

runc --root "$dir/runc" run --bundle "$dir/bundle" "$id" </dev/null >"$dir/stdout" 2>"$dir/stderr" &
runc_pid=$!
# runc has ended once it is a zombie, or gone: the shell may have reaped
# it already, and keeps its status for the wait.
ended() {
	state=$(cut -d' ' -f3 "/proc/$runc_pid/stat" 2>/dev/null) || state=
	[ -z "$state" ] || [ "$state" = Z ]
}
tries=0
until inside curl -s -o /dev/null "http://127.0.0.1:8080/"; do
	if ended; then
		# runc's own complaint, before any program of the image ran, is
		# this machine's: the container could not be made here.
		if grep -q 'runc run failed' "$dir/stderr" && ! grep -q 'exec:' "$dir/stderr"; then
			skip "runc cannot run a container here: $(cat "$dir/stderr")"
		fi
		fail "the container ended before it answered"
	fi
	tries=$((tries + 1))
	[ "$tries" -lt 100 ] || fail "nothing answered on the container's port 8080 within 10 s"
	sleep 0.1
done

# en-listen stays as the container's first process, to pass the stop
# signal on, with a copy of en for each processor; all of them with
# nobody's ids and nothing else.
pid=$(runc --root "$dir/runc" state "$id" | jq -r .pid)
runc --root "$dir/runc" ps --format json "$id" | jq -r '.[]' >"$dir/pids"
programs=
for p in $(cat "$dir/pids"); do
	programs="$programs $(readlink "/proc/$p/exe")"
	status=$(grep -E '^(Uid|Gid|Groups|CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs):' "/proc/$p/status" | tr -s '\t ' ' ')
	[ "$status" = "Uid: 65534 65534 65534 65534
Gid: 65534 65534 65534 65534
Groups: 
CapInh: 0000000000000000
CapPrm: 0000000000000000
CapEff: 0000000000000000
CapBnd: 0000000000000000
CapAmb: 0000000000000000
NoNewPrivs: 1" ] || fail "$(readlink "/proc/$p/exe") runs with $status"
done
[ "$(readlink "/proc/$pid/exe")" = /en-listen ] || fail "the container's first process is $(readlink "/proc/$pid/exe"), not /en-listen"
copies=$(echo "$programs" | tr ' ' '\n' | grep -c '^/en$') || true
[ "$copies" -ge 1 ] && [ "$(echo "$programs" | wc -w)" -eq $((copies + 1)) ] ||
	fail "the container runs$programs: /en-listen and copies of /en alone"

# HTTP: the body is the head curl sent, which its trace shows line by
# line (each line's end made CRLF again, as sent).
inside curl -sS -v -H 'X-Probe: a=b, c' -o "$dir/body" 'http://127.0.0.1:8080/?q=caf%C3%A9' 2>"$dir/trace" ||
	fail "curl failed: $(cat "$dir/trace")"
sed -n 's/^> //p' "$dir/trace" | tr -d '\r' | sed 's/$/\r/' >"$dir/head"
grep -q '^X-Probe: a=b, c' "$dir/head" || fail "curl's trace shows no head: $(cat "$dir/trace")"
cmp "$dir/head" "$dir/body" || fail "the answer is not the head curl sent:
$(cat "$dir/body")"

# FastCGI: nginx passes exactly these parameters, and no header, so
# that they are all of en's listing.
mkdir "$dir/nginx"
cat >"$dir/nginx.conf" <<EOF
pid $dir/nginx.pid;
error_log $dir/nginx.log;
events {}
http {
    access_log off;
    client_body_temp_path $dir/nginx/body;
    fastcgi_temp_path $dir/nginx/fastcgi;
    proxy_temp_path $dir/nginx/proxy;
    scgi_temp_path $dir/nginx/scgi;
    uwsgi_temp_path $dir/nginx/uwsgi;
    server {
        listen 127.0.0.1:8081;
        location / {
            fastcgi_pass 127.0.0.1:8080;
            fastcgi_pass_request_headers off;
            fastcgi_param REQUEST_METHOD \$request_method;
            fastcgi_param REQUEST_URI \$request_uri;
            fastcgi_param SERVER_PROTOCOL \$server_protocol;
            fastcgi_param EN_PROBE "a=b c";
        }
    }
}
EOF
nsenter --net="/run/netns/$id" nginx -p "$dir/nginx" -c "$dir/nginx.conf" -e "$dir/nginx.log" \
	-g 'daemon off; master_process off;' </dev/null >"$dir/nginx.out" 2>&1 &
nginx=$!
tries=0
until inside curl -s -o "$dir/listing" 'http://127.0.0.1:8081/fcgi?x=1'; do
	kill -0 "$nginx" 2>/dev/null || fail "nginx did not start: $(cat "$dir/nginx.out" "$dir/nginx.log" 2>/dev/null)"
	tries=$((tries + 1))
	[ "$tries" -lt 100 ] || fail "nginx did not answer within 10 s"
	sleep 0.1
done
printf 'REQUEST_METHOD=GET\nREQUEST_URI=/fcgi?x=1\nSERVER_PROTOCOL=HTTP/1.1\nEN_PROBE=a=b c\n' >"$dir/want"
cmp "$dir/want" "$dir/listing" || fail "through nginx's FastCGI en listed:
$(cat "$dir/listing")"

# TERM from runc ends en with status 0, within the 5 s that runtimes
# give before they kill.
runc --root "$dir/runc" kill "$id" TERM
tries=0
until ended; do
	tries=$((tries + 1))
	[ "$tries" -lt 50 ] || fail "the container still runs 5 s after TERM"
	sleep 0.1
done
code=0
wait "$runc_pid" || code=$?
runc_pid=
[ "$code" -eq 0 ] || fail "the container ended with status $code after TERM"
[ ! -s "$dir/stdout" ] || fail "the container wrote to its standard output: $(cat "$dir/stdout")"
echo "$arch image under runc $(runc --version | sed -n 's/^runc version //p'): HTTP head and FastCGI listing on 8080 as 65534:65534 without capabilities, status 0 on TERM, nothing on stdout"
