#!/usr/bin/env bash
# The R package as its users get it: builds the source tarball from the
# repository (vignette included, so that a vignette that no longer runs
# fails here), installs it into a temporary library and runs the testthat
# suite against the installed package. Fails on any failure.
#
#   bash tests/host/r_package.sh [repository]
set -euo pipefail
repo="$(cd "${1:-$(dirname "$0")/../..}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

run() {  # runs a step quietly, showing its output only when it fails
  local log="$work/$1.log"; shift
  if ! "$@" >"$log" 2>&1; then cat "$log"; echo "failed: $*" >&2; exit 1; fi
}
run build R CMD build --no-manual "$repo"
tar -tzf blocklasso_*.tar.gz >"$work/contents"
grep -qx "blocklasso/build/vignette.rds" "$work/contents" ||
  { echo "the tarball has no vignette index" >&2; exit 1; }
mkdir lib
run install R CMD INSTALL --no-multiarch -l "$work/lib" blocklasso_*.tar.gz

# The package's build of the library exports what the CMake build exports,
# and R_init_blocklasso (src/init.c, the package's registration of the .C
# entries), which only the package compiles.
{ cat "$repo/tests/exports.txt"; echo R_init_blocklasso; } >"$work/exports.txt"
run exports cmake -DLIB="$work/lib/blocklasso/libs/blocklasso.so" \
  -DEXPECTED="$work/exports.txt" -P "$repo/tests/check_exports.cmake"

cd "$repo/tests/testthat"
R_LIBS="$work/lib" Rscript --vanilla -e '
  library(testthat)
  .libPaths(c(Sys.getenv("R_LIBS"), .libPaths()))
  options(warn = 1)
  test_dir(".", package = "blocklasso", load_package = "installed",
           reporter = "summary", stop_on_failure = TRUE)'
