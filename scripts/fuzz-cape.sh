#!/bin/bash
# Builds the board-image fuzz target with clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer in its own build directory, and runs it for
# a bounded time on a seed corpus of small images.
#
#   scripts/fuzz-cape.sh [SECONDS]      default 60
#
# Exits non-zero when the build fails or the fuzzer finds a crash, a leak, a
# hang or undefined behaviour; the failing input is left in the build
# directory (crash-*, leak-*, timeout-*).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="$root/build-fuzz"
corpus="$build/cape-corpus"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRIX_BUILD_FUZZ=ON -DRIX_SANITIZE=ON -DRIX_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" --target fuzz_cape -j"${RIX_JOBS:-6}"

mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import sys, os
d = sys.argv[1]
def pad(s, n): return s.encode()[:n].ljust(n, b'\0')
head = b'RIX02-' + pad('Board', 26) + pad('1.0', 10) + pad('SN', 16)
def rec(t, path, data):
    return b'%06d%02d' % (len(data), t) + pad(path, 64) + data
def kv(k, v):
    return b'%06d97' % (12 + len(v)) + k.encode().ljust(12) + v
seeds = {
    'empty': head + b'000000',
    'file': head + rec(0, 'tmp/cape-info.json', b'{"id":"x"}') + kv('key', b'value') + b'000000',
    'skips': head + rec(4, 'x', b'1234') + b'%06d60' % 3 + b'abc' + b'000000',
    'zip': head + rec(1, 'tmp/a.zip', b'PK\x03\x04') + b'000000',
}
for name, data in seeds.items():
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)
PY

cd "$build"
"$build/tests/platform/fuzz_cape" -max_total_time="$seconds" -max_len=65536 "$corpus"
