#!/usr/bin/env bash
# scripts/bench.sh NAME: builds an optimised tree of its own (build-bench/) and runs bench/NAME.
set -euo pipefail
cd "$(dirname "$0")/.."

available() { find bench -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | sort; }
if [[ $# -lt 1 ]]; then
  echo "usage: scripts/bench.sh NAME" >&2
  echo "benchmarks: $(available | tr '\n' ' ')" >&2
  exit 2
fi
name=$1
shift
if [[ ! -e "bench/$name" ]]; then
  echo "no benchmark named '$name'; available: $(available | tr '\n' ' ')" >&2
  exit 2
fi

scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DWITH_TSAN=OFF -DBUILD_TESTING=OFF \
  >/dev/null
cmake --build build-bench
if [[ -x "bench/$name" && -f "bench/$name" ]]; then
  exec "bench/$name" "$@"
fi
exec "bench/$name/run" "$@"
