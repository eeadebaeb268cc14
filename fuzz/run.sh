#!/usr/bin/env bash
# fuzz/run.sh SECONDS [TARGET...]: builds the fuzz targets and runs each (default: all) for
# SECONDS on a working corpus in build-fuzz/corpus/, seeded from fuzz/corpus/. Finds that are new
# stay in the working corpus; a crash leaves its input in build-fuzz/ and fails the run.
# Exits 3 (after a skip line) when no suitable clang is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(fuzz_zip_parts fuzz_tar_parts fuzz_jws fuzz_ant_glob fuzz_piece_message)

mkdir -p build-fuzz
build_rc=0
fuzz/build.sh >build-fuzz/build.log 2>&1 || build_rc=$?
if ((build_rc == 3)); then
  echo "fuzz: SKIPPED (no clang 15 or later with libFuzzer)"
  exit 3
elif ((build_rc != 0)); then
  tail -40 build-fuzz/build.log >&2
  exit "$build_rc"
fi

for t in "${targets[@]}"; do
  seeds="fuzz/corpus/${t#fuzz_}"
  seeds="${seeds%_parts}"
  work="build-fuzz/corpus/$t"
  mkdir -p "$work"
  echo "fuzz: $t for ${seconds}s" >&2
  (cd build-fuzz && "./$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=16384 -print_final_stats=1 "corpus/$t" "../$seeds") 2> "build-fuzz/$t.log" || {
    tail -40 "build-fuzz/$t.log" >&2
    echo "fuzz: $t FAILED (log: build-fuzz/$t.log)" >&2
    exit 1
  }
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/$t.log" | grep -o '[0-9]*$' || true)
  files=$(find "$work" -type f | wc -l)
  echo "fuzz: $t ok: ${runs:-?} executions, working corpus $files files"
done
