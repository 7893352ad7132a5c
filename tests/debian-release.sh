#!/bin/sh
# Builds en and runs its tests in a fresh root of another Debian release,
# Debian 13 unless named, with that release's compiler, CMake, libraries
# and web servers: the release build with its process and server tests,
# then the benchmarks' build. The root is made once and kept under build/;
# each run works in a fresh copy of it, with the tree as it stands.
set -eu
[ $# -le 1 ] || { echo "usage: debian-release.sh [SUITE]" >&2; exit 2; }
suite=${1:-trixie}
src=$(cd "$(dirname "$0")/.." && pwd)

ROOT_LIB=$src/tests
. "$ROOT_LIB/root.sh"
root_init "$@" || { echo "skipped: cannot make Debian roots here"; exit 77; }

# shellcheck disable=SC2046
root_base "$suite-build" "$suite" $("$src/scripts/need" --list build test servers bench)
root_enter "$suite-build"

mkdir "$ROOT/src"
root_tree "$src" "$ROOT/src"

echo "== $suite: $(root_run sh -c 'g++ --version | head -n 1; cmake --version | head -n 1; python3 --version; lighttpd -v' | tr '\n' ';')"
# The soak and the browser are left to this machine: they test the
# servers' behaviour under load and Chromium, not the release. So is the
# comparison page, which shows the servers of the release it was made on.
root_run sh -c 'cd /src &&
	cmake --preset release >/dev/null &&
	cmake --build --preset release &&
	ctest --test-dir build/release --output-on-failure -j 8 -LE "soak|browser|debian|package|systemd|guide|cross|page"'
root_run sh -c 'cd /src && cmake --preset bench >/dev/null && cmake --build --preset bench'
echo "ok: en builds and passes its tests on Debian $suite"
