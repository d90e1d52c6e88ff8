#!/usr/bin/env bash
# Each engine folder includes only its own layer and the layers below it.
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
  [ "$r" -ge 0 ] || continue
  while IFS=: read -r file inc; do
    target=$(sed -E 's/.*#include "([a-z0-9_]+)\/.*/\1/' <<<"$inc")
    tr=$(rank "$target")
    [ "$tr" -ge 0 ] || continue
    if [ "$tr" -gt "$r" ]; then
      echo "layering: $file includes $target (above $layer)"; bad=1
    elif [ "$tr" -eq 2 ] && [ "$r" -eq 2 ] && [ "$target" != "$layer" ]; then
      case "$layer:$target" in
        net:ws|cloudflare:ws|cloudflare:net|awg:net) ;;
        *) echo "layering: $file includes $target (beside $layer)"; bad=1 ;;
      esac
    elif [ "$tr" -eq 4 ] && [ "$r" -eq 4 ] && [ "$target" != "$layer" ]; then
      case "$layer:$target" in
        socks5:mtproto) ;;
        *) echo "layering: $file includes $target (beside $layer)"; bad=1 ;;
      esac
    fi
  done < <(grep -HoE '#include "[a-z0-9_]+/[^"]+"' -r "$dir" || true)
done
[ $bad -eq 0 ] && echo "layering: ok"
exit $bad
