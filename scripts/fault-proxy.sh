#!/usr/bin/env bash
# The fault proxy campaign under Wine: N trials (default 100), seeds 1..N,
# each a full run through the proxy, the check of the register's files, and a
# clean run; prints the table of fault kinds. A call answered twice as slowly
# as its time-out takes a minute, so N=100 takes about half an hour.
# Usage: scripts/fault-proxy.sh [N]
set -euo pipefail
cd "$(dirname "$0")/.."
make dist >/dev/null
KALBPL_FAULT_TRIALS=${1:-100} scripts/with-wine.sh build/native/tests/e2e/kalbpl_e2e_tests \
  --gtest_filter='FaultProxyE2e.*'
