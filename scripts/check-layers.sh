#!/usr/bin/env bash
# Fails when a source file includes a folder above its own layer. The layers,
# bottom to top; the three roles at the top are peers and may not include each
# other (main.cc and ctl_main.cc, the entry points, may use everything).
#   base host trust release policy engine deployment runtime | daemon supervisor ctl
# Usage: scripts/check-layers.sh [source-directory]   (default: src of this tree)
set -euo pipefail
cd "$(dirname "$0")/.."
src=${1:-src}

layers=(base host trust release policy engine deployment runtime)
roles=(daemon supervisor ctl)
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done
for role in "${roles[@]}"; do rank[$role]=${#layers[@]}; done

status=0
while IFS= read -r file; do
  folder=${file#"$src"/}
  folder=${folder%%/*}
  [[ -n ${rank[$folder]+x} ]] || { echo "$file: folder '$folder' has no layer"; status=1; continue; }
  while IFS=: read -r line target; do
    [[ -n ${rank[$target]+x} ]] || continue   # system and library headers
    if ((rank[$target] > rank[$folder])) ||
       { [[ $target != "$folder" ]] && ((rank[$target] == rank[$folder])); }; then
      echo "$file:$line: $folder/ includes $target/, which is above it or beside it"
      status=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
           sed -E 's/^([0-9]+):[^"]*"([^/"]+)\/.*/\1:\2/' | grep -E '^[0-9]+:[a-z_]+$' || true)
done < <(find "$src" -mindepth 2 -type f \( -name '*.h' -o -name '*.cc' \) | sort)

if ((status == 0)); then echo "layers: every include points down"; fi
exit "$status"
