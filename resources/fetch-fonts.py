#!/usr/bin/env python3
"""Fetches the three brand fonts from the npm registry and converts them from WOFF2 to TTF.

The fonts are IBM Plex (SIL Open Font License), never committed: the packages are pinned here,
npm checks their integrity, and woff2_decompress turns the WOFF2 files into the TTF files the
resource script embeds. The folder keeps the result, so a later build fetches nothing.

Each file's family name is checked against the face the program asks GDI for: a mismatch would
make Windows draw every brand role in a substitute font without any error.

Usage: fetch-fonts.py FOLDER
"""
import pathlib
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile

PACKAGES = ("@ibm/plex-sans@1.1.0", "@ibm/plex-mono@2.5.0")

# file name -> (path inside its package, the family name GDI knows it by)
FONTS = {
    "IBMPlexSans-Regular.ttf": ("package/fonts/complete/woff2/IBMPlexSans-Regular.woff2", "IBM Plex Sans"),
    "IBMPlexSans-SemiBold.ttf": ("package/fonts/complete/woff2/IBMPlexSans-SemiBold.woff2", "IBM Plex Sans SmBld"),
    "IBMPlexMono-Medium.ttf": ("package/fonts/complete/woff2/IBMPlexMono-Medium.woff2", "IBM Plex Mono Medm"),
}
LICENSE = "package/fonts/complete/woff2/license.txt"


def family_names(font: bytes):
    """The Windows-platform family names (name ID 1) of a TrueType file."""
    count = struct.unpack(">H", font[4:6])[0]
    for i in range(count):
        tag, _, offset, _ = struct.unpack(">4sIII", font[12 + 16 * i : 28 + 16 * i])
        if tag != b"name":
            continue
        _, records, strings = struct.unpack(">HHH", font[offset : offset + 6])
        names = set()
        for j in range(records):
            start = offset + 6 + 12 * j
            platform, _, _, name_id, length, at = struct.unpack(">6H", font[start : start + 12])
            if platform == 3 and name_id == 1:
                text = font[offset + strings + at : offset + strings + at + length]
                names.add(text.decode("utf-16-be"))
        return names
    return set()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = pathlib.Path(sys.argv[1])
    if all((folder / name).is_file() for name in FONTS):
        return
    folder.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=folder) as work:
        work = pathlib.Path(work)
        subprocess.run(["npm", "pack", "--silent", "--pack-destination", str(work), *PACKAGES],
                       check=True, stdout=subprocess.DEVNULL)
        members = {path for path, _ in FONTS.values()} | {LICENSE}
        for archive in work.glob("*.tgz"):
            with tarfile.open(archive) as tar:
                for member in tar.getmembers():
                    if member.name in members and member.isfile():
                        target = work / pathlib.Path(member.name).name
                        with tar.extractfile(member) as source, open(target, "wb") as out:
                            shutil.copyfileobj(source, out)
        for name, (path, family) in FONTS.items():
            woff2 = work / pathlib.Path(path).name
            if not woff2.is_file():
                sys.exit(f"{path} is missing from the fetched packages")
            subprocess.run(["woff2_decompress", str(woff2)], check=True, stdout=subprocess.DEVNULL)
            converted = woff2.with_suffix(".ttf")
            found = family_names(converted.read_bytes())
            if family not in found:
                sys.exit(f"{name}: family {sorted(found)} is not the expected {family!r}")
            converted.replace(folder / name)
        shutil.copyfile(work / "license.txt", folder / "IBMPlex-LICENSE.txt")


if __name__ == "__main__":
    main()
