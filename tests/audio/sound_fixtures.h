// What the tests of the audio plugins share.

#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/common/audio_plugin.h"
#include "core/event_codes.h"
#include "platform/sound/wav_writer.h"
#include "support/files.h"
#include "support/manual_clock.h"
#include "support/probe_plugin.h"
#include "support/tones.h"

namespace nexo::test {

using Samples = std::vector<int16_t>;

inline std::shared_ptr<wend::WENDAudioFrame> FrameOf(std::span<const int16_t> samples,
                                                     platform::PcmFormat format, int source_id = 0,
                                                     int64_t pts_us = 0) {
  return avcore::CopyAudioFrame(std::as_bytes(samples), format, source_id, pts_us);
}

inline Samples Joined(const std::vector<std::shared_ptr<wend::WENDAudioFrame>>& frames) {
  Samples all;
  for (const auto& block : frames) {
    all.insert(all.end(), block->frame->samples().begin(), block->frame->samples().end());
  }
  return all;
}

inline void WriteWav(const std::string& path, std::span<const int16_t> samples,
                     platform::PcmFormat format) {
  // ASSERT_TRUE leaves only this helper, which must return void for it; the calling test carries
  // on after a failure.
  ASSERT_TRUE(platform::WavWriter::Create(path, format)->Write(samples));
}

// A micro core under a manual clock, and a probe to link plugins to.
class PluginFixture : public testing::Test {
 protected:
  // The body runs before any member is destroyed, so plugins are uninitialised while the core, the
  // clock and the directory still exist.
  ~PluginFixture() override {
    for (const auto& plugin : plugins_) plugin->CommonUninit();
  }

  // The plugin keeps a pointer to the fixture's core. It is recorded only after its
  // initialisation, and from then on Settle and the destructor reach it.
  template <typename Plugin, typename... Arguments>
  std::shared_ptr<Plugin> Add(int id, Arguments... arguments) {
    const auto plugin = std::make_shared<Plugin>(&core_, id, arguments...);
    plugin->CommonInit();
    plugins_.push_back(plugin);
    return plugin;
  }

  // Lets every plugin finish what it has been sent, the first added first.
  void Settle() {
    // One pass in the order of adding. Add sources before the plugins they feed, so that what a
    // flush sends on is waited for further down the list.
    for (const auto& plugin : plugins_) plugin->GetTaskQueue()->Flush(true, true);
  }

  std::shared_ptr<ProbePlugin> ProbeBehind(const std::shared_ptr<avcore::PluginInterface>& source) {
    // With two plugins added, the probe gets id 102. The list grows with each plugin, so probes
    // get different ids; a test's own ids should stay clear of them.
    const auto probe = Add<ProbePlugin>(100 + static_cast<int>(plugins_.size()));
    core_.LinkSourceDest(source, probe);
    Settle();
    return probe;
  }

  ManualClock clock_;
  TempDir dir_;
  avcore::MicroCoreHandler core_;
  EventRecorder events_{core_};

 private:
  // Declared last and so destroyed first: the fixture lets go of its plugins before the core they
  // point to goes.
  std::vector<std::shared_ptr<avcore::PluginInterface>> plugins_;
};

}  // namespace nexo::test
