#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "os/file_descriptor.h"
#include "support/canned_media.h"
#include "support/files.h"
#include "support/tools.h"
#include "support/vrtc_wire.h"
#include "support/wait.h"

namespace nexo::test {
namespace {

using testing::HasSubstr;
using vrtc::Bytes;
using vrtc::Items;

constexpr uint8_t kAudioType = 99;
constexpr uint8_t kVideoType = 100;

// Runs the program and plays a publisher by hand.
class VrtcPeer : public testing::Test {
 protected:
  void Start(std::vector<std::string> options = {}) {
    options.insert(options.begin(),
                   {ProgramPath("nexo-vrtc-peer"), "--port", "0", "--out", dir_.File("out")});
    peer_.emplace(options);
    ASSERT_TRUE(WaitUntil([&] { return peer_->Out().ends_with('\n'); }));
    const std::string url = peer_->Out();
    const sockaddr_in address = {.sin_family = AF_INET,
                                 .sin_port = htons(std::stoi(url.substr(url.rfind(':') + 1))),
                                 .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ASSERT_EQ(connect(udp_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  }

  void Send(const Bytes& datagram) { send(udp_.get(), datagram.data(), datagram.size(), 0); }

  // Returns the code of the answer. By then the peer has handled everything sent before.
  uint32_t Ask(uint8_t subtype) {
    const Items video = Items().AddNumber(1, kVideoType, 1);
    Send(vrtc::Signal{subtype, vrtc::kRequest, 100,
                      Items().Add(vrtc::kTracksTag, Items().Add(3, video))}
             .Pack());
    for (Bytes buffer(2048);;) {
      const ssize_t size = recv(udp_.get(), buffer.data(), buffer.size(), 0);
      if (size < 0) return 0;
      if (const auto answer = vrtc::Signal::Parse(std::span(buffer).first(size))) {
        return answer->items.Number(vrtc::kCodeTag);
      }
    }
  }

  void SendRtp(uint8_t type, uint16_t number, bool marker, std::span<const uint8_t> payload,
               uint32_t timestamp = 0) {
    Bytes packet = {0x80, static_cast<uint8_t>(marker << 7 | type)};
    rtc::ByteWriter writer(packet);
    writer.WriteU16(number);
    writer.WriteU32(timestamp);
    writer.WriteU32(type);  // The SSRC.
    writer.WriteBytes(payload);
    Send(packet);
  }

  void SendVideo(const Bytes& frame, uint32_t timestamp = 0) {
    for (rtc::ByteReader units(frame); !units.empty();) {
      const auto unit = units.ReadBytes(units.ReadU32());
      SendRtp(kVideoType, video_number_++, units.empty(), unit, timestamp);
    }
  }

  TempDir dir_;
  std::optional<Subprocess> peer_;
  os::FileDescriptor udp_{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  uint16_t video_number_ = 0;
};

TEST_F(VrtcPeer, LeavesWholeFramesOnlyWhenItIsStoppedAfterLoss) {
  ASSERT_NO_FATAL_FAILURE(Start({"--delay", "20"}));
  EXPECT_EQ(Ask(vrtc::kHeartbeat), 404u);
  ASSERT_EQ(Ask(vrtc::kPub), 200u);

  SendVideo(CannedRepeatFrame(16, 16, 1));  // It has nothing to repeat.
  SendVideo(CannedKeyFrame(16, 16, 50));
  SendVideo(CannedRepeatFrame(16, 16, 1));
  ++video_number_;
  SendVideo(CannedRepeatFrame(16, 16, 3));  // Nor has this.
  Bytes with_sei = {0, 0, 0, 21, 6, 5, 17};
  with_sei.resize(with_sei.size() + 17, 'x');
  with_sei.push_back(0x80);
  rtc::ByteWriter(with_sei).WriteBytes(CannedKeyFrame(16, 16, 90));
  SendVideo(with_sei);
  for (const uint8_t number : {0, 3, 1}) SendRtp(kAudioType, number, true, Bytes{number});
  ASSERT_EQ(Ask(vrtc::kHeartbeat), 200u);

  peer_->Signal(SIGTERM);
  EXPECT_EQ(peer_->Wait().exit_code, 0);
  EXPECT_EQ(ReadBytes(dir_.File("out/audio.aac")), (Bytes{0, 1, 3}));
  const ProcessResult decoded = Ffmpeg({"-f", "h264", "-i", dir_.File("out/video.h264"),
                                        "-fps_mode", "passthrough", "-f", "rawvideo", "-"});
  EXPECT_EQ(decoded.err, "");
  constexpr size_t kPictureSize = 16 * 16 * 3 / 2;
  EXPECT_EQ(decoded.out, std::string(2 * kPictureSize, 50) + std::string(kPictureSize, 90));
}

// A raw stream has no time stamps: the frame rate of those received goes into its parameter sets.
TEST_F(VrtcPeer, WritesTheFrameRateItReceivedWhereAPlayerReadsIt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Ask(vrtc::kPub), 200u);
  constexpr uint32_t kTicksAt30 = 3000;
  for (uint32_t picture = 0; picture < 12; ++picture) {
    SendVideo(
        picture % 4 == 0 ? CannedKeyFrame(16, 16, 40) : CannedRepeatFrame(16, 16, picture % 4),
        1000 + picture * kTicksAt30);
  }
  ASSERT_EQ(Ask(vrtc::kHeartbeat), 200u);
  peer_->Signal(SIGTERM);
  const std::string said = peer_->Wait().out;
  EXPECT_THAT(said, HasSubstr("video frames: 12"));
  EXPECT_THAT(said, HasSubstr("pictures: 12 received, 12 written, 0 with a packet missing, 0 whole "
                              "but left out until a key frame"));
  const ProcessResult rate =
      Ffprobe({"-count_frames", "-show_entries", "stream=r_frame_rate,nb_read_frames", "-of",
               "csv=p=0", dir_.File("out/video.h264")});
  EXPECT_EQ(rate.out, "30/1,12\n");
  EXPECT_EQ(rate.err, "");

  const ProcessResult help = RunProcess({ProgramPath("nexo-vrtc-peer"), "--help"});
  EXPECT_THAT(help.out, HasSubstr("Usage: nexo-vrtc-peer [OPTIONS]"));
  EXPECT_THAT(help.out, HasSubstr("frame rate of their RTP time stamps"));
}

TEST_F(VrtcPeer, RefusesWithTheGivenCode) {
  ASSERT_NO_FATAL_FAILURE(Start({"--refuse", "611"}));
  EXPECT_EQ(Ask(vrtc::kPub), 611u);
  peer_->Signal(SIGINT);
  EXPECT_THAT(peer_->Wait().out, HasSubstr("publishes: 0"));
}

TEST_F(VrtcPeer, EndsByItselfAndReportsWhatStopsIt) {
  const auto run = [](const std::string& directory, const std::string& loss) {
    return RunProcess({ProgramPath("nexo-vrtc-peer"), "--port", "0", "--out", directory, "--loss",
                       loss, "--duration", "0.05"})
        .exit_code;
  };
  EXPECT_EQ(run(dir_.path(), "5"), 0);
  // A file named as the folder is an argument that cannot be used.
  EXPECT_EQ(run(dir_.File("video.h264"), "5"), 2);
  EXPECT_EQ(run(dir_.path(), "101"), 2);
}

// An --out that names no folder is refused as an argument, and a folder whose files cannot be
// written is a failure with the system's reason, before anything listens. Before, a file named
// as the folder and an empty name ended with 1 as failures, and a file that could not be written
// was named without a reason.
TEST_F(VrtcPeer, AnOutputItCannotUseIsRefusedWithTheReason) {
  WriteText(dir_.File("file"), "kept");
  std::filesystem::create_directories(dir_.File("video/video.h264"));
  std::filesystem::create_directories(dir_.File("audio/audio.aac"));
  const auto usage = [](const std::string& why) {
    return "nexo-vrtc-peer: " + why + " (nexo-vrtc-peer --help lists the options)\n";
  };
  const struct {
    std::string out;
    int exit_code;
    std::string err;
  } cases[] = {
      {dir_.File("file"), 2, usage("--out: " + dir_.File("file") + " is not a folder")},
      {"", 2, usage("--out: no folder named")},
      {dir_.File("video"), 1,
       "nexo-vrtc-peer: cannot write " + dir_.File("video/video.h264") + ": Is a directory\n"},
      {dir_.File("audio"), 1,
       "nexo-vrtc-peer: cannot write " + dir_.File("audio/audio.aac") + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const ProcessResult result = RunProcess(
        {ProgramPath("nexo-vrtc-peer"), "--port", "0", "--out", c.out, "--duration", "0.05"});
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(ReadText(dir_.File("file")), "kept");
}

// A wrong command line is named by the program, and a flag it does not know before an option
// found missing.
TEST_F(VrtcPeer, AWrongCommandLineSaysWhatIsWrong) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--port", "0", "--out", "x", "--bogus", "1"}, "--bogus"},
      {{"--out", "x"}, "--port is required"},
      // Not a number is in no range; a peer that took it would lose every packet or none, or
      // end at once.
      {{"--port", "0", "--out", "x", "--loss", "nan", "--duration", "0.05"}, "--loss"},
      {{"--port", "0", "--out", "x", "--duration", "nan"}, "--duration"},
      {{"--port", "0", "--out", "x", "--duration", "-inf"}, "--duration"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> command = c.args;
    command.insert(command.begin(), ProgramPath("nexo-vrtc-peer"));
    const ProcessResult result = RunProcess(command);
    SCOPED_TRACE(result.err);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(result.err.starts_with("nexo-vrtc-peer: "));
    EXPECT_THAT(result.err, HasSubstr(c.says));
    EXPECT_THAT(result.err, HasSubstr("nexo-vrtc-peer --help"));
    EXPECT_EQ(std::ranges::count(result.err, '\n'), 1);
  }
}

}  // namespace
}  // namespace nexo::test
