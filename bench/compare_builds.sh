#!/usr/bin/env bash
# The CMake Release build of the library against the R package's build of
# it (R CMD INSTALL with R's flags), timed side by side by
# bench/r_package_build.R, which also checks that both give the same bits.
#
#   bash bench/compare_builds.sh [makevars [dump.rds]]
#
# makevars: a file of user flags for the package build (R_MAKEVARS_USER, in
# place of ~/.R/Makevars), e.g. one line CXX17FLAGS = -O3 -march=native
# (the package is C++17, so R takes CXX17FLAGS, not CXXFLAGS);
# without it the package is built with R's flags alone. dump.rds receives
# every fit of both builds. REPS sets the repetitions (default 7); pin the
# run to one core with taskset for steadier figures.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
: >"$work/empty.mk"
makevars="$(realpath "${1:-$work/empty.mk}")"
dump="${2:+$(realpath -m "$2")}"

cmake -S "$repo" -B "$work/cmake" -DCMAKE_BUILD_TYPE=Release -DBLOCKLASSO_BUILD_TESTS=OFF \
  >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/cmake" -j4 >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
(cd "$work" && R CMD build --no-build-vignettes --no-manual "$repo" >build.log 2>&1) ||
  { cat "$work/build.log"; exit 1; }
mkdir "$work/lib"
R_MAKEVARS_USER="$makevars" R CMD INSTALL --no-multiarch -l "$work/lib" "$work"/blocklasso_*.tar.gz \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
grep -E '^(g\+\+|clang\+\+|c\+\+).* -c kernels_avx2.cpp' "$work/install.log" | sed 's/^/package build: /' || true
Rscript --vanilla "$repo/bench/r_package_build.R" "$work/cmake/libblocklasso.so" \
  "$work/lib/blocklasso/libs/blocklasso.so" "${REPS:-7}" $dump
