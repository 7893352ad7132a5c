#!/bin/sh
# Runs in the machine that tests/package/boot.sh boots, with systemd
# running, and /mnt/en holding en, deploy.md, blocks.awk and table.awk:
# the guide's set-ups with units of systemd's, walked as a user goes from
# one to the next on one machine. For each, the blocks that the guide
# marks SETUP-systemd (walk.sh says how blocks are marked) are run or
# written in order, exactly as they stand; en's listing is checked on
# 127.0.0.1:8080 for this machine alone; then the command of the set-up's
# row in the guide's table "One set-up at a time" turns it off, after
# which nothing listens on port 80 or 8080, no unit has failed, and the
# row names every file the set-up wrote. The last set-up is left on for a
# reboot: the machine must come up with no unit failed and answer as
# before, before its row turns it off in turn.
set -eu
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
guide=/mnt/en/deploy.md
# In the order walked; each server's FastCGI set-up comes while another
# server still holds port 80, unless the table frees it. HAProxy and Caddy
# are not in the machine's cache of packages.
setups="busybox python nginx-fastcgi apache-fastcgi nginx-http apache-http lighttpd-fastcgi"
last=lighttpd-fastcgi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
fail() {
	echo "FAIL $setup, $what: $*"
	failed=1
}

blocks=$work/blocks
mkdir "$blocks"
awk -v dir="$blocks" -f /mnt/en/blocks.awk "$guide"
# The guide's commands run from a folder that holds build/release/en and
# en-listen.
mkdir -p /root/en/build/release
cp /mnt/en/en /mnt/en/en-listen /root/en/build/release/

# listens: whether anything listens on port 80 or 8080.
listens() {
	[ -n "$(ss -Hltn '( sport = :80 or sport = :8080 )')" ]
}

# Waits a while for a server on port 8080: a service of systemd's that
# runs in the foreground counts as started before it listens.
listening() {
	_tries=0
	until [ -n "$(ss -Hltn 'sport = :8080')" ] || [ $_tries -ge 100 ]; do
		sleep 0.1
		_tries=$((_tries + 1))
	done
}

# get NAME CURL-ARGUMENTS...: the status in $status, the body in
# $work/NAME.
get() {
	_name=$1
	shift
	status=$(curl -s --max-time 30 -o "$work/$_name" -w '%{http_code}' "$@") || true
	touch "$work/$_name"
}

# Runs or writes the blocks of SETUP-systemd in the guide's order.
walk() {
	: >"$work/written"
	n=0
	any=
	while [ -f "$blocks/$((n + 1)).kind" ]; do
		n=$((n + 1))
		read -r kind rest <"$blocks/$n.kind"
		case $kind in file) names=${rest#* } path=${rest%% *} ;; *) names=$rest ;; esac
		case " $names " in *" $setup-systemd "*) ;; *) continue ;; esac
		any=1
		case $kind in
		file)
			echo "== $setup: $path"
			mkdir -p "${path%/*}"
			if grep -qxF "$path" "$work/written"; then
				cat "$blocks/$n" >>"$path"
			else
				cat "$blocks/$n" >"$path"
				echo "$path" >>"$work/written"
			fi
			;;
		run)
			echo "== $setup: run"
			sed 's/^/  $ /' "$blocks/$n"
			sed -n 's|^install -D -m 755 build/release/en\(-listen\)\{0,1\} \(/[^ ]*\)$|\2|p' "$blocks/$n" >>"$work/written"
			# A block that begins with curl is run from another shell, as the
			# guide says, once the server it asks listens.
			[ "$(head -c 5 "$blocks/$n")" != "curl " ] || listening
			(cd /root/en && sh -eu "$blocks/$n" </dev/null >"$work/$n.log" 2>&1) || {
				sed 's/^/  | /' "$work/$n.log"
				what="the guide's commands"
				fail "they failed"
				return 1
			}
			case $setup in
			*-http) shown='^GET /[^ ]* HTTP/1\.[01]' ;;
			*) shown='^GATEWAY_INTERFACE=CGI/1\.1$' ;;
			esac
			if grep -q '^curl ' "$blocks/$n" && ! grep -q "$shown" "$work/$n.log"; then
				sed 's/^/  | /' "$work/$n.log"
				what="the guide's check"
				fail "its curl did not show what en shows"
				return 1
			fi
			;;
		esac
	done
	[ -n "$any" ] || { what="the guide"; fail "it has no block for $setup-systemd"; return 1; }
}

# en for this machine alone, on the set-up's port.
answers() {
	case $setup in
	*-http)
		url="http://127.0.0.1:8080/walk?walk=$setup"
		want="^GET /walk?walk=$setup HTTP/1\.[01]"
		;;
	*)
		url="http://127.0.0.1:8080/cgi-bin/en?walk=$setup"
		want="^QUERY_STRING=walk=$setup\$"
		;;
	esac
	what="$1, this machine"
	get local "$url"
	{ [ "$status" = 200 ] && grep -q "$want" "$work/local"; } ||
		fail "status $status, not what en shows: $(head -c 300 "$work/local")"
	# Python's server has no access control: any address of this machine
	# is this machine to it. busybox httpd checks the address alone.
	case $setup in
	python) cases= ;;
	busybox) cases=from-127.0.0.2 ;;
	*) cases="from-127.0.0.2 for-another-name through-a-proxy" ;;
	esac
	while read -r name arg; do
		case " $cases " in *" $name "*) ;; *) continue ;; esac
		what="$1, $name"
		# shellcheck disable=SC2086 # the case's arguments
		get refused $arg "$url"
		case $status in 4??) ;; *) fail "status $status, not refused" ;; esac
	done <<-EOF
		from-127.0.0.2 --interface 127.0.0.2
		for-another-name -HHost:example.com
		through-a-proxy -HX-Forwarded-For:192.0.2.1
	EOF
	case $setup in *-fastcgi)
		what="$1, en's socket"
		mode=$(stat -c '%a %U %G' /run/en-fcgi/en.sock 2>&1)
		[ "$mode" = "660 root www-data" ] || fail "$mode"
		what="$1, one en for each processor"
		copies=$(for p in /proc/[0-9]*; do readlink "$p/exe"; done 2>/dev/null | grep -cx /usr/local/lib/en/en || true)
		[ "$copies" -eq "$(nproc)" ] || fail "$copies of them"
		;;
	*-http)
		what="$1, en's socket"
		mode=$(stat -c '%a %U %G' /run/en-http /run/en-http/en.sock 2>&1 | tr '\n' ' ')
		[ "$mode" = "750 root www-data 660 root www-data " ] || fail "$mode"
		what="$1, en's user"
		users=$(ps -o user= -C en | sort -u)
		[ "$users" = nobody ] || fail "en runs as: ${users:-no one}"
		;;
	esac
}

# Turned off by its row of the table: the ports free, no unit failed, no
# socket left, and every file it wrote named there.
off() {
	what="its row in the table"
	command=$(awk -v setup="$setup" -v what=off -f /mnt/en/table.awk "$guide") ||
		{ fail "the table has no row for it"; return 1; }
	awk -v setup="$setup" -v what=files -f /mnt/en/table.awk "$guide" >"$work/row"
	unnamed=$(sort -u "$work/written" | grep -vxF -f "$work/row" || true)
	[ -z "$unnamed" ] || fail "it does not name: $(echo "$unnamed" | tr '\n' ' ')"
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
}

if [ ! -e /mnt/en/rebooted ]; then
	echo "the machine: $(systemd-detect-virt || true), booted $(systemctl is-system-running --wait || true)"
	for setup in $setups; do
		walk || break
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
	for unit in nginx apache2 lighttpd en-fcgi.socket en-fcgi.service en-busybox en-python en-http; do
		journalctl -b -q --no-pager -n 10 -u "$unit" 2>/dev/null | sed "s/^/  $unit: /"
	done
	exit 1
}
echo "ok: the guide's set-ups under systemd, one after another, and a reboot"
