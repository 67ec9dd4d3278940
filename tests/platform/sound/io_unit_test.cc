#include "platform/sound/io_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <numeric>

#include "platform/sound/sound_port.h"
#include "platform/sound/wav_reader.h"
#include "platform/sound/wav_writer.h"
#include "support/alsa_config.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/tones.h"

namespace platform {
namespace {

using namespace nexo::test;

constexpr PcmFormat kMono{48000, 1};

std::vector<int16_t> Ramp(size_t count) {
  std::vector<int16_t> ramp(count);
  std::iota(ramp.begin(), ramp.end(), 1);
  return ramp;
}

// Keeps what is recorded and plays it straight back.
class Loopback : public IoUnit::Client {
 public:
  Loopback(std::unique_ptr<SoundSource> source, std::unique_ptr<SoundSink> sink)
      : source_(std::move(source)), sink_(std::move(sink)) {}
  Loopback(const std::string& input, const std::string& output)
      : Loopback(MakeSoundSource(input), MakeSoundSink(output)) {}
  ~Loopback() override { unit.reset(); }

  // Each run has a unit of its own on the same ports.
  void Run(ManualClock& clock, int ms, PcmFormat format = kMono) {
    Start(format);
    clock.AdvanceMs(ms);
    ASSERT_TRUE(clock.WaitForSleepers());
    unit->Stop();
    unit.reset();
  }

  SoundStatus Open() {
    unit = std::make_unique<IoUnit>(source_.get(), *sink_, *this);
    return unit->Open();
  }

  void Start(PcmFormat format) {
    channels_ = format.channels;
    ASSERT_EQ(Open().description, "");
    ASSERT_EQ(unit->Initialize(format, format).description, "");
    ASSERT_EQ(unit->Start().description, "");
  }

  void OnInputAvailable(const IoCycle& cycle) override {
    recorded.resize(recorded.size() + cycle.frames * channels_);
    EXPECT_TRUE(unit->Render(std::span(recorded).last(cycle.frames * channels_)).ok());
  }

  void OnOutputNeeded(const IoCycle&, std::span<int16_t> samples) override {
    std::ranges::copy(std::span(recorded).last(samples.size()), samples.begin());
    ++cycles;
  }

  std::unique_ptr<IoUnit> unit;
  std::vector<int16_t> recorded;
  std::atomic<int> cycles = 0;

 private:
  std::unique_ptr<SoundSource> source_;
  std::unique_ptr<SoundSink> sink_;
  size_t channels_ = 1;
};

class IoUnitTest : public testing::Test {
 protected:
  ManualClock clock_;
  TempDir dir_;
};

TEST_F(IoUnitTest, FilesLoopAndGoOnAcrossUnits) {
  WavWriter::Create(dir_.File("in.wav"), kMono)->Write(Ramp(1001));
  Loopback loop(dir_.File("in.wav"), dir_.File("out.wav"));
  loop.Run(clock_, 119);
  loop.Run(clock_, 100);

  ASSERT_EQ(loop.recorded.size(), 9600u);
  for (size_t i = 0; i < loop.recorded.size(); ++i) ASSERT_EQ(loop.recorded[i], i % 1001 + 1);
  std::vector<int16_t> played(20000);
  played.resize(WavReader::Open(dir_.File("out.wav"))->Read(played));
  EXPECT_EQ(played, loop.recorded);
}

TEST_F(IoUnitTest, FilesAreConvertedWithoutABreakAtTheLoop) {
  WavWriter::Create(dir_.File("in.wav"), {44100, 1})->Write(Tone(1000, 44100, 4410));
  Loopback loop(dir_.File("in.wav"), dir_.File("out.wav"));
  loop.Run(clock_, 500);
  const ToneFit fit = FitTone(std::span(loop.recorded).subspan(480), 1000, 48000);
  EXPECT_NEAR(fit.amplitude, 10000, 10);
  EXPECT_LT(fit.worst_error, 5);

  loop.Run(clock_, 500, {16000, 2});
  const auto played = WavReader::Open(dir_.File("out.wav"));
  EXPECT_EQ(played->format(), kMono);
  EXPECT_NEAR(played->frame_count(), 48000, 100);
}

TEST_F(IoUnitTest, ToneBeepsAtEachWholeSecondOfTheWallClock) {
  clock_.SetWallMicros(1'700'000'000'630'000);
  Loopback loop("tone", "null");
  loop.Run(clock_, 2000);
  ASSERT_EQ(loop.recorded.size(), 96000u);
  for (size_t ms = 0; ms < 2000; ms += 10) {
    const auto slice = std::span(loop.recorded).subspan(ms * 48, 480);
    EXPECT_EQ(std::ranges::max(slice) > 8000, (ms + 630) % 1000 < 100) << ms;
  }
  const ToneFit steady = FitTone(std::span(loop.recorded).first(4800 * 3), 440, 48000);
  EXPECT_GT(steady.amplitude, 1000);
  EXPECT_LT(steady.worst_error, 1);
}

TEST_F(IoUnitTest, DrivesAlsaAndPacesItsFileDevice) {
  const std::vector<int16_t> ramp = Ramp(19200);
  const std::string bytes(reinterpret_cast<const char*>(ramp.data()), ramp.size() * 2);
  WriteText(dir_.File("in.raw"), bytes);
  WriteAlsaConfig("pcm.microphone { type file slave.pcm null file /dev/null infile \"" +
                  dir_.File("in.raw") + "\" }");

  Loopback loop("alsa:microphone", "alsa:file:'" + dir_.File("out.raw") + "',raw");
  loop.Run(clock_, 200, {48000, 2});
  EXPECT_EQ(loop.recorded, ramp);
  EXPECT_TRUE(ReadText(dir_.File("out.raw")) == bytes);
}

TEST_F(IoUnitTest, PacesAlsaNullDeviceEvenBehindAConverter) {
  WriteAlsaConfig("pcm.converted { type plug slave { pcm null rate 44100 channels 2 } }");
  for (const char* name : {"alsa:null", "alsa:converted"}) {
    Loopback loop(name, name);
    loop.Start(kMono);
    for (int run = 1; run <= 2; ++run) {
      clock_.AdvanceMs(1000);
      ASSERT_TRUE(clock_.WaitForSleepers());
      EXPECT_EQ(loop.cycles, 50 * run) << name;
      loop.unit->Stop();
      ASSERT_TRUE(loop.unit->Start().ok());
    }
  }
}

TEST_F(IoUnitTest, ADeviceThatKeepsTimeIsNotPacedByTheClock) {
  struct Card : SoundSource {
    bool Read(std::span<int16_t>, int64_t) override { return ++reads <= 100; }
    bool KeepsTime() const override { return reads <= 100; }
    int reads = 0;
  };
  Loopback loop(std::make_unique<Card>(), MakeSoundSink("null"));
  loop.Run(clock_, 0);  // Ends when the card has failed and the clock has taken over.
  EXPECT_EQ(loop.recorded.size(), 100u * 960);
}

TEST_F(IoUnitTest, AMissingDeviceFailsToOpen) {
  WriteText(dir_.File("corrupt.wav"), "RIFF");
  ASSERT_EQ(mkfifo(dir_.File("fifo.wav").c_str(), 0600), 0);
  WavWriter::Create(dir_.File("empty.wav"), kMono);
  const std::pair<std::string, std::string> cases[] = {
      {"", "null"},
      {"null", "null"},
      {"alsa:no_such_card", "null"},
      {dir_.File("missing.wav"), "null"},
      {dir_.File("corrupt.wav"), "null"},
      {dir_.File("empty.wav"), "null"},
      {"tone", "tone"},
      {"tone", "alsa:no_such_card"},
      {"tone", dir_.File("missing/out.wav")},
      // Not waited on for a writer or a reader.
      {dir_.File("fifo.wav"), "null"},
      {"tone", dir_.File("fifo.wav")},
  };
  for (const auto& [input, output] : cases) {
    Loopback loop(input, output);
    EXPECT_EQ(loop.Open().code, SoundStatus::kNoSuchDevice) << input << " " << output;
    EXPECT_FALSE(loop.unit->Initialize(kMono, kMono).ok());
    EXPECT_FALSE(loop.unit->Start().ok());
  }
}

// A sound file that gives nothing says why, which before it did not: a file without samples, a
// missing one, one that is no WAV file.
TEST_F(IoUnitTest, ASoundFileThatCannotBeReadSaysWhy) {
  WriteText(dir_.File("corrupt.wav"), "RIFF");
  WavWriter::Create(dir_.File("empty.wav"), kMono);
  ASSERT_EQ(mkfifo(dir_.File("fifo.wav").c_str(), 0600), 0);  // Not waited on for a writer.
  const std::pair<std::string, std::string> cases[] = {
      {dir_.File("fifo.wav"), "it is not a regular file."},
      {dir_.File("empty.wav"), "it holds no samples."},
      {dir_.File("missing.wav"), "there is no such file."},
      {dir_.File("corrupt.wav"), "it is no WAV file of PCM or floating-point samples"},
  };
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path);
    const SoundStatus status = MakeSoundSource(path)->Open();
    EXPECT_EQ(status.code, SoundStatus::kNoSuchDevice);
    EXPECT_TRUE(status.description.starts_with("Cannot read sound from \"" + path + "\": "))
        << status.description;
    EXPECT_NE(status.description.find(why), std::string::npos) << status.description;
  }
}

// A microphone file emptied while it is read falls silent and says so, once, where before it said
// nothing; filled again, its sound goes on, and that is said too.
TEST_F(IoUnitTest, AMicrophoneFileEmptiedWhileReadSaysSoOnceAndGoesOnWhenFilledAgain) {
  const LogCapture log;
  const std::string path = dir_.File("in.wav");
  WavWriter::Create(path, kMono)->Write(Ramp(1001));
  const std::string whole = ReadText(path);
  const std::unique_ptr<SoundSource> source = MakeSoundSource(path);
  ASSERT_TRUE(source->Open().ok());
  ASSERT_TRUE(source->Configure(kMono, 480).ok());
  std::vector<int16_t> block(480);
  ASSERT_TRUE(source->Read(block, 0));
  EXPECT_EQ(block[0], 1);

  std::filesystem::resize_file(path, 0);
  int delivered = 0;
  for (int i = 0; i < 10; ++i) delivered += source->Read(block, 0);
  EXPECT_LE(delivered, 2);  // What was read before the file was emptied.
  EXPECT_FALSE(source->Read(block, 0));
  EXPECT_EQ(log.Count("microphone file " + path +
                      ": it holds no samples any more, or they cannot be read."),
            1);
  EXPECT_FALSE(log.Contains("its sound goes on"));

  std::ofstream(path, std::ios::binary) << whole;  // In place, as a user's editor might.
  ASSERT_TRUE(source->Read(block, 0));
  // After what was held back when the file was emptied, it plays again from its start.
  const auto start = std::ranges::find(block, 1);
  ASSERT_NE(start, block.end());
  EXPECT_TRUE(std::equal(start, block.end(), Ramp(block.end() - start).begin()));
  EXPECT_EQ(log.Count("microphone file " + path + ": its sound goes on"), 1);
  EXPECT_EQ(log.Count("it holds no samples any more"), 1);
}

// A microphone file cut short while it is read, but not emptied, plays what is left over and
// over; before, it did so without a word. Said once, however often it repeats, and again only
// after the file has played whole once more.
TEST_F(IoUnitTest, AMicrophoneFileCutShortWhileReadSaysSoOnceAndLoopsWhatIsLeft) {
  const LogCapture log;
  const std::string path = dir_.File("in.wav");
  constexpr size_t kFrames = 1001, kLeft = 300;
  WavWriter::Create(path, kMono)->Write(Ramp(kFrames));
  const std::string whole = ReadText(path);
  const size_t header = whole.size() - kFrames * sizeof(int16_t);
  const std::unique_ptr<SoundSource> source = MakeSoundSource(path);
  ASSERT_TRUE(source->Open().ok());
  ASSERT_TRUE(source->Configure(kMono, 480).ok());
  std::vector<int16_t> block(480);
  ASSERT_TRUE(source->Read(block, 0));

  const std::string cut = "microphone file " + path + ": it was cut short while it was read";
  std::filesystem::resize_file(path, header + kLeft * sizeof(int16_t));
  std::vector<int16_t> heard;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(source->Read(block, 0));
    heard.insert(heard.end(), block.begin(), block.end());
  }
  EXPECT_EQ(log.Count(cut), 1);
  EXPECT_EQ(log.Count("ends after 300 of its 1001 frames"), 1);
  EXPECT_FALSE(log.Contains("holds no samples any more"));
  // After what was held back, the 300 frames that are left, again and again.
  const auto start = std::ranges::search(heard, Ramp(kLeft)).begin();
  ASSERT_NE(start, heard.end());
  for (auto at = start; heard.end() - at >= static_cast<std::ptrdiff_t>(kLeft); at += kLeft) {
    ASSERT_TRUE(std::equal(at, at + kLeft, Ramp(kLeft).begin())) << at - heard.begin();
  }

  // Whole again, it plays to its end without a word; cut again, that is said again.
  std::ofstream(path, std::ios::binary) << whole;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(source->Read(block, 0));
  EXPECT_EQ(log.Count(cut), 1);
  std::filesystem::resize_file(path, header + kLeft * sizeof(int16_t));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(source->Read(block, 0));
  EXPECT_EQ(log.Count(cut), 2);
}

// What a user is told names the device and the cause.
TEST_F(IoUnitTest, AnAlsaDeviceThatCannotBeOpenedSaysWhy) {
  WriteAlsaConfig(
      "pcm.speaker { type asym playback.pcm null }\n"
      "pcm.microphone { type asym capture.pcm null }");
  EXPECT_EQ(MakeSoundSource("alsa:no_such_card")->Open().description,
            "ALSA device \"no_such_card\": no such device");
  EXPECT_EQ(MakeSoundSource("alsa:speaker")->Open().description,
            "ALSA device \"speaker\": not a capture device");
  EXPECT_EQ(MakeSoundSink("alsa:microphone")->Open().description,
            "ALSA device \"microphone\": not a playback device");
  EXPECT_TRUE(MakeSoundSource("alsa:microphone")->Open().ok());
}

}  // namespace
}  // namespace platform
