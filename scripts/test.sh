#!/usr/bin/env bash
# Installs what is missing, then runs every test once under a sanitizer: the ThreadSanitizer
# executables of the concurrent components in build-tsan/, everything else (programs included, so
# the process tests start sanitized programs) in build-asan/, built with AddressSanitizer and
# UndefinedBehaviorSanitizer. The two runtimes do not mix, hence two trees. The plain tree build/
# is not built here (`cmake --build build && ctest --test-dir build` runs its tests), which keeps a
# cold run on two cores well inside CI's time.
#
# scripts/test.sh --cluster: the same install, configure and build of build-asan/, then only the
# tests labelled "cluster" (the three-node tracker suite, a few minutes), which the default run
# leaves out; CI runs it as a job of its own.
#
# scripts/test.sh faults: the same for the tests labelled "faults" (peer-to-peer downloads under
# faults against the rig, a few minutes), also left out of the default run.
set -euo pipefail
cd "$(dirname "$0")/.."

cluster=0
faults=0
case "${1:-}" in
  --cluster) cluster=1 ;;
  faults) cluster=1 faults=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--cluster | faults]" >&2; exit 2 ;;
esac

scripts/install-deps.sh
jobs=$(nproc)
# Both sanitized trees are unity builds: sources of one target are compiled a batch at a time, so
# the heavy headers (GoogleTest, gRPC, Asio) are parsed once a batch instead of once a source,
# which takes about two fifths off their compile. File-local helpers of one target's sources
# therefore need names of their own, or one home that they share.
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8)
# The ThreadSanitizer run (not with --cluster).
if ((cluster == 0)); then
  # Only the instrumented code is optimised (its flags come with it): the plain libraries that the
  # ThreadSanitizer executables link build faster without.
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g0 -DNDEBUG" "${unity[@]}" >/dev/null
  cmake --build build-tsan --target tsan_tests
  # Bounded runs of the fuzz targets (clang, libFuzzer, ASan and UBSan, in build-fuzz/).
  # Exit 3: no clang, skipped.
  fuzz_rc=0
  fuzz/run.sh "${FUZZ_SECONDS:-30}" || fuzz_rc=$?
  if ((fuzz_rc != 0 && fuzz_rc != 3)); then exit "$fuzz_rc"; fi
  ctest --test-dir build-tsan -L tsan --output-on-failure --timeout 300 -j "$jobs"
fi

# The sanitized tree compiles without optimisation: instrumented code at -O1 takes twice as long
# to build, which costs more on two cores than the slower test run. Its reports (symbolized
# without debug information) name the functions.
echo "sanitizers: building build-asan/" >&2
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g0 -DNDEBUG" -DWITH_ASAN=ON -DWITH_TSAN=OFF \
  "${unity[@]}" >/dev/null
cmake --build build-asan
if ((faults == 1)); then
  LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0" \
    ctest --test-dir build-asan -L faults --output-on-failure
  exit
fi
if ((cluster == 1)); then
  LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0" \
    ctest --test-dir build-asan -L cluster --output-on-failure
  exit
fi
LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0" \
  ctest --test-dir build-asan -LE "cluster|faults" --output-on-failure --timeout 300 -j "$jobs"
