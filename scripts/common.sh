# shellcheck shell=bash
# Sourced by every script in scripts/ and by .ci/run: the Debian packages each
# job needs (need_roles installs the ones missing), and the one way to
# configure and build orvex with a CMake preset, each preset in its own tree
# under build/. Leaves the shell at the repository's root.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# The packages of each role. The dev, sanitizer and fuzz presets configure
# tests/, whose CMake finds GoogleTest: hence libgtest-dev in the roles that
# use them. The test world (testworld/: servers, certificates, the test
# host) needs libssl-dev, and no GoogleTest: the bench and demo presets build
# it alone.
declare -A packages=(
  # Compiling orvex; need_roles adds a libcurl -dev package to it.
  [build]="cmake ninja-build g++ ca-certificates"
  # The suites: namespaces (unshare), the nginx peer, the run under
  # valgrind, the pkg-config package test; libcurl4 is the OpenSSL flavour's
  # run-time library, beside the GnuTLS one, so that every end-to-end case
  # runs against both; python3-h2 runs the HTTP/2 peer of the retry cases.
  [test]="libgtest-dev libssl-dev util-linux pkg-config nginx-light valgrind libcurl4 python3-h2"
  # The gates; clang-tidy reads the compile database of the dev tree.
  [lint]="clang-format clang-tidy cppcheck shellcheck libgtest-dev libssl-dev"
  # libFuzzer and its sanitizers come with clang.
  [fuzz]="clang libclang-rt-dev libgtest-dev libssl-dev"
  # Google Benchmark, the test servers in namespaces, bench/measure.py and
  # what it times with, compares against or counts with (hyperfine, curl,
  # Python requests, callgrind), and matplotlib for bench/timeline.py;
  # libcurl4 is the OpenSSL flavour's run-time library, which installs beside
  # the GnuTLS one, so both flavours are measured in one run; nginx and Go's
  # net/http are the peer and a client that bench/measure.py's batch section
  # measures many gets at once against.
  [bench]="libssl-dev util-linux libbenchmark-dev python3 python3-requests python3-matplotlib hyperfine curl valgrind libcurl4 nginx-light golang-go"
  # The test host from the demo tree, in namespaces.
  [demo]="libssl-dev util-linux"
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed$'; }

# as_root COMMAND...: runs COMMAND as root, through sudo when not root.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# fetch_package_lists: apt-get update, once per run.
package_lists_fetched=0
fetch_package_lists() {
  [ "$package_lists_fetched" -eq 0 ] || return 0
  as_root apt-get update -qq
  package_lists_fetched=1
}

# need PACKAGE...: installs the packages that are not installed yet.
need() {
  local missing=()
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  if ! command -v apt-get >/dev/null; then
    echo "Please install these packages: ${missing[*]}" >&2
    exit 1
  fi
  if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
    echo "Missing packages; as root, run: apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}" >&2
  fetch_package_lists
  # Through env, since sudo drops the caller's environment.
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# need_roles ROLE...: installs what building orvex (the build role, always)
# and each ROLE need, in one go.
need_roles() {
  local role list wanted
  read -ra wanted <<<"${packages[build]}"
  # Either TLS flavour of libcurl builds orvex; the GnuTLS one is the default
  # because it starts TLS faster here. An OpenSSL one already there is kept.
  if ! installed libcurl4-openssl-dev && ! installed libcurl4-gnutls-dev; then
    wanted+=(libcurl4-gnutls-dev)
  fi
  for role in "$@"; do
    [ "$role" != build ] || continue
    if [[ ! -v packages[$role] ]]; then
      echo "need_roles: no such role: $role (roles: ${!packages[*]})" >&2
      exit 1
    fi
    read -ra list <<<"${packages[$role]}"
    wanted+=("${list[@]}")
  done
  need "${wanted[@]}"
}

# configure PRESET: configures the preset's tree; ORVEX_CMAKE_ARGS adds more
# (CI: -DORVEX_WERROR=ON). Its output goes to stderr, which keeps stdout for
# what the scripts print.
configure() {
  # shellcheck disable=SC2086 # ORVEX_CMAKE_ARGS is a list of words on purpose
  cmake --preset "$1" ${ORVEX_CMAKE_ARGS:-} >&2
}

# build PRESET [TARGET...]: configures, then builds the targets (all of them
# when none is named).
build() {
  local preset=$1 targets=()
  shift
  [ $# -eq 0 ] || targets=(--target "$@")
  configure "$preset"
  cmake --build --preset "$preset" "${targets[@]}" >&2
}
