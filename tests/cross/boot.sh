#!/bin/sh
# Runs test suites under a booted Debian kernel of another architecture,
# in a whole machine emulated by qemu, so that en gets its environment
# from that kernel's execve and from nothing in between. The machine's
# first process runs the suites, prints how each ended on the serial
# console and powers off; this script reads the console and fails when a
# case failed, when a suite's line is missing or when the machine did not
# power off in time.
set -eu

# The machines, one a line: the architecture, qemu's program, machine
# and CPU, the kernel's console, Debian's kernel package, and the Debian
# release it comes from ("host": the one this machine's apt knows).
machines='
arm64   qemu-system-aarch64 virt            cortex-a57 ttyAMA0  linux-image-arm64       host
armhf   qemu-system-arm     virt            cortex-a15 ttyAMA0  linux-image-armmp-lpae  host
i386    qemu-system-i386    pc              max        ttyS0    linux-image-686         host
ppc64el qemu-system-ppc64   pseries         power9     hvc0     linux-image-powerpc64le host
s390x   qemu-system-s390x   s390-ccw-virtio max        ttysclp0 linux-image-s390x       host
riscv64 qemu-system-riscv64 virt            rv64       ttyS0    linux-image-riscv64     trixie
'
usage() {
	echo "usage: boot.sh ARCH EN INIT KERNEL_FOLDER SUITE...  (ARCH:" \
		"$(echo "$machines" | awk 'NF { printf " %s", $1 }'))" >&2
	exit 2
}
[ $# -ge 5 ] || usage
arch=$1 en=$2 init=$3 kernels=$4
shift 4
row=$(echo "$machines" | awk -v arch="$arch" '$1 == arch')
[ -n "$row" ] || usage
# shellcheck disable=SC2086 # the row's words are the columns
set -- $row "$@"
qemu=$2 machine=$3 cpu=$4 console=$5 package=$6 release=$7
shift 7
command -v "$qemu" >/dev/null 2>&1 || {
	echo "skipped: $qemu is not installed (scripts/need cross installs it)"
	exit 77
}
# Seconds; an emulated machine on a slow host may need more.
limit=${EN_CROSS_LIMIT:-900}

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
ROOT_LIB=$(dirname "$0")/..
. "$ROOT_LIB/cross/apt.sh"

# Debian's kernel for that architecture, taken out of its package, which
# is never installed; it is unpacked once into the build folder.
kernel() {
	find "$kernels/$arch" -name 'vmlinu[xz]-*' 2>/dev/null | head -n 1
}
if [ -z "$(kernel)" ]; then
	cross_apt "$arch" "$release" "$dir/apt" >"$dir/apt.log" 2>&1 ||
		fail "cannot read Debian $release's lists for $arch: $(tail -n 3 "$dir/apt.log")"
	image=$(cross_apt_cache depends "$package:$arch" 2>/dev/null |
		sed -n 's/^ *Depends: \(linux-image-[^ :]*\).*/\1/p' | head -n 1)
	[ -n "$image" ] || fail "apt knows no $package for $arch: run dpkg --add-architecture $arch and apt-get update"
	mkdir "$dir/deb" "$dir/kernel"
	(cd "$dir/deb" && cross_apt_get download -q "$image:$arch") >"$dir/apt.log" 2>&1 ||
		fail "cannot download $image:$arch (apt-get update may help): $(tail -n 3 "$dir/apt.log")"
	dpkg-deb --fsys-tarfile "$dir"/deb/*.deb | tar -x -C "$dir/kernel" ./boot
	mkdir -p "$kernels"
	rm -rf "${kernels:?}/$arch"
	mv "$dir/kernel/boot" "$kernels/$arch"
	[ -n "$(kernel)" ] || fail "$image holds no kernel"
fi

# The whole system: the first process, the suites and en.
mkdir "$dir/root"
cp "$init" "$dir/root/init"
cp "$en" "$dir/root/en"
names=
for suite in "$@"; do
	cp "$suite" "$dir/root/"
	names="$names ${suite##*/}"
done
(cd "$dir/root" && find . | busybox cpio -o -H newc 2>/dev/null) >"$dir/initramfs"

started=$(date +%s)
timeout -k 10 "$limit" "$qemu" -M "$machine" -cpu "$cpu" -m 512 -nodefaults -no-reboot \
	-display none -serial "file:$dir/console" \
	-kernel "$(kernel)" -initrd "$dir/initramfs" \
	-append "console=$console loglevel=1 panic=-1 --$names" </dev/null >"$dir/qemu.log" 2>&1 &
pid=$!
status=0
wait "$pid" || status=$?
pid=
tr -d '\r' <"$dir/console" >"$dir/out"
seconds=$(($(date +%s) - started))

# One line for each suite; the output of each runs from the line that
# ended the one before.
failed_any=
start=1
for name in $names; do
	ended=$(sed -n "s/^en-cross: $name ended: //p" "$dir/out" | tail -n 1)
	end=$(grep -n "^en-cross: $name ended: " "$dir/out" | tail -n 1 | cut -d: -f1)
	sed -n "$start,${end:-\$}p" "$dir/out" >"$dir/$name.out"
	start=$((${end:-0} + 1))
	passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests*\..*/\1/p' "$dir/$name.out")
	failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests*, listed below:.*/\1/p' "$dir/$name.out")
	echo "$arch $name: ${passed:-0} tests passed, ${failed:-0} failed;" \
		"it ended with ${ended:-nothing on the console}"
	[ "$ended" = "exit 0" ] || failed_any="$failed_any $name"
done
echo "$arch: the machine ran for $seconds s"
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
	tail -n 40 "$dir/out"
	fail "the machine did not power off within $limit s"
fi
[ "$status" -eq 0 ] || { tail -n 40 "$dir/out" "$dir/qemu.log"; fail "$qemu ended with $status"; }
[ -n "$failed_any" ] || exit 0
for name in $failed_any; do
	if grep -q '^\[ RUN      \]' "$dir/$name.out"; then
		# Each failed case as GoogleTest reported it, its lines cut
		# short, since a failed comparison may print megabytes.
		awk '/^\[ RUN      \]/ { block = $0; next }
			/^\[       OK \]/ { block = ""; next }
			/^\[  FAILED  \] [^ ]+ \(/ { print block; print; block = ""; next }
			block != "" { block = block "\n" substr($0, 1, 300) }' "$dir/$name.out" | head -n 300
	else
		tail -n 40 "$dir/$name.out"
	fi
done
fail "failed:$failed_any"
