#!/bin/sh
# The package under a running systemd, in the machine that boot.sh boots,
# from /mnt/en/en_*.deb: on a machine with Apache, lighttpd and nginx (the
# last one running), installing it enables and starts nothing; en.socket,
# once enabled, is root's and www-data's alone and serves the nginx
# snippet's listing, under the rule; the running en has the sandbox of its
# unit, and no path of the machine that it may write; a stop lets a
# request under way finish; a reinstall under a request loop restarts
# en.service alone, and no request fails; stopped, the socket leaves no
# file; purged, the package leaves nothing, and every server starts.
set -eu
cd /mnt/en
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
set -- /mnt/en/en_*.deb
deb=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
	echo "FAIL: $*"
	for unit in en.socket en.service nginx; do
		journalctl -b -q --no-pager -n 20 -u "$unit" 2>/dev/null | sed "s/^/  $unit: /"
	done
	exit 1
}
apt() {
	apt-get -y -q -o DPkg::Lock::Timeout=120 "$@" >"$work/apt.log" 2>&1 || {
		cat "$work/apt.log"
		fail "apt-get $*"
	}
}
# Every file but those that change on their own, as piuparts compares them.
files() {
	find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
		-o -path /var/tmp -o -path /mnt/en -o -path /var/log -o -path /var/cache \
		-o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/lib/nginx \
		-o -path /var/lib/systemd/timers -o -path /var/lib/systemd/coredump \
		-o -empty -path '/var/lib/apache2/*/disabled_by_*' \) -prune \
		-o -printf '%M %u:%g %p\n' | sort
}
# code [CURL-ARG...]: the status of a request for /en through nginx, its
# body in $work/body.
code() {
	curl -s -o "$work/body" -w '%{http_code}' --max-time 10 "$@" 'http://127.0.0.1/en/a?x=1' || true
}
# state UNIT: whether it is enabled and whether it runs.
state() {
	echo "$(systemctl is-enabled "$1" 2>&1 || true) $(systemctl is-active "$1" 2>&1 || true)"
}

echo "the machine: $(systemd-detect-virt || true), booted $(systemctl is-system-running --wait || true)"

# Each server as Debian installs it, starting it on port 80: the one
# before is turned off first. nginx, the last, stays on. curl, which en
# needs, comes before too, as the tests use it.
apt install curl
for server in apache2 lighttpd nginx-light; do
	apt install "$server"
	case $server in
	apache2 | lighttpd) systemctl disable --now -q "$server" ;;
	esac
done
files >"$work/before"

apt install "$deb"
for unit in en.socket en.service; do
	case $(state "$unit") in "disabled inactive" | "static inactive") ;; *) fail "installed, $unit is: $(state "$unit")" ;; esac
done
[ ! -e /run/en ] || fail "installed, /run/en is there: $(ls -la /run/en)"

systemctl enable -q --now en.socket
[ "$(stat -c '%a %U:%G' /run/en/en.sock)" = "660 root:www-data" ] ||
	fail "the socket is $(stat -c '%a %U:%G' /run/en/en.sock), not 660 root:www-data"
sed -i 's|^\s*server_name _;|&\n\tinclude /etc/nginx/snippets/en-fastcgi.conf;\n\tinclude /etc/nginx/snippets/en-proxy.conf;|' \
	/etc/nginx/sites-available/default
# A restart, as docs/install.md has it, not a reload, which returns
# before nginx's workers have the new configuration.
systemctl restart nginx
[ "$(code)" = 200 ] && grep -qxF 'SCRIPT_NAME=/en' "$work/body" && grep -qxF 'QUERY_STRING=x=1' "$work/body" ||
	fail "no listing from /en: $(cat "$work/body")"
# The same socket answers HTTP: nginx's proxy_pass gets back the head it sent.
curl -s -o "$work/body" --max-time 10 -H 'X-Probe: Odd Case' 'http://127.0.0.1/en-proxy/a?x=1' || true
head -n 1 "$work/body" | grep -qx 'GET /en-proxy/a?x=1 HTTP/1.0.' && grep -qx 'X-Probe: Odd Case.' "$work/body" ||
	fail "no request head from /en-proxy: $(cat "$work/body")"
[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -HX-Forwarded-For:192.0.2.1 http://127.0.0.1/en-proxy)" = 403 ] ||
	fail "/en-proxy through a proxy: not 403"
while read -r what arg; do
	# shellcheck disable=SC2086 # the arguments of the case
	got=$(code $arg)
	[ "$got" = 403 ] || fail "/en $what: status $got, not 403"
done <<'EOF'
from-127.0.0.2 --interface 127.0.0.2
for-another-name -HHost:example.com
through-a-proxy -HX-Forwarded-For:192.0.2.1
through-a-proxy -HForwarded:for=192.0.2.1
through-a-proxy -HVia:1.1
through-a-proxy -HX-Real-IP:192.0.2.1
EOF

# The sandbox, as the kernel applies it to en-listen and to each en it
# runs, one for each processor (on one, en-listen becomes en).
pid=$(systemctl show -P MainPID en.service)
[ "$pid" -gt 0 ] || fail "en.service does not run after a request"
copies=$(ps -o pid= --ppid "$pid" | tr -s ' \n' ' ')
# shellcheck disable=SC2086 # a list of numbers
set -- $copies "$pid"
[ "$(nproc)" -eq 1 ] && want=1 || want=$(($(nproc) + 1))
[ $# -eq "$want" ] || fail "en.service runs $(($# - 1)) copies of en on $(nproc) processors"
for p in "$pid" $copies; do
	[ "$p" = "$pid" ] && [ $# -gt 1 ] || [ "$(readlink "/proc/$p/exe")" = /usr/lib/cgi-bin/en ] ||
		fail "en.service's process $p runs $(readlink "/proc/$p/exe"), not en"
	# From status: a process that is not dumpable, as en-listen is not,
	# has its /proc folder owned by root.
	uid=$(awk '$1 == "Uid:" { print $2 }' "/proc/$p/status")
	gid=$(awk '$1 == "Gid:" { print $2 }' "/proc/$p/status")
	[ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] || fail "process $p runs as uid $uid, not a dynamic user"
	for field in 'NoNewPrivs:	1' 'Seccomp:	2' 'CapInh:	0000000000000000' 'CapPrm:	0000000000000000' \
		'CapEff:	0000000000000000' 'CapBnd:	0000000000000000' 'CapAmb:	0000000000000000'; do
		grep -qxF "$field" "/proc/$p/status" || fail "process $p lacks '$field' in: $(cat "/proc/$p/status")"
	done
	[ "$(readlink "/proc/$p/ns/net")" != "$(readlink /proc/1/ns/net)" ] || fail "process $p shares the machine's network"
done
pid=$1
# What en's user may write, as en sees the file system: its own /tmp and
# /var/tmp, which systemd makes for it and removes with it, and nothing of
# the machine's.
nsenter -t "$pid" -m -U -S "$uid" -G "$gid" -- \
	find / -path /proc -prune -o \( -type d -o -type f \) -writable -print 2>"$work/find.log" |
	sort >"$work/writable" || true
printf '%s\n' /tmp /var/tmp >"$work/private"
diff "$work/private" "$work/writable" >/dev/null ||
	fail "en may write $(tr '\n' ' ' <"$work/writable"), not /tmp and /var/tmp alone$(head -n 3 "$work/find.log")"
systemd-analyze security en.service >"$work/security" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for en.service: \([0-9.]*\).*/\1/p' "$work/security")
echo "en.service's exposure: $exposure"
awk -v e="${exposure:-9}" 'BEGIN { exit !(e <= 0.2) }' || fail "exposure ${exposure:-unknown}: $(cat "$work/security")"

# A stop lets a request under way finish: an SCGI request whose body
# comes only once the stop has begun.
cat >"$work/client.pl" <<'EOF'
use strict;
use Socket;
socket(my $s, PF_UNIX, SOCK_STREAM, 0) or die "socket: $!";
connect($s, pack_sockaddr_un("/run/en/en.sock")) or die "connect: $!";
my $h = "CONTENT_LENGTH\0" . "4\0SCGI\0" . "1\0PROBE\0under-way\0";
syswrite($s, length($h) . ":" . $h . ",ab");
open(my $f, ">", $ARGV[0] . "/sent") or die; close($f);
for (my $i = 0; $i < 600 && ! -e $ARGV[0] . "/go"; $i++) { select(undef, undef, undef, 0.05) }
syswrite($s, "cd");
local $/;
print <$s>;
EOF
perl "$work/client.pl" "$work" >"$work/answer" &
client=$!
tries=0
until [ -e "$work/sent" ] || [ $tries -ge 600 ]; do sleep 0.05; tries=$((tries + 1)); done
systemctl stop --no-block en.service
tries=0
until [ "$(systemctl show -P ActiveState en.service)" = deactivating ] || [ $tries -ge 600 ]; do
	sleep 0.05
	tries=$((tries + 1))
done
[ "$(systemctl show -P ActiveState en.service)" = deactivating ] ||
	fail "en.service did not wait for the request under way: $(systemctl show -P ActiveState en.service)"
touch "$work/go"
wait "$client" || fail "the request under way failed"
grep -qxF PROBE=under-way "$work/answer" || fail "the request under way got: $(cat "$work/answer")"
tries=0
while [ "$(systemctl show -P ActiveState en.service)" = deactivating ] && [ $tries -lt 600 ]; do
	sleep 0.05
	tries=$((tries + 1))
done
[ "$(systemctl show -P ActiveState en.service) $(systemctl show -P Result en.service)" = "inactive success" ] ||
	fail "en.service stopped as: $(systemctl show -P ActiveState en.service) $(systemctl show -P Result en.service)"

# A reinstall, as an upgrade does it, under a loop of requests through
# nginx: the new en answers, from a restarted en.service, on the same
# socket, which never changed hands; no request fails.
[ "$(code)" = 200 ] || fail "no listing after the stop"
before_pid=$(systemctl show -P MainPID en.service)
before_socket="$(stat -c '%i %U:%G' /run/en/en.sock) $(systemctl show -P ActiveEnterTimestampMonotonic en.socket)"
(
	n=0
	while [ ! -e "$work/done" ] && [ $n -lt 20000 ]; do
		curl -s -o /dev/null -w '%{http_code}\n' --max-time 10 http://127.0.0.1/en >>"$work/codes" || true
		n=$((n + 1))
	done
) &
loop=$!
apt install --reinstall "$deb"
# The loop goes on past the restart, for a few requests more.
seen=$(wc -l <"$work/codes")
tries=0
while [ "$(wc -l <"$work/codes")" -lt $((seen + 20)) ] && [ $tries -lt 600 ]; do
	sleep 0.05
	tries=$((tries + 1))
done
touch "$work/done"
wait "$loop"
echo "requests during the reinstall: $(wc -l <"$work/codes"), $(sort "$work/codes" | uniq -c | tr '\n' ' ')"
! grep -qvx 200 "$work/codes" || fail "during the reinstall, requests got: $(sort "$work/codes" | uniq -c | tr '\n' ' ')"
after_socket="$(stat -c '%i %U:%G' /run/en/en.sock) $(systemctl show -P ActiveEnterTimestampMonotonic en.socket)"
[ "$after_socket" = "$before_socket" ] || fail "the reinstall restarted en.socket: $before_socket, then $after_socket"
[ "$(systemctl show -P MainPID en.service)" != "$before_pid" ] || fail "the reinstall did not restart en.service"

# Stopped, the socket leaves nothing in /run.
systemctl stop en.socket en.service
[ ! -e /run/en ] || fail "stopped, en.socket left: $(find /run/en)"
systemctl start en.socket

# Removed and purged with en's configurations on in every server, and
# nginx's include of en's snippet left where it was: nothing of en is
# left but the snippet's stand-in that keeps nginx starting, and every
# server starts.
lighty-enable-mod en >/dev/null
apt remove en
for unit in en.socket en.service; do
	[ "$(systemctl is-active "$unit" || true)" = inactive ] || fail "removed, $unit is $(systemctl is-active "$unit" || true)"
done
[ ! -e /run/en ] || fail "removed, en left: $(find /run/en)"
apt purge en
for server in nginx apache2 lighttpd; do
	systemctl stop nginx apache2 lighttpd
	systemctl restart "$server" || fail "after the purge, $server does not start: $(systemctl status "$server" | tail -n 5)"
done
systemctl stop apache2 lighttpd
systemctl restart nginx
# lighty-enable-mod en turned lighttpd's cgi module on, which is lighttpd's.
lighty-disable-mod cgi >/dev/null
files >"$work/after"
printf '%s\n' '-rw-r--r-- root:root /etc/nginx/snippets/en-fastcgi.conf' \
	'-rw-r--r-- root:root /etc/nginx/snippets/en-proxy.conf' >"$work/stand-in"
comm -13 "$work/before" "$work/after" | diff "$work/stand-in" - ||
	fail "purged, en left more than the snippet's stand-in (above)"
comm -23 "$work/before" "$work/after" | diff /dev/null - || fail "the purge took files that were there before (above)"
for snippet in en-fastcgi en-proxy; do
	grep -q 'sites-available/default' "/etc/nginx/snippets/$snippet.conf" ||
		fail "the stand-in does not name the file that includes it: $(cat "/etc/nginx/snippets/$snippet.conf")"
done
# Its advice taken, nothing is left.
sed -i '/include \/etc\/nginx\/snippets\/en-\(fastcgi\|proxy\).conf;/d' /etc/nginx/sites-available/default
rm /etc/nginx/snippets/en-fastcgi.conf /etc/nginx/snippets/en-proxy.conf
systemctl restart nginx || fail "nginx does not start without the include"
files >"$work/after"
diff "$work/before" "$work/after" || fail "the files differ from before the install (above)"
echo "ok: the package under systemd"
