#!/usr/bin/env bash
# Carves every committed fixture with the built program and checks each output
# against tests/fixtures/expected.tsv, which an independent reader computed.
#   fixtures_test.sh BORVANE FIXTURES_DIR
# BORVANE_EMULATOR, when set, runs the program (wine for a Windows build).
set -euo pipefail
borvane=$(realpath "$1")
fixtures=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

checked=0 failed=0
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }
check_part() {  # fixture file size sha
  local actual
  actual="$(stat -c %s "$2") $(sha256sum < "$2" | cut -d' ' -f1)"
  [ "$actual" = "$3 $4" ] || fail "$1" "$(basename "$2"): got $actual, want $3 $4"
}

while IFS=$'\t' read -r name accepted _ _ _ pe_size pe_sha pre_size pre_sha post_size post_sha _; do
  case "$name" in "#"* | "") continue ;; esac
  rm -rf "${work:?}"/*
  cp "$fixtures/$name" "$work/capture"
  status=0
  out=$(cd "$work" && ${BORVANE_EMULATOR:-} "$borvane" /r capture /d 2>&1) || status=$?
  [ "$status" -eq 0 ] && [ -z "$out" ] || fail "$name" "status $status, output: $out"
  if [ "$accepted" = yes ]; then
    for part in pe pre post; do
      [ -f "$work/capture.$part" ] || { fail "$name" "no .$part"; continue 2; }
    done
    check_part "$name" "$work/capture.pe" "$pe_size" "$pe_sha"
    check_part "$name" "$work/capture.pre" "$pre_size" "$pre_sha"
    check_part "$name" "$work/capture.post" "$post_size" "$post_sha"
  else
    [ "$(ls "$work")" = capture ] || fail "$name" "wrote $(ls "$work" | tr '\n' ' ')"
  fi
  cmp -s "$fixtures/$name" "$work/capture" || fail "$name" "the input changed"
  # The same capture through a pipe gives the same files (not under wine,
  # which has no /dev/stdin; the name is relative, since "/" is an option).
  if [ -z "${BORVANE_EMULATOR:-}" ]; then
    stdin=$(realpath -s --relative-to="$work" /dev/stdin)
    (cd "$work" && cat capture | "$borvane" /r "$stdin" /w piped /d 2>&1) || fail "$name" "piped: status $?"
    for part in pe pre post; do
      if [ -f "$work/capture.$part" ]; then
        cmp -s "$work/capture.$part" "$work/piped.$part" || fail "$name" "piped .$part differs"
      elif [ -e "$work/piped.$part" ]; then
        fail "$name" "piped: wrote .$part"
      fi
    done
  fi
  checked=$((checked + 1))
done < "$fixtures/expected.tsv"

echo "$checked fixtures checked, $failed failures"
[ "$checked" -gt 0 ] && [ "$failed" -eq 0 ]
