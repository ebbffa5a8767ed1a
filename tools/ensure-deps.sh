#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine when run as root;
# otherwise names the exact command to run and stops.
#   tools/ensure-deps.sh build|test|run|bench|fuzz|format
#   tools/ensure-deps.sh --list build|test|...   prints the packages it wants, one line
# Each step prints one line; a step that fails prints its command and everything it
# printed, and the script exits non-zero.
set -euo pipefail
list_only=0
if [ "${1:-}" = "--list" ]; then
  list_only=1
  shift
fi
need="${1:-test}"

# What each package is for: clang, lld (lld-link) and llvm (llvm-readobj) build and check
# the image; cmake, make, ninja-build and python3 run the build and its tools; GoogleTest
# the host suite; nlohmann-json the register explainer; qemu-system-x86 and ovmf the
# firmware boots; uefitool-cli (UEFIExtract) reads the package's FFS and volumes;
# clang-format is `make format` and the test that the tree is formatted.
packages=(clang lld llvm cmake make ninja-build python3 libgtest-dev nlohmann-json3-dev)
case "$need" in
  # The reference firmware's build (tests/reference-build): its source package is
  # unpacked by dpkg-source, its BaseTools built with gcc and uuid-dev, its firmware
  # assembled with nasm and iasl (acpica-tools); gdb runs make debug's commands in its test.
  # python3-hypothesis runs the package tools' property-based cases.
  test) packages+=(qemu-system-x86 ovmf uefitool-cli python3-hypothesis clang-format gdb dpkg-dev gcc g++ uuid-dev nasm acpica-tools) ;;
  run | debug) packages+=(qemu-system-x86 ovmf uefitool-cli) ;;
  bench) packages+=(libbenchmark-dev valgrind) ;;
  format) packages=(clang-format) ;;
esac

# The sanitizer runtime must be the one of the clang that compiles: its major version
# from the compiler when it is installed, else from the version the clang package would
# bring (which needs the package lists). Formatting needs no runtime.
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
  [ "$need" = format ] && return 0
  major=$(clang_major)
  [ -n "$major" ] && echo "libclang-rt-$major-dev"
  return 0
}

runtime=$(runtime_package)
if [ "$list_only" -eq 1 ]; then
  if [ "$need" = format ]; then
    echo "${packages[*]}"
  else
    echo "${packages[*]} ${runtime:-libclang-rt-N-dev}"
  fi
  exit 0
fi

missing=()
for p in "${packages[@]}" $runtime; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && { [ -n "$runtime" ] || [ "$need" = format ]; } && exit 0

# One step: its line, then the command with its output kept aside; shown only when the
# command fails.
step() { # description command...
  local description=$1 output status
  shift
  echo "ensure-deps: $description"
  output=$("$@" 2>&1) && return 0
  status=$?
  echo "ensure-deps: FAILED (exit $status): $*" >&2
  [ -z "$output" ] || printf '  | %s\n' "${output//$'\n'/$'\n'  | }" >&2
  exit 1
}

install="apt-get install -y --no-install-recommends"
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  step "updating the package lists" apt-get update -qq
  if [ -z "$runtime" ] && [ "$need" != format ]; then
    runtime=$(runtime_package)
    if [ -z "$runtime" ]; then
      echo "ensure-deps: cannot tell which clang the package lists offer (apt-cache depends clang)" >&2
      exit 1
    fi
    missing+=("$runtime")
  fi
  step "installing ${missing[*]}" $install -qq "${missing[@]}"
else
  # A root shell command: through sudo where it is installed, else su (root's password).
  as_root() { # command
    if command -v sudo >/dev/null 2>&1; then echo "sudo sh -c '$1'"; else echo "su root -c '$1'"; fi
  }
  if [ -n "$runtime" ] || [ "$need" = format ]; then
    echo "Missing packages: ${missing[*]}"
    echo "Run as root:  $(as_root "apt-get update && $install ${missing[*]}")"
  else
    # Without package lists the sanitizer runtime's version cannot be named yet; the
    # script itself finds it after apt-get update.
    echo "Missing packages: ${missing[*]} and the sanitizer runtime of the clang apt installs"
    echo "Run as root:  $(as_root "$0 $need")"
  fi
  exit 1
fi
