#!/usr/bin/env python3
"""Wraps a PNG image in a one-image .ico file (Windows Vista and later read PNG-compressed icon images).

usage: png_to_ico.py icon.png out.ico
"""
import struct
import sys

png = open(sys.argv[1], "rb").read()
if png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
    sys.exit("png_to_ico: not a PNG file")
width, height = struct.unpack(">II", png[16:24])
if width > 256 or height > 256:
    sys.exit("png_to_ico: larger than 256 x 256")
# ICONDIR, one ICONDIRENTRY (0 stands for 256), then the image right after the 22 header bytes.
header = struct.pack("<HHH", 0, 1, 1)
entry = struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png), 6 + 16)
with open(sys.argv[2], "wb") as out:
    out.write(header + entry + png)
