# Writes DIR/SHA256SUMS in sha256sum's format ("<digest>  <path>") over every file in DIR
# but itself, paths relative to DIR, sorted.
#   cmake -DDIR=<folder> -P Sha256Sums.cmake
file(GLOB_RECURSE files RELATIVE "${DIR}" "${DIR}/*")
list(REMOVE_ITEM files SHA256SUMS SHA256SUMS.tmp)
list(SORT files)
set(out "")
foreach(f IN LISTS files)
  file(SHA256 "${DIR}/${f}" digest)
  string(APPEND out "${digest}  ${f}\n")
endforeach()
# Whole or not at all: a stopped run leaves no half-written digests. A temporary that a
# stopped run left is removed, not written through.
file(REMOVE "${DIR}/SHA256SUMS.tmp")
file(WRITE "${DIR}/SHA256SUMS.tmp" "${out}")
file(RENAME "${DIR}/SHA256SUMS.tmp" "${DIR}/SHA256SUMS")
