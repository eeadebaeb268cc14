#!/usr/bin/env bash
# The main job on one machine. For now the foundation library is all there is: this builds it
# (when needed) and says what exists.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ! -f build/build.ninja ]]; then
  scripts/install-deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build >/dev/null

echo "ferrant and peer are not built yet: there is no replication or peer-to-peer download to run."
echo
echo "What exists:"
programs=$(ls build/bin 2>/dev/null | tr '\n' ' ' || true)
echo "  libraries:  $(find build -name 'lib*.a' ! -name 'libgtest*' -printf '%f ' | sort)"
echo "  tests:      $(ls build/tests | tr '\n' ' ')"
echo "  programs:   ${programs:-(none yet)}"
echo
echo "Run scripts/test.sh to build and run every test."
