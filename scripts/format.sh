#!/usr/bin/env bash
# Formats every C++ file in place; with --check, only reports those that would change.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

mode=(-i)
[[ ${1:-} != --check ]] || mode=(--dry-run -Werror)
find . -path ./build -prune -o \( -name '*.h' -o -name '*.cc' \) -print0 |
  xargs -0 -r -n 64 -P "$(nproc)" clang-format "${mode[@]}"
