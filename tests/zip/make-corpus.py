#!/usr/bin/env python3
"""Builds the zip corpus into the folder given: archives made by the real
archivers of the machine (Info-ZIP zip, 7-Zip, bsdtar, Python's zipfile)
and a few built byte by byte that those archivers do not write but others
do, or that are damaged on purpose. Small, so that they also seed the fuzz
target. Names and dates are fixed; the archivers run in UTC."""
import os
import struct
import subprocess
import sys
import zipfile
import zlib

STAMP = (2024, 6, 17, 10, 30, 0)
EPOCH = 1718620200  # 2024-06-17 10:30:00 UTC
FILES = {
    "Kal.exe": bytes(range(256)) * 8,
    "Relat\u00f3rio.dll": b"relatorio " * 300,
    "Leia.txt": b"leia-me\r\n",
    "vazio.txt": b"",
    "drivers/pinpad.dll": b"pinpad " * 50,
}
ENV = dict(os.environ, TZ="UTC", LANG="C.UTF-8", LC_ALL="C.UTF-8")


def run(cmd, cwd, out=None):
    with open(out, "wb") if out else open(os.devnull, "wb") as sink:
        subprocess.run(cmd, cwd=cwd, env=ENV, check=True, stdout=sink)


def tree(root, files=FILES, link=False):
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (EPOCH, EPOCH))
    if link:
        os.symlink("../../Windows/notepad.exe", os.path.join(root, "atalho.exe"))
    if os.path.isdir(os.path.join(root, "drivers")):
        os.utime(os.path.join(root, "drivers"), (EPOCH, EPOCH))


def dos(stamp=STAMP):
    y, mo, d, h, mi, s = stamp
    return (h << 11 | mi << 5 | s // 2), ((y - 1980) << 9 | mo << 5 | d)


def raw_zip(entries, trailing=b""):
    """entries: dicts with name (bytes), data, and optionally made_by, flags,
    extra, external, local_name, inside (index of the entry whose data this
    entry's central record points into)."""
    out, central, offsets = b"", b"", []
    t, d = dos()
    for e in entries:
        data = e["data"]
        crc = zlib.crc32(data)
        offsets.append(len(out))
        local_name = e.get("local_name", e["name"])
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, e.get("flags", 0), 0, t, d, crc, len(data), len(data),
                           len(local_name), len(e.get("extra", b""))) + local_name + e.get("extra", b"") + data
    for i, e in enumerate(entries):
        data = e["data"]
        off = offsets[e["inside"]] + 30 + len(entries[e["inside"]]["name"]) if "inside" in e else offsets[i]
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, e.get("made_by", 0x0014), 20, e.get("flags", 0), 0,
                               t, d, zlib.crc32(data), len(data), len(data), len(e["name"]),
                               len(e.get("extra", b"")), 0, 0, 0, e.get("external", 0x20), off)
        central += e["name"] + e.get("extra", b"")
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(out), 0)
    return out + central + end + trailing


def unicode_path(header_name, utf8, crc_off=0):
    body = struct.pack("<BI", 1, (zlib.crc32(header_name) + crc_off) & 0xFFFFFFFF) + utf8
    return struct.pack("<HH", 0x7075, len(body)) + body


def main(out):
    os.makedirs(out, exist_ok=True)
    src = os.path.join(out, "src")
    tree(src)
    links = os.path.join(out, "links")
    tree(links, {"Kal.exe": b"MZ"}, link=True)
    z = lambda name: os.path.join(out, name)
    names = sorted(FILES)

    # Info-ZIP: UTF-8 names without the flag, from a Unix host.
    run(["zip", "-q", "-X", "-r", z("infozip.zip"), "."], src)
    run(["zip", "-q", "-X", "-0", "-r", z("infozip-stored.zip"), "."], src)
    run(["zip", "-q", "-X", "-Z", "bzip2", "-r", z("infozip-bzip2.zip"), "."], src)
    run(["zip", "-q", "-X", "-y", "-r", z("infozip-symlink.zip"), "."], links)
    # 7-Zip: the UTF-8 flag.
    run(["7zz", "a", "-tzip", "-bd", z("7zz.zip"), "."], src)
    run(["7zz", "a", "-tzip", "-bd", "-snl", z("7zz-symlink.zip"), "."], links)
    # bsdtar: data descriptors; to a pipe it pads the archive to its block size.
    run(["bsdtar", "--format", "zip", "-cf", "-"] + names, src, out=z("bsdtar-padded.zip"))
    run(["bsdtar", "--format", "zip", "--options", "zip:hdrcharset=CP850", "-cf", z("bsdtar-cp850.zip")] + names,
        src)
    # Python's zipfile: deflated with the flag; to a stream, with data descriptors.
    with zipfile.ZipFile(z("python.zip"), "w", zipfile.ZIP_DEFLATED) as f:
        for n in names:
            f.write(os.path.join(src, n), n)

    class Stream:
        def __init__(self, f):
            self.f = f

        def write(self, b):
            return self.f.write(b)

        def flush(self):
            self.f.flush()

    def info(n):
        i = zipfile.ZipInfo(n, STAMP)
        i.compress_type = zipfile.ZIP_DEFLATED
        return i

    with open(z("python-stream.zip"), "wb") as raw, zipfile.ZipFile(Stream(raw), "w", zipfile.ZIP_DEFLATED) as f:
        for n in names:
            with open(os.path.join(src, n), "rb") as g, f.open(info(n), "w", force_zip64=True) as w:
                w.write(g.read())

    # Archivers on Windows: the OEM code page (850 in Brazil) without the flag,
    # often with the Unicode Path field beside it.
    rel850 = "Relat\u00f3rio.dll".encode("cp850")
    base = [{"name": b"Kal.exe", "data": FILES["Kal.exe"]}]
    with open(z("windows-cp850.zip"), "wb") as f:
        f.write(raw_zip(base + [{"name": rel850, "data": b"oem"}, {"name": "A\u00e7\u00e3o.dll".encode("cp850"),
                                                                    "data": b"acao"}]))
    with open(z("unicode-path.zip"), "wb") as f:
        f.write(raw_zip(base + [{"name": b"Relat_rio.dll", "data": b"field",
                                 "extra": unicode_path(b"Relat_rio.dll", "Relat\u00f3rio.dll".encode())}]))
    with open(z("unicode-path-stale.zip"), "wb") as f:
        f.write(raw_zip(base + [{"name": rel850, "data": b"stale",
                                 "extra": unicode_path(rel850, "Outro.dll".encode(), 1)}]))
    # Refused.
    with open(z("duplicate-dot.zip"), "wb") as f:
        f.write(raw_zip([{"name": b"Kal.exe", "data": b"1"}, {"name": b"Kal.exe.", "data": b"2"}]))
    with open(z("duplicate-case.zip"), "wb") as f:
        f.write(raw_zip([{"name": "\u00e9.txt".encode(), "data": b"1", "flags": 0x800},
                         {"name": "\u00c9.txt".encode(), "data": b"2", "flags": 0x800}]))
    with open(z("device.zip"), "wb") as f:
        f.write(raw_zip(base + [{"name": b"CONOUT$", "data": b"x"}]))
    with open(z("no-ansi.zip"), "wb") as f:
        f.write(raw_zip(base + [{"name": "\u4e2d.dll".encode(), "data": b"x", "flags": 0x800}]))
    with open(z("local-name-differs.zip"), "wb") as f:
        f.write(raw_zip([{"name": b"Kal.exe", "local_name": b"Kal.dll", "data": b"MZ"}]))
    inner = raw_zip([{"name": b"Kal.exe", "data": b"MZ"}])[:30 + 7 + 2]
    with open(z("overlap.zip"), "wb") as f:
        f.write(raw_zip([{"name": b"capa.bin", "data": inner}, {"name": b"Kal.exe", "data": b"MZ", "inside": 0}]))


if __name__ == "__main__":
    main(os.path.abspath(sys.argv[1]))
