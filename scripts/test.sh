#!/usr/bin/env bash
# Builds the library and its tests out of tree and runs every test in parallel.
#   scripts/test.sh [build-dir] [extra cmake arguments...]
# Fails, too, when a test left anything behind in its temporary folder or in
# /dev/shm, and when the run created /tmp/Quorvane, the sync folder that
# running programs share: every test must keep to its own QUORVANE_TMPDIR.
# At the end it lists the cases that skipped, by the reason each gave: what
# this machine lacks for them (README.md, "What the tests need").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# A clang build (CC=clang CXX=clang++: the sanitizer and fuzz builds) needs clang's packages too.
sets=(test)
case "${CC:-} ${CXX:-}" in *clang*) sets+=(clang) ;; esac
"$root/scripts/ensure-packages.sh" "${sets[@]}"
build=${1:-$root/build}
shift || true
jobs=$(nproc)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build" -j "$jobs"

# Every test's QUORVANE_TMPDIR is a folder of its own in here
# (cmake/QuorvaneTests.cmake); this run owns it, so it starts empty.
test_tmp=$build/test-tmp
rm -rf "$test_tmp"
mkdir -p "$test_tmp"

shared_sync=/tmp/Quorvane
shared_existed=0
if [ -e "$shared_sync" ]; then shared_existed=1; fi
# Shared memory and semaphores live in /dev/shm, outside any folder of the
# run's: what is there now is not the run's.
shm_listing() { find /dev/shm -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | sort; }
shm_before=$(shm_listing)
results=$build/Testing/Temporary/qv-results.xml
status=0
# A skipped case passes its output on in full: its reason is in it.
ctest --test-dir "$build" -j "$jobs" --output-on-failure --no-tests=error \
  --output-junit "$results" --test-output-size-passed 65536 || status=$?
if [ "$status" != 0 ]; then
  # Once more at the end, where a reader of only the last lines looks: each
  # failed test's own output (its last 40 lines).
  failed=$build/Testing/Temporary/LastTestsFailed.log
  log=$build/Testing/Temporary/LastTest.log
  if [ -f "$failed" ] && [ -f "$log" ]; then
    cut -d: -f2- "$failed" | while IFS= read -r name; do
      echo "---- output of $name"
      awk -v name="$name" '
        $0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); inside = ($0 == name); next }
        inside && /^<end of output>/ { inside = 0 }
        inside' "$log" | tail -n 40
    done
  fi
fi
if [ -f "$results" ]; then python3 "$root/scripts/qvskipped.py" "$results" || true; fi
# What the run left: each kind is said, and the run then fails.
left_behind=0
if [ "$shared_existed" = 0 ] && [ -e "$shared_sync" ]; then
  echo "error: the test run created $shared_sync, the sync folder that running programs share;" \
       "a test ran without a QUORVANE_TMPDIR of its own (remove $shared_sync before the next run)" >&2
  left_behind=1
fi
# A test's own folder may stay, empty; anything in it was left behind (by the
# test, or by a thread of the library still writing after the test's clean-up).
left=$( { find "$test_tmp" -mindepth 2; find "$test_tmp" -mindepth 1 -maxdepth 1 ! -type d; } | sort)
if [ -n "$left" ]; then
  echo "error: the test run left $(printf '%s\n' "$left" | wc -l) entries in $test_tmp" \
       "(the first folder below it names the test):" >&2
  printf '%s\n' "$left" | head -n 40 >&2
  left_behind=1
fi
# New in /dev/shm and open or mapped by no process: left by the run. (What
# another program of this machine made meanwhile and still uses is not.)
in_use=$(for p in /proc/[0-9]*; do
           cat "$p/maps" 2>/dev/null || true
           ls -l "$p/fd" 2>/dev/null || true
         done | { grep -o '/dev/shm/[^ ]*' || true; } | sed 's|^/dev/shm/||' | sort -u)
shm_left=$(comm -13 <(printf '%s\n' "$shm_before") <(shm_listing) | comm -23 - <(printf '%s\n' "$in_use") | sed '/^$/d')
if [ -n "$shm_left" ]; then
  echo "error: the test run left $(printf '%s\n' "$shm_left" | wc -l) entries in /dev/shm" \
       "(a link's segment that was not removed: by its close, or, after a test killed its process, by the" \
       "sweep of the next environment on the test's sync folder):" >&2
  printf '%s\n' "$shm_left" | sed 's|^|/dev/shm/|' | head -n 40 >&2
  left_behind=1
fi
if [ "$left_behind" != 0 ]; then exit 1; fi
rm -rf "$test_tmp"
exit "$status"
