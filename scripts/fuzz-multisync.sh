#!/bin/bash
# Builds the MultiSync packet fuzz target with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer in its own build directory,
# and runs it for a bounded time on a seed corpus of one packet of each type.
#
#   scripts/fuzz-multisync.sh [SECONDS]      default 60
#
# Exits non-zero when the build fails or the fuzzer finds a crash, a leak, a
# hang or undefined behaviour; the failing input is left in the build
# directory (crash-*, leak-*, timeout-*).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="$root/build-fuzz"
corpus="$build/multisync-corpus"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRIX_BUILD_FUZZ=ON -DRIX_SANITIZE=ON -DRIX_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" --target fuzz_multisync -j"$(nproc)"

# Seeds: a sync, a blank, a version-3 ping, a plug-in and a remote command packet.
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import struct, sys, os
d = sys.argv[1]
def pkt(t, body):
    return b"RIXD" + bytes([t]) + struct.pack("<H", len(body)) + body
seeds = {
    "sync": pkt(1, bytes([2, 0]) + struct.pack("<if", 42, 1.05) + b"show.mseq\0"),
    "blank": pkt(3, b""),
    "ping": pkt(4, bytes([3, 0, 1, 0, 7, 0, 2, 6, 192, 0, 2, 1]) + b"host".ljust(65, b"\0")
                + b"7.2".ljust(41, b"\0") + b"model".ljust(41, b"\0")
                + b"0-511".ljust(120, b"\0") + bytes(15)),
    "plugin": pkt(5, b"plug\0\x01\x02"),
    "command": pkt(6, b"\x02\0Volume Set\x0040\0\0"),
}
for name, data in seeds.items():
    open(os.path.join(d, name), "wb").write(data)
PY

cd "$build"
exec "$build/tests/multisync/fuzz_multisync" "$corpus" \
    -max_total_time="$seconds" -max_len=1500 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1
