# shellcheck shell=sh
# A script's clean-up, run however it ends: on exit, Ctrl-C, termination
# or hang-up. Source it from a POSIX sh script that has `set -eu`.
#
#   tmp_trap COMMAND          # COMMAND is the clean-up; a later call
#                             # replaces it, as a trap does
#
# With tmp_name set to a word beforehand, sourcing it also gives the
# script a folder of its own, $dir, removed at the end; a script that has
# more to stop (a machine it booted, say) defines tmp_stop before it
# sources this. Once begun, the clean-up runs to its end, since a second
# signal would otherwise leave things behind.

tmp_trap() {
	# shellcheck disable=SC2064 # the command is given now, to run then
	trap "trap '' INT TERM HUP; $1" EXIT
	trap 'exit 130' INT
	trap 'exit 143' TERM
	trap 'exit 129' HUP
}

if [ -n "${tmp_name:-}" ]; then
	dir=
	tmp_cleanup() {
		! command -v tmp_stop >/dev/null 2>&1 || tmp_stop
		[ -z "$dir" ] || rm -rf "$dir"
	}
	tmp_trap tmp_cleanup
	dir=$(mktemp -d "${TMPDIR:-/tmp}/en-$tmp_name.XXXXXX")
	# Sourced again (by servers/lib.sh, say), it makes no second folder.
	tmp_name=
fi
