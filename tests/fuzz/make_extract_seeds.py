#!/usr/bin/env python3
"""Writes the seed archives of fuzz_extract into corpus/fuzz_extract/.

The archives are committed; this only documents how they were made and
makes them again (fixed dates and order; deflated bytes follow the zlib
at hand)."""

import io
import os
import zipfile

STAMP = (2020, 1, 1, 0, 0, 0)


def archive(entries):
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as zf:
        for name, body, method in entries:
            info = zipfile.ZipInfo(name, STAMP)
            info.compress_type = method
            info.external_attr = (0o40755 << 16 | 0x10) if name.endswith("/") else 0o644 << 16
            zf.writestr(info, body)
    return data.getvalue()


STORED = zipfile.ZIP_STORED
DEFLATED = zipfile.ZIP_DEFLATED

SEEDS = {
    "empty-archive.zip": [],
    "one-file.zip": [("version.txt", b"4.2.0\n", STORED)],
    "nested.zip": [
        ("ENG/", b"", STORED),
        ("ENG/voices/", b"", STORED),
        ("ENG/sub/model.bin", b"abc" * 20, DEFLATED),
    ],
    "parent-entry.zip": [("ok.txt", b"x", STORED), ("../escaped.txt", b"y", STORED)],
    "absolute-entry.zip": [("/tmp/escaped.txt", b"y", STORED)],
    "backslash-entry.zip": [("a\\..\\..\\escaped.txt", b"y", STORED)],
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_extract")
    os.makedirs(out, exist_ok=True)
    for name, entries in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(archive(entries))
    # Not an archive at all, and a package of zero bytes.
    with open(os.path.join(out, "not-a-zip"), "wb") as f:
        f.write(b"PK\x05\x06 not really")
    open(os.path.join(out, "zero-bytes"), "wb").close()


if __name__ == "__main__":
    main()
