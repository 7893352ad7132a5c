#!/bin/sh
# Holds every configuration that the deployment guide shows against the
# template it comes from, filled in with the guide's paths, so that the
# guide shows what the server tests run. A block in the guide follows a
# line `<!-- from servers/TEMPLATE -->`. With --render, prints a
# template as the guide should show it.
set -eu
usage() {
	echo "usage: guide.sh GUIDE | guide.sh --render TEMPLATE" >&2
	exit 2
}
[ $# -eq 2 ] || [ $# -eq 1 ] || usage

SRV_LIB=$(dirname "$0")/../../servers
. "$SRV_LIB/lib.sh"

# The guide's paths. Apache's are Debian's; the other servers get a site
# of their own in /var/www/en.
SRV_HOST=127.0.0.1
SRV_PORT=8080
SRV_ROOT=/var/www/en
SRV_DIR=/etc/en
# lighttpd opens its log as www-data, which may write in Debian's folder.
SRV_ERRORLOG=/var/log/lighttpd/en-error.log

render() {
	case ${1##*/} in
	fcgiwrap.sh.in) set -- "$@" "AS_USER=-u www-data -g www-data -U www-data -G www-data" CHILDREN=8 ;;
	busybox.sh.in) set -- "$@" "AS_USER=-u www-data:www-data" ;;
	# en's FastCGI mode: its socket as the guide's systemd unit makes it,
	# kept alive through an upstream.
	nginx-upstream.conf.in) set -- "$@" PASS=unix:/run/en-fcgi/en.sock ;;
	nginx-fastcgi.conf.in) set -- "$@" PASS=en PARAMS=fastcgi.conf KEEP=on ;;
	nginx-scgi.conf.in) set -- "$@" PASS=unix:/run/en-fcgi/en.sock PROTOCOL=scgi ;;
	# en on a port of the loopback, behind Traffic Server on 8080.
	trafficserver-remap.config.in) set -- "$@" BACKEND=127.0.0.1:8081 ASKED=127.0.0.1:8080 ;;
	esac
	srv_render "$@" SOCKET=/run/fcgiwrap.socket CGIBIN=/usr/lib/cgi-bin \
		PYTHON=python3
}

tmp_name=guide
. "$SRV_LIB/../tests/tmp.sh"
tmp=$dir

if [ "$1" = --render ]; then
	[ $# -eq 2 ] || usage
	render "$SRV_LIB/${2##*/}" "$tmp/rendered"
	cat "$tmp/rendered"
	exit 0
fi
[ $# -eq 1 ] || usage
guide=$1

# Splits the guide into its marked blocks: $tmp/N.block, and in $tmp/N.from
# the template each comes from.
awk -v dir="$tmp" '
	/^<!-- from servers\/[^ ]+ -->$/ { n++; from = $3; next }
	from != "" && /^```/ {
		if (!open) { open = 1; print from > (dir "/" n ".from"); next }
		open = 0; from = ""; next
	}
	open { print > (dir "/" n ".block") }
' "$guide"

failed=0
for from in "$tmp"/*.from; do
	[ -f "$from" ] || break
	block=${from%.from}.block
	template=$(cat "$from")
	render "$SRV_LIB/${template##*/}" "$tmp/rendered"
	touch "$block"
	diff -u "$tmp/rendered" "$block" || {
		echo "FAIL: $guide shows $template otherwise than it is"
		failed=1
	}
done

for template in lighttpd.conf.in apache-cgi-bin.conf.in apache-en.conf.in \
	nginx-en.conf.in fcgiwrap.sh.in busybox.sh.in busybox-httpd.conf.in \
	python.sh.in nginx-upstream.conf.in nginx-fastcgi.conf.in nginx-scgi.conf.in; do
	grep -qxF "<!-- from servers/$template -->" "$guide" || {
		echo "FAIL: $guide does not show servers/$template"
		failed=1
	}
done

[ $failed -eq 0 ] && echo "ok: $guide shows the tested configurations"
exit $failed
