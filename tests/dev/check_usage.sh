#!/usr/bin/env bash
# check_usage.sh <path to dev>: `./dev help` prints the usage block and only
# that; help of a command prints without setting up, building or running.
set -u
dev=$1
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Every tool a command would start is a stub that logs its call and fails.
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
for tool in cmake ctest dpkg-query apt-get wine python3; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 1\n' "$tool" "$stubs" >"$stubs/$tool"
  chmod +x "$stubs/$tool"
done
run() { PATH="$stubs:/usr/bin:/bin" "$dev" "$@"; }

out=$(run help 2>&1); rc=$?
[ "$rc" -eq 0 ] || fail "./dev help: exit status $rc"
# No line of the script's code among the help's lines.
while IFS= read -r line; do
  [ -n "$line" ] || continue
  if grep -vE '^[[:space:]]*#' "$dev" | grep -qxF -- "$line"; then
    fail "./dev help prints a line of the script: $line"
  fi
done <<<"$out"
# Each command of the dispatch is in the help.
for cmd in $(sed -n 's/^  \([a-z]*\)) shift; cmd_.*/\1/p' "$dev"); do
  grep -q "^  \./dev $cmd" <<<"$out" || fail "./dev help does not name ./dev $cmd"
done

err=$(run no-such-command 2>&1 >/dev/null); rc=$?
[ "$rc" -eq 2 ] || fail "./dev no-such-command: exit status $rc, expected 2"
[ "$err" = "$out" ] || fail "./dev no-such-command does not print the usage on standard error"

for args in "demo --help" "demo -h"; do
  # shellcheck disable=SC2086
  got=$(run $args 2>&1); rc=$?
  [ "$rc" -eq 0 ] || fail "./dev $args: exit status $rc"
  grep -q "^usage: \./dev demo" <<<"$got" || fail "./dev $args prints no usage: $got"
done
# shellcheck disable=SC2086
run demo --bogus >/dev/null 2>&1; rc=$?
[ "$rc" -eq 2 ] || fail "./dev demo --bogus: exit status $rc, expected 2"

if [ -s "$stubs/calls" ]; then
  fail "help ran tools:"
  head -n 5 "$stubs/calls"
fi
[ "$failed" -eq 0 ] && echo "dev usage: help and demo help as expected"
exit "$failed"
