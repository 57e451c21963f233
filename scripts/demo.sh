#!/usr/bin/env bash
# The main job: installs what is missing, builds and installs the R package,
# and fits iris by species from R, printing the fit and its cross-validation
# and writing the coefficient paths and the cross-validation curve to PNG
# files in build/.
#
# The package goes into the R library build/R-library (set BLOCKLASSO_R_LIB
# to install it elsewhere, for instance into your own site library).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

lib="${BLOCKLASSO_R_LIB:-$PWD/build/R-library}"
mkdir -p build/package "$lib"
log="$PWD/build/package/install.log"
if ! { (cd build/package && rm -f blocklasso_*.tar.gz &&
        R CMD build --no-build-vignettes --no-manual ../..) &&
       R CMD INSTALL -l "$lib" build/package/blocklasso_*.tar.gz; } >"$log" 2>&1; then
  cat "$log"
  echo "building or installing the R package failed" >&2
  exit 1
fi
echo "installed the R package blocklasso into $lib"
echo

Rscript --vanilla scripts/demo.R "$lib" build/iris-paths.png build/iris-cv.png
