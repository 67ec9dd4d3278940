// The media-engine operations that the settings and frames reach, in one place: each forwards to
// the media engine's own operation of that name and arguments.

#pragma once

#include <string>

#include "effects/media/beauty_media_engine.h"

namespace bellis {

template <class M>
void SetMediaAlgInputMode(M& media, int mode) {
  // The choice is made at compile time, on whether `M` accepts this call. It works because `M` is
  // a template parameter: the branch not taken is discarded, so `M` needs only one of the two
  // ways.
  if constexpr (requires { media.SetAlgInputMode(mode); }) {
    media.SetAlgInputMode(mode);
  } else {
    media.GetAlgEngine()->SetAlgInputMode(mode);
  }
}

template <class M>
void MediaSetGreenScreen(M& media, const std::string& path, bool blue, bool flip_y,
                         bool auto_threshold, float threshold, bool gray_mask, int process_type) {
  // There is no else branch: for an `M` that does not accept these seven arguments the function
  // compiles to nothing and the setting has no effect. Changing the member's parameters can
  // therefore switch the call off without a compile error, so change both together.
  if constexpr (requires {
                  media.SetGreenScreen(path, blue, flip_y, auto_threshold, threshold, gray_mask,
                                       process_type);
                }) {
    media.SetGreenScreen(path, blue, flip_y, auto_threshold, threshold, gray_mask, process_type);
  }
}

template <class M>
void MediaSetPureColorToBackground(M& media, const std::string& path, bool flip_y, int color_type,
                                   float threshold) {
  if constexpr (requires { media.SetPureColorToBackground(path, flip_y, color_type, threshold); }) {
    media.SetPureColorToBackground(path, flip_y, color_type, threshold);
  }
}

template <class M>
void MediaSetAISegmentForegroundPadding(M& media, int padding) {
  // The test asks whether the call compiles, not for an exact signature, so a member taking a
  // float would match too, through the implicit conversion from int.
  if constexpr (requires { media.SetAISegmentForegroundPadding(padding); }) {
    media.SetAISegmentForegroundPadding(padding);
  }
}

template <class M>
void MediaSetPowerSaving(M& media, bool on) {
  if constexpr (requires { media.SetPowerSaving(on); }) media.SetPowerSaving(on);
}

template <class M>
void MediaSetSegmentBackgroundProcessType(M& media, int type) {
  if constexpr (requires { media.SetSegmentBackgroundProcessType(type); }) {
    media.SetSegmentBackgroundProcessType(type);
  }
}

template <class M>
void MediaSetSegmentPerformanceMode(M& media, int mode) {
  if constexpr (requires { media.SetSegmentPerformanceMode(mode); }) {
    media.SetSegmentPerformanceMode(mode);
  }
}

template <class M>
void MediaSetARWriting(M& media, bool enable, int mode) {
  // The condition and the call must pass the same arguments, or the test would vouch for a
  // different call from the one made.
  if constexpr (requires { media.SetARWriting(enable, mode); }) media.SetARWriting(enable, mode);
}

template <class M>
void MediaSetHairColor(M& media, float red, float green, float blue) {
  if constexpr (requires { media.SetHairColor(red, green, blue); }) {
    media.SetHairColor(red, green, blue);
  }
}

template <class M>
void MediaUpdateCameras(M& media) {
  // Without UpdateCameras, the out rect's current width and height are handed back through
  // SetOutSize. The rect's position is not passed on, and the casts drop any fraction.
  if constexpr (requires { media.UpdateCameras(); }) {
    media.UpdateCameras();
  } else {
    media.SetOutSize(SSize{static_cast<int>(media.GetOutRect().width),
                           static_cast<int>(media.GetOutRect().height), 0});
  }
}

}  // namespace bellis
