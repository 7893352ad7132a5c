#!/bin/sh
# Makes the reverse proxies' page: sends the same probes through every
# http set-up of servers/gateway.sh, each with the recorder between the proxy
# and en, and lays side by side what each proxy sent, as the recorder's
# decoder framed it: the HTTP version, what it added, what became of each
# field the client sent, how it framed the bodies, and each GET's head in
# its order and case. Every answer en gave must be, byte for byte, what
# the proxy sent. The h2 set-ups, which speak HTTP/2 to en, get a table
# of their own: the order of the pseudo-header fields, what each adds and
# drops, how it indexes and Huffman-codes, its SETTINGS, as en's answer
# lists them, and how it frames bodies; every answer must begin with what
# the proxy sent. With --check, holds the page against what the proxies
# here do and shows the difference; with --write, writes it.
page_name=proxy-page page_what=proxies page_args=RECORDER
. "$(dirname "$0")/build-page.sh"
recorder=$1

# Each set-up: its name in servers/gateway.sh, its column's heading, and the
# Debian packages whose versions the heading names.
setups='
nginx-proxy	nginx proxy_pass, its default HTTP/1.0	nginx
nginx-proxy-keepalive	nginx proxy_pass, HTTP/1.1 and an upstream keepalive	nginx
nginx-proxy-unix	nginx proxy_pass, the same over a Unix socket	nginx
apache-proxy	Apache mod_proxy_http	apache2-bin
apache-proxy-reuse	Apache mod_proxy_http, enablereuse=on	apache2-bin
haproxy-http	HAProxy, option forwardfor	haproxy
haproxy-send-proxy	HAProxy, send-proxy	haproxy
haproxy-send-proxy-v2	HAProxy, send-proxy-v2	haproxy
caddy-proxy	Caddy reverse_proxy	caddy
lighttpd-proxy	lighttpd mod_proxy	lighttpd
squid-accel	Squid, accelerator	squid
h2o-proxy	h2o proxy.reverse.url	h2o
haproxy-h2	HAProxy, server proto h2	haproxy
haproxy-h2-send-proxy-v2	HAProxy, proto h2 and send-proxy-v2	haproxy
caddy-h2c	Caddy reverse_proxy, versions h2c	caddy
nghttpx-h2	nghttpx, backend proto=h2	nghttp2-proxy
apache-h2c	Apache mod_proxy_http2, h2c://	apache2-bin
nginx-grpc	nginx grpc_pass	nginx
nginx-ws	nginx proxy_pass, Upgrade and Connection set	nginx
apache-ws	Apache mod_proxy_http, upgrade=websocket	apache2-bin
haproxy-ws	HAProxy	haproxy
haproxy-ws-send-proxy-v2	HAProxy, send-proxy-v2	haproxy
caddy-ws	Caddy reverse_proxy	caddy
lighttpd-ws	lighttpd mod_proxy, proxy.header upgrade	lighttpd
h2o-ws	h2o proxy.websocket	h2o
varnish-ws-pipe	Varnish, pipe	varnish
trafficserver-ws	Traffic Server, a ws:// map	trafficserver
'

# The page shows every set-up the tests run, and each only once.
listed=$(printf '%s\n' "$setups" | cut -f1 | grep . | sort)
tabled=$(printf '%s\n' "$gw_table" | awk '$2 == "http" || $2 == "h2" || ($2 == "ws" && $3 != "none") { print $1 }' | sort)
[ "$listed" = "$tabled" ] || {
	echo "proxy-page.sh: its set-ups are not the http, h2 and ws rows of servers/gateway.sh" >&2
	exit 2
}
# shellcheck disable=SC2086 # the names are words
page_need $listed

# probe NAME CURL-ARGUMENTS...: one request, named in its query; what
# curl sent, without its CRs, in $c/NAME.sent, and en's answer in
# $c/NAME.answer.
probe() {
	_name=$1
	shift
	_status=$(curl -sS -v --max-time 30 -A en-proxies -o "$c/$_name.answer" -w '%{http_code}' \
		"$@" 2>"$c/$_name.trace") || _status="curl failed"
	[ "$_status" = 200 ] || echo "$_name: $_status" >>"$work/$name.failed"
	sed -n 's/^> //p' "$c/$_name.trace" | tr -d '\r' >"$c/$_name.sent"
}

# This run's ports and folder, in what goes on the page, as placeholders.
placeholders() {
	en_port=
	case $GW_BACK in [0-9]*:*) en_port=${GW_BACK##*:} ;; esac
	sed -e "s|:$SRV_PORT\\([^0-9]\\)|:@PORT@\\1|g; s|:$SRV_PORT\$|:@PORT@|" \
		-e "${en_port:+s|:$en_port\\([^0-9]\\)|:@EN_PORT@\\1|g; s|:$en_port\$|:@EN_PORT@|}" \
		-e "s|$SRV_DIR|@DIR@|g" \
		-e "${client_port:+s|:$client_port\\([^0-9]\\)|:@PORT@\\1|g; s|:$client_port\$|:@PORT@|}"
}

# field_rows PREFIX PROBES: the rows of what became of the client's
# fields and what the proxy added, section names PREFIXfields and
# PREFIXadds, for each probe in turn (the first one's additions only),
# from $c/PROBE.sent, the client's head, and $c/PROBE.head, the proxy's,
# each without its CRs; and for the http set-ups, how each body was sent.
field_rows() {
	awk -v dir="$c" -v pre="$1" -v list="$2" '
		function lines(file, arr,   n, l) {
			n = 0
			getline l < file
			while ((getline l < file) > 0 && l != "") arr[++n] = l
			close(file)
			return n
		}
		function name(l) { return tolower(substr(l, 1, index(l, ":") - 1)) }
		# The proxy lines of a name, each in backquotes.
		function sent(key,   i, out) {
			out = ""
			for (i = 1; i <= np; i++)
				if (name(pl[i]) == key) out = out (out == "" ? "" : "<br>") "`" pl[i] "`"
			return out
		}
		BEGIN {
			nprobes = split(list, probes, " ")
			for (k = 1; k <= nprobes; k++) {
				p = probes[k]
				delete cl; delete pl
				nc = lines(dir "/" p ".sent", cl)
				np = lines(dir "/" p ".head", pl)
				had = ""
				for (i = 1; i <= nc; i++) {
					key = name(cl[i])
					if (index(" " had " ", " " key " ")) continue
					had = had " " key
					if (key == "content-length" || key == "transfer-encoding") continue
					label = ""; mine = ""
					for (j = i; j <= nc; j++)
						if (name(cl[j]) == key) {
							label = label (label == "" ? "" : "<br>") "`" cl[j] "`"
							mine = mine "\n" cl[j]
						}
					theirs = ""
					for (j = 1; j <= np; j++) if (name(pl[j]) == key) theirs = theirs "\n" pl[j]
					if (label in shown) continue
					shown[label] = 1
					cell = theirs == mine ? "as sent" : theirs == "" ? "dropped" : sent(key)
					printf "%sfields\t%s\t%s\n", pre, label, cell
				}
				if (k == 1)
					for (j = 1; j <= np; j++) {
						key = name(pl[j])
						if (!index(" " had " ", " " key " ") && !(key in added)) {
							added[key] = 1
							printf "%sadds\t`%s`\t%s\n", pre, key, sent(key)
						}
					}
				if (pre == "" && p != "get" && p != "hop" && p != "forwarded") {
					cell = sent("content-length")
					t = sent("transfer-encoding")
					cell = cell (cell != "" && t != "" ? "<br>" : "") t
					printf "bodies\t%s\t%s\n", p, cell == "" ? "none" : cell
				}
			}
			split("x-forwarded-for x-forwarded-proto x-real-ip forwarded via", always, " ")
			for (k = 1; k <= 5 && pre == ""; k++)
				if (!(always[k] in added)) printf "adds\t`%s`\tabsent\n", always[k]
		}'
}

# One set-up, in a shell of its own that stops its proxy on leaving: its
# rows, with this run's ports and paths as placeholders, in
# $work/NAME.rows and its GET's head in $work/NAME.get; what went wrong in
# $work/NAME.failed.
setup() {
	name=$1
	srv_init
	# A WebSocket set-up's client reaches the proxy through a recorder of
	# its own, whose port stands for the proxy's on the page.
	client_port=$(srv_random_port)
	GW_ASKED_AS=127.0.0.1:$client_port
	gw_start "$name" "$en" "$recorder"
	c=$SRV_DIR/client
	mkdir "$c"
	head -c 1048576 /dev/zero | tr '\0' x >"$SRV_DIR/mib"
	case $GW_PROTOCOL in h2 | ws)
		"setup_$GW_PROTOCOL"
		return
		;;
	esac
	probe get "$SRV_URL/extra/path?probe=get&q=a+b" \
		-H 'X-oDD-cASe: 1' -H 'x-dup: 1' -H 'X-Dup: 2'
	probe hop "$SRV_URL?probe=hop" -H 'Connection: X-Hop' -H 'X-Hop: 1' \
		-H 'Keep-Alive: timeout=5' -H 'Proxy-Connection: keep-alive' -H 'TE: trailers' \
		-H 'Upgrade: en-probe'
	probe forwarded "$SRV_URL?probe=forwarded" -H 'X-Forwarded-For: 192.0.2.1' \
		-H 'X-Forwarded-Proto: https' -H 'X-Real-IP: 192.0.2.1' -H 'Forwarded: for=192.0.2.1' \
		-H 'Via: 1.1 en-client'
	probe post "$SRV_URL?probe=post" --data-binary 'a=1&b=2'
	probe chunked "$SRV_URL?probe=chunked" -H 'Transfer-Encoding: chunked' --data-binary 'a=1&b=2'
	probe mib "$SRV_URL?probe=mib" -H 'Expect: 100-continue' --data-binary "@$SRV_DIR/mib"
	probe mib-chunked "$SRV_URL?probe=mib-chunked" -H 'Expect: 100-continue' \
		-H 'Transfer-Encoding: chunked' --data-binary "@$SRV_DIR/mib"
	set --
	for i in 1 2 3 4 5; do
		set -- "$@" -o "$c/keep$i.answer" "$SRV_URL?probe=keep$i"
	done
	curl -sS --max-time 30 -A en-proxies "$@" || echo "keep: curl failed" >>"$work/$name.failed"

	d=$SRV_DIR/decoded
	mkdir "$d"
	"$GW_RECORDER" --decode http "$GW_JOURNAL" "$d" >"$SRV_DIR/summary"
	# Each request by the probe its query names; en's answer to it must be
	# what the proxy sent.
	n=$(sed -n 's/^connections [0-9]* requests \([0-9]*\) .*/\1/p' "$SRV_DIR/summary")
	i=0
	while [ "$i" -lt "$n" ]; do
		i=$((i + 1))
		p=$(head -n 1 "$d/$i.head" | sed -n 's/^[A-Z]* [^ ]*[?&]probe=\([a-z0-9-]*\).*/\1/p')
		[ -n "$p" ] || { echo "request $i: no probe named in it" >>"$work/$name.failed"; continue; }
		[ ! -f "$c/$p.head" ] || echo "$p: sent twice" >>"$work/$name.failed"
		tr -d '\r' <"$d/$i.head" >"$c/$p.head"
		awk -v n="$i" '$1 == n { print $2, $3, $4 }' "$SRV_DIR/summary" >"$c/$p.framing"
		# A PROXY header, as its version 1 text, or version 2 laid out
		# the same way.
		if [ -f "$d/$i.proxy" ] && [ ! -f "$c/proxy" ]; then
			if [ "$(head -c 5 "$d/$i.proxy")" = PROXY ]; then
				tr -d '\r\n' <"$d/$i.proxy" >"$c/proxy"
			else
				od -An -tu1 -v "$d/$i.proxy" | tr -s ' \n' '  ' | awk '{
					if ($14 != 17) { printf "version 2, family %d", $14; exit }
					printf "version 2: PROXY TCP4 %d.%d.%d.%d %d.%d.%d.%d %d %d", $17, $18, $19, $20, \
						$21, $22, $23, $24, $25 * 256 + $26, $27 * 256 + $28
					extra = $15 * 256 + $16 - 12
					if (extra) printf ", and %d bytes of extensions", extra
				}' >"$c/proxy"
			fi
			# The client's port, which is of the moment, and the proxy's.
			sed -i "s/^\(.* [0-9.]* [0-9.]* \)[0-9]* $SRV_PORT\(,.*\)*\$/\1@REMOTE_PORT@ @PORT@\2/" \
				"$c/proxy"
		fi
		if ! cmp -s "$c/$p.answer" "$d/$i"; then
			echo "$p: en's answer is not what the proxy sent" >>"$work/$name.failed"
			diff "$d/$i" "$c/$p.answer" | head -10 >>"$work/$name.failed" || true
		fi
	done
	for p in get hop forwarded post chunked mib mib-chunked; do
		[ -f "$c/$p.head" ] || echo "$p: the proxy sent no such request" >>"$work/$name.failed"
	done

	{
		echo "to	HTTP version	\`$(head -n 1 "$c/get.head" | sed 's/.* //')\`"
		echo "to	request line of the GET	\`$(head -n 1 "$c/get.head")\`"
		if cat "$d"/*.head | grep -qv "$(printf '\r')\$"; then ends="not all CRLF"; else ends=CRLF; fi
		echo "to	line ends	$ends"
		if [ -f "$c/proxy" ]; then
			echo "to	PROXY header	\`$(cat "$c/proxy")\`"
		else
			echo "to	PROXY header	none"
		fi
		echo "to	connections for 5 requests on one client connection	$(cat "$c"/keep*.framing |
			awk '{ print $1 }' | sort -u | wc -l)"
		field_rows "" "get hop forwarded post chunked mib mib-chunked"
	} | placeholders >"$work/$name.rows"
	placeholders <"$c/get.head" >"$work/$name.get"
}

# An h2 set-up, once setup has started it, as setup does an http one:
# the same GET (its fields lowercase, as HTTP/2 has them, a cookie of two
# crumbs and an Authorization) over h2c with prior knowledge, POSTs of 7
# bytes and of 1 MiB, five GETs one after another on one client
# connection and 100 streams at once; its rows in $work/NAME.rows, and
# the GET's fields and their representations in $work/NAME.get. Caddy
# sends the regular fields in the order of Go's map, which changes from
# run to run: its GET is shown with them sorted, and the dynamic table's
# indices, which follow that order, left out.
h2_client_fields='user-agent: en-proxies
accept: */*
x-odd: 1
x-dup: 1
x-dup: 2
cookie: a=1; b=2
authorization: Basic ZW46cHJveHk='
setup_h2() {
	h2="curl -sS --max-time 30 --http2-prior-knowledge -A en-proxies"
	$h2 -o "$c/get.answer" -H 'X-Odd: 1' -H 'x-dup: 1' -H 'x-dup: 2' -H 'Cookie: a=1; b=2' \
		-H 'Authorization: Basic ZW46cHJveHk=' "$SRV_URL/extra/path?probe=get&q=a+b" ||
		echo "get: curl failed" >>"$work/$name.failed"
	$h2 -o "$c/post.answer" --data-binary 'a=1&b=2' "$SRV_URL?probe=post" ||
		echo "post: curl failed" >>"$work/$name.failed"
	$h2 -o "$c/mib.answer" --data-binary "@$SRV_DIR/mib" "$SRV_URL?probe=mib" ||
		echo "mib: curl failed" >>"$work/$name.failed"
	# curl 7.88 fails the second request it sends on a connection it opened
	# with prior knowledge: h2load sends the five, one after another.
	for p in keep:5:1 at-once:100:100; do
		h2load -n"$(echo "$p" | cut -d: -f2)" -c1 -m"${p##*:}" "$SRV_URL?probe=${p%%:*}" \
			>"$c/h2load" 2>&1 && grep -q "^status codes: $(echo "$p" | cut -d: -f2) 2xx" "$c/h2load" ||
			echo "${p%%:*}: h2load failed: $(grep '^status codes' "$c/h2load")" >>"$work/$name.failed"
	done

	d=$SRV_DIR/decoded
	mkdir "$d"
	"$GW_RECORDER" --decode h2 "$GW_JOURNAL" "$d" >"$SRV_DIR/summary"
	n=$(sed -n 's/^connections [0-9]* streams \([0-9]*\) .*/\1/p' "$SRV_DIR/summary")
	i=0
	: >"$c/at-once"
	: >"$c/keep"
	while [ "$i" -lt "$n" ]; do
		i=$((i + 1))
		p=$(sed -n 's/^:path: [^ ]*[?&]probe=\([a-z0-9-]*\).*/\1/p' "$d/$i.head")
		[ -n "$p" ] || { echo "stream $i: no probe named in it" >>"$work/$name.failed"; continue; }
		# h2load's answers are not kept: only their connections to en.
		case $p in
		at-once | keep)
			awk -v n="$i" '$1 == n { print $2 }' "$SRV_DIR/summary" >>"$c/$p"
			continue
			;;
		esac
		[ ! -f "$c/$p.head" ] || echo "$p: sent twice" >>"$work/$name.failed"
		tr -d '\r' <"$d/$i.head" >"$c/$p.head"
		cp "$d/$i.wire" "$c/$p.wire"
		awk -v n="$i" '$1 == n' "$SRV_DIR/summary" >"$c/$p.stream"
		[ ! -f "$d/$i.proxy" ] || [ -f "$c/proxy" ] || od -An -tu1 -v "$d/$i.proxy" |
			tr -s ' \n' '  ' | awk '{ printf "version 2, %d bytes", 16 + $15 * 256 + $16 }' >"$c/proxy"
		_size=$(wc -c <"$d/$i")
		if ! head -c "$_size" "$c/$p.answer" | cmp -s "$d/$i" -; then
			echo "$p: en's answer does not begin with what the proxy sent" >>"$work/$name.failed"
		fi
	done
	for p in get post mib; do
		[ -f "$c/$p.head" ] || echo "$p: the proxy sent no such stream" >>"$work/$name.failed"
	done
	for p in keep:5 at-once:100; do
		[ "$(wc -l <"$c/${p%:*}")" -eq "${p#*:}" ] ||
			echo "${p%:*}: $(wc -l <"$c/${p%:*}") streams reached en, not ${p#*:}" >>"$work/$name.failed"
	done

	unordered=
	case $name in caddy-*) unordered=1 ;; esac
	get_conn=$(awk '{ print $2 }' "$c/get.stream")
	{
		echo "h2to	pseudo-header fields, in order	$(sed -n 's/^\(:[a-z]*\): .*/`\1`/p' "$c/get.head" | tr '\n' ' ' | sed 's/ $//')"
		echo "h2to	\`:authority\`	\`$(sed -n 's/^:authority: //p' "$c/get.head")\`"
		echo "h2to	\`:path\` of the GET	\`$(sed -n 's/^:path: //p' "$c/get.head")\`"
		if [ -f "$c/proxy" ]; then
			echo "h2to	PROXY header	$(cat "$c/proxy"), on the first stream of each connection"
		else
			echo "h2to	PROXY header	none"
		fi
		echo "h2to	connections for 5 requests on one client connection	$(sort -u "$c/keep" | wc -l)"
		# How many at once it held to en is of the moment: only whether
		# it took one, one a stream, or some between.
		echo "h2to	connections for 100 streams at once on one client connection	$(sort -u "$c/at-once" |
			wc -l | awk '{ print $1 == 1 ? "1" : $1 == 100 ? "100, one a stream" : "several, as it had them open" }')"
		# The proxy's SETTINGS and first WINDOW_UPDATE, as en listed the frames
		# that came before the connection's first stream.
		first=$(awk -v conn="$get_conn" '$2 == conn { print $1; exit }' "$SRV_DIR/summary")
		for f in "$c"/*.answer; do
			cmp -s "$d/$first" "$f" 2>/dev/null || head -c "$(wc -c <"$d/$first")" "$f" |
				cmp -s "$d/$first" - || continue
			awk '
				/^SETTINGS stream 0 / && $0 !~ /ACK/ { s = 1; w = 0; next }
				/^WINDOW_UPDATE stream 0 / { w = 1; s = 0; next }
				/^  / && s { set = set (set == "" ? "" : "<br>") "`" substr($0, 3) "`"; next }
				/^  increment / && w { win = $2; w = 0; next }
				{ s = 0; w = 0 }
				/^HEADERS / { exit }
				END {
					printf "h2settings\tSETTINGS, in the order sent\t%s\n", set == "" ? "none" : set
					printf "h2settings\tWINDOW_UPDATE on stream 0 before the first request\t%s\n", \
						win == "" ? "none" : "increment " win
				}' "$f"
			break
		done
		awk -F '\t' -v dir="$c" -v sent="$h2_client_fields" '
			# A pseudo-header field'"'"'s name begins with its colon.
			function name(l) { return substr(l, 1, index(substr(l, 2), ":")) }
			function lines(key, file,   out, l) {
				out = ""
				while ((getline l < file) > 0)
					if (name(l) == key) out = out (out == "" ? "" : "<br>") "`" l "`"
				close(file)
				return out
			}
			BEGIN {
				nc = split(sent, cl, "\n")
				for (i = 1; i <= nc; i++) mine[name(cl[i])] = mine[name(cl[i])] "\n" cl[i]
				file = dir "/get.head"
				while ((getline l < file) > 0 && l != "") {
					key = name(l)
					theirs[key] = theirs[key] "\n" l
					if (!(key in mine) && key !~ /^:/ && !(key in added)) {
						added[key] = 1
						adds[++na] = key
					}
				}
				close(file)
				for (i = 1; i <= nc; i++) {
					key = name(cl[i])
					if (key in done) continue
					done[key] = 1
					label = mine[key]; gsub(/\n/, "`<br>`", label); label = substr(label, 6) "`"
					cell = theirs[key] == mine[key] ? "as sent" : theirs[key] == "" ? "dropped" : lines(key, file)
					printf "h2fields\t%s\t%s\n", label, cell
				}
				for (i = 1; i <= na; i++) printf "h2adds\t`%s`\t%s\n", adds[i], lines(adds[i], file)
				split("x-forwarded-for x-forwarded-proto x-forwarded-host forwarded via te", always, " ")
				for (k = 1; k <= 6; k++)
					if (!(always[k] in added)) printf "h2adds\t`%s`\tabsent\n", always[k]
			}'
		awk -v huffman="$(grep -o 'huffman' "$c/get.wire" | wc -l)" \
			-v strings="$(grep -o 'huffman\|plain' "$c/get.wire" | wc -l)" '
			{
				sub(/^[^ ]*: /, "")
				kind = $0
				sub(/ (static|dynamic) [0-9]+/, "", kind)
				sub(/,.*/, "", kind)
				if (!(kind in count)) order[++n] = kind
				count[kind]++
			}
			END {
				for (i = 1; i <= n; i++) cell = cell (cell == "" ? "" : "<br>") order[i] ": " count[order[i]]
				printf "h2hpack\tthe GET'"'"'s representations\t%s\n", cell
				printf "h2hpack\tstrings Huffman-coded\t%d of %d\n", huffman, strings
			}' "$c/get.wire"
		never=$(sed -n 's/^\([^ ]*\): literal never indexed.*/`\1`/p' "$c/get.wire" | sort -u |
			tr '\n' ' ' | sed 's/ $//')
		echo "h2hpack	never-indexed fields	${never:-none}"
		for p in post mib; do
			# How many frames a large body takes, and how large, is of the
			# moment, as the proxy reads it: only whether it took one.
			awk -v p="$p" -v has="$(grep -c '^content-length:' "$c/$p.head")" '{
				printf "h2bodies\t%s\t%s, %d bytes in all, %s\n", p, \
					$4 == 1 ? "1 DATA frame" : "several DATA frames", $5, \
					has ? "with content-length" : "no content-length"
			}' "$c/$p.stream"
		done
	} | placeholders >"$work/$name.rows"
	{
		if [ -n "$unordered" ]; then
			grep '^:' "$c/get.head"
			grep -v '^:' "$c/get.head" | grep . | sort
			echo
			grep '^:' "$c/get.wire"
			grep -v '^:' "$c/get.wire" | sed 's/ dynamic [0-9]*/ dynamic/' | sort
		else
			cat "$c/get.head" "$c/get.wire"
		fi
	} | placeholders >"$work/$name.get"
}

# frames FILE: its lines without their masking keys.
frames() { sed 's/mask [0-9a-f]*/mask/' "$1"; }
# framing LABEL SENT GOT: how the proxy passed the frames of SENT on.
framing() {
	if [ ! -s "$3" ]; then
		_cell="none reached en"
	elif cmp -s "$2" "$3"; then
		_cell="as sent, masking keys and all"
	elif [ "$(frames "$2")" = "$(frames "$3")" ]; then
		_cell="as sent, masked anew"
	else
		_cell="re-framed: $(awk -F', ' '{ printf "%s%s, %s", NR > 1 ? "; " : "", $3, $5 }' "$3")"
	fi
	printf 'wsframes\t%s\t%s\n' "$1" "$_cell"
}

# A ws set-up, once setup has started it: python3-websockets' client,
# the one of tests/servers/ws-client.py, opens a WebSocket through a
# recorder of its own in front of the proxy and sends its messages, a
# ping and a close; en's first message must be the handshake the proxy
# sent, and each description the frames it sent. The rows say what the
# proxy did to the handshake, against what the client sent, and to each
# message's frames. Sec-WebSocket-Key, new each time, is shown as @KEY@,
# Varnish's request id as @XID@, and Traffic Server's id in its Via as
# @UUID@.
setup_ws() {
	gw_client_recorder
	/usr/bin/python3 "$here/ws-client.py" "ws://${GW_CLIENT_URL#http://}/ws?probe=ws" "$c" \
		>"$c/said" 2>&1 || echo "ws: the client failed: $(tail -n 3 "$c/said")" >>"$work/$name.failed"
	for side in sent:"$GW_CLIENT_JOURNAL" decoded:"$GW_JOURNAL"; do
		mkdir "$SRV_DIR/${side%%:*}"
		"$GW_RECORDER" --decode ws "${side#*:}" "$SRV_DIR/${side%%:*}" >"$SRV_DIR/${side%%:*}.summary" ||
			echo "ws: the recorder's decoder refused ${side#*:}" >>"$work/$name.failed"
	done
	d=$SRV_DIR/decoded
	cmp -s "$c/first" "$d/1" || echo "ws: the first message is not the handshake" >>"$work/$name.failed"
	for m in 1 2 3 4; do
		cmp -s "$c/$m.lines" "$d/1.$m" ||
			echo "ws: message $m's description is not its frames" >>"$work/$name.failed"
	done
	# The heads from their request lines, without a PROXY header.
	for side in sent:sent decoded:head; do
		tr -d '\r' <"$SRV_DIR/${side%:*}/1" | sed -n '/GET /,$p' | sed '1s/^.*GET /GET /' |
			sed -e 's/^\(sec-websocket-key: \).*/\1@KEY@/I; s/^\(x-varnish: \)[0-9]*/\1@XID@/I' \
			-e 's/\[[0-9a-f-]\{36\}\]/[@UUID@]/' \
			>"$c/ws.${side#*:}"
	done
	{
		echo "wsto	request line	\`$(head -n 1 "$c/ws.head")\`"
		case $(od -An -c -N5 "$d/1" | tr -d ' ') in
		PROXY) echo "wsto	PROXY header	\`$(head -n 1 "$d/1" | tr -d '\r')\`" ;;
		'\r\n\r\n\0') echo "wsto	PROXY header	version 2" ;;
		*) echo "wsto	PROXY header	none" ;;
		esac
		field_rows ws ws
		m=0
		for label in "a text" "a binary" "a 200 KB binary" "a text in three fragments"; do
			m=$((m + 1))
			framing "$label" "$SRV_DIR/sent/1.$m" "$d/1.$m"
		done
		for control in 0x9:ping 0x8:close; do
			grep "opcode ${control%%:*} " "$SRV_DIR/sent/1.frames" >"$c/${control#*:}.sent"
			grep "opcode ${control%%:*} " "$d/1.frames" >"$c/${control#*:}.got" || true
			framing "a ${control#*:}" "$c/${control#*:}.sent" "$c/${control#*:}.got"
		done
	} | placeholders >"$work/$name.rows"
	placeholders <"$c/ws.head" >"$work/$name.get"
}

page_run "$setups"
while IFS='	' read -r name rest; do
	gw_row "$name"
	printf '%s\t%s\n' "$name" "$rest" >>"$work/columns-$GW_PROTOCOL"
done <"$work/columns"

# table COLUMNS SECTIONS: the table of the set-ups in the file COLUMNS,
# their rows of each section in turn.
table() {
	page_names "$1"
	awk -F '\t' -v work="$work" -v columns="$1" -v secs="$2" '
		BEGIN {
			while ((getline line < columns) > 0) {
				split(line, c, "\t")
				col[++ncol] = c[1]; head[ncol] = c[2]; ver[ncol] = c[3]
			}
			for (k = 1; k <= ncol; k++) {
				file = work "/" col[k] ".rows"
				while ((getline line < file) > 0) {
					split(line, f, "\t")
					key = f[1] SUBSEP f[2]
					if (!(key in seen)) { seen[key] = 1; rows[f[1], ++nrows[f[1]]] = f[2] }
					cell[key, k] = f[3]
				}
			}
			# What was added is in the order of its names.
			a = secs ~ /h2/ ? "h2adds" : secs ~ /ws/ ? "wsadds" : "adds"
			for (i = 2; i <= nrows[a]; i++)
				for (j = i; j > 1 && rows[a, j - 1] > rows[a, j]; j--) {
					t = rows[a, j]; rows[a, j] = rows[a, j - 1]; rows[a, j - 1] = t
				}
			nsec = split(secs, sections, " ")
			title["to"] = "How it reaches en"
			title["adds"] = "Added to the GET"
			title["fields"] = "What became of the client'"'"'s fields"
			title["bodies"] = "How it sent each POST'"'"'s body"
			title["h2to"] = "How it reaches en over HTTP/2"
			title["h2settings"] = "Its SETTINGS, as en listed them"
			title["h2adds"] = "Added to the GET"
			title["h2fields"] = "What became of the client'"'"'s fields"
			title["h2hpack"] = "How it coded the GET'"'"'s fields (HPACK)"
			title["h2bodies"] = "How it sent each POST'"'"'s body"
			title["wsto"] = "How the handshake reaches en"
			title["wsadds"] = "Added to the handshake"
			title["wsfields"] = "What became of the client'"'"'s fields"
			title["wsframes"] = "What became of each message'"'"'s frames"
			label["mib"] = "1 MiB, Content-Length"; label["mib-chunked"] = "1 MiB, chunked"
			label["post"] = "7 bytes, Content-Length"; label["chunked"] = "7 bytes, chunked"
			if (secs ~ /h2/) { label["post"] = "7 bytes"; label["mib"] = "1 MiB" }
			printf "| |"
			for (k = 1; k <= ncol; k++) printf " %s<br>%s |", head[k], ver[k]
			printf "\n|---|"
			for (k = 1; k <= ncol; k++) printf "---|"
			printf "\n"
			for (s = 1; s <= nsec; s++) {
				sec = sections[s]
				printf "| **%s** |", title[sec]
				for (k = 1; k <= ncol; k++) printf " |"
				printf "\n"
				for (r = 1; r <= nrows[sec]; r++) {
					l = rows[sec, r]
					printf "| %s |", sec ~ /bodies/ ? label[l] : l
					for (k = 1; k <= ncol; k++) {
						key = sec SUBSEP l
						v = (key, k) in cell ? cell[key, k] : sec ~ /adds/ ? "absent" : "?"
						printf " %s |", v
					}
					printf "\n"
				}
			}
		}'
}

{
	cat <<'EOF'
# What each reverse proxy hands en

This page was made by sending the same requests with curl through each
reverse proxy that the `proxy` tests run, set up as `servers/gateway.sh`
sets them up (its templates in `servers/`), to en's HTTP mode, with a
recorder between the proxy and en that kept every byte the proxy sent;
each of en's answers was that, byte for byte. The run's own ports
appear as @PORT@ (the proxy's), @EN_PORT@ (en's, where the proxy reaches
it over TCP) and @REMOTE_PORT@ (the client's). To make it again, run `sh
tests/servers/proxy-page.sh --write docs/proxies.md build/release/en
build/release/tests/servers/en_recorder` after `cmake --workflow --preset
gateway`; the test `servers.proxy-page` fails when the proxies here do
otherwise.

The requests, each named in its query and sent with `User-Agent:
en-proxies`, to `http://127.0.0.1:@PORT@`: a GET of
`/cgi-bin/en/extra/path?probe=get&q=a+b` with a field of odd case and a
name sent twice; a GET with the hop-by-hop fields (`Connection` naming
`X-Hop`, `Keep-Alive`, `Proxy-Connection`, `TE`, `Upgrade`); a GET that
brings its own `X-Forwarded-For`, `X-Forwarded-Proto`, `X-Real-IP`,
`Forwarded` and `Via`, as a client may forge them; POSTs of 7 bytes and
of 1 MiB, each with `Content-Length` and chunked, the 1 MiB ones with
`Expect: 100-continue`; and five GETs on one connection. A
field the client sent is shown `as sent` where the proxy passed its
lines unchanged, `dropped` where the proxy sent no line of its name, and
otherwise as the lines of that name the proxy sent. A value is shown
between backquotes.

EOF
	table "$work/columns-http" "to adds fields bodies"
	cat <<'EOF'

## The GET, as each proxy sent it

Its head from the request line to the empty line that ends it, every
line of it ended as the table says, in the order and case the proxy
sent.
EOF
	while IFS='	' read -r name heading versions; do
		printf '\n### %s\n\n```\n' "$heading"
		cat "$work/$name.get"
		printf '```\n'
	done <"$work/columns-http"
	cat <<'EOF'

## Over HTTP/2

The proxies that speak HTTP/2 over cleartext to en, each reached by
curl with `--http2-prior-knowledge` and `-A en-proxies`: a GET of
`/cgi-bin/en/extra/path?probe=get&q=a+b` with `X-Odd: 1`, `x-dup` sent
twice, `Cookie: a=1; b=2` and an `Authorization` (curl sends every name
in lowercase, as HTTP/2 has them); POSTs of 7 bytes and of 1 MiB; and,
by h2load, five GETs one after another on one connection and 100
streams at once on one connection. The recorder read the frames each
proxy sent en, and nghttp2's inflater their header blocks; each of en's
answers began with that listing, byte for byte. The SETTINGS are those
en listed in its answer to the first stream of the GET's connection, in
the order the proxy sent them. A field's representation is as RFC 7541
names it: indexed, or a literal with incremental indexing, without
indexing or never indexed, each of its strings Huffman-coded or not.
What each proxy does with a 200 KB value, with trailers and with a gRPC
call, the `proxy` tests (`tests/servers/proxy-h2.sh`) say as they run.

EOF
	table "$work/columns-h2" "h2to h2settings h2adds h2fields h2hpack h2bodies"
	cat <<'EOF'

### The GET over HTTP/2, as each proxy sent it

Its fields in the order the proxy sent them, then each field's
representation, as en's answer lists them. Caddy sends the fields after
the pseudo-header ones in the order of Go's map, which changes from run
to run: they are shown sorted, and the dynamic table's indices, which
follow that order, left out.
EOF
	while IFS='	' read -r name heading versions; do
		printf '\n#### %s\n\n```\n' "$heading"
		cat "$work/$name.get"
		printf '```\n'
	done <"$work/columns-h2"
	cat <<'EOF'

## WebSocket

The proxies that pass a WebSocket to en's HTTP mode, each set up as its
documentation says to (`docs/deploy.md` shows each set-up): a client on
python3-websockets (`tests/servers/ws-client.py`) opened
`ws://127.0.0.1:@PORT@/cgi-bin/en/ws?probe=ws`, offering the subprotocols
`chat` and `superchat` and `permessage-deflate`, through a recorder of
its own in front of the proxy, and sent a text, a binary, a 200 KB
binary, a text in three fragments, a ping and a close. A second
recorder kept what the proxy sent en. en's first message was the
handshake the proxy sent, byte for byte, and each message's description
the frames it sent; the rows compare those with what the client sent.
`Sec-WebSocket-Key`, new on each handshake, is shown as @KEY@ (and
Varnish's request id as @XID@, Traffic Server's own id as @UUID@). en
chooses `chat` and accepts no extension, so every frame stays as the
client framed it; what a browser sends, and what node's ws does, the
`proxy` and `browser` tests (`tests/servers/proxy-ws.sh`,
`tests/servers/browser-ws.sh`) say as they run.

EOF
	table "$work/columns-ws" "wsto wsadds wsfields wsframes"
	cat <<'EOF'

### The handshake, as each proxy sent it

From its request line to the empty line that ends it, without a PROXY
header, in the order and case the proxy sent.
EOF
	while IFS='	' read -r name heading versions; do
		printf '\n#### %s\n\n```\n' "$heading"
		cat "$work/$name.get"
		printf '```\n'
	done <"$work/columns-ws"
} >"$work/page.md"

# A byte that is not printable ASCII would hide what was sent: none came,
# and the page must not show one as if it were another.
if LC_ALL=C grep -n '[^ -~]' "$work/page.md" >&2; then
	echo "proxy-page: a byte the page cannot show" >&2
	exit 1
fi

page_end
