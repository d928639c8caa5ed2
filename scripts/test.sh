#!/usr/bin/env bash
# Installs everything the tests need, builds and runs every test: the normal build,
# an address+undefined sanitizer build, and a thread sanitizer build of the
# concurrent parts.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
if [[ -f tests/node/package.json ]]; then
  (cd tests/node && npm ci --no-audit --no-fund --loglevel=error)
fi

jobs=$(nproc)
status=0

echo "== build (release with debug info)"
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON
ctest --no-tests=error --test-dir build --output-on-failure -j"$jobs" || status=1

echo "== build (address and undefined sanitizers)"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DQA_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --no-tests=error --test-dir build-asan --output-on-failure -j"$jobs" -LE 'browser|gui' || status=1

echo "== build (thread sanitizer)"
scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DQA_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --no-tests=error --test-dir build-tsan --output-on-failure -j"$jobs" -L tsan || status=1

exit $status
