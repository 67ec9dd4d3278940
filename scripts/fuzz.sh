#!/usr/bin/env bash
# fuzz.sh SECONDS [TARGET...]: fuzzes each target (by default, all) for that long. Corpora, logs and
# findings stay in build/fuzz/runs. To repeat a finding:
#
#   NEXO_FUZZ_TARGET=url build/fuzz/bin/nexo-fuzz build/fuzz/runs/url-crash-...
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../build/fuzz"

# The sanitizers of clang 19 do not find an older symbolizer by themselves, and without one a
# finding's stack has no names.
symbolizer=$(command -v llvm-symbolizer-19 llvm-symbolizer | head -n 1 || true)
[[ -z $symbolizer || -n ${ASAN_SYMBOLIZER_PATH:-} ]] || export ASAN_SYMBOLIZER_PATH=$symbolizer

fuzz_one() {
  mkdir -p "runs/$2"
  if NEXO_FUZZ_TARGET=$2 bin/nexo-fuzz "runs/$2" -max_total_time="$1" -timeout=20 \
    -artifact_prefix="runs/$2-" >"runs/$2.log" 2>&1; then
    echo "$2: $(tail -n 1 "runs/$2.log")"
  else
    echo "$2: FAILED, see $PWD/runs/$2.log"
    return 1
  fi
}
export -f fuzz_one

seconds=$1
shift
if (($#)); then printf '%s\n' "$@"; else bin/nexo-fuzz; fi |
  xargs -n 1 -P "$(nproc)" bash -c 'fuzz_one "$@"' _ "$seconds"
