#!/usr/bin/env bash
# Installs what the agent needs, builds it, makes and trusts its certificate when
# that has not been done yet, and runs it: scripts/run.sh [agent options]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release
if ! build/quarlin-agent -verify 2>/dev/null; then
  build/quarlin-agent -install
fi
exec build/quarlin-agent "$@"
