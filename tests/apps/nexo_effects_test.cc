#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "effects/base/image.h"
#include "platform/y4m_reader.h"
#include "support/files.h"
#include "support/jpeg_files.h"
#include "support/negative_lookup.h"
#include "support/photographs.h"
#include "support/picture_boxes.h"
#include "support/public_networks.h"
#include "support/tools.h"

namespace nexo::test {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// The folder that holds the built "bellis_res".
std::string Resources() {
  return std::filesystem::path(NEXO_EFFECTS_RESOURCE_DIR).parent_path().string();
}

std::vector<uint8_t> Gradient(int width = kWidth, int height = kHeight) {
  std::vector<uint8_t> rgba(width * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgba[(y * width + x) * 4];
      p[0] = static_cast<uint8_t>(40 + x * 3);
      p[1] = static_cast<uint8_t>(30 + y * 4);
      p[2] = static_cast<uint8_t>(200 - x - y);
      p[3] = 255;
    }
  }
  return rgba;
}

// A Y4M clip of `frames` flat pictures whose luma steps by 10 from 60.
std::string FlatClip(int frames, const std::string& rate = "20:1") {
  std::string clip = "YUV4MPEG2 W" + std::to_string(kWidth) + " H" + std::to_string(kHeight) +
                     " F" + rate + " Ip C420mpeg2\n";
  for (int f = 0; f < frames; ++f) {
    clip += "FRAME\n";
    clip += std::string(kWidth * kHeight, static_cast<char>(60 + 10 * f));
    clip += std::string(kWidth * kHeight / 2, static_cast<char>(128));
  }
  return clip;
}

// The negative lookup, written into `dir`.
std::string WriteNegativeLookup(const TempDir& dir) {
  const std::vector<uint8_t> lut = nexo::test::NegativeLookupRgba();
  const std::string path = dir.File("negative.png");
  EXPECT_TRUE(bellis::WritePng(path, lut.data(), nexo::test::kLookupSide, nexo::test::kLookupSide));
  return path;
}

// Lines of standard error that are not the downloader's own log lines.
std::vector<std::string> ErrorLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream stream(err);
  for (std::string line; std::getline(stream, line);) {
    if (line.find("/DROVER ") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The settings action that switches the effect of `type` on.
std::string SwitchOn(int type) {
  return "{\"action\": 0, \"type\": " + std::to_string(type) + ", \"enable\": true}";
}

// The action that sets the face shape of `type` to its full strength.
std::string FaceShape(int type) {
  return "{\"action\": 3, \"type\": " + std::to_string(type) + ", \"value\": 1}";
}

// An effect on the portrait: its flags, and the box round her face that it changes.
struct FaceEffect {
  const char* name;
  std::vector<std::string> args;
  DetailBox region;
};
// The mosaic's cell, a tenth of a face wide.
constexpr const char* kFaceMosaicCell = R"({"action": 1, "param": 24, "value": 0.1})";

class NexoEffects : public ::testing::Test {
 protected:
  ProcessResult Run(const std::string& in, const std::string& out, std::vector<std::string> args) {
    args.insert(args.begin(), {ProgramPath("nexo-effects"), in, out, "--resources", Resources()});
    return RunProcess(args);
  }
  std::string Identity() const { return Resources() + "/bellis_res/lookups/identity.png"; }
  // The portrait's pixels in BGRA after one frame with `args` and an identity lookup; none when the
  // program failed.
  std::vector<uint8_t> PortraitThrough(std::vector<std::string> args) {
    args.insert(args.end(), {"--format", "bgra", "--lut", Identity(), "--frames", "1"});
    const ProcessResult result = Run(PhotoPath("astronaut.png"), dir_.File("out.png"), args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    bellis::Image out(dir_.File("out.png"));
    EXPECT_TRUE(out.Load());
    const size_t bytes = static_cast<size_t>(out.GetWidth()) * out.GetHeight() * 4;
    return std::vector<uint8_t>(out.GetData(), out.GetData() + (out.GetData() ? bytes : 0));
  }

  TempDir dir_;
};

TEST_F(NexoEffects, EveryFormatThroughAnIdentityLookup) {
  const std::vector<uint8_t> picture = Gradient();
  ASSERT_TRUE(bellis::WritePng(dir_.File("in.png"), picture.data(), kWidth, kHeight));
  // YUV forms lose a little in the driver's own conversions, and the lookup draws there; on the
  // packed forms and a texture the identity is left out of the draw, and says it drew nothing.
  const struct {
    const char* format;
    int tolerance;
    const char* effects;
  } cases[] = {{"bgra", 2, "[]"},
               {"rgba", 2, "[]"},
               {"texture", 2, "[]"},
               {"nv12", 12, "[\"lut\"]"},
               {"i420", 12, "[\"lut\"]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const ProcessResult result = Run(dir_.File("in.png"), dir_.File("out.png"),
                                     {"--format", c.format, "--frames", "3", "--lut", Identity()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("{\"frames\": 3, \"ms_per_frame\": ")) << result.out;
    EXPECT_NE(result.out.find("\"format\": \"" + std::string(c.format) + "\""), std::string::npos);
    EXPECT_NE(result.out.find("\"effects\": " + std::string(c.effects)), std::string::npos)
        << result.out;
    bellis::Image out(dir_.File("out.png"));
    ASSERT_TRUE(out.Load());
    ASSERT_EQ(out.GetWidth(), kWidth);
    int worst = 0;
    for (size_t i = 0; i < picture.size(); ++i) {
      if (i % 4 != 3) worst = std::max(worst, std::abs(out.GetData()[i] - picture[i]));
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

// A translucent pixel keeps its colour and its alpha through the packed forms and a texture: the
// picture replaces the cleared output rather than blending over it.
TEST_F(NexoEffects, TranslucentPixelsKeepColourAndAlpha) {
  std::vector<uint8_t> picture = Gradient();
  const uint8_t alphas[] = {255, 128, 64, 1, 0};
  for (int i = 0; i < kWidth * kHeight; ++i) picture[i * 4 + 3] = alphas[(i % kWidth) * 5 / kWidth];
  ASSERT_TRUE(bellis::WritePng(dir_.File("in.png"), picture.data(), kWidth, kHeight));
  for (const char* format : {"bgra", "rgba", "texture"}) {
    SCOPED_TRACE(format);
    const ProcessResult result =
        Run(dir_.File("in.png"), dir_.File("out.png"), {"--format", format, "--lut", Identity()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    bellis::Image out(dir_.File("out.png"));
    ASSERT_TRUE(out.Load());
    ASSERT_EQ(out.GetWidth(), kWidth);
    int worst = 0;
    for (size_t i = 0; i < picture.size(); ++i) {
      worst = std::max(worst, std::abs(out.GetData()[i] - picture[i]));
    }
    EXPECT_LE(worst, 2);
  }
}

TEST_F(NexoEffects, StandardOutputIsTheOneJsonLine) {
  const std::vector<uint8_t> picture = Gradient();
  ASSERT_TRUE(bellis::WritePng(dir_.File("in.png"), picture.data(), kWidth, kHeight));
  // The segmentation runtime's notes as it loads stay in the library's debug log: standard error
  // holds only the lines of effects that drew nothing.
  const ProcessResult result =
      Run(dir_.File("in.png"), dir_.File("out.png"), {"--background", "blur", "--smooth", "0.5"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  ASSERT_TRUE(result.out.ends_with("}\n")) << result.out;
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
  rapidjson::Document json;
  json.Parse(result.out.c_str());
  ASSERT_FALSE(json.HasParseError()) << result.out;
  EXPECT_TRUE(json.IsObject() && json.HasMember("effects")) << result.out;
  for (const std::string& line : ErrorLines(result.err)) {
    EXPECT_TRUE(line.starts_with("nexo-effects: ") && line.find(" drew nothing") != line.npos)
        << line;
  }
  // The downloader's version line, as the README shows it.
  const size_t version = result.err.find("] DroverManager 0.0.4\n");
  ASSERT_NE(version, std::string::npos) << result.err;
  const size_t line = result.err.rfind('\n', version) + 1;  // 0 for the first.
  EXPECT_NE(result.err.substr(line, version - line).find(": E/DROVER [drover_manager:"),
            std::string::npos)
      << result.err;
}

TEST_F(NexoEffects, HelpNamesTheActionsOfTheEffectsWithoutFlags) {
  const ProcessResult result = RunProcess({ProgramPath("nexo-effects"), "--help"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  for (const char* says : {R"("action": 3, "type": SHAPE)", R"("action": 4, "type": PART)",
                           R"("action": 23, "type": PART)", "16 mosaic", "8 body shaping"}) {
    EXPECT_NE(result.out.find(says), std::string::npos) << says;
  }
}

TEST_F(NexoEffects, OddSizesKeepTheirSizeInEveryFormat) {
  const struct {
    int width;
    int height;
  } sizes[] = {{65, 47}, {1, 5}, {5, 1}, {1, 1}};
  for (const auto& size : sizes) {
    const std::vector<uint8_t> picture = Gradient(size.width, size.height);
    ASSERT_TRUE(bellis::WritePng(dir_.File("in.png"), picture.data(), size.width, size.height));
    for (const char* format : {"nv12", "i420", "bgra"}) {
      SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " " + format);
      const ProcessResult result =
          Run(dir_.File("in.png"), dir_.File("out.png"), {"--format", format, "--lut", Identity()});
      ASSERT_EQ(result.exit_code, 0) << result.err;
      bellis::Image out(dir_.File("out.png"));
      ASSERT_TRUE(out.Load());
      ASSERT_EQ(out.GetWidth(), size.width);
      ASSERT_EQ(out.GetHeight(), size.height);
      // The last column and row have chroma of their own.
      int worst = 0;
      for (size_t i = 0; i < picture.size(); ++i) {
        if (i % 4 != 3) worst = std::max(worst, std::abs(out.GetData()[i] - picture[i]));
      }
      EXPECT_LE(worst, 14);
    }
  }
}

// The lines of standard error that the driver wrote.
std::vector<std::string> DriverLines(const std::string& err) {
  std::vector<std::string> lines;
  for (const std::string& line : ErrorLines(err)) {
    if (line.starts_with("nexo-effects: ")) lines.push_back(line);
  }
  return lines;
}

// Each effect asked for is listed exactly when it drew; one that drew nothing gets one line that
// says why, the only line of the driver's own.
TEST_F(NexoEffects, ListsOnlyWhatDrewAndSaysWhyTheRestDidNot) {
  const std::vector<uint8_t> picture = Gradient();
  ASSERT_TRUE(bellis::WritePng(dir_.File("in.png"), picture.data(), kWidth, kHeight));
  // A patch on a green backdrop, for the keyings, and a flat background picture.
  std::vector<uint8_t> green(kWidth * kHeight * 4, 255);
  for (int i = 0; i < kWidth * kHeight; ++i) {
    const bool subject = i % kWidth >= 20 && i % kWidth < 44 && i / kWidth >= 14 && i / kWidth < 34;
    const std::array<uint8_t, 3> c =
        subject ? std::array<uint8_t, 3>{200, 120, 90} : std::array<uint8_t, 3>{20, 200, 30};
    std::copy(c.begin(), c.end(), &green[i * 4]);
  }
  ASSERT_TRUE(bellis::WritePng(dir_.File("green.png"), green.data(), kWidth, kHeight));
  const std::vector<uint8_t> white(kWidth * kHeight * 4, 255);
  ASSERT_TRUE(bellis::WritePng(dir_.File("bg.png"), white.data(), kWidth, kHeight));
  // A package that attaches: a lookup filter.
  std::filesystem::create_directories(dir_.path() / "filter");
  WriteText(dir_.File("filter/material.json"),
            R"({"type":"filter","modules":[{"module":"ColorFilter","path":"l.png"}]})");
  // Its lookup changes colours: an identity would be left out of the draw and say so.
  std::filesystem::copy_file(WriteNegativeLookup(dir_), dir_.File("filter/l.png"));
  // Sticker packages on a photograph without a face: one at the centre of the picture, and one
  // that follows a face.
  std::filesystem::copy_file(PhotoPath("coffee.png"), dir_.File("coffee.png"));
  for (const char* follow : {"fixed_anchor", "face_rig", "hand_rig"}) {
    std::filesystem::create_directories(dir_.path() / follow);
    WriteText(dir_.File(std::string(follow) + "/material.json"),
              R"({"type":"sticker","modules":[{"module":"Sticker","id":"s","images":["s.png"],)"
              R"("follow":{"type":")" +
                  std::string(follow) + R"("}}]})");
    std::filesystem::copy_file(dir_.File("bg.png"), dir_.File(std::string(follow) + "/s.png"));
  }
  // A resource folder whose segmentation models are cut short.
  const std::filesystem::path damaged = dir_.path() / "damaged";
  std::filesystem::create_directories(damaged);
  std::filesystem::copy(Resources() + "/bellis_res", damaged / "bellis_res",
                        std::filesystem::copy_options::recursive);
  for (const char* model :
       {"bokeh/bokeh_l.tavro", "bokeh/bokeh_b.tavro", "hair_segment/model_hair_seg.tavro",
        "public/palm_detection_full.tavro", "public/pose_detection.tavro"}) {
    const std::filesystem::path path = damaged / "bellis_res/models" / model;
    WriteText(path.string(), ReadText(path.string()).substr(0, 200));
  }
  const std::string damaged_model = "the model " + (damaged / "bellis_res/models/bokeh/").string();
  const std::vector<uint8_t> grey(kWidth * kHeight * 4, 128);
  ASSERT_TRUE(bellis::WritePng(dir_.File("grey.png"), grey.data(), kWidth, kHeight));
  std::vector<uint8_t> black(kWidth * kHeight * 4, 0);
  for (size_t i = 3; i < black.size(); i += 4) black[i] = 255;
  ASSERT_TRUE(bellis::WritePng(dir_.File("black.png"), black.data(), kWidth, kHeight));
  // Makeup of one part: a picture, or two frames ("name.count.blend.png").
  const auto makeup = [&](int part, int frames) {
    std::string paths;
    for (int i = 0; i < frames; ++i) {
      const std::string path =
          dir_.File("m" + std::to_string(i) + "." + std::to_string(frames) + ".0.png");
      if (!std::filesystem::exists(path)) std::filesystem::copy_file(Identity(), path);
      paths += (paths.empty() ? "\"" : ", \"") + path + "\"";
    }
    const std::string type = std::to_string(part);
    return std::vector<std::string>{
        "--action",
        R"({"action": 0, "type": 2, "enable": true})",
        "--action",
        R"({"action": 4, "type": )" + type + R"(, "path": [)" + paths + R"(], "blend": 0})",
        "--action",
        R"({"action": 5, "type": )" + type + R"(, "female": true, "value": 0.8})"};
  };
  // Names the file system cannot resolve: a picture that a makeup folder lists, and a package's
  // lookup.
  const std::string long_name(300, 'n');
  const std::string folder = dir_.File("mouth.3.0.mk");
  std::filesystem::create_directories(folder);
  WriteText(folder + "/config", long_name + "\n");
  const std::string beyond = dir_.File("brows.3.0.mk");
  std::filesystem::create_directories(beyond);
  WriteText(beyond + "/config", std::string(5000, 'n') + "\n");
  std::filesystem::create_directories(dir_.path() / "long_lookup");
  WriteText(
      dir_.File("long_lookup/material.json"),
      R"({"type":"filter","modules":[{"module":"ColorFilter","path":")" + long_name + R"("}]})");
  // With the public face networks the detector runs and finds no face on the picture; without
  // them it says which models are missing.
  const bool networks =
      std::filesystem::exists(Resources() + "/bellis_res/models/public/face_landmark.tavro");
  const std::string face_models =
      networks ? "makeup drew nothing: no face found" : "makeup drew nothing: the face models ";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string effects;
    std::string says;  // The start of the one line on standard error; empty for none.
    std::string in = "in.png";
    std::string resources = Resources();
    std::string refused = {};  // What the package's refusal line says after "package: ".
  } cases[] = {
      {"a lookup of the wrong size beside whitening",
       {"--white", "0.5", "--lut", dir_.File("in.png")},
       R"("effects": ["white"])",
       "lut drew nothing: the lookup " + dir_.File("in.png") + " is 64 x 48, not 512 x 512"},
      {"face retouching without a face",
       {"--smooth", "0.5", "--action", R"({"action": 0, "type": 1, "enable": true})", "--action",
        R"({"action": 1, "param": 4, "value": 0.8})"},
       R"("effects": ["smooth"])",
       "face_buffing drew nothing: "},
      {"smoothing of strength 0",
       {"--smooth", "0"},
       R"("effects": [])",
       "smooth drew nothing: its strengths are all 0"},
      {"sharpening alone", {"--sharpen", "0.5"}, R"("effects": ["sharpen"])", ""},
      {"smoothing and sharpening",
       {"--smooth", "0.5", "--sharpen", "0.5"},
       R"("effects": ["smooth", "sharpen"])",
       ""},
      {"sharpening beside smoothing of strength 0",
       {"--smooth", "0", "--sharpen", "0.5"},
       R"("effects": ["sharpen"])",
       ""},
      {"smoothing too weak to draw",
       {"--smooth", "0.01"},
       R"("effects": [])",
       "smooth drew nothing: its smoothing of at most 0.01 is too weak to draw"},
      {"a mosaic that its strength switches off",
       {"--action", SwitchOn(16), "--action", R"({"action": 1, "param": 24, "value": 0.005})"},
       R"("effects": [])",
       "mosaic drew nothing: its strength, from 0 up to 0.01, switches it off"},
      // A switch and a type may be written as a number or as text, as the engine reads them:
      // what was switched on is named when it draws nothing, and what was switched off is not.
      {"a mosaic switched on by a number that its strength switches off",
       {"--action", R"({"action": 0, "type": "16", "enable": 1})", "--action",
        R"({"action": 1, "param": 24, "value": 0.005})"},
       R"("effects": [])",
       "mosaic drew nothing: its strength, from 0 up to 0.01, switches it off"},
      {"a mosaic switched on by \"yes\" that its strength switches off",
       {"--action", R"({"action": 0, "type": 16.0, "enable": " Yes"})", "--action",
        R"({"action": 1, "param": 24, "value": 0.005})"},
       R"("effects": [])",
       "mosaic drew nothing: its strength, from 0 up to 0.01, switches it off"},
      {"face retouching switched on and then off by a word",
       {"--action", SwitchOn(1), "--action", R"({"action": 0, "type": 1, "enable": "no"})"},
       R"("effects": [])",
       ""},
      {"face retouching switched on and then off by a number",
       {"--action", SwitchOn(1), "--action", R"({"action": 0, "type": "1", "enable": 0})"},
       R"("effects": [])",
       ""},
      {"a blurred background", {"--background", "blur"}, R"("effects": ["background"])", ""},
      {"a blurred background without its model",
       {"--background", "blur"},
       R"("effects": [])",
       "background drew nothing: " + damaged_model,
       "in.png",
       damaged.string()},
      {"a background picture",
       {"--background", dir_.File("bg.png")},
       R"("effects": ["background"])",
       ""},
      {"a background picture without its model",
       {"--background", dir_.File("bg.png")},
       R"("effects": [])",
       "background drew nothing: " + damaged_model,
       "in.png",
       damaged.string()},
      {"a green screen",
       {"--green-screen", dir_.File("bg.png")},
       R"("effects": ["green_screen"])",
       "",
       "green.png"},
      {"a green screen that the cut-out replaces",
       {"--green-screen", dir_.File("bg.png"), "--cutout", dir_.File("bg.png"), "--hue", "120"},
       R"("effects": ["cutout"])",
       "green_screen drew nothing: --cutout took its place",
       "green.png"},
      {"a cut-out", {"--cutout", dir_.File("bg.png")}, R"("effects": ["cutout"])", "", "green.png"},
      {"a cut-out of a colour the picture lacks",
       {"--cutout", dir_.File("bg.png"), "--hue", "300"},
       R"("effects": [])",
       "cutout drew nothing: the backdrop colour was not found in the picture",
       "green.png"},
      {"a package",
       {"--package", dir_.File("filter"), "--action", R"({"action": 1, "param": 6, "value": 1})"},
       R"("effects": ["lut", "package"])",
       ""},
      {"a sticker package",
       {"--package", dir_.File("fixed_anchor")},
       R"("effects": ["package"])",
       "",
       "coffee.png"},
      {"hair on a black picture, which no colour changes",
       {"--hair", "1,0,0"},
       R"("effects": [])",
       "hair drew nothing: the hair found is black or white, which no colour changes",
       "black.png"},
      {"hair on a picture without any",
       {"--hair", "1,0,0"},
       R"("effects": [])",
       "hair drew nothing: no hair found",
       "grey.png"},
      {"hair without its model",
       {"--hair", "1,0,0"},
       R"("effects": [])",
       "hair drew nothing: the model " + (damaged / "bellis_res/models/hair_segment/").string(),
       "coffee.png",
       damaged.string()},
      {"makeup of the mouth without a face", makeup(3, 1), R"("effects": [])", face_models},
      {"eye shadow without a face", makeup(7, 2), R"("effects": [])", face_models},
      {"eyeliner of one picture", makeup(8, 1), R"("effects": [])",
       "makeup drew nothing: no part of it has a picture to show (eye shadow, eyeliner and "
       "eyelashes are never drawn from one plain picture: give them two pictures or more"},
      {"makeup whose folder lists a name too long",
       {"--action", SwitchOn(2), "--action",
        R"({"action": 4, "type": 3, "path": [")" + folder + R"("], "blend": 0})"},
       R"("effects": [])",
       "makeup drew nothing: the picture " + long_name + " that " + folder +
           "/config lists: File name too long"},
      {"makeup whose folder lists a name beyond the limit",
       {"--action", SwitchOn(2), "--action",
        R"({"action": 4, "type": 3, "path": [")" + beyond + R"("], "blend": 0})"},
       R"("effects": [])",
       "makeup drew nothing: the picture that " + beyond +
           "/config lists has a name longer than 1024 characters"},
      {"a package whose lookup's name is too long",
       {"--package", dir_.File("long_lookup")},
       R"("effects": [])",
       "package drew nothing: its lookup was refused: " + long_name + ": File name too long",
       "in.png",
       Resources(),
       "its lookup was refused: " + long_name + ": File name too long"},
      {"a sticker package that follows a hand, its networks cut short",
       {"--package", dir_.File("hand_rig")},
       R"("effects": [])",
       "package drew nothing: the hand models " +
           (damaged / "bellis_res/models/aai_hand/hand.model").string() + " and " +
           (damaged / "bellis_res/models/aai_hand/hand_keypoint_fast.model").string() +
           " are missing, and the public hand networks cannot be used: " +
           (damaged / "bellis_res/models/public/").string(),
       "coffee.png",
       damaged.string()},
      {"body shaping, its networks cut short",
       {"--action", SwitchOn(8), "--action", R"({"action": 23, "type": 0, "value": 1})"},
       R"("effects": [])",
       "body_shape drew nothing: the public body networks " +
           (damaged / "bellis_res/models/public/pose_detection.tavro").string() + " and " +
           (damaged / "bellis_res/models/public/pose_landmark_full.tavro").string() +
           " cannot be loaded: " +
           (damaged / "bellis_res/models/public/pose_detection.tavro").string() +
           ": its bytes do not match its digest",
       "coffee.png",
       damaged.string()},
      {"a sticker package that follows a face, on a photograph without one",
       {"--package", dir_.File("face_rig")},
       R"("effects": [])",
       networks ? "package drew nothing: no face found" : "package drew nothing: the face models ",
       "coffee.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {ProgramPath("nexo-effects"), dir_.File(c.in),
                                     dir_.File("out.png"), "--resources", c.resources};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = RunProcess(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find(c.effects), std::string::npos) << result.out;
    const std::vector<std::string> lines = DriverLines(result.err);
    if (c.says.empty()) {
      EXPECT_TRUE(lines.empty()) << result.err;
      continue;
    }
    ASSERT_EQ(lines.size(), c.refused.empty() ? 1u : 2u) << result.err;
    EXPECT_TRUE(lines[0].starts_with("nexo-effects: " + c.says)) << lines[0];
    if (!c.refused.empty()) {
      EXPECT_EQ(lines[1], "nexo-effects: package: " + c.refused);
    }
  }
}

// The names a package or a makeup folder gives reach standard error with their control characters
// and their bytes that are no UTF-8 shown as \xNN, printable UTF-8 as it is: no escape sequence of
// a downloaded package reaches the terminal.
TEST_F(NexoEffects, APackagesNamesReachStandardErrorEscaped) {
  const std::vector<uint8_t> picture = Gradient();
  ASSERT_TRUE(bellis::WritePng(dir_.File("in.png"), picture.data(), kWidth, kHeight));
  const auto package = [&](const std::string& name, const std::string& module) {
    std::filesystem::create_directories(dir_.path() / name);
    WriteText(dir_.File(name + "/material.json"),
              R"({"type":"sticker","modules":[)" + module + "]}");
    return std::vector<std::string>{"--package", dir_.File(name)};
  };
  const std::string folder = dir_.File("mouth.3.0.mk");
  std::filesystem::create_directories(folder);
  WriteText(folder + "/config", "../\x1b[33mx.png\n../\xff\xc2\x9b.png\n");
  const std::string outside = " names a place out of the package";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // of the program's own, whole
  } cases[] = {
      {"a sticker's picture",
       package("picture", R"({"module":"Sticker","id":"s","images":["../\u001b[31mred.png"]})"),
       {"nexo-effects: package drew nothing: its pictures were refused: ../\\x1b[31mred.png" +
        outside}},
      {"a sticker's picture in UTF-8 and not",
       package("utf8", "{\"module\":\"Sticker\",\"id\":\"s\",\"images\":[\"../caf\xc3\xa9\xc3\"]}"),
       {"nexo-effects: package drew nothing: its pictures were refused: ../caf\xc3\xa9\\xc3" +
        outside}},
      {"a lookup",
       package("lookup", R"({"module":"ColorFilter","path":"../\u001b[32mlut\u007f.png"})"),
       {"nexo-effects: package drew nothing: its lookup was refused: ../\\x1b[32mlut\\x7f.png" +
            outside,
        "nexo-effects: package: its lookup was refused: ../\\x1b[32mlut\\x7f.png" + outside}},
      {"a makeup folder's config",
       {"--action", SwitchOn(2), "--action",
        R"({"action": 4, "type": 3, "path": [")" + folder + R"("], "blend": 0})"},
       {"nexo-effects: makeup drew nothing: the picture ../\\x1b[33mx.png that " + folder +
        "/config lists lies outside its folder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = Run(dir_.File("in.png"), dir_.File("out.png"), c.args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(DriverLines(result.err), c.lines) << result.err;
    // Nor does any other line of standard error carry a control character.
    for (const char byte : result.err) {
      EXPECT_TRUE(byte == '\n' || (static_cast<unsigned char>(byte) >= 0x20 && byte != 0x7f))
          << static_cast<int>(byte) << " in " << result.err;
    }
  }
}

// A sticker that follows a hand, over the public hand networks: drawn on a photograph of an open
// hand, in each buffer form and through a texture, with its corner midway between the thumb's and
// the index finger's tips (placed by hand at (182, 183) and (241, 113), a palm of 103 pixels); on a
// photograph without a hand it says so.
TEST_F(NexoEffects, AHandStickerFollowsThePhotographedHand) {
  if (nexo::testing::publicNetworkPath("palm_detection_full").empty() ||
      nexo::testing::publicNetworkPath("hand_landmark_full").empty()) {
    return;
  }
  std::filesystem::create_directories(dir_.path() / "hand");
  WriteText(dir_.File("hand/material.json"),
            R"({"type":"sticker","modules":[{"module":"Sticker","id":"s","images":["s.png"],)"
            R"("follow":{"type":"hand_rig"}}]})");
  constexpr int kSide = 16;
  std::vector<uint8_t> red(kSide * kSide * 4, 0);
  for (size_t i = 0; i < red.size(); i += 4) red[i] = red[i + 3] = 255;
  ASSERT_TRUE(bellis::WritePng(dir_.File("hand/s.png"), red.data(), kSide, kSide));
  for (const char* format : {"bgra", "nv12", "texture"}) {
    SCOPED_TRACE(format);
    const ProcessResult result = Run(PhotoPath("right_hand_palm.png"), dir_.File("out.png"),
                                     {"--package", dir_.File("hand"), "--format", format});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find(R"("effects": ["package"])"), std::string::npos) << result.out;
    EXPECT_TRUE(DriverLines(result.err).empty()) << result.err;
    bellis::Image out(dir_.File("out.png"));
    ASSERT_TRUE(out.Load());
    // The sticker's top left corner: the first red pixel with red 4 pixels right and below (in
    // NV12 the hand's edges against the photograph's transparent, black, surround turn red too,
    // but thinly).
    const auto red = [&](int x, int y) {
      const uint8_t* p = out.GetData() + (static_cast<size_t>(y) * out.GetWidth() + x) * 4;
      return p[0] > 200 && p[1] < 60 && p[2] < 60;
    };
    int left = out.GetWidth(), top = out.GetHeight();
    for (int y = 0; y + 4 < out.GetHeight(); ++y) {
      for (int x = 0; x + 4 < out.GetWidth(); ++x) {
        if (red(x, y) && red(x + 4, y) && red(x, y + 4) && red(x + 4, y + 4)) {
          left = std::min(left, x);
          top = std::min(top, y);
        }
      }
    }
    EXPECT_NEAR(left, 211, 103 / 4);
    EXPECT_NEAR(top, 148, 103 / 4);
  }
  const ProcessResult none =
      Run(PhotoPath("coffee.png"), dir_.File("out.png"), {"--package", dir_.File("hand")});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_NE(none.out.find(R"("effects": [])"), std::string::npos) << none.out;
  const std::vector<std::string> lines = DriverLines(none.err);
  ASSERT_EQ(lines.size(), 1u) << none.err;
  EXPECT_EQ(lines[0], "nexo-effects: package drew nothing: no hand found");
}

// A sticker that waits for a mouth to open, through the tool: the laughing mariachi's open mouth
// starts it; on the portrait, whose smile is no open mouth, it says that it waits.
TEST_F(NexoEffects, AMouthOpenStickerStartsOnTheLaughingMariachi) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  std::filesystem::create_directories(dir_.path() / "mouth");
  WriteText(dir_.File("mouth/material.json"),
            R"({"type":"sticker","modules":[{"module":"Sticker","id":"s","images":["s.png"],)"
            R"("trigger":{"triggerType":"face","triggerName":"MOBILE_MOUTH_AH"}}]})");
  constexpr int kSide = 16;
  std::vector<uint8_t> red(kSide * kSide * 4, 0);
  for (size_t i = 0; i < red.size(); i += 4) red[i] = red[i + 3] = 255;
  ASSERT_TRUE(bellis::WritePng(dir_.File("mouth/s.png"), red.data(), kSide, kSide));
  const ProcessResult open = Run(PhotoPath("mariachi.png"), dir_.File("out.png"),
                                 {"--package", dir_.File("mouth"), "--frames", "3"});
  ASSERT_EQ(open.exit_code, 0) << open.err;
  EXPECT_NE(open.out.find(R"("effects": ["package"])"), std::string::npos) << open.out;
  const ProcessResult smile = Run(PhotoPath("astronaut.png"), dir_.File("out.png"),
                                  {"--package", dir_.File("mouth"), "--frames", "3"});
  ASSERT_EQ(smile.exit_code, 0) << smile.err;
  EXPECT_NE(smile.out.find(R"("effects": [])"), std::string::npos) << smile.out;
  const std::vector<std::string> lines = DriverLines(smile.err);
  ASSERT_EQ(lines.size(), 1u) << smile.err;
  EXPECT_EQ(lines[0],
            "nexo-effects: package drew nothing: it waits for its trigger MOBILE_MOUTH_AH");
}

// The turn and brow triggers through the tool, on a Y4M clip cut from photographs (as the
// engine's tests cut it): six frames of the portrait, then four of the laughing mariachi, another
// man, his head turned far aside and his brows higher over his eyes. The sticker starts on the
// cut; on the portrait alone it waits.
TEST_F(NexoEffects, TurnAndBrowStickersStartOnAClipCutFromPhotographs) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  constexpr int kSide = 400, kStillFrames = 6, kFrames = 10;
  const nexo::test::Photograph portrait =
      nexo::test::FaceFrame(nexo::test::kPortraitFace, kSide, 160);
  const nexo::test::Photograph mariachi =
      nexo::test::FaceFrame(nexo::test::kMariachiFace, kSide, 160);
  ASSERT_GT(portrait.width, 0);
  ASSERT_GT(mariachi.width, 0);
  const auto clip = [&](int frames) {
    std::string y4m = "YUV4MPEG2 W" + std::to_string(kSide) + " H" + std::to_string(kSide) +
                      " F20:1 Ip C420mpeg2\n";
    for (int f = 0; f < frames; ++f) {
      const nexo::test::YuvPicture yuv = nexo::test::ToYuv(f < kStillFrames ? portrait : mariachi);
      y4m += "FRAME\n";
      y4m.append(yuv.y.begin(), yuv.y.end());
      y4m.append(yuv.u.begin(), yuv.u.end());
      y4m.append(yuv.v.begin(), yuv.v.end());
    }
    return y4m;
  };
  WriteText(dir_.File("still.y4m"), clip(kStillFrames));
  WriteText(dir_.File("cut.y4m"), clip(kFrames));
  constexpr int kRed = 16;
  std::vector<uint8_t> red(kRed * kRed * 4, 0);
  for (size_t i = 0; i < red.size(); i += 4) red[i] = red[i + 3] = 255;
  for (const char* trigger : {"MOBILE_HEAD_YAW", "MOBILE_BROW_JUMP"}) {
    SCOPED_TRACE(trigger);
    const std::string package = dir_.File(trigger);
    std::filesystem::create_directories(package);
    WriteText(package + "/material.json",
              R"({"type":"sticker","modules":[{"module":"Sticker","id":"s","images":["s.png"],)"
              R"("trigger":{"triggerType":"face","triggerName":")" +
                  std::string(trigger) + R"("}}]})");
    ASSERT_TRUE(bellis::WritePng(package + "/s.png", red.data(), kRed, kRed));
    const ProcessResult still =
        Run(dir_.File("still.y4m"), dir_.File("out.y4m"), {"--package", package});
    ASSERT_EQ(still.exit_code, 0) << still.err;
    EXPECT_NE(still.out.find(R"("effects": [])"), std::string::npos) << still.out;
    const std::vector<std::string> lines = DriverLines(still.err);
    ASSERT_EQ(lines.size(), 1u) << still.err;
    EXPECT_EQ(lines[0], "nexo-effects: package drew nothing: it waits for its trigger " +
                            std::string(trigger));
    const ProcessResult cut =
        Run(dir_.File("cut.y4m"), dir_.File("out.y4m"), {"--package", package});
    ASSERT_EQ(cut.exit_code, 0) << cut.err;
    EXPECT_NE(cut.out.find(R"("effects": ["package"])"), std::string::npos) << cut.out;
  }
}

TEST_F(NexoEffects, ClipInClipOut) {
  WriteText(dir_.File("in.y4m"), FlatClip(4, "30000:1001"));
  const ProcessResult result = Run(dir_.File("in.y4m"), dir_.File("out.y4m"),
                                   {"--frames", "3", "--lut", WriteNegativeLookup(dir_)});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("{\"frames\": 3,")) << result.out;
  EXPECT_NE(result.out.find("\"effects\": [\"lut\"]"), std::string::npos) << result.out;
  const std::string out = ReadText(dir_.File("out.y4m"));
  const size_t frame = kWidth * kHeight * 3 / 2;
  const size_t header = out.find('\n') + 1;
  EXPECT_NE(out.substr(0, header).find(" F30000:1001 "), std::string::npos)
      << out.substr(0, header);
  ASSERT_EQ(out.size(), header + 3 * (6 + frame));
  // The negative of each grey, in the clip's own range: 16 + 235 - luma.
  for (int f = 0; f < 3; ++f) {
    const auto luma = static_cast<uint8_t>(out[header + f * (6 + frame) + 6 + frame / 3]);
    EXPECT_NEAR(luma, 251 - (60 + 10 * f), 3) << f;
  }
}

// A clip named as its own output, or through a link, is refused and kept whole: it is read a frame
// at a time while the output is written, and was cut to its first frame, with exit code 0.
TEST_F(NexoEffects, AClipIsNotWrittenOverItself) {
  const std::string clip = FlatClip(4);
  WriteText(dir_.File("in.y4m"), clip);
  std::filesystem::create_symlink(dir_.File("in.y4m"), dir_.File("link.y4m"));
  for (const std::string out : {"in.y4m", "link.y4m"}) {
    SCOPED_TRACE(out);
    const ProcessResult result = Run(dir_.File("in.y4m"), dir_.File(out), {"--smooth", "0.5"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> lines = ErrorLines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0], "nexo-effects: " + dir_.File(out) +
                            ": is the input clip, which is read while the output is written");
    EXPECT_TRUE(ReadText(dir_.File("in.y4m")) == clip) << "the clip was written over";
  }
}

// Nor is a picture that the effects read: before, the output went over the lookup, the
// backdrops or a makeup picture, by its name or through a link, and the program exited 0.
TEST_F(NexoEffects, APictureTheEffectsReadIsNotWrittenOver) {
  const std::vector<uint8_t> picture = Gradient();
  ASSERT_TRUE(bellis::WritePng(dir_.File("in.png"), picture.data(), kWidth, kHeight));
  std::filesystem::copy_file(Identity(), dir_.File("lut.png"));
  ASSERT_TRUE(bellis::WritePng(dir_.File("bg.png"), picture.data(), kWidth, kHeight));
  std::filesystem::create_symlink(dir_.File("bg.png"), dir_.File("link.png"));
  const std::string lut = ReadText(dir_.File("lut.png")), bg = ReadText(dir_.File("bg.png"));
  const struct {
    const char* out;
    std::vector<std::string> args;
    const char* read;
  } cases[] = {
      {"lut.png", {"--lut", dir_.File("lut.png")}, "lut.png"},
      {"bg.png", {"--green-screen", dir_.File("bg.png")}, "bg.png"},
      {"link.png", {"--cutout", dir_.File("bg.png")}, "bg.png"},
      {"bg.png", {"--background", dir_.File("link.png")}, "link.png"},
      {"bg.png",
       {"--action", R"({"action": 0, "type": 2, "enable": true})", "--action",
        R"({"action": 4, "type": 3, "path": [")" + dir_.File("bg.png") + R"("], "blend": 0})"},
       "bg.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult result = Run(dir_.File("in.png"), dir_.File(c.out), c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> lines = ErrorLines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0], "nexo-effects: " + dir_.File(c.out) + ": is " + dir_.File(c.read) +
                            ", a picture that the effects read");
    EXPECT_TRUE(ReadText(dir_.File("lut.png")) == lut) << "the lookup was written over";
    EXPECT_TRUE(ReadText(dir_.File("bg.png")) == bg) << "the backdrop was written over";
  }
  // A picture may still be written over itself: it is read whole before anything is written.
  const ProcessResult result =
      Run(dir_.File("bg.png"), dir_.File("bg.png"), {"--lut", dir_.File("lut.png")});
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// A clip whose last frame is cut short (a recording stopped mid-frame) plays its whole frames, as
// the library's file camera plays them, and says on standard error where it ended; a clip whose
// first frame is damaged is still refused. A header without a rate gives the clip written the
// rate that the library plays it at, 25, and not another. Before, the cut frame failed the whole
// run ("a picture is cut short"), and a clip without a rate was written at 20:1.
TEST_F(NexoEffects, AClipPlaysItsWholeFramesAtTheRateItIsPlayedAt) {
  const size_t frame = kWidth * kHeight * 3 / 2;
  std::string no_rate = FlatClip(3);
  no_rate.erase(no_rate.find(" F20:1"), 6);
  const struct {
    const char* name;
    std::string clip;
    int frames;
    const char* rate;
    const char* warning;
  } cases[] = {
      {"the last frame cut short", FlatClip(4).substr(0, FlatClip(4).size() - frame / 2), 3,
       " F20:1 ", "a picture is cut short after 3 whole frames; the clip ends there"},
      {"the last marker cut short", FlatClip(3) + "FRA", 3, " F20:1 ",
       "a frame marker is cut short after 3 whole frames"},
      {"the last marker wrong", FlatClip(2) + "FRAMX\n" + std::string(frame, 'x'), 2, " F20:1 ",
       "a frame marker is missing after 2 whole frames"},
      {"no rate in the header", no_rate, 3, " F25:1 ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(dir_.File("in.y4m"), c.clip);
    const ProcessResult result =
        Run(dir_.File("in.y4m"), dir_.File("out.y4m"), {"--lut", WriteNegativeLookup(dir_)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("{\"frames\": " + std::to_string(c.frames) + ","))
        << result.out;
    if (c.warning != nullptr) {
      EXPECT_NE(result.err.find("nexo-effects: warning: " + dir_.File("in.y4m") + ": " + c.warning),
                std::string::npos)
          << result.err;
    }
    const std::string out = ReadText(dir_.File("out.y4m"));
    const size_t header = out.find('\n') + 1;
    EXPECT_NE(out.substr(0, header).find(c.rate), std::string::npos) << out.substr(0, header);
    EXPECT_EQ(out.size(), header + c.frames * (6 + frame));
  }
  // The first frame damaged: no whole frame to play.
  for (const std::string& clip : {FlatClip(1).substr(0, FlatClip(1).size() - 1),
                                  FlatClip(0) + "FRAMX\n" + std::string(frame, 'x')}) {
    WriteText(dir_.File("in.y4m"), clip);
    const ProcessResult result = Run(dir_.File("in.y4m"), dir_.File("out.y4m"), {});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_NE(result.err.find(dir_.File("in.y4m") + ": a "), std::string::npos) << result.err;
  }
}

// A clip's name ends in .y4m in any case, as a picture's in .png, .jpg or .jpeg does. Before, a
// clip named CLIP.Y4M was read as a picture ("neither a PNG nor a JPEG picture") and refused as
// an output, where OUT.PNG and OUT.JPG were written.
TEST_F(NexoEffects, AClipIsNamedInAnyCase) {
  WriteText(dir_.File("IN.Y4M"), FlatClip(2));
  for (const char* out : {"OUT.Y4M", "out.Y4m"}) {
    SCOPED_TRACE(out);
    const ProcessResult result =
        Run(dir_.File("IN.Y4M"), dir_.File(out), {"--lut", WriteNegativeLookup(dir_)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("{\"frames\": 2,")) << result.out;
    EXPECT_TRUE(ReadText(dir_.File(out)).starts_with("YUV4MPEG2 W")) << out;
  }
}

// A clip of full range through each form: the negative of each grey is the same picture, and a
// clip out says the range of its samples (those of NV12 stay in full range, I420 is of video
// range).
TEST_F(NexoEffects, AFullRangeClipKeepsItsColoursInEveryForm) {
  std::string clip = FlatClip(2);
  clip.insert(clip.find('\n'), " XCOLORRANGE=FULL");
  WriteText(dir_.File("in.y4m"), clip);
  const std::string lut = WriteNegativeLookup(dir_);
  const struct {
    const char* format;
    const char* range;
  } cases[] = {{"bgra", "LIMITED"}, {"nv12", "FULL"}, {"i420", "LIMITED"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    for (const char* out : {"out.png", "out.y4m"}) {
      const ProcessResult result =
          Run(dir_.File("in.y4m"), dir_.File(out), {"--format", c.format, "--lut", lut});
      ASSERT_EQ(result.exit_code, 0) << result.err;
      EXPECT_NE(result.out.find("\"effects\": [\"lut\"]"), std::string::npos) << result.out;
    }
    // The last grey, 70 in full range, turned into its negative.
    bellis::Image picture(dir_.File("out.png"));
    ASSERT_TRUE(picture.Load());
    const uint8_t* centre = picture.GetData() + (kHeight / 2 * kWidth + kWidth / 2) * 4;
    for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(centre[channel], 255 - 70, 4);
    const std::string out = ReadText(dir_.File("out.y4m"));
    const std::string header = out.substr(0, out.find('\n'));
    EXPECT_NE(header.find(std::string(" XCOLORRANGE=") + c.range), std::string::npos) << header;
    const size_t frame = kWidth * kHeight * 3 / 2;
    const auto luma = static_cast<uint8_t>(out[header.size() + 1 + (6 + frame) + 6 + frame / 3]);
    const double full = c.range == std::string("FULL") ? 255 - 70 : 16 + (255 - 70) * 219.0 / 255;
    EXPECT_NEAR(luma, full, 4);
  }
}

// JPEG in and out: a picture through the identity lookup comes back as it went, within what the
// JPEG coding loses, and the engine reads the driver's JPEG as its own pictures.
TEST_F(NexoEffects, ReadsAndWritesJpeg) {
  const std::vector<uint8_t> picture = Gradient();
  ASSERT_TRUE(bellis::WritePng(dir_.File("in.png"), picture.data(), kWidth, kHeight));
  ProcessResult result = Run(dir_.File("in.png"), dir_.File("in.jpg"), {"--lut", Identity()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  ASSERT_TRUE(ReadText(dir_.File("in.jpg")).starts_with("\xFF\xD8\xFF"));
  result = Run(dir_.File("in.jpg"), dir_.File("out.png"), {"--lut", Identity()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  for (const char* name : {"in.jpg", "out.png"}) {
    SCOPED_TRACE(name);
    bellis::Image out(dir_.File(name));
    ASSERT_TRUE(out.Load()) << out.GetProblem();
    ASSERT_EQ(out.GetWidth(), kWidth);
    ASSERT_EQ(out.GetHeight(), kHeight);
    double error = 0;
    for (size_t i = 0; i < picture.size(); ++i) {
      if (i % 4 != 3) error += std::abs(out.GetData()[i] - picture[i]);
    }
    EXPECT_LT(error / (kWidth * kHeight * 3), 3.0);
  }
}

// A phone's photograph comes out standing as its Exif orientation says, whichever of the eight
// it is, the sides swapped for the quarter turns and the diagonal mirrors.
TEST_F(NexoEffects, TurnsAJpegUprightByItsOrientation) {
  const std::vector<uint8_t> picture = Gradient();
  const std::string jpeg = EncodeJpeg(picture, kWidth, kHeight);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    WriteText(dir_.File("phone.jpg"), WithExifOrientation(jpeg, orientation, orientation % 2 == 0));
    const ProcessResult result =
        Run(dir_.File("phone.jpg"), dir_.File("out.png"), {"--lut", Identity()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    bellis::Image out(dir_.File("out.png"));
    ASSERT_TRUE(out.Load()) << out.GetProblem();
    const bool swapped = orientation >= 5;
    const int width = swapped ? kHeight : kWidth, height = swapped ? kWidth : kHeight;
    ASSERT_EQ(out.GetWidth(), width);
    ASSERT_EQ(out.GetHeight(), height);
    double error = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Mirror the shown place back, then turn it back, to where it is stored.
        int u = x, v = y;
        if (orientation == 2 || orientation == 3 || orientation == 6 || orientation == 7) {
          u = width - 1 - x;
        }
        if (orientation == 3 || orientation == 4 || orientation == 7 || orientation == 8) {
          v = height - 1 - y;
        }
        const int sx = swapped ? v : u, sy = swapped ? u : v;
        const uint8_t* shown = out.GetData() + (y * width + x) * 4;
        const uint8_t* stored = &picture[(sy * kWidth + sx) * 4];
        for (int c = 0; c < 3; ++c) error += std::abs(shown[c] - stored[c]);
      }
    }
    EXPECT_LT(error / (kWidth * kHeight * 3), 3.0);
  }
  // A damaged block is no orientation: its directory beyond its end, or more entries than it
  // holds, with the orientation's own entry out of place.
  std::string beyond = WithExifOrientation(jpeg, 6);
  beyond[6 + 6 + 7] = '\xF0';  // after the start, the segment's marker and length, "Exif\0\0"
  std::string crowded = WithExifOrientation(jpeg, 6);
  crowded[6 + 6 + 8] = '\x7F';   // the directory's entry count
  crowded[6 + 6 + 11] = '\x13';  // its first entry's tag: 0x0112 becomes 0x0113
  for (const std::string& file : {beyond, crowded}) {
    WriteText(dir_.File("phone.jpg"), file);
    const ProcessResult result =
        Run(dir_.File("phone.jpg"), dir_.File("out.png"), {"--lut", Identity()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    bellis::Image out(dir_.File("out.png"));
    ASSERT_TRUE(out.Load()) << out.GetProblem();
    EXPECT_EQ(out.GetWidth(), kWidth);
  }
}

TEST_F(NexoEffects, FailsWithOneLine) {
  const std::vector<uint8_t> picture = Gradient();
  ASSERT_TRUE(bellis::WritePng(dir_.File("in.png"), picture.data(), kWidth, kHeight));
  WriteText(dir_.File("corrupt.png"), "\x89PNG\r\n\x1a\nnot really");
  WriteText(dir_.File("short.y4m"), FlatClip(2).substr(0, 200));
  const std::string jpeg = EncodeJpeg(picture, kWidth, kHeight);
  WriteText(dir_.File("cut.jpg"), jpeg.substr(0, jpeg.size() * 2 / 3));
  const std::string png = ReadText(dir_.File("in.png"));
  WriteText(dir_.File("cut.png"), png.substr(0, png.size() / 2));
  // One pixel wider than the engine takes.
  const std::vector<uint8_t> row(4 * 4097, 128);
  ASSERT_TRUE(bellis::WritePng(dir_.File("wide.png"), row.data(), 4097, 1));
  WriteText(dir_.File("wide.y4m"), "YUV4MPEG2 W4098 H2 F20:1 Ip C420mpeg2\n");
  WriteText(dir_.File("huge.y4m"), "YUV4MPEG2 W99999999999 H2 F20:1 Ip C420mpeg2\n");
  WriteText(dir_.File("lettered.y4m"),
            "YUV4MPEG2 W16abc H2 F20:1 C420\nFRAME\n" + std::string(48, 'x'));
  WriteText(dir_.File("no_rate.y4m"), "YUV4MPEG2 W16 H2 F20 C420\nFRAME\n" + std::string(48, 'x'));
  std::filesystem::create_directories(dir_.path() / "empty_package");
  ASSERT_EQ(mkfifo(dir_.File("fifo.png").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir_.File("fifo.y4m").c_str(), 0600), 0);
  const struct {
    std::string in;
    std::vector<std::string> args;
    std::string says;
    std::string out = "out.png";
  } cases[] = {
      {dir_.File("missing.png"), {}, "missing.png"},
      {dir_.File("corrupt.png"), {}, "corrupt.png"},
      {dir_.File("wide.png"), {}, "4097 x 1; pictures may be at most 4096 x 4096"},
      {dir_.File("wide.y4m"), {}, "4098 x 2; pictures may be at most 4096 x 4096"},
      {dir_.File("huge.y4m"), {}, "99999999999 x 2; pictures may be at most 4096 x 4096"},
      {dir_.File("short.y4m"), {}, "cut short"},
      {dir_.File("lettered.y4m"), {}, "lettered.y4m: its width W16abc is no whole number"},
      {dir_.File("no_rate.y4m"), {}, "no_rate.y4m: its frame rate F20 is none"},
      {dir_.File("cut.jpg"), {}, "cut.jpg: the file is cut short: it ends before the picture does"},
      {dir_.File("cut.png"), {}, "cut.png: the file is cut short: it ends before the picture does"},
      {dir_.File("in.png"),
       {"--background", dir_.File("cut.jpg")},
       "--background: " + dir_.File("cut.jpg") + ": the file is cut short"},
      {dir_.File("in.png"), {"--format", "yuyv"}, "--format"},
      {dir_.File("in.png"), {"--smooth", "2"}, "--smooth"},
      {dir_.File("in.png"), {"--action", "[1, 2]"}, "--action"},
      {dir_.File("in.png"), {"--hair", "1,0"}, "--hair"},
      // The engine's reason for refusing a frame, which only its log gives.
      {dir_.File("in.png"),
       {"--smooth", "0.5", "--action",
        R"({"action": 16, "originX": 0, "originY": 0, "width": 0, "height": 0})"},
       "the engine refused frame 1 with code 2: the output buffer is 64x48, the output 0x0"},
      {dir_.File("in.png"), {"--hair", "2,0,0"}, "--hair: expected R,G,B from 0 to 1, got 2,0,0"},
      {dir_.File("in.png"), {"--hair", "0,nan,0"}, "--hair: expected R,G,B from 0 to 1"},
      {dir_.File("in.png"), {"--smooth", "nan"}, "--smooth: Value nan not in range [0 - 1]"},
      {dir_.File("in.png"),
       {"--cutout", dir_.File("in.png"), "--range", "nan"},
       "--range: Value nan not in range [-1 - 1]"},
      {dir_.File("in.png"),
       {"--action", R"({"action": 26, "red": 3.5e38, "green": 0, "blue": 0})"},
       "--action: settings action 26 is refused: its \"red\" is not a finite number: "
       "{\"action\": 26, \"red\": 3.5e38, \"green\": 0, \"blue\": 0}"},
      {dir_.File("in.png"),
       {"--cutout", dir_.File("in.png"), "--hue", "45"},
       "--hue: 45 is none of 0, 60, 120, 180, 240, 300"},
      {dir_.File("in.png"), {"--red", "0.5"}, "--red needs --white or --lut"},
      {dir_.File("in.png"), {"--lut", dir_.File("corrupt.png")}, "--lut"},
      // Refused at once, where opening it would wait for a writer for ever.
      {dir_.File("in.png"),
       {"--lut", dir_.File("fifo.png")},
       "--lut: " + dir_.File("fifo.png") + ": not a regular file"},
      {dir_.File("fifo.png"), {"--smooth", "0.5"}, "fifo.png: not a regular file"},
      {dir_.File("fifo.y4m"), {"--smooth", "0.5"}, "fifo.y4m: not a regular file"},
      {dir_.File("in.png"),
       {"--smooth", "0.5"},
       "must end in .png, .jpg, .jpeg or .y4m",
       "out.bmp"},
      {dir_.File("in.png"),
       {"--package", dir_.File("empty_package")},
       "cannot be loaded: its material.json is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const ProcessResult result = Run(c.in, dir_.File(c.out), c.args);
    EXPECT_NE(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> lines = ErrorLines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_TRUE(lines[0].starts_with("nexo-effects: ")) << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
  }
}

// A wrong command line is a usage error, as for the other programs: exit code 2, and a flag it does
// not know is named before an argument found missing.
TEST_F(NexoEffects, AWrongCommandLineIsAUsageError) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "IN is required"},
      {{"--bogus"}, "--bogus"},
      {{"--smooth"}, "--smooth"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> command = c.args;
    command.insert(command.begin(), ProgramPath("nexo-effects"));
    const ProcessResult result = RunProcess(command);
    SCOPED_TRACE(result.err);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> lines = ErrorLines(result.err);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("nexo-effects: ")) << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
  }
}

// A flag's value that the program refuses is a usage error whichever check refuses it, the option
// parser's or its own; a file or package it cannot use is an input error.
TEST_F(NexoEffects, ARefusedFlagValueIsAUsageErrorAndABadFileAnInputError) {
  constexpr int kUsage = 2;
  constexpr int kInput = 1;
  // Brackets in one argument, within the system's limit of 128 KiB an argument.
  constexpr size_t kDeepestArgument = 65000;
  const std::vector<uint8_t> picture = Gradient();
  ASSERT_TRUE(bellis::WritePng(dir_.File("in.png"), picture.data(), kWidth, kHeight));
  WriteText(dir_.File("corrupt.png"), "\x89PNG\r\n\x1a\nnot really");
  std::filesystem::create_directories(dir_.path() / "empty_package");
  const struct {
    std::vector<std::string> args;
    std::string says;
    int exit_code;
  } cases[] = {
      {{"--smooth", "2"}, "--smooth", kUsage},
      {{"--smooth", "inf"}, "--smooth", kUsage},
      {{"--frames", "0"}, "--frames: Value 0 not in range 1 to 2147483647", kUsage},
      {{"--hair", "2,0,0"}, "--hair", kUsage},
      {{"--hair", "1,0"}, "--hair", kUsage},
      {{"--cutout", dir_.File("in.png"), "--hue", "45"}, "--hue", kUsage},
      {{"--cutout", dir_.File("in.png"), "--hue", "nan"}, "--hue", kUsage},
      {{"--cutout", dir_.File("in.png"), "--hue=-225"}, "--hue", kUsage},
      {{"--action", "[1, 2]"}, "--action", kUsage},
      // Before, JSON that does not parse was called no JSON object, though it was one.
      {{"--action", R"({"action": 1, "param": 1, "value": 1e400})"},
       "--action: not JSON (Number too big to be stored in double at character ",
       kUsage},
      {{"--action", R"({"action": 1,})"}, "--action: not JSON (", kUsage},
      // Nested as deep as one argument holds: before, reading it ran off the stack.
      {{"--action", std::string(kDeepestArgument, '[') + std::string(kDeepestArgument, ']')},
       "--action: not a JSON object: [[[",
       kUsage},
      {{"--action", R"({"enable": true})"}, "--action", kUsage},
      {{"--action", R"({"action": 26, "red": 3.5e38, "green": 0, "blue": 0})"}, "--action", kUsage},
      // An action the engine does not know is refused with the reason, not skipped unheard.
      {{"--action", R"({"action": 99})"},
       "--action: settings action 99 is unknown: the actions are 0 to 28",
       kUsage},
      {{"--action", R"({"action": -1, "type": 0})"}, "settings action -1 is unknown", kUsage},
      {{"--action", R"({"action": 1.5, "param": 4, "value": 1})"},
       "settings action 1.5 is unknown",
       kUsage},
      {{"--action", R"({"action": "1", "param": 4, "value": 1})"},
       "the \"action\" of a settings action must be a number",
       kUsage},
      // A value of another kind than the action reads is refused, naming the key: before, it
      // read as 0, false or no path, and undid what was set before it.
      {{"--smooth", "0.3", "--action", R"({"action": 1, "param": 1, "value": "some"})"},
       "--action: settings action 1 is refused: its \"value\" \"some\" is not a number: {",
       kUsage},
      {{"--smooth", "0.3", "--action", R"({"action": 1, "param": 1})"},
       "--action: settings action 1 is refused: it has no \"value\": {",
       kUsage},
      {{"--action", R"({"action": 0, "type": 4, "enable": "maybe"})"},
       "its \"enable\" \"maybe\" is neither a number nor true, false, yes or no",
       kUsage},
      {{"--action", R"({"action": 2, "path": 5})"},
       "settings action 2 is refused: its \"path\" is a number, not a text",
       kUsage},
      {{"--action", R"({"action": 4, "type": 3, "path": "lip.png", "blend": 0})"},
       "its \"path\" is a text, not a list of texts",
       kUsage},
      // So is a beauty parameter that names nothing.
      {{"--action", R"({"action": 1, "param": 99, "value": 0.5})"},
       "settings action 1 is refused: its \"param\" 99 is no beauty parameter (they are 1 to 24)",
       kUsage},
      // And a shape or makeup type that names nothing.
      {{"--action", R"({"action": 3, "type": 24, "value": 0.5})"},
       "settings action 3 is refused: its \"type\" 24 is no face-shape type (they are 0 to 23)",
       kUsage},
      {{"--action", R"({"action": 23, "type": 8, "value": 0.5})"},
       "settings action 23 is refused: its \"type\" 8 is no body-shape type (they are 0 to 7)",
       kUsage},
      {{"--action", R"({"action": 5, "type": 11, "female": true, "value": 0.5})"},
       "settings action 5 is refused: its \"type\" 11 is no makeup type (they are 0 to 10)",
       kUsage},
      {{"--red", "0.5"}, "--red needs --white or --lut", kUsage},
      {{"--lut", dir_.File("corrupt.png")}, "--lut", kInput},
      {{"--package", dir_.File("in.png")}, "is not a folder", kInput},
      {{"--package", dir_.File("empty_package")}, "cannot be loaded", kInput},
      // Before, the name's error was thrown past the program, which aborted.
      {{"--package", dir_.File(std::string(5000, 'p'))}, ": File name too long", kInput},
      // A package added by its action is loaded as one of --package is, and said so.
      {{"--action", R"({"action": 6, "path": ")" + dir_.File("empty_package") + R"("})"},
       "--action: " + dir_.File("empty_package") +
           " cannot be loaded: its material.json is missing",
       kInput},
      // Before, a name too long was called a link out of the package.
      {{"--action", R"({"action": 6, "path": ")" + dir_.File(std::string(5000, 'p')) + R"("})"},
       "cannot be loaded: its material.json: File name too long",
       kInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult result = Run(dir_.File("in.png"), dir_.File("out.png"), c.args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> lines = ErrorLines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_TRUE(lines[0].starts_with("nexo-effects: ")) << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
  }
}

TEST_F(NexoEffects, AnEngineWithoutItsResourcesIsAFault) {
  const std::vector<uint8_t> picture = Gradient();
  ASSERT_TRUE(bellis::WritePng(dir_.File("in.png"), picture.data(), kWidth, kHeight));
  std::filesystem::create_directories(dir_.path() / "empty");
  const ProcessResult result =
      RunProcess({ProgramPath("nexo-effects"), dir_.File("in.png"), dir_.File("out.png"), "--white",
                  "0.5", "--resources", dir_.File("empty")});
  EXPECT_NE(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  const std::vector<std::string> lines = ErrorLines(result.err);
  ASSERT_EQ(lines.size(), 1u) << result.err;
  EXPECT_NE(lines[0].find("drew nothing"), std::string::npos) << lines[0];

  // A folder named that is not one is refused, also where no effect would read it. Before, a run
  // without effects ended well.
  const struct {
    std::string resources;
    std::vector<std::string> effects;
    std::string says;
  } refused[] = {
      {dir_.File("nowhere"), {"--white", "0.5"}, " is not a folder"},
      {dir_.File("nowhere"), {}, " is not a folder"},
      {dir_.File("in.png"), {}, " is not a folder"},
      {dir_.File(std::string(5000, 'r')), {}, ": File name too long"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.resources.substr(0, 100) + ::testing::PrintToString(c.effects));
    std::vector<std::string> args = {ProgramPath("nexo-effects"), dir_.File("in.png"),
                                     dir_.File("out.png"), "--resources", c.resources};
    args.insert(args.end(), c.effects.begin(), c.effects.end());
    const ProcessResult run = RunProcess(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> said = ErrorLines(run.err);
    ASSERT_EQ(said.size(), 1u) << run.err;
    EXPECT_TRUE(said[0].starts_with("nexo-effects: --resources: " + c.resources + c.says))
        << said[0].substr(0, 300);
  }
}

TEST_F(NexoEffects, ResourcesMayBeNamedFromTheCurrentFolder) {
  const std::vector<uint8_t> picture = Gradient();
  ASSERT_TRUE(bellis::WritePng(dir_.File("in.png"), picture.data(), kWidth, kHeight));
  // Named from the test's own folder, as a user in another folder names the build's.
  const std::string relative = std::filesystem::relative(Resources(), dir_.path()).string();
  ASSERT_TRUE(relative.starts_with("..")) << relative;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  const ProcessResult result = RunProcess({ProgramPath("nexo-effects"), "in.png", "out.png",
                                           "--white", "0.5", "--resources", relative});
  std::filesystem::current_path(before);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("\"white\""), std::string::npos) << result.out;
}

// Every name the user gives is taken from the current folder, as --resources is: the pictures,
// the lookup and the package of the flags and those of the actions.
TEST_F(NexoEffects, NamesAreTakenFromTheCurrentFolder) {
  std::filesystem::copy_file(PhotoPath("astronaut.png"), dir_.File("in.png"));
  std::filesystem::copy_file(Identity(), dir_.File("identity.png"));
  const std::vector<uint8_t> sky(64 * 64 * 4, 200);
  ASSERT_TRUE(bellis::WritePng(dir_.File("sky.png"), sky.data(), 64, 64));
  std::filesystem::create_directories(dir_.path() / "flower");
  std::filesystem::copy_file(dir_.File("sky.png"), dir_.File("flower/petal.png"));
  WriteText(dir_.File("flower/material.json"),
            R"({"type":"sticker","modules":[{"module":"Sticker","id":"s","images":["petal.png"],)"
            R"("follow":{"type":"fixed_anchor","part":0}}]})");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  const ProcessResult result = RunProcess(
      {ProgramPath("nexo-effects"), "in.png", "out.png", "--resources", Resources(), "--package",
       "flower", "--background", "sky.png", "--action", R"({"action": 2, "path": "identity.png"})",
       "--action", R"({"action": 0, "type": 5, "enable": true})", "--action",
       R"({"action": 1, "param": 6, "value": 1})"});
  std::filesystem::current_path(before);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("\"package\""), std::string::npos) << result.out;
  // The identity was read from the folder (one that cannot be read says so): it changes no
  // colour, and says that.
  EXPECT_NE(result.err.find("nexo-effects: lut drew nothing: it maps every colour to itself"),
            std::string::npos)
      << result.err;
  if (!nexo::testing::publicNetworkSource("selfie_segmentation").empty()) {
    EXPECT_NE(result.out.find("\"background\""), std::string::npos) << result.out;
  }
}

TEST_F(NexoEffects, KeyedBackdropsShowTheBackground) {
  // A subject patch on a plain backdrop, and a flat background picture.
  auto backdrop = [](std::array<uint8_t, 3> colour) {
    std::vector<uint8_t> rgba(kWidth * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const bool subject = x >= 20 && x < 44 && y >= 14 && y < 34;
        uint8_t* p = &rgba[(y * kWidth + x) * 4];
        const std::array<uint8_t, 3> c = subject ? std::array<uint8_t, 3>{200, 120, 90} : colour;
        std::copy(c.begin(), c.end(), p);
        p[3] = 255;
      }
    }
    return rgba;
  };
  const std::vector<uint8_t> background(kWidth * kHeight * 4, 255);
  ASSERT_TRUE(bellis::WritePng(dir_.File("bg.png"), background.data(), kWidth, kHeight));
  const struct {
    const char* name;
    std::array<uint8_t, 3> backdrop;
    std::vector<std::string> args;
  } cases[] = {
      {"green screen", {20, 200, 30}, {"--green-screen", dir_.File("bg.png")}},
      {"blue screen", {20, 30, 200}, {"--green-screen", dir_.File("bg.png"), "--blue"}},
      {"cut-out", {20, 200, 30}, {"--cutout", dir_.File("bg.png"), "--hue", "120"}},
      // A hue is an angle: a turn more or less is the same hue, either way round.
      {"cut-out, a turn on", {20, 200, 30}, {"--cutout", dir_.File("bg.png"), "--hue", "480"}},
      {"cut-out, turned back", {20, 200, 30}, {"--cutout", dir_.File("bg.png"), "--hue=-240"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> picture = backdrop(c.backdrop);
    ASSERT_TRUE(bellis::WritePng(dir_.File("in.png"), picture.data(), kWidth, kHeight));
    const ProcessResult result = Run(dir_.File("in.png"), dir_.File("out.png"), c.args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    bellis::Image out(dir_.File("out.png"));
    ASSERT_TRUE(out.Load());
    auto at = [&](int x, int y, int channel) {
      return out.GetData()[(y * kWidth + x) * 4 + channel];
    };
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_GE(at(2, 2, channel), 252);
      EXPECT_GE(at(60, 44, channel), 252);
    }
    EXPECT_NEAR(at(32, 24, 0), 200, 3);
    EXPECT_NEAR(at(32, 24, 1), 120, 3);
    EXPECT_NEAR(at(32, 24, 2), 90, 3);
  }
}

// Smoothing on photographs: at 0.6 the skin keeps at most 60 % of its fine detail, and eyes, brows,
// hair, mouth and everything outside the face keep at least 90 %, the smoothing held to the skin
// of the face found. The boxes were chosen by hand on each picture, clear of
// the features next to them by the measure's reach.
TEST_F(NexoEffects, SmoothingTakesSkinDetailAndKeepsFeatures) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  struct Photo {
    const char* file;
    std::vector<DetailBox> skin;
    std::vector<DetailBox> features;
  };
  const Photo astronaut{"astronaut.png",
                        {{"forehead between the brows", 218, 88, 236, 96},
                         {"left cheek", 192, 110, 208, 126},
                         {"right cheek", 246, 110, 262, 128}},
                        {{"left eye", 194, 96, 214, 104},
                         {"right eye", 237, 98, 257, 106},
                         {"left brow", 192, 84, 214, 92},
                         {"right brow", 236, 86, 260, 94},
                         {"mouth", 206, 138, 244, 150},
                         {"hair", 196, 26, 285, 64},
                         {"wall beside the head", 300, 60, 350, 140},
                         {"flag", 0, 0, 70, 170},
                         {"suit", 50, 300, 230, 460},
                         {"rocket", 380, 170, 455, 260}}};
  const Photo camera{"camera.png",
                     {{"cheek", 204, 154, 222, 170}, {"cheek below the eye", 224, 156, 236, 168}},
                     {{"eye", 228, 143, 242, 151},
                      {"hair", 190, 88, 245, 120},
                      {"mouth", 232, 176, 244, 186},
                      {"tripod", 284, 300, 300, 400}}};
  const struct {
    const Photo& photo;
    const char* format;
    std::vector<std::string> mode;  // Empty: the default, surface smoothing.
  } cases[] = {
      {astronaut, "bgra", {}},
      {astronaut, "nv12", {}},
      // Skin smoothing in its own mode: a new step, given its strength again.
      {astronaut,
       "bgra",
       {"--action", R"({"action": 0, "type": 0, "enable": true, "mode": 2})", "--action",
        R"({"action": 1, "param": 1, "value": 0.6})"}},
      {camera, "i420", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.photo.file) + " " + c.format + (c.mode.empty() ? "" : " skin"));
    std::vector<std::string> args = {"--smooth", "0.6", "--format", c.format};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    const ProcessResult result = Run(PhotoPath(c.photo.file), dir_.File("out.png"), args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    bellis::Image in(PhotoPath(c.photo.file));
    bellis::Image out(dir_.File("out.png"));
    ASSERT_TRUE(in.Load());
    ASSERT_TRUE(out.Load());
    ASSERT_EQ(out.GetWidth(), in.GetWidth());
    auto kept = [&](const DetailBox& box) {
      return FineDetail(out.GetData(), out.GetWidth(), out.GetHeight(), 4, box) /
             FineDetail(in.GetData(), in.GetWidth(), in.GetHeight(), 4, box);
    };
    for (const DetailBox& box : c.photo.skin) EXPECT_LE(kept(box), 0.6) << box.name;
    for (const DetailBox& box : c.photo.features) EXPECT_GE(kept(box), 0.9) << box.name;
  }
}

// The portrait's chin in `picture` (the portrait's RGBA), stubbled: short dark strokes that grow
// down and aside, one for every eight pixels of the box, a pixel wide and two to four long, each a
// tenth darker than the skin under it. Each stroke's pixels are marked in `strokes` when given.
void Stubble(std::vector<uint8_t>& picture, int width, const DetailBox& chin,
             std::vector<bool>* strokes = nullptr) {
  uint32_t seed = 7;
  const auto next = [&seed](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>((seed >> 8) % n);
  };
  if (strokes != nullptr) strokes->assign(picture.size() / 4, false);
  const int area = (chin.x1 - chin.x0) * (chin.y1 - chin.y0);
  for (int stroke = 0; stroke < area / 8; ++stroke) {
    int x = chin.x0 + next(chin.x1 - chin.x0), y = chin.y0 + next(chin.y1 - chin.y0);
    const int dx = next(3) - 1, length = 2 + next(3);
    for (int i = 0; i < length && x >= chin.x0 && x < chin.x1 && y < chin.y1; ++i, x += dx, ++y) {
      const size_t at = static_cast<size_t>(y) * width + x;
      uint8_t* p = picture.data() + at * 4;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] * 9 / 10);
      if (strokes != nullptr) (*strokes)[at] = true;
    }
  }
}

// Stubble is hair, not skin: short dark strokes drawn over the portrait's chin keep their detail
// through smoothing 0.8 as her brows do, in RGB and in YUV, while the bare chin and the skin above
// the nose are still smoothed.
TEST_F(NexoEffects, SmoothingKeepsStubble) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  bellis::Image in(PhotoPath("astronaut.png"));
  ASSERT_TRUE(in.Load());
  const int width = in.GetWidth(), height = in.GetHeight();
  const DetailBox chin{"chin", 210, 160, 243, 173};
  const std::vector<DetailBox> skin = {{"forehead between the brows", 218, 88, 236, 96},
                                       {"left cheek", 192, 110, 208, 126},
                                       {"right cheek", 246, 110, 262, 128}};
  std::vector<uint8_t> stubbled(in.GetData(),
                                in.GetData() + static_cast<size_t>(width) * height * 4);
  Stubble(stubbled, width, chin);
  const std::string stubbled_path = dir_.File("stubbled.png");
  ASSERT_TRUE(bellis::WritePng(stubbled_path, stubbled.data(), width, height));
  const std::vector<uint8_t> plain(in.GetData(),
                                   in.GetData() + static_cast<size_t>(width) * height * 4);
  for (const char* format : {"bgra", "nv12"}) {
    SCOPED_TRACE(format);
    // The detail that smoothing keeps of each box of the picture at `path`, whose pixels are
    // `original`.
    const auto kept = [&](const std::string& path, const std::vector<uint8_t>& original,
                          const std::vector<DetailBox>& boxes) {
      std::vector<double> shares;
      const ProcessResult result =
          Run(path, dir_.File("out.png"), {"--smooth", "0.8", "--format", format});
      EXPECT_EQ(result.exit_code, 0) << result.err;
      bellis::Image out(dir_.File("out.png"));
      if (!out.Load() || out.GetWidth() != width) return std::vector<double>(boxes.size(), -1.0);
      for (const DetailBox& box : boxes) {
        shares.push_back(FineDetail(out.GetData(), width, height, 4, box) /
                         FineDetail(original.data(), width, height, 4, box));
      }
      return shares;
    };
    std::vector<DetailBox> boxes = skin;
    boxes.push_back(chin);
    const std::vector<double> stubble = kept(stubbled_path, stubbled, boxes);
    const double bare = kept(PhotoPath("astronaut.png"), plain, {chin})[0];
    std::printf("%s: fine detail kept at 0.8: stubble %.2f, bare chin %.2f, skin above the nose",
                format, stubble.back(), bare);
    for (size_t i = 0; i < skin.size(); ++i) std::printf(" %.2f", stubble[i]);
    std::printf("\n");
    EXPECT_GE(stubble.back(), 0.9) << "stubble";
    for (size_t i = 0; i < skin.size(); ++i) EXPECT_LE(stubble[i], 0.6) << skin[i].name;
    EXPECT_LE(bare, 0.8) << "bare chin";
  }
}

// The smoothing of eye bags and nasolabial folds keeps what is not skin: a moustache's stubble
// beside the portrait's mouth, where the folds' masks lie, keeps its detail at strength 1, and the
// lower rim of glasses drawn under her eyes, where the eye bags' masks lie, keeps its colour,
// in RGB and in YUV, with the photograph as it is and moved by noise; the bare skin under her
// eyes is still smoothed (by 3 levels or more at 431 of the 1,824 pixels of its band, 495 before
// the rims and hair were kept).
TEST_F(NexoEffects, EyeBagsAndFoldsKeepHairAndTheRimsOfGlasses) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  bellis::Image in(PhotoPath("astronaut.png"));
  ASSERT_TRUE(in.Load());
  const int width = in.GetWidth(), height = in.GetHeight();
  const std::vector<DetailBox> folds = {{"left fold", 197, 124, 207, 142},
                                        {"right fold", 243, 124, 253, 142}};
  // A rim two pixels high, a third as bright as the skin under it, across both eyes' bags.
  constexpr int kRimTop = 114, kRimLeft = 186, kRimRight = 262;
  // The band of both eyes' bags, where the bare skin of the picture without the rim is smoothed.
  constexpr int kBagsTop = 100, kBagsBottom = 124;
  for (const int levels : {0, 1, 2, 3}) {
    for (const uint32_t seed : {1u, 2u}) {
      if (levels == 0 && seed != 1u) continue;
      SCOPED_TRACE("noise " + std::to_string(levels) + ", seed " + std::to_string(seed));
      std::vector<uint8_t> picture(in.GetData(),
                                   in.GetData() + static_cast<size_t>(width) * height * 4);
      nexo::test::Photograph photo{width, height, {}};
      for (size_t i = 0; i < picture.size(); i += 4) {
        photo.rgb.insert(photo.rgb.end(), picture.begin() + i, picture.begin() + i + 3);
      }
      photo = nexo::test::Noisy(photo, levels, seed);
      for (size_t i = 0; i < picture.size() / 4; ++i) {
        std::copy_n(photo.rgb.begin() + 3 * i, 3, picture.begin() + 4 * i);
      }
      for (const DetailBox& box : folds) Stubble(picture, width, box);
      std::vector<uint8_t> rimmed = picture;
      for (int y = kRimTop; y < kRimTop + 2; ++y) {
        for (int x = kRimLeft; x < kRimRight; ++x) {
          uint8_t* p = rimmed.data() + (static_cast<size_t>(y) * width + x) * 4;
          for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] / 3);
        }
      }
      const std::string stubbled_path = dir_.File("stubbled.png");
      const std::string rimmed_path = dir_.File("rimmed.png");
      ASSERT_TRUE(bellis::WritePng(stubbled_path, picture.data(), width, height));
      ASSERT_TRUE(bellis::WritePng(rimmed_path, rimmed.data(), width, height));
      for (const char* format : {"bgra", "nv12"}) {
        SCOPED_TRACE(format);
        const auto through = [&](const std::string& path, int param, const char* value) {
          const std::string action =
              R"({"action": 1, "param": )" + std::to_string(param) + R"(, "value": )" + value + "}";
          const ProcessResult result =
              Run(path, dir_.File("out.png"),
                  {"--format", format, "--frames", "4", "--action",
                   R"({"action": 0, "type": 1, "enable": true})", "--action", action});
          EXPECT_EQ(result.exit_code, 0) << result.err;
          bellis::Image out(dir_.File("out.png"));
          EXPECT_TRUE(out.Load());
          return std::vector<uint8_t>(out.GetData(), out.GetData() + out.GetByteSize());
        };
        // Against the same form at strength 0, so that the conversions of the form count for
        // nothing.
        const std::vector<uint8_t> stubble_plain = through(stubbled_path, 5, "0");
        const std::vector<uint8_t> stubble_folds = through(stubbled_path, 5, "1");
        ASSERT_EQ(stubble_folds.size(), stubble_plain.size());
        for (const DetailBox& box : folds) {
          EXPECT_GE(FineDetail(stubble_folds.data(), width, height, 4, box) /
                        FineDetail(stubble_plain.data(), width, height, 4, box),
                    0.9)
              << box.name;
        }
        const std::vector<uint8_t> rim_plain = through(rimmed_path, 4, "0");
        const std::vector<uint8_t> rim_bags = through(rimmed_path, 4, "1");
        ASSERT_EQ(rim_bags.size(), rim_plain.size());
        double rim_moved = 0;
        for (int y = kRimTop; y < kRimTop + 2; ++y) {
          for (int x = kRimLeft; x < kRimRight; ++x) {
            const size_t at = (static_cast<size_t>(y) * width + x) * 4;
            for (int c = 0; c < 3; ++c) rim_moved += std::abs(rim_bags[at + c] - rim_plain[at + c]);
          }
        }
        EXPECT_LE(rim_moved / (2 * (kRimRight - kRimLeft) * 3), 1.0) << "rim";
        const std::vector<uint8_t> bare_plain = through(stubbled_path, 4, "0");
        const std::vector<uint8_t> bare_bags = through(stubbled_path, 4, "1");
        ASSERT_EQ(bare_bags.size(), bare_plain.size());
        int smoothed = 0;
        for (int y = kBagsTop; y < kBagsBottom; ++y) {
          for (int x = kRimLeft; x < kRimRight; ++x) {
            const size_t at = (static_cast<size_t>(y) * width + x) * 4;
            int moved = 0;
            for (int c = 0; c < 3; ++c)
              moved = std::max(moved, std::abs(bare_bags[at + c] - bare_plain[at + c]));
            smoothed += moved >= 3;
          }
        }
        std::printf("%s, noise %d: rim moved %.2f levels, %d pixels under the eyes smoothed\n",
                    format, levels, rim_moved / (2 * (kRimRight - kRimLeft) * 3), smoothed);
        EXPECT_GE(smoothed, 200) << "pixels of bare skin under the eyes smoothed";
      }
    }
  }
}

// Stubble keeps its colour under the skin's red as under smoothing: the strokes over the
// portrait's chin are not warmed (by at most a level, in RGB, in YUV and from a texture, and in a
// picture the engine mirrors), while her cheeks are.
TEST_F(NexoEffects, TheSkinsRedKeepsStubble) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  bellis::Image in(PhotoPath("astronaut.png"));
  ASSERT_TRUE(in.Load());
  const int width = in.GetWidth(), height = in.GetHeight();
  const DetailBox chin{"chin", 210, 160, 243, 173};
  const DetailBox cheek{"left cheek", 192, 110, 208, 126};
  std::vector<uint8_t> stubbled(in.GetData(),
                                in.GetData() + static_cast<size_t>(width) * height * 4);
  std::vector<bool> strokes;
  Stubble(stubbled, width, chin, &strokes);
  const std::string stubbled_path = dir_.File("stubbled.png");
  ASSERT_TRUE(bellis::WritePng(stubbled_path, stubbled.data(), width, height));
  for (const char* format : {"bgra", "nv12", "texture", "bgra-mirrored", "nv12-mirrored"}) {
    SCOPED_TRACE(format);
    const std::string form(format);
    const bool mirrored = form.ends_with("-mirrored");
    const auto through = [&](const std::vector<std::string>& args) {
      std::vector<std::string> all = args;
      all.insert(all.end(), {"--format", form.substr(0, form.find('-')), "--frames", "1"});
      if (mirrored) all.insert(all.end(), {"--action", R"({"action": 11, "flip": 1})"});
      const ProcessResult result = Run(stubbled_path, dir_.File("out.png"), all);
      EXPECT_EQ(result.exit_code, 0) << result.err;
      bellis::Image out(dir_.File("out.png"));
      EXPECT_TRUE(out.Load());
      return std::vector<uint8_t>(out.GetData(), out.GetData() + out.GetByteSize());
    };
    // Against the same form without the red, so that the conversions of the form count for
    // nothing.
    const std::vector<uint8_t> plain = through({"--lut", Identity()});
    const std::vector<uint8_t> red = through({"--lut", Identity(), "--red", "1"});
    ASSERT_EQ(red.size(), plain.size());
    int warmest_stroke = 0, strokes_seen = 0;
    for (size_t i = 0; i < strokes.size(); ++i) {
      if (!strokes[i]) continue;
      ++strokes_seen;
      const size_t at = mirrored ? i / width * width + (width - 1 - i % width) : i;
      warmest_stroke = std::max(warmest_stroke, red[4 * at] - plain[4 * at]);
    }
    EXPECT_GT(strokes_seen, 100);
    EXPECT_LE(warmest_stroke, 1);
    double cheek_warmed = 0;
    for (int y = cheek.y0; y < cheek.y1; ++y) {
      for (int x = cheek.x0; x < cheek.x1; ++x) {
        const size_t i = static_cast<size_t>(y) * width + (mirrored ? width - 1 - x : x);
        cheek_warmed += red[4 * i] - plain[4 * i];
      }
    }
    EXPECT_GE(cheek_warmed / ((cheek.x1 - cheek.x0) * (cheek.y1 - cheek.y0)), 1.5) << "cheek";
  }
}

// A face lit from one side keeps its shadowed half under the skin's red: the portrait, her face's
// right half (from the nose on) taken down by 150 levels in each channel, as shadowed skin is, dark
// and as saturated as lit skin. Every pixel of the shadowed half of her face gains at most an
// eighth of its own red (and a level of rounding), while the lit cheek is still warmed; the tint
// once raised the shadowed cheek's red of 73 levels by 20 and its darkest pixels' red of 24 by as
// much, turning a face's shadowed side and the dark hair over it maroon. Clean and under noise, in
// RGB and in YUV.
TEST_F(NexoEffects, TheSkinsRedKeepsAShadowedHalfOfTheFaceItsOwnColour) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const Photograph portrait = ReadPhotograph("astronaut.png");
  ASSERT_GT(portrait.width, 0);
  const int width = portrait.width, height = portrait.height;
  constexpr int kNoseX = 223, kShadow = 150;
  const DetailBox lit{"lit cheek", 192, 110, 208, 126};
  const DetailBox shadowed{"shadowed half of the face", kNoseX, 80, 270, 175};
  for (const int levels : {0, 1, 2, 3}) {
    for (const uint32_t seed : {1u, 2u}) {
      if (levels == 0 && seed != 1u) continue;
      SCOPED_TRACE("noise " + std::to_string(levels) + ", seed " + std::to_string(seed));
      const Photograph noisy = Noisy(portrait, levels, seed);
      std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 4, 255);
      for (size_t i = 0; i < noisy.rgb.size() / 3; ++i) {
        const bool dark = static_cast<int>(i % width) >= kNoseX;
        for (int c = 0; c < 3; ++c) {
          const int value = noisy.rgb[3 * i + c];
          picture[4 * i + c] = static_cast<uint8_t>(dark ? std::max(0, value - kShadow) : value);
        }
      }
      const std::string path = dir_.File("side_lit.png");
      ASSERT_TRUE(bellis::WritePng(path, picture.data(), width, height));
      for (const char* format : {"bgra", "nv12"}) {
        SCOPED_TRACE(format);
        const auto through = [&](std::vector<std::string> args) {
          args.insert(args.end(), {"--format", format, "--frames", "1", "--lut", Identity()});
          const ProcessResult result = Run(path, dir_.File("out.png"), args);
          EXPECT_EQ(result.exit_code, 0) << result.err;
          bellis::Image out(dir_.File("out.png"));
          EXPECT_TRUE(out.Load());
          return std::vector<uint8_t>(out.GetData(), out.GetData() + out.GetByteSize());
        };
        // Against the same form without the red, so that the conversions of the form count for
        // nothing.
        const std::vector<uint8_t> plain = through({});
        const std::vector<uint8_t> red = through({"--red", "1"});
        ASSERT_EQ(red.size(), plain.size());
        ASSERT_EQ(red.size(), picture.size());
        const auto red_at = [width](const std::vector<uint8_t>& p, int x, int y) {
          return static_cast<int>(p[(static_cast<size_t>(y) * width + x) * 4]);
        };
        // Judged pixel by pixel in RGB, and in YUV by the squares of four pixels that share their
        // colour, with a level more for its second rounding (into YUV and out of it).
        const bool yuv = std::string(format) == "nv12";
        const int side = yuv ? 2 : 1, rounding = yuv ? 2 : 1;
        int overdone = 0;
        double worst = 0, shadow_warmed = 0;
        for (int y = shadowed.y0 / side * side; y < shadowed.y1; y += side) {
          for (int x = shadowed.x0 / side * side; x < shadowed.x1; x += side) {
            int before = 0, gained = 0;
            for (int dy = 0; dy < side; ++dy) {
              for (int dx = 0; dx < side; ++dx) {
                before += red_at(plain, x + dx, y + dy);
                gained += red_at(red, x + dx, y + dy) - red_at(plain, x + dx, y + dy);
              }
            }
            shadow_warmed += gained;
            worst = std::max(worst, (gained - before / 8.0) / (side * side));
            overdone += gained > before / 8.0 + rounding * side * side;
          }
        }
        EXPECT_EQ(overdone, 0) << "the most gained past an eighth of a pixel's red: " << worst;
        EXPECT_GT(shadow_warmed, 0) << "the shadowed half is warmed too";
        double lit_warmed = 0;
        for (int y = lit.y0; y < lit.y1; ++y) {
          for (int x = lit.x0; x < lit.x1; ++x)
            lit_warmed += red_at(red, x, y) - red_at(plain, x, y);
        }
        EXPECT_GE(lit_warmed / ((lit.x1 - lit.x0) * (lit.y1 - lit.y0)), 1.5) << lit.name;
      }
    }
  }
}

// The face effects on the portrait, with the public face networks: each changes its own part of
// the face (a box placed by hand round it) and leaves the rest of the picture within 1 level. Every
// effect through BGRA, judged against the portrait through an identity lookup, as the effects are
// drawn along with one; the YUV forms in their own planes below.
TEST_F(NexoEffects, FaceEffectsChangeTheirOwnPartOfThePortrait) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const std::string portrait = PhotoPath("astronaut.png");
  bellis::Image in(portrait);
  ASSERT_TRUE(in.Load());
  const int width = in.GetWidth(), height = in.GetHeight();
  const auto param = [](int number) {
    return "{\"action\": 1, \"param\": " + std::to_string(number) + ", \"value\": 1}";
  };
  const FaceEffect cases[] = {
      {"mosaic",
       {"--action", SwitchOn(16), "--action", kFaceMosaicCell},
       {"face", 160, 60, 295, 195}},
      {"lipstick", {"--action", SwitchOn(1), "--action", param(8)}, {"lips", 190, 125, 260, 162}},
      {"teeth", {"--action", SwitchOn(1), "--action", param(7)}, {"mouth", 190, 125, 260, 162}},
      {"eyes", {"--action", SwitchOn(1), "--action", param(13)}, {"eyes", 180, 85, 272, 118}},
      {"eye bags",
       {"--action", SwitchOn(1), "--action", param(4)},
       {"under the eyes", 180, 90, 272, 135}},
      {"blush", {"--action", SwitchOn(1), "--action", param(9)}, {"cheeks", 160, 95, 295, 165}},
      {"big eyes",
       {"--action", SwitchOn(3), "--action", FaceShape(8)},
       {"upper face", 150, 50, 300, 145}},
      {"thin face",
       {"--action", SwitchOn(3), "--action", FaceShape(2)},
       {"face", 140, 50, 310, 210}},
  };
  const std::vector<uint8_t> plain = PortraitThrough({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> out = PortraitThrough(c.args);
    ASSERT_EQ(out.size(), plain.size());
    EXPECT_GE(MaxDifference(out.data(), plain.data(), width, 4, c.region), 20);
    EXPECT_LE(MaxDifferenceOutside(out.data(), plain.data(), width, height, c.region), 1);
  }
  // The mosaic outside the faces leaves her face as it was.
  const std::vector<uint8_t> around = PortraitThrough(
      {"--action", SwitchOn(16), "--action", R"({"action": 1, "param": 24, "value": -0.1})"});
  EXPECT_LE(MaxDifference(around.data(), plain.data(), width, 4, {"inner face", 195, 95, 255, 155}),
            1);
  EXPECT_GE(
      MaxDifferenceOutside(around.data(), plain.data(), width, height, {"face", 160, 60, 295, 195}),
      20);
  // The skin red warms the face's skin, judged against whitening alone: not her hair, nor the
  // wall behind her.
  const std::vector<uint8_t> white = PortraitThrough({"--white", "0.3"});
  const std::vector<uint8_t> red = PortraitThrough({"--white", "0.3", "--red", "1"});
  const DetailBox face{"face", 160, 60, 295, 195};
  EXPECT_GE(MaxDifference(red.data(), white.data(), width, 4, face), 5);
  EXPECT_LE(MaxDifferenceOutside(red.data(), white.data(), width, height, face), 1);
  EXPECT_LE(MaxDifference(red.data(), white.data(), width, 4, {"hair", 196, 26, 285, 64}), 1);
}

// Every face shape moves her face (with the hairline, the hair above it) and nothing else: at
// least a hundredth of the box round her head changes by more than 2 levels, and nothing outside
// it by more than 1. (A peak of 20 levels measured the blur of a linear resampling as much as the
// move: moved by a cubic that keeps the detail, the eye tilt's peak is 19 where its eyes move, over
// 731 pixels.) A test apart from the other face effects, which with it would near the time limit
// of one test under the sanitizers.
TEST_F(NexoEffects, EveryFaceShapeMovesThePortraitsFaceAlone) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  bellis::Image in(PhotoPath("astronaut.png"));
  ASSERT_TRUE(in.Load());
  const int width = in.GetWidth(), height = in.GetHeight();
  const std::vector<uint8_t> plain = PortraitThrough({});
  for (const int type :
       {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 20, 21, 22, 23}) {
    SCOPED_TRACE("face shape " + std::to_string(type));
    const std::vector<uint8_t> out =
        PortraitThrough({"--action", SwitchOn(3), "--action", FaceShape(type)});
    const DetailBox head{"face and hairline", 140, 20, 310, 215};
    int moved = 0;
    for (int y = head.y0; y < head.y1; ++y) {
      for (int x = head.x0; x < head.x1; ++x) {
        const size_t i = (static_cast<size_t>(y) * width + x) * 4;
        for (int c = 0; c < 3; ++c) {
          if (std::abs(out[i + c] - plain[i + c]) > 2) {
            ++moved;
            break;
          }
        }
      }
    }
    EXPECT_GE(moved, (head.x1 - head.x0) * (head.y1 - head.y0) / 100);
    EXPECT_LE(MaxDifferenceOutside(out.data(), plain.data(), width, height, head), 1);
  }
}

// The face effects through the YUV forms, judged in the pictures' own planes: the portrait as a
// clip in and out, each effect changing its own part of her face and leaving every other sample
// within 1 level of the portrait's (a chroma sample counts as inside when its 2 x 2 block touches
// the box).
TEST_F(NexoEffects, FaceEffectsInYuvLeaveTheRestOfThePortraitsSamples) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  // Without an effect the picture goes out as it came: the portrait in YUV.
  const std::string portrait = dir_.File("portrait.y4m");
  const ProcessResult made = Run(PhotoPath("astronaut.png"), portrait, {"--format", "i420"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const auto read = [](const std::string& path) {
    platform::Y4mReader reader;
    EXPECT_TRUE(reader.Open(path)) << reader.error();
    std::vector<uint8_t> frame(reader.frame_bytes());
    EXPECT_EQ(reader.ReadFrame(frame), platform::Y4mReader::ReadResult::kFrame);
    return std::pair{reader.width(), frame};
  };
  const auto [width, in] = read(portrait);
  const FaceEffect cases[] = {
      {"mosaic",
       {"--action", SwitchOn(16), "--action", kFaceMosaicCell},
       {"face", 160, 60, 295, 195}},
      {"lipstick",
       {"--action", SwitchOn(1), "--action", R"({"action": 1, "param": 8, "value": 1})"},
       {"lips", 190, 125, 260, 162}},
      {"big eyes",
       {"--action", SwitchOn(3), "--action", R"({"action": 3, "type": 8, "value": 1})"},
       {"upper face", 150, 50, 300, 145}},
      {"smoothing", {"--smooth", "0.6"}, {"face", 160, 60, 295, 195}},
  };
  for (const auto& c : cases) {
    for (const char* format : {"nv12", "i420"}) {
      SCOPED_TRACE(std::string(c.name) + " " + format);
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--format", format});
      const ProcessResult result = Run(portrait, dir_.File("out.y4m"), args);
      ASSERT_EQ(result.exit_code, 0) << result.err;
      const std::vector<uint8_t> out = read(dir_.File("out.y4m")).second;
      ASSERT_EQ(out.size(), in.size());
      int inside = 0, outside = 0;
      const int height = static_cast<int>(in.size() * 2 / 3) / width;
      const int chroma_width = width / 2;
      for (size_t i = 0; i < in.size(); ++i) {
        // Luma, then the U plane and the V plane of half size.
        const bool luma = i < static_cast<size_t>(width) * height;
        const size_t at = luma ? i
                               : (i - static_cast<size_t>(width) * height) %
                                     (static_cast<size_t>(chroma_width) * (height / 2));
        const int step = luma ? 1 : 2;
        const int x = static_cast<int>(at % (luma ? width : chroma_width)) * step;
        const int y = static_cast<int>(at / (luma ? width : chroma_width)) * step;
        const bool in_box =
            x + step > c.region.x0 && x < c.region.x1 && y + step > c.region.y0 && y < c.region.y1;
        int& worst = in_box ? inside : outside;
        worst = std::max(worst, std::abs(out[i] - in[i]));
      }
      EXPECT_GE(inside, 10);
      EXPECT_LE(outside, 1);
    }
  }
}

// Every makeup part on the portrait, with the public face networks: each paints its own part of
// her face (a box placed round what it drew, a few pixels wide) and leaves the rest of the picture
// within 1 level. Parts 0 to 6 take one opaque picture, which shows the whole of the part's mesh
// (the highlight, under-eye and blush parts share the highlight mesh); eye shadow, eyeliner and
// eyelashes come only as two frames or more, drawn on the whole-face mesh of the shared layer, so
// they take frames painted on the standard face: a band over each eye's lid, lid line and lashes.
TEST_F(NexoEffects, EveryMakeupPartPaintsItsOwnPartOfThePortrait) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const std::string portrait = PhotoPath("astronaut.png");
  bellis::Image in(portrait);
  ASSERT_TRUE(in.Load());
  const int width = in.GetWidth(), height = in.GetHeight();
  const auto through = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--lut", Identity(), "--frames", "1"});
    const ProcessResult result = Run(portrait, dir_.File("out.png"), args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The identity, which changes no colour, is the only effect that says it drew nothing.
    for (const std::string& line : DriverLines(result.err)) {
      EXPECT_EQ(line, "nexo-effects: lut drew nothing: it maps every colour to itself");
    }
    bellis::Image out(dir_.File("out.png"));
    EXPECT_TRUE(out.Load());
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    return std::vector<uint8_t>(out.GetData(), out.GetData() + (out.GetData() ? bytes : 0));
  };
  // A makeup picture of the standard face: `colour` over the rows v0 to v1 (0 to 1, down) of both
  // eyes, or everywhere for v0 = v1 = 0.
  constexpr int kSide = 256;
  const auto picture = [&](const std::string& name, float v0, float v1) {
    std::vector<uint8_t> rgba(kSide * kSide * 4, 0);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const float u = (x + 0.5f) / kSide, v = (y + 0.5f) / kSide;
        const bool eyes = (u >= 0.18f && u < 0.44f) || (u >= 0.56f && u < 0.82f);
        if (v0 != v1 && !(eyes && v >= v0 && v < v1)) continue;
        const std::array<uint8_t, 4> colour{120, 40, 160, 255};
        std::copy(colour.begin(), colour.end(), &rgba[(y * kSide + x) * 4]);
      }
    }
    const std::string path = dir_.File(name);
    EXPECT_TRUE(bellis::WritePng(path, rgba.data(), kSide, kSide));
    return path;
  };
  const std::string opaque = picture("opaque.png", 0, 0);
  const struct {
    int part;
    const char* name;
    float v0, v1;  // The frames' band; none for one opaque picture.
    DetailBox region;
  } cases[] = {
      {0, "whole face", 0, 0, {"face", 160, 65, 292, 196}},
      {1, "highlight", 0, 0, {"highlight mesh", 168, 63, 282, 182}},
      {2, "eyeballs", 0, 0, {"eyes", 188, 90, 264, 113}},
      {3, "mouth", 0, 0, {"lips", 190, 127, 258, 165}},
      {4, "under the eyes", 0, 0, {"highlight mesh", 168, 63, 282, 182}},
      {5, "eyebrows", 0, 0, {"brows", 178, 76, 273, 115}},
      {6, "blush", 0, 0, {"highlight mesh", 168, 63, 282, 182}},
      {7, "eye shadow", 0.34f, 0.41f, {"upper lids", 184, 85, 268, 111}},
      {8, "eyeliner", 0.385f, 0.405f, {"lid lines", 186, 89, 266, 110}},
      {9, "eyelashes", 0.365f, 0.395f, {"lashes", 186, 87, 266, 110}},
  };
  const std::vector<uint8_t> plain = through({});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.part) + " " + c.name);
    std::string paths = "\"" + opaque + "\"";
    if (c.v0 != c.v1) {
      const std::string name = "part" + std::to_string(c.part);
      paths = "\"" + picture(name + "a.2.0.png", c.v0, c.v1) + "\", \"" +
              picture(name + "b.2.0.png", c.v0, c.v1) + "\"";
    }
    const std::string type = std::to_string(c.part);
    const std::vector<uint8_t> out = through(
        {"--action", R"({"action": 0, "type": 2, "enable": true})", "--action",
         R"({"action": 4, "type": )" + type + R"(, "path": [)" + paths + R"(], "blend": 0})",
         "--action", R"({"action": 5, "type": )" + type + R"(, "female": true, "value": 0.8})"});
    ASSERT_EQ(out.size(), plain.size());
    EXPECT_GE(MaxDifference(out.data(), plain.data(), width, 4, c.region), 40);
    EXPECT_LE(MaxDifferenceOutside(out.data(), plain.data(), width, height, c.region), 1);
  }
}

// The background of the portrait through the real person-segmentation network, in each buffer
// form: blurred, it keeps the person within 4 levels and loses at least half of its own fine
// detail; replaced, the person stays within 6 levels and the picture shows behind her within 12.
// Each output is judged against the same picture through the same form and an identity lookup,
// so that the conversions of the form (the driver's, and the engine's chroma resampling) count
// for nothing.
TEST_F(NexoEffects, ThePortraitsBackgroundIsBlurredOrReplaced) {
  if (nexo::testing::publicNetworkSource("selfie_segmentation").empty()) return;
  const std::string portrait = PhotoPath("astronaut.png");
  bellis::Image in(portrait);
  ASSERT_TRUE(in.Load());
  const int width = in.GetWidth();
  const std::vector<uint8_t> backdrop = Backdrop(width, in.GetHeight());
  const std::string backdrop_path = dir_.File("backdrop.png");
  ASSERT_TRUE(bellis::WritePng(backdrop_path, backdrop.data(), width, in.GetHeight()));
  // The picture of `path` after the driver's road through `format`, with `args`.
  auto through = [&](const std::string& path, const std::string& format,
                     std::vector<std::string> args) {
    args.insert(args.end(), {"--format", format});
    const ProcessResult result = Run(path, dir_.File("out.png"), args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    bellis::Image out(dir_.File("out.png"));
    EXPECT_TRUE(out.Load());
    const size_t bytes = static_cast<size_t>(out.GetWidth()) * out.GetHeight() * 4;
    return std::vector<uint8_t>(out.GetData(), out.GetData() + (out.GetData() ? bytes : 0));
  };
  for (const char* format : {"bgra", "nv12", "i420"}) {
    SCOPED_TRACE(format);
    const std::vector<uint8_t> plain = through(portrait, format, {"--lut", Identity()});
    const std::vector<uint8_t> plain_backdrop =
        through(backdrop_path, format, {"--lut", Identity()});
    ASSERT_EQ(plain.size(), static_cast<size_t>(width) * in.GetHeight() * 4);

    const std::vector<uint8_t> blurred = through(portrait, format, {"--background", "blur"});
    ASSERT_EQ(blurred.size(), plain.size());
    for (const DetailBox& box : kPortraitPerson) {
      EXPECT_LE(MaxDifference(blurred.data(), plain.data(), width, 4, box), 4) << box.name;
    }
    for (const DetailBox& box : kPortraitBackground) {
      EXPECT_LE(FineDetail(blurred.data(), width, in.GetHeight(), 4, box),
                FineDetail(plain.data(), width, in.GetHeight(), 4, box) / 2)
          << box.name;
    }

    const std::vector<uint8_t> replaced =
        through(portrait, format, {"--background", backdrop_path});
    ASSERT_EQ(replaced.size(), plain.size());
    for (const DetailBox& box : kPortraitPerson) {
      EXPECT_LE(MaxDifference(replaced.data(), plain.data(), width, 4, box), 6) << box.name;
    }
    for (const DetailBox& box : kPortraitBackground) {
      EXPECT_LE(MaxDifference(replaced.data(), plain_backdrop.data(), width, 4, box), 12)
          << box.name;
    }
  }
}

// Hair colour on the first frame of a still picture without a face: the stand-in's hair, dark
// 4 x 4 blocks, turns towards the colour asked for; the light rest stays as it was.
TEST_F(NexoEffects, HairColourShowsOnTheFirstFrame) {
  std::vector<uint8_t> picture(kWidth * kHeight * 4, 210);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &picture[(y * kWidth + x) * 4];
      if (x < kWidth / 2 && (x / 4 + y / 4) % 2 == 0) std::fill(p, p + 3, uint8_t{30});
      p[3] = 255;
    }
  }
  ASSERT_TRUE(bellis::WritePng(dir_.File("in.png"), picture.data(), kWidth, kHeight));
  const ProcessResult result =
      Run(dir_.File("in.png"), dir_.File("out.png"), {"--hair", "1,0,0", "--frames", "1"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  bellis::Image out(dir_.File("out.png"));
  ASSERT_TRUE(out.Load());
  const DetailBox dark{"dark blocks", 4, 4, kWidth / 2 - 4, kHeight - 4};
  const DetailBox light{"light half", kWidth / 2 + 4, 4, kWidth - 4, kHeight - 4};
  EXPECT_GT(MaxDifference(out.GetData(), picture.data(), kWidth, 4, dark), 10);
  EXPECT_LE(MaxDifference(out.GetData(), picture.data(), kWidth, 4, light), 2);
}

TEST_F(NexoEffects, ActionsQueueAnySettingsDictionary) {
  const std::vector<uint8_t> picture = Gradient();
  ASSERT_TRUE(bellis::WritePng(dir_.File("in.png"), picture.data(), kWidth, kHeight));
  // The lookup's path, the lookup switched on, and its strength, each by its action.
  const ProcessResult result =
      Run(dir_.File("in.png"), dir_.File("out.png"),
          {"--action", R"({"action": 2, "path": ")" + WriteNegativeLookup(dir_) + R"("})",
           "--action", R"({"action": 0, "type": 5, "enable": true})", "--action",
           R"({"action": 1, "param": 6, "value": 1.0})"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("\"effects\": [\"lut\"]"), std::string::npos) << result.out;
  bellis::Image out(dir_.File("out.png"));
  ASSERT_TRUE(out.Load());
  int worst = 0;
  for (size_t i = 0; i < picture.size(); ++i) {
    if (i % 4 != 3) worst = std::max(worst, std::abs(out.GetData()[i] - (255 - picture[i])));
  }
  EXPECT_LE(worst, 3);
}

// A number or a switch written as text in an action is read as what it writes, as a flag's value
// is: before, each read as 0 or off, and undid the setting before it (a smoothing of 0.5 written
// "0.5" after --smooth 0.3 smoothed nothing, and "enable": "yes" switched the lookup off).
TEST_F(NexoEffects, ANumberOrASwitchWrittenAsTextIsReadAsWritten) {
  const std::vector<uint8_t> picture = Gradient();
  ASSERT_TRUE(bellis::WritePng(dir_.File("in.png"), picture.data(), kWidth, kHeight));
  const ProcessResult result =
      Run(dir_.File("in.png"), dir_.File("out.png"),
          {"--action", R"({"action": 2, "path": ")" + WriteNegativeLookup(dir_) + R"("})",
           "--action", R"({"action": 0, "type": "5", "enable": "yes"})", "--action",
           R"({"action": 1, "param": 6, "value": "1.0"})"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("\"effects\": [\"lut\"]"), std::string::npos) << result.out;
  bellis::Image out(dir_.File("out.png"));
  ASSERT_TRUE(out.Load());
  int worst = 0;
  for (size_t i = 0; i < picture.size(); ++i) {
    if (i % 4 != 3) worst = std::max(worst, std::abs(out.GetData()[i] - (255 - picture[i])));
  }
  EXPECT_LE(worst, 3);

  // The portrait as it is and with noise of levels 1 to 3, two draws each.
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const nexo::test::Photograph portrait = nexo::test::ReadPhotograph("astronaut.png");
  ASSERT_GT(portrait.width, 0);
  const auto through = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--format", "bgra", "--frames", "1"});
    const ProcessResult run = Run(dir_.File("noisy.png"), dir_.File("out.png"), args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    bellis::Image drawn(dir_.File("out.png"));
    EXPECT_TRUE(drawn.Load());
    return std::vector<uint8_t>(drawn.GetData(), drawn.GetData() + drawn.GetByteSize());
  };
  for (int draw = 0; draw < 7; ++draw) {
    const int level = (draw + 1) / 2;
    SCOPED_TRACE("noise " + std::to_string(level) + ", draw " + std::to_string(draw));
    const nexo::test::Photograph photo =
        level == 0 ? portrait : nexo::test::Noisy(portrait, level, static_cast<uint32_t>(draw));
    std::vector<uint8_t> rgba;
    for (size_t i = 0; i < photo.rgb.size(); i += 3) {
      rgba.insert(rgba.end(), {photo.rgb[i], photo.rgb[i + 1], photo.rgb[i + 2], 255});
    }
    ASSERT_TRUE(bellis::WritePng(dir_.File("noisy.png"), rgba.data(), photo.width, photo.height));
    const std::vector<uint8_t> at_half = through({"--smooth", "0.5"});
    EXPECT_EQ(
        through({"--smooth", "0.3", "--action", R"({"action": 1, "param": 1, "value": "0.5"})"}),
        at_half);
    EXPECT_NE(through({"--smooth", "0.3"}), at_half);
  }
}

// Body shaping of the footballer through the public pose networks: the thin waist narrows his
// body and leaves the picture beside him as it was, from pixel buffers and from a texture, whose
// frames reach the algorithms as the picture's bytes.
TEST_F(NexoEffects, BodyShapingNarrowsTheFootballersWaist) {
  if (nexo::testing::publicNetworkPath("pose_detection").empty() ||
      nexo::testing::publicNetworkPath("pose_landmark_full").empty()) {
    return;
  }
  bellis::Image in(PhotoPath("footballer.png"));
  ASSERT_TRUE(in.Load());
  for (const char* format : {"bgra", "texture"}) {
    SCOPED_TRACE(format);
    const ProcessResult result =
        Run(PhotoPath("footballer.png"), dir_.File("out.png"),
            {"--format", format, "--action", R"({"action": 0, "type": 8, "enable": true})",
             "--action", R"({"action": 23, "type": 5, "value": 1.0})"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("\"effects\": [\"body_shape\"]"), std::string::npos) << result.out;
    bellis::Image out(dir_.File("out.png"));
    ASSERT_TRUE(out.Load());
    ASSERT_EQ(out.GetWidth(), in.GetWidth());
    const DetailBox body{"footballer", 60, 50, 470, 342};
    EXPECT_GT(MaxDifference(out.GetData(), in.GetData(), in.GetWidth(), 4, body), 16);
    for (const DetailBox& box :
         {DetailBox{"left strip", 0, 0, 40, 342}, DetailBox{"right strip", 490, 0, 548, 342}}) {
      EXPECT_LE(MaxDifference(out.GetData(), in.GetData(), in.GetWidth(), 4, box), 1) << box.name;
    }
  }
}

// A strength past its range draws as the end of its range, by every road in: the setters, whose
// values the flags and actions share, and an action queued as it stands.
TEST_F(NexoEffects, StrengthsPastTheirRangeDrawAsTheirEnd) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty() ||
      nexo::testing::publicNetworkPath("pose_landmark_full").empty()) {
    return;
  }
  const auto picture_of = [&](const char* photo, std::vector<std::string> args) {
    args.insert(args.end(), {"--format", "rgba", "--frames", "1"});
    const ProcessResult result = Run(PhotoPath(photo), dir_.File("out.png"), args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    bellis::Image out(dir_.File("out.png"));
    EXPECT_TRUE(out.Load());
    return std::vector<uint8_t>(out.GetData(), out.GetData() + out.GetByteSize());
  };
  const struct {
    const char* name;
    const char* photo;
    std::string on;
    std::string setting;  // With VALUE for the value.
    const char* end;      // The end of the range, as the value.
  } cases[] = {
      {"lipstick", "astronaut.png", R"({"action": 0, "type": 1, "enable": true})",
       R"({"action": 1, "param": 8, "value": VALUE})", "1"},
      {"lipstick colour", "astronaut.png", R"({"action": 0, "type": 1, "enable": true})",
       R"({"action": 1, "param": 10, "value": VALUE})", "1"},
      {"thin face", "astronaut.png", R"({"action": 0, "type": 3, "enable": true})",
       R"({"action": 3, "type": 2, "value": VALUE})", "1"},
      {"long face, the other way", "astronaut.png", R"({"action": 0, "type": 3, "enable": true})",
       R"({"action": 3, "type": 3, "value": -VALUE})", "1"},
      {"thin waist", "footballer.png", R"({"action": 0, "type": 8, "enable": true})",
       R"({"action": 23, "type": 5, "value": VALUE})", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto with = [&](const std::string& value) {
      std::string setting = c.setting;
      setting.replace(setting.find("VALUE"), 5, value);
      return picture_of(c.photo, {"--action", c.on, "--action", setting});
    };
    const std::vector<uint8_t> at_end = with(c.end);
    EXPECT_EQ(with("1e30"), at_end);
  }
}

// The makeup's strength is held to 1, whether a settings action or a package gives it: a
// translucent magenta (alpha 80) over the whole face draws at 50, 1e30 and the largest float as at
// 1, by at most 80 levels, and not as paint.
TEST_F(NexoEffects, TheMakeupStrengthIsHeldToOne) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  constexpr int kSide = 16;
  std::vector<uint8_t> magenta(kSide * kSide * 4);
  for (size_t i = 0; i < magenta.size(); i += 4) {
    magenta[i] = 255, magenta[i + 1] = 0, magenta[i + 2] = 255, magenta[i + 3] = 80;
  }
  ASSERT_TRUE(bellis::WritePng(dir_.File("magenta.png"), magenta.data(), kSide, kSide));
  std::filesystem::create_directories(dir_.path() / "makeup");
  std::filesystem::copy_file(dir_.File("magenta.png"), dir_.File("makeup/magenta.png"));
  const std::string portrait = PhotoPath("astronaut.png");
  bellis::Image in(portrait);
  ASSERT_TRUE(in.Load());
  const auto through_action = [&](const std::string& value) {
    return std::vector<std::string>{
        "--action",
        R"({"action": 0, "type": 2, "enable": true})",
        "--action",
        R"({"action": 4, "type": 0, "path": [")" + dir_.File("magenta.png") + R"("], "blend": 0})",
        "--action",
        R"({"action": 5, "type": 0, "female": true, "value": )" + value + "}"};
  };
  // Both strengths, as the face found may be taken for a man's or a woman's.
  const auto through_package = [&](const std::string& value) {
    WriteText(dir_.File("makeup/material.json"),
              R"({"type":"effect","modules":[{"module":"BeautyMakeup.0","images":["magenta.png"],)"
              R"("blendType":0,"womanMakeupAlpha":)" +
                  value + R"(,"manMakeupAlpha":)" + value + "}]}");
    return std::vector<std::string>{"--package", dir_.File("makeup")};
  };
  using Road = std::function<std::vector<std::string>(const std::string&)>;
  for (const auto& [road, args_of] : {std::pair<const char*, Road>{"action", through_action},
                                      std::pair<const char*, Road>{"package", through_package}}) {
    SCOPED_TRACE(road);
    const auto with = [&](const std::string& value) {
      std::vector<std::string> args = args_of(value);
      args.insert(args.end(), {"--format", "rgba", "--frames", "1"});
      const ProcessResult result = Run(portrait, dir_.File("out.png"), args);
      EXPECT_EQ(result.exit_code, 0) << result.err;
      bellis::Image out(dir_.File("out.png"));
      EXPECT_TRUE(out.Load());
      return std::vector<uint8_t>(out.GetData(), out.GetData() + out.GetByteSize());
    };
    const std::vector<uint8_t> at_one = with("1");
    ASSERT_EQ(at_one.size(), in.GetByteSize());
    const auto most_apart = [](const std::vector<uint8_t>& a, const uint8_t* b) {
      int most = 0;
      for (size_t i = 0; i < a.size(); ++i) {
        if (i % 4 != 3) most = std::max(most, std::abs(a[i] - b[i]));
      }
      return most;
    };
    const int most = most_apart(at_one, in.GetData());
    EXPECT_GT(most, 40);
    EXPECT_LE(most, 82);
    for (const char* value : {"50", "1e30", "3.4028234e38"}) {
      const std::vector<uint8_t> out = with(value);
      ASSERT_EQ(out.size(), at_one.size());
      EXPECT_EQ(most_apart(out, at_one.data()), 0) << value;
    }
  }
}

// A shape that moves nothing is not listed as drawn, and its line says why: face and body shaping
// without a strength, and the automatic face shape, whose estimator takes only a frontal face
// whose landmark values add up to more than 105. The portrait is fully visible (her values add up
// to 106) but nodding (the mesh reads her pitch as 10 degrees), so no strengths come.
TEST_F(NexoEffects, ShapesThatMoveNothingSaySo) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty() ||
      nexo::testing::publicNetworkPath("pose_landmark_full").empty()) {
    return;
  }
  const std::string on_shape = R"({"action": 0, "type": 3, "enable": true})";
  const std::string on_auto = R"({"action": 0, "type": 12, "enable": true})";
  // The whole face's makeup, one opaque picture, at a strength.
  const auto makeup_at = [&](const std::string& strength) {
    return std::vector<std::string>{
        "--action", R"({"action": 0, "type": 2, "enable": true})",
        "--action", R"({"action": 4, "type": 0, "path": [")" + Identity() + R"("], "blend": 0})",
        "--action", R"({"action": 5, "type": 0, "female": true, "value": )" + strength + "}"};
  };
  const struct {
    const char* name;
    const char* photo;
    std::vector<std::string> args;
    std::vector<std::string> says;  // the starts of the lines, in order
  } cases[] = {
      {"face shaping without a strength",
       "astronaut.png",
       {"--action", on_shape},
       {"face_shape drew nothing: its strengths move nothing"}},
      {"body shaping without a strength",
       "footballer.png",
       {"--action", R"({"action": 0, "type": 8, "enable": true})"},
       {"body_shape drew nothing: its strengths move nothing"}},
      {"makeup at strength 0",
       "astronaut.png",
       makeup_at("0"),
       {"makeup drew nothing: its strength is 0"}},
      {"makeup at strength -1",
       "astronaut.png",
       makeup_at("-1"),
       {"makeup drew nothing: its strength is 0"}},
      {"the automatic face shape alone",
       "astronaut.png",
       {"--action", on_auto},
       {"auto_face_shape drew nothing: face shaping (type 3), which draws the shape it chooses, "
        "is off"}},
      {"the automatic face shape on the nodding portrait",
       "astronaut.png",
       {"--frames", "12", "--action", on_shape, "--action", on_auto, "--action",
        R"({"action": 3, "type": 8, "value": 1})"},
       {"face_shape drew nothing: the automatic face shape has not chosen its strengths yet",
        "auto_face_shape drew nothing: no face was frontal and fully visible: the last was "
        "tilted 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--format", "rgba"});
    const ProcessResult result = Run(PhotoPath(c.photo), dir_.File("out.png"), args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("\"effects\": []"), std::string::npos) << result.out;
    const std::vector<std::string> lines = DriverLines(result.err);
    ASSERT_EQ(lines.size(), c.says.size()) << result.err;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with("nexo-effects: " + c.says[i])) << lines[i];
    }
    bellis::Image in(PhotoPath(c.photo));
    bellis::Image out(dir_.File("out.png"));
    ASSERT_TRUE(in.Load());
    ASSERT_TRUE(out.Load());
    EXPECT_LE(MaxDifference(out.GetData(), in.GetData(), in.GetWidth(), 4,
                            {"whole", 0, 0, in.GetWidth(), in.GetHeight()}),
              1);
  }
}

}  // namespace
}  // namespace nexo::test
