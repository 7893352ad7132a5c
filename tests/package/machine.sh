# shellcheck shell=sh
# Boots a Debian 12 machine with systemd as its first process, for the
# tests that need systemd running: the package's units and the guide's
# systemd steps. The machine is a container that systemd-nspawn boots, on
# a fresh overlay of a Debian root made once (tests/root.sh) and kept in
# ROOT_CACHE, with a network of its own. Source it from a POSIX sh script
# that has `set -eu`, run as root, after tests/root.sh's root_init:
#
#   machine_make              # makes (or finds ready) the machine's root,
#                             # in a script of its own (image.sh): it
#                             # enters a root to make it
#   machine_boot DIR LIMIT    # boots a fresh copy, with DIR as its
#                             # /mnt/en; returns once it powers off, or
#                             # fails after LIMIT s
#
# On every boot the machine runs DIR/main with sh, once systemd has it up,
# its output going to DIR/log. main exits 75 to have the machine rebooted
# and run it again (its state is its own to keep, in DIR); any other
# status ends the run: it is written to DIR/status and the machine powers
# off. machine_boot fails when there is no status.
#
# The machine's network is a loopback of its own: its servers listen
# there, on port 80 of every address too, and nothing else on this
# machine shares it. It is what debootstrap, systemd and iproute2 make of
# Debian 12, with the packages that the tests install there in apt's
# cache, not installed, since it has no network to fetch them. apt's daily
# timers are masked: without a network they could only fail, and they
# would hold apt's lock while a test installs. A container and not a
# virtual machine: qemu's emulated processor takes minutes for one apt
# install, and KVM, where the kernel offers it, may hang a guest in its
# first steps (as it does on the machines this project is tested on).

MACHINE_BASE=bookworm-machine
MACHINE_PACKAGES="systemd-sysv iproute2"
MACHINE_ROOT=$MACHINE_BASE-ready
# shellcheck disable=SC2153 # from root.sh
MACHINE_CACHED="$ROOT_SERVERS_PACKAGES libapache2-mod-fcgid haproxy caddy"
MACHINE_PID=

machine_make() {
	# shellcheck disable=SC2086 # a list of names
	root_base "$MACHINE_BASE" bookworm $MACHINE_PACKAGES
	# The recipe's number changes with what is done below.
	_stamp="recipe=2 base=$(cat "$ROOT_CACHE/$MACHINE_BASE.stamp") cached=$MACHINE_CACHED"
	exec 7>"$ROOT_CACHE/$MACHINE_ROOT.lock"
	flock -x 7
	if [ "$(cat "$ROOT_CACHE/$MACHINE_ROOT.stamp" 2>/dev/null)" = "$_stamp" ] &&
		[ -d "$ROOT_CACHE/$MACHINE_ROOT" ]; then
		exec 7>&-
		return 0
	fi
	echo "making the machine's root from $MACHINE_BASE" >&2
	root_enter "$MACHINE_BASE"
	# As a user's apt would choose them: with their recommendations.
	# shellcheck disable=SC2086 # a list of names
	root_run apt-get install -d -y -q $MACHINE_CACHED >"$ROOT_TMP/apt.log" 2>&1 || {
		tail -n 20 "$ROOT_TMP/apt.log" >&2
		root_fail "could not download $MACHINE_CACHED for the machine"
	}
	# A machine starts what it installs, as Debian's do.
	rm -f "$ROOT/usr/sbin/policy-rc.d"
	echo en-test >"$ROOT/etc/hostname"
	# Debian's installer writes localhost's names, which debootstrap leaves
	# out; Caddy finds its own endpoint by them.
	[ -e "$ROOT/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$ROOT/etc/hosts"
	printf '127.0.1.1\ten-test\n' >>"$ROOT/etc/hosts"
	mkdir -p "$ROOT/mnt/en"
	for _timer in apt-daily.timer apt-daily-upgrade.timer; do
		ln -sf /dev/null "$ROOT/etc/systemd/system/$_timer"
	done
	cat >"$ROOT/etc/systemd/system/en-test.service" <<-'EOF'
		[Unit]
		Description=The test that this machine was booted for
		RequiresMountsFor=/mnt/en

		[Service]
		ExecStart=/bin/sh -c 'cd /mnt/en && status=0 && { sh ./main </dev/null >>log 2>&1 || status=$?; } && if [ $status -eq 75 ]; then systemctl reboot; else echo $status >status; systemctl poweroff; fi'

		[Install]
		WantedBy=multi-user.target
	EOF
	mkdir -p "$ROOT/etc/systemd/system/multi-user.target.wants"
	ln -s ../en-test.service "$ROOT/etc/systemd/system/multi-user.target.wants/en-test.service"
	# What root_enter mounted inside is no part of the machine.
	for _m in $(root_mounts "$ROOT" | sort -r); do
		[ "$_m" = "$ROOT" ] || umount "$_m"
	done
	rm -rf --one-file-system "${ROOT_CACHE:?}/$MACHINE_ROOT" "$ROOT_CACHE/$MACHINE_ROOT.stamp" \
		"$ROOT_CACHE/$MACHINE_ROOT.new"
	cp -a "$ROOT" "$ROOT_CACHE/$MACHINE_ROOT.new"
	mv "$ROOT_CACHE/$MACHINE_ROOT.new" "$ROOT_CACHE/$MACHINE_ROOT"
	echo "$_stamp" >"$ROOT_CACHE/$MACHINE_ROOT.stamp"
	exec 7>&-
	echo "made the machine's root" >&2
}

machine_boot() {
	[ $# -eq 2 ] || root_fail "usage: machine_boot DIR LIMIT"
	root_enter "$MACHINE_ROOT"
	# systemd-nspawn mounts what the machine needs itself.
	for _m in $(root_mounts "$ROOT" | sort -r); do
		[ "$_m" = "$ROOT" ] || umount "$_m"
	done
	rm -f "$1/status" "$1/log"
	_ends=$(($(date +%s) + $2))
	while :; do
		# Without a systemd of its own here, nspawn neither registers the
		# machine nor makes it a unit: it stays in this script's group. Its
		# name, which names its folders in this machine's /run, is this
		# run's, as machines may run side by side.
		_left=$((_ends - $(date +%s)))
		[ "$_left" -gt 0 ] || _left=1
		timeout -k 10 "$_left" systemd-nspawn --boot --quiet \
			--directory="$ROOT" --machine="en-test-${ROOT_TMP##*.}" --register=no --keep-unit \
			--private-network --bind="$1:/mnt/en" --console=read-only \
			</dev/null >>"$ROOT_TMP/console" 2>&1 &
		MACHINE_PID=$!
		_status=0
		wait "$MACHINE_PID" || _status=$?
		MACHINE_PID=
		# 133: the machine asked for a reboot.
		[ "$_status" -eq 133 ] || break
	done
	[ ! -f "$1/log" ] || cat "$1/log"
	if [ ! -s "$1/status" ]; then
		tail -n 40 "$ROOT_TMP/console" >&2 || true
		[ "$_status" -ne 124 ] || root_fail "the machine did not power off within $2 s"
		root_fail "the machine ended without a status (systemd-nspawn: $_status)"
	fi
	return "$(cat "$1/status")"
}

# For the script's trap, before root_cleanup.
machine_stop() {
	[ -z "$MACHINE_PID" ] || kill "$MACHINE_PID" 2>/dev/null || true
}
