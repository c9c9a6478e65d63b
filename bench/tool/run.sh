#!/usr/bin/env bash
# Encrypts and decrypts one file (1 GiB of random bytes) with the stand-in kalvento, with
# `openssl enc -aes-256-ctr` (raw AES, no authentication: the speed of the AES core here)
# and with age (what a user would pick instead), and prints each best time of
# BENCH_RUNS runs, the ratios, and kalvento's peak resident memory for that file and for
# a 1 KiB one. It only reports: it never fails because of a time.
#
#   bench/tool/run.sh            BENCH_MIB=1024 BENCH_RUNS=5 BENCH_DIR=<new temp folder>
#
# kalvento flushes its output to disk before it publishes it; the other two do not, so
# their times leave out the writing to disk that kalvento's include. Every run starts
# with nothing of an earlier run still waiting to be written.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

"$top/scripts/setup.sh" age openssl time
"$top/scripts/build.sh" "$top/build-bench" -DBUILD_TESTING=OFF
tool="$top/build-bench/tool/kalvento"

mib=${BENCH_MIB:-1024}
runs=${BENCH_RUNS:-5}
if [ -n "${BENCH_DIR:-}" ]; then
  work=$BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/kalvento-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"
rm -f data data.* small small.* age.key

echo "kalvento benchmark: ${mib} MiB in $work ($(df -T . | awk 'NR==2 {print $2}')), best of $runs"
head -c $((mib << 20)) /dev/urandom >data
head -c 1024 /dev/urandom >small
cat data >/dev/null # all three read from the page cache

key=$("$tool" --mode genkey)
iv=$("$tool" --mode geniv)
hexkey=$(openssl rand -hex 32)
hexiv=$(openssl rand -hex 16)
age-keygen -o age.key 2>/dev/null
recipient=$(age-keygen -y age.key)

now() { date +%s%N; }

# best NAME CLEANUP -- COMMAND...: runs COMMAND $runs times (CLEANUP before each) and
# records the best wall time in seconds as best_NAME.
best() {
  local name=$1 cleanup=$2 t0 t1 ms best_ms=
  shift 3
  for _ in $(seq "$runs"); do
    eval "$cleanup"
    sync
    t0=$(now)
    "$@"
    t1=$(now)
    ms=$(((t1 - t0) / 1000000))
    if [ -z "$best_ms" ] || [ "$ms" -lt "$best_ms" ]; then best_ms=$ms; fi
  done
  printf -v "best_$name" '%d.%03d' $((best_ms / 1000)) $((best_ms % 1000))
}

kcrypt() { "$tool" --mode crypt --key "$key" --iv "$iv" --filename "$1"; }
kdecrypt() { "$tool" --mode decrypt --key "$key" --iv "$iv" --filename "$1"; }

# Peak resident memory (KiB) of one kalvento run, from GNU time.
peak() {
  /usr/bin/time -v -o time.log "$@" && awk -F': ' '/Maximum resident set size/ {print $2}' time.log
}

best kalvento_enc 'rm -f data.enc' -- kcrypt "$work/data"
best openssl_enc 'rm -f data.ctr' -- openssl enc -aes-256-ctr -K "$hexkey" -iv "$hexiv" -in data -out data.ctr
best age_enc 'rm -f data.age' -- age -r "$recipient" -o data.age data

mv data data.orig
best kalvento_dec 'rm -f data' -- kdecrypt "$work/data.enc"
cmp -s data data.orig && check_kalvento=ok || check_kalvento=MISMATCH
best openssl_dec 'rm -f data.ctr.out' -- openssl enc -d -aes-256-ctr -K "$hexkey" -iv "$hexiv" -in data.ctr -out data.ctr.out
cmp -s data.ctr.out data.orig && check_openssl=ok || check_openssl=MISMATCH
best age_dec 'rm -f data.age.out' -- age -d -i age.key -o data.age.out data.age
cmp -s data.age.out data.orig && check_age=ok || check_age=MISMATCH

rm -f data
rss_big_enc=$(rm -f data.orig.enc && peak "$tool" --mode crypt --key "$key" --iv "$iv" --filename "$work/data.orig")
rss_big_dec=$(peak "$tool" --mode decrypt --key "$key" --iv "$iv" --filename "$work/data.enc")
rss_small_enc=$(peak "$tool" --mode crypt --key "$key" --iv "$iv" --filename "$work/small")
mv small small.orig
rss_small_dec=$(peak "$tool" --mode decrypt --key "$key" --iv "$iv" --filename "$work/small.enc")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
verdict() { awk -v r="$1" -v limit="$2" 'BEGIN { print (r <= limit ? "met" : "NOT met") }'; }

echo
printf '%-10s %12s %12s %12s   %s\n' "" kalvento "openssl ctr" age "round trip"
printf '%-10s %11ss %11ss %11ss   kalvento %s, openssl %s, age %s\n' encrypt \
  "$best_kalvento_enc" "$best_openssl_enc" "$best_age_enc" "$check_kalvento" "$check_openssl" "$check_age"
printf '%-10s %11ss %11ss %11ss\n' decrypt "$best_kalvento_dec" "$best_openssl_dec" "$best_age_dec"
echo
for op in enc dec; do
  k=best_kalvento_$op o=best_openssl_$op a=best_age_$op
  r_o=$(ratio "${!k}" "${!o}")
  r_a=$(ratio "${!k}" "${!a}")
  echo "$op: kalvento/openssl = $r_o (target <= 1.5: $(verdict "$r_o" 1.5)), kalvento/age = $r_a (target < 1: $(verdict "$r_a" 0.999))"
done
echo
echo "kalvento peak resident memory: ${mib} MiB file: encrypt ${rss_big_enc} KiB, decrypt ${rss_big_dec} KiB; 1 KiB file: encrypt ${rss_small_enc} KiB, decrypt ${rss_small_dec} KiB (target < 65536 KiB)"
