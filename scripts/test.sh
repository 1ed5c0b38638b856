#!/usr/bin/env bash
# Builds and runs the test suites. Usage: scripts/test.sh [preset]  (release, asan,
# or tsan: the platform's threaded tests under ThreadSanitizer)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
bash scripts/build.sh "$preset"
ctest --preset "$preset"
