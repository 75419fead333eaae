#!/usr/bin/env bash
# Line coverage of the runtime: builds the coverage preset (clang), runs the
# whole suite with every process writing a profile of its own, and lists each
# line of src/runtime that no test ran. A line that cannot run in a process
# that writes a profile says so with a comment "not covered: <reason>".
# Exits 1 if any other line was not run.
#   tools/coverage.sh [REPORT_FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
report=${1:-build-coverage/coverage.txt}
version=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n1)
profdata=$(command -v "llvm-profdata-$version" || command -v llvm-profdata)
cov=$(command -v "llvm-cov-$version" || command -v llvm-cov)

cmake --preset coverage >/dev/null
cmake --build --preset coverage -j "$(nproc)" >/dev/null
profiles=build-coverage/profiles
rm -rf "$profiles" && mkdir -p "$profiles" && chmod 1777 "$profiles"  # tests run the program as another user too
# Whether the tests pass is the other builds' business: here a run under a
# file-size limit, for one, cannot write its profile and says so on stderr.
LLVM_PROFILE_FILE="$PWD/$profiles/%p.profraw" ctest --preset coverage -j 4 >/dev/null || true
# Runs under a file-size limit leave profiles cut short; the rest are whole.
"$profdata" merge -sparse -failure-mode=all -o build-coverage/all.profdata "$profiles"/*.profraw

objects=(build-coverage/borvane)
for exe in build-coverage/tests/borvane_tests build-coverage/tests/borvane_cli_tests build-coverage/fuzz/*_replay; do objects+=(-object "$exe"); done
sources=$(git ls-files 'src/runtime/*.cpp' 'src/runtime/*.h' | grep -v '/win32/')
"$cov" report "${objects[@]}" -instr-profile=build-coverage/all.profdata $sources | tee "$report"
"$cov" show "${objects[@]}" -instr-profile=build-coverage/all.profdata $sources >build-coverage/coverage-lines.txt

# llvm-cov show prints "<file>:" before each file and "  <line>|  <count>|<source>" for each line.
awk '
  /^\/.*:$/ { file = substr($0, 1, length($0) - 1); next }
  {
    split($0, cell, "|")
    count = cell[2]; gsub(/ /, "", count)
    if (count == "0" && $0 !~ /not covered: /) { print file ":" cell[1] + 0 ": " substr($0, index($0, cell[3])); missed++ }
  }
  END { if (missed) { print missed " runtime lines were not run"; exit 1 } print "every runtime line was run" }
' build-coverage/coverage-lines.txt
