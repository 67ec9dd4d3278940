#include <gtest/gtest.h>

#include <sstream>

#include "platform/sound/wav_reader.h"
#include "platform/sound/wav_writer.h"
#include "support/fifo_swap.h"
#include "support/files.h"
#include "support/tones.h"
#include "support/tools.h"

namespace platform {
namespace {

using namespace nexo::test;

std::vector<int16_t> ReadAll(WavReader& reader) {
  std::vector<int16_t> all;
  int16_t block[333];
  while (const size_t count = reader.Read(block)) all.insert(all.end(), block, block + count);
  return all;
}

class Wav : public testing::Test {
 protected:
  void SetUp() override {
    const auto writer = WavWriter::Create(path_, kFormat);
    ASSERT_TRUE(writer->Write(std::span(samples_).first(500)));
    ASSERT_TRUE(writer->Flush());
    ASSERT_TRUE(writer->Write(std::span(samples_).subspan(500)));
  }

  static std::unique_ptr<WavReader> OpenBytes(const std::string& bytes) {
    return WavReader::Open(std::make_unique<std::istringstream>(bytes));
  }

  static constexpr PcmFormat kFormat{44100, 2};
  const std::vector<int16_t> samples_ = Tone(440, 44100, 2000, 32767);
  TempDir dir_;
  const std::string path_ = dir_.File("ours.wav");
};

TEST_F(Wav, SurvivesAnOutsideTool) {
  const std::string theirs = dir_.File("theirs.wav");
  ASSERT_EQ(Ffmpeg({"-guess_layout_max", "0", "-i", path_, theirs}).err, "");
  const auto reader = WavReader::Open(theirs);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->format(), kFormat);
  EXPECT_EQ(reader->frame_count(), 1000u);
  EXPECT_EQ(ReadAll(*reader), samples_);
  reader->Rewind();
  EXPECT_EQ(ReadAll(*reader), samples_);
}

TEST_F(Wav, ReadsEveryEncodingPlainAndExtensible) {
  using namespace std::string_literals;
  const struct {
    char encoding;
    char bytes;
    std::string data;  // Minus a half, then full scale or beyond.
    int16_t highest;
  } cases[] = {
      {1, 1, "\x40\xff"s, 32512},
      {1, 3, "\0\0\xc0\xff\xff\x7f"s, 32767},
      {1, 4, "\0\0\0\xc0\xff\xff\xff\x7f"s, 32767},
      {3, 4, "\0\0\0\xbf\0\0\0\x40"s, 32767},
      {3, 8, "\0\0\0\0\0\0\xe0\xbf\0\0\0\0\0\0\0\x40"s, 32767},
  };
  for (const auto& c : cases) {
    const std::string encoding{c.encoding, 0};
    const std::string mono_8000 =
        "\1\0\x40\x1f\0\0\0\0\0\0"s + std::string{c.bytes, 0, static_cast<char>(8 * c.bytes), 0};
    const std::string plain = "\x10\0\0\0"s + encoding + mono_8000;
    const std::string extensible =
        "\x28\0\0\0\xfe\xff"s + mono_8000 + std::string(8, 0) + encoding + std::string(14, 0);
    for (const std::string& format : {plain, extensible}) {
      const auto reader = OpenBytes("RIFF????WAVEfmt " + format + "data\xff\xff\xff\xff" + c.data);
      ASSERT_TRUE(reader);
      EXPECT_EQ(ReadAll(*reader), (std::vector<int16_t>{-16384, c.highest})) << int{c.bytes};
    }
  }
}

TEST_F(Wav, ReadsACutFileAsFarAsItGoes) {
  const std::string bytes = ReadText(path_);
  for (size_t size = 0; size < 60; ++size) {
    const auto reader = OpenBytes(bytes.substr(0, size));
    ASSERT_EQ(reader != nullptr, size >= 44) << size;
    if (!reader) continue;
    EXPECT_EQ(reader->frame_count(), (size - 44) / 4);
    EXPECT_EQ(ReadAll(*reader).size(), (size - 44) / 4 * 2);
  }
}

TEST_F(Wav, SkipsOtherChunksAndTheirPadding) {
  const std::string odd_chunk("junk\3\0\0\0abc\0", 12);
  const auto reader = OpenBytes(ReadText(path_).insert(36, odd_chunk) + odd_chunk);
  ASSERT_TRUE(reader);
  EXPECT_EQ(ReadAll(*reader), samples_);
}

TEST_F(Wav, RefusesWhatItCannotRead) {
  const struct {
    const char* what;
    size_t offset;
    char value;
  } cases[] = {{"not RIFF", 0, 'X'},   {"no format", 12, 'x'},   {"compressed", 20, 2},
               {"no channels", 22, 0}, {"absurd rate", 27, 127}, {"wrong frame size", 32, 3},
               {"no bits", 34, 0},     {"no data", 36, 'x'}};
  for (const auto& c : cases) {
    std::string bytes = ReadText(path_);
    bytes[c.offset] = c.value;
    EXPECT_FALSE(OpenBytes(bytes)) << c.what;
  }
  EXPECT_FALSE(WavReader::Open(dir_.File("missing.wav")));
  EXPECT_FALSE(WavReader::Open(dir_.path()));
  EXPECT_FALSE(WavWriter::Create(dir_.File("missing/out.wav"), kFormat));
}

// Each open judges the file it has opened, not the path before the opening: with the path swapped
// between the WAV file and a FIFO as fast as the machine can, no reader or writer waits on the
// FIFO for its other end (before, one now and then did, for ever), and each reader that opens
// reads the samples whole.
TEST_F(Wav, APathSwappedForAFifoIsNeverWaitedOn) {
  constexpr int kTries = 2000;
  FifoSwap swap(path_);
  ASSERT_TRUE(swap.ok());
  // However the two threads are scheduled, each loop goes on until it has met both the file and
  // the FIFO, so the verdict is on what each opening did, not on how often each came up.
  int read = 0;
  int refused = 0;
  for (int i = 0; i < kTries || !swap.Swapped(kTries) || read == 0 || refused == 0; ++i) {
    if (const std::unique_ptr<WavReader> reader = WavReader::Open(path_)) {
      ++read;
      EXPECT_EQ(ReadAll(*reader), samples_);
    } else {
      ++refused;
    }
  }
  int written = 0;
  refused = 0;
  for (int i = 0; i < kTries || !swap.Swapped(2 * kTries) || written == 0 || refused == 0; ++i) {
    if (const auto writer = WavWriter::Create(path_, kFormat)) {
      ASSERT_TRUE(writer->Write(samples_) && writer->Flush());
      ++written;
    } else {
      ++refused;
    }
  }
}

}  // namespace
}  // namespace platform
