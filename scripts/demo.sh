#!/usr/bin/env bash
# Builds the tool and runs the main job on the simulated chip: a flash job of
# a demonstration image, then the status query.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
mkdir -p build/demo
cd build/demo
../app/make-demo-image demo.bin
../app/flash5937-sim demo.bin
../app/flash5937-sim
