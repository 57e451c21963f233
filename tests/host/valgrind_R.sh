#!/usr/bin/env bash
# The R tests under valgrind's memcheck: the bare library through dyn.load
# (tests/host/dyn_load.R) and the R package's testthat suite against the
# installed package. Fails on any memory error (invalid read or write, use of
# uninitialised values, bad free) and on any block definitely lost whose
# stack passes through the library; blocks that R's graphics stack (fontconfig,
# pango) loses are reported by valgrind but are not ours.
#
#   bash tests/host/valgrind_R.sh [repository] [path to libblocklasso.so]
set -euo pipefail
repo="$(cd "${1:-$(dirname "$0")/../..}" && pwd)"
lib="${2:-$repo/build/libblocklasso.so}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

VALGRIND="valgrind -q --leak-check=full --show-leak-kinds=definite --track-origins=yes"
VALGRIND="$VALGRIND --num-callers=30 --log-file=$work/valgrind.%p.log"

# Prints the records that count and exits nonzero if there are any.
judge() {
  awk '
    function flush() {
      if (rec != "" && (rec !~ /definitely lost/ || rec ~ /blocklasso/)) { printf "%s\n", rec; bad++ }
      rec = ""
    }
    /^==[0-9]+== *$/ { flush(); next }
    /^==[0-9]+== / { rec = rec $0 "\n" }
    END { flush(); if (bad) { printf "%d valgrind record(s) above\n", bad; exit 1 } }
  ' "$work"/valgrind.*.log
}

echo "-- the library through dyn.load"
R -d "$VALGRIND" --vanilla --slave -f "$repo/tests/host/dyn_load.R" --args "$lib"

echo "-- the R package's testthat suite"
(cd "$work" && R CMD build --no-build-vignettes --no-manual "$repo" >build.log 2>&1) ||
  { cat "$work/build.log"; exit 1; }
mkdir "$work/lib"
R CMD INSTALL --no-multiarch -l "$work/lib" "$work"/blocklasso_*.tar.gz >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
# One R process per test file, several at once: memcheck runs R some 30 to
# 50 times slower, and the files are independent of one another.
jobs="${VALGRIND_JOBS:-$(nproc)}"
[ "$jobs" -le 8 ] || jobs=8
cd "$repo/tests/testthat"
status=0
ls test-*.R | xargs -P "$jobs" -I{} sh -c '
  R_LIBS="$1/lib" R -d "$2" --vanilla --slave -e "
    library(testthat)
    .libPaths(c(Sys.getenv(\"R_LIBS\"), .libPaths()))
    options(warn = 1)
    test_file(\"$3\", package = \"blocklasso\", load_package = \"installed\",
              reporter = \"summary\", stop_on_failure = TRUE)" >"$1/$3.out" 2>&1 ||
  { cat "$1/$3.out"; echo "FAILED under valgrind: $3"; exit 255; }
  echo "$3: passed under valgrind"' sh "$work" "$VALGRIND" {} || status=1
[ "$status" -eq 0 ] || exit 1

judge
echo "valgrind: no memory error, and no block lost by the library"
