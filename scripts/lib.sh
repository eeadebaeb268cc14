# Shell helpers of the demo and the benchmarks; sourced from the repository's root.

# A loopback port that no socket uses now (none in /proc/net/tcp or tcp6 has it), drawn below the
# range the kernel takes for outgoing connections.
free_port() {
  local port hex
  for _ in $(seq 1000); do
    port=$((20000 + RANDOM % 12000))
    printf -v hex ':%04X ' "$port"
    grep -q "$hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null || { echo "$port"; return 0; }
  done
  return 1
}
# wait_for SECONDS COMMAND...: until the command succeeds.
wait_for() {
  local limit=$(($1 * 10))
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
now() { echo "${EPOCHREALTIME/,/.}"; }
math() { awk "BEGIN { print $* }"; }
curl_() { curl -sS --noproxy '*' "$@"; }
sha() { sha256sum "$1" | cut -d' ' -f1; }
# missing_bytes NEW OLD: the bytes of the parts in the BlobInfo reply NEW whose checksums the
# reply OLD lacks.
missing_bytes() {
  jq -n --slurpfile new "$1" --slurpfile old "$2" '
    ([($old[0].blob_info.parts.parts_list // [])[].checksum | {(.): true}] | add // {}) as $have
    | [($new[0].blob_info.parts.parts_list // [])[] | select($have[.checksum] | not)
       | .end - .start]
    | add // 0'
}
