#!/bin/sh
# Records the program's Notion traffic and type-checks it against Notion's official SDK types:
# every request body and every answer must pass `tsc --strict --noEmit`, and the one creation
# body with a deliberate fault must fail it, or the check proves nothing.
#   check_notion_traffic.sh <recorder> <folder with node_modules> <node>
set -eu
RECORDER="$1"
DIR="$2"
NODE="$3"
TSC="$DIR/node_modules/typescript/bin/tsc"
OUT="$DIR/recorded"
rm -rf "$OUT"
mkdir -p "$OUT"

"$RECORDER" "$OUT"

echo "== tsc --strict --noEmit: every recorded request and answer"
if ! "$NODE" "$TSC" -p "$OUT/tsconfig.json" --strict --noEmit; then
  echo "FAILED: a recorded request or answer does not fit Notion's SDK types (see $OUT)"
  exit 1
fi

echo "== tsc --strict --noEmit: the body with a deliberate fault must be refused"
if "$NODE" "$TSC" -p "$OUT/tsconfig.wrong.json" --strict --noEmit > "$OUT/wrong.log" 2>&1; then
  echo "FAILED: the check passed a creation whose status is a bare name"
  exit 1
fi
cat "$OUT/wrong.log"
if ! grep -q "wrong_request.ts.*error TS" "$OUT/wrong.log"; then
  echo "FAILED: the faulty body was refused for another reason than its type"
  exit 1
fi
echo "OK: $(grep -c '^export const' "$OUT/requests.ts") requests and $(grep -c '^export const' "$OUT/replies.ts") answers fit; the faulty body was refused"
