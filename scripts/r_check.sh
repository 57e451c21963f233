#!/usr/bin/env bash
# R CMD check --as-cran on the package's source tarball, as CRAN would run
# it: fails on any ERROR or WARNING and on any NOTE but those this machine
# causes by what it lacks (network: "unable to verify current time";
# pandoc: README.md and NEWS.md cannot be checked). The check runs the
# testthat suite and rebuilds the vignette; --no-manual because the PDF
# manual needs LaTeX, which the machine does not have (the Rd files are
# still checked, and rendered to HTML and text).
#
#   bash scripts/r_check.sh [repository]
set -euo pipefail
repo="$(cd "${1:-$(dirname "$0")/..}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

R CMD build "$repo" >build.log 2>&1 || { cat build.log; echo "R CMD build failed" >&2; exit 1; }
status=0
_R_CHECK_FORCE_SUGGESTS_=false R CMD check --as-cran --no-manual blocklasso_*.tar.gz \
  >check.log 2>&1 || status=$?
log=blocklasso.Rcheck/00check.log
if [ ! -f "$log" ]; then
  cat check.log
  echo "R CMD check did not run (status $status)" >&2
  exit 1
fi

# Every check that did not end in OK, with what it said: a NOTE is expected
# only when every line it says is one of the machine's own.
awk_status=0
verdict=$(awk '
  BEGIN {
    allowed["unable to verify current time"] = 1
    allowed["Files \342\200\230README.md\342\200\231 or \342\200\230NEWS.md\342\200\231 cannot be checked without \342\200\230pandoc\342\200\231 being installed."] = 1
  }
  function close_entry() {
    if (kind == "") return
    if (kind == "NOTE" && lines > 0 && own == lines) print "expected: " head
    else { print "UNEXPECTED: " head body; bad++ }
    kind = ""
  }
  /^\* / {
    close_entry()
    if (match($0, / \.\.\. (NOTE|WARNING|ERROR)$/)) {
      kind = substr($0, RSTART + 5); head = $0; body = ""; lines = 0; own = 0
    }
    next
  }
  /^Status:/ { close_entry(); next }
  kind != "" { body = body "\n    " $0; lines++; if ($0 in allowed) own++ }
  END { close_entry(); exit bad > 0 }
' "$log") || awk_status=$?
echo "$verdict"
grep -E '^Status:' "$log" || true
if [ "$awk_status" -ne 0 ] || [ "$status" -ne 0 ]; then
  echo "R CMD check --as-cran: an ERROR, a WARNING or an unexpected NOTE (status $status)" >&2
  exit 1
fi
echo "R CMD check --as-cran: no ERROR, no WARNING, no NOTE but the machine's own"
