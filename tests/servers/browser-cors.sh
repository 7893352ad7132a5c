#!/bin/sh
# A page in headless Chromium, on an origin of its own, fetches from en
# with a header of its own, so that a preflight comes first: with
# EN_CORS=1 (what en-listen --cors hands its copies) the page reads the
# answer, en's own En-Peer among it, and its body is the GET as the
# browser sent it; without it the browser withholds the answer. CHROMIUM
# names Chromium; by default the chromium on PATH.
#
#   browser-cors.sh EN
set -eu
usage="usage: browser-cors.sh EN"
[ $# -eq 1 ] || { echo "$usage" >&2; exit 2; }
en=$1
here=$(cd "$(dirname "$0")" && pwd)
SRV_LIB=$here/../../servers
. "$SRV_LIB/lib.sh"
SRV_NEED_GROUP=browser
chromium=${CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$chromium" ] || {
	echo "skipped: no chromium on PATH (scripts/need browser installs it, or set CHROMIUM)"
	exit 77
}
python=/usr/bin/python3
"$python" -c 'import websockets' 2>/dev/null || {
	echo "skipped: no Python module websockets on this machine (scripts/need proxy installs it)"
	exit 77
}
srv_need curl
srv_init
failed=0
fail() {
	echo "FAIL browser-cors, $what: $*"
	failed=1
}

# up PORT: waits until something answers there.
up() {
	_tries=0
	until curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/"; do
		[ $_tries -lt 100 ] || srv_fail "nothing answered on 127.0.0.1:$1"
		sleep 0.05
		_tries=$((_tries + 1))
	done
}

# The page, from a server of the test's own: another origin than en's.
mkdir -p "$SRV_ROOT"
cp "$here/cors-page.html" "$SRV_ROOT/cors.html"
page=$(srv_random_port)
srv_spawn "$SRV_DIR/log/page.log" "$python" -m http.server -b 127.0.0.1 -d "$SRV_ROOT" "$page"
up "$page"

# page WHAT CORS: the page against en on a socket of its own, EN_CORS=CORS;
# what the page said is in $SRV_DIR/WHAT.
page() {
	what=$1
	port=$(srv_random_port)
	srv_en "$SRV_DIR/log/en-$1.log" "$port" "$en" EN_CORS="$2"
	web=$SRV_DIR/chromium-$1
	mkdir -p "$web/profile"
	set -- "$chromium" --headless --disable-gpu --disable-quic --no-first-run \
		--disable-background-networking --disable-component-update --disable-sync \
		--no-proxy-server --user-data-dir="$web/profile" --remote-debugging-port=0
	[ "$(id -u)" -ne 0 ] || set -- "$@" --no-sandbox
	srv_spawn "$web/stderr" env HOME="$web" "$@" about:blank
	timeout 90 "$python" "$here/page-result.py" chromium "$web/profile" \
		"http://127.0.0.1:$page/cors.html#http://127.0.0.1:$port/cors?x=1" >"$SRV_DIR/$what" 2>"$SRV_DIR/$what.err" ||
		fail "no answer from the page: $(tail -n 3 "$SRV_DIR/$what.err")"
}

page on 1
head -n 2 "$SRV_DIR/on" | tr '\n' ' ' | grep -qx 'status 200 peer read ' ||
	fail "the page could not read the answer: $(head -n 3 "$SRV_DIR/on")"
sed -n 3p "$SRV_DIR/on" | grep -q '^GET /cors?x=1 HTTP/1.1' || fail "not the GET: $(sed -n 3p "$SRV_DIR/on")"
grep -qi "^X-Probe: from a page" "$SRV_DIR/on" || fail "not the page's own header"
grep -qi "^Origin: http://127.0.0.1:$page" "$SRV_DIR/on" || fail "not the page's origin"

page off ""
grep -q '^error TypeError' "$SRV_DIR/off" || fail "the browser let the page read it: $(head -n 2 "$SRV_DIR/off")"

srv_stop
[ "$failed" -eq 0 ] || exit 1
echo "browser-cors: read with EN_CORS=1, withheld without"
