#!/bin/bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD=${BUILD_DIR:-build-test}
JOBS=$(nproc)
cmake -S . -B "$BUILD" -DRIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build "$BUILD" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"

# The sequence-file and MultiSync packet parsers are fuzzed for a bounded
# time on every run.
bash scripts/fuzz-mseq.sh "${FUZZ_SECONDS:-30}"
bash scripts/fuzz-multisync.sh "${FUZZ_SECONDS:-30}"
