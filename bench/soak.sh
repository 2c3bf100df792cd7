#!/usr/bin/env bash
# Memory over a long soak: the suite under --gtest_repeat against the build's
# zarn, its resident memory read after a warm-up and again after many more
# iterations, in one process. A suite that keeps anything per iteration shows
# it here; a nightly flakiness hunt of a million iterations must not hold
# memory in proportion.
# Usage: bench/soak.sh [WARM_UP [MORE]]   (defaults 1000 and 100000; the
# default takes about 15 minutes on an idle 2-core machine). AUTO_PICK_BUILD
# names a build tree to take the suite and zarn from instead of building the
# bench preset.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" libbenchmark-dev
warm_up="${1:-1000}"
more="${2:-100000}"

cd "$root"
b="${AUTO_PICK_BUILD:-}"
if [[ -z "$b" ]]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench >/dev/null
  b="$root/build/bench"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
mkfifo "$work/console"

# The suite's console, read as it comes: the line that starts an iteration is
# printed before its first case, so the memory read then is that of all the
# iterations before it. The console reaches the reader a buffer at a time,
# some iterations late: spare iterations keep the suite running until the
# last reading.
spare=100
TMPDIR="$work/tmp" ZARN_BIN="$b/zarn/zarn" \
  "$b/tests/auto_pick_integration" --gtest_repeat=$((warm_up + more + spare)) >"$work/console" &
suite=$!
awk -v pid="$suite" -v first=$((warm_up + 1)) -v last=$((warm_up + more + 1)) '
  function rss_kib(   line, field, file) {
    file = "/proc/" pid "/status"
    while ((getline line < file) > 0) {
      if (line ~ /^VmRSS:/) { split(line, field); close(file); return field[2] }
    }
    close(file)
    return -1
  }
  /^Repeating all tests \(iteration / {
    iteration = $5 + 0
    if (iteration == first) before = rss_kib()
    if (iteration == last) after = rss_kib()
    if (iteration > first && (iteration - first) % 10000 == 0) {
      printf "after %d more: %d KiB\n", iteration - first, rss_kib()
      fflush()
    }
  }
  /^\[  FAILED  \]/ { failed++ }
  END {
    printf "resident memory after %d iterations: %d KiB; after %d more: %d KiB\n", first - 1, before, last - first, after
    printf "growth: %d KiB, %.1f bytes per iteration\n", after - before, (after - before) * 1024 / (last - first)
    if (failed) printf "%d failures: the figures are not those of passing cases\n", failed
  }' <"$work/console"
wait "$suite"
left=$(find "$work/tmp" -mindepth 1 -maxdepth 1 | wc -l)
echo "left in TMPDIR: $left"
