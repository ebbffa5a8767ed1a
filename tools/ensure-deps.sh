#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine when run as root;
# otherwise names the exact command to run and stops.
#   tools/ensure-deps.sh build|test|run|bench|fuzz
#   tools/ensure-deps.sh --list build|test|...   prints the packages it wants, one line
set -euo pipefail
list_only=0
if [ "${1:-}" = "--list" ]; then
  list_only=1
  shift
fi
need="${1:-test}"

packages=(clang lld llvm cmake make ninja-build python3 libgtest-dev libgmock-dev nlohmann-json3-dev)
case "$need" in
  # The reference firmware's build (tests/reference-build): its source package is
  # unpacked by dpkg-source, its BaseTools built with gcc and uuid-dev, its firmware
  # assembled with nasm and iasl.
  test) packages+=(qemu-system-x86 ovmf mtools uefitool-cli dpkg-dev gcc g++ uuid-dev nasm acpica-tools) ;;
  run) packages+=(qemu-system-x86 ovmf mtools uefitool-cli) ;;
  bench) packages+=(libbenchmark-dev valgrind) ;;
esac

# The sanitizer runtime must be the one of the clang that compiles: its major version
# from the compiler when it is installed, else from the version the clang package would
# bring (which needs the package lists).
clang_major() {
  local cc version
  for cc in clang++ clang; do
    if command -v "$cc" >/dev/null 2>&1; then
      version=$("$cc" -dumpversion 2>/dev/null || true)
      if [[ "$version" =~ ^([0-9]+) ]]; then
        echo "${BASH_REMATCH[1]}"
        return 0
      fi
    fi
  done
  apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1
}
runtime_package() {
  local major
  major=$(clang_major)
  [ -n "$major" ] && echo "libclang-rt-$major-dev"
  return 0
}

runtime=$(runtime_package)
if [ "$list_only" -eq 1 ]; then
  echo "${packages[*]} ${runtime:-libclang-rt-N-dev}"
  exit 0
fi

missing=()
for p in "${packages[@]}" $runtime; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ -n "$runtime" ] && exit 0

install="apt-get install -y --no-install-recommends"
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  if [ -z "$runtime" ]; then
    runtime=$(runtime_package)
    if [ -z "$runtime" ]; then
      echo "Cannot tell which clang the package lists offer (apt-cache depends clang)" >&2
      exit 1
    fi
    missing+=("$runtime")
  fi
  echo "Installing: ${missing[*]}"
  $install -qq "${missing[@]}"
else
  if [ -n "$runtime" ]; then
    echo "Missing packages: ${missing[*]}"
    echo "Run as root:  sudo sh -c 'apt-get update && $install ${missing[*]}'"
  else
    # Without package lists the sanitizer runtime's version cannot be named yet; the
    # script itself finds it after apt-get update.
    echo "Missing packages: ${missing[*]} and the sanitizer runtime of the clang apt installs"
    echo "Run as root:  sudo $0 $need"
  fi
  exit 1
fi
