#!/usr/bin/env bash
# Regenerates the BMP fixtures with ImageMagick (6.9). The tests compare our
# loader with ImageMagick's own decoding of these files at run time.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp" <<'PY'
import sys
d = sys.argv[1]
def ppm(name, w, h, f):
    with open(f"{d}/{name}", "w") as o:
        o.write(f"P3\n{w} {h}\n255\n")
        for y in range(h):
            o.write(" ".join("%d %d %d" % f(x, y) for x in range(w)) + "\n")
ppm("p256.ppm", 16, 16, lambda x, y: ((x * 16 + 7) % 256, (y * 16 + 3) % 256, (x * 37 + y * 11) % 256))
ppm("p3x7.ppm", 3, 7, lambda x, y: (x * 80 + 10, y * 30 + 5, (x + y * 3) * 11))
ppm("p4x6.ppm", 4, 6, lambda x, y: (x * 60 + 20, y * 40 + 1, (x + y * 4) * 10))
ppm("p5x5.ppm", 5, 5, lambda x, y: (x * 50 + 1, y * 50 + 2, (x * 5 + y) * 9))
PY
# 8 bits per pixel, 256 colour entries, uncompressed; widths 16, 3, 4, 5.
convert "$tmp/p256.ppm" -type Palette -compress None BMP3:pal256_16x16.bmp
convert "$tmp/p3x7.ppm" -type Palette -compress None BMP3:w3_pad1.bmp
convert "$tmp/p4x6.ppm" -type Palette -compress None BMP3:w4_nopad.bmp
convert "$tmp/p5x5.ppm" -type Palette -compress None BMP3:w5_pad3.bmp
# Files the loader refuses: 4 bits, RLE8, 24 bits, OS/2 header, V5 header.
convert -size 6x4 gradient:black-white -colors 5 -type Palette -compress None BMP3:bpp4.bmp
convert "$tmp/p3x7.ppm" -type Palette -compress RLE BMP3:rle8.bmp
convert "$tmp/p4x6.ppm" -type TrueColor -compress None BMP3:rgb24.bmp
convert "$tmp/p4x6.ppm" -type Palette -compress None BMP2:os2.bmp
convert "$tmp/p4x6.ppm" -type Palette -compress None BMP:v5.bmp
