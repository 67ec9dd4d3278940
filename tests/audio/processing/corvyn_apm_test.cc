/*
 * Drives a whole CorvynAP from outside: Init sets channels and rates, SetParameter switches
 * stages, and ProcessCaptureAudio turns input blocks into output. Results are judged by level, by
 * the largest step between neighbouring samples, by exact comparison, by captured log lines and by
 * dump files. Many tests go through Process, which suits only equal input and output rates and
 * whole frames; the tests of queueing and rate conversion call ProcessCaptureAudio themselves and
 * gather what comes back.
 */
#include "audio/processing/corvyn_apm.h"

#include <gmock/gmock.h>

#include <cstring>

#include "audio/processing/debug/pcm_dump.h"
#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/signals.h"
#include "support/files.h"

namespace corvyn_apm {
namespace {

using namespace nexo::test;
using testing::ElementsAre;

constexpr ApmModules kAllModules = {true, true, true, true};
constexpr int kRates[] = {8000, 16000, 22050, 24000, 32000, 44100, 48000};

// A hundredth of 22050 is 220.5, not a whole number, so that rate uses 20 ms, 441 samples. The
// others use 10 ms, such as 80 samples at 8000.
size_t FrameLength(int rate) { return static_cast<size_t>(rate == 22050 ? 441 : rate / 100); }

// In place, and expecting as many samples back as went in.
Pcm Process(CorvynAP& apm, Pcm samples, size_t block_length) {
  // Samples that do not fill a last block are dropped, so the result can be shorter than the
  // input. Exact comparisons with the input therefore need whole blocks.
  samples.resize(samples.size() - samples.size() % block_length);
  for (size_t i = 0; i < samples.size(); i += block_length) {
    const auto block = std::span(samples).subspan(i, block_length);
    size_t count = 0;
    if (apm.ProcessCaptureAudio(block, block, count) != kApmOk || count != block_length) {
      ADD_FAILURE() << "the block at " << i << " gave " << count << " samples";
      break;
    }
  }
  return samples;
}

Pcm ReadDump(const char* name) {
  const std::vector<uint8_t> bytes = ReadBytes(DumpPath(name));
  Pcm samples(bytes.size() / 2);
  // An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), 2 * samples.size());
  return samples;
}

class ApmTest : public testing::Test {
 protected:
  // A fresh fixture is built for each test, so the counts cover the lines of that test alone.
  ApmLogCapture log_;
};

TEST_F(ApmTest, LiftsQuietSpeechAtEveryRate) {
  for (const int rate : kRates) {
    SCOPED_TRACE(rate);
    CorvynAP apm(kPusherModules);
    ASSERT_EQ(SetUpAsPusher(apm, 1, rate), kApmOk);
    const Pcm speech = Speech(-25, 4, rate);
    const double gain = RmsDb(Process(apm, speech, FrameLength(rate))) - RmsDb(speech);
    RecordProperty("gain_db_" + std::to_string(rate), std::to_string(gain));
    EXPECT_GT(gain, 5);
  }
}

TEST_F(ApmTest, LowersSteadyNoiseAndKeepsSpeech) {
  for (const int rate : {8000, 16000, 48000}) {
    SCOPED_TRACE(rate);
    CorvynAP apm(kPusherModules);
    ASSERT_EQ(SetUpAsPusher(apm, 1, rate), kApmOk);
    // With gain control on, the level change would mix its gain with the suppression that is to be
    // measured.
    ASSERT_EQ(apm.SetParameter(ApmParameter::kGainControl, 0), kApmOk);
    const Pcm noise = WhiteNoise(-45, 6, rate);
    // Only the sixth second is measured, which leaves the suppressor five seconds to adapt. The
    // same object then gets speech in the same noise, so the loss is that of a settled suppressor.
    const double reduction =
        -45 - RmsDb(Seconds(Process(apm, noise, FrameLength(rate)), 5, 6, rate));
    const Pcm speech = Speech(-8, 6, rate);
    const double loss =
        RmsDb(speech) - RmsDb(Process(apm, Mixed(speech, noise), FrameLength(rate)));
    RecordProperty("noise_db_" + std::to_string(rate), std::to_string(reduction));
    RecordProperty("loss_db_" + std::to_string(rate), std::to_string(loss));
    EXPECT_GT(reduction, 10);
    EXPECT_LT(loss, 3);
  }
}

TEST_F(ApmTest, FullScaleInputNeverWraps) {
  for (const int rate : {8000, 32000, 48000}) {
    SCOPED_TRACE(rate);
    CorvynAP apm(kPusherModules);
    ASSERT_EQ(SetUpAsPusher(apm, 1, rate), kApmOk);
    // Quiet speech comes first so that the gain has reason to rise before the full-scale tone
    // arrives.
    Process(apm, Speech(-30, 1, rate), FrameLength(rate));
    const Pcm out = Process(apm, ToneAt(200, 0, 1, rate), FrameLength(rate));
    EXPECT_GT(RmsDb(out), -9);
    // At 8 kHz a full-scale 200 Hz sine moves by about 5100 at most between samples, and clipping
    // adds no jump. A wrap from one end of the range to the other would jump by about 65000.
    EXPECT_LT(LargestStep(out), 20000);
  }
}

// The limiter hears only the lowest band, so here it sees no reason to lower the gain.
TEST_F(ApmTest, LoudUpperBandSaturatesInsteadOfWrapping) {
  CorvynAP apm({.gain_control = true});
  ASSERT_EQ(apm.Init(1, 0, 48000, 48000, 48000), kApmOk);
  const Pcm tone = ToneAt(12100, -3, 1, 48000);
  EXPECT_GT(RmsDb(Process(apm, tone, 480)), RmsDb(tone) + 1);
}

TEST_F(ApmTest, EveryStageSurvivesSilenceAndExtremesInStereo) {
  for (const int rate : {8000, 22050, 48000}) {
    SCOPED_TRACE(rate);
    CorvynAP apm(kAllModules);
    ASSERT_EQ(apm.Init(2, 1, rate, rate, rate), kApmOk);
    const size_t block = 2 * FrameLength(rate);
    EXPECT_EQ(PeakAbs(Process(apm, Pcm(50 * block), block)), 0);
    // INT16_MIN has no positive counterpart in 16 bits, so it tests each place that negates a
    // sample or takes its magnitude.
    Process(apm, Pcm(20 * block, INT16_MIN), block);
    Process(apm, WhiteNoise(10, 0.5, rate), block);
    // Speech made at twice the rate has enough samples for two seconds of interleaved stereo. Its
    // level shows that the extremes before it have not left the stages stuck or muted.
    EXPECT_GT(RmsDb(Process(apm, Speech(-10, 2, 2 * rate), block)), -35);
  }
}

TEST_F(ApmTest, KeepsChannelsApartUnlessAskedToCopy) {
  const Pcm speech = Speech(-15, 1);
  Pcm stereo(2 * speech.size());
  JoinStereo(speech, Pcm(speech.size()), stereo);
  for (const int copy : {0, 1}) {
    CorvynAP apm(kPusherModules);
    ASSERT_EQ(SetUpAsPusher(apm, 2, 16000), kApmOk);
    apm.SetParameter(ApmParameter::kStereoCopy, copy);
    Pcm left(speech.size()), right(speech.size());
    SplitStereo(Process(apm, stereo, 320), left, right);
    EXPECT_GT(RmsDb(left), RmsDb(speech));
    // The silent right channel must stay exactly zero, or equal the processed left one when
    // copying is on.
    EXPECT_TRUE(right == (copy ? left : Pcm(speech.size())));
  }
}

TEST_F(ApmTest, RefusesUnsupportedFormatsAndThenProcessesNothing) {
  // The third case has both a bad rate and too many channels and must report the rate, so rates
  // are checked first. Zero channels pass the upper limit and fail only when gain control is set
  // up.
  const struct {
    int mic, ref, near, far, out, result;
    const char* line;
  } cases[] = {
      {1, 0, 11025, 8000, 8000, kApmUnsupportedRate, "[11025] is not supported for near"},
      {1, 0, 8000, 0, 8000, kApmUnsupportedRate, "[0] is not supported for far"},
      {3, 0, 8000, 8000, 96000, kApmUnsupportedRate, "[96000] is not supported for out"},
      {3, 0, 8000, 8000, 8000, kApmTooManyChannels, "not greater than 2"},
      {0, 0, 8000, 8000, 8000, kApmGainControlFailed, "AGC initialization fails"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CorvynAP apm(kPusherModules);
    // A successful setup comes first, so the refused Init must also end the working state it had.
    ASSERT_EQ(SetUpAsPusher(apm, 1, 16000), kApmOk);
    EXPECT_EQ(apm.Init(c.mic, c.ref, c.near, c.far, c.out), c.result);
    EXPECT_EQ(log_.Count(c.line), 1);
    Pcm block(160);
    // The 7 is a marker: a refused call must leave the count untouched.
    size_t count = 7;
    EXPECT_EQ(apm.ProcessCaptureAudio(block, block, count), kApmNotInitialized);
    EXPECT_EQ(count, 7u);
  }
}

TEST_F(ApmTest, RefusesBuffersThatAreMissingOrDoNotFit) {
  CorvynAP apm({});
  ASSERT_EQ(apm.Init(1, 0, 16000, 16000, 16000), kApmOk);
  Pcm frame(160), small(159), huge(60000);
  size_t count = 0;
  EXPECT_EQ(apm.ProcessCaptureAudio({}, frame, count), kApmMissingObject);
  EXPECT_EQ(apm.ProcessCaptureAudio(frame, small, count), kApmProcessingFailed);
  EXPECT_EQ(apm.ProcessCaptureAudio(huge, huge, count), kApmProcessingFailed);
}

TEST_F(ApmTest, QueuesBlocksOfOtherLengthsWithoutLosingASample) {
  CorvynAP apm({});
  ASSERT_EQ(apm.Init(1, 0, 16000, 16000, 16000), kApmOk);
  // These 2400 samples make ten blocks of one and a half frames. After the first block only one
  // frame of 160 is ready, too few for 240, so the call returns a count of 0 and zeroes the block.
  // The second completes three frames, and from then on 240 come back each time.
  const Pcm in = WhiteNoise(-20, 0.15);
  Pcm out, block(240, 1);
  for (size_t i = 0; i < in.size(); i += block.size()) {
    size_t count = 0;
    ASSERT_EQ(apm.ProcessCaptureAudio(std::span(in).subspan(i, 240), block, count), kApmOk);
    ASSERT_EQ(count, i == 0 ? 0u : 240u);
    ASSERT_TRUE(count != 0 || block == Pcm(240));
    out.insert(out.end(), block.begin(), block.begin() + static_cast<int>(count));
  }
  // Only the 2160 samples returned are compared; the last 240 are still queued.
  EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
}

TEST_F(ApmTest, ConvertsBetweenRates) {
  const struct {
    int near, out;
    size_t block;
  } cases[] = {{48000, 22050, 960}, {48000, 16000, 100}, {8000, 44100, 80}, {22050, 8000, 441}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.near << " to " << c.out);
    CorvynAP apm({});
    ASSERT_EQ(apm.Init(1, 0, c.near, c.near, c.out), kApmOk);
    const Pcm in = ToneAt(500, -10, 1, c.near);
    Pcm out, block(960);
    for (size_t i = 0; i < in.size(); i += c.block) {
      size_t count = 0;
      ASSERT_EQ(apm.ProcessCaptureAudio(std::span(in).subspan(i, c.block), block, count), kApmOk);
      out.insert(out.end(), block.begin(), block.begin() + static_cast<int>(count));
    }
    EXPECT_NEAR(static_cast<double>(out.size()), c.out, c.out / 50.0);  // The rest is queued.
    EXPECT_NEAR(RmsDb(out), RmsDb(in), 0.5);
    // The limit is taken from the same tone at the output rate, because a lower rate means larger
    // steps. A gap or click where blocks join would exceed it.
    EXPECT_LT(LargestStep(out), 1.3 * LargestStep(ToneAt(500, -10, 1, c.out)));
  }
}

TEST_F(ApmTest, ExternalSuppressionOverridesTheSwitch) {
  CorvynAP apm({.noise_suppression = true});
  ASSERT_EQ(apm.Init(1, 0, 16000, 16000, 16000), kApmOk);
  const Pcm noise = WhiteNoise(-40, 0.1);
  const auto suppresses_after = [&](ApmParameter id, int value) {
    EXPECT_EQ(apm.SetParameter(id, value), kApmOk);
    return Process(apm, noise, 160) != noise;
  };
  // The calls build on each other. Ending external suppression brings back a stage that was on
  // before, but a switch-on requested meanwhile returns kApmOk and has no lasting effect: the
  // stage stays off until it is requested again.
  EXPECT_FALSE(suppresses_after(ApmParameter::kExternalSuppression, 1));
  EXPECT_TRUE(suppresses_after(ApmParameter::kExternalSuppression, 0));
  EXPECT_FALSE(suppresses_after(ApmParameter::kExternalSuppression, 1));
  EXPECT_FALSE(suppresses_after(ApmParameter::kNoiseSuppression, 1));
  EXPECT_FALSE(suppresses_after(ApmParameter::kExternalSuppression, 0));
  EXPECT_TRUE(suppresses_after(ApmParameter::kNoiseSuppression, 1));
}

TEST_F(ApmTest, PassesOnRefusalsAndKeepsRunning) {
  CorvynAP apm(kPusherModules);
  ASSERT_EQ(SetUpAsPusher(apm, 1, 16000), kApmOk);
  EXPECT_EQ(apm.SetParameter(ApmConfig{.gain_control = true}), kApmMissingObject);
  // Parameter 102 accepts 9 without a log line before 101 is switched on; afterwards 7 and -1 are
  // refused and the value stays 2. The unknown id 308 is logged but still returns 0. Audio runs
  // after each step to show that a refusal leaves the object usable.
  const struct {
    int id, value, result;
  } steps[] = {{308, 1, 0},  {102, 9, 0}, {101, 1, 0},  {102, 7, 12004}, {102, -1, 12004},
               {102, 5, 0},  {201, 1, 0}, {202, 4, -1}, {303, 32, -1},   {303, 31, 0},
               {306, -3, 0}, {205, 1, 0}, {403, 0, 0},  {403, 5, 0}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.id);
    EXPECT_EQ(apm.SetParameter(static_cast<ApmParameter>(step.id), step.value), step.result);
    Process(apm, WhiteNoise(-30, 0.03), 160);
  }
  EXPECT_EQ(log_.Count("Check the params ID, 308 is not supported!"), 1);
  EXPECT_EQ(log_.Count("nlpmode 9"), 0);
  EXPECT_EQ(log_.Count("is not supported, keeping 2"), 2);
  EXPECT_EQ(apm.SetParameter(ApmConfig{true, true, true}), kApmOk);
}

TEST_F(ApmTest, StagesThatWereOffDuringInitFollowTheNewFormat) {
  CorvynAP apm(kAllModules);
  ASSERT_EQ(apm.Init(1, 1, 8000, 8000, 8000), kApmOk);
  const auto switch_all = [&](int on) {
    for (const int id : {101, 201, 401}) {
      EXPECT_EQ(apm.SetParameter(static_cast<ApmParameter>(id), on), kApmOk);
    }
  };
  switch_all(0);
  ASSERT_EQ(apm.Init(2, 1, 48000, 48000, 48000), kApmOk);
  switch_all(1);
  // A stage still set up for 8 kHz mono would now meet blocks of 480 stereo pairs.
  Process(apm, WhiteNoise(-30, 0.1, 48000), 960);
}

TEST_F(ApmTest, ReportsHowlingEveryFourSecondsAndStatusEveryFive) {
  CorvynAP apm({.echo_cancellation = true, .howling_detection = true});
  ASSERT_EQ(apm.Init(1, 1, 16000, 16000, 16000), kApmOk);
  apm.SetParameter(ApmParameter::kHowlingWorkMode, 1);
  Process(apm, ToneAt(1000, -20, 7), 160);
  // In seven seconds there is room for a first report and one four seconds later, but not for a
  // third. The status lines below are due once, as a second set would need ten seconds.
  EXPECT_EQ(log_.Count("howling happened"), 2);
  for (const char* line :
       {"Params::", "aec info - ", "corvyn agc status, cost", "Howling info - "}) {
    EXPECT_EQ(log_.Count(line), 1) << line;
  }
}

TEST_F(ApmTest, DumpsSoundAndCalls) {
  const Pcm in = WhiteNoise(-30, 0.02, 32000);
  Pcm out;
  {
    CorvynAP apm({.echo_cancellation = true, .gain_control = true});
    apm.SetParameter(ApmParameter::kDumps, 1);
    ASSERT_EQ(apm.Init(1, 0, 32000, 16000, 32000), kApmOk);
    for (int i = 0; i < 2; ++i) {
      apm.SetParameter(ApmParameter::kMicLevel, 99);
      apm.SetParameter(ApmParameter::kEchoDump, 1);
    }
    // The closing brace after this destroys the object, so its last record is written before the
    // dumps are read.
    out = Process(apm, in, 320);
  }
  EXPECT_EQ(ReadDump("apm_near.pcm"), in);
  EXPECT_EQ(ReadDump("apm_out.pcm"), out);
  EXPECT_EQ(ReadDump("apm_ans_out.pcm").size(), in.size());
  EXPECT_EQ(ReadDump("apm_agc_digital_gain.pcm"), Pcm(in.size(), 10000));
  // Calls are logged as numbers: a parameter as its id and value, Init as 2 with the channels and
  // the rates divided by ten (32000 becomes 3200), each block as 5 and its 320 samples, and the
  // end as 3. The repeated microphone level appears twice, the repeated echo dump switch once.
  EXPECT_THAT(ReadDump("apm_meta_info.pcm"), ElementsAre(502, 1, 2, 1, 0, 3200, 1600, 3200, 307, 99,
                                                         107, 1, 307, 99, 5, 320, 5, 320, 3));
  EXPECT_EQ(ReadDump("near_outer_0.pcm").size(), in.size() / 2);
  EXPECT_THAT(ReadDump("aec_info_0.log"), ElementsAre(2, 2));
}

}  // namespace
}  // namespace corvyn_apm
