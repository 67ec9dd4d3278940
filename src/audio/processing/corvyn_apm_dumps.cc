/*
 * Gives each dump point its own path and forwards samples to the shared PcmDumpWriter while dumps
 * are enabled. Meta values take the same route, one sample each.
 */
#include "audio/processing/corvyn_apm_dumps.h"

#include "audio/processing/debug/pcm_dump.h"

namespace corvyn_apm {

// Write indexes this list by ApmDump, so both must keep the same order.
ApmDumps::ApmDumps()
    : paths_{DumpPath("apm_near.pcm"),
             DumpPath("apm_out.pcm"),
             DumpPath("apm_aec_out.pcm"),
             DumpPath("apm_ans_out.pcm"),
             DumpPath("apm_agc_digital_gain.pcm"),
             DumpPath("apm_meta_info.pcm")} {}

ApmDumps::~ApmDumps() {
  WriteMeta({kMetaDestroy});
  SetEnabled(false);
}

void ApmDumps::SetEnabled(bool enabled) {
  // Closes only when going from on to off, since CloseAll acts on the shared writer.
  if (enabled_ && !enabled) PcmDumpWriter::Instance().CloseAll();
  enabled_ = enabled;
}

void ApmDumps::Write(ApmDump dump, std::span<const int16_t> samples) const {
  if (enabled_) PcmDumpWriter::Instance().Dump(paths_[static_cast<size_t>(dump)], samples);
}

void ApmDumps::WriteMeta(std::initializer_list<int> values) const {
  for (const int value : values) Write(ApmDump::kMeta, std::array{static_cast<int16_t>(value)});
}

}  // namespace corvyn_apm
