#!/usr/bin/env bash
# Warns when the file system that the tests' stores live on (the temporary
# directory) is nearly full. The storage guard refuses persistent sends once
# (total - available) / total passes 95 %, so the end-to-end tests that send
# queue and events-store messages fail there with "storage has reached to ...
# utilization". df's own Use% leaves the reserved blocks out and reads lower.
set -euo pipefail
dir="${TMPDIR:-/tmp}"
read -r total avail < <(df -B1 --output=size,avail "$dir" | tail -1)
pct=$(( (total - avail) * 100 / total ))
if (( pct >= 90 )); then
  echo "warning: the file system of $dir is ${pct}% used by the storage guard's measure;" \
       "above 95% the broker refuses persistent sends and the end-to-end tests fail" >&2
fi
