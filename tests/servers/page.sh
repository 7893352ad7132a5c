#!/bin/sh
# Makes the comparison page: runs scripts/inspect against en under every
# set-up the server tests run, each CGI one behind the witness and each
# gateway one (FastCGI, SCGI, uwsgi) behind the recorder, and lays the
# reports side by side, one column per set-up, one table for each kind.
# Each answer that the checker read must be, element for element, the
# array the witness saw or the pairs the recorder's decoder read.
# With --check, holds the page against what the servers here do and shows
# the difference; with --write, writes it.
page_name=page page_what=servers page_args="WITNESS RECORDER"
. "$(dirname "$0")/build-page.sh"
witness=$1 recorder=$2
inspect=$here/../../scripts/inspect

# Each set-up: its name, its column's heading, and the Debian packages
# whose versions the heading names; the CGI ones, then the gateway ones,
# named as in servers/gateway.sh.
setups='
lighttpd	lighttpd	lighttpd
apache-event	Apache, event and mod_cgid	apache2-bin
apache-prefork	Apache, prefork and mod_cgi	apache2-bin
nginx	nginx and fcgiwrap	nginx fcgiwrap
busybox	busybox httpd	busybox
python	Python, http.server	python3-minimal
'
gateways='
nginx-fastcgi-params	nginx fastcgi_pass, fastcgi_params	nginx
nginx-fastcgi-conf	nginx fastcgi_pass, fastcgi.conf	nginx
nginx-fastcgi-keepalive	nginx fastcgi_pass, keep-alive	nginx
nginx-scgi	nginx scgi_pass	nginx
nginx-uwsgi	nginx uwsgi_pass	nginx
apache-fcgi	Apache mod_proxy_fcgi	apache2-bin
apache-fcgi-reuse	Apache mod_proxy_fcgi, enablereuse=on	apache2-bin
apache-scgi	Apache mod_proxy_scgi	apache2-bin
apache-uwsgi	Apache mod_proxy_uwsgi	libapache2-mod-proxy-uwsgi
apache-fcgid	Apache mod_fcgid	libapache2-mod-fcgid
lighttpd-fastcgi-bin	lighttpd mod_fastcgi, bin-path	lighttpd
lighttpd-fastcgi-socket	lighttpd mod_fastcgi, socket	lighttpd
lighttpd-scgi	lighttpd mod_scgi	lighttpd
haproxy-fcgi	HAProxy fcgi-app	haproxy
haproxy-fcgi-mpxs	HAProxy fcgi-app, mpxs-conns and get-values	haproxy
caddy-fastcgi	Caddy reverse_proxy, transport fastcgi	caddy
spawn-fcgi	spawn-fcgi, nginx in front	spawn-fcgi
socket-activate-fd0	systemd-socket-activate --inetd (fd 0), nginx in front	systemd
socket-activate-listen-fds	systemd-socket-activate (LISTEN_FDS), nginx in front	systemd
'
missing=
for p in curl lighttpd apache2 nginx fcgiwrap spawn-fcgi busybox python3; do
	command -v "$p" >/dev/null || missing="$missing $p"
done
[ -z "$missing" ] || {
	echo "skipped: the page needs every server, and this machine lacks:$missing (scripts/need servers installs them)"
	exit 77
}
python3 -c 'import http.server; http.server.CGIHTTPRequestHandler' 2>/dev/null || {
	echo "skipped: $(python3 --version) has no CGI server any more"
	exit 77
}

# shellcheck disable=SC2046 # the names are words
page_need $(printf '%s\n' "$gateways" | cut -f1)

# One set-up, in a shell of its own that stops its server on leaving:
# the checker's rows, with this run's paths and ports as placeholders, in
# $work/NAME.rows; what went wrong in $work/NAME.failed.
setup() {
	name=$1
	srv_init
	if gw_row "$name"; then
		gw_start "$name" "$en" "$recorder"
	else
		srv_site "$en" "$witness"
		: >"$SRV_DIR/witness/journal"
		# The server's own user adds to it.
		chmod 666 "$SRV_DIR/witness/journal"
		case $name in
		apache-*) srv_apache "${name#apache-}" ;;
		*) "srv_$name" ;;
		esac
	fi
	keep=$SRV_DIR/kept
	mkdir "$keep"
	# In the background, so that a TERM stops this shell, and with it the
	# server, at once; the checker then ends at its next request.
	"$inspect" --rows --keep "$keep" "$SRV_URL" >"$SRV_DIR/rows" &
	status=0
	wait $! || status=$?
	[ $status -le 1 ] || { echo "inspect failed ($status)" >"$work/$name.failed"; exit 1; }
	for i in 1 2 3; do
		curl -s --max-time 30 -o /dev/null -A 'en-inspect (order)' "$SRV_URL?n=$i" || true
	done

	if [ -n "${GW_JOURNAL:-}" ]; then
		# What the server sent, as the recorder's decoder reads it.
		mkdir "$SRV_DIR/decoded"
		"$GW_RECORDER" --decode "$GW_PROTOCOL" "$GW_JOURNAL" "$SRV_DIR/decoded" \
			>"$SRV_DIR/summary"
		n=$(sed -n 's/^connections [0-9]* requests \([0-9]*\) .*/\1/p' "$SRV_DIR/summary")
		i=0
		while [ "$i" -lt "$n" ]; do
			i=$((i + 1))
			mv "$SRV_DIR/decoded/$i.array" "$SRV_DIR/record.$i"
		done
	else
		# The journal: a length on a line, then that many bytes, for each
		# run of en.
		journal=$SRV_DIR/witness/journal
		size=$(wc -c <"$journal") at=1 n=0
		while [ "$at" -le "$size" ]; do
			len=$(tail -c +"$at" "$journal" | head -n 1)
			at=$((at + ${#len} + 1))
			n=$((n + 1))
			tail -c +"$at" "$journal" | head -c "$len" >"$SRV_DIR/record.$n"
			at=$((at + len))
		done
	fi
	# Each run names its probe in its User-Agent. An answer lost on the way
	# has a record and no view; a view without a record is no answer of en.
	i=0
	while [ "$i" -lt "$n" ]; do
		i=$((i + 1))
		tr '\0' '\n' <"$SRV_DIR/record.$i" >"$SRV_DIR/saw"
		probe=$(sed -n 's/^HTTP_USER_AGENT=en-inspect (\([a-z-]*\))$/\1/p' "$SRV_DIR/saw")
		[ -n "$probe" ] || { echo "run $i: no probe named in it" >>"$work/$name.failed"; continue; }
		[ "$probe" != order ] || { cp "$SRV_DIR/record.$i" "$SRV_DIR/order.$i"; continue; }
		[ -f "$keep/$probe" ] || continue
		mv "$keep/$probe" "$SRV_DIR/read.$probe"
		if ! cmp -s "$SRV_DIR/read.$probe" "$SRV_DIR/record.$i"; then
			echo "$probe: the checker read otherwise than the witness saw" >>"$work/$name.failed"
			tr '\0' '\n' <"$SRV_DIR/read.$probe" >"$SRV_DIR/read"
			diff "$SRV_DIR/saw" "$SRV_DIR/read" | head -10 >>"$work/$name.failed" || true
		fi
	done
	for view in "$keep"/*; do
		[ -f "$view" ] || break
		echo "${view##*/}: the checker read an answer that en never gave" >>"$work/$name.failed"
	done

	# A server that sends its pairs in an order of the moment (Caddy's come
	# from a Go map) has no order to show: three GETs, the same but for
	# their number, had their names in more than one order.
	orders=$(for record in "$SRV_DIR"/order.*; do
		tr '\0' '\n' <"$record" | sed -n 's/^\([A-Za-z_][A-Za-z0-9_]*\)=.*/\1/p' | tr '\n' ' '
		echo
	done | sort -u | wc -l)
	# The checker names the server's own variables in the order they came,
	# which is of the moment too: sorted, they stay the same from run to run.
	if [ "$orders" -gt 1 ]; then
		awk -F '\t' -v OFS='\t' '
			$1 == "order" && $2 == "order" { $3 = "differs from request to request" }
			$1 == "warnings" && (at = index($3, "(values not shown): ")) {
				at += length("(values not shown): ")
				n = split(substr($3, at), names, " ")
				for (i = 2; i <= n; i++)
					for (j = i; j > 1 && names[j - 1] > names[j]; j--) {
						t = names[j]; names[j] = names[j - 1]; names[j - 1] = t
					}
				list = names[1]
				for (i = 2; i <= n; i++) list = list " " names[i]
				$3 = substr($3, 1, at - 1) list
			}
			{ print }' "$SRV_DIR/rows" >"$SRV_DIR/rows.new"
		mv "$SRV_DIR/rows.new" "$SRV_DIR/rows"
	fi

	port=$SRV_PORT
	# Where en listens on a port of this machine (Apache's FastCGI set-up),
	# the server may name it.
	en_port=
	case ${GW_FRONT:-} in [0-9]*:*) en_port=${GW_FRONT##*:} ;; esac
	sed -e "s|$SRV_ROOT|@ROOT@|g; s|$SRV_DIR|@DIR@|g" \
		-e "s|:$port\([^0-9]\)|:@PORT@\1|g; s|\`$port\`|\`@PORT@\`|g" \
		-e "${en_port:+s|:$en_port\([^0-9]\)|:@EN_PORT@\1|g}" \
		-e 's|^\(adds	REMOTE_PORT	\).*|\1`@REMOTE_PORT@`|' \
		"$SRV_DIR/rows" >"$work/$name.rows"
}

page_run "$setups
$gateways"

# table COLUMNS: the table of those set-ups, the rows in the checker's
# order, those that only some set-ups have sorted in among the others of
# their section.
table() {
awk -F '\t' -v work="$work" -v columns="$1" '
	BEGIN {
		while ((getline line < columns) > 0) {
			split(line, c, "\t")
			col[++ncol] = c[1]; head[ncol] = c[2]; ver[ncol] = c[3]
		}
		for (k = 1; k <= ncol; k++) {
			file = work "/" col[k] ".rows"
			while ((getline line < file) > 0) {
				split(line, f, "\t")
				if (f[1] == "server") continue
				key = f[1] SUBSEP f[2]
				if (!(key in seen)) {
					seen[key] = 1
					if (!(f[1] in nrows)) sections[++nsec] = f[1]
					rows[f[1], ++nrows[f[1]]] = f[2]
				}
				had = (key, k) in cell
				if (f[1] == "warnings" && had) cell[key, k] = cell[key, k] "<br>" f[3]
				else cell[key, k] = f[3]
			}
		}
		title["meta"] = "RFC 3875 meta-variables (the GET; the POST where it differs)"
		title["adds"] = "Added by the server"
		title["probes"] = "What the server did with each probe"
		title["order"] = "Order of the elements in the GET"
		title["warnings"] = "The checker'"'"'s warnings"
		printf "| |"
		for (k = 1; k <= ncol; k++) printf " %s<br>%s |", head[k], ver[k]
		printf "\n|---|"
		for (k = 1; k <= ncol; k++) printf "---|"
		printf "\n"
		for (s = 1; s <= nsec; s++) {
			sec = sections[s]
			if (sec == "adds") sort_rows(sec)
			printf "| **%s** |", title[sec]
			for (k = 1; k <= ncol; k++) printf " |"
			printf "\n"
			for (r = 1; r <= nrows[sec]; r++) {
				label = rows[sec, r]
				printf "| %s |", sec == "meta" || sec == "adds" ? "`" label "`" : \
					sec == "order" || sec == "warnings" ? "" : label
				for (k = 1; k <= ncol; k++) {
					key = sec SUBSEP label
					v = (key, k) in cell ? cell[key, k] : sec == "warnings" ? "none" : "absent"
					printf " %s |", v
				}
				printf "\n"
			}
		}
	}
	function sort_rows(sec, i, j, t) {
		for (i = 2; i <= nrows[sec]; i++)
			for (j = i; j > 1 && rows[sec, j - 1] > rows[sec, j]; j--) {
				t = rows[sec, j]; rows[sec, j] = rows[sec, j - 1]; rows[sec, j - 1] = t
			}
	}
' >"$work/table"

# A set-up with no warnings still has a warnings row.
grep -q '^| \*\*The checker' "$work/table" || {
	printf '| **The checker'"'"'s warnings** |'
	while read -r _; do printf ' |'; done <"$1"
	printf '\n|  |'
	while read -r _; do printf ' none |'; done <"$1"
	echo
} >>"$work/table"
cat "$work/table"
}

ncgi=$(printf '%s\n' "$setups" | grep -c .)
head -n "$ncgi" "$work/columns" >"$work/cgi.columns"
tail -n +"$((ncgi + 1))" "$work/columns" >"$work/gateway.columns"

{
	cat <<'EOF'
# What each web server hands en

This page was made by running `scripts/inspect` against en under each
set-up that the server tests run, configured as in [the deployment
guide](deploy.md), with each answer held against what a witness in front
of en saw; the run's own paths, ports and addresses appear as @ROOT@,
@DIR@, @PORT@ and @REMOTE_PORT@. To make it again, run `sh
tests/servers/page.sh --write docs/servers.md build/release/en
build/release/tests/servers/en_witness
build/release/tests/servers/en_recorder` after `cmake --workflow --preset
release`; the test `servers.page` fails when the servers here do
otherwise.

The probes are a GET of `/cgi-bin/en/extra/path?en-inspect=1&q=a+b`, a
POST of 7 bytes and one of 1 MiB, and GETs of `/cgi-bin/en` with the
header or query that their row names; each names itself in its
User-Agent, `en-inspect (get)` for the first. A value is shown between
backquotes, with a newline as `\n` and other bytes that are not printable
ASCII (and `\`, `` ` ``, `|`) as `\xHH`; a value past 200 bytes by its
start and its length, and a name that is neither from the request nor in
RFC 3875, which may be the server's own environment, without its value.

EOF
	page_names "$work/cgi.columns"
	table "$work/cgi.columns"
	cat <<'EOF'

## en's gateway mode: FastCGI, SCGI and uwsgi

The same probes, through each server that speaks FastCGI, SCGI or uwsgi
to en's gateway mode, set up as the gateway tests set them up
(servers/gateway.sh), with each answer held against the pairs that the
server sent, as a recorder between the server and en kept them and its
own decoder read them; where en listens on a port of this machine, it
appears as @EN_PORT@. Where the servers start en themselves (mod_fcgid,
lighttpd's bin-path), they start the recorder in its place, which starts
en behind it. en shows the pairs in the order they came; a server whose
order changes from one request to the next has none to show.

EOF
	page_names "$work/gateway.columns"
	table "$work/gateway.columns"
} >"$work/page.md"

# The difference, cell by cell, for rows the page and the servers both
# have.
page_explain() {
awk -F ' [|] ' '
	FNR == 1 { file++ }
	!/^[|] / { next }
	{ sub(/ [|]$/, "") }
	/^[|] [|] / {
		t[file]++
		for (i = 2; i <= NF; i++) { h = $i; sub(/<br>.*/, "", h); col[t[file], i] = h }
		next
	}
	{
		label = substr($1, 3)
		if (label == "" || label ~ /^\*\*/) label = label "(" section ")"
		if ($1 ~ /^[|] \*\*/) section = $1
		label = t[file] SUBSEP label
		for (i = 2; i <= NF; i++) cell[file, label, i] = $i
		if (file == 2) order[++n] = label
	}
	END {
		for (r = 1; r <= n; r++) {
			label = order[r]
			split(label, part, SUBSEP)
			for (i = 2; (part[1], i) in col; i++) {
				if (!((1, label, i) in cell) || !((2, label, i) in cell)) continue
				if (cell[1, label, i] != cell[2, label, i])
					printf "%s, %s: the page says %s; here: %s\n", part[2], col[part[1], i], cell[1, label, i], cell[2, label, i]
			}
		}
	}
' "$page" "$work/page.md"
}
page_end
