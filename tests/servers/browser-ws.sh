#!/bin/sh
# A page in headless Chromium opens a WebSocket to en behind one real
# proxy (or, for ws-direct, through the recorder alone), a ws row of
# servers/gateway.sh: ws-page.html, served by the test, sends a text, a
# binary and a 200 KB binary, and closes; the test reads what came back
# through the DevTools protocol. The subprotocol must be the first the
# page offered, the first message the handshake the recorder saw the
# proxy send, each description the frames it decoded, each echo what the
# page sent, and the close its own code and reason. What the browser sent
# is printed as notes. CHROMIUM names the browser; by default the
# chromium on PATH.
set -eu
export LC_ALL=C

usage="usage: browser-ws.sh SETUP EN RECORDER  (SETUP: a ws row of servers/gateway.sh)"
[ $# -eq 3 ] || { echo "$usage" >&2; exit 2; }
setup=$1 en=$2 recorder=$3
here=$(cd "$(dirname "$0")" && pwd)
SRV_LIB=$here/../../servers
. "$SRV_LIB/lib.sh"
. "$SRV_LIB/gateway.sh"
gw_row "$setup" && [ "$GW_PROTOCOL" = ws ] || { echo "$usage" >&2; exit 2; }
chromium=${CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$chromium" ] || {
	echo "skipped: no chromium on PATH (scripts/need browser installs it, or set CHROMIUM)"
	exit 77
}
gw_need
python=/usr/bin/python3
"$python" -c 'import websockets' 2>/dev/null || {
	echo "skipped: no Python module websockets on this machine (scripts/need proxy installs it)"
	exit 77
}

gw_check_start "$setup" "$en" "$recorder"
fail() {
	echo "FAIL $setup, chromium: $*"
	failed=1
}

# The page, from a server of the test's own, on an origin apart from
# en's and the proxy's.
cp "$here/ws-page.html" "$SRV_ROOT/ws.html"
chmod 644 "$SRV_ROOT/ws.html"
for _try in 1 2 3 4 5; do
	page=127.0.0.1:$(srv_random_port)
	srv_spawn "$SRV_DIR/log/page.log" "$python" -m http.server -b "${page%:*}" -d "$SRV_ROOT" "${page#*:}"
	_tries=0
	while srv_alive "$SRV_PID" && [ $_tries -lt 100 ] &&
		! curl -sf --max-time 2 -o /dev/null "http://$page/ws.html"; do
		sleep 0.05
		_tries=$((_tries + 1))
	done
	! curl -sf --max-time 2 -o /dev/null "http://$page/ws.html" || break
done

# As browser.sh runs it: nothing reaches out, a profile and HOME of its
# own, and no sandbox for root alone.
web=$SRV_DIR/chromium
mkdir "$web" "$web/profile"
set -- --headless --disable-gpu --disable-quic --no-first-run \
	--disable-background-networking --disable-component-update --disable-sync \
	--no-proxy-server --user-data-dir="$web/profile" --remote-debugging-port=0
[ "$(id -u)" -ne 0 ] || set -- "$@" --no-sandbox
srv_spawn "$web/stderr" env HOME="$web" "$chromium" "$@" about:blank
url=ws://${SRV_URL#http://}/ws?client=chromium
timeout 90 "$python" "$here/cdp.py" "$web/profile" "http://$page/ws.html#$url" >"$out/said" 2>"$out/cdp.err" ||
	{ fail "no answer from the page: $(tail -n 3 "$out/cdp.err")"; tail -n 5 "$web/stderr"; }

mkdir "$out/decoded"
"$GW_RECORDER" --decode ws "$GW_JOURNAL" "$out/decoded" >"$out/summary" 2>&1 ||
	fail "the recorder's decoder refused the journal"
# Text where the handshake, its PROXY header first, is UTF-8; a version
# 2 header is, where its addresses' and ports' bytes happen to be.
first=binary
! iconv -f UTF-8 -t UTF-8 "$out/decoded/1" >/dev/null 2>&1 || first=text
# said N: line N of what the page said, its last word base64-decoded.
said() {
	sed -n "$1p" "$out/said" | awk '{ print $NF }' | base64 -d
}
[ "$(sed -n 1p "$out/said")" = "protocol chat" ] || fail "subprotocol: $(sed -n 1p "$out/said")"
[ "$(sed -n 2p "$out/said" | cut -d' ' -f2)" = $first ] || fail "the first message is not $first"
said 2 | cmp -s - "$out/decoded/1" || fail "the first message is not the handshake the proxy sent"
for m in 1 2 3; do
	want="$m text $(echo 'text binary binary' | cut -d' ' -f"$m") same"
	got=$(sed -n "$((m + 2))p" "$out/said" | cut -d' ' -f1-4)
	[ "$got" = "$want" ] || fail "message $m: $got"
	said $((m + 2)) | cmp -s - "$out/decoded/1.$m" || {
		fail "message $m's description is not its frames as the proxy sent them"
		said $((m + 2)) | diff "$out/decoded/1.$m" - | head -10
	}
done
[ "$(sed -n 6p "$out/said")" = "close 4000 bye" ] || fail "$(sed -n 6p "$out/said")"
# What Chromium sent, as en saw it: the fields it offered, and how it
# framed the messages.
echo "note: $setup, chromium: $(tr -d '\r' <"$out/decoded/1" | grep -ai '^sec-websocket-extensions:' || echo 'no extension offered')"
echo "note: $setup, chromium: frames to en: $(cut -d, -f1,3- "$out/decoded/1.frames" 2>/dev/null | tr '\n' ';')"

[ $failed -eq 0 ] || { echo "the page said:"; cut -c1-200 "$out/said"; }
[ $failed -eq 0 ] && echo "ok: $setup, chromium ($(tail -n 1 "$out/summary"))"
exit $failed
