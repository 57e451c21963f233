#!/usr/bin/env bash
# The main job: installs what is missing, builds the library, and fits a
# data set that ships with R, printing the coefficients.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh -DBLOCKLASSO_BUILD_TESTS=OFF
Rscript --vanilla scripts/demo.R build/libblocklasso.so
