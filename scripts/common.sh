# Shared by scripts/run and scripts/test: installs the Debian packages that
# are missing, then configures and builds orvex with a CMake preset, each in
# its own tree under build/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed$'; }

# need PACKAGE...: installs the packages that are not installed yet.
need() {
  local missing=()
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  if ! command -v apt-get >/dev/null; then
    echo "Please install these packages: ${missing[*]}" >&2
    exit 1
  fi
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "Missing packages; as root, run: apt-get update && apt-get install -y ${missing[*]}" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  echo "Installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

need_build_tools() {
  need cmake ninja-build g++ ca-certificates
  # Either TLS flavour of libcurl builds orvex; the GnuTLS one is the default
  # because it starts TLS faster here. An OpenSSL one already there is kept.
  if ! installed libcurl4-openssl-dev && ! installed libcurl4-gnutls-dev; then
    need libcurl4-gnutls-dev
  fi
}

# build PRESET [CMAKE-ARGS...]; ORVEX_CMAKE_ARGS adds more (CI: -DORVEX_WERROR=ON).
build() {
  local preset=$1
  shift
  # shellcheck disable=SC2086 # ORVEX_CMAKE_ARGS is a list of words on purpose
  cmake --preset "$preset" "$@" ${ORVEX_CMAKE_ARGS:-} >&2
  cmake --build --preset "$preset" >&2
}
