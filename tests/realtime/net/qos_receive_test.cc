// The QoS adapter's subscribe side, against a fake receive engine and fake audio decoders.

#include <gmock/gmock.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "realtime/common/scoped_switches.h"
#include "realtime/common/sdk/dispatcher.h"
#include "realtime/common/sdk/framework_utils.h"
#include "realtime/net/qos/qos_plugin.h"
#include "realtime/net/qos/zorvrtc_qos.h"
#include "realtime/rtp/rtp_extension_types.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/rtp_receiver_peer.h"

namespace zorvnet {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Milestone = rtqos::network_event_t::Type;

// The SDK logs sources in decimal, so the log checks below look for 4369 (0x1111) and 8738
// (0x2222).
constexpr uint32_t kAudioSsrc = 0x1111;
constexpr uint32_t kVideoSsrc = 0x2222;
constexpr char kUrl[] = "vrtc://host/live/peer";

// One UpdateReceiveStreams call. `ssrcs` and `red_pts` run in parallel, one entry for a profile,
// in the order the adapter passed them.
struct Update {
  std::vector<uint32_t> ssrcs;
  std::vector<uint16_t> red_pts;
  ReceiveOperation operation;
};

struct Rtp {
  uint32_t ssrc;
  rtqos::MediaKind kind;
  bool cached;
};

// Records what the adapter asks and hands out the frames a test queues.
class FakeReceiveEngine final : public ReceiveEngine {
 public:
  // Lives outside the engine because the engine is given away in a unique_ptr: the test queues
  // frames, reads the recorded calls and fires `callbacks` from here, and must keep it alive as
  // long as the engine.
  struct State {
    Callbacks callbacks;
    std::vector<Update> updates;
    std::vector<Rtp> rtp;
    std::map<uint32_t, std::deque<ReceivedVideoFrame>> video;
    std::map<uint32_t, std::deque<ReceivedAudioFrame>> audio;
    std::vector<std::pair<uint32_t, int32_t>> decoded_results;  // ssrc, rsult
  };

  explicit FakeReceiveEngine(State& state) : state_(state) {}

  void UpdateReceiveStreams(std::span<const rtqos::rqse_stream_profile_s> profiles,
                            ReceiveOperation operation) override {
    Update& update = state_.updates.emplace_back(Update{.operation = operation});
    for (const auto& profile : profiles) {
      update.ssrcs.push_back(profile.ssrc);
      update.red_pts.push_back(profile.red_pt);
    }
  }
  void AddRtp(std::span<const uint8_t> packet, rtqos::MediaKind kind, bool cached) override {
    const uint32_t ssrc = RtpPacket(avbase::Buffer::Copy(packet)).header.ssrc;
    state_.rtp.push_back({ssrc, kind, cached});
  }
  std::optional<ReceivedVideoFrame> GetVideoFrame(uint32_t ssrc) override {
    // operator[] creates an empty queue for a source the test never filled, which Pop then answers
    // with nullopt.
    return Pop(state_.video[ssrc]);
  }
  std::optional<ReceivedAudioFrame> GetAudioFrame(uint32_t ssrc) override {
    return Pop(state_.audio[ssrc]);
  }
  void AddVideoDecodedResult(uint32_t ssrc, const VideoDecodedResult& result) override {
    state_.decoded_results.emplace_back(ssrc, result.rsult);
  }

 private:
  // Hands out frames oldest first, each once. An empty queue is the normal answer for no frame
  // being ready, not an error.
  template <typename Frame>
  static std::optional<Frame> Pop(std::deque<Frame>& frames) {
    if (frames.empty()) return std::nullopt;
    Frame frame = std::move(frames.front());
    frames.pop_front();
    return frame;
  }

  State& state_;
};

// Doubles every byte; answers `result` otherwise.
class FakeDecoder final : public AudioDecoder {
 public:
  explicit FakeDecoder(int result) : result_(result) {}
  // Only the size is doubled: 8 bytes in give a 16-byte range, whose contents are left as they
  // were. The caller must supply an output buffer, and one with too little capacity gets -2
  // instead of an overrun.
  int Decode(const AudioPacket& input, AudioPacket& output, int) override {
    if (result_ != 0) return result_;
    const size_t size = input.payload->size() * 2;
    if (size > output.payload->capacity()) return -2;
    output.payload->SetRange(0, size);
    return 0;
  }

 private:
  const int result_;
};

class FakeDecoderFactory final : public AudioDecoderFactory {
 public:
  // Records the request before it may refuse, so a refused track still counts as asked for. The
  // decoder copies `decode_result` here; changing it later affects decoders created afterwards,
  // not those already handed out.
  std::unique_ptr<AudioDecoder> Create(const AudioDecoderRequest& request, const std::string& url,
                                       uint32_t ssrc) override {
    requests.push_back(request);
    urls.push_back(url);
    ssrcs.push_back(ssrc);
    if (refuse) return nullptr;
    return std::make_unique<FakeDecoder>(decode_result);
  }

  std::vector<AudioDecoderRequest> requests;
  std::vector<std::string> urls;
  std::vector<uint32_t> ssrcs;
  bool refuse = false;
  int decode_result = 0;
};

// Keeps what the adapter hands up in arrival order, for the tests to inspect after Process or a
// callback. The callbacks with empty bodies are ones the fixture's tests do not check.
class Recorder final : public QosCallback {
 public:
  void OnSendRtp(avbase::BufferRef) override {}
  void OnSendRtcp(avbase::BufferRef) override {}
  void OnEncodingStrategy(std::unique_ptr<NetEventBase>) override {}
  void OnFirstEvent(std::unique_ptr<AVFirstEvent> event) override {
    first_events.push_back(std::move(event));
  }
  void OnMediaStats(std::unique_ptr<NetStats> event) override { stats.push_back(std::move(event)); }
  void OnNotifySend(QosMsgParamRef) override {}
  void OnNetChange(int) override {}
  void OnSendVideoPacket(std::shared_ptr<const VideoPacket> packet, uint32_t ssrc, int stream_id,
                         const std::string& label) override {
    video.push_back({std::move(packet), ssrc, stream_id, label});
  }
  void OnSendAudioPacket(std::shared_ptr<const AudioPacket> packet, uint32_t, int,
                         const std::string&) override {
    audio.push_back(std::move(packet));
  }

  struct Video {
    std::shared_ptr<const VideoPacket> packet;
    uint32_t ssrc;
    int stream_id;
    std::string label;
  };
  std::vector<Video> video;
  std::vector<std::shared_ptr<const AudioPacket>> audio;
  std::vector<std::unique_ptr<AVFirstEvent>> first_events;
  std::vector<std::unique_ptr<NetStats>> stats;
};

// Builds a minimal RTP packet: a 12-byte header of version 2, payload type 100, timestamp 1 and no
// marker, then one payload byte. Type 100 is used for the audio source too, so the kind of a
// packet has to be found through its SSRC.
avbase::BufferRef RtpOf(uint32_t ssrc, uint16_t sequence_number) {
  std::vector<uint8_t> bytes = {0x80,
                                100,
                                static_cast<uint8_t>(sequence_number >> 8),
                                static_cast<uint8_t>(sequence_number),
                                0,
                                0,
                                0,
                                1};
  // RTP fields are big-endian: 0x2222 is written as 0, 0, 0x22, 0x22.
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(ssrc >> shift));
  bytes.push_back(0x42);
  return avbase::Buffer::Copy(bytes);
}

// Builds a subscribe, publish or update message, whichever type is asked for, since they share the
// fields set here. kAudioSsrc becomes an AAC track and another SSRC an H.264 track labelled after
// it, so 0x2222 is "video8738". No RED payload type is listed, which leaves the adapter to its
// defaults.
template <typename Message>
Message StreamOf(const std::vector<uint32_t>& ssrcs, const std::string& url = kUrl) {
  Message msg;
  msg.invocation = "sub-1";
  msg.param.url = url;
  msg.param.stream_id = 3;
  for (const uint32_t ssrc : ssrcs) {
    if (ssrc == kAudioSsrc) {
      AudioTrackParam& audio = msg.param.audio_tracks.emplace_back();
      audio.track_label = "audio";
      audio.codec = Codec::kAac;
      audio.sample_rate = 48000;
      audio.channels = 2;
      audio.aac_profile = 1;
      audio.ssrc_infos = {{.ssrc = ssrc, .payload = {{PayloadKind::kAudio, 99}}}};
    } else {
      VideoTrackParam& video = msg.param.video_tracks.emplace_back();
      video.track_label = "video" + std::to_string(ssrc);
      video.codec = Codec::kH264;
      video.ssrc_infos = {{.ssrc = ssrc, .payload = {{PayloadKind::kVideo, 100}}}};
    }
  }
  return msg;
}

// Wires the adapter to the fakes. The order of the members matters: `qos_` is last, so what its
// constructor lambda and callbacks reach is built before it and destroyed after it, and the clock
// is in place before the adapter is made.
class QosReceive : public ::testing::Test {
 protected:
  QosReceive()
      : qos_({}, recorder_, [this](ReceiveEngine::Callbacks callbacks) {
          engine_.callbacks = std::move(callbacks);
          return std::make_unique<FakeReceiveEngine>(engine_);
        }) {
    qos_.SetAudioDecoderFactory(&factory_);
  }

  void Subscribe(const std::vector<uint32_t>& ssrcs) {
    qos_.AddReceiveStream(StreamOf<StreamSubMsg>(ssrcs));
  }

  nexo::test::ManualClock clock_;
  FakeReceiveEngine::State engine_;
  FakeDecoderFactory factory_;
  Recorder recorder_;
  ZorvrtcQos qos_;
};

// RTP may arrive before the subscription that explains it. Such packets go to the engine at once
// with an unknown kind and are cached as well; the subscription then replays the ones of its own
// tracks with their kind known.
TEST_F(QosReceive, SubscriptionGetsProfilesDecoderAndTheRtpThatCameFirst) {
  qos_.AddRtp(RtpPacket(RtpOf(kVideoSsrc, 1)));
  qos_.AddRtp(RtpPacket(RtpOf(kVideoSsrc, 2)));
  qos_.AddRtp(RtpPacket(RtpOf(0x9999, 1)));  // Never subscribed.
  Subscribe({kAudioSsrc, kVideoSsrc});

  ASSERT_EQ(engine_.updates.size(), 1u);
  EXPECT_THAT(engine_.updates[0].ssrcs, ElementsAre(kAudioSsrc, kVideoSsrc));
  EXPECT_THAT(engine_.updates[0].red_pts, ElementsAre(127, 98));  // The server named none.
  EXPECT_EQ(engine_.updates[0].operation, ReceiveOperation::kAdd);

  ASSERT_EQ(factory_.requests.size(), 1u);  // Audio only.
  EXPECT_EQ(factory_.requests[0].codec, Codec::kAac);
  EXPECT_EQ(factory_.requests[0].sample_rate, 48000);
  EXPECT_EQ(factory_.requests[0].channels, 2);
  EXPECT_EQ(factory_.requests[0].aac_profile, 1);
  EXPECT_THAT(factory_.ssrcs, ElementsAre(kAudioSsrc));

  // Live first, each as it came; then the cached two of the new track, marked.
  ASSERT_EQ(engine_.rtp.size(), 5u);
  EXPECT_EQ(engine_.rtp[0].kind, rtqos::MediaKind::kAny);
  EXPECT_FALSE(engine_.rtp[0].cached);
  // Entries 0 to 2 are the live packets, the unsubscribed source's included; 3 and 4 are the
  // replay. Nothing of 0x9999 is replayed, or there would be six.
  for (const int i : {3, 4}) {
    EXPECT_EQ(engine_.rtp[i].ssrc, kVideoSsrc);
    EXPECT_EQ(engine_.rtp[i].kind, rtqos::MediaKind::kVideo);
    EXPECT_TRUE(engine_.rtp[i].cached);
  }

  qos_.AddRtp(RtpPacket(RtpOf(kAudioSsrc, 7)));
  EXPECT_EQ(engine_.rtp.back().kind, rtqos::MediaKind::kAudio);
  EXPECT_FALSE(engine_.rtp.back().cached);

  qos_.Process();
  ASSERT_EQ(recorder_.stats.size(), 1u);
  std::map<uint32_t, int> packets;
  for (const TrackRunningStats& track : recorder_.stats[0]->tracks)
    packets[track.ssrc] = track.packets;
  EXPECT_EQ(packets[kVideoSsrc], 2);  // The cached ones count as received.
  EXPECT_EQ(packets[kAudioSsrc], 1);
}

// The SDK's log lines while it lives. The QoS engine's worker threads log too, so the lines are
// locked.
class SdkLog {
 public:
  SdkLog() {
    // `this` is handed over as the callback's context, so the object must stay where it is until
    // the destructor takes the callback off again.
    NetsdkLogSettings::Instance().SetLogParam(
        this,
        [](void* log, LogLevel, const char* text) {
          auto* self = static_cast<SdkLog*>(log);
          const std::lock_guard lock(self->mutex_);
          self->lines_ += std::string(text) + "\n";
        },
        LogLevel::kInfo, false);
  }
  // Puts a null callback in place so that later log lines cannot reach a destroyed object.
  ~SdkLog() { NetsdkLogSettings::Instance().SetLogParam(nullptr, nullptr, LogLevel::kDebug, true); }
  int Count(std::string_view text) const {
    const std::lock_guard lock(mutex_);
    int count = 0;
    for (size_t at = lines_.find(text); at != std::string::npos; at = lines_.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  mutable std::mutex mutex_;
  std::string lines_;
};

// No track exists here, so Process has to age the cache by itself: a packet 1001 ms old is
// dropped, and the subscription that follows finds nothing to replay.
TEST_F(QosReceive, CachedRtpAgesAlsoWithoutTracks) {
  const SdkLog log;
  qos_.AddRtp(RtpPacket(RtpOf(kVideoSsrc, 1)));
  clock_.AdvanceMs(1001);
  qos_.Process();
  EXPECT_EQ(log.Count("remove ageing rtp buffer, ssrc=8738"), 1);
  Subscribe({kVideoSsrc});
  EXPECT_EQ(engine_.rtp.size(), 1u);  // Only the live copy.
}

// Removing a stream, sent or received, drops the cache of its own tracks only: the packets of a
// source that no subscription knows yet wait for the one that will.
TEST_F(QosReceive, RemovingAStreamKeepsThePacketsCachedForSourcesNotYetKnown) {
  constexpr uint32_t kLater = 0x3333;
  constexpr char kOther[] = "vrtc://host/live/other";
  const auto unsubscribe = [](MsgId id, const char* url) {
    UrlMsgBase msg(id);
    msg.url = url;
    return msg;
  };
  qos_.AddSendStream(StreamOf<StreamPubMsg>({kAudioSsrc}, kOther));
  Subscribe({kVideoSsrc});
  // Neither stream has this source, so both packets are passed on live and cached. They become
  // entries 0 and 1, and the replay after the later subscription adds 2 and 3.
  qos_.AddRtp(RtpPacket(RtpOf(kLater, 1)));
  qos_.AddRtp(RtpPacket(RtpOf(kLater, 2)));
  qos_.RemoveReceiveStream(unsubscribe(MsgId::kStreamUnsub, kUrl));
  qos_.RemoveSendStream(unsubscribe(MsgId::kStreamUnpub, kOther));
  ASSERT_EQ(engine_.rtp.size(), 2u);  // Their live copies.

  qos_.AddReceiveStream(StreamOf<StreamSubMsg>({kLater}, "vrtc://host/live/later"));
  ASSERT_EQ(engine_.rtp.size(), 4u);
  for (const int i : {2, 3}) {
    EXPECT_EQ(engine_.rtp[i].ssrc, kLater);
    EXPECT_TRUE(engine_.rtp[i].cached);
  }
}

// A server may send back RTP of a track we publish: it goes to the engine under its kind and
// counts as received, never as sent.
TEST_F(QosReceive, RtpOfAPublishedTrackIsCountedAndPassedOn) {
  const SdkLog log;
  // Publishing alone makes the source known, so its RTP is not cached although nothing was
  // subscribed.
  qos_.AddSendStream(StreamOf<StreamPubMsg>({kVideoSsrc}));
  qos_.AddRtp(RtpPacket(RtpOf(kVideoSsrc, 1)));
  qos_.AddRtp(RtpPacket(RtpOf(kVideoSsrc, 2)));
  ASSERT_EQ(engine_.rtp.size(), 2u);
  EXPECT_EQ(engine_.rtp[0].kind, rtqos::MediaKind::kVideo);
  EXPECT_FALSE(engine_.rtp[1].cached);
  EXPECT_EQ(log.Count("[first_frame] first sub video packet ssrc 8738"), 1);
  EXPECT_EQ(log.Count("cache rtp"), 0);

  qos_.Process();
  ASSERT_EQ(recorder_.stats.size(), 1u);
  ASSERT_EQ(recorder_.stats[0]->tracks.size(), 1u);
  EXPECT_TRUE(recorder_.stats[0]->tracks[0].is_pub);
  // For a published track `packets` means packets sent. The two that came back must leave it at 0.
  EXPECT_EQ(recorder_.stats[0]->tracks[0].packets, 0);
  EXPECT_EQ(log.Count("{pub=video8738 ssrc=8738 sp=0 sb=0"), 1);
}

TEST_F(QosReceive, ProcessPassesVideoOnAndLeavesAudioToBeRead) {
  // Video is pushed to the callback from Process, while audio stays in the engine until
  // GetAudioFrame asks for it.
  qos_.SetMediaReadMode(/*audio_read=*/true, /*video_read=*/false);
  Subscribe({kAudioSsrc, kVideoSsrc});
  for (const int64_t time_us : {40'000, 80'000}) {
    engine_.video[kVideoSsrc].push_back({.ssrc = kVideoSsrc,
                                         .codec_type = 3,
                                         .payload = avbase::Buffer::Copy({{0, 0, 1, 0x65}}),
                                         .time_us = time_us,
                                         .intra = time_us == 40'000,
                                         .picture_id = 9});
  }
  engine_.audio[kAudioSsrc].push_back(
      {.payload = avbase::Buffer::Copy({{1, 2, 3, 4}}), .sample_rate = 48000, .channels = 2});

  qos_.Process();
  ASSERT_EQ(recorder_.video.size(), 2u);
  const VideoPacket& first = *recorder_.video[0].packet;
  // The subscription said H.264; the codec delivered follows the frame's own codec_type instead.
  EXPECT_EQ(first.codec, Codec::kH265);
  // Microseconds become milliseconds: 40'000 / 1000 is 40.
  EXPECT_EQ(first.timestamp, 40);
  EXPECT_TRUE(first.key_frame);
  EXPECT_FALSE(recorder_.video[1].packet->key_frame);
  EXPECT_EQ(first.picture.picture_id, 9);
  EXPECT_EQ(recorder_.video[0].ssrc, kVideoSsrc);
  EXPECT_EQ(recorder_.video[0].stream_id, 3);
  EXPECT_EQ(recorder_.video[0].label, "video8738");
  EXPECT_THAT(recorder_.audio, IsEmpty());

  const auto audio = qos_.GetAudioFrame(kAudioSsrc);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->codec, Codec::kPcm);
  EXPECT_EQ(audio->sample_rate, 48000);
  EXPECT_EQ(audio->channels, 2);
  // The queue held one frame. This empty read is counted too, as the audio track's one
  // `frames_none` below.
  EXPECT_EQ(qos_.GetAudioFrame(kAudioSsrc), nullptr);

  clock_.AdvanceMs(1001);
  qos_.Process();  // No video frame this time.
  ASSERT_EQ(recorder_.stats.size(), 2u);
  std::map<uint32_t, std::pair<int, int>> reads;
  for (const TrackRunningStats& track : recorder_.stats[1]->tracks) {
    reads[track.ssrc] = {track.frames_out, track.frames_none};
  }
  // The counters cover one report interval. The two video frames fell into the first report, so
  // the second has none out and one empty fetch; both audio reads came after the first report, one
  // with a frame and one without.
  EXPECT_EQ(reads[kVideoSsrc], std::make_pair(0, 1));
  EXPECT_EQ(reads[kAudioSsrc], std::make_pair(1, 1));
}

TEST_F(QosReceive, DecodesAudioOnlyForKnownTracksWithADecoder) {
  factory_.decode_result = 0;
  Subscribe({kAudioSsrc, kVideoSsrc});
  const auto decode = [&](uint32_t ssrc, std::vector<uint8_t> data, bool with_buffer,
                          DecodedAudioFrame* out = nullptr) {
    DecodedAudioFrame frame;
    if (with_buffer) frame.buffer = avbase::Buffer::Allocate(64);
    const int result = engine_.callbacks.decode_audio(ssrc, {.kind = 0, .data = data},
                                                      out != nullptr ? out : &frame);
    return result;
  };
  EXPECT_EQ(engine_.callbacks.decode_audio(kAudioSsrc, {.data = {}}, nullptr), -1);
  EXPECT_EQ(decode(kAudioSsrc, {1, 2}, false), -1);  // No buffer to decode into.
  EXPECT_EQ(decode(kAudioSsrc, {}, true), -1);       // Nothing to decode.
  EXPECT_EQ(decode(0x9999, {1, 2}, true), -1);       // Unknown.
  EXPECT_EQ(decode(kVideoSsrc, {1, 2}, true), -1);   // No decoder.

  DecodedAudioFrame frame;
  frame.buffer = avbase::Buffer::Allocate(64);
  ASSERT_EQ(decode(kAudioSsrc, std::vector<uint8_t>(8, 1), true, &frame), 0);
  EXPECT_EQ(frame.format, 1);
  EXPECT_EQ(frame.sample_rate, 48000);
  EXPECT_EQ(frame.channels, 2);
  EXPECT_EQ(frame.samples_per_channel, 4);  // 16 bytes of 16-bit stereo.
  EXPECT_EQ(frame.ssrc, kAudioSsrc);

  // A failing decoder, and a factory that has none to give.
  qos_.RemoveReceiveStream([] {
    UrlMsgBase msg(MsgId::kStreamUnsub);
    msg.url = std::string(kUrl) + "?other=1";  // The same stream.
    return msg;
  }());
  // The URL is matched without its query, and the decoder goes with the stream: the decode below
  // finds no track.
  EXPECT_EQ(engine_.updates.back().operation, ReceiveOperation::kRemove);
  EXPECT_EQ(decode(kAudioSsrc, {1, 2}, true), -1);
  // Set before subscribing because the decoder takes its result when created. The fake's 5 comes
  // back as -1, as the adapter does not pass the decoder's own code on.
  factory_.decode_result = 5;
  Subscribe({kAudioSsrc});
  EXPECT_EQ(decode(kAudioSsrc, {1, 2}, true), -1);
}

TEST_F(QosReceive, FirstSubMomentsBecomeEventsOfKnownTracks) {
  Subscribe({kAudioSsrc, kVideoSsrc});
  const struct {
    Milestone milestone;
    NetEvent event;
  } cases[] = {
      {Milestone::kFirstPacketSubAudio, NetEvent::kFirstAudioRtpSub},
      {Milestone::kFirstPacketSubVideo, NetEvent::kFirstVideoRtpSub},
      {Milestone::kFirstPacketSubVideoKey, NetEvent::kFirstVideoKeyRtpSub},
      {Milestone::kFirstFrameSubVideo, NetEvent::kFirstVideoFrameSub},
      {Milestone::kFirstFrameSubAudio, NetEvent::kFirstAudioFrameSub},
  };
  for (const auto& c : cases) {
    // The same video source is used for the audio milestones too: the event type follows the
    // milestone, while URL and stream id come from the track that owns the SSRC.
    engine_.callbacks.first_sub({.ssrc = kVideoSsrc,
                                 .type = c.milestone,
                                 .time_ms = -5,
                                 .time_cost_ms = 20,
                                 .key_time_ms = 30});
  }
  // An unknown source yields no event, so the count below stays at the five cases.
  engine_.callbacks.first_sub({.ssrc = 0x9999, .type = Milestone::kFirstFrameSubVideo});

  ASSERT_EQ(recorder_.first_events.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const AVFirstEvent& event = *recorder_.first_events[i];
    EXPECT_EQ(event.evt, cases[i].event);
    EXPECT_EQ(event.ssrc, kVideoSsrc);
    EXPECT_EQ(event.url, kUrl);
    EXPECT_EQ(event.stream_id, 3);
  }
  // ct, pt and kpt carry time_cost_ms, time_ms and key_time_ms, with the negative time kept as it
  // is.
  EXPECT_THAT(recorder_.first_events[0]->ToString(), ::testing::HasSubstr("ct=20&pt=-5&kpt=30"));
}

TEST_F(QosReceive, ResubscribeKeepsSavedTracksAndSwapsTheRest) {
  Subscribe({kAudioSsrc, 0x3000});
  // Update 0 is the first subscription. The new list is compared with the old: 0x3000 is gone and
  // removed first, 0x4000 is new and added after, and the audio source is in both and causes no
  // engine call.
  qos_.UpdateReceiveStream(StreamOf<StreamSubUpdateMsg>({kAudioSsrc, 0x4000}));
  ASSERT_EQ(engine_.updates.size(), 3u);
  EXPECT_THAT(engine_.updates[1].ssrcs, ElementsAre(0x3000u));
  EXPECT_EQ(engine_.updates[1].operation, ReceiveOperation::kRemove);
  EXPECT_THAT(engine_.updates[2].ssrcs, ElementsAre(0x4000u));
  EXPECT_EQ(engine_.updates[2].operation, ReceiveOperation::kAdd);
  EXPECT_EQ(factory_.requests.size(), 1u);  // The saved audio track keeps its decoder.

  qos_.Reset();
  std::vector<uint32_t> removed;
  // The removals are gathered over however many calls Reset makes, so the test fixes their order
  // but not how they are grouped.
  for (size_t i = 3; i < engine_.updates.size(); ++i) {
    EXPECT_EQ(engine_.updates[i].operation, ReceiveOperation::kRemove);
    removed.insert(removed.end(), engine_.updates[i].ssrcs.begin(), engine_.updates[i].ssrcs.end());
  }
  EXPECT_THAT(removed, ElementsAre(kAudioSsrc, 0x4000u));
}

TEST_F(QosReceive, WithoutAFactoryOrWithARefusalAudioHasNoDecoder) {
  factory_.refuse = true;
  Subscribe({kAudioSsrc});
  // A buffer and data are supplied, so the -1 comes from the missing decoder and not from the
  // argument checks tested above.
  DecodedAudioFrame frame{.buffer = avbase::Buffer::Allocate(16)};
  const std::vector<uint8_t> data = {1};
  EXPECT_EQ(engine_.callbacks.decode_audio(kAudioSsrc, {.data = data}, &frame), -1);

  qos_.SetAudioDecoderFactory(nullptr);
  // Reset drops the subscription, so the next one is handled as new. The request count stays at
  // one, from the refusal: with no factory nothing is asked.
  qos_.Reset();
  Subscribe({kAudioSsrc});
  EXPECT_EQ(factory_.requests.size(), 1u);
  EXPECT_EQ(engine_.callbacks.decode_audio(kAudioSsrc, {.data = data}, &frame), -1);
}

TEST_F(QosReceive, EngineEntriesPassThrough) {
  auto result = std::make_unique<VideoDecodedResult>();
  result->rsult = 7;
  qos_.AddVideoDecodedResult(kVideoSsrc, std::move(result));
  qos_.AddVideoDecodedResult(kVideoSsrc, nullptr);
  EXPECT_THAT(engine_.decoded_results, ElementsAre(std::make_pair(kVideoSsrc, 7)));
}

// Performance settings and the host's events are the sending engine's, not the receive side's.
TEST_F(QosReceive, PerformanceSettingsAndUserEventsReachTheQosEngine) {
  const nexo::test::ScopedSwitches switches;
  const nexo::test::LogCapture log;
  // The value is packed: low bits select a setting, higher ones carry its arguments. Setting 1
  // here has its flag in bit 32.
  qos_.SetPerfConfig(int64_t{1} << 32 | 1);  // Quality first, strictly.
  EXPECT_EQ(rtqos::Gray().video_quality_mode, 2);
  // Setting 2 reads the bypass flag from bit 40 and the audio redundancy from bit 48 up: 3 << 48
  // shows up in the log as fix_audio_red:3.
  qos_.SetPerfConfig(int64_t{3} << 48 | int64_t{1} << 40 | 2);
  EXPECT_EQ(log.Count("perf_cfg bypass_bitrate_control : 1, fix_audio_red:3"), 1);
  qos_.SetPerfConfig(int64_t{1} << 40 | 7);  // Unknown: nothing.
  EXPECT_EQ(log.Count("perf_cfg"), 2);

  // The type number goes with the kind of data behind the pointer, so the pair must agree: 4 comes
  // with AudioDeviceDelay and 3 with uint32_t. A null pointer logs nothing.
  qos_.OnUserEvent(4, std::make_shared<AudioDeviceDelay>(AudioDeviceDelay{-1, 40}));
  qos_.OnUserEvent(4, nullptr);
  EXPECT_EQ(log.Count("kApiEventAudioDeviceInfo: playout_delay=-1, record_delay=40"), 1);
  EXPECT_EQ(log.Count("kApiEventAudioDeviceInfo"), 1);
  // 0x10005 is logged as 5, so bit 16 is no part of the participant number.
  qos_.OnUserEvent(3, std::make_shared<uint32_t>(0x10005));
  EXPECT_EQ(log.Count("kApiEventParticipantNumber: participant_number 5 old_participant_number 0"),
            1);
  qos_.OnUserEvent(9, std::make_shared<int>(1));
}

// Each of the three updates lists the audio source, giving its three update lines. The video
// source is missing from the first two but is suspended once; the third brings it back as a
// resume, not as a new track.
TEST_F(QosReceive, RepublishSuspendsALeftTrackOnceAndResumesIt) {
  const SdkLog log;
  const std::vector<uint32_t> both = {kAudioSsrc, kVideoSsrc};
  qos_.AddSendStream(StreamOf<StreamPubMsg>(both));
  // The query does not make this another stream.
  qos_.UpdateSendStream(StreamOf<StreamPubUpdateMsg>({kAudioSsrc}, std::string(kUrl) + "?a=1"));
  qos_.UpdateSendStream(StreamOf<StreamPubUpdateMsg>({kAudioSsrc}));
  EXPECT_EQ(log.Count("repub unactive track, ssrc=8738"), 1);
  qos_.UpdateSendStream(StreamOf<StreamPubUpdateMsg>(both));
  EXPECT_EQ(log.Count("repub resume track, ssrc=8738"), 1);
  EXPECT_EQ(log.Count("repub add track"), 0);
  EXPECT_EQ(log.Count("repub update track, ssrc=4369"), 3);
  EXPECT_THAT(engine_.updates, IsEmpty());  // Nothing of it is received.
}

// Stands for the engine, the transport and the signalling at once.
class Sink final : public Plugin {
 public:
  // Registered inline, like the QosPlugin under test: messages are handled before Send returns, so
  // the test can check results right after it without waiting.
  Sink() : Plugin("Sink") { Dispatcher::Instance().RegPlugin(*this, ThreadType::kInline, "", 0); }
  ~Sink() override { Dispatcher::Instance().UnregPlugin(*this); }

  void OnProcessMsg(Msg& msg) override {
    if (msg.id == MsgId::kVideoPacket) video_ssrcs.push_back(As<PacketMsg>(msg).ssrc);
  }
  template <typename Message>
  void Send(std::unique_ptr<Message> msg, const Plugin& to) {
    PostMsgTo(std::move(msg), to.GetAddr());
  }

  std::vector<uint32_t> video_ssrcs;
};

TEST(NetQosPlugin, RoutesTheReceiveSideThroughItsAdapter) {
  const nexo::test::ScopedSwitches switches;
  const nexo::test::LogCapture log;
  FakeReceiveEngine::State engine;
  FakeDecoderFactory factory;
  Sink sink;
  QosPlugin qos({}, [&](ReceiveEngine::Callbacks callbacks) {
    engine.callbacks = std::move(callbacks);
    return std::make_unique<FakeReceiveEngine>(engine);
  });
  Dispatcher::Instance().RegPlugin(qos, ThreadType::kInline, "", 0);
  qos.SetEventAddr(sink.GetAddr());
  qos.SetMediaDataProcessor(sink.GetAddr());
  qos.SetBufferDataProcessor(sink.GetAddr());
  qos.SetSignalingProcessor(sink.GetAddr());
  // Each call carries another redundancy value, so the log shows which of them reached an adapter:
  // the one with 2, sent between start and stop.
  const auto perf = [&](int64_t value) {
    auto msg = std::make_unique<QosPerfConfigMsg>();
    msg->value = value << 48 | 2;  // The fixed audio redundancy of the bitrate control.
    sink.Send(std::move(msg), qos);
  };
  // Starts or stops the adapter. The read modes travel with the message: video is pushed on, audio
  // is left for the host to read.
  const auto life = [&](bool start) {
    auto msg = std::make_unique<QosHandlerLifeMsg>();
    msg->start = start;
    msg->audio_decoder_factory = &factory;
    msg->audio_read = true;
    msg->video_read = false;
    sink.Send(std::move(msg), qos);
  };

  perf(1);  // No adapter yet.
  life(true);
  sink.Send(std::make_unique<StreamSubMsg>(StreamOf<StreamSubMsg>({kAudioSsrc, kVideoSsrc})), qos);
  EXPECT_EQ(factory.requests.size(), 1u);
  engine.video[kVideoSsrc].push_back({.payload = avbase::Buffer::Copy({{0, 0, 1, 0x65}})});
  engine.audio[kAudioSsrc].push_back({.payload = avbase::Buffer::Copy({{1, 2}})});  // Read mode.
  // One tick fetches the video frame and sends it to the sink. The audio frame must stay in the
  // engine's queue, which is checked at the end.
  qos.OnTime();
  EXPECT_THAT(sink.video_ssrcs, ElementsAre(kVideoSsrc));

  auto decoded = std::make_unique<QosVideoDecodedResultMsg>();
  decoded->ssrc = kVideoSsrc;
  decoded->result = std::make_unique<VideoDecodedResult>(VideoDecodedResult{.rsult = 3});
  sink.Send(std::move(decoded), qos);
  perf(2);
  auto event = std::make_unique<QosUserEventMsg>();
  event->type = 4;
  event->data = std::make_shared<AudioDeviceDelay>(AudioDeviceDelay{.record_delay_ms = 70});
  sink.Send(std::move(event), qos);
  life(false);
  perf(3);  // The adapter is gone.

  EXPECT_THAT(engine.decoded_results, ElementsAre(std::make_pair(kVideoSsrc, 3)));
  EXPECT_EQ(log.Count("perf_cfg bypass_bitrate_control"), 1);
  EXPECT_EQ(log.Count("fix_audio_red:2"), 1);
  EXPECT_EQ(log.Count("kApiEventAudioDeviceInfo: playout_delay=-1, record_delay=70"), 1);
  EXPECT_EQ(engine.audio[kAudioSsrc].size(), 1u);
  Dispatcher::Instance().UnregPlugin(qos);
}

// Stands for the transport, a receiver behind it and the signalling: it keeps what the adapter
// sends until the test hands it to the receiver, whose answers it hands back.
class Network final : public Plugin {
 public:
  Network() : Plugin("Network") {
    Dispatcher::Instance().RegPlugin(*this, ThreadType::kInline, "", 0);
  }
  ~Network() override { Dispatcher::Instance().UnregPlugin(*this); }

  // The adapter's threads send too.
  void OnProcessMsg(Msg& msg) override {
    const std::lock_guard lock(mutex_);
    if (msg.id == MsgId::kByteData) {
      const avbase::BufferRef& buffer = As<ByteDataMsg>(msg).buffer;
      held_.emplace_back(buffer->bytes().begin(), buffer->bytes().end());
    } else if (msg.id == MsgId::kStreamUnpub) {
      unpublished_.push_back(As<UrlMsgBase>(msg).url);
    }
  }
  // Whether what is held ends a picture of `ssrc`.
  bool HoldsTheEndOfAPicture(uint32_t ssrc) const {
    const std::lock_guard lock(mutex_);
    // The RTP marker bit is set on the last packet of a video picture. Datagrams that do not read
    // as RTP are passed over.
    return std::ranges::any_of(held_, [&](const std::vector<uint8_t>& datagram) {
      const auto rtp = nexo::test::RtpReceiverPeer::ReadRtp(datagram);
      return rtp && rtp->ssrc == ssrc && rtp->marker;
    });
  }
  std::vector<std::string> unpublished() const {
    const std::lock_guard lock(mutex_);
    return unpublished_;
  }
  // Hands what was sent to `peer` at `now_us`, and its answers to `qos`.
  void Deliver(nexo::test::RtpReceiverPeer& peer, int64_t now_us, Plugin& qos) {
    // Takes the held datagrams under the lock and works on them without it: a message posted to
    // the inline plugin can make it send at once, which comes back to OnProcessMsg and would
    // deadlock on the same mutex.
    std::vector<std::vector<uint8_t>> held;
    {
      const std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (const std::vector<uint8_t>& datagram : held) peer.OnPacket(datagram, now_us);
    peer.Process(now_us);
    // The peer fills `answers` through its send_rtcp callback. The exchange empties the list
    // first, so an answer is posted once and new ones wait for the next call.
    for (std::vector<uint8_t>& answer : std::exchange(answers, {})) {
      auto msg = std::make_unique<RtcpMsg>();
      msg->buffer = avbase::Buffer::Copy(answer);
      PostMsgTo(std::move(msg), qos.GetAddr());
    }
  }

  template <typename Message>
  void Send(std::unique_ptr<Message> msg, const Plugin& to) {
    PostMsgTo(std::move(msg), to.GetAddr());
  }

  std::vector<std::vector<uint8_t>> answers;  // The receiver's, on the test's thread.

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> held_;
  std::vector<std::string> unpublished_;
};

// A key frame of one slice behind its parameter sets, made at `timestamp` ms.
PacketRef KeyFrame(int64_t timestamp) {
  std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0xda, 0x01, 0x40, 0x16, 0xe4,
                                0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0,    0,    0,    1,    0x65};
  // Filler from 1 to 251 (i = 250 gives 251, i = 251 starts again at 1). With no zero byte in it,
  // no start code can appear inside the slice.
  for (int i = 0; i < 1500; ++i) bytes.push_back(static_cast<uint8_t>(1 + i % 251));
  auto packet = std::make_shared<VideoPacket>();
  packet->codec = Codec::kH264;
  packet->key_frame = true;
  packet->timestamp = timestamp;
  packet->width = 64;
  packet->height = 64;
  packet->payload = avbase::Buffer::Copy(bytes);
  return packet;
}

// A send stream that its host ended waits, briefly, for its receiver to acknowledge its last
// pictures before they count as lost. A change of another stream does not end that wait: its
// last picture is acknowledged and never counted lost. A change that meets it (a publish of the
// same stream, or of one that shares a source with it, or a reset) ends it at once.
TEST(NetQosPlugin, AStreamWaitingForItsAcknowledgementEndsOnlyAtAChangeThatMeetsIt) {
  constexpr char kOther[] = "vrtc://host/live/other";
  constexpr uint32_t kOtherVideo = 0x3333;
  enum class Then { kOtherStream, kSameStream, kSharedSource, kReset };
  // Each case gets a new clock, network, plugin and receiver, so no stream or count carries over
  // from the one before.
  for (const Then then :
       {Then::kOtherStream, Then::kSameStream, Then::kSharedSource, Then::kReset}) {
    SCOPED_TRACE(static_cast<int>(then));
    nexo::test::ManualClock clock;
    FakeReceiveEngine::State engine;
    Network network;
    QosPlugin qos({}, [&](ReceiveEngine::Callbacks callbacks) {
      engine.callbacks = std::move(callbacks);
      return std::make_unique<FakeReceiveEngine>(engine);
    });
    Dispatcher::Instance().RegPlugin(qos, ThreadType::kInline, "", 0);
    qos.SetEventAddr(network.GetAddr());
    qos.SetMediaDataProcessor(network.GetAddr());
    qos.SetBufferDataProcessor(network.GetAddr());
    qos.SetSignalingProcessor(network.GetAddr());
    // A receiver that answers with RTCP. Payload type 100 matches what StreamOf gives a video
    // track, and the intervals are short so that pictures are acknowledged soon after they arrive.
    nexo::test::RtpReceiverPeer peer({
        .send_rtcp =
            [&](std::span<const uint8_t> rtcp) {
              network.answers.emplace_back(rtcp.begin(), rtcp.end());
            },
        .payload_types = {{100, nexo::test::RtpReceiverPeer::Media::kH264}},
        .feedback_interval_ms = 10,
        .report_interval_ms = 20,
    });
    const auto publish = [&](MsgId id, const std::vector<uint32_t>& ssrcs, const std::string& url) {
      auto msg = std::make_unique<StreamPubMsg>(StreamOf<StreamPubMsg>(ssrcs, url));
      msg->id = id;
      // The video packets are to carry a transport sequence number under extension id 5, which the
      // receiver's feedback can refer to.
      msg->video_extensions = {{.id = 5,
                                .uri = std::string(rtqos::RtpExtensionUri(
                                    rtqos::RtpExtensionType::kTransportSequenceNumber))}};
      network.Send(std::move(msg), qos);
    };
    int64_t frame_time = 1000;
    const auto send_frame = [&] {
      auto msg = std::make_unique<PacketMsg>(MsgId::kVideoPacket);
      msg->ssrc = kVideoSsrc;
      // The time is advanced before use: the pictures are stamped 1100, 1200, 1300 and, for the
      // last, 1400 ms.
      msg->packet = KeyFrame(frame_time += 100);
      network.Send(std::move(msg), qos);
    };
    // Time runs, in steps, while the receiver gets what was sent and answers.
    const auto run_until = [&](auto condition) {
      // The condition is tested after the delivery and the tick, so it sees the effect of the
      // answers just handed back.
      return clock.AdvanceUntil(
          [&] {
            network.Deliver(peer, clock.NowUs(), qos);
            qos.OnTime();
            return condition();
          },
          std::chrono::milliseconds(1));
    };
    auto life = std::make_unique<QosHandlerLifeMsg>();
    life->start = true;
    network.Send(std::move(life), qos);
    publish(MsgId::kStreamPub, {kVideoSsrc}, kUrl);
    for (int i = 0; i < 3; ++i) send_frame();
    ASSERT_TRUE(run_until([&] { return peer.stats().frames == 3; }));
    // The receiver reports on all three.
    const int64_t reported_by_ms = clock.NowMs() + 100;
    // 100 ms spans the 10 and 20 ms intervals several times. The first three pictures have to be
    // acknowledged by now, or they could be counted as lost with the last one.
    ASSERT_TRUE(run_until([&] { return clock.NowMs() >= reported_by_ms; }));
    // A last picture leaves and is held on its way, with time standing still.
    send_frame();
    // The condition looks at the network without calling Deliver, so the picture leaves the
    // adapter but does not get to the receiver.
    ASSERT_TRUE(clock.AdvanceUntil([&] { return network.HoldsTheEndOfAPicture(kVideoSsrc); },
                                   std::chrono::milliseconds(1)));
    auto unpublish = std::make_unique<StreamUnpubMsg>();
    unpublish->url = kUrl;
    unpublish->pass_on = true;
    network.Send(std::move(unpublish), qos);
    // The end is deferred because the last picture is unacknowledged. The cases below mean nothing
    // unless the stream is still waiting here.
    ASSERT_TRUE(qos.IsClosingStreams());

    switch (then) {
      case Then::kOtherStream:
        publish(MsgId::kStreamPub, {kOtherVideo}, kOther);
        publish(MsgId::kStreamPubUpdate, {kOtherVideo}, kOther);
        break;
      case Then::kSameStream:
        // Another source under the same URL, whose query is not compared: the match is by stream
        // alone.
        publish(MsgId::kStreamPub, {kOtherVideo}, std::string(kUrl) + "?again=1");
        break;
      case Then::kSharedSource:
        // The reverse: another URL with the source of the waiting stream.
        publish(MsgId::kStreamPub, {kVideoSsrc}, kOther);
        break;
      case Then::kReset:
        network.Send(std::make_unique<PluginResetMsg>(), qos);
        break;
    }
    if (then == Then::kOtherStream) {
      EXPECT_TRUE(qos.IsClosingStreams());
      // The unpublish is passed on to the signalling when the wait ends, so nothing has been sent
      // yet.
      EXPECT_THAT(network.unpublished(), IsEmpty());
      // The last picture arrives and is acknowledged: then the stream has gone, nothing lost.
      EXPECT_TRUE(run_until([&] { return !qos.IsClosingStreams(); }));
      EXPECT_EQ(peer.stats().frames, 4);
      EXPECT_EQ(qos.VideoFramesThrownOut(), 0);
    } else {
      EXPECT_FALSE(qos.IsClosingStreams());
      // Just the fourth picture: the first three were acknowledged before the stream was closed.
      // No clock step is needed, as the change ends the wait while it is handled.
      EXPECT_EQ(qos.VideoFramesThrownOut(), 1);
    }
    // In every case the unpublish goes out exactly once.
    EXPECT_THAT(network.unpublished(), ElementsAre(kUrl));
    Dispatcher::Instance().UnregPlugin(qos);
  }
}

}  // namespace
}  // namespace zorvnet
