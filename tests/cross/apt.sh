# shellcheck shell=sh
# Downloads Debian packages of another architecture without installing
# them. Where this machine's Debian has the architecture, its own apt does
# it; where it has not (riscv64 came with Debian 13), an apt of its own,
# in a folder of its own, reads that release's lists for that
# architecture alone, and touches nothing of the host's apt.
#
#   ROOT_LIB=tests; . "$ROOT_LIB/cross/apt.sh"
#   cross_apt ARCH RELEASE STATE   # RELEASE: "host", or a Debian codename;
#                                  # STATE: a folder for the private apt
#   cross_apt_get download PKG:ARCH ...; cross_apt_cache depends PKG:ARCH
. "$ROOT_LIB/root.sh"

cross_apt_config=
cross_apt() {
	cross_apt_config=
	[ "$2" != host ] || return 0
	mkdir -p "$3/lists/partial" "$3/archives/partial" "$3/parts"
	: >"$3/status"
	echo "deb [arch=$1 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(root_mirror) $2 main" \
		>"$3/sources.list"
	cat >"$3/apt.conf" <<-CONF
		APT::Architecture "$1";
		Acquire::Languages "none";
		APT::Architectures { "$1"; };
		Dir::State "$3";
		Dir::State::status "$3/status";
		Dir::Cache "$3";
		Dir::Etc::SourceList "$3/sources.list";
		Dir::Etc::SourceParts "$3/parts";
		Dir::Etc::Parts "$3/parts";
		Dir::Etc::Preferences "$3/parts/none";
		Dir::Etc::PreferencesParts "$3/parts";
	CONF
	cross_apt_config=$3/apt.conf
	cross_apt_get update -q
}
cross_apt_get() {
	APT_CONFIG=${cross_apt_config:-${APT_CONFIG:-}} apt-get "$@"
}
cross_apt_cache() {
	APT_CONFIG=${cross_apt_config:-${APT_CONFIG:-}} apt-cache "$@"
}
