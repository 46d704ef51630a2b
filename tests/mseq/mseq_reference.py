#!/usr/bin/env python3
"""An independent reader and writer of sequence files, written from the file
format alone (none of the C++ code), to check what msequtils writes and to
make fuzzing seeds.

    mseq_reference.py frames FILE OUT   decode every frame of FILE (the bytes
                                        each frame stores, in frame order)
                                        into OUT; print the header as JSON
    mseq_reference.py seeds DIR         write a few small valid files to DIR

zlib blocks are decoded with Python's zlib module, zstd blocks with the
zstd command-line tool.
"""

import json
import os
import struct
import subprocess
import sys
import zlib


def zstd_compress(data, level=3):
    return subprocess.run(["zstd", "-q", "-c", "-%d" % level], input=data,
                          stdout=subprocess.PIPE, check=True).stdout


def zstd_decompress(data):
    return subprocess.run(["zstd", "-d", "-q", "-c"], input=data,
                          stdout=subprocess.PIPE, check=True).stdout


def read_file(path):
    with open(path, "rb") as f:
        raw = f.read()
    ident = raw[0:4]
    if ident == b"ESEQ":
        per_frame, first, count = struct.unpack_from("<III", raw, 8)
        frames = (len(raw) - 20) // per_frame
        info = {"major": 2, "minor": 0, "channels": per_frame, "frames": frames,
                "step": 50, "compression": 0,
                "ranges": [[max(first - 1, 0), count]], "headers": {}}
        data = [raw[20 + i * per_frame:20 + (i + 1) * per_frame] for i in range(frames)]
        return info, data
    if ident not in (b"PSEQ", b"MSEQ"):
        raise ValueError("not a sequence file")
    data_offset, minor, major, var_start = struct.unpack_from("<HBBH", raw, 4)
    channels, frames, step = struct.unpack_from("<IIB", raw, 10)
    info = {"major": major, "minor": minor, "channels": channels, "frames": frames,
            "step": step, "compression": 0, "ranges": [], "headers": {}}
    slots = []
    if major == 1:
        pos = 28
    else:
        comp = raw[20] & 0x0F
        nslots = ((raw[20] & 0xF0) << 4) | raw[21]
        nranges = raw[22]
        info["compression"] = comp
        info["id"] = struct.unpack_from("<Q", raw, 24)[0]
        pos = 32
        for _ in range(nslots):
            slots.append(struct.unpack_from("<II", raw, pos))
            pos += 8
        for _ in range(nranges):
            start = int.from_bytes(raw[pos:pos + 3], "little")
            count = int.from_bytes(raw[pos + 3:pos + 6], "little")
            info["ranges"].append([start, count])
            pos += 6
        assert pos == var_start, "variable headers do not start where the header says"
    while pos + 4 < data_offset:
        length, = struct.unpack_from("<H", raw, pos)
        code = raw[pos + 2:pos + 4].decode("latin-1")
        if length <= 4:
            pos += 4
            continue
        if code == "ED":
            real = raw[pos + 4:pos + 6].decode("latin-1")
            off, dlen = struct.unpack_from("<QI", raw, pos + 6)
            info["headers"][real] = raw[off:off + dlen].split(b"\0")[0].decode("latin-1")
            pos += 18
            continue
        info["headers"][code] = raw[pos + 4:pos + length].split(b"\0")[0].decode("latin-1")
        pos += length
    if info["compression"] == 0:
        out = [raw[data_offset + i * channels:data_offset + (i + 1) * channels]
               for i in range(frames)]
        return info, out
    offset = data_offset
    blob = b""
    used = [s for s in slots if s[1]]
    info["blocks"] = [s[0] for s in used]
    for first, size in used:
        block = raw[offset:offset + size]
        offset += size
        blob += zlib.decompress(block) if info["compression"] == 2 else zstd_decompress(block)
    out = [blob[i * channels:(i + 1) * channels] for i in range(frames)]
    return info, out


def header_bytes(code, text):
    data = text.encode() + b"\0"
    return struct.pack("<H", 4 + len(data)) + code.encode() + data


def write_v1(path, channels, frames_data, step=50, headers=()):
    var = b"".join(header_bytes(c, t) for c, t in headers)
    length = 28 + len(var)
    offset = (length + 3) & ~3
    head = b"PSEQ" + struct.pack("<HBBHIIBB", offset, 0, 1, 28, channels, len(frames_data),
                                 step, 0)
    head += struct.pack("<IBBH", 0, 1, 2, 0) + var
    head += b"\0" * (offset - len(head))
    with open(path, "wb") as f:
        f.write(head + b"".join(frames_data))


def write_v2(path, channels, frames_data, compression=0, block_firsts=(0,), ranges=(),
             step=50, headers=(), minor=0):
    """block_firsts: first frame of each block (compressed files)."""
    nslots = len(block_firsts) + 1 if compression else 0
    var = b"".join(header_bytes(c, t) for c, t in headers)
    var_start = 32 + 8 * nslots + 6 * len(ranges)
    offset = (var_start + len(var) + 3) & ~3
    blocks = []
    if compression:
        bounds = list(block_firsts) + [len(frames_data)]
        for i in range(len(block_firsts)):
            raw = b"".join(frames_data[bounds[i]:bounds[i + 1]])
            blocks.append(zlib.compress(raw) if compression == 2 else zstd_compress(raw))
    head = b"PSEQ" + struct.pack("<HBBHIIBBBBBBQ", offset, minor, 2, var_start, channels,
                                 len(frames_data), step, 0, compression | ((nslots >> 4) & 0xF0),
                                 nslots & 0xFF, len(ranges), 0, 0x1234567890)
    for i in range(nslots):
        if i < len(blocks):
            head += struct.pack("<II", block_firsts[i], len(blocks[i]))
        else:
            head += struct.pack("<II", 0, 0)
    for start, count in ranges:
        head += start.to_bytes(3, "little") + count.to_bytes(3, "little")
    head += var
    head += b"\0" * (offset - len(head))
    body = b"".join(blocks) if compression else b"".join(frames_data)
    with open(path, "wb") as f:
        f.write(head + body)


def pattern(channels, frames):
    return [bytes((f * 7 + c * 3 + (c // 17)) & 0xFF for c in range(channels))
            for f in range(frames)]


def seeds(directory):
    os.makedirs(directory, exist_ok=True)
    write_v1(os.path.join(directory, "v1.mseq"), 12, pattern(12, 5),
             headers=[("mf", "song.mp3")])
    write_v2(os.path.join(directory, "v2none.mseq"), 16, pattern(16, 4),
             headers=[("mf", "a.mp3"), ("sp", "x")])
    write_v2(os.path.join(directory, "v2sparse.mseq"), 10, pattern(10, 3),
             ranges=[(4, 6), (100, 4)])
    write_v2(os.path.join(directory, "v2zlib.mseq"), 20, pattern(20, 25), compression=2,
             block_firsts=(0, 10, 20))
    write_v2(os.path.join(directory, "v2zstd.mseq"), 20, pattern(20, 25), compression=1,
             block_firsts=(0, 10, 20), ranges=[(0, 8), (30, 12)])
    with open(os.path.join(directory, "effect.eseq"), "wb") as f:
        f.write(b"ESEQ" + struct.pack("<IIII", 0, 6, 10, 6) + b"".join(pattern(6, 4)))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "frames":
        info, frames = read_file(sys.argv[2])
        with open(sys.argv[3], "wb") as f:
            f.write(b"".join(frames))
        print(json.dumps(info))
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "seeds":
        seeds(sys.argv[2])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
