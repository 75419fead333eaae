#!/usr/bin/env bash
# Sources the bash completion and checks the candidates for a few command
# lines, in a folder made for it.
#   completion_test.sh COMPLETION_SCRIPT
set -euo pipefail
source "$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir cases
touch cap.raw capture2.raw "cases/s 01.raw"

failed=0
expect() {  # expected words (one string, sorted, blank-separated) then the command line's words
    local want=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _borvane
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]+"${COMPREPLY[@]}"}" | sort | paste -sd' ')
    if [ "$got" != "$want" ]; then
        echo "FAIL: borvane ${*:2}|: got [$got], want [$want]"
        failed=1
    fi
}

expect '/d /dump' borvane /d
expect '/r /read' borvane /r
expect '/v /version' borvane /cap /x /v
expect '/d /dump /h /help /r /read /v /version /w /write' borvane ''
expect 'cap.raw capture2.raw' borvane /r cap
expect 'cap.raw capture2.raw cases' borvane /R ''
expect 'cases/s 01.raw' borvane /d /write cases/
expect '' borvane /r /
expect '' borvane /read ~
expect '/h /help' borvane /r cap.raw /h
[ "$failed" -eq 0 ] && echo "completion: all candidates as expected"
exit "$failed"
