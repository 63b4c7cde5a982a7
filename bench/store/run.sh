#!/usr/bin/env bash
# Store read benchmark: generates a 1,000 x 5 and a 10,000 x 1 store, then
# times GetListVms, one template assembly (in-line vs thread-per-list reading
# of the dependency lists) and `regtool list` on a warm page cache.
#   bench/store/run.sh [work-dir]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$(mktemp -d /tmp/kivo-store-bench-XXXXXX)}
build=$repo/build/store-bench

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DKIVO_MODULE_FILTER='^(registry/storage_driver|registry/size_cacher|registry/registry_logic|registry/regtool)$' >/dev/null
cmake --build "$build" -j2 --target kivo_registry_logic regtool >/dev/null
lib=$build/src/registry
clang++ -std=c++20 -O2 -I"$repo/src" "$repo/bench/store/store_bench.cc" \
  "$lib/registry_logic/libkivo_registry_logic.a" "$lib/size_cacher/libkivo_size_cacher.a" \
  "$lib/storage_driver/libkivo_storage_driver.a" \
  -lbenchmark -lyaml-cpp -lglog -lboost_json -lpthread -o "$build/store_bench"

for shape in "1000 5" "10000 1"; do
  set -- $shape
  store=$work/store-$1x$2
  [ -d "$store/vm_dir" ] || python3 "$repo/bench/store/generate_store.py" "$store" "$1" "$2"
  echo "== store $1 templates x $2 versions =="
  KIVO_BENCH_STORE=$store GLOG_minloglevel=2 "$build/store_bench" --benchmark_min_time=1
  "$build/src/registry/regtool/regtool" --base-path "$store" list >/dev/null  # warm up
  if command -v hyperfine >/dev/null; then
    hyperfine --warmup 2 --runs 10 "$build/src/registry/regtool/regtool --base-path $store list"
  else
    start=$(date +%s%N)
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      "$build/src/registry/regtool/regtool" --base-path "$store" list >/dev/null
    done
    echo "regtool list: $(( ($(date +%s%N) - start) / 10000000 )) ms per run (mean of 10)"
  fi
done
