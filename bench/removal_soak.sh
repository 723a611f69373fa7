#!/usr/bin/env bash
# Durability soak of the removal queue through the real daemon: a burst of ITEMS queued removals (20) worked
# off while the daemon is killed with SIGKILL KILLS times (10) at random moments and restarted; passes when
# every accepted removal was carried out, no row is left and the queue database checks out. The daemon's
# fixed 10 s pause makes this take about ITEMS - KILLS pauses after the kills (~2 minutes), which is why CI
# runs the same test with fewer items (tests/e2e/test_removal.py).
#
# Usage: bench/removal_soak.sh [BIN_DIR] [ITEMS] [KILLS] [SEED]   (BIN_DIR defaults to build/bin)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=$(cd "${1:-$source_dir/build/bin}" && pwd)
export CAIRNVAULT_BIN="$bin_dir/cairnvault" CAIRNVAULT_BIN_DIR="$bin_dir" CAIRNVAULT_SOURCE_DIR="$source_dir"
export CAIRNVAULT_REMOVAL_ITEMS="${2:-20}" CAIRNVAULT_REMOVAL_KILLS="${3:-10}"
[ -n "${4:-}" ] && export CAIRNVAULT_REMOVAL_SEED="$4"
cd "$source_dir/tests/e2e"
exec python3 -m unittest -v test_removal.Durability.test_kills_at_random_moments_while_a_burst_is_worked_off
