#!/usr/bin/python3
import os
import sys

out = sys.stdout.buffer
out.write(b"Content-Type: text/plain\n\n")
for name, value in os.environb.items():
    out.write(name + b"=" + value + b"\n")
