#!/usr/bin/env bash
# The main job on one machine, in an installation's shape: depotry-sim, platform-sim (the access
# service and one router per node) and two ferrant services, a source and a target, each on a node
# of its own, on free loopback ports with temporary product homes and caller authentication on.
# The script makes the installation's join key; both ferrants join with it through their node's
# router and register there, and every call below goes through the routers. blobgen makes two
# versions of a plain file (a few places changed) and of a zip (one entry changed); V0 goes into
# both stores and V1 into the source's. Then, as Depotry would, the script asks the source for the
# BlobInfo of both versions (through router A) and has it replicate V1 to the target (through
# router B), which already holds V0. It prints both router registrations, and per
# file it prints the size, the bytes that crossed (the target's traffic log), their share, the time
# taken and the SHA-256 check. Everything it started is stopped, also on failure; any error exits
# non-zero.
#
# DEMO_BUILD_DIR picks another build tree (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
build=${DEMO_BUILD_DIR:-build}

scripts/install-deps.sh
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if ! out=$(cmake --build "$build" --target ferrant depotry-sim platform-sim blobgen peer peer-rig 2>&1); then
  echo "$out" >&2
  exit 1
fi
bin="$build/bin"

work=$(mktemp -d)
pids=()
cleanup() {
  local rc=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Ten seconds to stop, then KILL: a process that hangs must not hang the script.
  local alive
  for _ in $(seq 100); do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if ((rc != 0)); then
    for f in "$work"/*.out "$work"/*/var/log/ferrant-service.log; do
      [[ -s "$f" ]] || continue
      echo "--- last lines of ${f#"$work"/}" >&2
      tail -n 15 "$f" >&2
    done
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "demo: $*" >&2
  exit 1
}

token=demo-caller-token        # the caller (Depotry) towards the source
delegate=demo-delegate-token  # what the source shows the target

# Depotry stand-in: it accepts any caller token it has not been told to refuse.
mkdir -p "$work/depotry"
"$bin/depotry-sim" --port 0 --data "$work/depotry" >"$work/sim.out" 2>&1 &
pids+=($!)
wait_for 20 grep -q '^listening on' "$work/sim.out" || fail "depotry-sim did not start"
sim="http://$(sed -n 's/^listening on //p' "$work/sim.out" | head -1)"

# The installation's join key, known only to the access service and the services that join.
(umask 077 && od -An -tx1 -N16 /dev/urandom | tr -d ' \n' >"$work/join.key")
join_key=$(cat "$work/join.key")

# The access service and the routers of the two nodes, named as the ferrants' depoNodeId.
"$bin/platform-sim" --join-key-file "$work/join.key" --node demo-source --node demo-target \
  --depotry "$sim" >"$work/platform.json" 2>"$work/platform.out" &
pids+=($!)
wait_for 20 test -s "$work/platform.json" || fail "platform-sim did not start"
platform_line=$(head -1 "$work/platform.json")
platform="http://127.0.0.1:$(jq -r .http <<<"$platform_line")"
router_src=$(jq -r '.routers["demo-source"]' <<<"$platform_line")
router_dst=$(jq -r '.routers["demo-target"]' <<<"$platform_line")

# start_ferrant NAME PORT ROUTER_PORT: a product home under $work/NAME and the process.
start_ferrant() {
  local home="$work/$1"
  mkdir -p "$home/var/etc/ferrant" "$home/var/data/ferrant/blobstore"
  cat >"$home/var/etc/system.yaml" <<EOF
router:
  enabled: "true"
  entrypoints:
    internalPort: "$3"
shared:
  security:
    joinKey: "$join_key"
ferrant:
  port: $2
  authProvider: dpst
  blobStoreType: fs
  profiling:
    enabled: false
  logging:
    traffic:
      intervalSecs: 1
EOF
  cat >"$home/var/etc/ferrant/ferrant.depotry.yaml" <<EOF
baseUrl: $sim
accessToken: sim-token
depoNodeId: demo-$1
EOF
  TV_PRODUCT_HOME="$home" "$bin/ferrant" >"$work/$1.out" 2>&1 &
  pids+=($!)
}
src_port=$(free_port)
dst_port=$(free_port)
while [[ "$dst_port" == "$src_port" ]]; do dst_port=$(free_port); done
start_ferrant source "$src_port" "$router_src"
start_ferrant target "$dst_port" "$router_dst"
# Depotry reaches each ferrant through its node's router.
src="http://localhost:$router_src/ferrant"
dst="http://localhost:$router_dst/ferrant"
for name in source target; do
  port=$([[ $name == source ]] && echo "$src_port" || echo "$dst_port")
  wait_for 60 curl_ -f --max-time 2 "http://127.0.0.1:$port/api/v1/ping" || fail "$name ferrant did not answer ping"
  wait_for 60 grep -q 'ferrant registered successfully.' "$work/$name/var/log/ferrant-service.log" ||
    fail "$name ferrant did not register with depotry-sim"
done
registered() { [[ "$(curl_ --max-time 2 "$platform/_sim/registrations" | jq length)" == 2 ]]; }
wait_for 60 registered || fail "the ferrants did not both register with their routers"
for name in source target; do
  port=$([[ $name == source ]] && echo "$router_src" || echo "$router_dst")
  wait_for 20 curl_ -f --max-time 2 "http://localhost:$port/ferrant/api/v1/ping" ||
    fail "router of the $name's node does not reach it"
done
echo "depotry-sim   $sim"
echo "platform-sim  $platform"
echo "source        $src (ferrant on 127.0.0.1:$src_port)"
echo "target        $dst (ferrant on 127.0.0.1:$dst_port)"
echo
echo "router registrations:"
curl_ --max-time 2 "$platform/_sim/registrations" | jq -c '.[]'
echo

# Two versions of each file, made from fixed seeds.
data="$work/data"
mkdir -p "$data"
"$bin/blobgen" plain 48000000 101 "$data/v0.bin"
"$bin/blobgen" edit-scattered "$data/v0.bin" "$data/v1.bin" 3 4096 102
"$bin/blobgen" zip "$data/v0.zip" 103 80 400000 --deflated-descriptors
"$bin/blobgen" zip "$data/v1.zip" 103 80 400000 --deflated-descriptors --replace 40 --grow 1000

# blob_info SHA MIME OUT: the source's reply {"blob_info":{…}} into OUT.
blob_info() {
  local status
  status=$(curl_ --max-time 600 -o "$3" -w '%{http_code}' -X POST \
    -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' \
    --data-binary "{\"checksum\":\"$1\",\"mime_type\":\"$2\",\"delegate_token\":\"$delegate\"}" \
    "$src/api/v1/blobinfo/new") || return 1
  [[ "$status" == 200 ]] || { echo "blob info of $1: HTTP $status $(cat "$3")" >&2; return 1; }
}

# uploaded PATH: the part bytes the target's traffic log counts for the repository path.
uploaded() {
  local key=${1/\//:}
  awk -F'|' -v k="$key" -v p="$1" '$3 == "UPLOAD" && ($5 == k || $5 == p) { s += $6 }
    END { print s + 0 }' "$work/target/var/log/ferrant-traffic.log" 2>/dev/null || echo 0
}

rows=()
# replicate NAME MIME: V0 and V1 of data/NAME's kind through the source to the target.
replicate() {
  local name=$1 mime=$2 ext=${1##*.}
  local v0="$data/v0.$ext" v1="$data/v1.$ext"
  local sha0 sha1 path="demo-repo/files/$name"
  sha0=$(sha "$v0")
  sha1=$(sha "$v1")
  cp "$v0" "$work/source/var/data/ferrant/blobstore/$sha0"
  cp "$v0" "$work/target/var/data/ferrant/blobstore/$sha0"
  cp "$v1" "$work/source/var/data/ferrant/blobstore/$sha1"

  local t0 t1 t2 t3 p0 p1
  t0=$(now)
  blob_info "$sha0" "$mime" "$work/$name.bi0" & p0=$!
  blob_info "$sha1" "$mime" "$work/$name.bi1" & p1=$!
  pids+=("$p0" "$p1")
  wait "$p0" || fail "blob info of $name V0 failed"
  wait "$p1" || fail "blob info of $name V1 failed"
  t1=$(now)
  # The request, as Depotry sends it, and the bytes of V1's parts that V0 lacks.
  jq -c -n --slurpfile new "$work/$name.bi1" --slurpfile old "$work/$name.bi0" \
    --arg url "$dst" --arg path "$path" \
    '{url: $url, target_version: "2", new_version_bi: $new[0].blob_info,
      existing_version_bi: $old[0].blob_info, path: $path}' >"$work/$name.req"
  local expected
  expected=$(missing_bytes "$work/$name.bi1" "$work/$name.bi0")
  local status
  t2=$(now) # the script's own JSON work is left out of the times
  status=$(curl_ -N --max-time 600 -o "$work/$name.stream" -w '%{http_code}' -X POST \
    -H "Authorization: Bearer $token" -H "X-Auth-Token-Delegate: $delegate" \
    -H 'Content-Type: application/json' --data-binary "@$work/$name.req" "$src/api/v1/replicate")
  t3=$(now)
  local final
  final=$(tr -d '\r' <"$work/$name.stream" | tail -n 1)
  [[ "$status" == 200 ]] || fail "replicate $name: HTTP $status $final"
  [[ "$final" == *'"message":"OK"'* ]] || fail "replicate $name ended with: $final"

  local stored="$work/target/var/data/ferrant/blobstore/$sha1"
  [[ -f "$stored" ]] || fail "the target has no blobstore/$sha1"
  [[ "$(sha "$stored")" == "$sha1" ]] || fail "the target's copy of $name does not match V1"

  # The target sums received part bytes per path and writes the sums once a second.
  local sent=0
  for _ in $(seq 100); do
    sent=$(uploaded "$path")
    ((sent >= expected)) && break
    sleep 0.1
  done
  ((sent == expected)) || echo "note: $name: the target logged $sent bytes, the parts V0 lacks are $expected" >&2

  local size
  size=$(stat -c %s "$v1")
  echo "$name: final record $final"
  rows+=("$(printf '%-10s %12d %12d %7.2f%% %9.3f s %9.3f s %9.3f s  %s' "$name" "$size" "$sent" \
    "$(math "100 * $sent / $size")" "$(math "$t1 - $t0")" "$(math "$t3 - $t2")" \
    "$(math "$t1 - $t0 + $t3 - $t2")" "${sha1:0:16}… ok")")
}

replicate data.bin application/octet-stream
replicate app.zip application/zip

echo
# What each router passed on to the ferrant of its node.
curl_ --max-time 2 "$platform/_sim/counters" |
  jq -r '.routers | to_entries[] | "router \(.key): \(.value.forwarded_requests) requests forwarded"'
echo
printf '%-10s %12s %12s %8s %11s %11s %11s  %s\n' file "size (V1)" "bytes sent" share \
  "blob info" replicate total "target SHA-256"
printf '%s\n' "${rows[@]}"
echo
echo "data.bin: V1 has 3 places of 4 KiB changed; app.zip: entry 40 of 80 replaced by one 1,000"
echo "bytes longer. Every call went through the routers: Depotry's to router A, the source's"
echo "uploads to router B."

# The peer-to-peer download, on the rig of the process tests (build/bin/peer-rig): stand-ins of
# its own, ferrant hosting the tracker in TLS mode, peers A, B and C. A file of 42 MiB + 1 byte,
# known to depotry-sim, is seeded into A's watch folder and fetched through B, then through C.
echo
"$bin/peer-rig" >"$work/rig.env" 2>"$work/rig.out" &
pids+=($!)
wait_for 180 grep -q '^READY$' "$work/rig.env" || fail "the peer rig did not start"
# shellcheck disable=SC1090
source <(grep '=' "$work/rig.env")
echo "peers         A $PEER_A_HTTP, B $PEER_B_HTTP, C $PEER_C_HTTP (tracker on port $TRACKER_PORT, TLS)"
p2p_path=generic-local/demo/seeded.bin
head -c $((42 * 1024 * 1024 + 1)) /dev/urandom >"$data/seeded.bin"
seeded_sha=$(sha "$data/seeded.bin")
curl_ -f -o /dev/null -X PUT -H "Authorization: $DEPOTRY_AUTH" --data-binary "@$data/seeded.bin" \
  "$DEPOTRY_URL/$p2p_path" || fail "depotry-sim did not take the seeded file"
mkdir -p "$(dirname "$PEER_A_WATCH/$p2p_path")"
cp "$data/seeded.bin" "$PEER_A_WATCH/$p2p_path"
# A's watch folder announces the file to the tracker at its next scan.
sleep 5
printf '%-5s %6s %12s %9s %-6s  %s\n' peer status bytes seconds sha256 "pieces per source"
for name in B C; do
  url_var="PEER_${name}_HTTP" home_var="PEER_${name}_HOME"
  start=$(now)
  result=$(curl_ -o "$work/fetched-$name.bin" -w '%{http_code} %{size_download}' \
    -H "Authorization: $DEPOTRY_AUTH" "${!url_var}/api/v1/peer/download/$p2p_path") ||
    fail "the download through $name failed"
  took=$(math "$(now) - $start")
  read -r status bytes <<<"$result"
  got_sha=$(sha "$work/fetched-$name.bin")
  check=ok
  [[ "$status" == 200 && "$got_sha" == "$seeded_sha" ]] || check=BAD
  sources=$(grep -o 'downloaded from: .*' "${!home_var}/var/log/peer-service.log" | tail -1 |
    sed -e 's/^downloaded from: //' -e 's/\\n.*//')
  printf '%-5s %6s %12s %9.2f %-6s  %s\n' "$name" "$status" "$bytes" "$took" "$check" "$sources"
  [[ "$check" == ok ]] || fail "the download through $name was not the seeded file"
done
