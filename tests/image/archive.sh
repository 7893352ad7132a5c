#!/bin/sh
# Makes the image archive of this machine's architecture from EN and
# EN_LISTEN twice, the second time from copies with other times and
# modes (and owner, as root) and under another umask and time zone, and checks that the two
# are the same bytes and that skopeo and umoci read what check.sh says.
set -eu
if [ $# -ne 2 ]; then
	echo "usage: archive.sh EN EN_LISTEN" >&2
	exit 2
fi
en=$1 en_listen=$2
tree=$(cd "$(dirname "$0")/../.." && pwd)
for tool in skopeo umoci jq git; do
	command -v "$tool" >/dev/null 2>&1 || {
		echo "skipped: $tool is not installed (scripts/need image)"
		exit 77
	}
done
git -C "$tree" rev-parse -q --verify HEAD >/dev/null 2>&1 || {
	echo "skipped: the image is labelled with the commit, and $tree is no git clone"
	exit 77
}
arch=$(dpkg --print-architecture)
tmp_name=image-archive
. "$tree/tests/tmp.sh"

mkdir "$dir/a" "$dir/b"
cp "$en" "$dir/a/en"
cp "$en_listen" "$dir/a/en-listen"
"$tree/scripts/image" "$dir/a.tar" "$arch=$dir/a"
cp "$en" "$dir/b/en"
cp "$en_listen" "$dir/b/en-listen"
chmod 700 "$dir/b/en"
chmod 555 "$dir/b/en-listen"
touch -d '2001-02-03 04:05:06' "$dir/b/en"
[ "$(id -u)" -ne 0 ] || chown 65534:65534 "$dir/b/en-listen"
(umask 077 && TZ=Pacific/Kiritimati "$tree/scripts/image" "$dir/b.tar" "$arch=$dir/b") >/dev/null
cmp "$dir/a.tar" "$dir/b.tar" || {
	echo "archive.sh: two archives of the same binaries differ" >&2
	exit 1
}
echo "reproducible: $(sha256sum <"$dir/a.tar" | cut -d' ' -f1)"
sh "$tree/tests/image/check.sh" "$dir/a.tar" "$arch=$dir/a"
