#!/usr/bin/env bash
# Throughput of the streaming multipart reader over a 1 GiB part generated in
# memory (no disk involved), in a Release build of its own.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh
cmake -S . -B build/bench-multipart -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DKIVO_TESTS=OFF \
  -DKIVO_MULTIPART_BENCH=ON -DKIVO_MODULE_FILTER='^(platform/http|platform/multipart)$' >/dev/null
cmake --build build/bench-multipart --target multipart_bench
./build/bench-multipart/src/platform/multipart/multipart_bench "$@"
