#!/usr/bin/env bash
# Measures borvane against cat, dd and cp on the same machine and prints each
# target's ratio with PASS or FAIL. Not part of the test suite: timings on a
# shared machine are noisy, so every figure is a median of alternated runs.
#
#   bench/run.sh [WORK_DIR]      (default: build/bench-work; needs ~9 GiB free)
#
# Builds build/borvane and build/bench/borvane_bench first. RUNS sets the
# number of runs per figure (default 15).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$repo/build/bench-work}
runs=${RUNS:-15}
borvane=$repo/build/borvane
kernels=$repo/build/bench/borvane_bench

need=()
[ -x /usr/bin/time ] || need+=(time)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
if [ ${#need[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "needs: ${need[*]} (apt-get install ${need[*]})"; exit 1; }
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi
cmake -S "$repo" -B "$repo/build" -DBORVANE_BENCH=ON >/dev/null
cmake --build "$repo/build" -j >/dev/null
mkdir -p "$work"
cd "$work"

image=$repo/examples/sample.expected.pe
lead=$'HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n'
G=$((1 << 30))
isize=$(stat -c %s "$image")

# ---- captures (made once, kept for later runs)
fill() { head -c "$1" /dev/zero | tr '\0' "$2"; }  # $1 bytes of one letter
if [ ! -f .made ]; then
  echo "making captures in $work ..."
  { printf '%s' "$lead"; cat "$image"; fill $((G - ${#lead} - isize)) x; } > start1g.raw
  { printf '%s' "$lead"; cat "$image"; fill $((1048576 - ${#lead} - isize)) x; } > start1m.raw
  { head -c $((G - isize)) /dev/urandom | tr -d 'M' > end1g.raw; } 2>/dev/null || true
  fill $((G - isize - $(stat -c %s end1g.raw))) x >> end1g.raw
  cat "$image" >> end1g.raw
  { fill $((G - isize)) M; cat "$image"; } > allm1g.raw
  for size in 1 3; do
    rm -f sparse${size}g.raw
    truncate -s $((size * G)) sparse${size}g.raw
    { printf '%s' "$lead"; cat "$image"; } | dd of=sparse${size}g.raw conv=notrunc status=none
  done
  touch .made
fi
# Warm the page cache the way a capture read from disk would be: drop what
# writing the captures left cached, then read each once. (Pages cached by
# writing are small; pages cached by read-ahead are large, and map cheaply.)
sync
for f in start1g.raw start1m.raw end1g.raw allm1g.raw; do
  dd if="$f" iflag=nocache count=0 status=none
  cat "$f" >/dev/null
done

# Removes the outputs of the last run and waits for their write-back, so that
# one run's dirty pages do not slow the next one down.
clean() { rm -f ./*.raw.pe ./*.raw.pre ./*.raw.post cp.out; sync; }

# Seconds of one run of "$@", outputs removed before it starts.
one() {
  clean
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000))
}
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

# Alternates A and B $runs times after a warm-up of each; prints "medianA medianB" in microseconds.
pair() {
  local -n a=$1 b=$2
  one "${a[@]}" >/dev/null
  one "${b[@]}" >/dev/null
  local ta=() tb=()
  for _ in $(seq "$runs"); do
    ta+=("$(one "${a[@]}")")
    tb+=("$(one "${b[@]}")")
  done
  echo "$(printf '%s\n' "${ta[@]}" | median) $(printf '%s\n' "${tb[@]}" | median)"
}

fails=0
verdict() {  # name ratio limit cmp(le|ge) detail
  local ok
  ok=$(awk -v r="$2" -v l="$3" -v c="$4" 'BEGIN {print (c == "le" ? r <= l : r >= l) ? "PASS" : "FAIL"}')
  [ "$ok" = PASS ] || fails=$((fails + 1))
  printf '%-58s %8s  (%s %s)  %s\n' "$1" "$2" "$([ "$4" = le ] && echo "<=" || echo ">=")" "$3" "$ok  $5"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }

echo "borvane benchmark: $(nproc) cores, $(uname -r), runs=$runs, work dir on $(df --output=fstype "$work" | tail -1)"
echo

# 1. Memory
peak=0
for f in end1g.raw sparse1g.raw sparse3g.raw; do
  for flag in "" /d; do
    clean
    kb=$(/usr/bin/time -v "$borvane" /r "$f" $flag 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ {print $2 + 0}')
    echo "   peak RSS $f ${flag:-(no /d)}: $kb KiB"
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
done
verdict "1. peak RSS, KiB (1 GiB, sparse 1 and 3 GiB; with, without /d)" "$peak" 8192 le ""

# 2. /d on a 1 GiB capture, image near the start, against cp
A=("$borvane" /r start1g.raw /d); B=(cp start1g.raw cp.out)
read -r ta tb < <(pair A B)
verdict "2. /d, image at start, 1 GiB: borvane / cp" "$(ratio "$ta" "$tb")" 1.2 le "${ta}us vs ${tb}us"

# 3. No /d: the cost follows the image, not the capture
A=("$borvane" /r start1g.raw); B=("$borvane" /r start1m.raw)
read -r ta tb < <(pair A B)
verdict "3. no /d, image at start: 1 GiB / 1 MiB capture" "$(ratio "$ta" "$tb")" 1.2 le "${ta}us vs ${tb}us"

# 4. The whole capture must be searched: against reading it
for f in end1g.raw allm1g.raw; do
  A=("$borvane" /r "$f"); B=(dd if="$f" of=/dev/null bs=128k status=none)
  read -r ta tb < <(pair A B)
  verdict "4. image at end of $f: borvane / dd bs=128k" "$(ratio "$ta" "$tb")" 1.25 le "${ta}us vs ${tb}us"
  C=(cat "$f")
  read -r ta tc < <(pair A C)
  echo "   (for comparison: borvane / cat $f = $(ratio "$ta" "$tc"))"
done

# 5. The search kernel against memmem
csv=$("$kernels" --benchmark_filter='^(FindPair|memmem|memchr_loop)/' --benchmark_format=csv \
      --benchmark_min_time=0.3 2>/dev/null | grep '^"')
for data in random allM; do
  for size in 65536 67108864; do
    fast=$(echo "$csv" | awk -F, -v n="\"FindPair/$data/$size\"" '$1 == n {print $4}')
    slow=$(echo "$csv" | awk -F, -v n="\"memmem/$data/$size\"" '$1 == n {print $4}')
    loop=$(echo "$csv" | awk -F, -v n="\"memchr_loop/$data/$size\"" '$1 == n {print $4}')
    verdict "5. search $data $((size / 1024)) KiB: memmem / FindPair" "$(ratio "$slow" "$fast")" 5 ge \
      "(memchr loop / FindPair $(ratio "$loop" "$fast"))"
  done
done

clean
echo
[ "$fails" -eq 0 ] && echo "all targets met" || echo "$fails target(s) missed"
