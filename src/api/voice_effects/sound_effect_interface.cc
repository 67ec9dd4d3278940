// The sound effect handle of the C interface, over audio::SoundEffect.

#include <algorithm>
#include <new>
#include <span>

#include "audio/effects/effect_support.h"
#include "audio/effects/sound_effect.h"
#include "nexo/voice_effects.h"

// Owns the effect. SoundEffect_Create makes a handle only around an effect that exists, which is
// why the calls below test the handle and not the pointer inside.
struct SoundEffectHandle {
  std::unique_ptr<audio::SoundEffect> effect;
};

namespace {

// Returned by the calls with an int result when the handle is null.
constexpr int kNullHandle = -1;

}  // namespace

extern "C" {

// Returns null on any failure it handles. The caller owns the handle and gives it back through
// SoundEffect_Destroy.
SoundEffectHandle* SoundEffect_Create(int sample_rate, int channels) {
  try {
    // Tested before the cast to size_t, which would turn -1 into an enormous channel count.
    if (channels < 1) {
      AEM_LOG("SoundEffect_Create: channels %d not supported \n", channels);
      return nullptr;
    }
    auto effect = audio::SoundEffect::Create(sample_rate, static_cast<size_t>(channels));
    if (!effect) {
      AEM_LOG("SoundEffect_Create: rate %d with %d channels not supported \n", sample_rate,
              channels);
      return nullptr;
    }
    return new SoundEffectHandle{std::move(effect)};
  } catch (const std::bad_alloc&) {
    // Running out of memory is turned into a null handle here, as a C caller cannot catch an
    // exception.
    AEM_LOG("SoundEffect_Create: malloc failed \n");
    return nullptr;
  }
}

int SoundEffect_Destroy(SoundEffectHandle* handle) {
  if (!handle) {
    AEM_LOG("SoundEffect_Destroy handle is NULL \n");
    return kNullHandle;
  }
  delete handle;
  return audio::kEffectOk;
}

// The output needs room for twice the input, up to kMaxBlockSamples. `output_length` is not
// written when the arguments are refused.
int SoundEffect_Process(SoundEffectHandle* handle, const int16_t* input, int input_length,
                        int16_t* output, int* output_length) {
  if (!handle) {
    AEM_LOG("SoundEffect_Process handle is NULL \n");
    return kNullHandle;
  }
  if (!input || !output || !output_length || input_length < 0) {
    AEM_LOG("SoundEffect_Process: input is erro in %p,out %p\n", static_cast<const void*>(input),
            static_cast<void*>(output));
    return audio::kEffectBadArgument;
  }
  try {
    // The input is split into channels before anything is written, so `output` may be `input`.
    const auto length = static_cast<size_t>(input_length);
    // The span tells the effect how far it may write: an input of 480 samples offers it 960,
    // unless kMaxBlockSamples is lower.
    const size_t room = std::min(2 * length, audio::SoundEffect::kMaxBlockSamples);
    size_t count = 0;
    // The effect's own result is passed on, and the count is stored whatever that result is.
    const int result =
        handle->effect->Process(std::span(input, length), std::span(output, room), count);
    *output_length = static_cast<int>(count);
    return result;
  } catch (const std::bad_alloc&) {
    AEM_LOG("SoundEffect_Process: malloc failed \n");
    *output_length = 0;
    return audio::kEffectBadArgument;
  }
}

int SoundEffect_SetTempoChange(SoundEffectHandle* handle, float change) {
  if (!handle) {
    AEM_LOG("SoundEffect_SetTempoChange handle is NULL \n");
    return kNullHandle;
  }
  // NaN and infinities stop here, so the effect keeps the tempo it had.
  if (!audio::AllFinite(change)) return audio::kEffectBadArgument;
  handle->effect->SetTempoChange(change);
  return audio::kEffectOk;
}

int SoundEffect_SetRateChange(SoundEffectHandle* handle, float change) {
  if (!handle) {
    AEM_LOG("SoundEffect_SetRateChange handle is NULL \n");
    return kNullHandle;
  }
  if (!audio::AllFinite(change)) return audio::kEffectBadArgument;
  handle->effect->SetRateChange(change);
  return audio::kEffectOk;
}

int SoundEffect_SetVoiceChangerPreMode(SoundEffectHandle* handle, int mode) {
  if (!handle) {
    AEM_LOG("SoundEffect SetVoiceChangerPreMode handle is NULL \n");
    return kNullHandle;
  }
  // The mode is not checked at this level; the effect judges it and its answer is returned. The
  // two setters below work alike.
  return handle->effect->SetVoiceChangerPreMode(mode);
}

int SoundEffect_SetReverbPreMode(SoundEffectHandle* handle, int mode) {
  if (!handle) {
    AEM_LOG("SoundEffect_SetReverbPreMode handle is NULL \n");
    return kNullHandle;
  }
  return handle->effect->SetReverbPreMode(mode);
}

int SoundEffect_SetBeautifyPreMode(SoundEffectHandle* handle, int mode) {
  if (!handle) {
    AEM_LOG("SoundEffect_SetBeautifyPreMode handle is NULL \n");
    return kNullHandle;
  }
  return handle->effect->SetBeautifyPreMode(mode);
}

int SoundEffect_Clear(SoundEffectHandle* handle) {
  if (!handle) {
    AEM_LOG("SoundEffect_Clear handle is NULL \n");
    return kNullHandle;
  }
  handle->effect->Clear();
  return audio::kEffectOk;
}

float SoundEffect_GetInputOutputSampleRatio(SoundEffectHandle* handle) {
  if (!handle) {
    AEM_LOG("SoundEffect_GetInputOutputSampleRatio handle is NULL \n");
    // A status code would be read as a ratio here, so a null handle gives 1, meaning as much out
    // as in.
    return 1;
  }
  return handle->effect->GetInputOutputSampleRatio();
}

}  // extern "C"
