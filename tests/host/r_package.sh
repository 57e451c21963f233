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

# The package's shared objects talk to R as R packages must: nothing of
# theirs writes to the process's standard streams or ends the process (the
# entry points R CMD check refuses). The library's text goes through R's
# console and conditions instead (src/hvutil/hvutil_output.h).
for so in "$work"/lib/blocklasso/libs/*.so; do
  bad=$(nm -D --undefined-only "$so" | awk '{print $NF}' | sed 's/@.*//' |
        grep -E '^(stdout|stderr|_?_?v?f?printf(_chk)?|puts|fputs|putchar|fputc|fwrite|_?exit|_Exit|abort|system|rand|srand|random|srandom)$' || true)
  if [ -n "$bad" ]; then
    echo "$(basename "$so") uses entry points an R package must not: $bad" >&2
    exit 1
  fi
done

cd "$repo/tests/testthat"
R_LIBS="$work/lib" Rscript --vanilla -e '
  library(testthat)
  .libPaths(c(Sys.getenv("R_LIBS"), .libPaths()))
  options(warn = 1)
  test_dir(".", package = "blocklasso", load_package = "installed",
           reporter = "summary", stop_on_failure = TRUE)'

# Without MPI the package builds alone: configure, given no pkg-config file
# and no mpicc (or told BLOCKLASSO_MPI=no), makes a src/Makevars whose only
# target is the package's own shared object.
for how in "PKG_CONFIG_LIBDIR=$work/none MPICC=$work/none/mpicc" "BLOCKLASSO_MPI=no"; do
  rm -rf "$work/configure" && mkdir -p "$work/configure/src"
  cp "$repo/configure" "$work/configure/" && cp "$repo/src/Makevars.in" "$work/configure/src/"
  (cd "$work/configure" && env $how sh ./configure >"$work/configure.log" 2>&1) ||
    { cat "$work/configure.log"; echo "configure failed ($how)" >&2; exit 1; }
  if ! grep -qx 'all: $(SHLIB) ' "$work/configure/src/Makevars" ||
     grep -q '@[A-Z_]*@' "$work/configure/src/Makevars"; then
    cat "$work/configure.log"; grep -n 'all:\|@' "$work/configure/src/Makevars"
    echo "configure ($how): src/Makevars builds more than the package's shared object" >&2
    exit 1
  fi
done

# block_lasso_mpi() on the MPI glue that R CMD INSTALL built beside the
# package, where it found MPI (test-mpi.R fails when MPI is here and the
# glue is not): identical bits on 2 processes under both rules, a refusal on
# one process, and a fatal condition on every process answered by R errors.
glue="$work/lib/blocklasso/libs/blocklasso_mpi.so"
if [ -f "$glue" ] && command -v mpirun >/dev/null 2>&1 &&
   Rscript --vanilla -e 'quit(status = !nzchar(system.file(package = "Rmpi")))'; then
  mkdir "$work/mpi"
  export OMPI_MCA_btl=self,vader,tcp OMPI_MCA_btl_tcp_if_include=lo \
    OMPI_MCA_oob_tcp_if_include=lo OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 \
    OMPI_MCA_orte_tmpdir_base="$work/mpi"
  timeout 300 mpirun --oversubscribe -np 2 Rscript --vanilla "$repo/tests/host/mpi_fit.R" \
    "$work/lib"
  (ulimit -v 3000000 && timeout 300 mpirun --oversubscribe -np 2 Rscript --vanilla \
    "$repo/tests/host/mpi_fatal.R" "$work/lib")
else
  echo "no MPI glue, mpirun or Rmpi: block_lasso_mpi() on several processes not run"
fi
