// What becomes of the picture, as the server records it.

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <span>

#include "e2e/faulty_server.h"
#include "e2e/push_fixture.h"
#include "support/tools.h"

namespace nexo::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

// Fractions of the picture: the left and top edges, then the width and height.
constexpr NexoRect kTopLeft = {0, 0, 0.5f, 0.5f};
constexpr NexoRect kBottomRight = {0.5f, 0.5f, 0.5f, 0.5f};

double Psnr(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  double squares = 1;
  for (size_t i = 0; i < a.size(); ++i) squares += (a[i] - b[i]) * (a[i] - b[i]);
  return 10 * std::log10(255.0 * 255 * a.size() / squares);
}

// The chart has red and green above blue and yellow, which a story names "RGBY", quarter by
// quarter from the top left; mirrored, it reads "GRYB". A test that wants another source puts it
// into `config_` before it initialises the pusher.
class PictureTest : public PushTest {
 protected:
  PictureTest() { config_.frontCamera = CameraShowing(Chart(kWidth, kHeight)); }

  std::vector<uint8_t> RawChart(const std::string& pixel_format, int width = kWidth,
                                int height = kHeight) {
    return Convert(Chart(width, height), {"-pix_fmt", pixel_format, "-f", "rawvideo"},
                   dir_.File("chart"));
  }

  // Whether a picture of the recording under way, as far as the server has written it, is
  // described as `scene`. Its last picture may be cut short: ffmpeg's complaint of it is no fault.
  bool RecordedSoFar(const std::function<std::string(const NexoImage&)>& describe,
                     const std::string& scene) {
    const std::vector<std::string> recordings = server_.Recordings();
    // Callers poll this, so having no recording yet means "not so far" and is no failure.
    if (recordings.empty()) return false;
    // Scaled to one size, a picture takes 4 * 160 * 96 = 61440 bytes whatever size the stream had,
    // so the output can be cut up by counting.
    const ProcessResult decoded = Ffmpeg(
        {"-i", recordings.back(), "-an", "-fps_mode", "passthrough", "-pix_fmt", "rgba", "-s",
         std::to_string(kWidth) + "x" + std::to_string(kHeight), "-f", "rawvideo", "-"});
    constexpr size_t kBytes = 4 * kWidth * kHeight;
    // Looks at whole pictures alone: of 150000 bytes it takes those at 0 and 61440, and leaves the
    // rest.
    for (size_t at = 0; at + kBytes <= decoded.out.size(); at += kBytes) {
      const NexoImage picture = {
          kWidth, kHeight, {decoded.out.begin() + at, decoded.out.begin() + at + kBytes}};
      if (describe(picture) == scene) return true;
    }
    return false;
  }

  // Replaces the pusher with one that pushes the application's own encoded pictures to `stream`.
  void PushEncoded(const std::string& stream) {
    // The new pusher has no listener attached, so `listener_` hears nothing of this push. A failed
    // assertion in here returns from this method alone, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    pusher_ = std::make_unique<NexoLivePusher>();
    config_.externMainStream = config_.externVideoEncoded = true;
    ASSERT_OK(pusher_->initWithConfig(config_));
    ASSERT_OK(pusher_->startPush(server_.Url(stream)));
  }
};

// The pictures of a recording of video alone as the pusher sent them: NAL units behind their
// lengths, and whether each is a key frame. An FLV packet's position is that of its tag: 11 bytes
// of header and 5 of video header follow.
struct SentPicture {
  std::vector<uint8_t> data;
  bool key_frame;
};

std::vector<SentPicture> SentPictures(const Recording& recording) {
  const std::vector<uint8_t> file = ReadBytes(recording.path());
  const std::vector<std::string> fields = recording.Probe("packet=size,pos,flags");
  std::vector<SentPicture> pictures;
  // The probe gives a flat list with three fields to a packet: size, position, flags. ffprobe
  // prints fields in its own order whatever the request says, so a further field may shift these
  // indices.
  for (size_t i = 0; i + 3 <= fields.size(); i += 3) {
    const auto data =
        std::span(file).subspan(std::stoul(fields[i + 1]) + 16, std::stoul(fields[i]));
    // ffprobe's flags begin with K for a key frame.
    pictures.push_back({{data.begin(), data.end()}, fields[i + 2][0] == 'K'});
  }
  return pictures;
}

// A second of the real clip, made small, with read speech.
class RealMediaTest : public PushTest {
 protected:
  static constexpr int kClipWidth = 256;
  static constexpr int kClipHeight = 144;
  static constexpr int kFrames = 20;
  static constexpr size_t kLumaBytes = kClipWidth * kClipHeight;
  // The two chroma planes of 4:2:0 add half the luma again: 36864 + 18432 = 55296 bytes.
  static constexpr size_t kFrameBytes = kLumaBytes * 3 / 2;

  // The clip is written to the camera's path and then read back from it, so `clip_` holds the very
  // pictures that the camera plays, after scaling. The literals "20" and "256x144" must agree with
  // the constants above, by which ClipFrame cuts `clip_` up.
  RealMediaTest() {
    config_.frontCamera = dir_.File("clip.y4m");
    config_.microphone = SpeechPath();
    config_.width = kClipWidth;
    config_.height = kClipHeight;
    config_.enableNarrowbandAndHDForScreenPusher = false;
    Ffmpeg({"-i", RealClipPath(), "-frames:v", "20", "-s", "256x144", config_.frontCamera});
    clip_ = Recording(config_.frontCamera).RawVideo("yuv420p");
  }

  // Wraps around, so a feeder may count on without end: index 45 gives frame 5.
  std::span<const uint8_t> ClipFrame(int index) const {
    return std::span(clip_).subspan(index % kFrames * kFrameBytes, kFrameBytes);
  }

  // Expects a push under way, and ends it. Once enough pictures and sound have been sent, it pairs
  // each recorded picture with the most similar one of the clip and averages the likeness.
  void ExpectTheClipAndSpeech() {
    AwaitPictures(kFrames);
    // Waiting for a loud moment, and then for more sound to be sent, takes the recording past a
    // quiet start; the check for a peak above 1000 depends on that.
    ASSERT_TRUE(WaitUntil([&] { return Stats().audioMixVolume > 2000; }));
    AwaitSound();
    const Recording recording = Finish();
    EXPECT_THAT(recording.Probe("stream=codec_name"), testing::UnorderedElementsAre("h264", "aac"));
    EXPECT_GT(std::ranges::max(recording.Sound()), 1000);

    // Which of the clip's pictures arrived depends on the load; each must be one of them.
    const std::vector<uint8_t> video = recording.RawVideo("yuv420p");
    const size_t count = video.size() / kFrameBytes;
    ASSERT_GE(count, kFrames);
    double luma = 0;
    double chroma = 0;
    for (size_t i = 0; i < count; ++i) {
      const auto picture = std::span(video).subspan(i * kFrameBytes, kFrameBytes);
      std::pair<double, int> best;
      for (int source = 0; source < kFrames; ++source) {
        // Pairs compare by their first member, so the greatest is the one with the highest luma
        // PSNR, and it carries the index of its source along. The chroma below is held against
        // that same source, not against a best match of its own.
        best = std::max(best, {Psnr(picture.first(kLumaBytes), ClipFrame(source)), source});
      }
      luma += best.first / count;
      chroma +=
          Psnr(picture.subspan(kLumaBytes), ClipFrame(best.second).subspan(kLumaBytes)) / count;
    }
    RecordProperty("psnr", std::to_string(luma) + " " + std::to_string(chroma));
    EXPECT_GT(luma, 34);
    EXPECT_GT(chroma, 37);
  }

  std::vector<uint8_t> clip_;
};

TEST_F(RealMediaTest, ArrivesFromTheDevices) {
  Push();
  ExpectTheClipAndSpeech();
  EXPECT_EQ(listener_->Count("FirstFramePushed"), 1);
}

// The file camera plays the clip as a camera that delivers NV12, whose pictures go through the
// renderer as they came.
TEST_F(RealMediaTest, ArrivesFromAnNv12Camera) {
  // Set before the push starts. A failed assertion in either helper returns from that helper
  // alone, so the variable is still removed below and does not reach later tests.
  setenv("NEXO_FILE_CAMERA_NV12", "1", 1);
  Push();
  ExpectTheClipAndSpeech();
  unsetenv("NEXO_FILE_CAMERA_NV12");
}

TEST_F(RealMediaTest, ArrivesFromTheApplication) {
  config_.externMainStream = true;
  const std::vector<int16_t> speech = SpeechSamples();
  Push();
  // Each tick sends one picture and a twentieth of a second of speech, which matches the period of
  // 50 ms. The speech starts over after 400 ticks, or 20 s, and must be at least that long. The
  // feeder runs on while the push is being stopped, so the results of its calls are not checked.
  const auto feeder = Every(50ms, [&](int index) {
    constexpr size_t kBlock = kSpeechSampleRate / 20;
    pusher_->sendVideoFrame({ClipFrame(index), kClipWidth, kClipHeight});
    pusher_->sendAudioFrame(
        {std::span(speech).subspan(index % 400 * kBlock, kBlock), kSpeechSampleRate});
  });
  ExpectTheClipAndSpeech();
}

TEST_F(PictureTest, EveryInputFormatArrivesUprightAndInItsColours) {
  const std::pair<NexoPixelFormat, const char*> formats[] = {{NexoPixelFormat::kI420, "yuv420p"},
                                                             {NexoPixelFormat::kNv12, "nv12"},
                                                             {NexoPixelFormat::kNv21, "nv21"},
                                                             {NexoPixelFormat::kBgra, "bgra"},
                                                             {NexoPixelFormat::kRgba, "rgba"}};
  config_.externMainStream = config_.videoOnly = true;
  // Each format runs twice, first without a preview and then with one: run 5 is formats[2], NV21,
  // with `rendered` true.
  for (int run = 0; run < 2 * std::ssize(formats); ++run) {
    const auto [format, name] = formats[run / 2];
    const bool rendered = run % 2 == 1;
    SCOPED_TRACE(testing::Message() << name << ", rendered " << rendered);
    config_.externVideoFormat = format;
    pusher_ = std::make_unique<NexoLivePusher>();
    ASSERT_OK(pusher_->initWithConfig(config_));
    if (rendered) {
      ASSERT_OK(pusher_->startPreview());
    }
    ASSERT_OK(pusher_->startPush(server_.Url(std::to_string(run))));

    // The last 16 columns stand for padding.
    const std::vector<uint8_t> raw = RawChart(name, kWidth + 16);
    // Bytes per pixel in the first plane, from which the stride follows. BGRA has 4, hence a
    // stride of 704. The 4:2:0 formats have 1.5 over all planes, which the integer division cuts
    // to 1, hence 176 for the luma.
    const int pixel_bytes = static_cast<int>(raw.size()) / ((kWidth + 16) * kHeight);
    NexoVideoFrame frame = {raw, kWidth, kHeight, (kWidth + 16) * pixel_bytes};
    // Being local to the loop, the feeder is joined at the end of each run, before the next run
    // replaces the `pusher_` that its thread uses.
    const auto feeder = Every(50ms, [&](int) { pusher_->sendVideoFrame(frame); });
    AwaitPictures();
    const Recording recording = Finish();
    EXPECT_THAT(recording.Probe("stream=codec_name"), ElementsAre("h264"));
    EXPECT_EQ(recording.Story(), "RGBY");
  }
}

// Each loan raises a count that the buffer's release callback lowers. Refused buffers are counted
// like accepted ones, so the final zero covers both.
TEST_F(PictureTest, LentPicturesAreTurnedScaledAndAllGivenBack) {
  constexpr int kSide = 64;
  const std::vector<uint8_t> bgra = RawChart("bgra", kSide, kSide);
  const std::vector<uint8_t> nv12 = Convert(
      Chart(kSide, kSide), {"-vf", "scale=out_range=full", "-pix_fmt", "nv12", "-f", "rawvideo"},
      dir_.File("chart"));
  // The interleaved chroma of NV12 begins after 64 * 64 = 4096 luma bytes and has the same stride
  // of 64. Turned by 90, the chart's RG over BY becomes BR over YG; turned by 270, it becomes GY
  // over RB.
  const NexoPixelBuffer buffers[] = {
      {NexoPixelFormat::kBgra, {{{bgra.data(), 4 * kSide}}}, kSide, kSide, /*rotation=*/90},
      {NexoPixelFormat::kBgra, {{{bgra.data(), 4 * kSide}}}, kSide, kSide},
      {NexoPixelFormat::kNv12,
       {{{nv12.data(), kSide}, {&nv12[kSide * kSide], kSide}}},
       kSide,
       kSide,
       270}};
  std::atomic<int> lent = 0;
  // The count goes up before the call, so a release during the call cannot take it below zero. The
  // buffer comes by value, so `release` is set on a copy and `buffers` stays as it is.
  const auto lend = [&](NexoPixelBuffer buffer) {
    ++lent;
    buffer.release = [&] { --lent; };
    return pusher_->sendPixelBuffer(buffer);
  };
  // Refused because the pusher has not been initialised yet.
  EXPECT_EQ(lend(buffers[0]).code, NexoErrorCode::kWrongState);

  config_.externMainStream = true;
  ASSERT_OK(pusher_->initWithConfig(config_));
  // One pusher makes both pushes without being initialised again, the second with a preview.
  for (const bool rendered : {false, true}) {
    if (rendered) {
      ASSERT_OK(pusher_->startPreview());
    }
    ASSERT_OK(pusher_->startPush(server_.Url(std::to_string(rendered))));
    // A buffer that has a size but no pixels.
    EXPECT_EQ(lend({.width = kWidth, .height = kHeight}).code, NexoErrorCode::kInvalidArgument);
    // A side of 1 was taken, and never reached the stream on the encoder's road.
    for (const auto& [width, height] :
         {std::pair(1, kSide), std::pair(kSide, 1), std::pair(1, 1)}) {
      EXPECT_EQ(lend({NexoPixelFormat::kBgra, {{{bgra.data(), 4 * kSide}}}, width, height}).code,
                NexoErrorCode::kInvalidArgument);
      EXPECT_EQ(lend({NexoPixelFormat::kNv12,
                      {{{nv12.data(), kSide}, {&nv12[kSide * kSide], kSide}}},
                      width,
                      height})
                    .code,
                NexoErrorCode::kInvalidArgument);
    }
    for (const NexoPixelBuffer& buffer : buffers) {
      // A late tick is skipped rather than caught up: pictures that follow each other within a
      // millisecond or two would share a time once the judge fits them to the stream's rate.
      auto last_lent = std::chrono::steady_clock::now() - 1s;
      const auto feeder = Every(50ms, [&](int) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_lent < 25ms) return;
        last_lent = now;
        lend(buffer);
      });
      AwaitPictures();
    }
    EXPECT_EQ(Finish().Story(), "BRYG RGBY GYRB");
    // The flag serves as the number: 0 calls after the first push, 1 after the second.
    EXPECT_EQ(listener_->Count("FirstFramePreviewed"), rendered);
  }
  // The count is read only after the pusher is gone, when it can no longer be holding a buffer.
  pusher_.reset();
  EXPECT_EQ(lent, 0);
}

// The first push only makes encoded pictures. The second sends them as the application's own, and
// the two recordings must agree in packet sizes and in decoded pictures.
TEST_F(PictureTest, EncodedVideoPassesThroughUnchanged) {
  config_.frontCamera = "pattern";
  config_.videoOnly = true;
  Push();
  AwaitPictures(12);
  const Recording first = Finish();

  const std::vector<SentPicture> pictures = SentPictures(first);
  ASSERT_NO_FATAL_FAILURE(PushEncoded("again"));
  const int64_t start_us = NexoLiveBase::nowMicros();
  const int count = static_cast<int>(pictures.size());
  for (int i = 0; i < count; ++i) {
    ASSERT_OK(pusher_->sendEncodedVideoFrame(
        {pictures[i].data, pictures[i].key_frame, kWidth, kHeight, start_us + i * 50'000}));
  }
  ASSERT_TRUE(WaitUntil([&] { return Stats().totalFramesOfUploadedVideo == count; }));
  const Recording second = Finish();
  // Without this, a second push that left no recording would have the first one compared with
  // itself.
  ASSERT_NE(second.path(), first.path());
  EXPECT_EQ(second.Probe("packet=size"), first.Probe("packet=size"));
  EXPECT_TRUE(second.RawVideo("yuv420p") == first.RawVideo("yuv420p"));
  // The time stamps went in 50'000 microseconds apart and come out in milliseconds counted from
  // the first: 12 pictures would end at 11 * 50 = 550.
  EXPECT_EQ(second.Probe("packet=pts").back(), std::to_string((count - 1) * 50));
}

// The application's encoded pictures wait in the pusher's queue, which fills while the pusher
// tries to reconnect: a refusal names the queue, where it once said only that a step failed.
TEST_F(PictureTest, ARefusalOfTheFullPushersQueueNamesIt) {
  config_.frontCamera = "pattern";
  config_.videoOnly = true;
  // This push only supplies encoded pictures for the one below.
  Push();
  AwaitPictures(2);
  const std::vector<SentPicture> pictures = SentPictures(Finish());
  ASSERT_FALSE(pictures.empty());
  ASSERT_TRUE(pictures[0].key_frame);

  const auto server = FaultyServer::Create("rtmp");
  // Many attempts, so that the pusher is still trying to reconnect while its queue fills.
  config_.connectRetryCount = 100;
  config_.externMainStream = config_.externVideoEncoded = true;
  pusher_ = std::make_unique<NexoLivePusher>();
  ASSERT_OK(pusher_->initWithConfig(config_));
  ASSERT_OK(pusher_->startPush(server->Url()));
  // Taken down only after the push has started, so that the pusher has a connection to lose.
  server->SetRunning(false);
  std::vector<NexoLivePushError> refusals;
  int64_t pts_us = NexoLiveBase::nowMicros();
  // The pusher's thread waits between its attempts to reconnect, while the calls go on at once;
  // the count bounds the try.
  for (int i = 0; i < 100'000 && refusals.size() < 2; ++i) {
    // The few recorded pictures go round again and again, while their time stamps keep rising by
    // 50 ms.
    const SentPicture& picture = pictures[i % pictures.size()];
    NexoLivePushError error = pusher_->sendEncodedVideoFrame(
        {picture.data, picture.key_frame, kWidth, kHeight, pts_us += 50'000});
    if (error.code != NexoErrorCode::kNone) refusals.push_back(std::move(error));
  }
  for (const NexoLivePushError& error : refusals) {
    EXPECT_EQ(error.code, NexoErrorCode::kFailed);
    EXPECT_THAT(error.description,
                testing::HasSubstr("sendEncodedVideoFrame: the pusher's queue is full (256 "
                                   "packets wait), and this picture was dropped"));
  }
  // Stopping must succeed even with the server gone.
  ASSERT_OK(pusher_->stopPush());
  // A pusher that kept up with every call (its thread never held up) refused none: nothing to
  // judge then, rather than a verdict that rests on speed.
  if (refusals.empty()) GTEST_SKIP() << "the pusher's queue kept up with every picture";
}

// NAL units behind their lengths, as sendEncodedVideoFrame takes them, and back.
std::vector<std::vector<uint8_t>> SplitUnits(std::span<const uint8_t> frame) {
  std::vector<std::vector<uint8_t>> units;
  while (frame.size() >= 4) {
    const size_t length =
        size_t{frame[0]} << 24 | size_t{frame[1]} << 16 | frame[2] << 8 | frame[3];
    units.emplace_back(frame.begin() + 4, frame.begin() + 4 + length);
    frame = frame.subspan(4 + length);
  }
  return units;
}

// `prefix` decides the format: Length restores what SplitUnits took apart, and StartCode makes a
// byte stream.
std::vector<uint8_t> JoinUnits(const std::vector<std::vector<uint8_t>>& units,
                               std::vector<uint8_t> (*prefix)(size_t length)) {
  std::vector<uint8_t> frame;
  for (const auto& unit : units) {
    const std::vector<uint8_t> head = prefix(unit.size());
    frame.insert(frame.end(), head.begin(), head.end());
    frame.insert(frame.end(), unit.begin(), unit.end());
  }
  return frame;
}

// Highest byte first: 4096 becomes 0 0 0x10 0.
std::vector<uint8_t> Length(size_t length) {
  return {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

// The length is not needed; the parameter is there so that this can serve as the `prefix` of
// JoinUnits.
std::vector<uint8_t> StartCode(size_t) { return {0, 0, 0, 1}; }

// Each of these went out as a picture, or was dropped by the RTMP pusher after the call had
// succeeded and counted among the pictures sent: a byte stream with start codes, a unit cut
// short, a key frame without its parameter sets, and frames that hold no picture at all.
TEST_F(PictureTest, EncodedVideoThatIsNoPictureIsRefusedAndNeverSent) {
  config_.frontCamera = "pattern";
  config_.videoOnly = true;
  Push();
  AwaitPictures(4);
  const Recording own = Finish();
  const std::vector<SentPicture> pictures = SentPictures(own);
  ASSERT_GE(pictures.size(), 2u);
  ASSERT_TRUE(pictures[0].key_frame);
  const std::vector<uint8_t>& key = pictures[0].data;
  const std::vector<uint8_t>& delta = pictures[1].data;
  const auto units = SplitUnits(key);
  ASSERT_GE(units.size(), 3);
  // The low five bits of a unit's first byte are its type: 7 is an SPS, 8 a PPS. Two of the cases
  // split the key frame right after these units, so their places are checked first.
  ASSERT_EQ(units[0][0] & 0x1f, 7);
  ASSERT_EQ(units[1][0] & 0x1f, 8);
  // A length of 5, then a unit of type 6, which is SEI.
  const std::vector<uint8_t> sei = {0, 0, 0, 5, 0x06, 0x05, 0x01, 0x00, 0x80};
  // `a` comes by value, so the `delta` picture stays whole for sending later.
  const auto joined = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // `key_frame` is what the call claims, and `says` a part of the description that must come back.
  // "cut short" leaves the last unit one byte shorter than its length, "length cut" leaves 2 of a
  // length's 4 bytes, and "length past" claims 0x1000 = 4096 bytes where 1 follows.
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    bool key_frame;
    const char* says;
  } cases[] = {
      {"start codes", JoinUnits(units, StartCode), true, "begins with a start code"},
      {"cut short", std::vector(key.begin(), key.end() - 1), true, "follow"},
      {"length cut", joined(delta, {0, 0}), false, "too few for the length"},
      {"empty unit", joined(delta, {0, 0, 0, 0}), false, "is empty"},
      {"length past", joined(delta, {0, 0, 0x10, 0, 0x41}), false, "claims 4096 bytes"},
      {"no parameter sets", JoinUnits({units.begin() + 2, units.end()}, Length), true, "SPS"},
      {"parameter sets alone", JoinUnits({units.begin(), units.begin() + 2}, Length), true,
       "holds no picture"},
      {"SEI alone", sei, false, "holds no picture"},
  };
  ASSERT_NO_FATAL_FAILURE(PushEncoded("again"));
  const int64_t start_us = NexoLiveBase::nowMicros();
  // Refused pictures use up time stamps too: after the eight cases, the first good picture stands
  // at 450 ms.
  int64_t pts_us = start_us;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NexoLivePushError error =
        pusher_->sendEncodedVideoFrame({c.data, c.key_frame, kWidth, kHeight, pts_us += 50'000});
    EXPECT_EQ(error.code, NexoErrorCode::kInvalidArgument);
    EXPECT_THAT(error.description, testing::HasSubstr(c.says));
  }
  const int count = static_cast<int>(pictures.size());
  for (const SentPicture& picture : pictures) {
    ASSERT_OK(pusher_->sendEncodedVideoFrame(
        {picture.data, picture.key_frame, kWidth, kHeight, pts_us += 50'000}));
  }
  ASSERT_TRUE(WaitUntil([&] { return Stats().totalFramesOfUploadedVideo >= count; }));
  // The wait ends at `count` or beyond, so a refused picture counted on top of the good ones would
  // show here.
  EXPECT_EQ(Stats().totalFramesOfUploadedVideo, count);
  const Recording again = Finish();
  EXPECT_EQ(again.Probe("packet=size"), own.Probe("packet=size"));
}

// Waiting for pictures after each step lets that state reach the recording before the next step
// replaces it. The story then lists the states in order.
TEST_F(PictureTest, PauseMirrorAndTheOtherCameraShowInTurn) {
  // A flat blue picture reads BBBB whether it is mirrored or not.
  config_.backCamera = CameraShowing(FlatImage(64, 64, {30, 30, 220}), "back");
  Push();
  // The white picture stands in for the camera during the pause, and gives the story its WWWW.
  ASSERT_OK(pusher_->setPushImages(FlatImage(32, 32, kWhite), {}));
  AwaitPictures();
  ASSERT_OK(pusher_->pausePush());
  AwaitPictures();
  EXPECT_TRUE(Stats().isPaused);
  ASSERT_OK(pusher_->resumePush());
  AwaitPictures();
  ASSERT_OK(pusher_->setPushMirror(true));
  AwaitPictures();
  ASSERT_OK(pusher_->switchCamera());
  AwaitPictures();
  EXPECT_EQ(Finish().Story(), "RGBY WWWW RGBY GRYB BBBB");
  EXPECT_EQ(listener_->Count("PushPaused"), 1);
  EXPECT_EQ(listener_->Count("PushResumed"), 1);
}

TEST_F(PictureTest, WatermarksStandWhereTheyArePutAndSurviveARestart) {
  const std::string png = dir_.File("mark.png");
  Convert(Chart(kWidth, kHeight), {"-frames:v", "1", "-update", "1"}, png);
  // Reads two quarters of the picture on their own. The bare chart is all red in the first and all
  // yellow in the second, "RRRR/YYYY"; a watermark that fills a quarter turns it into RGBY.
  const auto corners = [](const NexoImage& image) {
    return Quarters(image, kTopLeft) + "/" + Quarters(image, kBottomRight);
  };
  Push();
  AwaitPictures();
  // No height is given. The mark has the shape of the picture, 160 to 96, so at half the width it
  // fills the quarter exactly if it keeps its proportions.
  ASSERT_OK(pusher_->addWatermark(png, {0, 0, 0.5f}));
  AwaitPictures();
  ASSERT_OK(pusher_->addWatermark(Chart(40, 24), kBottomRight));
  AwaitPictures();
  ASSERT_OK(pusher_->setWatermarkVisible(false));
  AwaitPictures();
  // The server names a recording after the second in which it began.
  ASSERT_OK(pusher_->restartPush(1100));
  // The marks are not added again: they must have outlived the restart, hidden as they were.
  ASSERT_OK(pusher_->setWatermarkVisible(true));
  AwaitPictures();

  // The second recording may open with pictures from before the marks were shown again, so only
  // its end is judged.
  EXPECT_THAT(Finish().Story(corners), testing::EndsWith("RGBY/RGBY"));
  ASSERT_EQ(server_.Recordings().size(), 2);
  EXPECT_EQ(Recording(server_.Recordings()[0]).Story(corners),
            "RRRR/YYYY RGBY/YYYY RGBY/RGBY RRRR/YYYY");
  EXPECT_EQ(listener_->Count("PushRestarted"), 1);
  EXPECT_EQ(listener_->Count("PushStarted"), 1);
}

TEST_F(PictureTest, AMixedStreamIsDrawnMovedMirroredAndRemoved) {
  // On a white camera picture, whatever colour appears comes from the mixed stream.
  config_.frontCamera = CameraShowing(FlatImage(kWidth, kHeight, kWhite));
  Push();
  AwaitPictures();
  const auto [id, error] =
      pusher_->addMixVideo({NexoPixelFormat::kI420, kWidth, kHeight, kTopLeft});
  ASSERT_OK(error);
  const std::vector<uint8_t> raw = RawChart("yuv420p");
  // `id = id` makes a plain variable of the structured binding, which some compilers do not let a
  // lambda capture directly.
  const auto feeder = Every(50ms, [&, id = id](int) {
    pusher_->sendMixVideoFrame(id, {raw, kWidth, kHeight});
  });
  const auto corners = [](const NexoImage& image) {
    return Quarters(image, kTopLeft) + "/" + Quarters(image, kBottomRight);
  };
  // The mixed picture is drawn once its first frame has come through the renderer, which may
  // take any number of camera pictures.
  ASSERT_TRUE(WaitUntil([&] { return RecordedSoFar(corners, "RGBY/WWWW"); }));
  AwaitPictures();
  ASSERT_OK(pusher_->moveMixVideo(id, kBottomRight));
  AwaitPictures();
  ASSERT_OK(pusher_->mirrorMixVideo(id));
  AwaitPictures();
  // The feeder goes on sending to the removed stream, and still the picture must turn white.
  ASSERT_OK(pusher_->removeMixVideo(id));
  AwaitPictures();
  EXPECT_EQ(Finish().Story(corners), "WWWW/WWWW RGBY/WWWW WWWW/RGBY WWWW/GRYB WWWW/WWWW");
}

TEST_F(PictureTest, AnAnimationPlaysUntilItIsRemoved) {
  WriteText(dir_.File("config.json"),
            R"({"du": 1, "w": 160, "h": 96, "n": "f", "c": 1, "timeArry": [],
                "frameArry": [{"time": 0, "pic": 0}]})");
  // The file name f0.png joins the name "f" and the picture number 0 of the configuration above.
  Convert(Chart(kWidth, kHeight), {"-frames:v", "1", "-update", "1"}, dir_.File("f0.png"));
  Push();
  AwaitPictures();
  const auto [id, error] = pusher_->addAnimatedImages(dir_.path(), kBottomRight);
  ASSERT_OK(error);
  AwaitPictures(8);
  ASSERT_OK(pusher_->removeAnimatedImages(id));
  AwaitPictures();
  // The chart's own bottom right quarter is yellow, so YYYY means that no animation is drawn.
  EXPECT_EQ(Finish().Story([](const NexoImage& image) { return Quarters(image, kBottomRight); }),
            "YYYY RGBY YYYY");
}

TEST_F(PictureTest, ANewSizeAndAnSeiMessageShowInTheStream) {
  const std::string text = "score 3:2";
  Push();
  AwaitPictures();
  ASSERT_OK(pusher_->sendSeiMessage({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  // From 160x96 to 96x64 in the middle of the push.
  ASSERT_OK(pusher_->changeResolution(kHeight, 64));
  ASSERT_TRUE(listener_->Await("SendSeiMessage"));
  AwaitPictures();
  const Recording recording = Finish();
  // The message stands in the video as plain bytes, so a search through the whole file finds it.
  EXPECT_THAT(ReadText(recording.path()), testing::HasSubstr(text));
  // Probing the frames rather than the stream gives a width for each picture, so the change shows
  // between the first and the last.
  const std::vector<std::string> widths = recording.Probe("frame=width", "v");
  EXPECT_EQ(widths.front(), "160");
  EXPECT_EQ(widths.back(), "96");
}

// Creation raises a count and destruction lowers it, so 1 means alive and 0 torn down. The results
// are kept in atomics and a promise, so that callbacks on other threads can hand them to the test.
struct Observer : NexoLivePusherSnapshotDelegate,
                  NexoLivePusherCustomFilterDelegate,
                  NexoLivePusherCustomDetectorDelegate {
  // A promise takes one value, so an observer is good for one snapshot; a second would throw.
  void onSnapshot(const NexoImage& image) override { snapshot.set_value(image); }
  void onCreate(void* context) override { filters += context != nullptr; }
  // Handing back the same texture leaves the picture as it was.
  int onProcess(int texture, int width, int) override {
    filtered_width = width;
    return texture;
  }
  void onDestory() override { --filters; }
  void onCreateDetector() override { ++detectors; }
  // The first byte of I420 is the luma of the top left pixel, which is red in the chart.
  void onDetectorProcess(const uint8_t* i420, int, int, int) override { first_luma = i420[0]; }
  void onDestoryDetector() override { --detectors; }

  std::promise<NexoImage> snapshot;
  std::atomic<int> filters = 0;
  std::atomic<int> filtered_width = 0;
  std::atomic<int> detectors = 0;
  std::atomic<int> first_luma = 0;
};

TEST_F(PictureTest, PreviewSnapshotFilterAndDetectorAllSeeTheCamera) {
  const auto observer = std::make_shared<Observer>();
  std::future<NexoImage> snapshot = observer->snapshot.get_future();
  pusher_->setSnapshotDelegate(observer);
  pusher_->setCustomFilterDelegate(observer);
  pusher_->setCustomDetectorDelegate(observer);
  const NexoPreviewView view = NexoPreviewView::offscreen(80, 48);
  ASSERT_OK(pusher_->initWithConfig(config_));
  ASSERT_OK(pusher_->startPreview(view));
  ASSERT_TRUE(listener_->Await("FirstFramePreviewed"));
  EXPECT_EQ(Quarters(view.latestImage()), "RGBY");

  ASSERT_OK(pusher_->snapshot());
  // Blocks until onSnapshot has delivered the picture. It has the camera's width, not the 80 of
  // the view.
  const NexoImage image = snapshot.get();
  EXPECT_EQ(image.width, kWidth);
  EXPECT_EQ(Quarters(image), "RGBY");
  ASSERT_OK(pusher_->setPreviewMirror(true));
  // The mirror shows only in a picture drawn after the call, so the view is polled.
  EXPECT_TRUE(WaitUntil([&] { return Quarters(view.latestImage()) == "GRYB"; }));

  ASSERT_TRUE(WaitUntil([&] { return observer->first_luma != 0; }));
  // Full-range luma of the chart's red, (220, 30, 30): 65.78 + 21.03 = 86.81, with 0.701 for the
  // green and blue weights together. Limited range would give about 90.6, outside the tolerance of
  // 2.
  EXPECT_NEAR(observer->first_luma, 0.299 * 220 + 0.701 * 30, 2);
  EXPECT_EQ(observer->filtered_width, kWidth);
  EXPECT_EQ(observer->filters, 1);
  EXPECT_EQ(observer->detectors, 1);
  // Destroying the pusher must tear down the filter and the detector. The test's own pointer keeps
  // the observer alive to be asked.
  pusher_.reset();
  EXPECT_EQ(observer->filters, 0);
  EXPECT_EQ(observer->detectors, 0);
}

}  // namespace
}  // namespace nexo::test
