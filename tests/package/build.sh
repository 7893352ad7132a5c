#!/bin/sh
# Builds the Debian package twice, in different folders, and checks that
# the two .deb files are the same bytes, that lintian finds no error and
# no warning, and that the package holds what its users are told it does.
# usage: build.sh OUTDIR (the .deb of the first build stays in OUTDIR/a)
set -eu
if [ $# -ne 1 ]; then
	echo "usage: build.sh OUTDIR" >&2
	exit 2
fi
out=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
for tool in dpkg-buildpackage dh dh_apache2 lintian systemd-analyze; do
	command -v "$tool" >/dev/null 2>&1 || {
		echo "build.sh: $tool is not installed (scripts/need package)" >&2
		exit 77
	}
done
rm -rf "$out"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/en-package.XXXXXX")
. "$src/tests/tmp.sh"
tmp_trap 'rm -rf "$tmp"'
fail() {
	echo "build.sh: $*" >&2
	exit 1
}

# dpkg-buildpackage writes beside the source it builds, files named
# en_VERSION...: none may land in the tree or beside it. (Other tests'
# folders, en-root.* say, may come and go beside a tree kept in /tmp.)
litter() {
	git -C "$src" status --porcelain
	ls -d "$src"/../en_* 2>/dev/null || true
}
litter >"$tmp/litter-before"
for run in a b; do
	"$src/scripts/deb" "$out/$run" >/dev/null
done
litter >"$tmp/litter-after"
diff "$tmp/litter-before" "$tmp/litter-after" >&2 || fail "building the package left files in or beside the tree"
deb=$(ls "$out"/a/en_*.deb)
cmp "$deb" "$out/b/${deb##*/}" ||
	fail "two builds of one tree gave different .deb files: diffoscope shows how"
echo "reproducible: $(sha256sum "$deb")"

lintian --fail-on error,warning --info --display-info "$out"/a/en_*.changes 2>&1 |
	grep -v '^running with root privileges' || true
lintian --fail-on error,warning "$out"/a/en_*.changes >/dev/null 2>&1 ||
	fail "lintian reports errors or warnings (above)"

# What the package puts where, with the modes that matter.
dpkg-deb -c "$deb" | awk '{ print $1, $6 }' >"$tmp/contents"
while read -r mode path; do
	grep -qxF -- "$mode $path" "$tmp/contents" ||
		fail "the package lacks $path with mode $mode; it has: $(cat "$tmp/contents")"
done <<'LIST'
-rwxr-xr-x ./usr/lib/cgi-bin/en
-rwxr-xr-x ./usr/bin/en-inspect
-rw-r--r-- ./usr/share/man/man1/en-inspect.1.gz
-rw-r--r-- ./etc/apache2/conf-available/en.conf
-rw-r--r-- ./etc/lighttpd/conf-available/50-en.conf
-rw-r--r-- ./etc/nginx/snippets/en.conf
-rw-r--r-- ./etc/nginx/snippets/en-fastcgi.conf
-rw-r--r-- ./etc/nginx/snippets/en-proxy.conf
-rw-r--r-- ./etc/nginx/snippets/en-local.conf
-rw-r--r-- ./lib/systemd/system/en.socket
-rw-r--r-- ./lib/systemd/system/en.service
-rw-r--r-- ./usr/share/doc/en/examples/apache-https.conf
-rw-r--r-- ./usr/share/doc/en/copyright
-rw-r--r-- ./usr/share/doc/en/README.md.gz
-rw-r--r-- ./usr/share/doc/en/deploy.md.gz
-rw-r--r-- ./usr/share/doc/en/install.md.gz
-rw-r--r-- ./usr/share/doc/en/protocols.md.gz
-rw-r--r-- ./usr/share/doc/en/changelog.Debian.gz
LIST
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$tmp/conffiles"
for conf in /etc/apache2/conf-available/en.conf /etc/lighttpd/conf-available/50-en.conf \
	/etc/nginx/snippets/en.conf /etc/nginx/snippets/en-fastcgi.conf /etc/nginx/snippets/en-proxy.conf \
	/etc/nginx/snippets/en-local.conf; do
	grep -qxF "$conf" "$tmp/conffiles" ||
		fail "$conf is not a conffile: an upgrade would overwrite a user's changes"
done

# The binary is the static release build, with the musl it holds declared.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/cgi-bin/en >"$tmp/en"
chmod 755 "$tmp/en"
file -b "$tmp/en" | grep -q 'static-pie linked' || fail "not a static-pie executable: $(file -b "$tmp/en")"
musl=$(dpkg-query -W -f '${source:Package} (= ${source:Version})' "musl-dev:$(dpkg --print-architecture)")
[ "$(dpkg-deb -f "$deb" Static-Built-Using)" = "$musl" ] ||
	fail "Static-Built-Using is '$(dpkg-deb -f "$deb" Static-Built-Using)', not '$musl'"
# Debian's hardening, as far as it applies to a static executable (which
# hardening-check, looking for a program loader and libc's symbols, cannot
# judge): position-independent, RELRO, bound at start, no executable
# stack, and the stack protector's canary read in en's code.
readelf -lWd "$tmp/en" >"$tmp/elf"
for want in 'Flags: NOW PIE' '(FLAGS) *BIND_NOW' 'GNU_RELRO' 'GNU_STACK.* RW  '; do
	grep -q "$want" "$tmp/elf" || fail "the packaged en lacks '$want' in: $(cat "$tmp/elf")"
done
objdump -d "$tmp/en" | grep -q '%fs:0x28' || fail "the packaged en has no stack protector"
printf 'Content-Type: text/plain\n\nA=1\n' >"$tmp/want"
env -i A=1 "$tmp/en" </dev/null >"$tmp/got" || fail "the packaged en failed"
cmp "$tmp/want" "$tmp/got" || fail "the packaged en answered: $(cat "$tmp/got")"

# The units as systemd reads them, with the package's files for a root
# (the files they name, en itself, must be there), and en.service's
# sandbox as systemd scores it: a program that only accepts and answers
# needs none of what the sandbox takes away. Installed, neither unit is
# started; only an upgrade restarts en.service, where it runs, and never
# en.socket, which holds the requests that come meanwhile.
mkdir "$tmp/fs"
dpkg-deb -x "$deb" "$tmp/fs"
units="$tmp/fs/lib/systemd/system/en.socket $tmp/fs/lib/systemd/system/en.service"
# shellcheck disable=SC2086 # two paths
systemd-analyze verify --man=no --recursive-errors=no --root="$tmp/fs" $units ||
	fail "systemd finds fault with en.socket or en.service (above)"
systemd-analyze security --offline=yes --root="$tmp/fs" --threshold=5 \
	"$tmp/fs/lib/systemd/system/en.service" >"$tmp/security" ||
	fail "en.service is exposed more than it needs: $(grep -v '^✓' "$tmp/security")"
tail -n 1 "$tmp/security"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst >"$tmp/postinst"
[ "$(grep -o 'deb-systemd-invoke .*' "$tmp/postinst" | sort -u)" = "deb-systemd-invoke try-restart 'en.service' >/dev/null || true" ] ||
	fail "the postinst should only try-restart en.service, on upgrade, and never en.socket; it has: $(grep deb-systemd-invoke "$tmp/postinst")"
