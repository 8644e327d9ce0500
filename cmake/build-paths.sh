#!/usr/bin/env bash
# build-paths.sh DIR PATH...: print the files under DIR (symbolic links left
# out) that hold any PATH, as written or in the drive form a Windows binary
# built here records (Z:\ and backslashes, as Wine maps the Linux root).
set -uo pipefail
dir=$1
shift
patterns=()
for path in "$@"; do
  patterns+=(-e "$path" -e "Z:${path//\//\\}")
done
LC_ALL=C grep -rlaF "${patterns[@]}" -- "$dir"
rc=$?
# 1: nothing found, which is no error.
[ "$rc" -le 1 ] || exit "$rc"
