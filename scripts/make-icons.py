#!/usr/bin/env python3
"""Draws the application's icon files from config/icons/icon.svg.

    python3 scripts/make-icons.py

Writes beside the drawing the PNG files the configuration names and the icon theme's
usual sizes, plus the two containers other systems read (icon.ico, icon.icns), each
holding PNG images. Needs rsvg-convert (Debian: librsvg2-bin). The files are committed:
run it again after changing the drawing.
"""
import os
import struct
import subprocess
import sys
import tempfile

ICONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "config", "icons")
SOURCE = os.path.join(ICONS, "icon.svg")

# File name -> side in pixels. "128x128@2x.png" is the 128 icon for a display of scale 2,
# and serves as the theme's 256 one.
PNG_FILES = {
    "32x32.png": 32,
    "48x48.png": 48,
    "64x64.png": 64,
    "128x128.png": 128,
    "128x128@2x.png": 256,
}
ICO_SIDES = [16, 24, 32, 48, 64, 256]
# ICNS entry types that hold a PNG, by side.
ICNS_TYPES = [(b"ic11", 32), (b"ic12", 64), (b"ic07", 128), (b"ic13", 256), (b"ic08", 256),
              (b"ic09", 512)]


def render(side, folder):
    path = os.path.join(folder, f"{side}.png")
    if not os.path.exists(path):
        subprocess.run(["rsvg-convert", "--width", str(side), "--height", str(side),
                        "--output", path, SOURCE], check=True)
    with open(path, "rb") as f:
        return f.read()


def ico(images):
    """An ICO file whose entries are PNG images (a side of 256 is written as 0)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, data = b"", b""
    for side, png in images:
        entries += struct.pack("<BBBBHHII", side % 256, side % 256, 0, 0, 1, 32, len(png),
                               offset + len(data))
        data += png
    return header + entries + data


def icns(images):
    body = b"".join(kind + struct.pack(">I", 8 + len(png)) + png for kind, png in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def write(name, data):
    with open(os.path.join(ICONS, name), "wb") as f:
        f.write(data)


def main():
    with tempfile.TemporaryDirectory() as folder:
        for name, side in PNG_FILES.items():
            write(name, render(side, folder))
        write("icon.ico", ico([(side, render(side, folder)) for side in ICO_SIDES]))
        write("icon.icns", icns([(kind, render(side, folder)) for kind, side in ICNS_TYPES]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
