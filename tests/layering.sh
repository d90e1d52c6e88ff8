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
# readable form. One pass over the tree: the folders, the files of awg and
# every quoted include go to one awk program that applies the rules.
set -eu
src=${1%/}
{
  for dir in "$src"/*/; do
    dir=${dir%/}
    printf 'folder\t%s\n' "${dir##*/}"
  done
  if [ -d "$src/awg" ]; then
    find "$src/awg" -type f \( -name '*.h' -o -name '*.cpp' \) | LC_ALL=C sort | sed 's/^/awg-file\t/'
  fi
  { grep -rHoE '#include "[a-z0-9_]+/[^"]+"' "$src" || true; } | LC_ALL=C sort -s -t: -k1,1 |
    sed 's/^/include\t/'
} | awk -F'\t' -v src="$src" '
function rank(layer) {
  if (layer == "runtime") return 0
  if (layer == "core") return 1
  if (layer == "ws" || layer == "net" || layer == "cloudflare" || layer == "awg" || layer == "snake") return 2
  if (layer == "frontend") return 3
  if (layer == "mtproto" || layer == "socks5") return 4
  if (layer == "engine") return 5
  return -1
}
function awg_rank(sub_folder) {
  if (sub_folder == "primitives") return 0
  if (sub_folder == "profile") return 1
  if (sub_folder == "protocol") return 2
  if (sub_folder == "io") return 3
  return -1
}
function first_part(path) { return index(path, "/") ? substr(path, 1, index(path, "/") - 1) : path }
function complain(text) { print "layering: " text; bad = 1 }
# The includes of one folder: one above it, or one beside it that is not
# among the allowed pairs.
function check_folder_include(file, layer, header,    target, tr, r, pair) {
  target = first_part(header)
  tr = rank(target)
  r = rank(layer)
  if (tr < 0) return
  if (tr > r) {
    complain(file " includes " header " (above " layer ")")
  } else if (tr == r && target != layer) {
    pair = layer ":" header
    if (!(pair ~ /^(net:ws\/|cloudflare:ws\/|cloudflare:net\/|awg:net\/)/ || pair == "socks5:mtproto/crypto.h"))
      complain(file " includes " header " (beside " layer ")")
  }
}
function check_awg_include(file, sub_folder, header,    rest, target, tr) {
  if (header ~ /^awg\//) {
    rest = substr(header, 5)
    target = first_part(rest)
    tr = awg_rank(target)
    if (rest == target || tr < 0)
      complain(file " includes " header " (in no sub-folder of awg)")
    else if (tr > awg_rank(sub_folder))
      complain(file " includes " header " (above awg/" sub_folder ")")
  } else if (header ~ /^net\// && sub_folder != "io") {
    complain(file " includes " header " (only awg/io includes net)")
  }
}
$1 == "folder" { folders[++folder_count] = $2; next }
$1 == "awg-file" { awg_files[++awg_file_count] = $2; next }
$1 == "include" {
  colon = index($2, ":#include")
  file = substr($2, 1, colon - 1)
  header = substr($2, colon + 1)
  sub(/^#include "/, "", header)
  sub(/"$/, "", header)
  rel = substr(file, length(src) + 2)
  if (!index(rel, "/")) next
  layer = first_part(rel)
  includes[layer] = includes[layer] file "\t" header "\n"
  of_file[file] = of_file[file] header "\n"
}
END {
  for (i = 1; i <= folder_count; i++) {
    layer = folders[i]
    if (rank(layer) < 0) { complain(layer " is no layer of the engine"); continue }
    n = split(includes[layer], lines, "\n")
    for (j = 1; j < n; j++) {
      split(lines[j], parts, "\t")
      check_folder_include(parts[1], layer, parts[2])
    }
  }
  for (i = 1; i <= awg_file_count; i++) {
    file = awg_files[i]
    rel = substr(file, length(src) + 6)
    sub_folder = first_part(rel)
    if (rel == sub_folder || awg_rank(sub_folder) < 0) {
      complain(file " lies in no sub-folder of awg")
      continue
    }
    n = split(of_file[file], headers, "\n")
    for (j = 1; j < n; j++) check_awg_include(file, sub_folder, headers[j])
  }
  if (!bad) print "layering: ok"
  exit bad
}'
