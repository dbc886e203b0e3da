#!/usr/bin/env bash
# Runs one whole session of skylark on its embedded demo settings, against
# the project's own demo servers on loopback. No root, no outside server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --build
exec bash tools/demo/run-demo.sh "$@"
