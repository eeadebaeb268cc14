#!/usr/bin/env bash
# fuzz/build.sh: configures and builds the fuzz targets in build-fuzz/ with a clang that has
# libFuzzer and std::source_location (clang 15 or later). Prints the compiler it chose; exits 3
# without building when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."

find_clang() {
  local c
  for c in clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++; do
    command -v "$c" >/dev/null 2>&1 || continue
    local major
    major=$("$c" -dumpversion 2>/dev/null | cut -d. -f1)
    [[ "$major" =~ ^[0-9]+$ ]] && ((major >= 15)) || continue
    # libFuzzer ships in a package of its own (libclang-rt-N-dev).
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
      "$c" -x c++ -fsanitize=fuzzer - -o /dev/null >/dev/null 2>&1 || continue
    echo "$c"
    return 0
  done
  return 1
}

if ! cxx=$(find_clang); then
  echo "fuzz: no clang++ (15 or later) with libFuzzer found" >&2
  exit 3
fi
echo "fuzz: building with $cxx" >&2
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build build-fuzz
