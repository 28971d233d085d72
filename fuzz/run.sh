#!/usr/bin/env bash
# Usage: fuzz/run.sh [--smoke] SECONDS [TARGET...]
#
# Runs each libFuzzer target of build/fuzz (all of them unless named, e.g.
# "event") for SECONDS on its seed corpus fuzz/corpus/<target>, with the
# dictionary fuzz/<target>.dict when there is one. New inputs go to
# build/fuzz/work/<target>/corpus, never into the tree; with --smoke they go to
# a temporary directory instead, so every run starts from the seeds alone.
# A crash leaves its input in build/fuzz/work/<target>/ (crash-*, leak-*,
# timeout-*); once fixed, copy it into fuzz/corpus/<target>/ as a regression
# seed. Prints executions per target; exits 1 when any target failed.
set -uo pipefail

cd "$(dirname "$0")/.."

smoke=0
if [ "${1:-}" = "--smoke" ]; then
  smoke=1
  shift
fi
if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [--smoke] SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift

bin_dir=build/fuzz/fuzz
work_root=build/fuzz/work
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in "$bin_dir"/*_fuzz; do
    [ -x "$f" ] && targets+=("$(basename "$f" _fuzz)")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $bin_dir (configure and build the fuzz preset first)" >&2
  exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-fuzz.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

failed=()
summary=()
for t in "${targets[@]}"; do
  bin="$bin_dir/${t}_fuzz"
  seeds="fuzz/corpus/$t"
  if [ ! -x "$bin" ] || [ ! -d "$seeds" ]; then
    echo "fuzz: $t: missing $bin or $seeds" >&2
    failed+=("$t")
    continue
  fi
  work="$work_root/$t"
  mkdir -p "$work"
  corpus="$work/corpus"
  [ "$smoke" -eq 1 ] && corpus="$tmp/$t"
  mkdir -p "$corpus"
  opts=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$work/")
  [ -f "fuzz/$t.dict" ] && opts+=(-dict="fuzz/$t.dict")
  log="$work/last-run.log"
  echo "fuzz: $t for ${seconds}s" >&2
  # The first directory takes new inputs; the seeds are only read.
  "$bin" "${opts[@]}" "$corpus" "$seeds" >"$log" 2>&1
  status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$status" -ne 0 ]; then
    failed+=("$t")
    # The report: the failed check or the sanitizer's, and where the input went.
    grep -E "check failed|ERROR: |SUMMARY: |Test unit written|^  \"" "$log" | head -n 20 >&2
    summary+=("$(printf '%-8s FAILED (exit %d, %s executions; log %s)' "$t" "$status" "${execs:-?}" "$log")")
  else
    summary+=("$(printf '%-8s ok, %s executions in %ss' "$t" "${execs:-?}" "$seconds")")
  fi
done

printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
