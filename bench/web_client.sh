#!/usr/bin/env bash
# First paint and time to the interactive root view of the web client served
# by the core, on a cold browser profile, and the size of web/dist raw and with
# Brotli, and the session rail with 2,000 sessions and its search. Needs the
# core built (BRELK_BUILD_DIR, default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/web"
cd "$root/web"
BRELK_BUILD_DIR=${BRELK_BUILD_DIR:-$root/build} npx vitest run --config vitest.bench.config.ts --silent=false
