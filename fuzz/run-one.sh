#!/usr/bin/env bash
# One fuzz target for a fixed time: first every seed and every earlier find
# of this machine, then new inputs. Usage: run-one.sh BINARY SEEDS WORK SECONDS
# A crash leaves its input as WORK/crash-* and fails.
set -euo pipefail
mkdir -p "$3"
bin=$(realpath "$1") seeds=$(realpath "$2") work=$(realpath "$3") seconds=$4
mkdir -p "$work/corpus"
cd "$work"
exec "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"
