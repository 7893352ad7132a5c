# A set-up's row of the guide's table "One set-up at a time", for the
# walks (walk.sh, systemd.sh): with what=files, the paths that its second
# column names, one a line; with what=off, the command of its third
# column (the last one, where it names another way first). Fails where
# the table has no row for the set-up.
# usage: awk -v setup=SETUP -v what=files|off -f table.awk GUIDE
BEGIN {
	# Each set-up of the walks, and its row; under systemd, the same.
	split("apache apache-prefork apache-https", s, " ")
	for (i in s) rows[s[i]] = "Apache, with prefork or HTTPS"
	rows["lighttpd"] = rows["lighttpd-https"] = "lighttpd, with HTTPS"
	rows["lighttpd-own"] = "lighttpd with a configuration of its own"
	rows["nginx"] = rows["nginx-https"] = "nginx, with HTTPS"
	rows["busybox"] = "busybox httpd"
	rows["python"] = "Python's server"
	rows["nginx-fastcgi"] = "FastCGI under nginx"
	rows["apache-fastcgi"] = "FastCGI under Apache"
	rows["lighttpd-fastcgi"] = "FastCGI under lighttpd"
	rows["nginx-http"] = "en-listen behind nginx"
	rows["apache-http"] = "en-listen behind Apache"
	rows["haproxy-http"] = "en-listen behind HAProxy"
	rows["caddy-http"] = "en-listen behind Caddy"
	sub(/-systemd$/, "", setup)
	row = rows[setup]
}
/^## / { in_table = ($0 == "## One set-up at a time") }
row != "" && in_table && /^\| / {
	split($0, cell, " \\| ")
	sub(/^\| /, "", cell[1])
	if (cell[1] != row) next
	found = 1
	text = what == "files" ? cell[2] : cell[3]
	while (match(text, /`[^`]+`/)) {
		item = substr(text, RSTART + 1, RLENGTH - 2)
		text = substr(text, RSTART + RLENGTH)
		if (what == "files") print item
		else last = item
	}
	if (what == "off") print last
}
END { exit !found }
