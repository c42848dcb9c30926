"""Makes the program's icons from the one square mark, assets/vorn-mark.png:

    /usr/bin/python3 cmake/icons.py --ico OUT.ico    (Windows: icotool)
    /usr/bin/python3 cmake/icons.py --icns OUT.icns  (macOS: png2icns)

Each size is scaled down from the 1024 px mark (Pillow, Lanczos) into a
folder beside OUT, then packed by Debian's icoutils or icnsutils."""

import argparse
import pathlib
import subprocess
import sys
import tempfile

from PIL import Image

MARK = pathlib.Path(__file__).resolve().parent.parent / "assets" / "vorn-mark.png"
# What Windows shows in Explorer, the taskbar, the Start Menu and the
# installed apps; 256 is stored as PNG, the others as bitmaps.
ICO_SIZES = (16, 24, 32, 48, 64, 256)
# Every size a macOS icon has, from the Finder's list to the Retina Dock.
ICNS_SIZES = (16, 32, 48, 128, 256, 512, 1024)


def sized(mark, sizes, folder):
    paths = []
    for size in sizes:
        path = folder / ("%d.png" % size)
        mark.resize((size, size), Image.LANCZOS).save(path)
        paths.append(str(path))
    return paths


def main():
    parser = argparse.ArgumentParser()
    kind = parser.add_mutually_exclusive_group(required=True)
    kind.add_argument("--ico")
    kind.add_argument("--icns")
    args = parser.parse_args()
    mark = Image.open(MARK).convert("RGBA")
    if mark.size != (1024, 1024):
        sys.exit("%s is %dx%d, not 1024x1024" % ((MARK,) + mark.size))
    out = pathlib.Path(args.ico or args.icns)
    out.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=out.parent) as folder:
        folder = pathlib.Path(folder)
        partial = folder / out.name
        if args.ico:
            pngs = sized(mark, ICO_SIZES, folder)
            command = ["icotool", "-c", "-o", str(partial)]
            for png in pngs:
                command += ["-r", png] if png.endswith("/256.png") else [png]
        else:
            command = ["png2icns", str(partial)] + sized(mark, ICNS_SIZES, folder)
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        partial.replace(out)


if __name__ == "__main__":
    main()
