/*
 * Pins down, byte for byte, what the RTMP client writes and what it accepts. Links go in as text
 * and come out as host, port, application and stream. AMF values, chunks and FLV headers are
 * compared with bytes written out by hand, and AMF and chunks are read back too. The PendingSei
 * tests depend on the order of their calls, since each Set, Take, GiveBack or Clear can change
 * what the next Take returns.
 */
#include <gmock/gmock.h>

#include "media/pending_sei.h"
#include "rtmp/client/amf.h"
#include "rtmp/client/chunk_stream.h"
#include "rtmp/client/link.h"
#include "rtmp/flv_tags.h"
#include "rtmp/rtmp_statistics.h"
#include "support/manual_clock.h"

namespace rtmp {
namespace {

using avcore::VideoPacketCodec;
using Bytes = std::vector<uint8_t>;
using testing::ElementsAre;

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes joined;
  for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// Of five path segments the application takes three, but after ondemand only one; a slash in the
// query splits nothing. The extension .flv is dropped and .mp4 becomes the prefix mp4:, unless
// that prefix is already there. %20 turns into a space, while the incomplete %2 stays. Options
// after the URL override its path, and tc_url is then built anew with the port spelled out.
TEST(RtmpLink, SplitsApplicationFromStream) {
  const struct {
    const char* url;
    int port;
    const char* app;
    const char* stream;
    const char* tc_url;
  } cases[] = {
      {"rtmp://host/live/name?a=1", 1935, "live", "name?a=1", "rtmp://host/live"},
      {"rtmp://host/live/name?key=a/b", 1935, "live", "name?key=a/b", "rtmp://host/live"},
      {"RTMP://host:19350/app/inst/name", 19350, "app/inst", "name", "RTMP://host:19350/app/inst"},
      {"rtmp://host/a/b/c/d/e", 1935, "a/b/c", "d/e", "rtmp://host/a/b/c"},
      {"rtmp://host:65535/live/name.mp4", 65535, "live", "mp4:name", "rtmp://host:65535/live"},
      {"rtmp://host/live/mp4:name.mp4", 1935, "live", "mp4:name.mp4", "rtmp://host/live"},
      {"rtmp://host/live/a%20b%2.flv?x", 1935, "live", "a b%2?x", "rtmp://host/live"},
      {"rtmp://host/ondemand/a/b", 1935, "ondemand", "a/b", "rtmp://host/ondemand"},
      {"rtmp://host/app?slist=a.flv&b", 1935, "app", "a.flv", "rtmp://host/app"},
      {"rtmp://host", 1935, "", "", "rtmp://host"},
      {"rtmps://host/live/name", 443, "live", "name", "rtmps://host/live"},
      {"rtmp://host/x/y  APP=live playpath=a\\20b live=1", 1935, "live", "a b",
       "rtmp://host:1935/live"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto link = RTMP_ParseLink(c.url);
    // Ends the test on a refused link, since the lines below read through the optional.
    ASSERT_TRUE(link);
    EXPECT_EQ(link->host, "host");
    EXPECT_EQ(link->port, c.port);
    EXPECT_EQ(link->app, c.app);
    EXPECT_EQ(link->stream_path, c.stream);
    EXPECT_EQ(link->tc_url, c.tc_url);
  }
}

// An IPv6 address stands in brackets, which are no part of the host.
TEST(RtmpLink, ReadsAnAddressInBracketsAsTheHost) {
  // tc_url keeps the brackets, without which the colons of the address would run into the one
  // before the port.
  const struct {
    const char* url;
    const char* host;
    int port;
    const char* tc_url;
  } cases[] = {
      {"rtmp://[::1]:19350/live/a", "::1", 19350, "rtmp://[::1]:19350/live"},
      {"rtmp://[2001:db8::7]/live/a?k=1", "2001:db8::7", 1935, "rtmp://[2001:db8::7]/live"},
      {"rtmp://[::1]/x/y app=live", "::1", 1935, "rtmp://[::1]:1935/live"},
      {"rtmp://127.0.0.1:80/live/a", "127.0.0.1", 80, "rtmp://127.0.0.1:80/live"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto link = RTMP_ParseLink(c.url);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->host, c.host);
    EXPECT_EQ(link->port, c.port);
    EXPECT_EQ(link->tc_url, c.tc_url);
  }
}

// Among the flaws are an option without a value, an escape with one hex digit, a named value
// outside an object and the end of an object that was never begun. 65536 is the first number past
// the port range.
TEST(RtmpLink, RefusesWhatItCannotHonour) {
  for (const char* link : {"rtmp:host/live/a", "rtmp:///live/a", "rtmp://h/l/a socks=proxy",
                           "rtmp://h/l/a nonsense=1", "rtmp://h/l/a b", "rtmp://h/l/a app=\\4",
                           "rtmp://h/l/a conn=NS:outside:1", "rtmp://h/l/a conn=O:0",
                           // A port that is no port would be read as another, or as the default.
                           "rtmp://h:70000/l/a", "rtmp://h:65536/l/a", "rtmp://h:0/l/a",
                           "rtmp://h:-1/l/a", "rtmp://h:+80/l/a", "rtmp://h:19a/l/a",
                           "rtmp://h:80:81/l/a", "rtmp://[::1]:99999/l/a", "rtmp://[::1/l/a"}) {
    EXPECT_FALSE(RTMP_ParseLink(link)) << link;
  }
}

TEST(Amf, ConnectOptionsEncodeAndDecode) {
  const auto link =
      RTMP_ParseLink("rtmp://h/l/a conn=B:1 conn=O:1 conn=NN:n:2 conn=NS:s:x conn=O:0 conn=Z:");
  // In order: boolean true; an object (3) whose member n is the number 2, as the big-endian double
  // 0x40 and seven zeros, and whose member s is the string x; the object's end 0, 0, 9; and null
  // (5). Names and strings have a 16-bit length before them.
  const Bytes expected = {1, 1, 3, 0, 1,   'n', 0, 0x40, 0,   0, 0, 0, 0,
                          0, 0, 0, 1, 's', 2,   0, 1,    'x', 0, 0, 9, 5};
  EXPECT_EQ(AMF_Encode(link.value().extra_connect_values), expected);
  EXPECT_EQ(AMF_Encode(AMF_Decode(expected).value()), expected);
}

TEST(Amf, SurvivesBadMembersAndRefusesExcess) {
  // A reference, which is not supported, costs the rest of its object only.
  const auto values = AMF_Decode(Bytes{3, 0, 1, 'a', 1, 1, 0, 1, 'b', 7, 0, 1, 0, 0, 9, 5});
  ASSERT_TRUE(values);
  // Member a came before the reference and is kept. The null after the object proves that decoding
  // found the object's end and went on from there.
  EXPECT_EQ(FindProp(PropAt(*values, 0).members, "a").type, AMFType::kBoolean);
  EXPECT_EQ(PropAt(*values, 1).type, AMFType::kNull);

  // Wraps a null in `depth` objects, so the two calls below stand on either side of the limit.
  const auto nested = [](int depth) {
    AMFProp value = AMFProp::Null();
    while (depth-- > 0) value = AMFProp::Object({std::move(value).Named("x")});
    return AMF_Encode({value}).value();
  };
  EXPECT_TRUE(AMF_Decode(nested(kMaxAmfDepth)));
  EXPECT_FALSE(AMF_Decode(nested(kMaxAmfDepth + 1)));
  // Each byte 5 is a complete null, so this is one value too many.
  EXPECT_FALSE(AMF_Decode(Bytes(kMaxAmfValues + 1, 5)));
  // An array that claims 0xFFFFFFFF elements and holds one.
  EXPECT_FALSE(AMF_Decode(Bytes{10, 0xFF, 0xFF, 0xFF, 0xFF, 5}));
}

class Chunks : public testing::Test {
 protected:
  std::vector<Bytes> sent_;
  // Each call brings one chunk, so sent_ shows where the writer cut. The bytes are copied because
  // a span owns nothing.
  ChunkWriter writer_{[this](std::span<const uint8_t> chunk) {
    sent_.emplace_back(chunk.begin(), chunk.end());
    return true;
  }};
};

TEST_F(Chunks, AnExtendedTimestampFollowsEveryHeader) {
  // 0x1000000 is one more than 24 bits hold, so the timestamp field reads 255, 255, 255 and the
  // real value follows in four bytes, again after each 0xC4 header. The two parts form one body of
  // 300 bytes (1 * 256 + 44), cut into 128, 128 and 44.
  writer_.Write({HeaderType::kLarge, MessageType::kVideo, 4, 0x1000000, 1},
                {Bytes(5, 0xAA), Bytes(295, 0xAA)});
  EXPECT_THAT(
      sent_,
      ElementsAre(Join({{4, 255, 255, 255, 0, 1, 44, 9, 1, 0, 0, 0, 1, 0, 0, 0}, Bytes(128, 0xAA)}),
                  Join({{0xC4, 1, 0, 0, 0}, Bytes(128, 0xAA)}),
                  Join({{0xC4, 1, 0, 0, 0}, Bytes(44, 0xAA)})));
}

TEST_F(Chunks, HeadersShrinkAndReadBack) {
  const std::vector<uint32_t> times = {0, 0, 7};
  // Stream 320 needs the three-byte form: low bits 1, then 320 - 64 = 256 as 0, 1. The second
  // message repeats the first one's header fields and shrinks to 0xC1; the third changes only the
  // time, so 0x81 carries the step of 7.
  for (const uint32_t time : times) {
    writer_.Write({HeaderType::kMedium, MessageType::kCommand, 320, time}, {Bytes{5}});
  }
  EXPECT_THAT(sent_, ElementsAre(Bytes{0x41, 0, 1, 0, 0, 0, 0, 0, 1, 20, 5}, Bytes{0xC1, 0, 1, 5},
                                 Bytes{0x81, 0, 1, 0, 0, 7, 5}));

  const Bytes wire = Join({sent_[0], sent_[1], sent_[2]});
  auto next = wire.begin();
  ChunkReader reader([&](std::span<uint8_t> bytes) {
    for (uint8_t& byte : bytes) byte = *next++;
    return true;
  });
  for (const uint32_t time : times) {
    RTMPMessage message;
    ASSERT_EQ(reader.Read(message), ChunkReader::Result::kComplete);
    EXPECT_EQ(message.header.chunk_stream, 320U);
    // The wire holds steps, but the reader must give back absolute times.
    EXPECT_EQ(message.header.timestamp_ms, time);
    EXPECT_EQ(message.body, Bytes{5});
  }
}

TEST(FlvTags, H265HeadersHaveCodecTwelveAndThreeArrays) {
  // 0x2C is frame type 2 (not a key frame) above codec 12, and -40 is 0xFFFFD8 in 24-bit two's
  // complement.
  EXPECT_THAT(VideoFrameHead(VideoPacketCodec::kH265, false, -40),
              ElementsAre(0x2C, 1, 0xFF, 0xFF, 0xD8));
  const Bytes frame = {0, 0, 0, 1, 'v', 0, 0, 0, 1, 's', 0, 0, 0, 1, 'p'};
  const Bytes header = VideoSequenceHeader(VideoPacketCodec::kH265, frame).value();
  ASSERT_EQ(header.size(), 43U + 3);
  EXPECT_EQ(header[0], 0x1C);
  // The number of arrays, then six bytes for each: NAL type, 16-bit count, 16-bit length and the
  // single byte. Letters carry no such types, so 32, 33 and 34 follow from the order in the frame.
  EXPECT_EQ(Bytes(header.end() - 19, header.end()),
            (Bytes{3, 32, 0, 1, 0, 1, 'v', 33, 0, 1, 0, 1, 's', 34, 0, 1, 0, 1, 'p'}));
  EXPECT_EQ(MetaDataBody({}).size(), 151U);
}

// The first SPS claims 9 bytes where 7 are left. The last is short because the AVC configuration
// record copies bytes 1 to 3 of the SPS, so it needs at least four.
TEST(FlvTags, RefusesParameterSetsThatLeaveTheFrame) {
  for (const Bytes& frame : {Bytes{0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7},           // SPS too long.
                             Bytes{0, 0, 0, 4, 1, 2, 3, 4, 0, 0, 0, 9, 1},     // PPS too long.
                             Bytes{0, 0, 0, 3, 1, 2, 3, 0, 0, 0, 2, 1, 2}}) {  // SPS too short.
    EXPECT_FALSE(VideoSequenceHeader(VideoPacketCodec::kH264, frame));
  }
}

TEST(PendingSei, EscapesStartCodesAndFollowsItsRules) {
  nexo::test::ManualClock clock;
  avcore::PendingSei sei;
  const auto take = [&](bool key) { return sei.Take(key, VideoPacketCodec::kH264); };
  // These 239 bytes and the 16 before them in the payload make 255, the smallest size that takes
  // two size bytes, 0xFF and 0.
  Bytes data = Join({{0, 0, 1, 0, 0, 0, 0}, Bytes(232, 'x')});
  ASSERT_TRUE(sei.Set(data, {.repeat_count = 2, .delay_ms = 50, .key_frames_only = true}));
  // A refused message leaves the pending one in place, as the takes below show.
  EXPECT_FALSE(sei.Set(Bytes(4001), {}));
  EXPECT_TRUE(take(true).bytes.empty());
  clock.AdvanceMs(50);
  // The delay is over, but this is no key frame; asking uses up none of the two repeats.
  EXPECT_TRUE(take(false).bytes.empty());

  const auto first = take(true);
  EXPECT_TRUE(first.first_use);
  // The length 0, 0, 1, 6 is 262, counted after escaping: 4 bytes of headers, 16, 9 escaped, 232
  // and the closing 0x80. A 3 goes in after two zeros when a byte of 3 or less follows, so seven
  // bytes become nine.
  EXPECT_EQ(first.bytes, Join({{0, 0, 1, 6, 6, 5, 0xFF, 0},
                               {0x20, 0x18, 0x01, 0x17, 0x14, 0x30, 0x07, 0x01},
                               {0x96, 0x75, 0x19, 0xD4, 0x19, 0x81, 0x03, 0x07},
                               {0, 0, 3, 1, 0, 0, 3, 0, 0},
                               Bytes(232, 'x'),
                               {0x80}}));
  const auto second = sei.Take(true, VideoPacketCodec::kH265);
  EXPECT_FALSE(second.first_use);
  // The first byte after the length: H.265's prefix SEI, type 39 shifted left by one.
  EXPECT_EQ(second.bytes.at(4), 0x4E);
  EXPECT_TRUE(take(true).bytes.empty());
}

// A message given back after its frame did not go waits for the next frame, its first use still
// to come; one given back after another message or a clear replaced it stays spent.
TEST(PendingSei, AMessageGivenBackWaitsForTheNextFrameUnlessReplaced) {
  avcore::PendingSei sei;
  const auto take = [&] { return sei.Take(true, VideoPacketCodec::kH264); };
  ASSERT_TRUE(sei.Set(Bytes{'a'}, {}));
  const auto first = take();
  ASSERT_TRUE(first.first_use);
  sei.GiveBack(first);
  const auto again = take();
  EXPECT_TRUE(again.first_use);
  EXPECT_EQ(again.bytes, first.bytes);
  EXPECT_TRUE(take().bytes.empty());
  sei.GiveBack(avcore::PendingSei::Insertion{});  // nothing was taken
  EXPECT_TRUE(take().bytes.empty());

  ASSERT_TRUE(sei.Set(Bytes{'b'}, {.repeat_count = 2}));
  const auto repeated = take();
  EXPECT_FALSE(take().first_use);
  sei.GiveBack(repeated);  // of the first of two repeats, given back after the second went
  // The use given back was the first, so it counts as the first again.
  EXPECT_TRUE(take().first_use);

  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "cleared");
    ASSERT_TRUE(sei.Set(Bytes{'c'}, {}));
    const auto taken = take();
    if (replaced) {
      ASSERT_TRUE(sei.Set(Bytes{'d'}, {}));
    } else {
      sei.Clear();
    }
    sei.GiveBack(taken);
    const auto next = take();
    // After Clear nothing may come back; after a second Set the new message comes, not the one
    // given back.
    EXPECT_EQ(next.bytes.empty(), !replaced);
    if (replaced) {
      EXPECT_NE(next.bytes, taken.bytes);
    }
    // The replacement had one use, and the stale give-back added none to it.
    EXPECT_TRUE(take().bytes.empty());
  }
}

TEST(SentBitrate, MeasuresWholeSecondsOfWhatItHasSeen) {
  avcore::SentBitrate bitrate;
  int64_t now_us = 1'000'000;
  // Samples run from 1.1 s to 6.0 s, each of 8000 bits.
  for (int i = 0; i < 50; ++i) bitrate.Add(1000, now_us += 100'000);
  size_t first_sample = 0;
  EXPECT_EQ(bitrate.LatestRate(2'000'000, &first_sample), 80'000);
  EXPECT_EQ(first_sample, 29U);  // The sample 2 s before the newest.
  // 1.5 s counts as one whole second: 15 samples of 8000 bits over 1 s.
  EXPECT_EQ(bitrate.LatestRate(1'500'000), 120'000);
  // The samples span only 4.9 s, too little for a 5 s window.
  EXPECT_EQ(bitrate.LatestRate(5'000'000), -1);
  EXPECT_EQ(bitrate.CurrentRate(now_us), 80'000);
  EXPECT_EQ(bitrate.CurrentRate(now_us + 1'000'001), 0);
}

}  // namespace
}  // namespace rtmp
