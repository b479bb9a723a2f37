#!/usr/bin/env bash
# Runs every fuzz target (or those named in FUZZ_TARGETS) in turn for
# FUZZ_SECONDS each. New inputs go to BUILD/corpus/<target>; the seeds in
# fuzz/corpus/<target> and the JSON conformance suite (when present) are only
# read. Fails when any target finds a crash, a leak, a hang or runs out of
# memory; the input is then in BUILD/artifacts.
#
#   fuzz/run.sh BUILD_DIR
set -uo pipefail

build=${1:?usage: fuzz/run.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
suite=$root/../shared/testdata/json-suite

targets=${FUZZ_TARGETS:-$(cd "$root/fuzz" && ls *.cpp | sed 's/\.cpp$//')}

# Inputs no bigger than the readers meet in practice, with room to spare.
max_len() {
  case $1 in
    url | duration | uuid | rfc3339) echo 512 ;;
    backup_document) echo 32768 ;;
    *) echo 8192 ;;
  esac
}

# The readers of JSON text also start from the conformance suite.
json_seeds() {
  case $1 in
    backup_document | destination | destination_list | storage_json | tenant | commander | credentials | \
      api_error | yaml_config)
      for d in "$suite/test_parsing" "$suite/test_transform"; do
        [[ -d $d ]] && echo "$d"
      done
      ;;
  esac
}

# Reports name functions and lines when a symbolizer is at hand.
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
sanitizer_extra=${symbolizer:+:external_symbolizer_path=$symbolizer}

mkdir -p "$build/artifacts"
failed=()
for t in $targets; do
  bin=$build/fuzz/fuzz_$t
  if [[ ! -x $bin ]]; then
    echo "fuzz: $bin is missing" >&2
    failed+=("$t")
    continue
  fi
  mkdir -p "$build/corpus/$t"
  echo "== fuzz_$t (${seconds}s)"
  # shellcheck disable=SC2046
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1$sanitizer_extra \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1$sanitizer_extra \
    "$bin" "$build/corpus/$t" "$root/fuzz/corpus/$t" $(json_seeds "$t") \
    -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 >"$build/fuzz_$t.log" 2>&1
  rc=$?
  grep -E "^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)" "$build/fuzz_$t.log"
  if ((rc != 0)); then
    echo "fuzz_$t FAILED (exit $rc); see $build/fuzz_$t.log" >&2
    grep -E "ERROR: |SUMMARY: |runtime error|property failed|Test unit written" "$build/fuzz_$t.log" | head -5 >&2
    failed+=("$t")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: findings in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: every target ran clean"
