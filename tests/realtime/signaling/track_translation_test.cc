/*
 * Checks the translation between stream parameters and the track lists of a MiniSdp, in both
 * directions. Outbound, a StreamParam goes through BuildPubParam and WriteMiniSdpTracks, and the
 * bytes are then picked apart by item number. Inbound, the Parse helper hands written or hand-made
 * bytes to ParseSdpToStreamParam. The last two tests turn to header extensions, which are asked
 * for by type and id and answered as an id with a URI.
 */
#include "realtime/signaling/track_translation.h"

#include <gmock/gmock.h>

#include "realtime/rtp/rtp_extension_types.h"
#include "realtime/signaling/fixtures.h"
#include "realtime/signaling/signaling_helper.h"
#include "support/vrtc_wire.h"

namespace zorvnet {
namespace {

using nexo::test::vrtc::Items;
using testing::ElementsAre;
using testing::FieldsAre;

using TrackTranslation = SignalingTestBase;

StreamParam Parse(const skein::Bytes& tracks, StreamMode mode) {
  // The mode is stored first, since the parser learns it from the struct that it fills.
  StreamParam param{.stream_mode = mode};
  ParseSdpToStreamParam(skein::ReadMiniSdp(skein::TLVReader(tracks)), param, "");
  return param;
}

TEST_F(TrackTranslation, ACallOffersRedundancyAndReadsItBack) {
  StreamParam call = LiveStream();
  call.stream_mode = StreamMode::kRtc;
  call.audio_tracks[0].codec = Codec::kOpus;
  call.audio_tracks[0].opus_dtx = true;
  call.video_tracks[0].scc = true;
  const skein::MiniSdp sdp = BuildPubParam(call, "", {}, "").sdp;
  const Items tracks(skein::WriteMiniSdpTracks(sdp).Data());

  const Items audio = tracks.List(2);
  EXPECT_EQ(audio.Get(4), Hex("02 0000BB80 02"));
  EXPECT_EQ(audio.Get(6), Hex("10"));
  // D040 here and D140 for video differ in one bit, and the two TransConfig texts below differ in
  // fec alone: 0 for audio, 1 for video.
  EXPECT_EQ(audio.Get(7), Hex("D040"));
  EXPECT_EQ(audio.Get(11), Hex("017F"));
  const Items video = tracks.List(3);
  EXPECT_EQ(video.Get(5), Hex("D140"));
  // 0x65 is payload type 101 and 0x05060708 is 84281096, so the FEC stream shares the SSRC of the
  // video that it protects.
  EXPECT_EQ(video.Get(11), Hex("02 65 05060708 05060708"));
  EXPECT_EQ(video.Get(12), Hex("0162"));
  EXPECT_EQ(ToString(sdp),
            "mini_sdp:{ sdp_version:1 rtp_ext: { num:0  } AUDIO[0]: { active:1, pt:111, "
            "ssrc:16909060, msid:a, sample_rate:48000, channle:2, codec:opus, opus_config: "
            "use_inband_fec:0 use_dtx:1, TransConfig: { direction:3, nack:1 rtx:0 fec:0 red:1 }, "
            "RED: { type:1 pt:127 }, abps:{ max:24 min:0 avg:0}} VIDEO[0]: { active:1, pt:127, "
            "ssrc:84281096, msid:v, codec: H264_SCC, TransConfig: { direction:3, nack:1 rtx:0 "
            "fec:1 red:1}. FEC: { Alg: rs, Trans: type:2, pt:101, prime_ssrc:84281096, "
            "fec_ssrc:84281096 }, RED: { type:1 pt:98 }} , sps_size:0, pps_size:0, vps_size:0, "
            "ltr:0,  msid_info : { priority: 0, type: 0, max_rate: 512 } } } ");

  const StreamParam answer = Parse(tracks.bytes(), StreamMode::kRtc);
  EXPECT_EQ(answer.audio_tracks.at(0).codec, Codec::kOpus);
  EXPECT_EQ(answer.audio_tracks.at(0).channels, 1);  // The payload type decides.
  EXPECT_TRUE(answer.video_tracks.at(0).scc);
  EXPECT_THAT(answer.video_tracks.at(0).ssrc_infos.at(0).payload,
              ElementsAre(FieldsAre(PayloadKind::kVideo, 127), FieldsAre(PayloadKind::kFec, 101),
                          FieldsAre(PayloadKind::kRed, 98)));
}

TEST_F(TrackTranslation, TheAacConfigurationOverridesTheCodecInfo) {
  // The configuration is read in bits: 5 of object type, 4 of rate index, 4 of channels. 1210
  // gives 2, 4 and 2, which is 44100 Hz in stereo. Index 15 means that the rate itself follows in
  // 24 bits, 12345 in 1780181C88. That form takes 37 bits, so the 32 of 1780181C are too few.
  const struct {
    const char* config;
    int sample_rate;
    int channels;
  } cases[] = {
      {"1210", 44100, 2}, {"1188", 48000, 1},    {"1780181C88", 12345, 1},
      {"12", 8000, 1},    {"1780181C", 8000, 1},  // Too short: the codec info stands.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // 0x1F40 is 8000, a rate that no complete configuration above gives, so the result shows which
    // source was used.
    const Items track = Items().Add(4, Hex("01 00001F40 00")).Add(5, Hex(c.config));
    const StreamParam param = Parse(Items().Add(2, track).bytes(), StreamMode::kWend);
    EXPECT_EQ(param.audio_tracks.at(0).aac_profile, 1);
    EXPECT_EQ(param.audio_tracks.at(0).sample_rate, c.sample_rate);
    EXPECT_EQ(param.audio_tracks.at(0).channels, c.channels);
  }
}

TEST_F(TrackTranslation, TakesTheActiveTracksAmongTheFirstEight) {
  Items tracks;
  // Track 3 is inactive but still uses up one of the eight places: 0 to 7 without 3 leaves 7.
  // Counting only active tracks towards the limit would give 8.
  for (int i = 0; i < 10; ++i) tracks.Add(2, Items().AddNumber(14, i != 3, 1));
  EXPECT_EQ(Parse(tracks.bytes(), StreamMode::kWend).audio_tracks.size(), 7u);
}

TEST_F(TrackTranslation, AsksForEachExtensionOnceAndDropsUnknownUpdateCommands) {
  StreamParam param = LiveStream();
  // Type 1 is wanted under two ids, and the first one, 3, wins.
  const RtpExtensionRequest wanted[] = {{1, 3}, {1, 5}, {5, 4}};
  EXPECT_THAT(BuildPubParam(param, "", wanted, "").common.sdp_header.rtp_ext,
              ElementsAre(FieldsAre(1, 3), FieldsAre(5, 4)));
  const TrackUpdate updates[] = {{5, "a"}, {2, "v"}};
  EXPECT_THAT(BuildSubUpdParam(param, updates, "").entries, ElementsAre(FieldsAre(2, "v")));
}

TEST_F(TrackTranslation, SkipsExtensionIdsThatRtpCouldNotCarry) {
  // Ids 0 and 15 have no use as one-byte extension ids. Id 5 comes twice and survives once in each
  // list, so an id has to be unique only within audio or within video.
  const skein::MiniSdpHeader::Extension accepted[] = {{1, 3},  {7, 5}, {10, 6}, {4, 0},
                                                      {9, 15}, {5, 3}, {4, 5}};
  const auto answer = [](uint8_t id, rtqos::RtpExtensionType type) {
    return RtpExtensionAnswer{id, std::string(rtqos::RtpExtensionUri(type))};
  };
  using enum rtqos::RtpExtensionType;
  const AcceptedExtensions lists = BuildRtpHeaderExtentionParam(accepted);
  EXPECT_THAT(lists.audio,
              ElementsAre(answer(3, kTransportSequenceNumber), answer(5, kAudioLevel)));
  EXPECT_THAT(lists.video, ElementsAre(answer(3, kTransportSequenceNumber), answer(5, kPictureId)));
}

}  // namespace
}  // namespace zorvnet
