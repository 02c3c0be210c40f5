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
  liblmdb-dev lmdb-utils libraft-dev libmsgpack-cxx-dev
  libcurl4-openssl-dev libre2-dev zlib1g-dev libsodium-dev libcrypt-dev
  libsqlite3-dev libpq-dev libmariadb-dev libnghttp2-dev
  sqlite3 postgresql-15 mariadb-server mariadb-client
  libboost-context-dev
  python3 python3-cryptography python3-prometheus-client python3-msgpack iproute2 nftables jq socat curl util-linux
  nodejs prometheus chromium
)
# `install-deps.sh bench`: also what the benchmarks compare against (the
# queue latency beside a RabbitMQ broker, driven through its C client; the
# message server's fan-out beside a Redis server, which the benchmark starts
# itself on a free port).
if [ "${1:-}" = "bench" ]; then
  PACKAGES+=(rabbitmq-server librabbitmq-dev redis-server)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "installing: ${missing[*]}"
  # Packages such as prometheus ship a service that would start on install and
  # take a port torvan uses; a refusing policy keeps every service stopped.
  policy=/usr/sbin/policy-rc.d
  had_policy=0
  [ -e "$policy" ] && had_policy=1
  if [ $had_policy -eq 0 ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
  fi
  $SUDO apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [ $had_policy -eq 0 ]; then $SUDO rm -f "$policy"; fi
fi

# npm packages used by the interoperability tests (a generic gRPC client and reflection client).
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The stamp holds the hash of package.json, so added packages are noticed.
node_dir="$here/tests/node"
if [ -f "$node_dir/package.json" ]; then
  want=$(sha256sum "$node_dir/package.json" | cut -d' ' -f1)
  have=$(cat "$node_dir/node_modules/.torvan-stamp" 2>/dev/null || true)
  if [ "$want" != "$have" ]; then
    if (cd "$node_dir" && npm install --no-audit --no-fund --silent >/dev/null 2>&1); then
      echo "$want" > "$node_dir/node_modules/.torvan-stamp"
    else
      echo "warning: npm install failed; node interop tests will be skipped"
    fi
  fi
fi
