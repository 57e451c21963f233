#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ suites, the
# exported-symbol check and the R host tests, all through CTest; then
# R CMD check --as-cran on the package's tarball.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh -DBLOCKLASSO_BUILD_TESTS=ON
ctest --test-dir build --output-on-failure -j "$(nproc)"
bash scripts/r_check.sh
# Then the sanitizer build, the fuzz harnesses and valgrind.
bash scripts/reliability.sh
