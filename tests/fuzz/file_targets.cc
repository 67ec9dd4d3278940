#include <sstream>

#include "audio/music/music_decoder.h"
#include "base/byte_order.h"
#include "fuzz/fuzz_targets.h"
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
          {"addon", ReadAddon, AddonSeeds}};
}

}  // namespace nexo::test
