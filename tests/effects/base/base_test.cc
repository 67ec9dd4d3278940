#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "effects/base/engine_registry.h"
#include "effects/base/file_util.h"
#include "effects/base/image.h"
#include "effects/base/log.h"
#include "effects/base/platform_utils.h"
#include "effects/base/safe_dictionary.h"
#include "effects/base/task_thread.h"
#include "effects/base/time_cost.h"
#include "effects/base/types.h"
#include "os/files.h"
#include "platform/folders.h"
#include "platform/gravity.h"
#include "support/fifo_swap.h"
#include "support/files.h"
#include "support/jpeg_files.h"

namespace bellis {
namespace {

// Collects the engine's log lines while it lives, at the level given.
class LogLines {
 public:
  explicit LogLines(LogLevel level) : previous_(LogRecord::GetMinLevel()) {
    LogRecord::SetMinLevel(level);
    SetLogSink([this](LogLevel, const std::string& line) { lines_.push_back(line); });
  }
  ~LogLines() {
    SetLogSink({});
    LogRecord::SetMinLevel(previous_);
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  const LogLevel previous_;
  std::vector<std::string> lines_;
};

TEST(BellisLog, DropsLinesBelowTheMinimumAndNamesTheSource) {
  LogLines log(LogLevel::kWarning);
  BELLIS_LOGI("hidden %d", 1);
  BELLIS_LOGW("shown %d", 2);
  BELLIS_ASSERT(1 + 1 == 3, LogLevel::kError, "arithmetic");
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].rfind("W base_test.cc:", 0), 0u) << log.lines()[0];
  EXPECT_NE(log.lines()[0].find(" shown 2"), std::string::npos);
  EXPECT_EQ(log.lines()[1].rfind("E ", 0), 0u);
  EXPECT_NE(log.lines()[1].find("Assert failed: arithmetic"), std::string::npos);
  const char letters[] = "VDIWEF";
  for (int level = 2; level <= 7; ++level) {
    EXPECT_EQ(LogRecord::LevelLetter(static_cast<LogLevel>(level)), letters[level - 2]);
  }
}

// A sink that logs, or that replaces or removes itself, as an application's log callback may when
// it calls the engine: each of these waited on the sink's own lock for ever.
TEST(BellisLog, ASinkMayLogAndReplaceItselfOnItsOwnThread) {
  const LogLevel previous = LogRecord::GetMinLevel();
  LogRecord::SetMinLevel(LogLevel::kWarning);
  std::vector<std::string> first, second;
  SetLogSink([&](LogLevel, const std::string& line) {
    first.push_back(line);
    BELLIS_LOGW("from inside %zu", first.size());  // To the library's log, not back in here.
    if (first.size() == 2) {
      SetLogSink([&](LogLevel, const std::string& again) {
        second.push_back(again);
        if (second.size() == 2) SetLogSink({});
      });
    }
  });
  for (int i = 1; i <= 5; ++i) BELLIS_LOGW("line %d", i);
  SetLogSink({});
  LogRecord::SetMinLevel(previous);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0].find(" line 1"), std::string::npos) << first[0];
  EXPECT_NE(first[1].find(" line 2"), std::string::npos) << first[1];
  ASSERT_EQ(second.size(), 2u);  // Lines 3 and 4; line 5 went to the library's log.
  EXPECT_NE(second[0].find(" line 3"), std::string::npos) << second[0];
  EXPECT_NE(second[1].find(" line 4"), std::string::npos) << second[1];
}

TEST(TimeCost, PrintsSummaryAndKeepsFewerThanTheLimit) {
  {
    LogLines log(LogLevel::kWarning);
    TimeCost silent("quiet", true);
    silent.AddDuration(5);
    EXPECT_EQ(silent.GetCount(), 0u);  // Info is off: nothing is recorded.
  }
  LogLines log(LogLevel::kInfo);
  TimeCost cost("Render", false);
  for (int64_t us : {3000, 1000, 8000, 4000}) cost.AddDuration(us);
  cost.Print(false, 3);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("I helper:0 Render cost time(milliseconds):count 4 Average 4, "
                                "Max 8, Min 1, last 4"),
            std::string::npos)
      << log.lines()[0];
  EXPECT_EQ(cost.GetCount(), 2u);
  TimeCost micro("Alg", true);
  micro.AddDuration(1500);
  micro.Print(true, 30);
  EXPECT_NE(log.lines()[1].find("Alg cost time(microseconds):count 1 Average 1500"),
            std::string::npos);
  EXPECT_EQ(micro.GetCount(), 0u);
}

TEST(Md5, MatchesTheReferenceDigests) {
  const struct {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string("abc\0def", 7), "900150983cd24fb0d6963f7d28e17f72"},  // Up to the first NUL.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(BellisUtilsApple::MD5String(c.input), c.hex);
    EXPECT_EQ(OmniUtilsApple::MD5String(c.input), c.hex);
  }
}

TEST(Md5, DigestsRawBytesAroundBlockBoundaries) {
  const struct {
    size_t length;
    const char* hex;
  } cases[] = {{55, "52c0e574e1198de5fe3f8f11440dcb1b"},
               {56, "46c9907fc908ee68b1e7b8e71286a518"},
               {64, "7160b8fb5e9e4023d549c3971fbaeead"},
               {65, "70bd662e7aefbda85a0f7244167b7897"},
               {200, "4c79b81ac94bad7a875519ce6b964c66"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> bytes(c.length);
    for (size_t i = 0; i < c.length; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + 3) % 256);
    const std::string digest = avbase::MD5Digest(bytes.data(), bytes.size());
    ASSERT_EQ(digest.size(), 16u);
    char hex[33] = {};
    for (int i = 0; i < 16; ++i) {
      std::snprintf(hex + 2 * i, 3, "%02x", static_cast<uint8_t>(digest[i]));
    }
    EXPECT_STREQ(hex, c.hex);
  }
}

TEST(BellisUtilsApple, NamesTheApplicationAndTheLibraryFolder) {
  EXPECT_FALSE(BellisUtilsApple::getObjectFromInfoPlistWithKey(""));
  EXPECT_FALSE(BellisUtilsApple::getObjectFromInfoPlistWithKey("NoSuchKey"));
  EXPECT_EQ(BellisUtilsApple::getObjectFromInfoPlistWithKey("CFBundleIdentifier"),
            "effects_base_test");
  // The library is linked into the test program here, so its folder is the program's.
  EXPECT_EQ(BellisUtilsApple::bundlePath(),
            std::filesystem::canonical("/proc/self/exe").parent_path().string());
  EXPECT_EQ(OmniUtilsApple::bundlePath(), BellisUtilsApple::bundlePath());
  EXPECT_EQ(BellisUtilsApple::rootCacheDirt(), OmniUtilsApple::RootCacheDirt());
  EXPECT_EQ(EngineRegistry::GetInstance().GetCacheDir(),
            BellisUtilsApple::rootCacheDirt() + "bellis/");
}

TEST(Mat4, OrthoRotationAndPoints) {
  const Mat4 ortho = Mat4::Ortho(0, 1280, 0, 720, -10000, 10000);
  const Vec4 corner = ortho * Vec4{1280, 720, 0, 1};
  EXPECT_FLOAT_EQ(corner.x, 1);
  EXPECT_FLOAT_EQ(corner.y, 1);
  const Vec4 origin = ortho * Vec4{0, 0, 0, 1};
  EXPECT_FLOAT_EQ(origin.x, -1);
  EXPECT_FLOAT_EQ(origin.y, -1);
  EXPECT_EQ(Mat4().m[0], 1);
  EXPECT_EQ(Mat4::Translation({1, 2, 3}).m[13], 2);  // Translation in elements 12 to 14.

  const float quarter = std::numbers::pi_v<float> / 2;
  const Vec4 turned = Mat4::FromEulerAngles(0, 0, quarter) * Vec4{1, 0, 0, 1};
  EXPECT_NEAR(turned.x, 0, 1e-6);
  EXPECT_NEAR(turned.y, 1, 1e-6);
  const Vec2 point = RotatePoint({2, 1}, {1, 1}, quarter);
  EXPECT_NEAR(point.x, 1, 1e-6);
  EXPECT_NEAR(point.y, 2, 1e-6);
  EXPECT_FLOAT_EQ(Vec2::Distance({0, 0}, {3, 4}), 5);
  EXPECT_TRUE((SSize{4, 5, 1} == SSize{4, 5, 9}));
  EXPECT_FALSE((SSize{4, 5} == SSize{5, 4}));

  UniqueDataPtr<Mat4> faces(3);
  ASSERT_EQ(faces.size(), 3u);
  EXPECT_EQ(faces[2], Mat4::Identity());
}

TEST(Image, DecodesPngAndRefusesBadFiles) {
  const nexo::test::TempDir folder;  // Fresh, and gone after the test however it ends.
  const std::string dir = folder.path().string();
  const std::vector<uint8_t> pixels = {255, 0,  0,  255, 0,  255, 0,  128, 0,  0,   255, 0,
                                       10,  20, 30, 40,  50, 60,  70, 80,  90, 100, 110, 120};
  ASSERT_TRUE(WritePng(dir + "/ok.png", pixels.data(), 3, 2));
  FileUtil files;
  auto image = files.LoadImage(dir + "/ok.png");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->GetData(), nullptr);  // Not decoded before Load.
  ASSERT_TRUE(image->Load());
  EXPECT_EQ(image->GetWidth(), 3);
  EXPECT_EQ(image->GetHeight(), 2);
  EXPECT_EQ(image->GetPixelFormat(), PixelFormat::kRgba8);
  EXPECT_EQ(std::vector<uint8_t>(image->GetData(), image->GetData() + pixels.size()), pixels);

  EXPECT_FALSE(files.LoadImage(dir + "/missing.png"));
  { std::ofstream(dir + "/junk.png") << "not a picture at all"; }
  auto junk = files.LoadImage(dir + "/junk.png");
  ASSERT_TRUE(junk);
  EXPECT_FALSE(junk->Load());
  EXPECT_FALSE(junk->Load());
  EXPECT_EQ(junk->GetData(), nullptr);
  EXPECT_EQ(junk->GetProblem(), "neither a PNG nor a JPEG picture");
  // A JPEG cut short in its header, and one whose frame header claims a huge picture.
  const std::string jpeg_start(
      "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  const std::string huge_frame(
      "\xFF\xC0\x00\x11\x08\xFF\xFF\xFF\xFF\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 19);
  for (const std::string& bytes : {jpeg_start.substr(0, 8), jpeg_start + huge_frame}) {
    { std::ofstream(dir + "/bad.jpg", std::ios::binary) << bytes; }
    Image bad(dir + "/bad.jpg");
    EXPECT_FALSE(bad.Load());
    EXPECT_NE(bad.GetProblem(), "");
    EXPECT_EQ(bad.GetData(), nullptr);
  }

  // A header that claims a picture far larger than allowed is refused before any allocation.
  std::string png(reinterpret_cast<const char*>("\x89PNG\r\n\x1a\n"), 8);
  const unsigned char header[] = {0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 1, 0,
                                  0, 0, 1, 0,  0,   8,   6,   0,   0, 0};
  png.append(reinterpret_cast<const char*>(header), sizeof(header));
  png.append("\0\0\0\0", 4);  // A wrong CRC is caught too, whichever check comes first.
  { std::ofstream(dir + "/huge.png", std::ios::binary) << png; }
  auto huge = files.LoadImage(dir + "/huge.png");
  ASSERT_TRUE(huge);
  EXPECT_FALSE(huge->Load());
}

// A phone's photograph stands as its Exif orientation says; a JPEG cut short is refused rather
// than read with a grey bottom.
TEST(Image, TurnsAJpegUprightAndRefusesOneCutShort) {
  const nexo::test::TempDir folder;  // Fresh, and gone after the test however it ends.
  const std::string dir = folder.path().string();
  // 32 x 16, stored with red in its left half and green in its top half.
  constexpr int kWidth = 32, kHeight = 16;
  std::vector<uint8_t> rgba(kWidth * kHeight * 4, 255);
  for (int i = 0; i < kWidth * kHeight; ++i) {
    rgba[i * 4 + 0] = i % kWidth < kWidth / 2 ? 255 : 0;
    rgba[i * 4 + 1] = i / kWidth < kHeight / 2 ? 255 : 0;
    rgba[i * 4 + 2] = 0;
  }
  const std::string jpeg = nexo::test::EncodeJpeg(rgba, kWidth, kHeight);
  // The edge of the upright picture along whose half a channel is bright.
  const auto edge_of = [](const Image& image, int channel) {
    const int w = image.GetWidth(), h = image.GetHeight();
    double halves[4] = {};  // left, right, top, bottom
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int value = image.GetData()[(y * w + x) * 4 + channel];
        halves[x < w / 2 ? 0 : 1] += value;
        halves[y < h / 2 ? 2 : 3] += value;
      }
    }
    const char* names[] = {"left", "right", "top", "bottom"};
    for (int i = 0; i < 4; ++i) {
      if (halves[i] / (w * h / 2) > 200) return std::string(names[i]);
    }
    return std::string("none");
  };
  const struct {
    int orientation;
    bool little_endian;
    const char* stored_left;  // where the stored left half shows
    const char* stored_top;
  } cases[] = {{1, false, "left", "top"},     {2, true, "right", "top"},
               {3, false, "right", "bottom"}, {4, true, "left", "bottom"},
               {5, false, "top", "left"},     {6, true, "top", "right"},
               {7, false, "bottom", "right"}, {8, true, "bottom", "left"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    {
      std::ofstream(dir + "/p.jpg", std::ios::binary)
          << nexo::test::WithExifOrientation(jpeg, c.orientation, c.little_endian);
    }
    Image image(dir + "/p.jpg");
    ASSERT_TRUE(image.Load()) << image.GetProblem();
    const bool swapped = c.orientation >= 5;
    EXPECT_EQ(image.GetWidth(), swapped ? kHeight : kWidth);
    EXPECT_EQ(image.GetHeight(), swapped ? kWidth : kHeight);
    EXPECT_EQ(edge_of(image, 0), c.stored_left);
    EXPECT_EQ(edge_of(image, 1), c.stored_top);
  }
  // A picture whose coded data outweighs the file's tables, cut a third short.
  std::vector<uint8_t> noise(128 * 128 * 4, 255);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  const std::string coded = nexo::test::EncodeJpeg(noise, 128, 128);
  { std::ofstream(dir + "/cut.jpg", std::ios::binary) << coded.substr(0, coded.size() * 2 / 3); }
  Image cut(dir + "/cut.jpg");
  EXPECT_FALSE(cut.Load());
  EXPECT_EQ(cut.GetProblem(), "the file is cut short: it ends before the picture does");
  EXPECT_EQ(cut.GetData(), nullptr);
  // A PNG cut short in its header or in its pixels says the same; a missing file that it is not
  // there.
  ASSERT_TRUE(WritePng(dir + "/noise.png", noise.data(), 128, 128));
  std::ifstream noise_file(dir + "/noise.png", std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(noise_file)), {});
  for (const size_t keep : {size_t{20}, png.size() / 2}) {
    SCOPED_TRACE(keep);
    { std::ofstream(dir + "/cut.png", std::ios::binary) << png.substr(0, keep); }
    Image cut_png(dir + "/cut.png");
    EXPECT_FALSE(cut_png.Load());
    EXPECT_EQ(cut_png.GetProblem(), "the file is cut short: it ends before the picture does");
  }
  Image missing(dir + "/missing.png");
  EXPECT_FALSE(missing.Load());
  EXPECT_EQ(missing.GetProblem(), "there is no such file");
}

// A 16-bit PNG whose rows are all `row`, written through the library's own writer (the simple
// one always adds a chunk that says how the samples are coded): stored without compression, or
// with a chunk that says its samples are linear, when asked.
struct PngOptions {
  bool stored = false;
  bool linear_chunk = false;
};
void WriteSixteenBitPng(const std::string& path, int width, int height, int colour_type,
                        const std::vector<png_byte>& row, PngOptions options) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
  png_init_io(png, file);
  if (options.stored) png_set_compression_level(png, 0);
  png_set_IHDR(png, info, width, height, 16, colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (options.linear_chunk) png_set_gAMA_fixed(png, info, PNG_GAMMA_LINEAR);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

// The plainest file of the largest picture allowed, 16 bits a channel and stored without
// compression, is larger than its decoded pixels and still read.
TEST(Image, ReadsTheLargestPictureOfSixteenBitsStoredPlainly) {
  const nexo::test::TempDir folder;  // Fresh, and gone after the test however it ends.
  const std::string dir = folder.path().string();
  const std::string path = dir + "/plain16.png";
  constexpr int kSide = Image::kMaxDimension;
  std::vector<png_byte> row(static_cast<size_t>(kSide) * 8);
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<png_byte>(i * 7);
  WriteSixteenBitPng(path, kSide, kSide, PNG_COLOR_TYPE_RGB_ALPHA, row, {.stored = true});
  ASSERT_GT(std::filesystem::file_size(path), uint64_t{kSide} * kSide * 4);
  Image image(path);
  EXPECT_TRUE(image.Load());
  EXPECT_EQ(image.GetWidth(), kSide);
  EXPECT_EQ(image.GetHeight(), kSide);
}

// A 16-bit PNG that says nothing of how it is coded is scaled down as viewers show it, with no
// gamma applied; one whose chunk says its samples are linear is still coded for the screen.
TEST(Image, ReadsSixteenBitsWithoutAGammaNobodyAskedFor) {
  const nexo::test::TempDir folder;
  const struct {
    const char* what;
    bool linear_chunk;
    int lowest, highest;  // What the sample reads as, of 255.
  } cases[] = {{"no colour chunk", false, 128, 129}, {"a linear gamma chunk", true, 180, 195}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One grey sample 32896 (128.5 of 255) everywhere.
    const std::string path = folder.File("grey16.png");
    const std::vector<png_byte> row(4 * 6, 0x80);
    WriteSixteenBitPng(path, 4, 2, PNG_COLOR_TYPE_RGB, row, {.linear_chunk = c.linear_chunk});
    Image image(path);
    ASSERT_TRUE(image.Load()) << image.GetProblem();
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_GE(image.GetData()[channel], c.lowest);
      EXPECT_LE(image.GetData()[channel], c.highest);
    }
    EXPECT_EQ(image.GetData()[3], 255);
  }
}

// JPEGs of print colours, as print tools write them (inverted, marked by an Adobe segment), are
// read as light colours: a red of CMYK and one of YCCK.
TEST(Image, ReadsJpegsOfPrintColours) {
  const nexo::test::TempDir folder;
  constexpr int kSide = 16;
  for (const J_COLOR_SPACE stored : {JCS_CMYK, JCS_YCCK}) {
    SCOPED_TRACE(stored == JCS_CMYK ? "CMYK" : "YCCK");
    const std::string path = folder.File("print.jpg");
    {
      FILE* file = std::fopen(path.c_str(), "wb");
      ASSERT_NE(file, nullptr);
      jpeg_compress_struct encoder;
      jpeg_error_mgr errors;
      encoder.err = jpeg_std_error(&errors);
      jpeg_create_compress(&encoder);
      jpeg_stdio_dest(&encoder, file);
      encoder.image_width = encoder.image_height = kSide;
      encoder.input_components = 4;
      encoder.in_color_space = JCS_CMYK;
      jpeg_set_defaults(&encoder);
      jpeg_set_colorspace(&encoder, stored);
      jpeg_set_quality(&encoder, 95, TRUE);
      jpeg_start_compress(&encoder, TRUE);
      // No cyan or black, full magenta and yellow, stored inverted: red.
      std::vector<JSAMPLE> row(kSide * 4);
      for (int x = 0; x < kSide; ++x) {
        row[x * 4] = 255, row[x * 4 + 1] = 0, row[x * 4 + 2] = 0, row[x * 4 + 3] = 255;
      }
      while (encoder.next_scanline < encoder.image_height) {
        JSAMPROW line = row.data();
        jpeg_write_scanlines(&encoder, &line, 1);
      }
      jpeg_finish_compress(&encoder);
      jpeg_destroy_compress(&encoder);
      std::fclose(file);
    }
    Image image(path);
    ASSERT_TRUE(image.Load()) << image.GetProblem();
    const uint8_t* centre = image.GetData() + ((kSide / 2) * kSide + kSide / 2) * 4;
    EXPECT_GE(centre[0], 245);
    EXPECT_LE(centre[1], 10);
    EXPECT_LE(centre[2], 10);
    EXPECT_EQ(centre[3], 255);
  }
}

// What may be outside input: a FIFO is refused without waiting for a writer, and a picture or a
// text above its limit is refused with a message that names the limit.
TEST(Image, RefusesFifosAndFilesAboveTheLimits) {
  const nexo::test::TempDir folder;  // Fresh, and gone after the test however it ends.
  const std::string dir = folder.path().string();
  ASSERT_EQ(mkfifo((dir + "/fifo.png").c_str(), 0600), 0);
  LogLines log(LogLevel::kWarning);
  FileUtil files;
  auto refused = std::async(std::launch::async, [&] {
    Image fifo(dir + "/fifo.png");
    return !fifo.Load() && !files.LoadImage(dir + "/fifo.png") &&
           files.ReadText(dir + "/fifo.png").empty();
  });
  if (refused.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    ADD_FAILURE() << "a FIFO was opened for reading";
    std::ofstream(dir + "/fifo.png") << "";  // Lets the reader go.
  }
  EXPECT_TRUE(refused.get());

  const std::vector<uint8_t> row(4 * (Image::kMaxDimension + 1), 200);
  for (const int width : {Image::kMaxDimension, Image::kMaxDimension + 1}) {
    SCOPED_TRACE(width);
    const std::string path = dir + "/wide" + std::to_string(width) + ".png";
    ASSERT_TRUE(WritePng(path, row.data(), width, 1));
    EXPECT_EQ(Image(path).Load(), width <= Image::kMaxDimension);
  }
  const auto names_limit = [&](const std::string& text) {
    return std::ranges::any_of(
        log.lines(), [&](const std::string& line) { return line.find(text) != line.npos; });
  };
  EXPECT_TRUE(names_limit("4097x1 is empty or above the limit of 4096x4096"));

  for (const size_t size : {FileUtil::kMaxTextBytes, FileUtil::kMaxTextBytes + 1}) {
    SCOPED_TRACE(size);
    const std::string path = dir + "/text" + std::to_string(size);
    { std::ofstream(path) << std::string(size, ' '); }
    EXPECT_EQ(files.ReadText(path).size(), size <= FileUtil::kMaxTextBytes ? size : 0u);
  }
  EXPECT_TRUE(names_limit("larger than the limit of 4194304 bytes (4 MiB)"));
}

TEST(FileUtil, LooksUpSearchRootsThenTheResourceRoot) {
  const nexo::test::TempDir folder;  // Fresh, and gone after the test however it ends.
  const std::string dir = folder.path().string();
  for (const char* folder : {"/first", "/second", "/root/bellis_res/lookups"}) {
    std::filesystem::create_directories(dir + folder);
  }
  std::ofstream(dir + "/second/a.txt") << "from second";
  std::ofstream(dir + "/first/b.txt") << "from first";
  std::ofstream(dir + "/second/b.txt") << "hidden";
  EngineRegistry::GetInstance().SetResourceRoot(dir + "/root");
  FileUtil files;
  files.SetSearchRoot(dir + "/second");
  files.SetSearchRoot(dir + "/first");  // Searched before the second.
  EXPECT_EQ(files.ReadText("a.txt"), "from second");
  EXPECT_EQ(files.ReadText("b.txt"), "from first");
  EXPECT_EQ(files.GetFullPath("c.txt"), dir + "/root/c.txt");
  EXPECT_EQ(files.GetFullPath(dir + "/second/a.txt"), dir + "/second/a.txt");
  // Folders (a model folder, say) are found under the search roots too.
  std::filesystem::create_directories(dir + "/first/models/bokeh");
  EXPECT_EQ(files.GetFullPath("models/bokeh"), dir + "/first/models/bokeh");
  EXPECT_FALSE(files.Exists("models/bokeh"));
  EXPECT_FALSE(files.Exists("c.txt"));
  EXPECT_EQ(files.ReadText("c.txt"), "");
  EXPECT_EQ(files.OpenStream("a.txt", 1), nullptr);
  EXPECT_NE(files.OpenStream("a.txt", FileUtil::kModeRead), nullptr);
  EXPECT_EQ(EngineRegistry::GetInstance().GetLookupsPath(), dir + "/root/bellis_res/lookups/");
  EXPECT_EQ(EngineRegistry::GetInstance().GetMakeupPath(), dir + "/root/bellis_res/makeup");
  EngineRegistry::GetInstance().SetResourceRoot("");
  EXPECT_EQ(EngineRegistry::GetInstance().GetMakeupPath(), "");
  // Without a resource root, what no search root holds is missing from the first, not looked for
  // in the current folder (which holds it here).
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::create_directories(dir + "/elsewhere");
  std::filesystem::current_path(dir + "/elsewhere");
  std::ofstream("c.txt") << "from the current folder";
  EXPECT_EQ(files.GetFullPath("c.txt"), dir + "/first/c.txt");
  EXPECT_EQ(files.ReadText("c.txt"), "");
  std::filesystem::current_path(before);
}

// A resource read as a stream is judged as it is opened: with its path swapped between the file
// and a FIFO as fast as the machine can, no opening waits on the FIFO for its other end (before,
// one soon did, for ever), and each stream that opens reads the file whole.
TEST(FileUtil, AStreamWhosePathIsSwappedForAFifoIsNeverWaitedOn) {
  constexpr int kTries = 2000;
  const nexo::test::TempDir folder;
  const std::string path = folder.File("standard_face.txt");
  nexo::test::WriteText(path, "3 1 2 3");
  FileUtil files;
  nexo::test::FifoSwap swap(path);
  ASSERT_TRUE(swap.ok());
  // However the two threads are scheduled, the openings go on until both the file and the FIFO
  // have been met, so the verdict is on what each did, not on how often each came up.
  int read = 0;
  int refused = 0;
  for (int i = 0; i < kTries || !swap.Swapped(kTries) || read == 0 || refused == 0; ++i) {
    const std::unique_ptr<std::istream> stream = files.OpenStream(path, FileUtil::kModeRead);
    if (!stream) {
      ++refused;
      continue;
    }
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*stream), {}), "3 1 2 3");
    ++read;
  }
  ASSERT_EQ(mkfifo(folder.File("fifo").c_str(), 0600), 0);
  EXPECT_EQ(files.OpenStream(folder.File("fifo"), FileUtil::kModeRead), nullptr);
}

TEST(BellisSafeMutableDictionary, StoresAreSeenAcrossThreads) {
  BellisSafeMutableDictionary<int> dictionary;
  EXPECT_TRUE(dictionary.allKeys().empty());
  EXPECT_EQ(dictionary.description(), "{}");
  EXPECT_FALSE(dictionary.objectForKey("a"));
  std::thread writer([&] { dictionary.setObject(1, "a"); });
  writer.join();
  EXPECT_EQ(dictionary.objectForKey("a"), 1);
  dictionary.setValue(std::nullopt, "a");  // An empty value removes the key.
  EXPECT_FALSE(dictionary.objectForKey("a"));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        dictionary.setObject(i, std::to_string(t) + "_" + std::to_string(i));
        (void)dictionary.allKeys();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(dictionary.count(), 800u);
  dictionary.removeAllObjects();
  EXPECT_EQ(dictionary.count(), 0u);
}

TEST(QueueTaskThread, RunsInOrderOnItsOwnThread) {
  std::vector<int> order;
  QueueTaskThread thread("bellis_test");
  for (int i = 0; i < 5; ++i) thread.Post([&order, i] { order.push_back(i); });
  thread.RunAndWait([&] { EXPECT_TRUE(thread.IsCurrent()); });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(thread.IsCurrent());
  EXPECT_EQ(thread.GetPendingCount(), 0u);
}

TEST(ResourceDirectories, SearchTheUserThenTheSystemDataFolders) {
  const nexo::test::TempDir folder;  // Fresh, and gone after the test however it ends.
  const std::string dir = folder.path().string();
  std::filesystem::create_directories(dir + "/two/nexo");
  setenv("XDG_DATA_DIRS", (dir + "/one:relative:" + dir + "/two").c_str(), 1);
  const auto folders = platform::ResourceDirectories("nexo");
  unsetenv("XDG_DATA_DIRS");
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0], os::DataDirectory() + "nexo/");
  EXPECT_EQ(folders[1], dir + "/one/nexo/");
  EXPECT_EQ(folders[2], dir + "/two/nexo/");
  setenv("XDG_DATA_DIRS", (dir + "/one:" + dir + "/two").c_str(), 1);
  EXPECT_EQ(platform::FindResourceDirectory("nexo"), dir + "/two/nexo/");
  EXPECT_EQ(platform::FindResourceDirectory("absent"), "");
  unsetenv("XDG_DATA_DIRS");
  EXPECT_EQ(platform::ResourceDirectories("x").back(), "/usr/share/x/");
}

TEST(Gravity, ReadsTheInjectedSource) {
  EXPECT_FALSE(platform::ReadGravity());  // No source, no reading.
  platform::SetGravitySource(std::make_shared<platform::ScriptedGravitySource>(
      std::vector<platform::Gravity>{{0.1, -1, 0}, {1, 0, 0}}));
  EXPECT_EQ(platform::ReadGravity()->x, 0.1);
  EXPECT_EQ(platform::ReadGravity()->x, 1);
  EXPECT_EQ(platform::ReadGravity()->x, 1);  // The last reading stays.
  platform::SetGravitySource(
      std::make_shared<platform::FixedGravitySource>(platform::Gravity{0, 1, 0}));
  EXPECT_EQ(platform::ReadGravity()->y, 1);
  platform::SetGravitySource(nullptr);
  EXPECT_FALSE(platform::ReadGravity());
  platform::SetGravitySource(
      std::make_shared<platform::ScriptedGravitySource>(std::vector<platform::Gravity>{}));
  EXPECT_FALSE(platform::ReadGravity());
  platform::SetGravitySource(nullptr);
}

}  // namespace
}  // namespace bellis
