#!/usr/bin/env bash
# Fetches the Debian cloud kernel and busybox-static into <build dir>/os-cache (once: the
# unpacked trees are kept between runs) and writes the initrd of the operating-system test.
#   tests/os/prepare.sh <build dir>
# Leaves <build dir>/os-cache/vmlinuz and <build dir>/os-test/initrd.img.
set -euo pipefail

build=$(cd "${1:?build directory}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cache="$build/os-cache"
mkdir -p "$cache" "$build/os-test"

# apt-get download, with an apt-get update first when the package lists are missing (a
# fresh machine has none until then).
download() {
  local dir=$1
  shift
  if (cd "$dir" && apt-get download "$@") >"$cache/download.log" 2>&1; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    cat "$cache/download.log" >&2
    echo "prepare: apt-get download $* failed; as root, run:  apt-get update" >&2
    return 1
  fi
  echo "prepare: apt-get download failed; updating the package lists" >&2
  apt-get update -qq >&2
  (cd "$dir" && apt-get download "$@") >"$cache/download.log" 2>&1 || {
    cat "$cache/download.log" >&2
    return 1
  }
}

# The versioned image package linux-image-cloud-amd64 depends on (the meta-package itself
# holds no kernel).
kernel_package() {
  local name
  name=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  if [ -z "$name" ] && [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq >&2
    name=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null |
      awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  fi
  [ -n "$name" ] || {
    echo "prepare: no kernel package behind linux-image-cloud-amd64 (as root: apt-get update)" >&2
    return 1
  }
  echo "$name"
}

# The files named by the patterns out of one package, into <cache>/<dir>, unless a
# previous run left them there (the rest of the package is not kept).
unpack() {
  local dir=$1 package=$2
  shift 2
  [ -f "$cache/$dir/.unpacked" ] && return 0
  rm -rf "${cache:?}/$dir" "$cache/$dir.deb.d"
  mkdir -p "$cache/$dir.deb.d" "$cache/$dir"
  download "$cache/$dir.deb.d" "$package" || return 1
  dpkg-deb --fsys-tarfile "$cache/$dir.deb.d"/*.deb | tar -x -C "$cache/$dir" --wildcards "$@" ||
    return 1
  rm -rf "$cache/$dir.deb.d"
  echo "$package" >"$cache/$dir/.unpacked"
}

# efivarfs is a module of this kernel (CONFIG_EFIVAR_FS=m), stored uncompressed
# (CONFIG_MODULE_COMPRESS_NONE), so busybox's insmod loads it as it is.
kernel_files=('./boot/vmlinuz-*' '*/efivarfs/efivarfs.ko')
if [ ! -f "$cache/kernel/.unpacked" ]; then
  # Stale package lists can name a kernel version the archive no longer holds: then the
  # name is looked up again in fresh lists.
  unpack kernel "$(kernel_package)" "${kernel_files[@]}" ||
    { [ "$(id -u)" -eq 0 ] && apt-get update -qq >&2 &&
      unpack kernel "$(kernel_package)" "${kernel_files[@]}"; }
fi
unpack busybox busybox-static ./bin/busybox

vmlinuz=$(ls "$cache"/kernel/boot/vmlinuz-* | head -n 1)
efivarfs=$(find "$cache/kernel/lib/modules" -name efivarfs.ko | head -n 1)
[ -f "$vmlinuz" ] || { echo "prepare: no vmlinuz in $cache/kernel/boot" >&2; exit 1; }
[ -f "$efivarfs" ] || { echo "prepare: no efivarfs.ko in the kernel package" >&2; exit 1; }
ln -sf "$vmlinuz" "$cache/vmlinuz"

python3 "$here/make-initrd.py" -o "$build/os-test/initrd.img" \
  --dir proc --dir sys --dir dev --dir tmp \
  --char dev/console=5:1 \
  --file "bin/busybox=$cache/busybox/bin/busybox:755" \
  --file "init=$here/init:755" \
  --file "lib/efivarfs.ko=$efivarfs"
