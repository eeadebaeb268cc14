#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests, the scripts and the benchmarks need.
# Asks dpkg first, so a machine that has everything never runs apt-get at all.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev googletest
  libfmt-dev libexpected-dev
  libyaml-cpp-dev libssl-dev libre2-dev zlib1g-dev libutf8proc-dev nlohmann-json3-dev
  libisal-dev
  zip unzip gzip
  clang-16 libclang-rt-16-dev
  protobuf-compiler libprotobuf-dev protobuf-compiler-grpc libgrpc++-dev
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev curl
  librnp-dev
  # Tools of the scripts, the tests and the benchmarks: JSON for the demo and the benchmarks, the
  # openssl command for test certificates and the benchmarks' references; the CA bundle that
  # libcurl checks servers against.
  jq openssl rsync ca-certificates
  # The docker registry behind depotry-sim's registry face, and the registry client of the
  # docker proxy's tests.
  docker-registry skopeo
  # A second download client for the forward proxy's tests.
  aria2
  # The reference swarm of the p2p benchmark.
  python3-libtorrent
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
lock=(-o DPkg::Lock::Timeout=600)
"${sudo[@]}" apt-get "${lock[@]}" update -q </dev/null
"${sudo[@]}" apt-get "${lock[@]}" install -y -q --no-install-recommends "${missing[@]}" </dev/null
