# The guide's marked blocks, for the walks (walk.sh, systemd.sh): the
# block after a line `<!-- KIND: ... -->` goes to DIR/N, and that line,
# without its brackets and the colon, to DIR/N.kind.
# usage: awk -v dir=DIR -f blocks.awk GUIDE
/^<!-- (run|start|file): .* -->$/ {
	sub(/^<!-- /, ""); sub(/ -->$/, ""); sub(/:/, "")
	pending = $0; next
}
/^<!--/ { next }
pending != "" && /^```/ && !open {
	n++; open = 1
	print pending > (dir "/" n ".kind")
	printf "" > (dir "/" n)
	pending = ""; next
}
open && /^```/ { open = 0; next }
open { print > (dir "/" n) }
!open { pending = "" }
