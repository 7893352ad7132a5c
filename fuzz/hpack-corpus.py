#!/usr/bin/python3
# Writes fuzz/hpack-corpus: header blocks as two encoders make them,
# Python's hpack and nghttp2's deflater (through ctypes), with Huffman on
# and off, never-indexed fields, size updates and values longer than the
# table; then blocks made by hand, each wrong in one way or just right.
# A file is its blocks one after another, each after its length in two
# bytes, big-endian, decoded by one decoder in order. Run by hand after
# changing it; what it writes is committed.
import ctypes
import os
import sys

import hpack

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "hpack-corpus")
os.makedirs(out, exist_ok=True)


def write(name, blocks):
    with open(os.path.join(out, name), "wb") as f:
        for b in blocks:
            assert len(b) < 65536
            f.write(len(b).to_bytes(2, "big") + b)


curl = [(b":method", b"GET"), (b":scheme", b"http"), (b":authority", b"localhost:8080"),
        (b":path", b"/cgi-bin/en?a=1&b=%20"), (b"user-agent", b"curl/7.88.1"), (b"accept", b"*/*")]
browser = [(b":method", b"POST"), (b":authority", b"example.com"), (b":scheme", b"https"),
           (b":path", b"/form"), (b"content-type", b"application/x-www-form-urlencoded"),
           (b"content-length", b"7"), (b"accept-encoding", b"gzip, deflate, br"),
           (b"accept-language", b"en-GB,en;q=0.9"), (b"cookie", b"a=1"), (b"cookie", b"b=2"),
           (b"x-Odd-Case", b"\x00\x7f\xff bytes"), (b"", b"empty name")]
grpc = [(b":method", b"POST"), (b":scheme", b"http"), (b":path", b"/echo.Echo/Say"),
        (b":authority", b"en:80"), (b"te", b"trailers"), (b"content-type", b"application/grpc+proto"),
        (b"grpc-timeout", b"1S"), (b"user-agent", b"grpc-python/1.51.1")]
secret = [(b"authorization", b"Basic dXNlcjpwYXNz"), (b"cookie", b"session=0123456789abcdef")]
long_values = [[(b":method", b"GET"), (b"x-long", bytes([0x61 + i % 26 for i in range(n)]))]
               for n in (1000, 4031, 4032, 4033, 4065, 5000)]
many = [[(b"x-%d" % (i * 50 + j), b"v" * (i + j)) for j in range(50)] for i in range(4)]


def python_blocks(lists, huffman, never=(), updates=None):
    e = hpack.Encoder()
    blocks = []
    for i, fields in enumerate(lists):
        if updates and i in updates:
            e.header_table_size = updates[i]
        tuples = [hpack.NeverIndexedHeaderTuple(n, v) if n in never else (n, v) for n, v in fields]
        blocks.append(e.encode(tuples, huffman=huffman))
    return blocks


write("py-requests-huffman", python_blocks([curl, browser, grpc, curl, browser], True))
write("py-requests-raw", python_blocks([curl, browser, grpc, curl, browser], False))
write("py-never-indexed", python_blocks([curl + secret, curl + secret], True, never=(b"authorization", b"cookie")))
write("py-size-updates", python_blocks([browser, browser, curl, browser, curl], True,
                                       updates={1: 0, 2: 256, 3: 4096, 4: 100}))
write("py-long-values", python_blocks(long_values + long_values[1:4], False))
write("py-long-values-huffman", python_blocks(long_values, True))
write("py-many-fields", python_blocks(many + many, True))


class Nv(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("value", ctypes.c_char_p), ("namelen", ctypes.c_size_t),
                ("valuelen", ctypes.c_size_t), ("flags", ctypes.c_uint8)]


ng = ctypes.CDLL("libnghttp2.so.14")
ng.nghttp2_hd_deflate_hd.restype = ctypes.c_ssize_t
ng.nghttp2_hd_deflate_hd.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(Nv),
                                     ctypes.c_size_t]
ng.nghttp2_hd_deflate_change_table_size.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
ng.nghttp2_hd_deflate_del.argtypes = [ctypes.c_void_p]


def nghttp2_blocks(lists, table=4096, no_index=(), updates=None):
    d = ctypes.c_void_p()
    if ng.nghttp2_hd_deflate_new(ctypes.byref(d), ctypes.c_size_t(table)) != 0:
        sys.exit("nghttp2_hd_deflate_new failed")
    blocks = []
    for i, fields in enumerate(lists):
        if updates and i in updates:
            if ng.nghttp2_hd_deflate_change_table_size(d, updates[i]) != 0:
                sys.exit("nghttp2_hd_deflate_change_table_size failed")
        nva = (Nv * len(fields))(*[Nv(n, v, len(n), len(v), 1 if n in no_index else 0) for n, v in fields])
        buf = ctypes.create_string_buffer(65536)
        n = ng.nghttp2_hd_deflate_hd(d, buf, len(buf), nva, len(fields))
        if n < 0:
            sys.exit("nghttp2_hd_deflate_hd failed: %d" % n)
        blocks.append(buf.raw[:n])
    ng.nghttp2_hd_deflate_del(d)
    return blocks


write("ng-requests", nghttp2_blocks([curl, browser, grpc, curl, browser]))
write("ng-no-index", nghttp2_blocks([curl + secret, curl + secret], no_index=(b"authorization", b"cookie")))
write("ng-table-256", nghttp2_blocks([browser, curl, browser], table=256))
write("ng-size-updates", nghttp2_blocks([browser, browser, curl, browser], updates={1: 0, 2: 1024, 3: 4096}))
write("ng-long-values", nghttp2_blocks(long_values + long_values[1:4]))
write("ng-many-fields", nghttp2_blocks(many + many))

# By hand, one block each but where the table matters.
hand = {
    "padding-zeros": ["0081000000"],
    "padding-8-ones": ["0081ff00"],
    "padding-11-bits": ["00821fff00"],
    "code-cut-short": ["0081fe00"],
    "eos": ["0084ffffffff00"],
    "eos-after-symbol": ["00850fffffffff00"],
    "padding-3-ones": ["00811f00"],
    "code-30-bits": ["0084fffffff300"],
    "empty-huffman": ["008000"],
    "index-0": ["80"],
    "index-past-static": ["be"],
    "index-past-dynamic": ["400161016282bf", "c0"],
    "name-index-past": ["7f0000"],
    "never-name-index-past": ["1f300000"],
    "integer-past-32-bits": ["ffffffffff0f"],
    "integer-five-continuations": ["0f80808080000161"],
    "integer-six-continuations": ["ff808080808000"],
    "integer-six-continuations-name": ["0f8080808080000161"],
    "integer-cut-short": ["ff80"],
    "size-update-4096-twice": ["3fe11f3fe11f82"],
    "size-update-past-4096": ["3fe21f"],
    "size-update-after-field": ["8220"],
    "size-update-evicts": ["40016101624001630164", "2082", "be"],
    "size-update-in-second-block": ["82", "2082"],
    "name-past-block": ["0005616263"],
    "value-past-block": ["00016105616263"],
    "ends-before-value": ["000161"],
    "ends-before-name": ["00"],
    "indexed-name-no-value": ["41"],
    "entry-past-table-clears": ["400161016282", "40" + "7fe11f" + "61" * 4192 + "00", "be"],
}
for name, blocks in hand.items():
    write("hand-" + name, [bytes.fromhex(b) for b in blocks])
