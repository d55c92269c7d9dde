#!/bin/sh
# sha1_instructions.sh - instructions per byte of SHA-1 over 1 MiB, ours
# per block routine beside OpenSSL per code path, counted with callgrind.
#
# Usage: bench/sha1_instructions.sh BENCH_BUILD_DIR
#
# Builds nothing: BENCH_BUILD_DIR is a tree configured with -DVORL_BENCH=ON
# in which sha1_instructions_bench is built.  Each count is the callgrind
# instruction total (Ir) of one call hashing 1 MiB (--toggle-collect on
# sha1_count_vorl or sha1_count_openssl), divided by 2^20.  Valgrind's
# processor hides the SHA extensions, so neither side uses them.  OpenSSL
# picks its path from the processor identification it reads at start-up,
# masked here through OPENSSL_ia32cap (first word: leaf 1 EDX:ECX, second
# word: leaf 7 EBX, cleared by ":0"):
#   default                 AVX2 with BMI1/BMI2, two blocks' schedules at once
#   ~0x0:0                  AVX (leaf 7 cleared)
#   ~0x1000000000000000:0   SSSE3 (AVX, leaf 1 ECX bit 28, cleared too)
#   ~0x20000000000:0        plain x86-64 (SSSE3, leaf 1 ECX bit 9, cleared)
# A ratio is OpenSSL's count over ours: above 1, ours executes fewer
# instructions per byte.
set -eu

dir=${1:?usage: $0 BENCH_BUILD_DIR}
prog=$dir/bench/sha1_instructions_bench
[ -x "$prog" ] || { echo "$0: $prog not built (configure with -DVORL_BENCH=ON)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "$0: valgrind is not installed" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# count FUNCTION CASE [OPENSSL_ia32cap]: instructions per byte of one case.
count() {
  if [ $# -ge 3 ]; then
    OPENSSL_ia32cap=$3 valgrind --tool=callgrind --toggle-collect="$1" --callgrind-out-file="$tmp/out" \
      "$prog" --benchmark_filter="^sha1_once/$2/" >"$tmp/log" 2>&1
  else
    valgrind --tool=callgrind --toggle-collect="$1" --callgrind-out-file="$tmp/out" \
      "$prog" --benchmark_filter="^sha1_once/$2/" >"$tmp/log" 2>&1
  fi
  grep -q "^sha1_once/$2/" "$tmp/log" || { echo "$0: case $2 did not run" >&2; cat "$tmp/log" >&2; exit 1; }
  awk '/^(summary|totals):/ { ir = $2 } END { if (ir == "") exit 1; printf "%.3f\n", ir / 1048576 }' "$tmp/out"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

ossl_default=$(count sha1_count_openssl openssl)
ossl_avx=$(count sha1_count_openssl openssl '~0x0:0')
ossl_ssse3=$(count sha1_count_openssl openssl '~0x1000000000000000:0')
ossl_plain=$(count sha1_count_openssl openssl '~0x20000000000:0')

printf '%-28s %10s\n' 'case' 'Ir/byte'
printf '%-28s %10s\n' 'openssl default (avx2)' "$ossl_default"
printf '%-28s %10s\n' 'openssl avx' "$ossl_avx"
printf '%-28s %10s\n' 'openssl ssse3' "$ossl_ssse3"
printf '%-28s %10s\n' 'openssl plain x86-64' "$ossl_plain"

# Our paths that the processor under valgrind supports.
paths=$(valgrind -q "$prog" --benchmark_list_tests | sed -n 's|^sha1_once/vorl_\([a-z0-9]*\)/.*|\1|p')
best=
for p in $paths; do
  n=$(count sha1_count_vorl "vorl_$p")
  eval "ours_$p=\$n"
  printf '%-28s %10s\n' "vorl $p" "$n"
  best=$p
done

echo
echo 'ratios (openssl Ir/byte over ours):'
for p in $paths; do
  eval "n=\$ours_$p"
  case $p in
    plain) printf '  vorl plain vs openssl plain x86-64:   %s\n' "$(ratio "$ossl_plain" "$n")" ;;
    ssse3) printf '  vorl ssse3 vs openssl ssse3:          %s\n' "$(ratio "$ossl_ssse3" "$n")" ;;
    avx2)  printf '  vorl avx2 vs openssl default (avx2):  %s\n' "$(ratio "$ossl_default" "$n")" ;;
  esac
done
eval "n=\$ours_$best"
printf '  vorl best (%s) vs openssl default:  %s\n' "$best" "$(ratio "$ossl_default" "$n")"
