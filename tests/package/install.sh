#!/bin/sh
# Installs the .deb into a fresh Debian root that has Debian's Apache with
# mod_cgid, lighttpd and nginx, as a user would, and checks that en answers
# this machine alone: under Apache, with another configuration that grants
# everything, and through two reverse proxies on the machine; under
# lighttpd and nginx with the package's snippets turned on, and under
# nginx on en's own FastCGI socket, started as en.socket would, which the
# install neither enables nor starts. Then that
# removing the package turns its configuration off and leaves Apache
# working, and purging it leaves no file behind; that lighttpd's snippet
# comes on by itself where lighttpd's cgi module is on already; that on a
# machine with nginx and no Apache, installing it brings nothing else; that
# with Apache installed after it, en is kept to this machine too; and that
# the HTTPS example opens it to a user with a password, over HTTPS alone.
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

fail() {
	echo "install.sh: $*" >&2
	exit 1
}

# The servers listen on loopback addresses and free high ports, never on
# port 80 of every address, since the root shares this machine's network.
# What an admin may have done before en came: CGI turned on in Apache, a
# second URL for Apache's CGI folder (the rule is on the file), a
# configuration that grants every URL to everyone (the rule still holds),
# and Apache's proxy modules. The proxy and HTTPS hosts wait in ports.conf
# for their modules.
root_run a2enmod -q cgid proxy_http >/dev/null
cat >"$ROOT/etc/apache2/conf-enabled/other.conf" <<'EOF'
ScriptAlias /other/ /usr/lib/cgi-bin/
<Location />
    Require all granted
</Location>
EOF
echo "$ROOT_TMP" >"$ROOT/var/www/html/ready.txt"
cp "$ROOT/etc/lighttpd/lighttpd.conf" "$ROOT_TMP/lighttpd.conf"

# Every file but those that change on their own (logs, apt's and dpkg's
# records, caches, nginx's temporary folders), as piuparts compares them.
# Apache's tools make empty folders for their own records the first time
# a configuration is turned off, whichever package it was: they are
# Apache's, not the package's.
files() {
	(cd "$ROOT" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./tmp \
		-o -path ./run -o -path ./var/log -o -path ./var/cache \
		-o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./var/lib/nginx \
		-o -empty -path './var/lib/apache2/*/disabled_by_*' \) -prune \
		-o -printf '%M %u:%g %p\n' | sort)
}

# up START: START starts a server in the root that answers on
# 127.0.0.1:$port and [::1]:$port, and on $port2 and $port3 where it has
# more to serve; up tries new free ports until the server answers there
# with this run's ready.txt.
port='' port2='' port3=''
up() {
	for _try in 1 2 3 4 5; do
		port=$(srv_random_port) port2=$(srv_random_port) port3=$(srv_random_port)
		if "$1" >"$ROOT_TMP/start.log" 2>&1 && ready "http://127.0.0.1:$port/ready.txt"; then
			return 0
		fi
		down
	done
	cat "$ROOT_TMP/start.log" "$ROOT"/var/log/apache2/error.log "$ROOT"/tmp/*.log >&2 || true
	fail "$1 did not answer"
}

ready() {
	_tries=0
	while [ $_tries -lt 100 ]; do
		[ "$(curl -s --max-time 2 "$1")" != "$ROOT_TMP" ] || return 0
		sleep 0.1
		_tries=$((_tries + 1))
	done
	return 1
}

# Stops every server in the root: all of its processes are theirs.
down() {
	# shellcheck disable=SC2046 # a list of numbers
	kill -TERM $(root_pids "$ROOT") 2>/dev/null || true
	_tries=0
	while [ -n "$(root_pids "$ROOT")" ] && [ $_tries -lt 100 ]; do
		sleep 0.1
		_tries=$((_tries + 1))
	done
	[ -z "$(root_pids "$ROOT")" ] || fail "the servers did not stop: $(root_pids "$ROOT")"
}

# Apache on $port, with a host on $port2 that hands /proxied/ to it through
# ProxyPass, and an HTTPS host on $port3 once mod_ssl is on.
start_apache() {
	cat >"$ROOT/etc/apache2/ports.conf" <<EOF
Listen 127.0.0.1:$port
Listen [::1]:$port
<IfModule proxy_module>
    Listen 127.0.0.1:$port2
    <VirtualHost 127.0.0.1:$port2>
        ProxyPass /proxied/ http://127.0.0.1:$port/
    </VirtualHost>
</IfModule>
<IfModule ssl_module>
    Listen 127.0.0.1:$port3 https
    <VirtualHost 127.0.0.1:$port3>
        SSLEngine on
        SSLCertificateFile /etc/en/cert.pem
        SSLCertificateKeyFile /etc/en/key.pem
    </VirtualHost>
</IfModule>
EOF
	root_run apache2ctl start
}

# Debian's lighttpd, moved from port 80 of every address to $port.
start_lighttpd() {
	sed -e "s/^server.port .*/server.port = $port\\nserver.bind = \"127.0.0.1\"\\n\$SERVER[\"socket\"] == \"[::1]:$port\" { }/" \
		-e '/use-ipv6.pl/d' "$ROOT_TMP/lighttpd.conf" >"$ROOT/etc/lighttpd/lighttpd.conf"
	root_run lighttpd -f /etc/lighttpd/lighttpd.conf
}

# Debian's nginx and fcgiwrap, the default site moved from port 80 of
# every address to $port, with the snippets included in it as the guide
# says, and en on its own socket.
start_nginx() {
	start_en_socket || return 1
	sed -e "s/^\(\s*\)listen 80 default_server;/\1listen 127.0.0.1:$port default_server; listen [::1]:$port default_server;/" \
		-e '/listen \[::\]:80 default_server;/d' "$ROOT_TMP/nginx-default" \
		>"$ROOT/etc/nginx/sites-available/default"
	root_run service fcgiwrap start && root_run nginx
}

# en on the socket of en.socket, as en.service would run it there, but
# without systemd, which the root lacks: spawn-fcgi makes the socket with
# the unit's path and mode, hands it on fd 0 (StandardInput=socket) to the
# service's command, as a user that is not the web server's (DynamicUser=yes),
# with an environment that en must not show. spawn-fcgi gives no socket
# to root, so the owner and group come after.
start_en_socket() {
	_sock=$(socket_key ListenStream)
	root_run install -d -m "$(socket_key DirectoryMode)" "${_sock%/*}"
	# shellcheck disable=SC2046 # the service's command and its arguments
	root_run env SECRET=en-itself spawn-fcgi -s "$_sock" -M "$(socket_key SocketMode)" \
		-u nobody -g nogroup -- $(sed -n 's/^ExecStart=//p' "$ROOT/lib/systemd/system/en.service") &&
		root_run chown "$(socket_key SocketUser):$(socket_key SocketGroup)" "$_sock"
}

socket_key() {
	sed -n "s/^$1=//p" "$ROOT/lib/systemd/system/en.socket"
}

# nginx as a reverse proxy on $port3, in front of the server on $port.
start_nginx_proxy() {
	cat >"$ROOT/tmp/proxy.conf" <<EOF
user www-data;
pid /tmp/proxy.pid;
error_log /tmp/proxy.log;
events { }
http {
    access_log off;
    server {
        listen 127.0.0.1:$port3;
        location / {
            proxy_pass http://127.0.0.1:$port;
            proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
        }
    }
}
EOF
	root_run nginx -c /tmp/proxy.conf
}

# status FROM HOST URL [CURL-ARG...]: the status code of a GET of URL from
# address FROM with that Host header; the body and headers are in
# $ROOT_TMP/body and $ROOT_TMP/headers.
status() {
	_from=$1 _host=$2 _url=$3
	shift 3
	curl -s -g -k --path-as-is --max-time 5 --interface "$_from" -H "Host: $_host" \
		-D "$ROOT_TMP/headers" -o "$ROOT_TMP/body" -w '%{http_code}' "$@" "$_url" || true
}

# check NAME: runs the cases on its input against the server on $port:
# from, Host (- for the address and port asked), path, a header (- for
# none) and whether the server answers with en's listing (200) or refuses
# (no: 403, or 400 where the server finds the request malformed).
check() {
	while read -r from host path header want; do
		case $from in *:*) addr="[$from]" ;; *) addr=127.0.0.1 ;; esac
		[ "$host" != - ] || host=$addr:$port
		# curl sends no header for a name without a value.
		send=$header
		[ "$send" != - ] || send=X-None:
		got=$(status "$from" "$host" "http://$addr:$port$path" -H "$send")
		case $want:$got in
		200:200) grep -qxF GATEWAY_INTERFACE=CGI/1.1 "$ROOT_TMP/body" ||
			fail "$1: $path gave 200 but not en's listing: $(cat "$ROOT_TMP/body")" ;;
		no:403 | no:400) ;;
		*) fail "$1: $path from $from with Host $host and header $header: status $got, not $want" ;;
		esac
	done
}

# The machine itself by its names, in any case and on any port, over IPv4
# and IPv6, and what must be refused: another address, by other spellings
# of the path too; another name (a page's script reaching this machine
# through a name of its own), names that only begin like the machine's;
# and each header a proxy adds.
cases() {
	cat <<EOF
127.0.0.1 - /cgi-bin/en - 200
127.0.0.1 localhost:$port /cgi-bin/en - 200
127.0.0.1 LOCALHOST /cgi-bin/en - 200
127.0.0.1 LocalHost:1 /cgi-bin/en - 200
127.0.0.1 [::1]:$port /cgi-bin/en - 200
::1 - /cgi-bin/en - 200
::1 localhost /cgi-bin/en - 200
127.0.0.1 - /cgi-bin/en/a/path - 200
127.0.0.2 - /cgi-bin/en - no
127.0.0.2 - /cgi-bin/en/a/path - no
127.0.0.2 - /cgi-bin//en - no
127.0.0.2 - /cgi-bin/./en - no
127.0.0.2 - /cgi-bin/%65n - no
127.0.0.1 example.com /cgi-bin/en - no
127.0.0.1 example.com:$port /cgi-bin/en - no
::1 example.com /cgi-bin/en - no
127.0.0.1 localhost.example.com /cgi-bin/en - no
127.0.0.1 127.0.0.1.example.com /cgi-bin/en - no
127.0.0.1 localhost:$port.example.com /cgi-bin/en - no
127.0.0.1 - /cgi-bin/en X-Forwarded-For:192.0.2.1 no
127.0.0.1 - /cgi-bin/en x-forwarded-for:192.0.2.1 no
127.0.0.1 - /cgi-bin/en Forwarded:for=192.0.2.1 no
127.0.0.1 - /cgi-bin/en Via:1.1,proxy no
127.0.0.1 - /cgi-bin/en X-Real-IP:192.0.2.1 no
EOF
}

apt() {
	root_run apt-get -y -q "$@" >"$ROOT_TMP/apt.log" 2>&1 || {
		cat "$ROOT_TMP/apt.log" >&2
		fail "apt-get $* failed"
	}
}

files >"$ROOT_TMP/before"
cp "$deb" "$ROOT/tmp/"
apt install "/tmp/${deb##*/}"
[ -L "$ROOT/etc/apache2/conf-enabled/en.conf" ] || fail "the install did not enable en.conf"
[ "$(stat -c %a "$ROOT/usr/lib/cgi-bin/en")" = 755 ] || fail "en is not mode 755"
[ ! -e "$ROOT/etc/lighttpd/conf-enabled/50-en.conf" ] ||
	fail "with lighttpd's cgi module off, the install turned on en's snippet"
# en.socket waits for the admin: not enabled, and nothing listens. (The
# links lead to the root's units, which are not there from outside.)
set -- "$ROOT"/etc/systemd/system/*.wants/en.*
[ ! -L "$1" ] || fail "the install enabled en's units: $*"
[ ! -e "$ROOT/run/en" ] || fail "the install made /run/en: $(ls -la "$ROOT/run/en")"

up start_apache
{
	cases
	cat <<EOF
127.0.0.1 - /other/en - 200
127.0.0.2 - /other/en - no
127.0.0.2 - /other/en/a/path - no
EOF
} | check Apache
status 127.0.0.1 "127.0.0.1:$port" "http://127.0.0.1:$port/cgi-bin/en" >/dev/null
grep -qix 'content-type: text/plain.' "$ROOT_TMP/headers" ||
	fail "not text/plain: $(cat "$ROOT_TMP/headers")"
for line in GATEWAY_INTERFACE=CGI/1.1 REMOTE_ADDR=127.0.0.1 "SERVER_PORT=$port" \
	SCRIPT_NAME=/cgi-bin/en "HTTP_HOST=127.0.0.1:$port"; do
	grep -qxF "$line" "$ROOT_TMP/body" || fail "the listing lacks $line: $(cat "$ROOT_TMP/body")"
done
# A reverse proxy on this machine: every request it forwards comes from
# 127.0.0.1, with a Host of this machine's, whoever sent it. Apache's own
# ProxyPass, and nginx set up to say whom it forwards for; each forwards
# other files, so the refusal is en's rule.
tries=1
until start_nginx_proxy >"$ROOT_TMP/start.log" 2>&1; do
	[ $tries -lt 5 ] || {
		cat "$ROOT_TMP/start.log" >&2
		fail "nginx did not start as a proxy"
	}
	tries=$((tries + 1)) port3=$(srv_random_port)
done
for proxy in "Apache's ProxyPass:http://127.0.0.1:$port2/proxied" "nginx:http://127.0.0.1:$port3"; do
	name=${proxy%%:*} url=${proxy#*:}
	ready "$url/ready.txt" || fail "$name does not forward to Apache"
	for from in 127.0.0.1 127.0.0.2; do
		got=$(status "$from" example.com "$url/cgi-bin/en")
		[ "$got" = 403 ] || fail "through $name, from $from: status $got, not 403"
	done
done
down

# lighttpd and nginx with the package's snippets, as the guide turns them
# on; lighttpd's brings the cgi module with it, which goes before the purge
# below, as it came after the files were listed.
root_run lighty-enable-mod en >/dev/null
up start_lighttpd
cases | check lighttpd
down
root_run lighty-disable-mod cgi >/dev/null
root_run sed -i 's|^\s*server_name _;|&\n\tinclude /etc/nginx/snippets/en.conf;\n\tinclude /etc/nginx/snippets/en-fastcgi.conf;|' \
	/etc/nginx/sites-available/default
cp "$ROOT/etc/nginx/sites-available/default" "$ROOT_TMP/nginx-default"
up start_nginx
cases | check nginx
# en's socket: /en in place of /cgi-bin/en, under the same rule; only root
# and the web server's group may connect.
cases | sed 's|/cgi-bin/|/|' | check "nginx with en.socket"
[ "$(stat -c '%a %U:%G' "$ROOT/run/en/en.sock")" = "660 root:www-data" ] ||
	fail "en's socket is not 660 root:www-data: $(stat -c '%a %U:%G' "$ROOT/run/en/en.sock")"
status 127.0.0.1 "127.0.0.1:$port" "http://127.0.0.1:$port/en/a/path?x=1&y=%20" >/dev/null
grep -qix 'content-type: text/plain.' "$ROOT_TMP/headers" ||
	fail "en's socket: not text/plain: $(cat "$ROOT_TMP/headers")"
for line in SCRIPT_NAME=/en PATH_INFO=/a/path 'REQUEST_URI=/en/a/path?x=1&y=%20' \
	'QUERY_STRING=x=1&y=%20' "HTTP_HOST=127.0.0.1:$port" REMOTE_ADDR=127.0.0.1; do
	grep -qxF "$line" "$ROOT_TMP/body" || fail "en's socket: the listing lacks $line: $(cat "$ROOT_TMP/body")"
done
! grep -q SECRET "$ROOT_TMP/body" || fail "en's socket: en showed its own environment: $(cat "$ROOT_TMP/body")"
down

# Removed, the package's configuration is off, and Apache starts without
# it; the file that held en is gone.
apt remove en
[ ! -e "$ROOT/etc/apache2/conf-enabled/en.conf" ] || fail "en.conf is still enabled after remove"
up start_apache
got=$(status 127.0.0.1 "127.0.0.1:$port" "http://127.0.0.1:$port/cgi-bin/en")
[ "$got" = 404 ] || fail "after remove, /cgi-bin/en gave $got, not 404"
down

# Purged, once nginx's includes of its snippets are taken out as the guide
# says, nothing of it is left: the same files as before it came, and
# lighttpd, whose snippet was on, still starts.
root_run sed -i '/include \/etc\/nginx\/snippets\/en\(-fastcgi\)\?\.conf;/d' /etc/nginx/sites-available/default
apt purge en
files >"$ROOT_TMP/after"
diff "$ROOT_TMP/before" "$ROOT_TMP/after" >&2 ||
	fail "after purge the files differ from before the install (above: < before, > after)"
root_run lighttpd -tt -f /etc/lighttpd/lighttpd.conf >"$ROOT_TMP/start.log" 2>&1 || {
	cat "$ROOT_TMP/start.log" >&2
	fail "after purge lighttpd's configuration is broken"
}

# Where lighttpd's cgi module is on as en arrives, en's snippet is turned
# on with it: lighttpd would otherwise serve en to all.
root_run lighty-enable-mod cgi >/dev/null
apt install "/tmp/${deb##*/}"
[ -L "$ROOT/etc/lighttpd/conf-enabled/50-en.conf" ] ||
	fail "with lighttpd's cgi module on, the install did not turn on en's snippet"
up start_lighttpd
printf '%s\n' "127.0.0.1 - /cgi-bin/en - 200" "127.0.0.2 - /cgi-bin/en - no" |
	check "lighttpd with cgi on before en"
down

# A machine with nginx and no Apache: installed as a user would, with its
# recommendations, the package brings nothing but itself, since nginx is
# a server that runs CGI programs (through fcgiwrap).
apache='apache2 apache2-bin apache2-data apache2-utils'
installed() {
	# shellcheck disable=SC2016 # dpkg-query's own fields
	root_run dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' | sed -n 's/^ii *//p'
}
# shellcheck disable=SC2086 # a list of names
apt purge en $apache lighttpd
installed >"$ROOT_TMP/packages-before"
apt install "/tmp/${deb##*/}"
installed >"$ROOT_TMP/packages-after"
[ "$(comm -13 "$ROOT_TMP/packages-before" "$ROOT_TMP/packages-after")" = en ] ||
	fail "on a machine with nginx, installing en brought: $(comm -13 "$ROOT_TMP/packages-before" "$ROOT_TMP/packages-after" | tr '\n' ' ')"

# Apache after en: its configuration is turned on as Apache arrives, so
# that mod_cgid never serves en to all. The packages come from apt's cache.
# shellcheck disable=SC2086
apt install --no-install-recommends --no-download $apache
[ -L "$ROOT/etc/apache2/conf-enabled/en.conf" ] ||
	fail "Apache installed after en: en.conf is not enabled"
root_run a2enmod -q cgid >/dev/null
up start_apache
printf '%s\n' "127.0.0.1 - /cgi-bin/en - 200" "127.0.0.2 - /cgi-bin/en - no" |
	check "Apache installed after en"
down

# The HTTPS example, set up as it says, in place of en.conf: from any
# address, over HTTPS, with the password; never over plain HTTP, nor
# without the password. The password does not reach en.
password=install-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
root_run a2enmod -q ssl >/dev/null
root_run cp /usr/share/doc/en/examples/apache-https.conf /etc/apache2/conf-available/en.conf
root_run install -d -m 755 /etc/en
root_run openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
	-keyout /etc/en/key.pem -out /etc/en/cert.pem >"$ROOT_TMP/openssl.log" 2>&1 || {
	cat "$ROOT_TMP/openssl.log" >&2
	fail "could not make a certificate"
}
root_run install -m 640 -o root -g www-data /dev/null /etc/en/htpasswd
root_run htpasswd -B -b /etc/en/htpasswd alice "$password" >/dev/null 2>&1
up start_apache
while read -r from scheme user want; do
	case $scheme in https) p=$port3 ;; *) p=$port ;; esac
	got=$(status "$from" example.com "$scheme://127.0.0.1:$p/cgi-bin/en" -u "$user")
	[ "$got" = "$want" ] || fail "HTTPS example: $scheme from $from as $user: status $got, not $want"
done <<EOF
127.0.0.2 https alice:$password 200
127.0.0.1 https alice:$password 200
127.0.0.2 https alice:wrong 401
127.0.0.2 https bob:$password 401
127.0.0.1 http alice:$password 403
EOF
status 127.0.0.2 example.com "https://127.0.0.1:$port3/cgi-bin/en" -u "alice:$password" >/dev/null
grep -qxF REMOTE_USER=alice "$ROOT_TMP/body" || fail "HTTPS example: no REMOTE_USER=alice in: $(cat "$ROOT_TMP/body")"
! grep -q "HTTP_AUTHORIZATION\|$password" "$ROOT_TMP/body" || fail "HTTPS example: en was handed the password"
down

# Turned off by an admin, en's configuration stays off when Apache is
# installed again.
root_run a2disconf -q en >/dev/null
apt install --no-install-recommends --no-download --reinstall apache2
[ ! -e "$ROOT/etc/apache2/conf-enabled/en.conf" ] ||
	fail "Apache installed again turned on en.conf, which the admin had turned off"
echo "installed; answered this machine alone under Apache, lighttpd and nginx, on en's own socket too," \
	"and not through a proxy;" \
	"removed and purged cleanly; brought nothing to a machine with nginx; enabled when Apache came" \
	"after it; opened over HTTPS with a password by its example"
