#!/bin/bash
# Builds the sequence-file fuzz target with clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer in its own build directory, and runs it for a
# bounded time on a seed corpus of small valid files.
#
#   scripts/fuzz-mseq.sh [SECONDS]      default 60
#
# Exits non-zero when the build fails or the fuzzer finds a crash, a leak, a
# hang or undefined behaviour; the failing input is left in the build
# directory (crash-*, leak-*, timeout-*).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="$root/build-fuzz"
corpus="$build/mseq-corpus"

# Coverage for the library too, not only for the target's own file.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRIX_BUILD_FUZZ=ON -DRIX_SANITIZE=ON -DRIX_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" --target fuzz_mseq -j"$(nproc)"

mkdir -p "$corpus"
python3 "$root/tests/mseq/mseq_reference.py" seeds "$corpus"

cd "$build"
exec "$build/tests/mseq/fuzz_mseq" "$corpus" \
    -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1
