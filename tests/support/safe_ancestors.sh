#!/bin/sh
# Ends with status 0 when every folder above <folder> (its parent up to /) belongs to the user
# or root and can be written by no one else; 1 otherwise. The tests' temporary folders go where
# the program's own check of a data folder's parents passes.
#   safe_ancestors.sh <folder>
set -u
dir=$1
me=$(id -u)
while [ "$dir" != "/" ] && [ -n "$dir" ]; do
  dir=$(dirname "$dir")
  owner=$(stat -L -c %u "$dir") || exit 1
  mode=$(stat -L -c %a "$dir") || exit 1
  [ "$owner" = "$me" ] || [ "$owner" = 0 ] || exit 1
  # The group's and others' write bits: the second-to-last and last digits hold 2.
  group=$(( (0$mode >> 3) & 2 ))
  other=$(( 0$mode & 2 ))
  [ "$group" = 0 ] && [ "$other" = 0 ] || exit 1
done
exit 0
