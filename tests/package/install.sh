#!/bin/sh
# Installs the .deb into a fresh Debian root with Debian's Apache and
# mod_cgid, as a user would, and checks that en answers this machine
# alone; then that removing the package turns its configuration off and
# leaves Apache working, and that purging it leaves no file behind; and
# that with Apache installed after it, en is kept to this machine too.
# usage: install.sh DIR (which holds the one en_*.deb to install)
set -eu
if [ $# -ne 1 ]; then
	echo "usage: install.sh DIR" >&2
	exit 2
fi
dir=$(cd "$1" && pwd)
set -- "$dir"/en_*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
	echo "install.sh: not one en_*.deb in $dir: $*" >&2
	exit 1
fi
deb=$1
# The servers' set-up for its free ports, and for requests that go to
# this machine whatever proxy the shell names.
SRV_LIB=$(dirname "$0")/../../servers
. "$SRV_LIB/lib.sh"
ROOT_LIB=$(dirname "$0")/..
. "$ROOT_LIB/root.sh"
root_init "$dir" || exit 77

# shellcheck disable=SC2086 # a list of names
root_base "$ROOT_SERVERS" bookworm $ROOT_SERVERS_PACKAGES
root_enter "$ROOT_SERVERS"

# Apache listens on one loopback address and a free high port, never on
# port 80 of every address, since the root shares this machine's network.
# A second URL for the CGI folder shows that the rule is on the file.
root_run a2enmod -q cgid >/dev/null
echo 'ScriptAlias /other/ /usr/lib/cgi-bin/' >"$ROOT/etc/apache2/conf-enabled/other-alias.conf"
echo "$ROOT_TMP" >"$ROOT/var/www/html/ready.txt"

# Every file but those that change on their own (logs, apt's and dpkg's
# records, caches), as piuparts compares them. Apache's tools make empty
# folders for their own records the first time a configuration is turned
# off, whichever package it was: they are Apache's, not the package's.
files() {
	(cd "$ROOT" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./tmp \
		-o -path ./run -o -path ./var/log -o -path ./var/cache \
		-o -path ./var/lib/apt -o -path ./var/lib/dpkg \
		-o -empty -path './var/lib/apache2/*/disabled_by_*' \) -prune \
		-o -printf '%M %u:%g %p\n' | sort)
}

port=
apache_start() {
	for _try in 1 2 3 4 5; do
		port=$(srv_random_port)
		echo "Listen 127.0.0.1:$port" >"$ROOT/etc/apache2/ports.conf"
		if root_run apache2ctl start >"$ROOT_TMP/start.log" 2>&1; then
			_tries=0
			while [ $_tries -lt 100 ]; do
				[ "$(curl -s --max-time 2 "http://127.0.0.1:$port/ready.txt")" != "$ROOT_TMP" ] ||
					return 0
				sleep 0.1
				_tries=$((_tries + 1))
			done
		fi
		apache_stop
	done
	cat "$ROOT_TMP/start.log" "$ROOT/var/log/apache2/error.log" >&2 || true
	fail "Apache did not start"
}

apache_stop() {
	root_run apache2ctl stop >/dev/null 2>&1 || true
	_tries=0
	while [ -n "$(root_pids "$ROOT")" ] && [ $_tries -lt 100 ]; do
		sleep 0.1
		_tries=$((_tries + 1))
	done
	[ -z "$(root_pids "$ROOT")" ] || fail "Apache did not stop: $(root_pids "$ROOT")"
}

fail() {
	echo "install.sh: $*" >&2
	exit 1
}

# status FROM HOST URL: the status code of a GET of URL from address FROM
# with that Host header; the body and headers are in $ROOT_TMP/body and
# $ROOT_TMP/headers.
status() {
	curl -s --max-time 5 --interface "$1" -H "Host: $2" \
		-D "$ROOT_TMP/headers" -o "$ROOT_TMP/body" -w '%{http_code}' \
		"http://127.0.0.1:$port$3" || true
}

files >"$ROOT_TMP/before"
cp "$deb" "$ROOT/tmp/"
root_run apt-get install -y -q "/tmp/${deb##*/}" >"$ROOT_TMP/apt.log" 2>&1 || {
	cat "$ROOT_TMP/apt.log" >&2
	fail "apt-get install failed"
}
[ -L "$ROOT/etc/apache2/conf-enabled/en.conf" ] || fail "the install did not enable en.conf"
[ "$(stat -c %a "$ROOT/usr/lib/cgi-bin/en")" = 755 ] || fail "en is not mode 755"

apache_start
# from, Host (- for this port's 127.0.0.1), path, status: the machine
# itself by its names, and what must be refused: another address, another
# name (a page's script reaching this machine through a name of its own),
# names that only begin like the machine's (Apache itself refuses the
# last as malformed), and the other URL of the file.
while read -r from host path want; do
	[ "$host" != - ] || host=127.0.0.1:$port
	got=$(status "$from" "$host" "$path")
	[ "$got" = "$want" ] || fail "$path from $from with Host $host: status $got, not $want"
done <<LIST
127.0.0.1 - /cgi-bin/en 200
127.0.0.1 localhost:$port /cgi-bin/en 200
127.0.0.1 LOCALHOST /cgi-bin/en 200
127.0.0.1 [::1]:$port /cgi-bin/en 200
127.0.0.1 - /other/en 200
127.0.0.1 - /cgi-bin/en/a/path 200
127.0.0.2 - /cgi-bin/en 403
127.0.0.2 - /other/en 403
127.0.0.2 - /cgi-bin/en/a/path 403
127.0.0.1 example.com /cgi-bin/en 403
127.0.0.1 example.com:$port /cgi-bin/en 403
127.0.0.1 localhost.example.com /cgi-bin/en 403
127.0.0.1 127.0.0.1.example.com /cgi-bin/en 403
127.0.0.1 localhost:$port.example.com /cgi-bin/en 400
LIST
status 127.0.0.1 "127.0.0.1:$port" /cgi-bin/en >/dev/null
grep -qix 'content-type: text/plain.' "$ROOT_TMP/headers" ||
	fail "not text/plain: $(cat "$ROOT_TMP/headers")"
for line in GATEWAY_INTERFACE=CGI/1.1 REMOTE_ADDR=127.0.0.1 "SERVER_PORT=$port" \
	SCRIPT_NAME=/cgi-bin/en "HTTP_HOST=127.0.0.1:$port"; do
	grep -qxF "$line" "$ROOT_TMP/body" || fail "the listing lacks $line: $(cat "$ROOT_TMP/body")"
done
apache_stop

# Removed, the package's configuration is off, and Apache starts without
# it; the file that held en is gone.
root_run apt-get remove -y -q en >"$ROOT_TMP/apt.log" 2>&1 || {
	cat "$ROOT_TMP/apt.log" >&2
	fail "apt-get remove failed"
}
[ ! -e "$ROOT/etc/apache2/conf-enabled/en.conf" ] || fail "en.conf is still enabled after remove"
apache_start
got=$(status 127.0.0.1 "127.0.0.1:$port" /cgi-bin/en)
[ "$got" = 404 ] || fail "after remove, /cgi-bin/en gave $got, not 404"
apache_stop

# Purged, nothing of it is left: the same files as before it came.
root_run apt-get purge -y -q en >"$ROOT_TMP/apt.log" 2>&1 || {
	cat "$ROOT_TMP/apt.log" >&2
	fail "apt-get purge failed"
}
files >"$ROOT_TMP/after"
diff "$ROOT_TMP/before" "$ROOT_TMP/after" >&2 ||
	fail "after purge the files differ from before the install (above: < before, > after)"

# Apache after en: its configuration is turned on as Apache arrives, so
# that mod_cgid never serves en to all; turned off by an admin, it stays
# off when Apache is installed again. The packages come from apt's cache.
apache='apache2 apache2-bin apache2-data apache2-utils'
apt() {
	root_run apt-get -y -q --no-install-recommends "$@" \
		>"$ROOT_TMP/apt.log" 2>&1 || {
		cat "$ROOT_TMP/apt.log" >&2
		fail "apt-get $* failed"
	}
}
# shellcheck disable=SC2086 # a list of names
apt purge $apache
apt install "/tmp/${deb##*/}"
# shellcheck disable=SC2086
apt install --no-download $apache
[ -L "$ROOT/etc/apache2/conf-enabled/en.conf" ] ||
	fail "Apache installed after en: en.conf is not enabled"
root_run a2enmod -q cgid >/dev/null
apache_start
for from in 127.0.0.1:200 127.0.0.2:403; do
	got=$(status "${from%:*}" "127.0.0.1:$port" /cgi-bin/en)
	[ "$got" = "${from#*:}" ] ||
		fail "Apache installed after en: /cgi-bin/en from ${from%:*}: status $got, not ${from#*:}"
done
apache_stop
root_run a2disconf -q en >/dev/null
apt install --no-download --reinstall apache2
[ ! -e "$ROOT/etc/apache2/conf-enabled/en.conf" ] ||
	fail "Apache installed again turned on en.conf, which the admin had turned off"
echo "installed, answered this machine alone, removed and purged cleanly; enabled when Apache came after it"
