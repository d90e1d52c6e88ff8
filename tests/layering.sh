#!/usr/bin/env bash
# Each engine folder includes only its own layer and the layers below it:
#   runtime -> core -> ws, net, cloudflare, awg, snake -> frontend ->
#   mtproto, socks5 -> engine
# Beside each other, net may include ws, cloudflare ws and net, and awg net;
# socks5 includes of mtproto only its wire operations (mtproto/crypto.h).
# Inside awg, each file lies in one of four sub-folders and includes only
# its own and those below it:
#   primitives -> profile -> protocol -> io
# and only io includes net.
# The build holds every folder to the same rule (one library per folder,
# each seeing only the headers of the libraries below it); this is its
# readable form.
set -eu
src=$1
rank() {
  case $1 in
    runtime) echo 0 ;; core) echo 1 ;;
    ws|net|cloudflare|awg|snake) echo 2 ;;
    frontend) echo 3 ;; mtproto|socks5) echo 4 ;; engine) echo 5 ;; *) echo -1 ;;
  esac
}
bad=0
for dir in "$src"/*/; do
  layer=$(basename "$dir")
  r=$(rank "$layer")
  if [ "$r" -lt 0 ]; then
    echo "layering: $layer is no layer of the engine"; bad=1; continue
  fi
  while IFS=: read -r file inc; do
    header=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$inc")
    target=${header%%/*}
    tr=$(rank "$target")
    [ "$tr" -ge 0 ] || continue
    if [ "$tr" -gt "$r" ]; then
      echo "layering: $file includes $header (above $layer)"; bad=1
    elif [ "$tr" -eq "$r" ] && [ "$target" != "$layer" ]; then
      case "$layer:$header" in
        net:ws/*|cloudflare:ws/*|cloudflare:net/*|awg:net/*|socks5:mtproto/crypto.h) ;;
        *) echo "layering: $file includes $header (beside $layer)"; bad=1 ;;
      esac
    fi
  done < <(grep -HoE '#include "[a-z0-9_]+/[^"]+"' -r "$dir" || true)
done
awg_rank() {
  case $1 in
    primitives) echo 0 ;; profile) echo 1 ;; protocol) echo 2 ;; io) echo 3 ;; *) echo -1 ;;
  esac
}
if [ -d "$src/awg" ]; then
  while IFS= read -r file; do
    rel=${file#"$src"/awg/}
    sub=${rel%%/*}
    r=$(awg_rank "$sub")
    if [ "$rel" = "$sub" ] || [ "$r" -lt 0 ]; then
      echo "layering: $file lies in no sub-folder of awg"; bad=1; continue
    fi
    while IFS= read -r inc; do
      header=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$inc")
      case $header in
        awg/*)
          rest=${header#awg/}
          target=${rest%%/*}
          tr=$(awg_rank "$target")
          if [ "$rest" = "$target" ] || [ "$tr" -lt 0 ]; then
            echo "layering: $file includes $header (in no sub-folder of awg)"; bad=1
          elif [ "$tr" -gt "$r" ]; then
            echo "layering: $file includes $header (above awg/$sub)"; bad=1
          fi ;;
        net/*)
          if [ "$sub" != io ]; then
            echo "layering: $file includes $header (only awg/io includes net)"; bad=1
          fi ;;
      esac
    done < <(grep -oE '#include "[a-z0-9_]+/[^"]+"' "$file" || true)
  done < <(find "$src/awg" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
fi
[ $bad -eq 0 ] && echo "layering: ok"
exit $bad
