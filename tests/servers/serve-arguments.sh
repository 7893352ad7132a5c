#!/bin/sh
# scripts/serve serves on a loopback address only, and says so at once for
# any other HOST (tcsh, for one, exports HOST as the machine's name) or a
# PORT that is no port, and a GATEWAY it does not know, before it installs
# or builds anything.
set -eu
if [ $# -ne 1 ]; then
	echo "usage: serve-arguments.sh SERVE" >&2
	exit 2
fi
serve=$1
. "$(dirname "$0")/../tmp.sh"
out=$(mktemp)
tmp_trap 'rm -f "$out"'
failed=0
# HOST PORT GATEWAY WHAT-THE-MESSAGE-NAMES
while read -r host port gateway named; do
	status=0
	env HOST="$host" PORT="$port" GATEWAY="$gateway" sh "$serve" >"$out" 2>&1 </dev/null ||
		status=$?
	if [ $status -ne 2 ] || ! grep -qF -- "\"$named\"" "$out"; then
		echo "FAIL HOST=$host PORT=$port GATEWAY=$gateway: exit $status"
		cat "$out"
		failed=1
	fi
done <<'CASES'
myhost.example.org 8080 cgi myhost.example.org
0.0.0.0 8080 fastcgi 0.0.0.0
192.168.1.10 8080 cgi 192.168.1.10
127.0.0.2 8080 cgi 127.0.0.2
:: 8080 cgi ::
127.0.0.1;true 8080 cgi 127.0.0.1;true
127.0.0.1 http cgi http
127.0.0.1 0 cgi 0
127.0.0.1 65536 cgi 65536
::1 123456 fastcgi 123456
127.0.0.1 8080 scgi scgi
127.0.0.1 8080 https https
127.0.0.1 8080 FastCGI FastCGI
127.0.0.1 8080 fastcgi;true fastcgi;true
CASES
[ $failed -eq 0 ] && echo "ok: scripts/serve refuses what it cannot serve on"
exit $failed
