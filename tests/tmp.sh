# Gives a test script a folder of its own, $dir, removed however the
# script ends: on exit, Ctrl-C or termination. Once begun, the clean-up
# runs to its end, since a second signal would otherwise leave things
# behind; a script that has more to stop (a machine it booted, say)
# defines tmp_stop before it sources this. Source it from a POSIX sh
# script that has `set -eu`, with tmp_name set to a word for the folder.

dir=
tmp_cleanup() {
	trap '' INT TERM HUP
	! command -v tmp_stop >/dev/null 2>&1 || tmp_stop
	[ -z "$dir" ] || rm -rf "$dir"
}
trap tmp_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
dir=$(mktemp -d "${TMPDIR:-/tmp}/en-${tmp_name:?a word for the folder}.XXXXXX")
