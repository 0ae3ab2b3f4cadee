#!/usr/bin/env bash
# Runs the test programs of threads and locks of one build again and again
# (ctest --repeat until-fail), so that a race that shows once in many runs
# fails the change that brings it rather than a later one. The sanitizer
# stage under ThreadSanitizer and the 64-bit ARM stage under qemu, where
# thread timing differs most from the host, call it after their full runs.
#
#   repeat-threading-tests.sh BUILD_DIR [REPEATS]   (default 20)
#
# Naming rule: a test program is named after its source path with "/" as
# "_" (core/general/threading/worker_pool_test.cc is
# core_general_threading_worker_pool_test), and every test program that
# starts threads, waits on another thread or tests a lock carries one of
# these in its path, so that it falls under the repeat by its name alone:
#   thread       a threading/ or threaded/ folder, *_thread_test,
#                *_threading_test, *_threads_test
#   queue        work queues and blocking queues (*_work_queue_test)
#   background   background workers and background detection
#   online_face_detector   the online face detector and its detection lock
# ZENTHARO_JOBS sets the number of test programs run side by side (default:
# every core).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="$1"
repeats="${2:-20}"
jobs="${ZENTHARO_JOBS:-$(nproc)}"
pattern='thread|queue|background|online_face_detector'

ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" \
  --no-tests=error --repeat "until-fail:$repeats" -R "$pattern"
