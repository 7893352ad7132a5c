#!/bin/sh
# Holds the recorder's HTTP/2 decoder, which the proxy tests trust to say
# what a proxy sent, against requests whose every field is known: sent
# by the tests' HTTP/2 client through the recorder to a stand-in backend
# that answers 200 and shows nothing, they must decode to those fields,
# in their order, with their trailers, their DATA bytes and the fields the
# client sent never indexed.
set -eu
export LC_ALL=C
[ $# -eq 1 ] || { echo "usage: recorder-h2.sh RECORDER" >&2; exit 2; }
recorder=$1
here=$(cd "$(dirname "$0")" && pwd)
SRV_LIB=$here/../../servers
. "$SRV_LIB/lib.sh"
. "$SRV_LIB/gateway.sh"
python=/usr/bin/python3
"$python" -c 'import h2' 2>/dev/null || {
	echo "skipped: no Python module h2 on this machine (scripts/need proxy installs it)"
	exit 77
}
"$recorder" --decode h2 /dev/null /tmp >/dev/null 2>&1 || {
	echo "skipped: the recorder was built without nghttp2 (scripts/need proxy installs libnghttp2-dev)"
	exit 77
}

srv_init
GW=$SRV_DIR GW_RECORDER=$recorder GW_JOURNAL=$SRV_DIR/journal GW_FRONT=tcp
gw_recorder -- "$here/h2-backend.py"
url=http://$GW_FRONT/r
printf 'a=1&b=2' >"$SRV_DIR/seven"
head -c 100000 /dev/zero | tr '\0' X >"$SRV_DIR/100k"
failed=0

# Each case: its name, the client's arguments, and then the listing the
# decoder must give, CRLFs added, up to a line "."; the summary's DATA
# frames, DATA bytes and flags on the line after it.
n=0
while IFS= read -r name; do
	IFS= read -r args
	: >"$SRV_DIR/want"
	while IFS= read -r line && [ "$line" != . ]; do
		[ "$line" != ":authority: @FRONT@" ] || line=":authority: $GW_FRONT"
		[ "$line" != "x-large: @100K@" ] || line="x-large: $(cat "$SRV_DIR/100k")"
		printf '%s\r\n' "$line" >>"$SRV_DIR/want"
	done
	IFS= read -r summary
	n=$((n + 1))
	eval "set -- $args"
	"$python" "$here/h2-client.py" "$url" /dev/null "$@" >/dev/null || {
		echo "FAIL $name: the client failed"
		failed=1
	}
	rm -rf "$SRV_DIR/decoded"
	mkdir "$SRV_DIR/decoded"
	"$recorder" --decode h2 "$GW_JOURNAL" "$SRV_DIR/decoded" >"$SRV_DIR/summary" || {
		echo "FAIL $name: the decoder refused the journal"
		failed=1
	}
	if ! cmp -s "$SRV_DIR/want" "$SRV_DIR/decoded/$n"; then
		echo "FAIL $name: decoded otherwise"
		diff "$SRV_DIR/want" "$SRV_DIR/decoded/$n" || true
		failed=1
	fi
	got=$(awk -v n="$n" '$1 == n { print $4, $5, $6 }' "$SRV_DIR/summary")
	[ "$got" = "$summary" ] || { echo "FAIL $name: summary $got, not $summary"; failed=1; }
done <<'CASES'
odd order, crumbs, never-indexed
-H ':path: /odd' -H ':authority: x' -H ':scheme: http' -H ':method: GET' -N 'cookie: a=1' -H 'x-z: 1' -H 'cookie: b=2' -N 'authorization: Basic eDp5'
:path: /odd
:authority: x
:scheme: http
:method: GET
cookie: a=1
x-z: 1
cookie: b=2
authorization: Basic eDp5


.
0 0 never-indexed:cookie,never-indexed:authorization
a body and trailers
--data "$SRV_DIR/seven" -H 'x-a: 1' --trailer 'x-checksum: abc' --trailer 'x-more: 2'
:method: POST
:scheme: http
:authority: @FRONT@
:path: /r
x-a: 1

x-checksum: abc
x-more: 2

.
1 7 largest-data:7,trailers
padded DATA, a value nghttp2 holds too long, plain, across CONTINUATION frames
--data "$SRV_DIR/seven" --pad 9 --plain -H 'x-a: 1' -F "x-large: $SRV_DIR/100k" -H 'x-b: 2'
:method: POST
:scheme: http
:authority: @FRONT@
:path: /r
x-a: 1
x-large: @100K@
x-b: 2


.
1 7 continuation:6,largest-data:17,padded
CASES

[ $failed -eq 0 ] && echo "ok: the recorder decodes HTTP/2 as it was sent"
exit $failed
