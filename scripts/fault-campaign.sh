#!/usr/bin/env bash
# The fault campaigns of the native tests on their own, with their figures:
# every k of every kind (the tests run the same; KALBPL_FAULTS_STRIDE=n tries
# every n-th only, for a quick look).
set -euo pipefail
cd "$(dirname "$0")/.."
make native >/dev/null
build/native/tests/unit/kalbpl_unit_tests --gtest_filter='*FaultCampaign*' | grep -a -E '^\[ campaign \]|FAILED|^\[  PASSED' 
