// Between the network SDK's records and the QoS engine's: notifications both ways, subscribe
// profiles and the switches of the configuration.

#include "realtime/net/qos/qos_translation.h"

#include <gmock/gmock.h>

#include <memory>
#include <variant>

namespace zorvnet {
namespace {

using testing::ElementsAre;

TEST(NetQosTranslation, NotificationsForTheEngine) {
  // One record is changed step by step, so each later check still carries the fields set before
  // it.
  QosMsgParamModifyCodec codec;
  codec.msid = "video";
  codec.modify_type = 3;
  codec.remove_ns = 2;  // Only exactly 1 removes.
  codec.modify_codec_max_qp = 40;
  const auto request = std::get<rtqos::ModifyCodecRequest>(*ToEngineNotification(codec));
  EXPECT_EQ(request.scc, 3);
  EXPECT_EQ(request.rcc, 0);
  // The value of ltr comes from modify_codec_max_qp, so 40 passes through unchanged.
  EXPECT_EQ(request.ltr, 40);
  // A modify type outside the known ones does not suppress the request: 7 arrives as scc 0. Only
  // the empty msid below yields no notification at all.
  codec.modify_type = 7;
  EXPECT_EQ(std::get<rtqos::ModifyCodecRequest>(*ToEngineNotification(codec)).scc, 0);
  codec.msid.clear();
  EXPECT_FALSE(ToEngineNotification(codec));

  QosMsgParamSubInfo sub;
  // An empty label ends the list instead of being skipped, so "c" is lost along with it.
  sub.track_labels = {"a", "", "c"};
  EXPECT_THAT(std::get<rtqos::VideoSubscriptions>(*ToEngineNotification(sub)).msids,
              ElementsAre("a"));

  QosMsgParamDownStream down;
  down.url = "vrtc://h/live/s";
  down.sub_entries.push_back({.msid = "v", .ssrc = 9});
  const auto info = std::get<rtqos::DownstreamInfo>(*ToEngineNotification(down));
  EXPECT_EQ(info.url, down.url);
  ASSERT_EQ(info.sub_entries.size(), 1u);
  EXPECT_EQ(info.sub_entries[0].ssrc, 9u);
  EXPECT_TRUE(info.pub_entries.empty());
}

TEST(NetQosTranslation, NotificationsForTheServer) {
  rtqos::UpstreamInfo up;
  up.rtt_ms = 30;
  // Streams are keyed by SSRC, so three entries become two: the first entry wins for 5, and the
  // one for 6 is kept although it has no msid.
  up.entries = {{.msid = "first", .ssrc = 5}, {.msid = "second", .ssrc = 5}, {.ssrc = 6}};
  const auto param = std::dynamic_pointer_cast<QosMsgParamUpStream>(ToServerNotification(up));
  ASSERT_TRUE(param);
  EXPECT_EQ(param->rtt_ms, 30);
  ASSERT_EQ(param->streams.size(), 2u);
  EXPECT_EQ(param->streams.at(5).msid, "first");

  // The two directions differ: a type of 3 reaches the engine as 3, but an scc of 3 goes back as
  // 0.
  const auto codec = std::dynamic_pointer_cast<QosMsgParamModifyCodec>(
      ToServerNotification(rtqos::ModifyCodecRequest{.msid = "v", .scc = 3, .rcc = 1}));
  ASSERT_TRUE(codec);
  EXPECT_EQ(codec->modify_type, 0);  // The server knows 1 and 2 only.
  EXPECT_EQ(codec->remove_ns, 1);
  // Subscriptions have no counterpart for the server, so the result is a null pointer.
  EXPECT_FALSE(ToServerNotification(rtqos::VideoSubscriptions{}));
}

TEST(NetQosTranslation, SubscribeProfilesHaveARedundancyTypeAndNoRate) {
  AudioTrackParam audio;
  audio.ssrc_infos = {{.ssrc = 1, .payload = {{PayloadKind::kAudio, 111}}}};
  audio.sample_rate = 48000;
  VideoTrackParam video;
  video.ssrc_infos = {
      {.ssrc = 2,
       .payload = {{PayloadKind::kVideo, 96}, {PayloadKind::kRed, 97}, {PayloadKind::kFec, 98}}}};
  // Ten extensions are more than a profile takes; the check below expects the first limit to show
  // as 8.
  const std::vector<RtpExtensionAnswer> extensions(10, {.id = 5, .uri = "u"});

  const auto audio_sub = GetQosSubProfile(audio, 3, extensions);
  EXPECT_EQ(audio_sub.pt, 111);
  // The audio track offers no redundancy payload, so a subscription falls back to 127, while the
  // publish profile of the same track leaves 0.
  EXPECT_EQ(audio_sub.red_pt, 127);
  EXPECT_EQ(audio_sub.spl_rt, 48000u);
  EXPECT_EQ(audio_sub.def_bw, 0u);
  EXPECT_EQ(audio_sub.cname, "stream3");
  EXPECT_EQ(audio_sub.extensions.size(), 8u);
  EXPECT_EQ(GetQosPubProfile(audio, 3, extensions).red_pt, 0);

  const auto video_sub = GetQosSubProfile(video, 3, {});
  EXPECT_EQ(video_sub.pt, 96);
  EXPECT_EQ(video_sub.red_pt, 97);
  EXPECT_EQ(video_sub.fec_type, 2);
  EXPECT_EQ(video_sub.fec_pt, 98);
  EXPECT_EQ(video_sub.width, 0);
  // Only the video payload 96 is left, so the 98 expected here is a fallback and not the type of
  // the removed FEC entry.
  video.ssrc_infos[0].payload.resize(1);
  EXPECT_EQ(GetQosSubProfile(video, 3, {}).red_pt, 98);
}

TEST(NetQosTranslation, SwitchesFromTheConfiguration) {
  // Each row sets one key and names the field it must reach through a member pointer. Switches
  // read as words accept "true" and "TRUE" but not "True". Numeric ones take the leading digits,
  // so "7abc" gives 7, and "x" gives 0 even where the default is 1.
  const struct {
    const char* key;
    const char* value;
    int32_t rtqos::rqse_gray_config_t::*field;
    int32_t expected;
  } cases[] = {
      {"enable_quality_preference_mode", "TRUE",
       &rtqos::rqse_gray_config_t::enable_quality_preference_mode, 1},
      {"enable_quality_preference_mode", "True",
       &rtqos::rqse_gray_config_t::enable_quality_preference_mode, 0},
      {"enable_video_softenc_scc", "true", &rtqos::rqse_gray_config_t::enable_video_softenc_scc, 1},
      {"enable_neteq_optimize", "7abc", &rtqos::rqse_gray_config_t::enable_neteq_optimize, 7},
      {"enable_avsync_opt", "-1", &rtqos::rqse_gray_config_t::enable_avsync_opt, -1},
      {"enable_avsync_opt", "x", &rtqos::rqse_gray_config_t::enable_avsync_opt, 0},
      {"push_by_sub_changeable", "3", &rtqos::rqse_gray_config_t::push_by_sub_changeable, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    EXPECT_EQ(GrayConfigOf({{c.key, c.value}}).*c.field, c.expected);
  }
  // An absent key keeps its default, which is not the same for every switch.
  const rtqos::rqse_gray_config_t defaults = GrayConfigOf({});
  EXPECT_EQ(defaults.enable_avsync_opt, 1);
  EXPECT_EQ(defaults.enable_audio_bw_adpt, 1);
  EXPECT_EQ(defaults.enable_audio_arq_lag_opt, 1);
  EXPECT_EQ(defaults.enable_video_adapt_nack_rs, 0);
}

TEST(NetQosTranslation, FlagsAreOnUnlessTheConfigurationSaysOtherwise) {
  // Each flag has its own byte, and a key that is present with anything but "true" or "TRUE"
  // clears it: "True" for enable_new_gcc turns 0x010101 into 0x010100.
  const struct {
    ConfigMap map;
    uint32_t expected;
  } cases[] = {
      {{}, 0x010101},
      {{{"enable_new_gcc", "True"}}, 0x010100},
      {{{"enable_new_gcc", "TRUE"}, {"enable_audio_25k_3red_nack", "0"}}, 0x010001},
      {{{"enable_gcc_padding", "false"}, {"enable_audio_25k_3red_nack", "true"}}, 0x000101},
  };
  for (const auto& c : cases) {
    // The trace prints the flags in decimal, so 0x010101 shows up as 65793.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(GrayFlagsOf(c.map), c.expected);
  }
}

}  // namespace
}  // namespace zorvnet
