#!/usr/bin/env bash
# Whole-process comparisons with hyperfine, printed as ratios:
#  (a) the full suite against the build's zarn vs. the minimal driver that
#      runs the same zarn with the same payloads, one a case (the floor);
#  (b) the project's capture of 2 x 256 MiB vs. the pipe floor (and Rust's
#      std::process when rustc is installed), with peak RSS;
#  (c) the suite failing on a zarn that floods 2 x 64 MiB vs. the pipe floor
#      for the same bytes, with peak RSS.
# Usage: bench/compare.sh [RUNS]   (RUNS for (a), default 60)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" libbenchmark-dev hyperfine time
runs="${1:-60}"

cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
b="$root/build/bench"
suite="$b/tests/auto_pick_integration"
zarn="$b/zarn/zarn"
blast="$b/bench/blast"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Median of hyperfine's exported JSON for one command, in seconds.
median() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"])' "$@"; }
ratio() { python3 -c 'import sys; print(f"{float(sys.argv[1]) / float(sys.argv[2]):.3f}")' "$@"; }
peak_mib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1 | awk '{printf "%.1f", $1 / 1024}'; }

echo "== (a) suite vs. floor, $runs runs each"
hyperfine -N --warmup 5 --runs "$runs" --export-json "$work/a.json" \
  "$suite" "$b/bench/floor_driver suite $zarn" >/dev/null
a_suite=$(median "$work/a.json" 0)
a_floor=$(median "$work/a.json" 1)
printf 'suite %.2f ms, floor %.2f ms, suite / floor = %s\n' \
  "$(ratio "$a_suite" 0.001)" "$(ratio "$a_floor" 0.001)" "$(ratio "$a_suite" "$a_floor")"

echo "== (b) capture of 2 x 256 MiB vs. pipe floor"
big=$((256 << 20))
commands=("$b/bench/capture_probe $blast $big" "$b/bench/floor_driver drain $blast $big")
if command -v rustc >/dev/null; then
  rustc -O -o "$work/rust_capture" bench/rust_capture.rs
  commands+=("$work/rust_capture $blast $big")
fi
hyperfine -N --warmup 2 --runs 15 --export-json "$work/b.json" "${commands[@]}" >/dev/null
b_capture=$(median "$work/b.json" 0)
b_floor=$(median "$work/b.json" 1)
printf 'capture %.0f ms, pipe floor %.0f ms, capture / floor = %s, peak RSS %s MiB for 512 MiB\n' \
  "$(ratio "$b_capture" 0.001)" "$(ratio "$b_floor" 0.001)" "$(ratio "$b_capture" "$b_floor")" \
  "$(peak_mib $b/bench/capture_probe "$blast" "$big")"
if [[ -x "$work/rust_capture" ]]; then
  b_rust=$(median "$work/b.json" 2)
  printf 'rust std %.0f ms, capture / rust = %s, rust peak RSS %s MiB\n' \
    "$(ratio "$b_rust" 0.001)" "$(ratio "$b_capture" "$b_rust")" \
    "$(peak_mib "$work/rust_capture" "$blast" "$big")"
fi

echo "== (c) suite failing on 2 x 64 MiB vs. pipe floor"
flood=$((64 << 20))
export BLAST_BYTES=$flood
hyperfine -N --warmup 1 --runs 10 --export-json "$work/c.json" -i \
  "env ZARN_BIN=$blast $suite --gtest_filter=*emits_auto_pick_on_clean_startup" \
  "$b/bench/floor_driver drain $blast" >/dev/null
c_suite=$(median "$work/c.json" 0)
c_floor=$(median "$work/c.json" 1)
printf 'suite %.0f ms, pipe floor %.0f ms, suite / floor = %s, peak RSS %s MiB for 128 MiB\n' \
  "$(ratio "$c_suite" 0.001)" "$(ratio "$c_floor" 0.001)" "$(ratio "$c_suite" "$c_floor")" \
  "$(ZARN_BIN=$blast peak_mib "$suite" --gtest_filter='*emits_auto_pick_on_clean_startup')"
