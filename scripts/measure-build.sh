#!/usr/bin/env bash
# Measures what a cold `.ci/run` costs, in a fresh clone with the compiler
# cache off.
#
#   scripts/measure-build.sh [--release-only] [--only PHASES]
#                            [--warm [--fill-jobs N] [--fill-cores LIST]]
#                            [--jobs N] [--test-jobs N]
#                            [--cores LIST|none] [--rev REV] [--dir DIR] [--keep] [--lean]
#
# Default: the whole `.ci/run` (release build, tests, ThreadSanitizer build and
# tests, address-sanitizer build and fuzz tests), pinned to cores 0,1 with
# -j 2 (tests at twice that, as make does), each phase timed (wall and user+sys). --release-only builds only the
# release tree, the way `make build` does; with --jobs 4 --cores none that is
# the cheaper figure to compare on a shared machine, since CPU time moves far
# less with contention than wall time. --only runs just the named phases (a
# comma-separated list of release-build, tests, tsan-build, tsan-tests,
# asan-build, asan-tests; a test phase needs its build phase with it).
#
# --warm measures the run with the compiler cache on and nothing changed: it
# runs the build phases once to fill a cache of its own (in the measurement
# folder; --fill-jobs/--fill-cores let that run wider), removes the build
# trees, and then times the whole run in the same clone folder, where every
# compile hits the cache. The fill's figures are printed too (as "fill"), but
# they are not the cold figure: the cache writes cost a little.
#
# --lean removes each build tree once its tests have run (and the fill's trees
# once built), for a full disk; the step tables are then not printed.
#
# Every compile and link goes through a wrapper that records its own CPU time,
# so the step table below is CPU seconds and not wall seconds stretched by
# whatever else runs on the machine. Prints per phase: wall, CPU, the heaviest
# objects, the share of test objects / bench / links, and the critical path
# (longest chain of steps by wall time from .ninja_log).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs=2
test_jobs=
cores=0,1
rev=HEAD
dir=
keep=0
release_only=0
lean=0
only=
warm=0
fill_jobs=
fill_cores=
while [ $# -gt 0 ]; do
  case "$1" in
    --release-only) release_only=1 ;;
    --only) only="$2"; shift ;;
    --warm) warm=1 ;;
    --fill-jobs) fill_jobs="$2"; shift ;;
    --fill-cores) fill_cores="$2"; shift ;;
    --jobs) jobs="$2"; shift ;;
    --test-jobs) test_jobs="$2"; shift ;;
    --cores) cores="$2"; shift ;;
    --rev) rev="$2"; shift ;;
    --dir) dir="$2"; shift ;;
    --keep) keep=1 ;;
    --lean) lean=1 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

# As the Makefile: the release tests at up to three per core (at most eight
# or the cores), the sanitizer tests at twice the cores.
release_test_jobs=$test_jobs
[ -n "$test_jobs" ] || test_jobs=$((jobs * 2))
if [ -z "$release_test_jobs" ]; then
  release_test_jobs=$(( jobs * 3 < 8 ? jobs * 3 : 8 ))
  [ "$release_test_jobs" -gt "$jobs" ] || release_test_jobs=$jobs
fi
commit=$(git -C "$here" rev-parse "$rev")
[ -n "$dir" ] || dir=$(mktemp -d "${TMPDIR:-/tmp}/measure-build.XXXXXX")
mkdir -p "$dir"
work="$dir/src"
rm -rf "$work"
git clone -q --no-checkout "$here" "$work"
git -C "$work" checkout -q "$commit"
# The node test clients that `make deps` installs (not in git).
if [ -d "$here/tests/node/node_modules" ]; then cp -a "$here/tests/node/node_modules" "$work/tests/node/"; fi
# Uncommitted changes are not measured: a fresh clone is the point.

if [ $release_only -eq 1 ]; then only=release-build; fi
[ -n "$only" ] || only=release-build,tests,tsan-build,tsan-tests,asan-build,asan-tests
want() { [[ ",$only," == *",$1,"* ]]; }

if [ $warm -eq 1 ]; then
  # The project's own cache settings (the Makefile's), with a cache of our own.
  unset CCACHE_DISABLE
  export CCACHE_DIR="$dir/ccache" CCACHE_MAXSIZE=25G
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  ccache_prog=$(command -v ccache)
else
  export CCACHE_DISABLE=1
fi
pin=()
if [ "$cores" != none ]; then pin=(taskset -c "$cores"); fi
[ -n "$fill_jobs" ] || fill_jobs=$jobs
[ -n "$fill_cores" ] || fill_cores=$cores
fill_pin=()
if [ "$fill_cores" != none ]; then fill_pin=(taskset -c "$fill_cores"); fi

# The compiler "launcher" slot (where ccache normally sits) gets a wrapper that
# appends "user sys wall output" for every compile and link to steps.log.
wrap="$dir/step-time"
cat >"$wrap" <<'EOF'
#!/usr/bin/env bash
out=
prev=
for a in "$@"; do [ "$prev" = -o ] && out=$a; prev=$a; done
exec /usr/bin/time -a -o "$STEP_LOG" -f "%U %S %e $PWD/$out" $STEP_CACHE "$@"
EOF
chmod +x "$wrap"
launch=(-DCCACHE_PROGRAM="$wrap" -DCMAKE_CXX_LINKER_LAUNCHER="$wrap" -DCMAKE_C_LINKER_LAUNCHER="$wrap")

summary="$dir/summary.txt"
: >"$summary"
run_phases() {
phase() {  # phase NAME command...
  local name=$1; shift
  local t="$dir/time.$name"
  local rc=0
  echo "== $name: $*" >&2
  local p=("${pin[@]}")
  if [ -n "$tag" ]; then p=("${fill_pin[@]}"); t="$dir/time.$tag.$name"; fi
  /usr/bin/time -o "$t" -f "%e %U %S" "${p[@]}" "$@" >"$dir/log${tag:+.$tag}.$name" 2>&1 || rc=$?
  # time(1) puts "Command exited with non-zero status N" before the figures.
  read -r wall user sys < <(tail -1 "$t")
  printf '%-19s wall %7.1f s  cpu %8.1f s (user %.1f + sys %.1f)  rc %d\n' \
    "${tag:+$tag }$name" "$wall" "$(awk "BEGIN{print $user + $sys}")" "$user" "$sys" "$rc" | tee -a "$summary"
  return $rc
}

cd "$work"
export CCACHE_BASEDIR=$work CCACHE_NOHASHDIR=true
j=${run_jobs:-$jobs}
# Release: what `make build` and `make test` do.
export STEP_LOG="$dir/steps${tag:+.$tag}.release.log"
: >"$STEP_LOG"
if want release-build; then
  phase release-build bash -c "cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${launch[*]} >/dev/null &&
    cmake --build build -j $j" || status=1
fi
if want tests && [ -z "$builds_only" ]; then
  phase tests bash -c "cd build && ctest -j $release_test_jobs --output-on-failure --timeout 600 -LE '^(bench)\$'" || status=1
fi
if [ $lean -eq 1 ]; then rm -rf build; fi
# ThreadSanitizer: what `make tsan` does.
export STEP_LOG="$dir/steps${tag:+.$tag}.tsan.log"
: >"$STEP_LOG"
if want tsan-build; then
  phase tsan-build bash -c "cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTORVAN_TSAN=ON -DTORVAN_BENCH=OFF ${launch[*]} >/dev/null &&
    cmake --build build-tsan -j $j --target tsan_tests" || status=1
fi
if want tsan-tests && [ -z "$builds_only" ]; then
  phase tsan-tests bash -c "cd build-tsan && TSAN_OPTIONS='halt_on_error=1 second_deadlock_stack=1' ctest -j $test_jobs --output-on-failure -L tsan" || status=1
fi
if [ $lean -eq 1 ]; then rm -rf build-tsan; fi
# Address/undefined-behaviour sanitizers: what `make asan` does.
export STEP_LOG="$dir/steps${tag:+.$tag}.asan.log"
: >"$STEP_LOG"
if want asan-build; then
  phase asan-build bash -c "cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTORVAN_ASAN=ON -DTORVAN_BENCH=OFF ${launch[*]} >/dev/null &&
    cmake --build build-asan -j $j --target fuzz_tests" || status=1
fi
if want asan-tests && [ -z "$builds_only" ]; then
  phase asan-tests bash -c "cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS='halt_on_error=1 print_stacktrace=1' ctest -j $test_jobs --output-on-failure -L fuzz" || status=1
fi
if [ $lean -eq 1 ]; then rm -rf build-asan; fi
}
status=0
export STEP_CACHE=
if [ $warm -eq 1 ]; then
  # Compiles go through ccache behind the timing wrapper: the wrapper's CPU
  # time then includes ccache's own (a hit is what a warm run pays).
  export STEP_CACHE=$ccache_prog
  ccache -z >/dev/null
  # The fill builds only (tests add nothing to the cache), on its own cores.
  tag=fill builds_only=1 run_jobs=$fill_jobs run_phases
  ccache -s | sed 's/^/fill: /' | tee -a "$summary"
  rm -rf "$work"/build "$work"/build-tsan "$work"/build-asan
  ccache -z >/dev/null
fi
tag= builds_only= run_jobs= run_phases
if [ $warm -eq 1 ]; then ccache -s | tee -a "$summary"; fi

for b in build build-tsan build-asan; do
  [ -f "$work/$b/.ninja_log" ] || continue
  case $b in build) log="$dir/steps.release.log" ;; build-tsan) log="$dir/steps.tsan.log" ;; *) log="$dir/steps.asan.log" ;; esac
  echo
  echo "######## $b"
  python3 - "$work" "$b" "$log" <<'EOF' | tee -a "$summary"
import collections, os, re, subprocess, sys
work, bdir, steplog = sys.argv[1], sys.argv[2], sys.argv[3]
root = os.path.join(work, bdir)

# Wall time per step from .ninja_log (the last entry of each output wins).
wall = {}
for line in open(os.path.join(root, ".ninja_log")):
    if line.startswith("#"):
        continue
    s, e, _, out, _ = line.rstrip("\n").split("\t")
    wall[out] = (int(e) - int(s)) / 1000.0
# CPU time per step from the wrapper.
cpu = {}
if os.path.exists(steplog):
    for line in open(steplog):
        p = line.split(None, 3)
        if len(p) < 4 or not re.match(r"^[0-9.]+$", p[0]):
            continue
        out = os.path.relpath(os.path.normpath(p[3].strip()), root)
        cpu[out] = float(p[0]) + float(p[1])

def kind(out):
    if out.endswith(".o"):
        if "/bench/" in "/" + out:
            return "bench objects"
        if out.startswith("tests/") or re.search(r"_test\.cpp\.o$|/testing/|_test_main|/\w+_tests?\.dir/Unity/", out):
            return "test objects"
        return "other objects"
    if out.endswith(".a"):
        return "archives"
    if out.endswith((".pb.cc", ".pb.h", ".grpc.pb.cc", ".grpc.pb.h")):
        return "codegen"
    if out.endswith(".gch") or ".gch" in out or "cmake_pch" in out:
        return "pch"
    return "links"

def bench_link(out):
    return "/bench/" in "/" + out

steps = cpu if cpu else wall
what = "CPU" if cpu else "wall"
total = sum(steps.values())
print(f"steps: {len(wall)}  sum of step {what} time: {total/60:.1f} min  (sum of step wall: {sum(wall.values())/60:.1f} min)")
share = collections.Counter()
for out, t in steps.items():
    k = kind(out)
    if k == "links" and bench_link(out):
        k = "bench links"
    share[k] += t
for k, t in share.most_common():
    print(f"  {k:14s} {t/60:7.1f} min  {100*t/total:5.1f} %")
objs = sorted(((t, o) for o, t in steps.items() if o.endswith(".o")), reverse=True)
if objs:
    med = sorted(t for t, _ in objs)[len(objs)//2]
    print(f"objects: {len(objs)}, median {med:.1f} s")
print(f"top objects ({what} s):")
for t, o in objs[:20]:
    print(f"  {t:7.1f}  {o}")
links = sorted(((t, o) for o, t in steps.items() if kind(o) == "links"), reverse=True)
print(f"links: {len(links)}, top ({what} s):")
for t, o in links[:8]:
    print(f"  {t:7.1f}  {o}")

# Critical path: longest chain of dependent steps, by wall time, over the
# graph ninja reports for the steps that ran.
try:
    dot = subprocess.run(["ninja", "-C", root, "-t", "graph"], capture_output=True, text=True, check=True).stdout
except Exception as e:
    print("no graph:", e)
    sys.exit(0)
label, edges_in = {}, collections.defaultdict(list)
for m in re.finditer(r'^"(0x[0-9a-f]+)" \[label="([^"]*)"', dot, re.M):
    label[m.group(1)] = m.group(2)
for m in re.finditer(r'^"(0x[0-9a-f]+)" -> "(0x[0-9a-f]+)"', dot, re.M):
    edges_in[m.group(2)].append(m.group(1))
sys.setrecursionlimit(100000)
memo = {}
def longest(n):
    if n in memo:
        return memo[n]
    memo[n] = (0.0, None)
    best = (0.0, None)
    for p in edges_in.get(n, ()):
        c = longest(p)
        if c[0] > best[0]:
            best = (c[0], p)
    own = wall.get(label.get(n, ""), 0.0)
    memo[n] = (best[0] + own, best[1])
    return memo[n]
end = max(label, key=lambda n: longest(n)[0])
print(f"critical path (wall s, as run): {longest(end)[0]:.1f} s")
n = end
while n:
    l = label.get(n, "")
    if l in wall:
        print(f"  {wall[l]:7.1f}  {l}")
    n = longest(n)[1]
EOF
done

du -sh "$work"/build* 2>/dev/null | tee -a "$summary"
echo "logs and summary in $dir (summary.txt)"
if [ $keep -eq 0 ]; then rm -rf "$work"; fi
exit $status
