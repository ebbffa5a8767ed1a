# shellcheck shell=bash
# Sourced by the reference build's scripts: the marked blocks of docs/integrators.md, so
# that the test platforms are built and booted from the integrators' notes themselves.
#   doc_block KEY   the fenced block after the line "<!-- reference-build: KEY ...", on
#                   standard output, less its indentation in a list; status 1 when the
#                   page has no such block
#   doc_command KEY the same block as one command line: its line continuations joined
doc_blocks_page=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/docs/integrators.md

doc_block() {
  # A block inside a list item is indented: its lines lose the indentation of its fence.
  awk -v key="$1" '
    !found && index($0, "<!-- reference-build: " key " ") > 0 &&
      index($0, "<!-- reference-build: " key " ") == match($0, /[^ ]/) { found = 1; next }
    found && /^ *```/ {
      if (inside) { done = 1; exit }
      inside = 1
      indent = index($0, "`") - 1
      next
    }
    inside { print (substr($0, 1, indent) ~ /^ *$/) ? substr($0, indent + 1) : $0 }
    END { if (!done) exit 1 }
  ' "$doc_blocks_page"
}

doc_command() {
  local block
  block=$(doc_block "$1") || return 1
  printf '%s\n' "$block" | sed -e ':a' -e '/\\$/N; s/\\\n[[:space:]]*/ /; ta' | tr -s ' '
}
