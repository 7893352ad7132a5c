#!/bin/sh
# The witness writes in a folder that everyone may write to: a link
# planted where it writes must never lead it to write elsewhere, and its
# journal, when there is one, keeps every array it saw.
set -eu
if [ $# -ne 2 ]; then
	echo "usage: witness.sh EN WITNESS" >&2
	exit 2
fi
en=$1 witness=$2
tmp_name=witness
. "$(dirname "$0")/../tmp.sh"
mkdir -p "$dir/www/cgi-bin" "$dir/witness"
cp "$witness" "$dir/www/cgi-bin/en"
cp "$en" "$dir/witness/en"
failed=0

# Each case plants a link as FILE, then runs the witness with the process
# number that the link expects: `exec` keeps the shell's.
for file in 'environ.$$' journal; do
	rm -f "$dir"/witness/environ* "$dir/witness/journal"
	echo untouched >"$dir/target"
	env -i EN_CASE=1 sh -c "ln -s '$dir/target' \"$dir/witness/$file\"; exec '$dir/www/cgi-bin/en'" \
		>/dev/null 2>&1 </dev/null || true
	if [ "$(cat "$dir/target")" != untouched ]; then
		echo "FAIL: the witness wrote through a link planted as $file"
		failed=1
	fi
done

# Two runs, two arrays in the journal, each after its length.
rm -f "$dir"/witness/environ* "$dir/witness/journal"
: >"$dir/witness/journal"
for i in 1 2; do
	env -i "EN_RUN=$i" "$dir/www/cgi-bin/en" >/dev/null </dev/null
done
expected=$(printf '9\nEN_RUN=1@9\nEN_RUN=2@' | tr @ '\0' | od -c)
if [ "$(od -c <"$dir/witness/journal")" != "$expected" ]; then
	echo "FAIL: the journal holds:"
	od -c "$dir/witness/journal"
	failed=1
fi
[ $failed -eq 0 ] && echo "ok: witness"
exit $failed
