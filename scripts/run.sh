#!/bin/bash
# Installs what is needed, builds the daemon and runs it in the foreground on
# the media directory ($MEDIADIR, default /home/rix/media; created on first run).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIX_BUILD_TESTS=OFF -DRIX_BUILD_BENCH=OFF
cmake --build "$BUILD" -j "$(nproc)"

export MEDIADIR=${MEDIADIR:-/home/rix/media}
mkdir -p "$MEDIADIR"
if [ ! -x "$BUILD/src/rixd" ]; then
    echo "rixd is not part of this build yet; built the libraries and tools only."
    exit 0
fi
exec "$BUILD/src/rixd" -f "$@"
