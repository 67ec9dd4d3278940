#!/usr/bin/env bash
# Fails if a folder includes from, or links a library of, one that is not below it.
# docs/architecture.md has the picture.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# From the lowest layer up; the folders within one pair of quotes do not know each other.
layers=(os base platform media core h264 "rtmp realtime render video audio" diagnostics engine api)
realtime_layers=(common rtcp rtp pacing congestion qos signaling net plugin)
audio_layers=("common processing" effects "device mixing music encode")
apm_layers=(debug dsp filters analysis "gain noise delay" echo howling)
render_layers=(gl views animation canvas)
tavro_layers=(schema core "weights shape compute" "geometry backend" interpreter)

violations=0

# The folder below src/ of every library target, so that what a CMakeLists.txt links is held to the
# same layers as what its sources include.
declare -A target_folder
while IFS=: read -r file target; do
  folder=${file#src/}
  target_folder[${target#nexo_library(}]=${folder%/CMakeLists.txt}
done < <(grep -rHoE --include=CMakeLists.txt 'nexo_library\(nexo_[a-z0-9_]+' src)

# forbid DIRECTORY PATTERN: reports the includes in DIRECTORY, in quotes or angle brackets, whose
# path starts with PATTERN, and the libraries its CMakeLists.txt files link from such a folder.
forbid() {
  [[ -d $1 ]] || return 0
  ! grep -rnE "^#include [\"<]($2)/" "$1" || violations=1
  local file target above="^($2)(/|$)"
  while IFS=: read -r file target; do
    if [[ ${target_folder[$target]-} =~ $above ]]; then
      echo "$file: links $target (${target_folder[$target]})"
      violations=1
    fi
  done < <(grep -rHoE --include=CMakeLists.txt '\bnexo_[a-z0-9_]+' "$1")
}

# check_order DIRECTORY INCLUDE_PREFIX LAYER...
check_order() {
  local root=$1 prefix=$2 folder other
  shift 2
  while (($#)); do
    for folder in $1; do
      for other in $*; do
        [[ $other == "$folder" ]] || forbid "$root/$folder" "$prefix$other"
      done
    done
    shift
  done
}

check_order src "" "${layers[@]}"
check_order src/realtime realtime/ "${realtime_layers[@]}"
check_order src/audio audio/ "${audio_layers[@]}"
check_order src/audio/processing audio/processing/ "${apm_layers[@]}"
check_order src/render render/ "${render_layers[@]}"
check_order src/inference/tavro inference/tavro/ "${tavro_layers[@]}"
forbid src/h264 'os|base|platform|media|core'

# The effects engine stands beside the pusher on os, base and platform: effects over vision over
# inference, in which aai and tavro do not know each other and need nothing above base.
pusher='media|core|h264|rtmp|realtime|render|video|audio|diagnostics|engine|api'
for folder in os base platform ${pusher//|/ }; do
  forbid "src/$folder" 'inference|vision|effects'
done
forbid src/inference "$pusher|vision|effects"
# The engine base of effects (base, scene, rhi, stats) and its resources sit below vision; the rest
# stands above it.
forbid src/vision "$pusher|effects/(api|components|media|materials|drover|host)"
forbid src/effects/base "effects/(api|components|media|materials|drover|host)|vision"
forbid src/effects/rhi "effects/(api|components|media|materials|drover|host)|vision"
forbid src/effects/scene "effects/(api|components|media|materials|drover|host)|vision"
forbid src/effects/stats "effects/(api|components|media|materials|drover|host)|vision"
forbid src/effects "$pusher"
forbid src/inference/aai 'platform|inference/(tavro|segmentation|pose|networks)'
forbid src/inference/tavro 'platform|inference/(aai|segmentation|pose|networks)'

internal=$(tr ' ' '|' <<<"${layers[*]}")
forbid include "$internal"
forbid apps/nexo-push "$internal"
forbid apps/nexo-effects "$internal"

((violations == 0)) || {
  echo "The includes and links above point upward, sideways, or from outside into the library." >&2
  exit 1
}
