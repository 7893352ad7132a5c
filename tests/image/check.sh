#!/bin/sh
# Reads an image archive the way the tools that take one do, skopeo and
# umoci, and holds it against the binaries it was made of: its index
# has an image for each ARCH named and for no other; the image that a
# machine of that architecture picks holds FOLDER's en and en-listen,
# root's with mode 755, and nothing else; its config runs en-listen on
# port 8080 with nobody's ids, labelled with this tree's version and
# commit; and the archive names itself en:VERSION for docker and podman.
set -eu
usage() {
	echo "usage: check.sh ARCHIVE ARCH=FOLDER...  (FOLDER holds en and en-listen)" >&2
	exit 2
}
[ $# -ge 2 ] || usage
archive=$1
shift
tree=$(cd "$(dirname "$0")/../.." && pwd)
for tool in skopeo umoci jq; do
	command -v "$tool" >/dev/null 2>&1 || {
		echo "skipped: $tool is not installed (scripts/need image)"
		exit 77
	}
done
version=$("$tree/scripts/version")
revision=$(git -C "$tree" rev-parse HEAD)
tmp_name=image-check
. "$tree/tests/tmp.sh"
fail() {
	echo "check.sh: $*" >&2
	exit 1
}

# The platform of each Debian architecture, as OCI names it.
oci_platform() {
	case $1 in
	amd64) echo amd64 ;;
	arm64) echo arm64/v8 ;;
	armhf) echo arm/v7 ;;
	i386) echo 386 ;;
	ppc64el) echo ppc64le ;;
	s390x) echo s390x ;;
	riscv64) echo riscv64 ;;
	*) usage ;;
	esac
}

want=$(for arg in "$@"; do oci_platform "${arg%%=*}"; done | sort | tr '\n' ' ')
got=$(skopeo inspect --raw "oci-archive:$archive" |
	jq -r '.manifests[].platform | select(.os == "linux") | .architecture + (if .variant then "/" + .variant else "" end)' |
	sort | tr '\n' ' ')
[ "$got" = "$want" ] || fail "the index has images for '$got', not for '$want'"

names=$(tar -xOf "$archive" index.json | jq -c '[.manifests[].annotations]')
[ "$names" = "[{\"io.containerd.image.name\":\"docker.io/library/en:$version\",\"org.opencontainers.image.ref.name\":\"$version\"}]" ] ||
	fail "index.json should name one image en:$version; its annotations: $names"

for arg in "$@"; do
	arch=${arg%%=*} folder=${arg#*=}
	p=$(oci_platform "$arch")
	variant=
	[ "${p#*/}" = "$p" ] || variant=${p#*/}
	set -- --override-os linux --override-arch "${p%/*}" ${variant:+--override-variant "$variant"}

	skopeo "$@" copy -q "oci-archive:$archive" "oci:$dir/oci:$arch" >"$dir/log" 2>&1 ||
		fail "skopeo cannot copy the $p image: $(cat "$dir/log")"
	umoci unpack --image "$dir/oci:$arch" "$dir/$arch" >"$dir/log" 2>&1 ||
		fail "umoci cannot unpack the $p image: $(cat "$dir/log")"
	files=$(cd "$dir/$arch/rootfs" && find . -mindepth 1 -printf '%M %U:%G %P\n' | sort | tr '\n' ';')
	[ "$files" = "-rwxr-xr-x 0:0 en;-rwxr-xr-x 0:0 en-listen;" ] ||
		fail "the $p image should hold en and en-listen alone, root's with mode 755; it holds: $files"
	for f in en en-listen; do
		cmp "$folder/$f" "$dir/$arch/rootfs/$f" || fail "the $p image's $f is not $folder/$f"
	done

	config=$(skopeo "$@" inspect --config --raw "oci-archive:$archive" | jq -S -c \
		'{architecture, os, variant, User: .config.User, Entrypoint: .config.Entrypoint,
		  Cmd: .config.Cmd, Env: .config.Env, ExposedPorts: .config.ExposedPorts,
		  Labels: .config.Labels}')
	expected=$(jq -n -S -c --arg arch "${p%/*}" --arg variant "$variant" \
		--arg version "$version" --arg revision "$revision" '{
		architecture: $arch, os: "linux",
		variant: (if $variant == "" then null else $variant end),
		User: "65534:65534", Entrypoint: ["/en-listen", "[::]:8080"], Cmd: null, Env: null,
		ExposedPorts: {"8080/tcp": {}},
		Labels: {
			"org.opencontainers.image.licenses": "MIT",
			"org.opencontainers.image.revision": $revision,
			"org.opencontainers.image.source": ("en-" + $version + ".tar.gz"),
			"org.opencontainers.image.title": "en",
			"org.opencontainers.image.version": $version}}')
	[ "$config" = "$expected" ] || fail "the $p image's config is
  $config
and should be
  $expected"
	digest=$(skopeo inspect --raw "oci-archive:$archive" | jq -r --arg arch "${p%/*}" --arg variant "$variant" \
		'.manifests[] | select(.platform.architecture == $arch and (.platform.variant // "") == $variant) | .digest')
	rm -rf "$dir/oci" "${dir:?}/$arch"
	echo "$p: $digest: en and en-listen of $folder, run as 65534:65534 on 8080/tcp"
done
