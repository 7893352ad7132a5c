#!/bin/sh
# A page in headless Chromium, and in Firefox where Debian's firefox-esr
# is here, opens a WebSocket to en behind one real proxy (or, for
# ws-direct, through the recorder alone), a ws row of
# servers/gateway.sh: ws-page.html, served by the test, sends a text, a
# binary and a 200 KB binary, and closes; the test reads what came back
# through the browser's remote protocol (DevTools, WebDriver BiDi). The
# subprotocol must be the first the page offered, the first message the
# handshake the recorder saw the proxy send, each description the frames
# it decoded, each echo what the page sent, and the close its own code
# and reason. What the browser sent is printed as notes. CHROMIUM names
# Chromium; by default the chromium on PATH.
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
	echo "FAIL $setup, $b: $*"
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

# browse BROWSER N: the page in BROWSER, whose WebSocket is the journal's
# connection N.
browse() {
	b=$1 n=$2
	web=$SRV_DIR/$b
	mkdir "$web" "$web/profile"
	case $b in
	# As browser.sh runs it: nothing reaches out, a profile and HOME of
	# its own, and no sandbox for root alone.
	chromium)
		set -- "$chromium" --headless --disable-gpu --disable-quic --no-first-run \
			--disable-background-networking --disable-component-update --disable-sync \
			--no-proxy-server --user-data-dir="$web/profile" --remote-debugging-port=0
		[ "$(id -u)" -ne 0 ] || set -- "$@" --no-sandbox
		where=$web/profile
		;;
	firefox)
		set -- "$firefox" --headless --no-remote --profile "$web/profile" --remote-debugging-port=0
		where=$web/stderr
		;;
	esac
	srv_spawn "$web/stderr" env HOME="$web" "$@" about:blank
	url=ws://${SRV_URL#http://}/ws?client=$b
	timeout 90 "$python" "$here/page-result.py" "$b" "$where" "http://$page/ws.html#$url" \
		>"$out/$b.said" 2>"$out/$b.err" ||
		{ fail "no answer from the page: $(tail -n 3 "$out/$b.err")"; tail -n 5 "$web/stderr"; }

	rm -rf "$out/decoded"
	mkdir "$out/decoded"
	"$GW_RECORDER" --decode ws "$GW_JOURNAL" "$out/decoded" >"$out/summary" 2>&1 ||
		fail "the recorder's decoder refused the journal"
	first=$(gw_ws_first "$out/decoded/$n")
	[ "$(said 1 "")" = "protocol chat" ] || fail "subprotocol: $(said 1 "")"
	[ "$(said 2 "" | cut -d' ' -f2)" = $first ] || fail "the first message is not $first"
	said 2 | cmp -s - "$out/decoded/$n" || fail "the first message is not the handshake the proxy sent"
	for m in 1 2 3; do
		want="$m text $(echo 'text binary binary' | cut -d' ' -f"$m") same"
		got=$(said $((m + 2)) "" | cut -d' ' -f1-4)
		[ "$got" = "$want" ] || fail "message $m: $got"
		said $((m + 2)) | cmp -s - "$out/decoded/$n.$m" || {
			fail "message $m's description is not its frames as the proxy sent them"
			said $((m + 2)) | diff "$out/decoded/$n.$m" - | head -10
		}
	done
	[ "$(said 6 "")" = "close 4000 bye" ] || fail "$(said 6 "")"
	# What the browser sent, as en saw it: the extension it offered, and
	# how it framed the messages.
	echo "note: $setup, $b: $(tr -d '\r' <"$out/decoded/$n" | grep -ai '^sec-websocket-extensions:' ||
		echo 'no extension offered')"
	echo "note: $setup, $b: frames to en: $(cut -d, -f1,3- "$out/decoded/$n.frames" 2>/dev/null | tr '\n' ';')"
	[ $failed -eq 0 ] || { echo "the page said:"; cut -c1-200 "$out/$b.said"; }
}

# said N [-]: line N of what the page said in $b, its last word
# base64-decoded unless the second argument is empty.
said() {
	if [ $# -eq 2 ]; then
		sed -n "$1p" "$out/$b.said"
	else
		sed -n "$1p" "$out/$b.said" | awk '{ print $NF }' | base64 -d
	fi
}

browsers=chromium
firefox=$(command -v firefox-esr || command -v firefox || true)
if [ -n "$firefox" ]; then
	browsers="chromium firefox"
else
	echo "note: $setup: no firefox-esr here, so Chromium alone (apt-get install firefox-esr adds it)"
fi
n=0
for b in $browsers; do
	n=$((n + 1))
	browse "$b" "$n"
done

[ $failed -eq 0 ] && echo "ok: $setup, $browsers ($(tail -n 1 "$out/summary"))"
exit $failed
