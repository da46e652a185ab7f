#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A script that uses the module kernpack: it packs an image in both
formats, finds the header again, unpacks the container and checks the bytes.
Exits with status 0 when everything agrees, 1 with a message otherwise."""

import sys
import zlib

import kernpack


def main():
    image = b"".join(b"a line of the image, number %d\n" % i for i in range(4000))
    for fmt in ("lzss", "lzvn"):
        try:
            container = kernpack.pack(image, format=fmt, threads=2)
            info = kernpack.inspect(container)
            back = kernpack.unpack(container)
        except kernpack.Error as e:
            print(f"roundtrip.py: {fmt}: {e} (status {e.status})", file=sys.stderr)
            return 1
        if info["format"] != fmt or info["adler32"] != zlib.adler32(image) or back != image:
            print(f"roundtrip.py: {fmt}: the image did not come back", file=sys.stderr)
            return 1
    print("roundtrip.py: the image came back with its checksum")
    return 0


if __name__ == "__main__":
    sys.exit(main())
