#!/bin/sh
# Runs in the machine that tests/package/boot.sh boots, with systemd
# running, and /mnt/en holding en, en-listen, deploy.md, blocks.awk,
# table.awk, lib.sh and en's package: the guide's set-ups with units of
# systemd's, walked as a user goes from one to the next on one machine.
# For each, the blocks that the guide marks SETUP-systemd (walk.sh says
# how blocks are marked) are run or written in order, exactly as they
# stand, a curl straight after the restart before it; en is checked on
# 127.0.0.1:8080 as walk.sh checks it, and each unit of the set-up may
# write nowhere that outlives it; then the command of the set-up's row in
# the guide's table "One set-up at a time" turns it off, after which
# nothing listens on port 80 or 8080, no unit has failed, no drop-in is
# left, and the row names every file the set-up wrote. The reverse
# proxies in front of en-listen follow one another, back to the first;
# the FastCGI set-ups come with en's package installed, its lighttpd rule
# on. The last set-up is left on for a reboot: the machine must come up
# with no unit failed and answer as before, before its row turns it off
# in turn.
set -eu
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
guide=/mnt/en/deploy.md
# In the order walked; "package" installs en's package. Each server's
# FastCGI set-up comes while another server still holds port 80, unless
# the table frees it.
setups="busybox python nginx-http apache-http haproxy-http caddy-http nginx-http package
nginx-fastcgi apache-fastcgi lighttpd-fastcgi"
last=lighttpd-fastcgi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# lib.sh's: the answers beside the rest, the machine's root is /.
# shellcheck disable=SC2034
out=$work on=
setup=
blocks=$work/blocks
mkdir "$blocks"
awk -v dir="$blocks" -f /mnt/en/blocks.awk "$guide"
# shellcheck source=lib.sh
. /mnt/en/lib.sh
# The guide's commands run from a folder that holds build/release/en and
# en-listen; nothing asks them for a password.
mkdir -p /root/en/build/release
cp /mnt/en/en /mnt/en/en-listen /root/en/build/release/
: >"$work/password"
: >"$work/password.curl"

guide_run() {
	(cd /root/en && sh -eu "$work/$1" <"$work/$2" >"$work/$1.log" 2>&1)
}
guide_curl() {
	curl "$@"
}
guide_pids() {
	for _p in /proc/[0-9]*; do echo "${_p#/proc/}"; done
}
guide_start() {
	what="the guide"
	fail "a server in the foreground, which no unit starts"
	return 1
}

# listens: whether anything listens on port 80 or 8080.
listens() {
	[ -n "$(ss -Hltn '( sport = :80 or sport = :8080 )')" ]
}

# Waits a while for the server on port 8080 after a boot: a service of
# systemd's that runs in the foreground counts as started before it
# listens.
listening() {
	_tries=0
	until [ -n "$(ss -Hltn 'sport = :8080')" ] || [ $_tries -ge 100 ]; do
		sleep 0.1
		_tries=$((_tries + 1))
	done
}

# The units that the set-up runs, which its row turns off.
units() {
	case $setup in
	busybox) echo en-busybox.service ;;
	python) echo en-python.service ;;
	*-fastcgi) echo en-fcgi.service ;;
	*-http) echo en-http.service ;;
	esac
}

# sandboxed: the main process of the set-up's unit and its children (the
# copies of en), each as its own user in its own namespaces, may write
# nothing in /run, /dev/shm or /dev/mqueue that would outlive the unit,
# but for en's socket and its folder for root: en-listen, which stays
# root to remove the socket when it stops.
sandboxed() {
	unit=$(units)
	what="$unit, where it may write"
	main=$(systemctl show -P MainPID "$unit")
	[ "$main" -gt 0 ] || { fail "it runs nothing"; return; }
	# The machine has no ps: a child is a process whose parent is main.
	pids=$main
	for stat in /proc/[0-9]*/stat; do
		read -r pid _ _ ppid _ <"$stat" 2>/dev/null || continue
		[ "$ppid" != "$main" ] || pids="$pids $pid"
	done
	for p in $pids; do
		uid=$(stat -c %u "/proc/$p") gid=$(stat -c %g "/proc/$p")
		ns=-m
		[ "$(readlink "/proc/$p/ns/user")" = "$(readlink /proc/self/ns/user)" ] || ns="-m -U"
		# shellcheck disable=SC2086 # the namespaces a word
		writable=$(nsenter -t "$p" $ns -S "$uid" -G "$gid" -- \
			find /run /dev/shm /dev/mqueue -writable 2>/dev/null |
			grep -vx -e /run/en-http -e /run/en-http/en.sock || true)
		[ -z "$writable" ] || fail "process $p, as uid $uid, may write $(echo "$writable" | tr '\n' ' ')"
	done
}

# The checks of walk.sh, for the set-up on; en's FastCGI mode runs as the
# unit's dynamic user.
answers() {
	case $setup in
	haproxy-http | caddy-http) http_checks "$1" "${setup%-http}" ;;
	*-http) http_checks "$1" www-data ;;
	*)
		user=nobody
		case $setup in *-fastcgi)
			# The socket starts the service on a request.
			get first "http://127.0.0.1:8080/cgi-bin/en?walk=$setup"
			main=$(systemctl show -P MainPID en-fcgi.service)
			uid=$(stat -c %u "/proc/$main" 2>/dev/null || echo 0)
			if [ "$uid" -lt 61184 ] || [ "$uid" -gt 65519 ]; then
				what="$1, en's user"
				fail "uid $uid, not a dynamic user"
			fi
			user=$(stat -c %U "/proc/$main" 2>/dev/null || true)
			;;
		esac
		local_checks "$1" "$setup" "$user"
		;;
	esac
	sandboxed
}

# Turned off by its row of the table: the ports free, no unit failed, no
# socket or drop-in left, and every file it wrote named there.
off() {
	what="its row in the table"
	command=$(awk -v setup="$setup" -v what=off -f /mnt/en/table.awk "$guide") ||
		{ fail "the table has no row for it"; return 1; }
	unnamed "$setup" >"$work/unnamed"
	[ ! -s "$work/unnamed" ] || fail "it does not name: $(tr '\n' ' ' <"$work/unnamed")"
	echo "== $setup: turned off"
	echo "  \$ $command"
	sh -eu -c "$command" </dev/null >"$work/off.log" 2>&1 || {
		sed 's/^/  | /' "$work/off.log"
		fail "its command failed"
		return 1
	}
	what="turned off"
	! listens || fail "still listening: $(ss -Hltnp '( sport = :80 or sport = :8080 )')"
	[ -z "$(systemctl --failed --no-legend)" ] || fail "failed units: $(systemctl --failed --no-legend)"
	[ ! -e /run/en-fcgi ] || fail "left $(find /run/en-fcgi)"
	[ ! -e /run/en-http ] || fail "left $(find /run/en-http)"
	dropins=$(find /etc/systemd/system -path '*.d/*' -name '*.conf' 2>/dev/null)
	[ -z "$dropins" ] || fail "left the drop-ins $(echo "$dropins" | tr '\n' ' ')"
}

# en's package, as its own section of the guide installs it, with its
# rule for lighttpd on: the guide's set-ups for FastCGI must start beside
# it.
package() {
	what="en's package"
	set -- /mnt/en/en_*.deb
	echo "== package: $1, and lighty-enable-mod en"
	{ apt-get install -y -q lighttpd "$1" && lighty-enable-mod en; } </dev/null >"$work/package.log" 2>&1 || {
		sed 's/^/  | /' "$work/package.log"
		fail "it did not install"
		return 1
	}
	# What it started on port 80 stops, but stays on for boot, as lighttpd
	# is on a fresh install: the guide's lighttpd set-up only restarts it.
	systemctl stop apache2 lighttpd nginx >>"$work/package.log" 2>&1 || true
}

if [ ! -e /mnt/en/rebooted ]; then
	echo "the machine: $(systemd-detect-virt || true), booted $(systemctl is-system-running --wait || true)"
	for setup in $setups; do
		if [ "$setup" = package ]; then
			package || break
			continue
		fi
		walk "$setup-systemd" || break
		answers "$setup"
		[ $failed -eq 0 ] && [ "$setup" != "$last" ] || break
		off
		[ $failed -eq 0 ] || break
	done
	if [ $failed -eq 0 ]; then
		touch /mnt/en/rebooted
		cp "$work/written" /mnt/en/written
		exit 75
	fi
else
	setup=$last
	cp /mnt/en/written "$work/written"
	what="rebooted"
	booted=$(systemctl is-system-running --wait || true)
	echo "== rebooted with $setup on: $booted"
	[ "$booted" = running ] || fail "the machine is $booted: $(systemctl --failed --no-legend)"
	listening
	answers "rebooted"
	off
fi
[ $failed -eq 0 ] || {
	for unit in nginx apache2 lighttpd haproxy caddy en-fcgi.socket en-fcgi.service en-busybox en-python en-http; do
		journalctl -b -q --no-pager -n 10 -u "$unit" 2>/dev/null | sed "s/^/  $unit: /"
	done
	exit 1
}
echo "ok: the guide's set-ups under systemd, one after another, and a reboot"
