#!/usr/bin/env bash
# Counts the preprocessed lines of every translation unit of src/, from a build
# folder's compile_commands.json, to show which headers drag Asio or JSON into
# sources that do not use them.
#
#   tools/preprocessed_lines.sh [BUILD_DIR] [LIMIT]
#
# BUILD_DIR defaults to ./build (configure it first; CMake writes
# compile_commands.json). LIMIT defaults to 130000. Prints one line per source
# (lines, path), largest first, then the number of sources over LIMIT and the
# total. JOBS (default 3) sets how many preprocessors run at once.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
limit="${2:-130000}"
jobs="${JOBS:-3}"
database="$build/compile_commands.json"

if [[ ! -f "$database" ]]; then
    echo "no $database: configure the build folder first" >&2
    exit 2
fi
command -v jq >/dev/null || { echo "jq is needed to read $database" >&2; exit 2; }

# One record per source of src/: directory, file and the compile command as a
# shell-quoted word list with -c turned into -E and the object output dropped.
records="$(jq -r --arg src "$repo/src/" '
    map(select(.file | startswith($src))) | unique_by(.file) | .[]
    | (if .arguments then .arguments else (.command | [splits(" +")]) end) as $words
    | [ foreach range(0; $words | length) as $i ({skip: false, out: null};
          if .skip then {skip: false, out: null}
          elif $words[$i] == "-o" then {skip: true, out: null}
          elif $words[$i] == "-c" then {skip: false, out: "-E"}
          else {skip: false, out: $words[$i]} end;
          .out) | select(. != null) ] as $cmd
    | [.directory, .file, ($cmd | join(" "))] | @tsv
' "$database")"

if [[ -z "$records" ]]; then
    echo "no source of $repo/src in $database" >&2
    exit 2
fi

# compile_commands.json keeps the quoting of -D values (\"1.2.3\"), so the
# command is handed to a shell as it stands.
count_one() {
    local directory="$1" file="$2" cmd="$3" lines
    if ! lines="$(cd "$directory" && eval "$cmd" 2>/dev/null | wc -l)" || [[ "$lines" -eq 0 ]]; then
        echo "preprocessing failed: $file" >&2
        return 1
    fi
    printf '%s\t%s\n' "$lines" "${file#"$repo"/}"
}
export -f count_one
export repo

results="$(printf '%s\n' "$records" |
    xargs -d '\n' -P "$jobs" -I{} bash -c 'IFS=$'"'"'\t'"'"' read -r d f c <<< "$1"; count_one "$d" "$f" "$c"' _ {} |
    sort -rn)"

printf '%s\n' "$results"
printf '%s\n' "$results" | awk -v limit="$limit" '
    { total += $1; sources += 1; if ($1 > limit) over += 1 }
    END {
        printf "sources: %d, over %d lines: %d, total preprocessed lines: %d\n",
               sources, limit, over + 0, total
    }'
