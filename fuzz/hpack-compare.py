#!/usr/bin/python3
# Python's hpack's decoding of each input beside en's (en_hpack_decode's
# lines on stdin), block by block. A disagreement fails unless a line of
# hpack-differences explains it, and so does a line that no input shows.
#
#   en_hpack_decode FILE... | hpack-compare.py DIFFERENCES
import re
import sys

import hpack


def escape(b):
    out = []
    for c in b:
        out.append("%%%02X" % c if c < 0x21 or c > 0x7E or chr(c) in "%:,|" else chr(c))
    return "".join(out)


def python_blocks(data):
    # en's own table bound, and no bound on the list: en's caller has one.
    d = hpack.Decoder(max_header_list_size=1 << 62)
    d.max_allowed_table_size = 4096
    at = 0
    blocks = []
    while at < len(data):
        head = min(2, len(data) - at)
        n = int.from_bytes(data[at:at + 2], "big") if head == 2 else 0
        n = min(n, len(data) - at - head)
        block = data[at + head:at + head + n]
        at += head + n
        try:
            fields = d.decode(block, raw=True)
        except hpack.HPACKError as e:
            blocks.append("error %s: %s" % (type(e).__name__, e))
            break
        blocks.append("ok" + ",".join(("!" if isinstance(f, hpack.NeverIndexedHeaderTuple) else "")
                                      + escape(f[0]) + ":" + escape(f[1]) for f in fields).join(
                                          [" ", ""] if fields else ["", ""]))
    return blocks


explained = []
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith("#") or not line.strip():
        continue
    en, ref, why = line.rstrip("\n").split("\t")
    explained.append([re.compile(en), re.compile(ref), why, 0])

failed = 0
count = 0
for line in sys.stdin:
    path, en = line.rstrip("\n").split("\t")
    en = en.split(" | ")
    with open(path, "rb") as f:
        py = python_blocks(f.read())
    count += 1
    # Both erring on the same block agree, whatever each says of it.
    same = [a == b or a.startswith("error ") and b.startswith("error ") for a, b in zip(en, py)]
    if len(en) == len(py) and all(same):
        continue
    first = same.index(False) if False in same else min(len(en), len(py))
    en_rest, py_rest = " | ".join(en[first:]), " | ".join(py[first:])
    for e in explained:
        if e[0].fullmatch(en_rest) and e[1].fullmatch(py_rest):
            e[3] += 1
            break
    else:
        failed += 1
        print("%s: block %d: en: %s\n  hpack: %s" % (path, first + 1, en_rest[:400], py_rest[:400]))
for e in explained:
    if not e[3]:
        failed += 1
        print("no input shows this difference any more: %s" % e[2])
print("%d inputs, %d disagreements explained, %d failures" % (count, sum(e[3] for e in explained), failed))
sys.exit(1 if failed else 0)
