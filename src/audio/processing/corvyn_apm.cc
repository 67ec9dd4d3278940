/*
 * Checks rates, channel counts and buffers at the module's edge, then delegates. Settings go to
 * the CaptureChain, which lives as long as the object; samples go to the CaptureFramer, which a
 * successful Init builds around that same chain. A null framer_ is the only mark of an
 * uninitialized module, so processing is refused until Init has run to its end.
 */
#include "audio/processing/corvyn_apm.h"

#include "audio/processing/corvyn_apm_chain.h"
#include "audio/processing/corvyn_apm_framer.h"
#include "audio/processing/debug/module_log.h"

namespace corvyn_apm {
namespace {

bool CheckRate(int rate, const char* channel) {
  if (CaptureFramer::IsSupportedRate(rate)) return true;
  APM_LOG("sampling rate [%d] is not supported for %s channel currently.\n", rate, channel);
  return false;
}

}  // namespace

CorvynAP::CorvynAP(const ApmModules& modules) : chain_(std::make_unique<CaptureChain>(modules)) {
  APM_LOG("CorvynAPM(Addr:%p) Create.\n", static_cast<void*>(chain_.get()));
  APM_LOG("CorvynAPM Version: %s.\n", GetVersion());
}

// The members are destroyed after this body, so the address is still valid here. framer_ is
// declared after chain_ and therefore goes first, while the chain it refers to still exists.
CorvynAP::~CorvynAP() {
  APM_LOG("CorvynAPM(Addr:%p) Destroy.\n", static_cast<void*>(chain_.get()));
}

const char* CorvynAP::GetVersion() { return "2.0.20221024f57136c"; }

void CorvynAP::SetLogCallback(LogSink sink) { ApmLog().InstallSink(sink); }

int CorvynAP::Init(int mic_channels, int ref_channels, int near_rate, int far_rate, int out_rate) {
  // Dropped before the checks, so that after any early return no framer for the old format runs on
  // the chain.
  framer_.reset();
  // The far rate is only checked and recorded in the meta dump; neither the chain nor the framer
  // receives it.
  if (!CheckRate(near_rate, "near") || !CheckRate(out_rate, "out") || !CheckRate(far_rate, "far")) {
    return kApmUnsupportedRate;
  }
  if (mic_channels > kApmMaxChannels || ref_channels > kApmMaxChannels) {
    APM_LOG("The number of both microphone and reference channel shall be not greater than %d.\n",
            kApmMaxChannels);
    return kApmTooManyChannels;
  }

  const int result =
      chain_->Init(CaptureFramer::ProcessingRate(near_rate, out_rate), mic_channels, ref_channels);
  if (result != kApmOk) return result;
  // Held in a local until its resamplers are ready, which keeps framer_ null on failure.
  auto framer = std::make_unique<CaptureFramer>(*chain_, static_cast<size_t>(mic_channels),
                                                near_rate, out_rate);
  if (!framer->InitResamplers()) {
    APM_LOG("resampler initialization fails!\n");
    return kApmResamplerFailed;
  }
  framer_ = std::move(framer);

  // Meta values keep 16 bits: 48000 would wrap to -17536, while 4800 fits.
  chain_->dumps().WriteMeta(
      {kMetaInit, mic_channels, ref_channels, near_rate / 10, far_rate / 10, out_rate / 10});
  APM_LOG("CorvynAP(Addr:%p) Init.\n", static_cast<void*>(chain_.get()));
  return kApmOk;
}

int CorvynAP::SetParameter(ApmParameter id, int value) { return chain_->SetParameter(id, value); }

int CorvynAP::SetParameter(const ApmConfig& config) { return chain_->SetConfig(config); }

int CorvynAP::ProcessCaptureAudio(std::span<const int16_t> in, std::span<int16_t> out,
                                  size_t& out_count) {
  if (in.data() == nullptr || out.data() == nullptr) {
    APM_LOG("the pointer to audio is not valid.\n");
    return kApmMissingObject;
  }
  if (!framer_) {
    APM_LOG(
        "APM initialization fails, CorvynAP_ProcessCaptureAudio() doesn't process near and return "
        "out signal\n");
    return kApmNotInitialized;
  }
  chain_->dumps().WriteMeta({kMetaProcess, static_cast<int>(in.size())});
  return framer_->Process(in, out, out_count);
}

}  // namespace corvyn_apm
