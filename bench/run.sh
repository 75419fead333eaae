#!/usr/bin/env bash
# Measures borvane against cat, dd and cp on the same machine and prints each
# target's ratio with PASS or FAIL. Not part of the test suite: timings on a
# shared machine are noisy, so every figure is a median of alternated runs.
#
#   bench/run.sh [WORK_DIR]      (default: build/bench-work; needs ~11 GiB free)
#
# Builds build/borvane and build/bench/borvane_bench first. RUNS sets the
# number of runs per figure (default 15); ONLY="4 5" runs those sections alone.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$repo/build/bench-work}
runs=${RUNS:-15}
borvane=$repo/build/borvane
pcap=$repo/build/borvane-pcap
make_traces=$repo/build/bench/borvane_make_traces
inflate=$repo/build/bench/borvane_inflate_loop
decrypt=$repo/build/bench/borvane_decrypt_loop
kernels=$repo/build/bench/borvane_bench

need=()
[ -x /usr/bin/time ] || need+=(time)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
command -v tcpdump >/dev/null || need+=(tcpdump)
command -v tcpflow >/dev/null || need+=(tcpflow)
command -v eatmydata >/dev/null || need+=(eatmydata)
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
# Each search figure is taken in three states of the page cache, each made
# on purpose just before it is timed:
#  - written: a fresh copy made in 4 KiB writes, as an exporting tool leaves
#    a capture, and timed without being dropped (small pages in the cache);
#  - read: dropped, then read once, as a capture read from disk is cached;
#  - cold: dropped before every run, of borvane and of dd alike.
drop() { sync "$1"; dd if="$1" iflag=nocache count=0 status=none; }
as_written() { rm -f "$2"; dd if="$1" of="$2" bs=4k status=none; sync "$2"; }
as_read() { drop "$1"; cat "$1" >/dev/null; }
sync

# Removes the outputs of the last run and waits for their write-back, so that
# one run's dirty pages do not slow the next one down.
clean() { rm -f ./*.raw.pe ./*.raw.pre ./*.raw.post cp.out; sync; }

# Microseconds of one run of "$@", outputs removed before it starts (and,
# with BEFORE set, that command run first, untimed).
one() {
  clean
  [ -z "${BEFORE:-}" ] || $BEFORE
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000))
}
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

# Alternates the commands in the arrays named, $runs times after a warm-up
# of each; prints their medians in microseconds, in the order named.
alternate() {
  local name i times=()
  for name in "$@"; do run_named "$name" >/dev/null; done
  for _ in $(seq "$runs"); do
    i=0
    for name in "$@"; do
      times[i]+=" $(run_named "$name")"
      i=$((i + 1))
    done
  done
  for i in "${!times[@]}"; do printf '%s ' "$(printf '%s\n' ${times[i]} | median)"; done
  echo
}
run_named() {
  local -n command=$1
  one "${command[@]}"
}
pair() { alternate "$1" "$2"; }

fails=0
verdict() {  # name ratio limit cmp(le|ge) detail
  local ok
  ok=$(awk -v r="$2" -v l="$3" -v c="$4" 'BEGIN {print (c == "le" ? r <= l : r >= l) ? "PASS" : "FAIL"}')
  [ "$ok" = PASS ] || fails=$((fails + 1))
  printf '%-58s %8s  (%s %s)  %s\n' "$1" "$2" "$([ "$4" = le ] && echo "<=" || echo ">=")" "$3" "$ok  $5"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }

# Figures depend on the CPU (the kernel's copy into user buffers above all):
# the model is printed with them.
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)
echo "borvane benchmark: ${cpu:-unknown CPU}, $(nproc) cores, $(uname -r), runs=$runs, work dir on $(df --output=fstype "$work" | tail -1)"
echo
want() { [ -z "${ONLY:-}" ] || [[ " $ONLY " == *" $1 "* ]]; }

if want 1; then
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
fi

if want 2; then
# 2. /d on a 1 GiB capture, image near the start, against cp (both read
#    from a capture cached by reading)
as_read start1g.raw
as_read start1m.raw
A=("$borvane" /r start1g.raw /d); B=(cp start1g.raw cp.out)
read -r ta tb < <(pair A B)
verdict "2. /d, image at start, 1 GiB: borvane / cp" "$(ratio "$ta" "$tb")" 1.2 le "${ta}us vs ${tb}us"
fi

if want 3; then
# 3. No /d: the cost follows the image, not the capture
A=("$borvane" /r start1g.raw); B=("$borvane" /r start1m.raw)
read -r ta tb < <(pair A B)
verdict "3. no /d, image at start: 1 GiB / 1 MiB capture" "$(ratio "$ta" "$tb")" 1.2 le "${ta}us vs ${tb}us"
fi

if want 4; then
# 4. The whole capture must be searched: against reading it, in every state
#    of the page cache
for f in end1g.raw allm1g.raw; do
  copy=written-$f
  as_written "$f" "$copy"
  kernel=$(uname -r) fstype=$(df --output=fstype . | tail -1)
  for state in written read cold; do
    target=$f
    [ "$state" = written ] && target=$copy
    [ "$state" = read ] && as_read "$f"
    A=("$borvane" /r "$target"); B=(dd if="$target" of=/dev/null bs=128k status=none)
    before=
    [ "$state" = cold ] && before="drop $target"
    read -r ta tb < <(BEFORE=$before pair A B)
    case $state in written) label="cached by writing" ;; read) label="cached by reading" ;; *) label=cold ;; esac
    verdict "4. image at end of $f, $label: borvane / dd" "$(ratio "$ta" "$tb")" 1.1 le \
      "${ta}us vs ${tb}us"
  done
  rm -f "$copy"
done
echo "   (cached by writing: $kernel, $fstype)"
fi

if want 5; then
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
fi

if want 6; then
# 6. Start-up: one run on the shipped sample, three files written, against one cp
mkdir -p small && cp "$repo/examples/sample.raw" small/sample.raw
A=("$borvane" /r small/sample.raw /w small/s /d); B=(cp small/sample.raw small/cp.out)
clean() { rm -f small/s.pe small/s.pre small/s.post small/cp.out ./*.raw.pe ./*.raw.pre ./*.raw.post cp.out; }
read -r ta tb < <(runs=$((runs < 31 ? 31 : runs)) pair A B)
verdict "6. one /d run on the sample: borvane / cp" "$(ratio "$ta" "$tb")" 1.0 le "${ta}us vs ${tb}us"
fi

if want 7; then
# 7. A batch of 10,000 small streams (the fixtures, over and over), carved in
#    parallel, against copying the same files in parallel
if [ ! -f batch/.made ]; then
  rm -rf batch && mkdir -p batch
  mapfile -t fixtures < <(find "$repo/tests/fixtures" -name '*.raw' -o -name '*.exe' -o -name '*.dll' | sort)
  for i in $(seq 0 9999); do cp "${fixtures[$((i % ${#fixtures[@]}))]}" "batch/s$i"; done
  touch batch/.made
fi
find batch -type f -name 's*' ! -name '*.*' | sort > batch.list
clean() { find batch -name '*.pe' -delete -o -name '*.copy' -delete; sync; }
A=(xargs -a batch.list -P "$(nproc)" -I{} "$borvane" /r {})
B=(xargs -a batch.list -P "$(nproc)" -I{} cp {} {}.copy)
read -r ta tb < <(runs=$((runs < 9 ? runs : 9)) pair A B)
verdict "7. 10,000 small streams with xargs -P: borvane / cp" "$(ratio "$ta" "$tb")" 1.0 le "${ta}us vs ${tb}us"
clean
fi

if want 8; then
# 8. A stream through a pipe is carved in constant memory: 3 GiB, the image
#    near its start and near its end, with and without /d
stdin=$(realpath -s --relative-to=. /dev/stdin)
peak=0
for at in start end; do
  for flag in "" /d; do
    rm -f pipe.pe pipe.pre pipe.post
    kb=$( { if [ $at = start ]; then printf '%s' "$lead"; cat "$image"; head -c $((3 * G)) /dev/zero
            else head -c $((3 * G)) /dev/zero; cat "$image"; fi; } |
          /usr/bin/time -v "$borvane" /r "$stdin" /w pipe $flag 2>&1 >/dev/null |
          awk -F: '/Maximum resident set size/ {print $2 + 0}')
    echo "   peak RSS, 3 GiB pipe, image near the $at ${flag:-(no /d)}: $kb KiB"
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
done
rm -f pipe.pe pipe.pre pipe.post
verdict "8. peak RSS, KiB, 3 GiB through a pipe" "$peak" 8192 le ""
fi

# 9-13. borvane-pcap, against tcpdump reading the same trace and against the
#    least the hashes can cost, timed in the same run. The traces are made by
#    the benchmark's own generator (100,000 packets a second of trace time).
if want 9 && [ -x "$pcap" ]; then
  [ -f dl1g.pcap ] || "$make_traces" downloads dl1g.pcap 1000 $G
  [ -f dl2g.pcap ] || "$make_traces" downloads dl2g.pcap 1000 $((2 * G))
  [ -f conn1m.pcap ] || "$make_traces" short conn1m.pcap 1000000 100000
  [ -f short100k.pcap ] || "$make_traces" short short100k.pcap 100000 100
  as_read dl1g.pcap
  peak() {  # peak RSS in KiB of borvane-pcap with "$@", into a fresh folder
    rm -rf pcap.out
    /usr/bin/time -v "$pcap" -q -o pcap.out "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ {print $2 + 0}'
  }
  kb=$(peak --raw conn1m.pcap)
  verdict "9. peak RSS, KiB, 1,000,000 connections, 100,000 open at once (--raw)" "$kb" 131072 le ""
  kb=$(peak conn1m.pcap)
  verdict "9. the same, HTTP decoded (every connection of it is HTTP)" "$kb" 131072 le ""
  kb=$(peak dl2g.pcap)
  verdict "9. peak RSS, KiB, 2 GiB trace of 1,000 downloads" "$kb" 32768 le ""
  # 10,000 downloads at once under ulimit -n 256, every image whole.
  [ -f many10k.pcap ] || "$make_traces" downloads many10k.pcap 10000 $((200 * 1024 * 1024)) 10000
  rm -rf pcap.out
  (ulimit -n 256 && "$pcap" -q -d -o pcap.out many10k.pcap) && whole=$(ls pcap.out | grep -c '\.pe$') || whole=0
  verdict "9. downloads carved whole, 10,000 at once under ulimit -n 256" "$whole" 5000 ge "(half of them PE)"

  clean() { rm -rf pcap.out; }
  A=("$pcap" -q -o pcap.out dl1g.pcap); B=(tcpdump -r dl1g.pcap -w /dev/null)
  read -r ta tb < <(pair A B 2>/dev/null)
  rm -rf pcap.out && "$pcap" -q -o pcap.out dl1g.pcap
  clean() { :; }
  H=(sh -c 'cat pcap.out/*.pe | openssl dgst -sha256 >/dev/null'); T=(tcpdump -r dl1g.pcap -w /dev/null)
  read -r th tt < <(pair H T 2>/dev/null)
  budget=$(awk -v t="$tb" -v h="$th" 'BEGIN {print 1.5 * t + 1.1 * h}')
  verdict "10. 1 GiB of downloads: borvane-pcap / (1.5 tcpdump + 1.1 hash)" "$(ratio "$ta" "$budget")" 1.0 le \
    "${ta}us; tcpdump ${tb}us, hash ${th}us"
  clean() { rm -rf pcap.out; }
  A=("$pcap" -q -d -o pcap.out dl1g.pcap)
  read -r td _ < <(pair A B 2>/dev/null)
  budget=$(awk -v t="$tb" -v h="$th" 'BEGIN {print 2.5 * t + 1.1 * h}')
  verdict "10. the same with -d: borvane-pcap / (2.5 tcpdump + 1.1 hash)" "$(ratio "$td" "$budget")" 1.0 le "${td}us"

  # The target is the reassembly's, each direction one stream (--raw); with
  # HTTP decoding, every connection of this trace is parsed as HTTP too.
  as_read short100k.pcap
  A=("$pcap" -q --raw -o pcap.out short100k.pcap); B=(tcpdump -r short100k.pcap -w /dev/null)
  read -r ta tb < <(pair A B 2>/dev/null)
  verdict "11. 100,000 short connections: borvane-pcap --raw / tcpdump" "$(ratio "$ta" "$tb")" 2.0 le "${ta}us vs ${tb}us"
  A=("$pcap" -q -o pcap.out short100k.pcap)
  read -r th tb < <(pair A B 2>/dev/null)
  echo "11. the same, HTTP decoded: borvane-pcap / tcpdump: $(ratio "$th" "$tb")  (${th}us vs ${tb}us; no limit yet)"

  # 13. HTTP decoding against none, on the same downloads (bodies not coded).
  as_read dl1g.pcap
  A=("$pcap" -q -o pcap.out dl1g.pcap); B=("$pcap" -q --raw -o pcap.out dl1g.pcap)
  read -r ta tb < <(pair A B 2>/dev/null)
  verdict "13. 1 GiB of downloads: borvane-pcap / borvane-pcap --raw" "$(ratio "$ta" "$tb")" 1.25 le "${ta}us vs ${tb}us"

  # The pipeline it replaces: tcpflow's export, then borvane on every file.
  clean() { rm -rf pcap.out flows; }
  A=("$pcap" -q -o pcap.out dl1g.pcap)
  B=(sh -c "tcpflow -r dl1g.pcap -o flows >/dev/null 2>&1 && find flows -type f ! -name '*.xml' -print0 | xargs -0 -n 1 -I{} '$borvane' /r {}")
  read -r ta tb < <(runs=3 pair A B 2>/dev/null)
  echo "12. 1 GiB of downloads: borvane-pcap / (tcpflow, then borvane on each file): $(ratio "$ta" "$tb")  (${ta}us vs ${tb}us; no limit)"
  clean
fi

# 14. The same downloads, every body gzip-coded: against --raw on the plain
#     downloads (which carves and hashes the same images) plus the bare zlib
#     inflate loop over the same coded bodies, all timed in the same run.
if want 14 && [ -x "$pcap" ]; then
  [ -f dl1g.pcap ] || "$make_traces" downloads dl1g.pcap 1000 $G
  [ -f dlgz.pcap ] || "$make_traces" gzip dlgz.pcap 1000 $G dlgz.bodies
  as_read dl1g.pcap
  as_read dlgz.pcap
  as_read dlgz.bodies
  clean() { rm -rf pcap.out; }
  A=("$pcap" -q -o pcap.out dlgz.pcap); B=("$pcap" -q --raw -o pcap.out dl1g.pcap); Z=("$inflate" dlgz.bodies)
  read -r ta tb tz < <(alternate A B Z 2>/dev/null)
  budget=$(awk -v r="$tb" -v z="$tz" 'BEGIN {print r + 1.2 * z}')
  verdict "14. gzip-coded downloads: borvane-pcap / (--raw + 1.2 inflate)" "$(ratio "$ta" "$budget")" 1.0 le \
    "${ta}us; --raw on the plain downloads ${tb}us, inflate loop ${tz}us"
  clean
fi

# 15. What syncing costs: every output is synced as it closes, then the
#     folder and the manifest, so a manifest that ends in its summary
#     survives a power cut. Against the same run with every sync made a
#     no-op (eatmydata), on the downloads (1,000 images) and on the short
#     connections (no image: only the folder and the manifest are synced).
if want 15 && [ -x "$pcap" ]; then
  [ -f dl1g.pcap ] || "$make_traces" downloads dl1g.pcap 1000 $G
  [ -f short100k.pcap ] || "$make_traces" short short100k.pcap 100000 100
  clean() { rm -rf pcap.out; sync; }
  for trace in dl1g.pcap short100k.pcap; do
    as_read $trace
    A=("$pcap" -q -o pcap.out $trace); B=(eatmydata "$pcap" -q -o pcap.out $trace)
    read -r ta tb < <(pair A B 2>/dev/null)
    echo "15. $trace: borvane-pcap / the same without syncs: $(ratio "$ta" "$tb")  (${ta}us vs ${tb}us; no limit)"
  done
  clean
fi

# 16. Many small bombs spend one allowance for the run: 200 br bodies of
#     106 bytes, each inflating to 64 MiB, cost at most 3 x the CPU of 20
#     (each may reach 64 MiB alone; together they stop at 256 MiB past
#     1,024 to 1, then each at 1 MiB past it). libbrotli hands out nothing
#     until its window's ring buffer is full, so a body stopped at 1.1 MiB
#     has cost one window (4 MiB here) of decoding all the same.
if want 16 && [ -x "$pcap" ]; then
  [ -f bombs20.pcap ] || "$make_traces" bombs bombs20.pcap 20 0
  [ -f bombs200.pcap ] || "$make_traces" bombs bombs200.pcap 200 0
  cpu_of() {  # user + system seconds of borvane-pcap -d on "$1", into a fresh folder
    rm -rf pcap.out
    /usr/bin/time -f '%U %S' "$pcap" -q -d -o pcap.out "$1" 2>&1 >/dev/null | tail -n 1 | awk '{print $1 + $2}'
  }
  c20=$(cpu_of bombs20.pcap); c200=$(cpu_of bombs200.pcap)
  verdict "16. 200 small bombs / 20, CPU seconds" "$(ratio "$c200" "$c20")" 3.0 le "${c200}s vs ${c20}s"
  rm -rf pcap.out
fi

# 17-20. Bounds under attack, each on a trace made to break it.
if want 17 && [ -x "$pcap" ]; then
  # 17. 32,000 IPv6 SYNs chosen so that their pairs collide in the
  #     conversation table under a fixed key (the generator prints the
  #     probes such a table takes) against 32,000 ordinary ones: the run's
  #     key is random, so both cost the same.
  "$make_traces" syn6 syn-plain.pcap 32000 0 | sed 's/^/17. plain: /'
  "$make_traces" syn6 syn-collide.pcap 32000 1 | sed 's/^/17. built to collide: /'
  clean() { rm -rf pcap.out; }
  A=("$pcap" -q -o pcap.out syn-collide.pcap); B=("$pcap" -q -o pcap.out syn-plain.pcap)
  read -r ta tb < <(pair A B 2>/dev/null)
  verdict "17. 32,000 SYNs built to collide / 32,000 plain ones" "$(ratio "$ta" "$tb")" 2.0 le "${ta}us vs ${tb}us"
fi
if { want 18 || want 19 || want 20; } && [ -x "$pcap" ]; then
  peak() {  # peak RSS in KiB of borvane-pcap with "$@", into a fresh folder
    rm -rf pcap.out
    /usr/bin/time -v "$pcap" -q -o pcap.out "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ {print $2 + 0}'
  }
  # 18. Eight directions, each sent 400,000 one-byte segments beyond its
  #     first byte: the held memory stays within --max-held (64 MiB).
  [ -f gapbytes.pcap ] || "$make_traces" gapbytes gapbytes.pcap 8 400000
  verdict "18. peak RSS, KiB, 3.2 million one-byte segments beyond gaps" "$(peak gapbytes.pcap)" $(((64 + 16) * 1024)) le \
    "(--max-held + 16 MiB)"
  # 19. One million empty first fragments.
  [ -f fragments.pcap ] || "$make_traces" fragments fragments.pcap 1000000 0
  verdict "19. peak RSS, KiB, 1,000,000 empty first fragments" "$(peak fragments.pcap)" 65536 le ""
  # 20. With -d, segments 1 GiB ahead of four streams (two with an image
  #     there): what the outputs take on the disk, against the trace's size.
  [ -f far.pcap ] || "$make_traces" far far.pcap 4 0
  rm -rf pcap.out && "$pcap" -q -d -o pcap.out far.pcap
  verdict "20. KiB allocated by -d for segments 1 GiB ahead / the trace's KiB" \
    "$(ratio "$(du -sk pcap.out | cut -f1)" "$(du -sk far.pcap | cut -f1)")" 1.0 le \
    "($(du -sk --apparent-size pcap.out | cut -f1) KiB apparent)"
  rm -rf pcap.out
fi

# 21. Files in pieces: 10,000 images, each in two range answers on two of
#     1,000 keep-alive connections open at once, under ulimit -n 256 and
#     the default --max-held (64 MiB). Every file must come out whole, none
#     ended early; the time against tcpdump reading the same trace is shown.
if want 21 && [ -x "$pcap" ]; then
  [ -f ranges10k.pcap ] || "$make_traces" ranges ranges10k.pcap 1000 10000
  rm -rf pcap.out
  kb=$( (ulimit -n 256 && /usr/bin/time -v "$pcap" -q -o pcap.out ranges10k.pcap) 2>&1 >/dev/null |
    awk -F: '/Maximum resident set size/ {print $2 + 0}')
  whole=$(find pcap.out -name '*-r*.pe' | wc -l)
  verdict "21. files in pieces carved whole, 10,000 over 1,000 connections, ulimit -n 256" "$whole" 10000 ge ""
  early=$(tail -n 1 pcap.out/manifest.jsonl | python3 -c 'import json, sys; r = json.load(sys.stdin)["ranges"]; print(r.get("too_many", 0) + r.get("shed", 0))')
  verdict "21. files in pieces ended early (past 1,024 at once, or --max-held)" "$early" 0 le ""
  verdict "21. peak RSS, KiB, the same run" "$kb" 131072 le ""
  clean() { rm -rf pcap.out; }
  A=("$pcap" -q -o pcap.out ranges10k.pcap); B=(tcpdump -r ranges10k.pcap -w /dev/null)
  read -r ta tb < <(pair A B 2>/dev/null)
  echo "21. the same: borvane-pcap / tcpdump: $(ratio "$ta" "$tb")  (${ta}us vs ${tb}us; no limit)"
  clean
fi

# 22. The same 1 GiB of downloads inside TLS 1.3 (TLS_AES_128_GCM_SHA256),
#     decrypted with their key log: against the downloads in the clear plus
#     1.2 times the bare AES-GCM loop over the same records, all timed in
#     the same run.
if want 22 && [ -x "$pcap" ]; then
  [ -f dl1g.pcap ] || "$make_traces" downloads dl1g.pcap 1000 $G
  [ -f tls1g.pcap ] || "$make_traces" tls tls1g.pcap 1000 $G tls1g.keys
  as_read dl1g.pcap
  as_read tls1g.pcap
  as_read tls1g.pcap.records
  clean() { rm -rf pcap.out; }
  A=("$pcap" -q --keylog tls1g.keys -o pcap.out tls1g.pcap); B=("$pcap" -q -o pcap.out dl1g.pcap)
  D=("$decrypt" tls1g.pcap.records)
  read -r ta tb td < <(alternate A B D 2>/dev/null)
  rm -rf pcap.out && "$pcap" -q --keylog tls1g.keys -o pcap.out tls1g.pcap
  whole=$(find pcap.out -name '*.pe' | wc -l)
  verdict "22. TLS downloads carved whole (of 500 PE)" "$whole" 500 ge ""
  budget=$(awk -v c="$tb" -v d="$td" 'BEGIN {print c + 1.2 * d}')
  verdict "22. 1 GiB of TLS 1.3 downloads: borvane-pcap / (in the clear + 1.2 decrypt loop)" \
    "$(ratio "$ta" "$budget")" 1.0 le "${ta}us; in the clear ${tb}us, decrypt loop ${td}us"
  clean
fi

# 23. A file of 1 GiB read over SMB 3.1.1, 64 READs of 1 MiB in flight,
#     answered out of order: its peak RSS, and its time against 1.5 times
#     tcpdump reading the trace plus 1.1 times hashing the file.
if want 23 && [ -x "$pcap" ]; then
  [ -f smb1g.pcap ] || "$make_traces" smb smb1g.pcap 64 $G smb1g.file
  as_read smb1g.pcap
  as_read smb1g.file
  rm -rf pcap.out
  kb=$( /usr/bin/time -v "$pcap" -q -o pcap.out smb1g.pcap 2>&1 >/dev/null |
    awk -F: '/Maximum resident set size/ {print $2 + 0}')
  whole=$(find pcap.out -name '*-f1.pe' -exec cmp -s {} smb1g.file \; -print | wc -l)
  verdict "23. the 1 GiB file over SMB carved whole" "$whole" 1 ge ""
  verdict "23. peak RSS, KiB, the same run" "$kb" 32768 le ""
  clean() { rm -rf pcap.out; }
  A=("$pcap" -q -o pcap.out smb1g.pcap); T=(tcpdump -r smb1g.pcap -w /dev/null)
  H=(sh -c 'openssl dgst -sha256 smb1g.file >/dev/null')
  read -r ta tt th < <(alternate A T H 2>/dev/null)
  budget=$(awk -v t="$tt" -v h="$th" 'BEGIN {print 1.5 * t + 1.1 * h}')
  verdict "23. 1 GiB over SMB: borvane-pcap / (1.5 tcpdump + 1.1 hash)" "$(ratio "$ta" "$budget")" 1.0 le \
    "${ta}us; tcpdump ${tt}us, hash ${th}us"
  # What carving 1 GiB costs whatever carries it: the same image in one
  # HTTP download, no assembly.
  [ -f one1g.pcap ] || "$make_traces" downloads one1g.pcap 1 $G
  as_read one1g.pcap
  D=("$pcap" -q -o pcap.out one1g.pcap)
  read -r ta td < <(pair A D 2>/dev/null)
  echo "23. the same: over SMB / the image in one HTTP download: $(ratio "$ta" "$td")  (${ta}us vs ${td}us; no limit)"
  clean
fi

echo
[ "$fails" -eq 0 ] && echo "all targets met" || echo "$fails target(s) missed"
