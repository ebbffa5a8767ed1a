#!/usr/bin/env bash
# `make format` works with the installed clang-format: it takes the repo's .clang-format
# (an option it does not know is an error), puts a misformatted copy of a source back as
# it was, and finds the tree clean. Writes only into its temporary folder.
#   format-test.sh SOURCE_DIR CLANG_FORMAT
set -uo pipefail
source_dir=$1 clang_format=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
bad() {
  echo "FAIL $1"
  failures=$((failures + 1))
}

# A source with its indentation gone and spaces added comes back as it is in the tree.
sample="$source_dir/tests/tools/FailingChecks.cpp"
cp "$source_dir/.clang-format" "$work/"
sed '/^ *\/\//!{s/^ *//; s/, /,   /g; s/{$/\n{/}' "$sample" >"$work/misformatted.cpp"
cmp -s "$sample" "$work/misformatted.cpp" && bad "the misformatted copy is the same as the source"
"$clang_format" -i "$work/misformatted.cpp" 2>"$work/errors" || bad "clang-format failed: $(cat "$work/errors")"
[ ! -s "$work/errors" ] || bad "clang-format complained: $(cat "$work/errors")"
diff -u "$sample" "$work/misformatted.cpp" >"$work/diff" || bad "a misformatted copy did not come back as it was:
$(cat "$work/diff")"

# The tree as `make format` would leave it: every C and C++ source outside build/.
mapfile -t sources < <(cd "$source_dir" && find . -path ./build -prune -o -path ./.git -prune -o \
  \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -type f -print | sort)
[ "${#sources[@]}" -gt 0 ] || bad "no sources found in $source_dir"
(cd "$source_dir" && "$clang_format" --dry-run --Werror "${sources[@]}") >"$work/tree" 2>&1 ||
  bad "sources not formatted (make format fixes them):
$(grep -E '^[^ ].*: error:' "$work/tree" | head -n 20)"

[ "$failures" -eq 0 ] && echo "PASS clang-format takes the repo's style; ${#sources[@]} sources formatted"
exit "$failures"
