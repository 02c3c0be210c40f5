#!/usr/bin/env bash
# Installs every Debian package the build, the tests and `make run` need.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache make pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libboost-dev libssl-dev openssl
  nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev libfmt-dev
  liblmdb-dev libraft-dev libmsgpack-cxx-dev
  libcurl4-openssl-dev libre2-dev zlib1g-dev libsodium-dev libcrypt-dev
  libsqlite3-dev libpq-dev
  python3 iproute2 jq
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages used by the interoperability tests (a generic gRPC client and reflection client).
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$here/tests/node/package.json" ] && [ ! -d "$here/tests/node/node_modules" ]; then
  (cd "$here/tests/node" && npm install --no-audit --no-fund --silent >/dev/null 2>&1) || echo "warning: npm install failed; node interop tests will be skipped"
fi
