#!/bin/sh
# Makes the comparison page: runs scripts/inspect against en under every
# set-up the server tests run, each behind the witness, and lays the
# reports side by side, one column per set-up. Each answer that the
# checker read must be, element for element, the array the witness saw.
# With --check, holds the page against what the servers here do and shows
# the difference; with --write, writes it.
set -eu
export LC_ALL=C
usage() {
	echo "usage: page.sh --check|--write PAGE EN WITNESS" >&2
	exit 2
}
[ $# -eq 4 ] || usage
case $1 in --check | --write) ;; *) usage ;; esac
mode=$1 page=$2 en=$3 witness=$4
here=$(cd "$(dirname "$0")" && pwd)
inspect=$here/../../scripts/inspect

# Debian's programs, whatever a user's PATH holds first: Python's server
# is the one on PATH, and Apache hands its own PATH on to en.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

# Each set-up: its name, its column's heading, and the Debian packages
# whose versions the heading names.
setups='
lighttpd	lighttpd	lighttpd
apache-event	Apache, event and mod_cgid	apache2-bin
apache-prefork	Apache, prefork and mod_cgi	apache2-bin
nginx	nginx and fcgiwrap	nginx fcgiwrap
busybox	busybox httpd	busybox
python	Python, http.server	python3-minimal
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

SRV_LIB=$here/../../servers
. "$SRV_LIB/lib.sh"
pids=
# Stops the set-ups still running, each of which stops its server, before
# the folder goes.
tmp_stop() {
	for pid in $pids; do
		kill -TERM "$pid" 2>/dev/null || true
	done
	for pid in $pids; do
		wait "$pid" 2>/dev/null || true
	done
}
tmp_name=page
. "$here/../tmp.sh"
work=$dir

# One set-up, in a shell of its own that stops its server on leaving:
# the checker's rows, with this run's paths and ports as placeholders, in
# $work/NAME.rows; what went wrong in $work/NAME.failed.
setup() {
	name=$1
	srv_init
	srv_site "$en" "$witness"
	: >"$SRV_DIR/witness/journal"
	# The server's own user adds to it.
	chmod 666 "$SRV_DIR/witness/journal"
	case $name in
	apache-*) srv_apache "${name#apache-}" ;;
	*) "srv_$name" ;;
	esac
	keep=$SRV_DIR/kept
	mkdir "$keep"
	# In the background, so that a TERM stops this shell, and with it the
	# server, at once; the checker then ends at its next request.
	"$inspect" --rows --keep "$keep" "$SRV_URL" >"$SRV_DIR/rows" &
	status=0
	wait $! || status=$?
	[ $status -le 1 ] || { echo "inspect failed ($status)" >"$work/$name.failed"; exit 1; }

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
	# Each run names its probe in its User-Agent. An answer lost on the way
	# has a record and no view; a view without a record is no answer of en.
	i=0
	while [ "$i" -lt "$n" ]; do
		i=$((i + 1))
		tr '\0' '\n' <"$SRV_DIR/record.$i" >"$SRV_DIR/saw"
		probe=$(sed -n 's/^HTTP_USER_AGENT=en-inspect (\([a-z-]*\))$/\1/p' "$SRV_DIR/saw")
		[ -n "$probe" ] || { echo "run $i: no probe named in it" >>"$work/$name.failed"; continue; }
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

	port=$SRV_PORT
	sed -e "s|$SRV_ROOT|@ROOT@|g; s|$SRV_DIR|@DIR@|g" \
		-e "s|:$port\([^0-9]\)|:@PORT@\1|g; s|\`$port\`|\`@PORT@\`|g" \
		-e 's|^\(adds	REMOTE_PORT	\).*|\1`@REMOTE_PORT@`|' \
		"$SRV_DIR/rows" >"$work/$name.rows"
}

# Side by side, each on ports of its own.
printf '%s\n' "$setups" >"$work/setups"
while IFS='	' read -r name heading packages; do
	[ -n "$name" ] || continue
	(setup "$name") >"$work/$name.log" 2>&1 &
	pids="$pids $!"
done <"$work/setups"
for pid in $pids; do
	wait "$pid" || true
done
pids=

failed=0
while IFS='	' read -r name heading packages; do
	[ -n "$name" ] || continue
	versions=
	for p in $packages; do
		versions="$versions $p $(dpkg-query -W -f '${Version}' "$p" 2>/dev/null || echo '?')"
	done
	printf '%s\t%s\t%s\n' "$name" "$heading" "${versions# }"
done <"$work/setups" >"$work/columns"
while IFS='	' read -r name heading versions; do
	if [ -f "$work/$name.failed" ] || [ ! -s "$work/$name.rows" ]; then
		echo "page: $name:" >&2
		cat "$work/$name.failed" "$work/$name.log" >&2 2>/dev/null || true
		failed=1
	fi
done <"$work/columns"
[ $failed -eq 0 ] || exit 1

# The table: the rows in the checker's order, those that only some
# set-ups have sorted in among the others of their section.
awk -F '\t' -v work="$work" '
	BEGIN {
		while ((getline line < (work "/columns")) > 0) {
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
	while read -r _; do printf ' |'; done <"$work/columns"
	printf '\n|  |'
	while read -r _; do printf ' none |'; done <"$work/columns"
	echo
} >>"$work/table"

{
	cat <<'EOF'
# What each web server hands en

This page was made by running `scripts/inspect` against en under each
set-up that the server tests run, configured as in [the deployment
guide](deploy.md), with each answer held against what a witness in front
of en saw; the run's own paths, ports and addresses appear as @ROOT@,
@DIR@, @PORT@ and @REMOTE_PORT@. To make it again, run `sh
tests/servers/page.sh --write docs/servers.md build/release/en
build/release/tests/servers/en_witness` after `cmake --workflow --preset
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
	# The set-ups in the order of the columns, for tests/servers/check.sh.
	printf '<!-- columns:'
	cut -f1 "$work/columns" | tr '\n' ' ' | sed 's/^/ /'
	echo '-->'
	cat "$work/table"
} >"$work/page.md"

if [ "$mode" = --write ]; then
	cp "$work/page.md" "$page"
	echo "page: wrote $page"
	exit 0
fi
if cmp -s "$page" "$work/page.md"; then
	echo "ok: $page shows what the servers here do"
	exit 0
fi
echo "FAIL: $page differs from what the servers here do (- the page, + here):"
committed=$(grep -m1 '^| |' "$page" || true)
made=$(grep -m1 '^| |' "$work/page.md")
if [ "$committed" != "$made" ]; then
	echo "and the servers' versions differ from the page's, which may be why:"
	echo "  page: $committed"
	echo "  here: $made"
fi
diff -u "$page" "$work/page.md" || true
# The same, cell by cell, for rows the page and the servers both have.
awk -F ' [|] ' '
	FNR == 1 { file++ }
	!/^[|] / { next }
	{ sub(/ [|]$/, "") }
	/^[|] [|] / && !heads[file]++ {
		for (i = 2; i <= NF; i++) { h = $i; sub(/<br>.*/, "", h); col[i] = h }
		next
	}
	{
		label = substr($1, 3)
		if (label == "" || label ~ /^\*\*/) label = label "(" section ")"
		if ($1 ~ /^[|] \*\*/) section = $1
		for (i = 2; i <= NF; i++) cell[file, label, i] = $i
		if (file == 2) order[++n] = label
	}
	END {
		for (r = 1; r <= n; r++)
			for (i = 2; i in col; i++) {
				label = order[r]
				if (!((1, label, i) in cell) || !((2, label, i) in cell)) continue
				if (cell[1, label, i] != cell[2, label, i])
					printf "%s, %s: the page says %s; here: %s\n", label, col[i], cell[1, label, i], cell[2, label, i]
			}
	}
' "$page" "$work/page.md"
exit 1
