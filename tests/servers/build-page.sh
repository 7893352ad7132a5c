# What the comparison pages (page.sh: the servers', proxy-page.sh: the
# proxies') share: their arguments, the set-ups run side by side, the
# columns with the packages' versions, and the page held against the
# committed one or written over it. Sourced once the page has set
#   page_name   its name in messages and its temporary folder's
#   page_what   what it compares ("servers", "proxies"), for messages
#   page_args   its arguments after --check|--write PAGE EN
# and defined setup NAME, which leaves $work/NAME.rows and, where it went
# wrong, $work/NAME.failed.
set -eu
export LC_ALL=C
page_usage() {
	echo "usage: $page_name.sh --check|--write PAGE EN $page_args" >&2
	exit 2
}
# shellcheck disable=SC2086 # the words of page_args are what it counts
[ $# -eq $((3 + $(set -- $page_args; echo $#))) ] || page_usage
case $1 in --check | --write) ;; *) page_usage ;; esac
mode=$1 page=$2 en=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)

# Debian's programs, whatever a user's PATH holds first: Python's server
# is the one on PATH, and Apache hands its own PATH on to en.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

SRV_LIB=$here/../../servers
. "$SRV_LIB/lib.sh"
. "$SRV_LIB/gateway.sh"

# page_need NAME...: skips (exit 77) where a set-up of servers/gateway.sh
# cannot run here, and says why.
page_need() {
	for name in "$@"; do
		gw_row "$name" || { echo "$page_name.sh: $name is not in servers/gateway.sh" >&2; exit 2; }
		# gw_need exits the subshell; its message says what is missing.
		why=$(gw_need) || { echo "$why, which the page needs"; exit 77; }
	done
}

# Stops the set-ups still running, each of which stops its server, before
# the folder goes.
tmp_stop() {
	for pid in $pids; do
		kill -TERM "$pid" 2>/dev/null || true
	done
	for pid in $pids; do
		wait "$pid" 2>/dev/null || true
	done
}

# page_run SETUPS: each set-up of the table (name, heading, packages) run
# side by side, each on ports of its own, in the folder $work; their
# columns, the heading and the packages' versions, in $work/columns.
# Fails where one went wrong.
page_run() {
	pids=
	tmp_name=$page_name
	. "$here/../tmp.sh"
	work=$dir
	printf '%s\n' "$1" | grep . >"$work/setups"
	while IFS='	' read -r name heading packages; do
		(setup "$name") >"$work/$name.log" 2>&1 &
		pids="$pids $!"
	done <"$work/setups"
	for pid in $pids; do
		wait "$pid" || true
	done
	pids=

	failed=0
	while IFS='	' read -r name heading packages; do
		if [ -f "$work/$name.failed" ] || [ ! -s "$work/$name.rows" ]; then
			echo "$page_name: $name:" >&2
			cat "$work/$name.failed" "$work/$name.log" >&2 2>/dev/null || true
			failed=1
		fi
		versions=
		for p in $packages; do
			versions="$versions $p $(dpkg-query -W -f '${Version}' "$p" 2>/dev/null || echo '?')"
		done
		printf '%s\t%s\t%s\n' "$name" "$heading" "${versions# }"
	done <"$work/setups" >"$work/columns"
	[ $failed -eq 0 ] || exit 1
}

# The set-ups in the order of the columns in FILE, for the checks that
# read the page.
page_names() {
	printf '<!-- columns:'
	cut -f1 "$1" | tr '\n' ' ' | sed 's/^/ /'
	echo '-->'
}

# page_end: $work/page.md written over PAGE, or held against it, with the
# difference shown and, where the page defines page_explain, explained.
page_end() {
	if [ "$mode" = --write ]; then
		cp "$work/page.md" "$page"
		echo "$page_name: wrote $page"
		exit 0
	fi
	if cmp -s "$page" "$work/page.md"; then
		echo "ok: $page shows what the $page_what here do"
		exit 0
	fi
	echo "FAIL: $page differs from what the $page_what here do (- the page, + here):"
	committed=$(grep -m1 '^| |' "$page" || true)
	made=$(grep -m1 '^| |' "$work/page.md")
	if [ "$committed" != "$made" ]; then
		echo "and the $page_what' versions differ from the page's, which may be why:"
		echo "  page: $committed"
		echo "  here: $made"
	fi
	diff -u "$page" "$work/page.md" || true
	! command -v page_explain >/dev/null || page_explain
	exit 1
}
