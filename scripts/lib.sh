# Shared by the project's scripts: package checks and the build.
# shellcheck shell=bash

root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Packages every build needs; xmllint (libxml2-utils) judges the suite's XML
# reports in the project's tests; ccache, the compiler cache, is used where
# it is installed (see launcher_options); python3 runs the scripts' helpers
# (compile_database.py after each configuration, tidy-cache), which a minimal
# Debian lacks.
BUILD_PACKAGES=(cmake ninja-build g++ libgtest-dev libgmock-dev nlohmann-json3-dev libxml2-utils ccache python3)

missing_packages() {
  local package
  for package in "$@"; do
    if [[ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" != "install ok installed" ]]; then
      printf '%s\n' "$package"
    fi
  done
}

# Installs what is missing when run as root; otherwise names the exact command.
ensure_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  ((${#missing[@]} == 0)) && return 0
  if ((EUID != 0)); then
    printf 'Missing packages. Run:\n  sudo apt-get install -y %s\n' "${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}" >&2
  # Another installer at work (a machine's first boot, another build) holds
  # the package lock for a while: wait for it rather than fail.
  local wait_for_lock=(-o DPkg::Lock::Timeout=900)
  DEBIAN_FRONTEND=noninteractive apt-get "${wait_for_lock[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive apt-get "${wait_for_lock[@]}" install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# Fails, naming them, when any of the named programs is not on the PATH: a
# tool that is missing must stop a step, never leave it an empty list to
# work on.
require_tools() {
  local tool missing=()
  for tool in "$@"; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  ((${#missing[@]} == 0)) && return 0
  echo "missing tools: ${missing[*]} (not on the PATH)" >&2
  exit 1
}

# Jobs for builds, clang-tidy and CTest: two more than the cores. Much of a
# test's time is spent waiting for its children, and on a machine shared with
# other work the runs still get most of its time.
JOBS="$(($(nproc) + 2))"

# The compiler cache, ccache, for every build where it is installed (the
# scripts install it with the build's packages; AUTO_PICK_CCACHE=OFF builds
# without it): a developer's machine, where CI runs too, builds the same
# sources again and again, and within one run the gates build some sources
# with the same flags more than once. Given at every configuration, so that a
# build tree also follows the cache's removal; looked up then, after the
# packages were installed, so that a first run's builds use it too. Its base
# directory is the tree's root, part of the launcher so that a build started
# by hand has it too: under it the compiler is handed paths relative to the
# build tree, and a fresh checkout elsewhere (as CI makes one) finds the last
# one's entries. For that the build directory is left out of the cache's key
# too; the price is that the debug information of an object taken from the
# cache names the directory of the build that made it.
# Usage: launcher_options ARRAY_NAME (filled with the -D options to give)
launcher_options() {
  local -n options_out="$1"
  local ccache_launcher=""
  if [[ "${AUTO_PICK_CCACHE:-ON}" != OFF ]] && command -v ccache >/dev/null; then
    ccache_launcher="env;CCACHE_BASEDIR=$root_dir;CCACHE_NOHASHDIR=1;ccache"
  fi
  options_out=("-DCMAKE_C_COMPILER_LAUNCHER=$ccache_launcher"
    "-DCMAKE_CXX_COMPILER_LAUNCHER=$ccache_launcher")
}

configure_preset() {
  local launcher
  launcher_options launcher
  cmake --preset "$1" "${launcher[@]}" >/dev/null
  # The unity batches, written anew, include their sources as any checkout
  # names them, so that the compiler cache serves another clone's build.
  "$root_dir/scripts/compile_database.py" --relative-batches "$root_dir/build/$1"
}

build_preset() {
  local preset="$1"
  configure_preset "$preset"
  timed "build $preset" cmake --build --preset "$preset" --parallel "$JOBS"
}

# Runs a command and, where AUTO_PICK_TIMINGS names a file (.ci/run sets it),
# notes there how long it took, on the clock and on the processors (its own
# and its children's, user and system), for print_timings. Steps timed within
# a timed step are shown below it. The command's status is passed on.
# Usage: timed LABEL COMMAND [ARGUMENT...]
timed() {
  local label="$1" status=0 figures id wall user system
  shift
  if [[ -z "${AUTO_PICK_TIMINGS:-}" ]]; then
    "$@"
    return
  fi
  id="$BASHPID.$RANDOM.$SECONDS"
  printf '%s\tstart\t%s\t%s\n' "$id" "${AUTO_PICK_TIMING_DEPTH:-0}" "$label" >>"$AUTO_PICK_TIMINGS"
  figures="$(mktemp)"
  # The time keyword writes to the shell's standard error: the command keeps
  # its own, and only the figures go to the file.
  # Not `time ... || status=$?`: bash would ignore errexit in the command,
  # and a gate must stop at its first failing step.
  local errexit=+e
  [[ $- == *e* ]] && errexit=-e
  set +e
  exec {stderr_fd}>&2
  {
    TIMEFORMAT=$'%R %U %S\n'
    time AUTO_PICK_TIMING_DEPTH=$((${AUTO_PICK_TIMING_DEPTH:-0} + 1)) "$@" 2>&"$stderr_fd"
  } 2>"$figures"
  status=$?
  exec {stderr_fd}>&-
  set "$errexit"
  read -r wall user system <"$figures" || true
  rm -f "$figures"
  printf '%s\tend\t%.0f\t%.0f\n' "$id" "$wall" "$(awk "BEGIN { print $user + $system }")" \
    >>"$AUTO_PICK_TIMINGS"
  return "$status"
}

# What `timed` noted, as a table in the order the steps began; a step that
# did not end (the one that failed the run) shows no figures.
print_timings() {
  [[ -s "${AUTO_PICK_TIMINGS:-}" ]] || return 0
  echo "== where the time went: seconds on the clock, and on the processors"
  awk -F '\t' '
    $2 == "end" { wall[$1] = $3; cpu[$1] = $4; next }
    { order[++steps] = $1; depth[$1] = $3; label[$1] = $4 }
    END {
      for (i = 1; i <= steps; ++i) {
        id = order[i]
        name = sprintf("%" (2 * depth[id]) "s%s", "", label[id])
        if (id in wall) printf "%-36s %6d %6d\n", name, wall[id], cpu[id]
        else printf "%-36s %6s %6s\n", name, "-", "-"
      }
    }' "$AUTO_PICK_TIMINGS"
}

# The lines of a step's output that say why it failed: failed tests, compiler
# and tool findings, sanitizer reports; the plain tail when none is marked.
# Lines of the gates' own headings are left out.
failure_summary() {
  local log="$1" marked
  marked="$(grep -E 'The following tests FAILED|^\s+[0-9]+ - |\(Failed\)|\(Timeout\)|\(Subprocess aborted\)|[Ee]rror[: ]|warning:|ERROR: |SUMMARY: |FAILED|Would be reformatted|memcheck:|Missing packages|missing tools' "$log" | grep -v '^== gate' | tail -n 25 || true)"
  if [[ -n "$marked" ]]; then
    printf '%s\n' "$marked"
  else
    tail -n 25 "$log"
  fi
}

# wine's programs, as Debian installs them; scripts/wine-run runs the Windows
# test programs with them, and the Windows gate ends the build's wine server.
WINE_PROGRAM="${AUTO_PICK_WINE:-/usr/lib/wine/wine64}"
WINESERVER_PROGRAM="${AUTO_PICK_WINESERVER:-/usr/lib/wine/wineserver}"
