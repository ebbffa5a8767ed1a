#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine when run as root;
# otherwise names the exact command to run and stops.
#   tools/ensure-deps.sh build|test|run|bench|fuzz
set -euo pipefail
need="${1:-test}"

packages=(clang lld llvm cmake make libgtest-dev libgmock-dev libclang-rt-14-dev nlohmann-json3-dev python3)
case "$need" in
  test | run) packages+=(qemu-system-x86 ovmf mtools) ;;
  bench) packages+=(libbenchmark-dev valgrind) ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

cmd="apt-get update && apt-get install -y ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
else
  echo "Missing packages: ${missing[*]}"
  echo "Run as root:  sudo sh -c '$cmd'"
  exit 1
fi
