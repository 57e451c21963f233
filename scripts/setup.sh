#!/usr/bin/env bash
# Installs the Debian packages blocklasso needs to build, test and run, when
# any of them is missing. Runs as root (or through sudo when it is there).
set -euo pipefail

# r-base-core alone cannot build the R package: R CMD INSTALL compiles src/
# with g++ through make (r-base-dev would bring both, with gfortran, BLAS and
# more that the package does not use). Everything else it needs (libR,
# cairo for the headless png() device, fonts through fontconfig) comes with
# r-base-core. pkg-config and gcc (a dependency of g++) build the consumer
# of the installed library. knitr and markdown build the vignette (an HTML
# page through knitr's own engine: no pandoc, no LaTeX). Open MPI and Rmpi
# build and test the fit over MPI processes (libblocklasso_mpi, optional).
# qpdf and devscripts (for its checkbashisms, which reads ./configure) let
# R CMD check --as-cran run every check it has on this package.
packages=(
  cmake g++ make pkg-config binutils
  libgtest-dev libbenchmark-dev
  r-base-core r-cran-testthat r-cran-glmnet r-cran-knitr r-cran-markdown
  clang libclang-rt-14-dev llvm valgrind
  openmpi-bin libopenmpi-dev r-cran-rmpi
  qpdf devscripts
)

missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
