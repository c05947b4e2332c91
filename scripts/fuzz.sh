#!/bin/bash
# Builds the libFuzzer targets (tests/fuzz/fuzz_*.cpp) in the clang tree
# build-fuzz, runs each for a while and writes a table of what each run did.
#
#   scripts/fuzz.sh [SECONDS] [-t SECONDS | -r RUNS] [-w WORKERS] [-j JOBS]
#                   [-o TABLE] [TARGET ...]
#
#   SECONDS, -t  time per target (default 20, what CI runs)
#   -r RUNS      inputs per target instead, split among its workers
#   -w WORKERS   processes per target sharing its corpus (default 1)
#   -j JOBS      targets fuzzed at the same time (default 1)
#   -o TABLE     where the table goes (default build-fuzz/fuzz-table.md)
#   TARGET       only these targets (default: all)
#
# The table has per target: inputs run, wall time, inputs per second, and the
# coverage of the corpus afterwards (edges and features as libFuzzer counts
# them, and its units). Fails when a target cannot be built or a fuzzer
# finds a crash (the input is kept in build-fuzz/crashes/TARGET/).
set -e
cd "$(dirname "$0")/.."
dir=build-fuzz
seconds=20
runs=""
workers=1
jobs=1
table="$dir/fuzz-table.md"
targets=""

usage() { sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    -t) seconds="$2"; runs=""; shift 2 ;;
    -r) runs="$2"; shift 2 ;;
    -w) workers="$2"; shift 2 ;;
    -j) jobs="$2"; shift 2 ;;
    -o) table="$2"; shift 2 ;;
    -h|--help) usage ;;
    [0-9]*) seconds="$1"; runs=""; shift ;;
    fuzz_*) targets="$targets $1"; shift ;;
    *) echo "unknown argument: $1"; usage ;;
  esac
done

if ! command -v clang++ >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clang
fi

cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANTEL_FUZZ=ON >/dev/null

if [ -z "$targets" ]; then
  for src in tests/fuzz/fuzz_*.cpp; do
    [ -e "$src" ] || continue
    targets="$targets $(basename "$src" .cpp)"
  done
fi
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }

for target in $targets; do
  cmake --build "$dir" -j "$(nproc)" --target "$target"
done

# A few valid encodings give the coding fuzzer a start past the headers.
seed_coding() {
  python3 - "$1" <<'PY' || true
import base64, gzip, io, os, sys, zlib
out = sys.argv[1]
text = b"<html><body>" + b"Some text, some more text. " * 40 + b"</body></html>"
raw = zlib.compressobj(9, zlib.DEFLATED, -15)
buf = io.BytesIO()
with gzip.GzipFile(filename="page.html", mode="wb", fileobj=buf, mtime=0) as f:
    f.write(text)
samples = {
    "gzip": gzip.compress(text),
    "gzip-name": buf.getvalue(),
    "zlib": zlib.compress(text),
    "raw": raw.compress(text) + raw.flush(),
    "stored": zlib.compress(text[:100], 0),
    "base64": b"\x40" + base64.b64encode(text[:40]),
    "basic": b"\x20+ dXNlcjpwYXNzd29yZA==\r\n",
    "blowfish": b"user:pass\x00NZkMl/KeEHw/MN8G2.GDQZx.",
    "accept": b"gzip;q=1.0, deflate, BR, zstd ;q=0, x-custom, *",
}
for name, data in samples.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
PY
  text="<html><body>Some text, some more text. Some text, some more text.</body></html>"
  if command -v brotli >/dev/null; then printf '%s' "$text" | brotli -c >"$1/br" || true; fi
  if command -v zstd >/dev/null; then printf '%s' "$text" | zstd -c -q >"$1/zstd" || true; fi
}

# The value of "stat::NAME: value" in a log, 0 when missing.
stat_of() { sed -n "s/^stat::$1: *//p" "$2" | tail -1 | grep . || echo 0; }

# Fuzzes one target with its workers; writes $dir/results/TARGET, one line:
# status runs seconds cov ft units
fuzz_target() {
  local target="$1" corpus="$dir/corpus/$1" crashes="$dir/crashes/$1"
  local bin="$dir/tests/fuzz/$target" limit status=0 start end total=0 w
  mkdir -p "$corpus" "$crashes"
  case "$target" in
    fuzz_coding) seed_coding "$corpus" ;;
  esac
  # hand-made seeds: inputs that once got through
  if [ -d "tests/fuzz/corpus/$target" ]; then cp tests/fuzz/corpus/$target/* "$corpus/"; fi
  if [ -n "$runs" ]; then
    limit="-runs=$(( (runs + workers - 1) / workers ))"
  else
    limit="-max_total_time=$seconds"
  fi
  start=$(date +%s)
  # Each worker writes what it finds into a directory of its own, so that no
  # worker rereads the others' files all the time; they are merged after.
  local pids=""
  for w in $(seq 1 "$workers"); do
    rm -rf "$corpus.w$w"
    mkdir -p "$corpus.w$w"
  done
  # A small quarantine lets freed memory be used again: the default 256 MB
  # makes every input fault in fresh pages, at half the speed.
  for w in $(seq 1 "$workers"); do
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:quarantine_size_mb=16 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$bin" $limit -print_final_stats=1 -rss_limit_mb=2048 -timeout=10 -reload=0 \
      -artifact_prefix="$crashes/" "$corpus.w$w" "$corpus" >"$dir/$target.$w.log" 2>&1 &
    pids="$pids $!"
  done
  for w in $pids; do wait "$w" || status=1; done
  end=$(date +%s)
  for w in $(seq 1 "$workers"); do
    total=$(( total + $(stat_of number_of_executed_units "$dir/$target.$w.log") ))
  done
  "$bin" -merge=1 "$corpus" $(for w in $(seq 1 "$workers"); do echo "$corpus.w$w"; done) \
    >"$dir/$target.merge.log" 2>&1 || status=1
  for w in $(seq 1 "$workers"); do rm -rf "$corpus.w$w"; done
  # Coverage of the corpus the run leaves.
  local inited
  inited=$("$bin" -runs=0 "$corpus" 2>&1 | grep -m1 "INITED" || true)
  local cov ft units
  cov=$(echo "$inited" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$inited" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
  units=$(echo "$inited" | sed -n 's/.*corp: \([0-9]*\).*/\1/p')
  echo "$status $total $(( end - start )) ${cov:-0} ${ft:-0} ${units:-0}" >"$dir/results/$target"
}

mkdir -p "$dir/results"
rm -f "$dir/results/"*
running=0
for target in $targets; do
  if [ -n "$runs" ]; then echo "fuzzing $target for $runs inputs ($workers workers)"
  else echo "fuzzing $target for $seconds s ($workers workers)"; fi
  fuzz_target "$target" &
  running=$(( running + 1 ))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$(( running - 1 ))
  fi
done
wait || true

status=0
{
  echo "| target | runs | seconds | exec/s | cov (edges) | ft (features) | corpus units | result |"
  echo "|---|---:|---:|---:|---:|---:|---:|---|"
  for target in $targets; do
    read -r failed total took cov ft units <"$dir/results/$target" || { failed=1; total=0; took=0; cov=0; ft=0; units=0; }
    rate=$(( took > 0 ? total / took : total ))
    result=ok
    if [ "$failed" != 0 ]; then result="FAILED, see $dir/$target.*.log and $dir/crashes/$target/"; status=1; fi
    echo "| $target | $total | $took | $rate | $cov | $ft | $units | $result |"
  done
} >"$table"
cat "$table"
for target in $targets; do
  if grep -q '^1 ' "$dir/results/$target" 2>/dev/null; then
    for log in "$dir/$target".*.log; do tail -40 "$log"; done
  fi
done
exit $status
