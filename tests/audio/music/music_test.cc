/*
 * Plays music through the player and compares what a probe behind it receives with the tone that
 * went in. The sound is made in memory: a WAV file, MP3 frames packed bit by bit, and AAC from the
 * project's own encoder. A test starts the player, pulls blocks of 10 ms as a loudspeaker would,
 * lets the queues settle, and then reads the sound and the events gathered so far. Both gather
 * through a whole test, so tests that play several times remember where a turn began. Time is the
 * fixture's manual clock, which also drives the progress events. Further tests feed damaged bytes
 * straight to the decoder and put a recording fake in place of the built-in player.
 */
#include <gmock/gmock.h>

#include <chrono>
#include <future>
#include <sstream>

#include "audio/encode/audio_encoder.h"
#include "audio/music/external_player.h"
#include "audio/music/live_player_plugin.h"
#include "audio/music/music_decoder.h"
#include "audio/sound_fixtures.h"
#include "os/manual_time.h"
#include "platform/main_queue.h"
#include "platform/sound/audio_session.h"
#include "support/http_server.h"

namespace avcore {
namespace {

using namespace nexo::test;
using audio::ExternalPlayer;
using testing::ElementsAre;

// In this format 10 ms are 480 samples or 960 bytes, the numbers used throughout the tests.
constexpr platform::PcmFormat kMono = {48000, 1};

// Layer III frames of 24 ms, mono at 48 kHz, in which only the line near 1 kHz sounds.
std::string Mp3Tone(int frames) {
  // One character a bit, because the fields do not end on byte boundaries.
  std::string bits;
  // Appends the lowest count bits of value, highest first. count is already lowered when it serves
  // as the shift, so put(5, 3) shifts by 2, 1 and 0 and adds "101".
  const auto put = [&](unsigned value, int count) {
    while (count-- > 0) bits += value >> count & 1 ? '1' : '0';
  };
  put(0xfffb14c0, 32);
  put(0, 18);  // No reservoir, no shared scale factors.
  for (int granule = 0; granule < 2; ++granule) {
    // Must equal the number of bits put for each granule below: 24 + 5 = 29.
    put(29, 12);  // Bits of data.
    put(0, 9);    // No large values.
    put(200, 8);  // The gain.
    put(1, 30);   // Long windows, and the four-bit code for quadruples.
  }
  // The data of both granules follows the side information of both, hence a second loop.
  for (int granule = 0; granule < 2; ++granule) put(0xffffff << 5 | 0b0111'0, 29);
  // Fills the frame with zeros to 96 bytes; at 24 ms a frame that is 32 kbit/s.
  bits.resize(96 * 8, '0');

  // An ID3 tag whose two bytes of content the decoder has to skip. The length is given because the
  // literal contains zero bytes, at which it would otherwise end.
  std::string file("ID3\4\0\0\0\0\0\2xx", 12);
  // i counts bits over the whole file, and the remainder repeats the one frame. 42 frames give 42
  // * 96 bytes and 1008 ms.
  for (size_t i = 0; i < frames * bits.size(); i += 8) {
    file += static_cast<char>(std::stoi(bits.substr(i % bits.size(), 8), nullptr, 2));
  }
  return file;
}

// Encodes one second of a 1 kHz tone with the given AAC object type. Frames that are not audio
// data are left out, so the file consists of ADTS frames alone.
std::string AacTone(int object_type) {
  struct Collector : avbase::AudioEncoderHandler {
    int OnEncodedAudio(std::shared_ptr<avbase::EncodedAudioFrame> frame) override {
      if (frame->kind() == avbase::EncodedAudioFrame::Kind::kAudioData) {
        file.append(frame->bytes().begin(), frame->bytes().end());
      }
      return 0;
    }
    int OnEncoderState(int) override { return 0; }
    std::string file;
  } collector;
  const avbase::AudioEncoderConfig config = {
      avbase::AudioCodec::kAac,       44100, 1, 40000, object_type, false,
      avbase::AacBitStreamType::kAdts};
  const auto encoder = avbase::AudioEncoderFactory::CreateEncoder(config);
  // The encoder gets a plain pointer; the collector is declared first and so outlives it.
  encoder->SetHandler(&collector);
  EXPECT_EQ(encoder->Init(config), 0);
  EXPECT_EQ(encoder->Encode(FrameOf(Tone(1000, 44100, 44100), {44100, 1})->frame.get()), 0);
  // 44100 samples are 43 frames of 1024 and 68 samples over, so the end comes out only on
  // flushing.
  EXPECT_EQ(encoder->Flush(), 0);
  return collector.file;
}

class MusicTest : public PluginFixture {
 protected:
  // The members are initialised before this body runs, so the tone and the path are ready to be
  // written.
  MusicTest() { WriteWav(wav_, tone_, kMono); }

  // The result tells whether the start was accepted. A file that cannot be opened is reported
  // later, by an event.
  int Play(const std::string& url, bool external = false) {
    return player_->Start(url, external, 48000, 1);
  }
  // A pull only queues its request, so without Settle() the sound might not have arrived when a
  // test looks.
  void Pull(int blocks) {
    for (int i = 0; i < blocks; ++i) player_->NeedMorePlayData(1, 48000, 960);
    Settle();
  }
  Samples Heard() const { return Joined(sink_->Received<wend::WENDAudioFrame>()); }

  // All events but progress.
  std::vector<int64_t> States() const {
    auto codes = events_.Codes();
    std::erase(codes, kEventBgmProgress);
    return codes;
  }
  LivePusherCallbackData Progress() const {
    // The empty task lets the progress ticks already due on the main queue run first.
    platform::RunOnMainQueue([] {});
    LivePusherCallbackData last;
    for (const auto& event : events_.Messages<ExEventMsg>()) {
      // The latest progress wins: param1 is the position and param2 the duration, both in
      // milliseconds.
      if (event->code == kEventBgmProgress) last = event->params;
    }
    return last;
  }

  const std::shared_ptr<LivePlayerPlugin> player_ = Add<LivePlayerPlugin>(kLivePlayerPluginId);
  const std::shared_ptr<ProbePlugin> sink_ = ProbeBehind(player_);
  const Samples tone_ = Tone(1000, 48000, 48000);
  const std::string wav_ = dir_.File("tone.wav");
};

TEST_F(MusicTest, PlaysAndLoopsEachFormat) {
  for (const std::string& file : {ReadText(wav_), Mp3Tone(42), AacTone(2), AacTone(5)}) {
    SCOPED_TRACE(file.size());
    WriteText(dir_.File("music"), file);
    const size_t start = Heard().size();
    const int completed = events_.Count(kEventBgmCompleted);
    ASSERT_EQ(Play(dir_.File("music")), kOk);
    const int duration_ms = Progress().param2;
    EXPECT_THAT(duration_ms, testing::AllOf(testing::Ge(1000), testing::Le(1200)));

    const int blocks = duration_ms / 10;
    // At the end of each turn one pull brings the completed event instead of sound. A file of 1000
    // ms has 100 blocks, so 202 pulls give 200 blocks and two events.
    Pull(2 * (blocks + 1));
    EXPECT_EQ(events_.Count(kEventBgmCompleted), completed + 2);
    const Samples heard = Heard();
    ASSERT_EQ(heard.size() - start, 2u * blocks * 480);
    for (const int turn : {0, 1}) {
      // 480 ms from 300 ms into the turn, clear of the codec's start and of the seam between
      // turns.
      const auto middle = std::span(heard).subspan(start + turn * blocks * 480 + 14400, 23040);
      EXPECT_GT(FitTone(middle, 1000, 48000).amplitude, 2000);
      // Sound played at twice its speed would put the tone here.
      EXPECT_LT(FitTone(middle, 2000, 48000).amplitude, 100);
    }
    EXPECT_EQ(player_->Stop(), kOk);
  }
  EXPECT_EQ(events_.Count(kErrBgmOpen), 0);
}

TEST_F(MusicTest, PausesResumesAndEndsWithTheListedEvents) {
  EXPECT_EQ(player_->Pause(), kErrPusherWrongState);
  EXPECT_EQ(Play("abc"), -1);
  player_->LoopReq(false);
  player_->set_source_id(7);
  ASSERT_EQ(Play(wav_), kOk);
  EXPECT_EQ(Play(wav_), kErrPusherWrongState);
  Pull(30);
  player_->Pause();
  Pull(30);
  EXPECT_EQ(Heard().size(), 30u * 480);
  // Starting a paused player resumes it: the 30 blocks before the pause and 70 after it make up
  // the tone exactly.
  EXPECT_EQ(Play(wav_), kOk);
  // 70 pulls bring sound, the next one finds the end, and the rest add neither sound nor a second
  // completed event.
  Pull(100);
  EXPECT_EQ(Heard(), tone_);
  EXPECT_EQ(sink_->Received<wend::WENDAudioFrame>()[0]->frame->source_id(), 7);
  EXPECT_EQ(player_->Stop(), kOk);
  EXPECT_EQ(player_->UnInitPlay(), kOk);
  EXPECT_THAT(States(),
              ElementsAre(kEventBgmOpened, kEventBgmPaused, kEventBgmPaused, kEventBgmOpened,
                          kEventBgmResumed, kEventBgmCompleted, kEventBgmStopped));
}

// Quietly: to the application the music has started once.
TEST_F(MusicTest, StartsAgainInTheFormatThatIsPulled) {
  ASSERT_EQ(player_->Start(wav_, false, 16000, 2), kOk);
  // The first pull is spent on starting again at 48000 Hz mono, so three pulls give two blocks,
  // from the tone's beginning.
  Pull(3);
  EXPECT_EQ(Heard(), Samples(tone_.begin(), tone_.begin() + 960));
  EXPECT_THAT(States(), ElementsAre(kEventBgmOpened));
}

TEST_F(MusicTest, ProgressStandsStillDuringAnInterruption) {
  ASSERT_EQ(Play(wav_), kOk);
  EXPECT_EQ(Progress().param1, 1000);
  // No block is pulled in this test; the position follows the timer alone.
  ASSERT_TRUE(clock_.AdvanceUntil([&] { return Progress().param1 >= 3000; }));

  auto script = platform::AudioSession::Shared().script();
  script.BeginInterruption();
  const int before = Progress().param1;
  clock_.AdvanceMs(5000);
  EXPECT_EQ(Progress().param1, before);
  script.EndInterruption();
  // The end of the interruption brings the next step at once, without the clock moving.
  EXPECT_EQ(Progress().param1, before + 1000);
}

// A stopped player takes its next progress tick off the process-wide main queue. Left waiting
// there, the tick did nothing when it came, but it kept the queue's thread waiting for its time:
// one more sleeper in a later test's timeline, whose stepping of the clock then stopped waiting
// for the sound device too early.
TEST_F(MusicTest, AStoppedPlayerLeavesNoTickWaiting) {
  ASSERT_EQ(Play(wav_), kOk);
  EXPECT_EQ(Progress().param1, 1000);
  // The main queue's thread waits for the next tick, beside the fixture's own timed wait.
  int waiting = 0;
  ASSERT_TRUE(WaitUntil([&] { return (waiting = os::manual_time::SleeperCount()) >= 2; }));
  EXPECT_EQ(player_->Stop(), kOk);
  EXPECT_TRUE(WaitUntil([&] { return os::manual_time::SleeperCount() == waiting - 1; }));
  clock_.AdvanceMs(1000);
  EXPECT_EQ(Progress().param1, 1000);
}

// The speaker asks from its own thread every 10 ms, and the engine's queue, which tells the
// application's events, must not wait behind it: a pull only queues the request, even while the
// player's queue is held up (here by a task that waits until the test lets it go, or gives up
// after far longer than any pull may take). The music then catches up, and ends, in order.
TEST_F(MusicTest, APullWaitsNeitherForTheDecodingNorForThePlayersQueue) {
  constexpr auto kGiveUp = std::chrono::seconds(60);
  ASSERT_EQ(Play(wav_), kOk);
  player_->LoopReq(false);
  std::promise<void> release;
  std::promise<bool> released_in_time;
  player_->GetTaskQueue()->Post(NEXO_FROM_HERE, "hold", [&, go = release.get_future().share()] {
    // If a pull waited for this queue, the loop below could not reach release: the wait would give
    // up and report false, and the test would fail instead of hanging.
    released_in_time.set_value(go.wait_for(kGiveUp) == std::future_status::ready);
  });
  constexpr int kBlocks = 101;  // The tone's second and one more block, which ends it.
  for (int i = 0; i < kBlocks; ++i) player_->NeedMorePlayData(1, 48000, 960);
  release.set_value();
  // Also keeps the promises, which the task uses by reference, alive until it has used them.
  EXPECT_TRUE(released_in_time.get_future().get());
  Settle();
  EXPECT_EQ(Heard(), tone_);
  EXPECT_THAT(States(), ElementsAre(kEventBgmOpened, kEventBgmCompleted));
}

TEST_F(MusicTest, ReportsWhatItCannotOpen) {
  WriteText(dir_.File("text"), "not music at all");
  WriteText(dir_.File("cut.wav"), ReadText(wav_).substr(0, 30));
  WriteText(dir_.File("noise.mp3"), "\xff\xfb" + std::string(500, 'x'));
  WriteText(dir_.File("cut.aac"), AacTone(2).substr(0, 9));
  int failures = 0;
  // Play() accepts all of these; the failure comes as one event for each name, and no sound is
  // passed on.
  for (const char* name : {"missing", "", "text", "cut.wav", "noise.mp3", "cut.aac"}) {
    ASSERT_EQ(Play(dir_.File(name)), kOk);
    Pull(2);
    EXPECT_EQ(events_.Count(kErrBgmOpen), ++failures) << name;
    player_->Stop();
  }
  EXPECT_EQ(events_.Count(kEventBgmOpened), 0);
  EXPECT_TRUE(Heard().empty());
}

TEST(MusicDecoder, EndsOnDamagedFiles) {
  for (const std::string& file : {Mp3Tone(20), AacTone(2).substr(0, 2000)}) {
    for (size_t step = 3; step < 400; step += 23) {
      std::string damaged = file;
      // Flips bits in every step-th byte, so the damage ranges from each third byte to a few bytes
      // in the file.
      for (size_t i = step; i < damaged.size(); i += step) damaged[i] ^= static_cast<char>(i);
      const auto decoder = audio::MusicDecoder::Open(std::make_unique<std::istringstream>(damaged));
      Samples samples;
      // Open() may refuse the file; otherwise decoding has to end. The files are about 2000 bytes
      // long, so 1000 good results would mean that the decoder no longer advances.
      for (int n = 0; decoder && decoder->Decode(samples) == audio::MusicDecoder::Status::kOk;) {
        ASSERT_LT(++n, 1000);
      }
    }
  }
}

TEST_F(MusicTest, DownloadsAUrlOnce) {
  HttpServer server([&](const HttpServer::Request& request) {
    // The unknown path gets the music too, so the failure has to come from the status 404.
    return HttpServer::Reply{request.path == "/tone" ? 200 : 404, ReadText(wav_)};
  });
  ASSERT_EQ(player_->Start(server.Url("/tone"), false, 16000, 1), kOk);
  ASSERT_TRUE(WaitUntil([&] { return events_.Count(kEventBgmOpened) == 1; }));
  // One pull starts the player again in the pulled format and 100 bring the tone; the single
  // request shows that this needs no second download.
  Pull(101);
  EXPECT_EQ(Heard(), tone_);
  EXPECT_EQ(server.Requests().size(), 1u);

  player_->Stop();
  ASSERT_EQ(Play(server.Url("/gone")), kOk);
  EXPECT_TRUE(WaitUntil([&] { return events_.Count(kErrBgmOpen) == 1; }));
}

TEST_F(MusicTest, WithoutAnExternalPlayerTheClockPullsTheBuiltInOne) {
  for (int round = 0; round < 5; ++round) {
    const size_t start = Heard().size();
    ASSERT_EQ(Play(wav_, true), kOk);
    ASSERT_TRUE(clock_.AdvanceUntil([&] { return Heard().size() >= start + 4800; }));
    // Keeps the timers busy beyond the 100 ms compared below, so that UnInitPlay() meets them at
    // work.
    clock_.AdvanceMs(1000);
    EXPECT_EQ(player_->UnInitPlay(), kOk);  // While its timers fire.
    Settle();
    EXPECT_TRUE(std::equal(tone_.begin(), tone_.begin() + 4800, Heard().begin() + start));
  }
}

// Lives in the test, apart from the fake, so the calls and the delegate can still be used once the
// player has gone.
struct FakeState {
  std::string calls;
  std::shared_ptr<ExternalPlayer::Delegate> delegate;
};

// Writes the calls down in order. A switch that is set to off leaves no trace in the text.
struct FakePlayer : ExternalPlayer {
  explicit FakePlayer(FakeState& state) : state(state) {}

  void forceAudioRendingFormat(platform::PcmFormat format) override {
    state.calls += std::to_string(format.sample_rate);
  }
  void setDelegate(std::shared_ptr<Delegate> delegate) override { state.delegate = delegate; }
  void setAutoPlay(bool on) override { state.calls += on ? " auto" : ""; }
  void setUrlSource(const std::string& url) override { state.calls += " " + url; }
  void setLoop(bool on) override { state.calls += on ? " loop" : ""; }
  void setMuted(bool on) override { state.calls += on ? " muted" : ""; }
  void prepare() override { state.calls += " prepare"; }
  void start() override { state.calls += " start"; }
  void pause() override { state.calls += " pause"; }
  void stop() override {}

  FakeState& state;
};

TEST_F(MusicTest, DrivesARegisteredPlayerAndIgnoresItOnceGone) {
  FakeState fake;
  ExternalPlayer::Register(ExternalPlayer::kMusicPlayerName,
                           [&] { return std::make_unique<FakePlayer>(fake); });
  ASSERT_EQ(Play("song", true), kOk);
  // The factory refers to this test's local state, so it is taken out of the registry; the player
  // already made goes on.
  ExternalPlayer::Register(ExternalPlayer::kMusicPlayerName, nullptr);
  player_->Pause();
  player_->Resume();
  EXPECT_EQ(fake.calls, "44100 loop auto song prepare muted pause start");

  const std::span<const std::byte> planes[] = {std::as_bytes(std::span(tone_)), {}};
  const ExternalPlayer::Frame frame = {.planes = std::span(planes, 1), .format = kMono};
  // Two planes are refused, even though the second is empty; the same samples as one plane are
  // taken.
  EXPECT_FALSE(fake.delegate->onRenderingFrame({.planes = planes, .format = kMono}));
  EXPECT_TRUE(fake.delegate->onRenderingFrame(frame));
  for (const int status : {2, 6, 7}) fake.delegate->onPlayerStatusChanged(0, status);
  fake.delegate->onCurrentPositionUpdate(1500, 9000);

  player_->UnInitPlay();
  // The delegate outlives the playing but then refuses frames and drops errors: the tone is heard
  // once and no error is among the events.
  EXPECT_FALSE(fake.delegate->onRenderingFrame(frame));
  fake.delegate->onError({});
  Settle();
  EXPECT_EQ(Heard(), tone_);
  EXPECT_EQ(Progress().param2, 9000);
  EXPECT_THAT(States(), ElementsAre(kEventBgmPaused, kEventBgmResumed, kEventBgmCompleted));
}

}  // namespace
}  // namespace avcore
