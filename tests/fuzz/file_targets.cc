#include <sstream>

#include "audio/music/music_decoder.h"
#include "base/byte_order.h"
#include "fuzz/fuzz_targets.h"
#include "platform/sound/wav_reader.h"
#include "platform/y4m_reader.h"
#include "render/animation/addon_config.h"
#include "support/canned_media.h"
#include "support/files.h"

namespace nexo::test {
namespace {

// Small inputs can describe hours of sound or gigabytes of picture, which is no fault.
constexpr int kMaxReads = 16;
constexpr size_t kMaxPictureBytes = 1 << 20;

std::string WriteScratchFile(std::string_view name, std::span<const uint8_t> input) {
  static const TempDir dir;
  WriteBytes(dir.File(name), input);
  return dir.File(name);
}

void ReadY4m(std::span<const uint8_t> input) {
  platform::Y4mReader reader;
  if (!reader.Open(WriteScratchFile("clip.y4m", input))) return;
  reader.SkipFrame();
  reader.Rewind();
  Bytes picture(std::min(reader.frame_bytes(), kMaxPictureBytes));
  while (reader.ReadFrame(picture) == platform::Y4mReader::ReadResult::kFrame) {
  }
}

std::vector<Bytes> Y4mSeeds() {
  return {ToBytes("YUV4MPEG2 W2 H2 F30:1 C420jpeg XCOLORRANGE=FULL\nFRAME\nabcdefFRAME\nabcdef")};
}

// WAV, MP3 and AAC.
void ReadSound(std::span<const uint8_t> input) {
  const auto decoder = audio::MusicDecoder::Open(
      std::make_unique<std::istringstream>(std::string(rtc::AsText(input))));
  if (!decoder) return;
  std::vector<int16_t> samples(decoder->duration_ms() % 2);
  for (int read = 0; read < kMaxReads; ++read) {
    if (decoder->Decode(samples) != audio::MusicDecoder::Status::kOk) decoder->Rewind();
  }
}

std::vector<Bytes> SoundSeeds() {
  using namespace std::string_view_literals;
  const Bytes wav = ToBytes(
      "RIFF\x2C\0\0\0WAVEfmt \x10\0\0\0\1\0\1\0\x80\x3E\0\0\0\x7D\0\0\2\0\x10\0"
      "data\x08\0\0\0samples!"sv);
  Bytes aac;
  Bytes mp3;
  for (int frame = 0; frame < 4; ++frame) {
    aac.insert(aac.end(), {0xFF, 0xF1, 0x4C, 0x40, 0x01, 0x7F, 0xFC});
    for (const uint8_t byte : CannedAudioFrame()) aac.push_back(byte);
    mp3.insert(mp3.end(), {0xFF, 0xFB, 0x14, 0xC0});
    mp3.resize(mp3.size() + 92);
  }
  return {wav, aac, mp3};
}

// A WAV file as the sound stand-in reads it, round and round: from the start, from a frame in the
// middle and from past the end. Each road yields whole frames, and from frame F exactly the
// frame count less F, however short the file is of what its header says.
void ReadWav(std::span<const uint8_t> input) {
  const auto reader = platform::WavReader::Open(
      std::make_unique<std::istringstream>(std::string(rtc::AsText(input))));
  if (!reader) return;
  const size_t channels = reader->format().channels;
  const uint64_t frames = reader->frame_count();
  std::vector<int16_t> samples(channels * 7 + input.size() % channels);
  for (const uint64_t from : {uint64_t{0}, frames / 2, frames + 3}) {
    reader->Seek(from);
    uint64_t read = 0;
    for (size_t got; (got = reader->Read(samples)) != 0; read += got / channels) {
      if (got % channels != 0 || got > samples.size()) std::abort();
    }
    if (read != frames - std::min(from, frames)) std::abort();
  }
  reader->Rewind();
}

std::vector<Bytes> WavSeeds() {
  using namespace std::string_view_literals;
  // Mono 16-bit, stereo 8-bit after a list chunk of odd length, and 5.1 32-bit floats in the
  // extensible form, whose data chunk says more than the file holds.
  return {
      ToBytes("RIFF\x2C\0\0\0WAVEfmt \x10\0\0\0\1\0\1\0\x80\x3E\0\0\0\x7D\0\0\2\0\x10\0"
              "data\x08\0\0\0samples!"sv),
      ToBytes("RIFF\x38\0\0\0WAVELIST\x03\0\0\0abc\0fmt \x10\0\0\0\1\0\2\0\x44\xAC\0\0"
              "\x88\x58\x01\0\2\0\x08\0data\x0A\0\0\0\x80\x7F\x00\xFF\x10\x20\x30\x40\x50\x60"sv),
      ToBytes("RIFF\0\1\0\0WAVEfmt \x28\0\0\0\xFE\xFF\x06\0\x80\xBB\0\0\0\x94\x11\0\x18\0\x20\0"
              "\x16\0\x20\0\x3F\0\0\0\3\0\0\0\0\0\x10\0\x80\0\0\xAA\0\x38\x9B\x71"
              "data\0\x10\0\0\0\0\x80\x3F\0\0\x80\xBF\0\0\0\x3F\0\0\xC0\x7F\0\0\x80\x7F"
              "\0\0\0\0\0\0\0\0"sv)};
}

void ReadAddon(std::span<const uint8_t> input) {
  avcore::LoadAddonConfig(
      std::filesystem::path(WriteScratchFile("config.json", input)).parent_path());
}

std::vector<Bytes> AddonSeeds() {
  return {ToBytes(R"({"pid":1,"fid":2,"du":1.5,"type":1,"x":1,"y":2,"w":3,"h":4,"a":0,"n":"p",)"
                  R"("c":2,"pExtend":1,"extendSection":1,"frameArry":[{"time":0,"pic":0},)"
                  R"({"time":0.5,"pic":1}],"timeArry":[{"beginTime":0,"endTime":1,"shrink":1,)"
                  R"("minTime":0.1,"maxTime":2}]})")};
}

}  // namespace

std::vector<FuzzTarget> FileFuzzTargets() {
  return {{"y4m", ReadY4m, Y4mSeeds},
          {"sound", ReadSound, SoundSeeds},
          {"wav", ReadWav, WavSeeds},
          {"addon", ReadAddon, AddonSeeds}};
}

}  // namespace nexo::test
