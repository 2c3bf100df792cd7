# Shared by the project's scripts: package checks and the build.
# shellcheck shell=bash

root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Packages every build needs; xmllint (libxml2-utils) judges the suite's XML
# reports in the project's tests.
BUILD_PACKAGES=(cmake ninja-build g++ libgtest-dev libgmock-dev nlohmann-json3-dev libxml2-utils)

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
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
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

# The compiler cache, ccache, for every build where it is installed (and
# AUTO_PICK_CCACHE is not OFF): a developer's machine, where CI runs too,
# builds the same sources again and again. Given at every configuration, so
# that a build tree also follows the cache's removal. Its base directory is
# the tree's root, part of the launcher so that a build started by hand has
# it too: under it the compiler is handed paths relative to the build tree,
# and a fresh checkout elsewhere (as CI makes one) finds the last one's
# entries. For that the build directory is left out of the cache's key too;
# the price is that the debug information of an object taken from the cache
# names the directory of the build that made it.
compiler_launcher=""
if [[ "${AUTO_PICK_CCACHE:-ON}" != OFF ]] && command -v ccache >/dev/null; then
  compiler_launcher="env;CCACHE_BASEDIR=$root_dir;CCACHE_NOHASHDIR=1;ccache"
fi
LAUNCHER_OPTIONS=("-DCMAKE_C_COMPILER_LAUNCHER=$compiler_launcher"
  "-DCMAKE_CXX_COMPILER_LAUNCHER=$compiler_launcher")

configure_preset() {
  cmake --preset "$1" "${LAUNCHER_OPTIONS[@]}" >/dev/null
}

build_preset() {
  local preset="$1"
  configure_preset "$preset"
  cmake --build --preset "$preset" --parallel "$JOBS"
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
