# shellcheck shell=sh
# Makes throwaway Debian roots: a cached base per name, made once with
# debootstrap, and a fresh copy of it for each run, on an overlay mount.
# Source it from a POSIX sh script that has `set -eu`, run as root, with
# ROOT_LIB set to the folder that holds it:
#
#   ROOT_LIB=tests; . "$ROOT_LIB/root.sh"
#   root_init "$@"            # first: re-runs the script in mount and
#                             # process namespaces of its own, makes
#                             # $ROOT_TMP and traps exit, Ctrl-C and
#                             # termination
#   root_base NAME SUITE [PACKAGE...]   # the cached base $ROOT_CACHE/NAME
#   root_enter NAME           # a fresh copy of it at $ROOT
#   root_net                  # gives it a network of its own, a loopback
#                             # that nothing else on this machine shares
#                             # (fails where it cannot, for a skip)
#   root_run COMMAND...       # runs COMMAND in it, in a clean environment
#   root_in_net COMMAND...    # runs COMMAND on this machine, in the
#                             # root's network
#   root_cleanup              # stops what runs in it and unmounts it
#
# ROOT_CACHE (default: build/roots in the source tree) holds the bases;
# ROOT_MIRROR overrides the Debian mirror, which is otherwise the one this
# machine's apt uses. ROOT_SERVERS and ROOT_SERVERS_PACKAGES name the base
# that the tests with web servers share. Servers started in a root share
# this machine's network, unless root_net gave it one of its own: they
# must bind 127.0.0.1 (or another loopback address) on a free high port,
# never port 80 and never every address. In a network of its own, a
# server may listen where a user's would, on any port and address.
# A script with clean-up of its own calls root_cleanup from its trap
# (tests/tmp.sh's tmp_trap). The paths of ROOT_CACHE and TMPDIR may hold
# letters, digits and / . _ + @ - only: the kernel's list of mounts writes
# a space otherwise, and mount options end at a comma or a colon, so that
# a mount there could be neither made right nor found to be undone.

# shellcheck disable=SC2034 # ROOT_SERVERS*: used by the scripts that source this
ROOT_LIB=$(cd "${ROOT_LIB:?the folder of root.sh}" && pwd)
. "$ROOT_LIB/tmp.sh"
ROOT_CACHE=${ROOT_CACHE:-$(dirname "$ROOT_LIB")/build/roots}
ROOT_SERVERS=bookworm-servers
ROOT_SERVERS_PACKAGES="apache2 apache2-utils lighttpd nginx-light fcgiwrap
spawn-fcgi busybox python3 curl openssl ca-certificates lighttpd-mod-openssl"
ROOT_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
ROOT=
ROOT_NET=
ROOT_TMP=
ROOT_MAKING=
ROOT_CHILD=

root_fail() {
	echo "${0##*/}: $*" >&2
	exit 1
}

# Fails (status 1, with the reason on stderr) where roots cannot be made,
# so that a test can skip. With the script's arguments, it first re-runs
# the script under unshare, in a mount namespace of its own, so that no
# mount made here outlives the script, and as the first process of a
# process namespace of its own, so that every process started here, a
# server that made itself a daemon included, dies with the script,
# whatever kills it (CTest's timeout sends SIGKILL, which no trap sees).
# Without namespaces nothing is mounted: never in this machine's own.
# unshare holds TERM and INT back from itself while its child runs, so
# the first shell stays, to pass them on as TERM; should it be killed,
# unshare and all that runs in the namespaces go with it.
root_init() {
	[ "$(id -u)" -eq 0 ] || {
		echo "${0##*/}: Debian roots need root" >&2
		return 1
	}
	command -v debootstrap >/dev/null 2>&1 || {
		echo "${0##*/}: debootstrap is not installed" >&2
		return 1
	}
	if [ "$$" -ne 1 ] || [ -z "${ROOT_UNSHARED:-}" ]; then
		[ -z "${ROOT_UNSHARED:-}" ] || {
			echo "${0##*/}: unshare made no process namespace" >&2
			return 1
		}
		command -v unshare >/dev/null 2>&1 || {
			echo "${0##*/}: unshare is not installed" >&2
			return 1
		}
		_ns="--mount --propagation private --pid --fork --kill-child --mount-proc"
		# shellcheck disable=SC2086 # options a word
		unshare $_ns true 2>/dev/null || {
			echo "${0##*/}: cannot make mount and process namespaces here (unshare $_ns)" >&2
			return 1
		}
		# shellcheck disable=SC2086
		ROOT_UNSHARED=1 setpriv --pdeathsig KILL -- unshare $_ns -- sh "$0" "$@" &
		_unshare=$!
		trap 'root_relay $_unshare' INT TERM HUP
		_status=
		while [ -z "$_status" ]; do
			_status=0
			wait "$_unshare" || _status=$?
			# A signal passed on ends the wait early, with unshare still there.
			! kill -0 "$_unshare" 2>/dev/null || _status=
		done
		exit "$_status"
	fi
	# A script that this one starts makes namespaces of its own.
	unset ROOT_UNSHARED
	# A root's files must be readable by its servers' users, whatever the
	# caller's umask (with 077, Apache's user could read none of them).
	umask 022
	mkdir -p "$ROOT_CACHE"
	ROOT_CACHE=$(cd "$ROOT_CACHE" && pwd -P)
	root_plain_path "$ROOT_CACHE" "the root cache (ROOT_CACHE)"
	ROOT_TMP=$(mktemp -d "${TMPDIR:-/tmp}/en-root.XXXXXX")
	tmp_trap root_cleanup
	# The mounts are listed under their real path: a link on the way
	# would hide them from root_mounts.
	ROOT_TMP=$(cd "$ROOT_TMP" && pwd -P)
	root_plain_path "$ROOT_TMP" "the temporary folder (TMPDIR)"
}

# Passes TERM on to the script's run in the namespaces, unshare's child.
root_relay() {
	_inner=$(cat "/proc/$1/task/$1/children" 2>/dev/null) || return 0
	# shellcheck disable=SC2086 # one process, or none
	kill -TERM $_inner 2>/dev/null || true
}

# root_plain_path PATH WHAT: ends the script, saying why, unless PATH is
# of the characters that mounts here may have.
root_plain_path() {
	case $1 in
	/*[!A-Za-z0-9/._+@-]* | [!/]*)
		root_fail "$2 is '$1': a root needs a path of letters, digits and / . _ + @ - alone"
		;;
	esac
}

# A base's name, checked before it becomes part of a path that is removed.
root_name() {
	case $1 in
	'' | *[!A-Za-z0-9._-]* | .*) root_fail "not a root's name: '$1'" ;;
	esac
}

# The Debian mirror this machine's apt uses for its own release, from
# one-line and deb822 sources alike.
root_mirror() {
	if [ -n "${ROOT_MIRROR:-}" ]; then
		echo "$ROOT_MIRROR"
		return
	fi
	_codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
	_mirror=$(
		{
			cat /etc/apt/sources.list 2>/dev/null || true
			for _f in /etc/apt/sources.list.d/*.list; do
				[ ! -f "$_f" ] || cat "$_f"
			done
		} | awk -v suite="$_codename" '
			$1 == "deb" {
				i = 2
				if ($i ~ /^\[/) while ($i !~ /\]$/) i++
				if ($i ~ /^\[/ || $i ~ /\]$/) i++
				if ($(i + 1) == suite) { print $i; exit }
			}'
	)
	if [ -z "$_mirror" ]; then
		for _f in /etc/apt/sources.list.d/*.sources; do
			[ -f "$_f" ] || continue
			_mirror=$(awk -v suite="$_codename" '
				function check() {
					if (!found && types ~ /(^| )deb( |$)/ &&
						(" " suites " ") ~ (" " suite " ")) {
						split(uris, u, " "); print u[1]; found = 1; exit
					}
					types = suites = uris = ""
				}
				/^[ \t]*$/ { check(); next }
				/^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
				/^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
				/^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
				END { check() }' "$_f")
			[ -z "$_mirror" ] || break
		done
	fi
	[ -n "$_mirror" ] ||
		root_fail "no Debian mirror for '$_codename' in /etc/apt/sources*: set ROOT_MIRROR"
	echo "${_mirror%/}"
}

# Mounts what programs expect inside root $1: proc, a small /dev of its
# own (never the host's, which a program in the root could write to),
# ptys and an empty /tmp.
root_mount_inside() {
	mount -t proc proc "$1/proc"
	mount -t tmpfs -o mode=755,nosuid,size=1m tmpfs "$1/dev"
	for _node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
		_dev=${_node%%:*} _nums=${_node#*:}
		mknod -m 666 "$1/dev/$_dev" c "${_nums%:*}" "${_nums#*:}"
	done
	mkdir "$1/dev/pts" "$1/dev/shm"
	mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$1/dev/pts"
	ln -s pts/ptmx "$1/dev/ptmx"
	ln -s /proc/self/fd "$1/dev/fd"
	ln -s /proc/self/fd/0 "$1/dev/stdin"
	ln -s /proc/self/fd/1 "$1/dev/stdout"
	ln -s /proc/self/fd/2 "$1/dev/stderr"
	mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$1/dev/shm"
	mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$1/tmp"
}

# Stops every process whose root is $1 or below it, TERM first and KILL
# after 5 s, then unmounts everything under $1, deepest first.
root_release() {
	for _sig in TERM KILL; do
		_pids=$(root_pids "$1")
		[ -n "$_pids" ] || break
		# shellcheck disable=SC2086
		kill -"$_sig" $_pids 2>/dev/null || true
		_tries=0
		while [ -n "$(root_pids "$1")" ] && [ $_tries -lt 50 ]; do
			sleep 0.1
			_tries=$((_tries + 1))
		done
	done
	for _m in $(root_mounts "$1" | sort -r); do
		umount -R "$_m" 2>/dev/null || umount -R -l "$_m" 2>/dev/null || true
	done
}

# The processes whose root is $1 or below it.
root_pids() {
	for _p in /proc/[0-9]*; do
		_r=$(readlink "$_p/root" 2>/dev/null) || continue
		case $_r in "$1" | "$1"/*) printf '%s ' "${_p#/proc/}" ;; esac
	done
}

# The mount points at $1 or below it (root_plain_path keeps out the
# characters that the list would write otherwise).
root_mounts() {
	awk -v d="$1" '$5 == d || index($5, d "/") == 1 { print $5 }' /proc/self/mountinfo
}

root_mounted() {
	[ -n "$(root_mounts "$1")" ]
}

# Once begun, clean-up runs to its end: a second Ctrl-C or TERM would
# otherwise leave processes running and mounts behind. It never removes a
# folder that still has a mount inside, which would reach into the base.
root_cleanup() {
	if [ -n "$ROOT_CHILD" ]; then
		kill -TERM "-$ROOT_CHILD" 2>/dev/null || true
		_tries=0
		while kill -0 "-$ROOT_CHILD" 2>/dev/null && [ $_tries -lt 50 ]; do
			sleep 0.1
			_tries=$((_tries + 1))
		done
		kill -KILL "-$ROOT_CHILD" 2>/dev/null || true
		ROOT_CHILD=
	fi
	for _d in "$ROOT_TMP" "$ROOT_MAKING"; do
		[ -z "$_d" ] || root_release "$_d"
	done
	for _d in "$ROOT_MAKING" "$ROOT_TMP"; do
		[ -n "$_d" ] || continue
		[ -d "$_d" ] || continue
		if root_mounted "$_d"; then
			echo "${0##*/}: still mounted, left in place: $_d" >&2
		else
			rm -rf --one-file-system "$_d"
		fi
	done
	ROOT='' ROOT_NET='' ROOT_MAKING='' ROOT_TMP=''
}

# Runs COMMAND on this machine in a process group of its own and waits
# for it, so that clean-up can stop the whole of it: debootstrap, which
# runs outside the root it makes, would otherwise go on after this script.
root_wait() {
	setsid "$@" &
	ROOT_CHILD=$!
	_status=0
	wait "$ROOT_CHILD" || _status=$?
	ROOT_CHILD=
	return "$_status"
}

# root_base NAME SUITE [PACKAGE...]: makes $ROOT_CACHE/NAME unless it is
# there already for the same suite, mirror and packages. It is made in a
# temporary folder and moved into place only when whole. Runs that use a
# base hold a shared lock on it; making one takes the lock alone, so two
# runs that want the same base make it once, and none is changed while in
# use.
root_base() {
	[ $# -ge 2 ] || root_fail "usage: root_base NAME SUITE [PACKAGE...]"
	root_name "$1"
	_name=$1 _suite=$2
	shift 2
	_packages=$(printf '%s\n' "$@" | sort -u | tr '\n' ' ')
	# The recipe's number changes with what root_make does.
	_stamp="recipe=2 suite=$_suite mirror=$(root_mirror) packages=$_packages"
	mkdir -p "$ROOT_CACHE"
	exec 9>"$ROOT_CACHE/$_name.lock"
	flock -s 9
	if [ "$(cat "$ROOT_CACHE/$_name.stamp" 2>/dev/null)" = "$_stamp" ] &&
		[ -d "$ROOT_CACHE/$_name" ]; then
		exec 9>&-
		return 0
	fi
	flock -u 9
	flock -x 9
	if [ "$(cat "$ROOT_CACHE/$_name.stamp" 2>/dev/null)" != "$_stamp" ] ||
		[ ! -d "$ROOT_CACHE/$_name" ]; then
		root_make "$_name" "$_suite" "$_stamp" "$@"
	fi
	exec 9>&-
}

root_make() {
	_name=$1 _suite=$2 _stamp=$3
	shift 3
	_start=$(date +%s)
	echo "making the Debian root $_name ($_suite${*:+ with $*}): about a minute or two" >&2
	ROOT_MAKING=$(mktemp -d "$ROOT_CACHE/.$_name.XXXXXX")
	_r=$ROOT_MAKING/root
	root_wait debootstrap --variant=minbase "$_suite" "$_r" "$(root_mirror)" \
		>"$ROOT_MAKING/debootstrap.log" 2>&1 || {
		tail -n 20 "$ROOT_MAKING/debootstrap.log" >&2
		root_fail "debootstrap of $_suite failed"
	}
	# No install in the root may start a service: they would run on this
	# machine, on ports it may be using.
	printf '#!/bin/sh\nexit 101\n' >"$_r/usr/sbin/policy-rc.d"
	chmod 755 "$_r/usr/sbin/policy-rc.d"
	if [ $# -gt 0 ]; then
		root_mount_inside "$_r"
		_env="PATH=$ROOT_PATH HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive"
		# apt's cache keeps the packages, so that a test can remove one
		# and install it again without the network.
		# shellcheck disable=SC2086
		{
			chroot "$_r" env -i $_env apt-get update -q &&
				chroot "$_r" env -i $_env apt-get install -y -q \
					--no-install-recommends "$@"
		} </dev/null >"$ROOT_MAKING/apt.log" 2>&1 || {
			tail -n 20 "$ROOT_MAKING/apt.log" >&2
			root_fail "installing $* in $_suite failed"
		}
		root_release "$_r"
	fi
	rm -rf --one-file-system "${ROOT_CACHE:?}/${_name:?}" "$ROOT_CACHE/$_name.stamp"
	mv "$_r" "$ROOT_CACHE/$_name"
	echo "$_stamp" >"$ROOT_CACHE/$_name.stamp"
	rm -rf --one-file-system "$ROOT_MAKING"
	ROOT_MAKING=
	echo "made the Debian root $_name in $(($(date +%s) - _start)) s" >&2
}

# root_enter NAME: mounts a fresh copy of base NAME at $ROOT; whatever is
# written there goes to $ROOT_TMP and is gone after root_cleanup.
root_enter() {
	[ $# -eq 1 ] || root_fail "usage: root_enter NAME"
	root_name "$1"
	[ -n "$ROOT_TMP" ] || root_fail "root_enter before root_init"
	[ -z "$ROOT" ] || root_fail "a root is entered already: $ROOT"
	[ -d "$ROOT_CACHE/$1" ] || root_fail "no base $1 in $ROOT_CACHE: root_base makes it"
	# Held until the script ends, so that no other run remakes the base
	# under this one.
	exec 8>"$ROOT_CACHE/$1.lock"
	flock -s 8
	mkdir "$ROOT_TMP/upper" "$ROOT_TMP/work" "$ROOT_TMP/root"
	ROOT=$ROOT_TMP/root
	mount -t overlay overlay \
		-o "lowerdir=$ROOT_CACHE/$1,upperdir=$ROOT_TMP/upper,workdir=$ROOT_TMP/work" "$ROOT"
	root_mount_inside "$ROOT"
}

# Fails (status 1, with the reason on stderr) where it cannot be made, so
# that a test can skip. The network namespace lives as long as its file,
# mounted in $ROOT_TMP, or a process in it.
root_net() {
	[ -n "$ROOT" ] || root_fail "root_net before root_enter"
	[ -z "$ROOT_NET" ] || return 0
	PATH=$PATH:/usr/sbin:/sbin command -v ip >/dev/null 2>&1 || {
		echo "${0##*/}: ip is not installed, to bring up the root's loopback (scripts/need root installs iproute2)" >&2
		return 1
	}
	: >"$ROOT_TMP/net"
	unshare --net="$ROOT_TMP/net" true || {
		echo "${0##*/}: cannot make a network namespace here" >&2
		return 1
	}
	ROOT_NET=$ROOT_TMP/net
	root_in_net env PATH="$PATH:/usr/sbin:/sbin" ip link set lo up
}

root_in_net() {
	if [ -n "$ROOT_NET" ]; then
		nsenter --net="$ROOT_NET" -- "$@"
	else
		"$@"
	fi
}

# root_tree SOURCE DIR: the files that git tracks or would track in the
# tree SOURCE, as they are now, copied to DIR (in the root), without what
# was built or ignored there.
root_tree() {
	(cd "$1" && git ls-files -z --cached --others --exclude-standard) |
		(cd "$1" && xargs -0 cp -P --parents -t "$2")
}

# Runs COMMAND in the root as root, with a clean environment and no input;
# the locks stay outside.
root_run() {
	[ -n "$ROOT" ] || root_fail "root_run before root_enter"
	root_in_net chroot "$ROOT" env -i PATH="$ROOT_PATH" HOME=/root LC_ALL=C.UTF-8 \
		DEBIAN_FRONTEND=noninteractive "$@" </dev/null 8>&- 9>&-
}
