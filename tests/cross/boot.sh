#!/bin/sh
# Runs the process tests under a booted Debian kernel of another
# architecture, in a whole machine emulated by qemu, so that en gets its
# environment from that kernel's execve and from nothing in between. The
# machine's first process runs the tests, prints how they ended on the
# serial console and powers off; this script reads the console and fails
# when a case failed, when the line is missing or when the machine did not
# power off in time.
set -eu
usage() {
	echo "usage: boot.sh arm64|armhf EN EN_TEST INIT KERNEL_FOLDER" >&2
	exit 2
}
[ $# -eq 5 ] || usage
arch=$1 en=$2 tests=$3 init=$4 kernels=$5
case $arch in
arm64) qemu=qemu-system-aarch64 cpu=cortex-a57 package=linux-image-arm64 ;;
armhf) qemu=qemu-system-arm cpu=cortex-a15 package=linux-image-armmp-lpae ;;
*) usage ;;
esac
command -v "$qemu" >/dev/null 2>&1 || {
	echo "skipped: $qemu is not installed (scripts/need cross installs it)"
	exit 77
}
# Seconds; an emulated machine on a slow host may need more.
limit=${EN_CROSS_LIMIT:-600}

fail() {
	echo "boot.sh: $arch: $*" >&2
	exit 1
}

# No machine is left running, however this script ends.
pid=''
tmp_stop() {
	if [ -n "$pid" ]; then
		kill "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
	fi
}
tmp_name=cross
. "$(dirname "$0")/../tmp.sh"

# Debian's kernel for that architecture, taken out of its package, which
# is never installed; it is unpacked once into the build folder.
kernel() {
	find "$kernels/$arch" -name 'vmlinuz-*' 2>/dev/null | head -n 1
}
if [ -z "$(kernel)" ]; then
	image=$(apt-cache depends "$package:$arch" 2>/dev/null |
		sed -n 's/^ *Depends: \(linux-image-[^ :]*\).*/\1/p' | head -n 1)
	[ -n "$image" ] || fail "apt knows no $package for $arch: run dpkg --add-architecture $arch and apt-get update"
	mkdir "$dir/deb" "$dir/kernel"
	(cd "$dir/deb" && apt-get download -q "$image:$arch") >"$dir/apt.log" 2>&1 ||
		fail "cannot download $image:$arch (apt-get update may help): $(tail -n 3 "$dir/apt.log")"
	dpkg-deb --fsys-tarfile "$dir"/deb/*.deb | tar -x -C "$dir/kernel" ./boot
	mkdir -p "$kernels"
	rm -rf "${kernels:?}/$arch"
	mv "$dir/kernel/boot" "$kernels/$arch"
	[ -n "$(kernel)" ] || fail "$image holds no vmlinuz"
fi

# The whole system: the first process, the tests and en.
mkdir "$dir/root"
cp "$init" "$dir/root/init"
cp "$tests" "$dir/root/en_test"
cp "$en" "$dir/root/en"
(cd "$dir/root" && find . | busybox cpio -o -H newc 2>/dev/null) >"$dir/initramfs"

started=$(date +%s)
timeout -k 10 "$limit" "$qemu" -M virt -cpu "$cpu" -m 512 -nodefaults -no-reboot \
	-display none -serial "file:$dir/console" \
	-kernel "$(kernel)" -initrd "$dir/initramfs" \
	-append "console=ttyAMA0 loglevel=1 panic=-1" </dev/null &
pid=$!
status=0
wait "$pid" || status=$?
pid=
tr -d '\r' <"$dir/console" >"$dir/out"

ended=$(sed -n 's/^en-cross: tests ended: //p' "$dir/out" | tail -n 1)
passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests*\..*/\1/p' "$dir/out")
failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests*, listed below:.*/\1/p' "$dir/out")
echo "$arch: ${passed:-0} tests passed, ${failed:-0} failed, in $(($(date +%s) - started)) s;" \
	"the tests ended with ${ended:-nothing on the console}"
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
	tail -n 40 "$dir/out"
	fail "the machine did not power off within $limit s"
fi
[ "$status" -eq 0 ] || { tail -n 40 "$dir/out"; fail "$qemu ended with $status"; }
[ -n "$ended" ] || { tail -n 40 "$dir/out"; fail "the machine printed no result"; }
if [ "$ended" != "exit 0" ]; then
	# Each failed case as GoogleTest reported it, its lines cut short,
	# since a failed comparison may print megabytes.
	awk '/^\[ RUN      \]/ { block = $0; next }
		/^\[       OK \]/ { block = ""; next }
		/^\[  FAILED  \] [^ ]+ \(/ { print block; print; block = ""; next }
		block != "" { block = block "\n" substr($0, 1, 300) }' "$dir/out" | head -n 300
	fail "the tests failed"
fi
