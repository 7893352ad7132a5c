#!/bin/sh
# What a user's browser shows at en's address when the environment holds
# markup and a script: lighttpd hands en a value with both, and headless
# Chromium must show it as text in its plain-text view, with nothing parsed
# and nothing run. CHROMIUM names the browser; by default the chromium on
# PATH.
set -eu
if [ $# -ne 1 ]; then
	echo "usage: browser.sh EN" >&2
	exit 2
fi

chromium=${CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$chromium" ] || {
	echo "skipped: no chromium on PATH (scripts/need browser installs it, or set CHROMIUM)"
	exit 77
}
SRV_LIB=$(dirname "$0")/../../servers
. "$SRV_LIB/lib.sh"
srv_need curl lighttpd
srv_init
srv_site "$1"

# Were the value parsed as HTML, the script would retitle the page and add
# an element, and the bold text would be an element of its own.
markup="<b id='en-markup'>bold</b><script>document.title='en-script-ran';document.body.appendChild(document.createElement('p')).id='en-script-ran'</script>"
srv_lighttpd 'server.modules += ("mod_setenv")' \
	"setenv.add-environment = (\"EN_MARKUP\" => \"$markup\")"

# The flags keep a browser on a closed network from reaching out, also
# through a proxy that the user's shell may name, and a
# new profile and HOME keep this run apart from any other and leave
# nothing behind; the sandbox cannot start as root, so only root goes
# without it.
web=$SRV_DIR/chromium
mkdir "$web" "$web/profile"
set -- --headless --disable-gpu --disable-quic --no-first-run \
	--disable-background-networking --disable-component-update --disable-sync \
	--no-proxy-server \
	--user-data-dir="$web/profile"
[ "$(id -u)" -ne 0 ] || set -- "$@" --no-sandbox
echo "browser: $chromium --dump-dom $SRV_URL"
# In a group of its own, so that the clean-up stops every process it
# forks, also when this script is stopped while it runs.
dom=$web/dom
srv_spawn "$dom" sh -c 'exec "$@" 2>"$0"' "$web/stderr" \
	env HOME="$web" timeout 60 "$chromium" "$@" --dump-dom "$SRV_URL"
status=0
wait "$SRV_PID" || status=$?
if [ "$status" -ne 0 ]; then
	tail -n 20 "$web/stderr" >&2
	[ "$status" -ne 124 ] || srv_fail "chromium did not finish within 60 s"
	srv_fail "chromium failed (exit $status)"
fi

escaped=$(printf '%s\n' "$markup" | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g')
problems=
problem() {
	problems="$problems  $1
"
}
# The listing is one <pre>, and the value a line of text inside it.
[ "$(grep -o '<pre' "$dom" | wc -l)" -eq 1 ] &&
	grep -q '</pre></body></html>$' "$dom" ||
	problem "the page is not one <pre> of text"
awk -v line="EN_MARKUP=$escaped" '
	/<pre/ { inside = 1 }
	inside && index($0, line) { found = 1 }
	/<\/pre>/ { inside = 0 }
	END { exit !found }' "$dom" ||
	problem "the markup is not shown as text inside the <pre>"
! grep -qi '<script' "$dom" || problem "the page has a script element"
! grep -q 'id="en-markup"' "$dom" || problem "the markup became an element"
! grep -q -e '<title>' -e 'id="en-script-ran"' "$dom" || problem "the script ran"
if [ -n "$problems" ]; then
	printf 'browser.sh: what chromium showed is wrong:\n%s' "$problems" >&2
	echo "browser.sh: chromium showed:" >&2
	cat "$dom" >&2
	exit 1
fi
echo "browser: the markup is text in a plain-text view; no script ran"
