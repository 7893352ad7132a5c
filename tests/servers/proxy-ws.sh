#!/bin/sh
# Opens WebSockets to en behind one real proxy (or, for ws-direct, with
# none), with a recorder between the proxy and en and, where there is a
# proxy, another between the client and the proxy; each client
# (python3-websockets, and node's ws where Debian's node-ws is here)
# sends a text, a binary, a 200 KB binary, a text in three fragments, a
# ping and a close. en's first message must be, byte for byte, the
# handshake the recorder saw the proxy send, after its PROXY header where
# the table names one; each message's description must be the frames the
# recorder decoded, and its echo their payload; the ping must get its
# pong and the close its code and reason. What the proxy did to the
# handshake and to the frames, against what the client sent, is printed
# as notes. Then the logs must hold no error.
set -eu
export LC_ALL=C

usage="usage: proxy-ws.sh SETUP EN RECORDER  (SETUP: a ws row of servers/gateway.sh)"
[ $# -eq 3 ] || { echo "$usage" >&2; exit 2; }
setup=$1 en=$2 recorder=$3
here=$(cd "$(dirname "$0")" && pwd)
SRV_LIB=$here/../../servers
. "$SRV_LIB/lib.sh"
. "$SRV_LIB/gateway.sh"
gw_row "$setup" && [ "$GW_PROTOCOL" = ws ] || { echo "$usage" >&2; exit 2; }
gw_need
# Debian's Python, whatever python3 a PATH names.
python=/usr/bin/python3
"$python" -c 'import websockets' 2>/dev/null || {
	echo "skipped: no Python module websockets on this machine (scripts/need proxy installs it)"
	exit 77
}
# Debian's node-ws, where it and node are here; without them, that client
# alone is left out, and the test says so.
clients=python
if command -v node >/dev/null && [ -f /usr/share/nodejs/ws/package.json ]; then
	clients="python node"
else
	echo "note: $setup: no node or no Debian node-ws here, so no node client (scripts/need proxy installs them)"
fi

GW_ASKED_AS=127.0.0.1:$(srv_random_port)
gw_check_start "$setup" "$en" "$recorder"
fail() {
	echo "FAIL $setup, $what: $*"
	failed=1
}

gw_client_recorder
url=ws://${GW_CLIENT_URL#http://}
client_journal=$GW_CLIENT_JOURNAL

# decode JOURNAL DIR: the journal as the recorder's decoder reads it.
decode() {
	rm -rf "$2"
	mkdir "$2"
	"$GW_RECORDER" --decode ws "$1" "$2" >"$2.summary" ||
		fail "the recorder's decoder refused $1"
}

# The fields of a handshake's head, one a line, without its request line,
# its CRs and its PROXY header; with -i, their names in lowercase.
fields() {
	_lower=cat
	[ "$1" != -i ] || { _lower="awk -F: -v OFS=: {\$1=tolower(\$1)}1"; shift; }
	tr -d '\r' <"$1" | sed -n '/GET /,$p' | sed '1d; /^$/d' | $_lower
}

# What the proxy did, against what the client sent: fields added and
# dropped from the handshake, and whether each frame came as it was sent.
compare() {
	_c=$out/client/$c _e=$out/decoded/$c
	fields -i "$_c" | sort >"$out/sent.fields"
	fields -i "$_e" | sort >"$out/got.fields"
	_added=$(comm -13 "$out/sent.fields" "$out/got.fields" | sed 's/^/+ /' | tr '\n' ';')
	_dropped=$(comm -23 "$out/sent.fields" "$out/got.fields" | sed 's/^/- /' | tr '\n' ';')
	echo "note: $setup, $client: handshake: ${_added:-nothing added;} ${_dropped:-nothing dropped;}"
	fields "$_c" >"$out/sent.head"
	_case=$(fields "$_e" | awk -F: 'NR == FNR { sent[tolower($1)] = $1; next }
		tolower($1) in sent && sent[tolower($1)] != $1 { printf "%s%s as %s", sep, sent[tolower($1)], $1; sep = ", " }' \
		"$out/sent.head" -)
	echo "note: $setup, $client: names: ${_case:-in the case sent}"
	echo "note: $setup, $client: request line: $(tr -d '\r' <"$_e" | grep -ao 'GET .*' | head -n 1)"
	sed 's/mask [0-9a-f]*/mask/' "$_c.frames" >"$out/sent.unmasked"
	sed 's/mask [0-9a-f]*/mask/' "$_e.frames" >"$out/got.unmasked"
	if cmp -s "$_c.frames" "$_e.frames"; then
		_frames="each frame as sent, masking keys included"
	elif cmp -s "$out/sent.unmasked" "$out/got.unmasked"; then
		_frames="each frame as sent, re-masked"
	else
		_frames="re-framed: $(wc -l <"$_c.frames") frames sent, $(wc -l <"$_e.frames") to en"
		diff "$_c.frames" "$_e.frames" | head -20
	fi
	echo "note: $setup, $client: frames: $_frames"
}

c=0
for client in $clients; do
	what="$client client"
	c=$((c + 1))
	got=$out/$client
	mkdir "$got"
	case $client in
	python) set -- "$python" "$here/ws-client.py" ;;
	node) set -- env NODE_PATH=/usr/share/nodejs node "$here/ws-client.js" ;;
	esac
	timeout 60 "$@" "$url/ws?client=$client" "$got" >"$got.said" 2>&1 ||
		fail "the client failed: $(tail -n 5 "$got.said")"
	decode "$GW_JOURNAL" "$out/decoded"
	first=$(gw_ws_first "$out/decoded/$c")
	cat >"$out/want.said" <<-EOF
	chat
	first $first
	1 text text same
	2 text binary same
	3 text binary same
	4 text text same
	pong
	close 4000 bye
	EOF
	diff "$out/want.said" "$got.said" || fail "the client saw otherwise"
	[ "$(awk -v c="$c" '$1 == "connection" && $2 == c { print $7 }' "$out/decoded.summary")" = 4 ] ||
		{ fail "en's journal holds no connection $c of 4 messages"; continue; }
	cmp -s "$got/first" "$out/decoded/$c" ||
		fail "the first message is not the handshake the proxy sent"
	for m in 1 2 3 4; do
		cmp -s "$got/$m.lines" "$out/decoded/$c.$m" || {
			fail "message $m's description is not its frames as the proxy sent them"
			diff "$out/decoded/$c.$m" "$got/$m.lines" | head -10
		}
		cmp -s "$got/$m.echo" "$out/decoded/$c.$m.payload" ||
			fail "message $m's echo is not its payload as the proxy sent it"
	done
	case $GW_HEADER in
	none) ! head -n 1 "$got/first" | grep -q '^PROXY ' ||
		fail "a PROXY header, where the table names none" ;;
	v2) [ "$(od -An -tx1 -N14 "$got/first" | tr -d ' \n')" = 0d0a0d0a000d0a515549540a2111 ] ||
		fail "the first message does not open with a version 2 header" ;;
	esac
	if [ "$GW_SERVER" != none ]; then
		decode "$client_journal" "$out/client"
		compare
	fi
done

srv_stop
what=logs
noise='^(client-)?recorder\.log: recorder: listening|\[(notice|info)\]|:notice\] |NOTICE|"level":"(info|warn)"'
noise="$noise|^haproxy-error\.log: \[WARNING\]|) server (started|stopped)|^h2o\.log: \[INFO\]"
noise="$noise|^h2o-error\.log: h2o server \(pid:[0-9]+\) is ready to serve requests$"
# Traffic Server tells where it runs from.
noise="$noise|^trafficserver-error\.log: (NOTE: using command line path as RUNROOT|Traffic Server [0-9.]+ |traffic_server: using root directory )"
# Varnish tells how it starts and stops, and calls the stop an error.
noise="$noise|^varnish-error\.log: ((Debug|Info): |Child launched OK$|Error: Manager got SIGTERM$|Error: Child \([0-9]+\) died signal=15$)"
srv_log_lines | grep -Ev -- "$noise" >"$out/errors" || true
[ ! -s "$out/errors" ] || { fail "errors logged"; cut -c1-300 "$out/errors"; }

[ $failed -eq 0 ] && echo "ok: $setup ($(tail -n 1 "$out/decoded.summary"))"
exit $failed
