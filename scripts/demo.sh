#!/usr/bin/env bash
# The main job on one machine, as far as it is built: starts depotry-sim and ferrant on free
# loopback ports with a temporary product home, shows that ferrant came up and talks to Depotry,
# and stops everything it started. Replication and the peer come with later work.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ! -f build/build.ninja ]]; then
  scripts/install-deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build --target ferrant depotry-sim >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for() {  # wait_for URL: until it answers, at most 20 s
  for _ in $(seq 200); do
    curl -fsS --noproxy '*' -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}

# Depotry stand-in.
mkdir -p "$work/depotry"
build/bin/depotry-sim --port 0 --data "$work/depotry" >"$work/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening on' "$work/sim.out" && break; sleep 0.1; done
sim="http://$(sed -n 's/^listening on //p' "$work/sim.out" | head -1)"
wait_for "$sim/_sim/ping"
echo "depotry-sim:  $sim"

# A product home for ferrant, naming the stand-in.
home="$work/product"
mkdir -p "$home/var/etc/ferrant"
port=$(free_port)
cat >"$home/var/etc/system.yaml" <<EOF
router:
  enabled: "false"
ferrant:
  port: $port
  profiling:
    enabled: false
EOF
cat >"$home/var/etc/ferrant/ferrant.depotry.yaml" <<EOF
baseUrl: $sim
accessToken: sim-token
depoNodeId: demo-node
EOF

TV_PRODUCT_HOME="$home" build/bin/ferrant >"$work/ferrant.out" 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$port/api/v1/ping"
for _ in $(seq 100); do grep -q 'ferrant registered successfully' "$work/ferrant.out" && break; sleep 0.1; done
echo "ferrant:      http://127.0.0.1:$port (product home $home)"
echo
echo "GET /api/v1/ping -> $(curl -sS --noproxy '*' "http://127.0.0.1:$port/api/v1/ping")"
echo
echo "ferrant's log:"
grep -E 'service id|registered|listening|Supporting' "$work/ferrant.out" | sed 's/^/  /' || true
echo
echo "Calls depotry-sim received:"
curl -sS --noproxy '*' "$sim/_sim/counters" | python3 -c '
import json, sys
for route, n in sorted(json.load(sys.stdin).get("routes", {}).items()):
    print(f"  {route}: {n}")' || true
echo
echo "Not built yet: replication between two ferrant services, the tracker and the peer."
