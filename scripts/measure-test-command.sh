#!/usr/bin/env bash
# Measures the test command (scripts/test.sh) as a newcomer meets it: a fresh
# clone in a temporary folder, no compiler cache, limited to the given cores.
# Prints the elapsed and CPU time of set-up (packages, configure, the
# interface's npm packages come later with the build), build and ctest.
#
#   scripts/measure-test-command.sh [--cores 0,1] [--jobs 2] [--rev HEAD] [--keep] [--lock FILE]
#
# --cores  the CPUs the whole command may use (taskset -c); default: all
# --jobs   the build's parallel jobs (CMAKE_BUILD_PARALLEL_LEVEL); default:
#          as many as --cores names
# --rev    the commit to clone (default HEAD of this repository)
# --keep   keep the clone and its build tree (printed at the end)
# --lock   run ctest under `flock FILE` (on a machine whose namespace tests
#          take turns through a lock); the build does not wait for it
#
# The OpenVPN 3 core archive is taken from HALVO_OPENVPN3_ARCHIVE when set,
# else from ../shared/deps beside this repository; the clone sees it at the
# same place beside itself, so the build does not download it.
# The full output of the test command goes to <clone>/../test-command.log.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

cores=
jobs=
rev=HEAD
keep=
lock=
while (($#)); do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --rev) rev=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --lock) lock=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [ -z "$jobs" ]; then
  if [ -n "$cores" ]; then
    jobs=$(taskset -c "$cores" nproc)
  else
    jobs=$(nproc)
  fi
fi

version=$(sed -n 's/^set(HALVO_OPENVPN3_VERSION \(.*\))$/\1/p' "$here/cmake/OpenVpn3Core.cmake")
archive=${HALVO_OPENVPN3_ARCHIVE:-$here/../shared/deps/openvpn3-$version.tar.gz}

work=$(mktemp -d -t halvo-measure-XXXXXX)
# The root tests run the built application as other users: they must reach it.
chmod 0755 "$work"
cleanup() { [ -n "$keep" ] || rm -rf "$work"; }
trap cleanup EXIT
log=$work/test-command.log
git clone -q --no-hardlinks "$here" "$work/HalvoVPN"
git -C "$work/HalvoVPN" checkout -q "$rev"
if [ -f "$archive" ]; then
  mkdir -p "$work/shared/deps"
  ln -s "$(readlink -f "$archive")" "$work/shared/deps/openvpn3-$version.tar.gz"
else
  echo "no core archive at $archive: the build will download it" >&2
fi

# No compiler cache: a fresh clone on CI has none.
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
export CCACHE_DISABLE=1
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
pin=()
[ -z "$cores" ] || pin=(taskset -c "$cores")
if [ -n "$lock" ]; then
  # test.sh finds this ctest first on its PATH.
  mkdir -p "$work/bin"
  printf '#!/bin/sh\nexec flock %q %q "$@"\n' "$lock" "$(command -v ctest)" >"$work/bin/ctest"
  chmod +x "$work/bin/ctest"
  export PATH="$work/bin:$PATH"
fi

echo "commit $(git -C "$work/HalvoVPN" rev-parse --short HEAD), cores ${cores:-all ($(nproc))}, -j$jobs, log $log"
clk=$(getconf CLK_TCK)
now() { date +%s.%N; }
# CPU seconds of the finished children of process $1 (user + system).
child_cpu() { awk -v t="$clk" '{ sub(/^.*\) /, ""); print ($14 + $15) / t }' "/proc/$1/stat" 2>/dev/null || echo 0; }

start=$(now)
/usr/bin/time -f '%U %S' -o "$work/cpu" "${pin[@]}" bash "$work/HalvoVPN/scripts/test.sh" >"$log" 2>&1 &
timer=$!
pid=
for _ in $(seq 50); do pid=$(pgrep -P "$timer" || true); [ -z "$pid" ] || break; sleep 0.1; done
# Stage boundaries from the command's own output: the build's first step
# follows the configure run, "Test project" follows the build. By then the
# previous stage's processes have been reaped, so the command's children's
# CPU time covers them.
setup_end= setup_cpu= build_end= build_cpu=
while kill -0 "$timer" 2>/dev/null; do
  if [ -z "$setup_end" ] && grep -qm1 '^\[1/' "$log"; then
    setup_end=$(now); setup_cpu=$(child_cpu "$pid")
  fi
  if [ -z "$build_end" ] && grep -qm1 '^Test project' "$log"; then
    build_end=$(now); build_cpu=$(child_cpu "$pid")
  fi
  sleep 1
done
status=0
wait "$timer" || status=$?
end=$(now)
total_cpu=$(awk 'END { print $1 + $2 }' "$work/cpu")

fmt() { awk -v s="$1" 'BEGIN { printf "%dm%04.1fs", s / 60, s - int(s / 60) * 60 }'; }
sub() { awk -v a="${1:-0}" -v b="${2:-0}" 'BEGIN { print a - b }'; }
[ -n "$setup_end" ] || { setup_end=$end; setup_cpu=$total_cpu; }
[ -n "$build_end" ] || { build_end=$end; build_cpu=$total_cpu; }
printf '%-8s %12s %14s\n' stage elapsed cpu-seconds
printf '%-8s %12s %14.0f\n' set-up "$(fmt "$(sub "$setup_end" "$start")")" "$setup_cpu"
printf '%-8s %12s %14.0f\n' build "$(fmt "$(sub "$build_end" "$setup_end")")" "$(sub "$build_cpu" "$setup_cpu")"
printf '%-8s %12s %14.0f\n' ctest "$(fmt "$(sub "$end" "$build_end")")" "$(sub "$total_cpu" "$build_cpu")"
printf '%-8s %12s %14.0f\n' total "$(fmt "$(sub "$end" "$start")")" "$total_cpu"
grep -E '^[0-9]+% tests passed|tests failed' "$log" | tail -1 || true
if [ -n "$keep" ]; then echo "kept: $work"; fi
if [ "$status" -ne 0 ]; then
  echo "the test command failed (status $status); last lines of $log:"
  tail -n 20 "$log"
  keep=1
fi
exit "$status"
