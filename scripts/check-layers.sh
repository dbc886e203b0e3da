#!/usr/bin/env bash
# The layer rule on includes: a source file may include headers of its own
# layer and of the layers below it, never of a layer above it or of a
# neighbour on the same level (mail and news). The link order of the
# libraries says the same for symbols; this says it for headers, which a
# header-only use (an inline function, a struct) would otherwise slip past.
#
#   platform <- resources <- base <- net <- mail, news <- app <- session <- main
#                              base <- oauth <- mail, news (the OAuth2 sign-in)
#
# sidecar, the add-on library, stands on platform alone; its to-do list
# reader is linked by the application object, so app and what is above it
# may include it too.
#
# Usage: check-layers.sh [source-root]  (default: the tree this script is in)
# Prints every include that breaks the rule and exits 1 when there is one.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
src=$root/src
[ -d "$src" ] || { echo "check-layers: no $src" >&2; exit 2; }

# What each layer may include, besides system headers.
declare -A allowed=(
  [platform]="platform"
  [resources]="platform resources"
  [base]="platform resources base"
  [net]="platform resources base net"
  [oauth]="platform resources base oauth"
  [mail]="platform resources base net oauth mail"
  [news]="platform resources base net oauth news"
  [app]="platform resources base net oauth mail news sidecar app"
  [session]="platform resources base net oauth mail news sidecar app session"
  [main]="platform resources base net oauth mail news sidecar app session"
  [sidecar]="platform sidecar"
)
layers=" ${!allowed[*]} "

bad=0
while IFS= read -r -d '' file; do
  rel=${file#"$src"/}
  if [[ $rel == */* ]]; then layer=${rel%%/*}; else layer=main; fi
  if [[ -z ${allowed[$layer]+set} ]]; then
    echo "$rel: in src/$layer, which is no layer of the rule" >&2
    bad=1
    continue
  fi
  while IFS= read -r hit; do
    line=${hit%%:*}
    target=${hit#*:}
    target=${target#*[\"<]}
    target=${target%%[\">]*}
    if [[ $target == ../* || $target == ./* ]]; then
      echo "$rel:$line: includes $target by a relative path" >&2
      bad=1
      continue
    fi
    [[ $target == */* ]] || continue
    dir=${target%%/*}
    # Only the program's own folders are judged; <sys/...>, <openssl/...>
    # and the like are not layers.
    [[ $layers == *" $dir "* ]] || continue
    if [[ " ${allowed[$layer]} " != *" $dir "* ]]; then
      echo "$rel:$line: $layer includes $target" >&2
      bad=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "$file" || true)
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) -print0 | sort -z)

if [ "$bad" -ne 0 ]; then
  echo "check-layers: an include goes up or across the layers (see above)" >&2
  exit 1
fi
echo "check-layers: every include of src/ keeps to the layers"
