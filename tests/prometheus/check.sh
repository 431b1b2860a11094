#!/bin/bash
# The chain's Prometheus configuration and rules as Prometheus reads them:
# the configuration (with a token file, as deployed), the rules' syntax, and
# the rules' behaviour on a small chain (chain-rules.test.yml).
set -euo pipefail
promtool=${1:-promtool}
here=$(cd "$(dirname "$0")" && pwd)
deploy=$here/../../deploy/prometheus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$deploy"/. "$work"/
echo test-token > "$work/kalsrv-admin-token"
chmod 600 "$work/kalsrv-admin-token"
"$promtool" check config "$work/prometheus.yml"
"$promtool" check rules "$deploy/chain-rules.yml"
cd "$here" && "$promtool" test rules chain-rules.test.yml
