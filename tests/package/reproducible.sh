#!/usr/bin/env bash
# Configures and builds the package twice, from the same sources, in two build folders at
# different paths (image and package only: no host suite), and fails on any byte that
# differs between the two in the image, the dependency expression or the FFS file, or in
# any other file of the package (SHA256SUMS).
#   reproducible.sh SOURCE_DIR WORK_DIR [CXX_COMPILER]
set -uo pipefail
src=$(cd "${1:?source dir}" && pwd)
work=${2:?work dir}
cxx=${3:-clang++}
rm -rf "$work"
mkdir -p "$work"
dirs=("$work/one" "$work/second-folder/at/another/depth")
jobs=$(($(nproc) > 8 ? 4 : 2))
for dir in "${dirs[@]}"; do
  mkdir -p "$dir"
  if ! cmake -S "$src" -B "$dir" -DPRDXE_HOST=OFF -DCMAKE_CXX_COMPILER="$cxx" >"$dir/configure.log" 2>&1 ||
    ! cmake --build "$dir" --target package -j "$jobs" >"$dir/build.log" 2>&1; then
    echo "FAIL build in $dir"
    tail -n 30 "$dir/configure.log" "$dir/build.log"
    exit 1
  fi
done
fail=0
for name in PlatformRuntimeDxe.efi PlatformRuntimeDxe.depex PlatformRuntimeDxe.ffs SHA256SUMS; do
  a="${dirs[0]}/package/$name" b="${dirs[1]}/package/$name"
  if cmp -s "$a" "$b"; then
    echo "same $name ($(stat -c %s "$a") bytes, sha256 $(sha256sum "$a" | cut -c1-16)...)"
  else
    echo "FAIL $name differs between the two builds:"
    if [ "$name" = SHA256SUMS ]; then
      diff "$a" "$b" | grep '^[<>]' | sed 's/^/    /'
    else
      cmp -l "$a" "$b" | head -n 8 | awk '{ printf "    offset 0x%x: %s vs %s (octal)\n", $1 - 1, $2, $3 }'
    fi
    fail=1
  fi
done
[ "$fail" -eq 0 ] && rm -rf "$work"
exit $fail
