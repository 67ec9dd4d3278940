#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "effects/base/image.h"
#include "effects/base/log.h"
#include "effects/components/image_component.h"
#include "effects/components/render_chain_component.h"
#include "effects/components/sprite_component.h"
#include "effects/scene/node.h"
#include "gl_fixture.h"
#include "support/files.h"

namespace bellis {
namespace {

using test::MaxDifference;
using test::Picture;

// A step that mirrors its input and notes that it ran.
class MirrorStep : public SpriteComponent {
 public:
  MirrorStep(std::vector<int>* order, int id) : order_(order), id_(id) { SetFlipX(true); }
  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override {
    order_->push_back(id_);
    return SpriteComponent::RenderStep(input, output);
  }

 private:
  std::vector<int>* order_;
  int id_;
};

Picture Gradient(int width, int height) {
  Picture p = Picture::Filled(width, height, {0, 0, 0, 255});
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      p.at(x, y)[0] = static_cast<uint8_t>(x * 255 / (width - 1));
      p.at(x, y)[1] = static_cast<uint8_t>(y * 255 / (height - 1));
    }
  return p;
}

Picture Mirrored(const Picture& in) {
  Picture out = in;
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x)
      for (int c = 0; c < 4; ++c) out.at(x, y)[c] = in.at(in.width - 1 - x, y)[c];
  return out;
}

class RenderTest : public test::GlTest {
 protected:
  // Whether this device stores BGRA texels and reads them back.
  bool StoresAndReadsBgra() {
    return engine_.GetGLDevice()->CanStoreBgra() && engine_.GetGLDevice()->CanReadBgra();
  }
};

// The two texel orders a picture is mapped in: its texels' format and its target's kind.
struct TexelOrder {
  PixelFormat format;
  int kind;
};
constexpr TexelOrder kTexelOrders[] = {{PixelFormat::kRgba8, RHIDevice::kRenderTargetColor},
                                       {PixelFormat::kBgra8, RHIDevice::kRenderTargetBgra}};

// A mirroring step that notes the format of the texels it draws into and may draw straight into
// its chain's destination.
class FormatStep : public SpriteComponent {
 public:
  explicit FormatStep(std::vector<PixelFormat>* formats) : formats_(formats) { SetFlipX(true); }
  bool DrawsThroughOutputPass() const override { return true; }
  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override {
    formats_->push_back(output.GetTexture()->GetFormat());
    return SpriteComponent::RenderStep(input, output);
  }

 private:
  std::vector<PixelFormat>* formats_;
};

// MapPicture and CopyPicture, which a step calls only from its own pass.
class MapStep : public RenderComponent {
 public:
  using RenderComponent::ChannelTables;
  using RenderComponent::CopyPicture;
  using RenderComponent::MapPicture;
};

// The picture with red and blue swapped: the bytes of a BGRA picture.
Picture Swapped(const Picture& in) {
  Picture out = in;
  for (size_t i = 0; i < out.rgba.size(); i += 4) std::swap(out.rgba[i], out.rgba[i + 2]);
  return out;
}

// A pass through a program of two samplers, the second given only when the step has a mask.
class MaskedStep : public RenderComponent {
 public:
  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override {
    program = GetProgram(kDefaultVertexShader, "MaskedSprite.frag.bellis");
    return program != nullptr && DrawPass(*program, input, output);
  }
  GLint MaskUnit() {
    GLint unit = -1;
    glGetUniformiv(program->GetId(), program->GetUniformLocation("u_mask"), &unit);
    return unit;
  }

  ShaderProgram* program = nullptr;
};

TEST_F(RenderTest, ChainRunsEnabledStepsInKeyOrder) {
  std::vector<int> order;
  auto chain = RenderChainComponent::Create(&engine_);
  std::vector<SharedRef<MirrorStep>> steps;
  for (int key : {30, 10, 20, 10}) {
    steps.push_back(MakeRef<MirrorStep>(&engine_, &order, static_cast<int>(steps.size())));
    chain->AddStep(steps.back(), key);
  }
  const Picture input = Gradient(16, 8);
  // Four mirrors give the picture back; with one disabled it comes out mirrored.
  EXPECT_EQ(MaxDifference(RunStep(*chain, input), input), 0);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2, 0}));
  order.clear();
  steps[2]->SetEnabled(false);
  EXPECT_EQ(MaxDifference(RunStep(*chain, input), Mirrored(input)), 0);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 0}));

  chain->RemoveStep(10);
  ASSERT_EQ(chain->GetSteps().size(), 2u);
  EXPECT_EQ(chain->FindStep<MirrorStep>(), chain->GetSteps()[0]);
  EXPECT_EQ(chain->FindStep(SpriteComponent::GetTypeId())->step_key, 20);
}

// The steps draw in the texels of the destination that the last one draws into: into a BGRA one,
// BGRA too, so that a step that copies its input into it may blit.
TEST_F(RenderTest, ChainStepsDrawInTheTexelsOfTheirDestination) {
  if (!engine_.GetGLDevice()->CanStoreBgra()) GTEST_SKIP() << "no BGRA texels here";
  const Picture input = Gradient(16, 8);
  struct Case {
    int kind;
    PixelFormat format;
  } cases[] = {{RHIDevice::kRenderTargetColor, PixelFormat::kRgba8},
               {RHIDevice::kRenderTargetBgra, PixelFormat::kBgra8},
               {RHIDevice::kRenderTargetColor, PixelFormat::kRgba8}};
  auto chain = RenderChainComponent::Create(&engine_);
  std::vector<PixelFormat> formats;
  for (int key : {10, 20, 30}) chain->AddStep(MakeRef<FormatStep>(&engine_, &formats), key);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    formats.clear();
    auto destination = engine_.GetDevice()->CreateRenderTarget(SSize{16, 8}, c.kind);
    ASSERT_TRUE(destination);
    ASSERT_EQ(destination->GetTexture()->GetFormat(), c.format);
    ASSERT_TRUE(chain->RenderStep(Upload(input), *destination));
    EXPECT_EQ(formats, std::vector<PixelFormat>(3, c.format));
    EXPECT_EQ(MaxDifference(Read(*destination), Mirrored(input)), 0);
  }
}

// Lookup tables map red, green and blue by their own tables whichever order the texels keep them
// in, alpha as it is.
TEST_F(RenderTest, MapPictureMapsEachChannelByItsTableInRgbaAndBgraTexels) {
  MapStep::ChannelTables tables;
  for (int v = 0; v < 256; ++v) {
    tables[0][v] = static_cast<uint8_t>(255 - v);
    tables[1][v] = static_cast<uint8_t>(v / 2);
    tables[2][v] = static_cast<uint8_t>(std::min(255, v + 40));
  }
  Picture input = Gradient(12, 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 12; ++x) {
      input.at(x, y)[2] = static_cast<uint8_t>(20 * x);
      input.at(x, y)[3] = static_cast<uint8_t>(255 - 10 * y);
    }
  Picture expected = input;
  for (size_t i = 0; i < expected.rgba.size(); i += 4)
    for (int c = 0; c < 3; ++c) expected.rgba[i + c] = tables[c][expected.rgba[i + c]];
  const bool bgra = StoresAndReadsBgra();
  auto step = MakeRef<MapStep>(&engine_);
  for (const TexelOrder& c : kTexelOrders) {
    SCOPED_TRACE(static_cast<int>(c.format));
    if (c.format == PixelFormat::kBgra8 && !bgra) continue;
    auto descriptor = RHITextureDescriptor::Create(&engine_, c.format, SSize{12, 6});
    const Picture bytes = c.format == PixelFormat::kBgra8 ? Swapped(input) : input;
    auto texture = engine_.GetDevice()->CreateTexture2DFromData(*descriptor, bytes.rgba.data());
    auto target = engine_.GetDevice()->CreateRenderTarget(SSize{12, 6}, c.kind);
    ASSERT_TRUE(texture && target);
    ASSERT_TRUE(step->MapPicture(texture, *target, tables));
    EXPECT_EQ(MaxDifference(Read(*target), expected), 0);
  }
}

// A step that maps its input through tables by MapPicture where it can and draws it through
// them otherwise, noting which it did; it may draw straight into its chain's destination.
class TableStep : public RenderComponent {
 public:
  TableStep(const ChannelTables& tables, std::vector<bool>* mapped)
      : tables_(tables), mapped_(mapped) {}
  bool DrawsThroughOutputPass() const override { return true; }
  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override {
    const bool mapped = MapPicture(input, output, tables_);
    mapped_->push_back(mapped);
    return mapped;
  }

 private:
  ChannelTables tables_;
  std::vector<bool>* mapped_;
};

// A picture of every size with distinct texels, alpha too.
Picture Speckled(int width, int height) {
  Picture p = Picture::Filled(width, height, {0, 0, 0, 255});
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* t = p.at(x, y);
      t[0] = static_cast<uint8_t>(37 * x + 11 * y);
      t[1] = static_cast<uint8_t>(5 * x + 71 * y + 3);
      t[2] = static_cast<uint8_t>(101 * x + 13 * y + 7);
      t[3] = static_cast<uint8_t>(255 - 3 * x - y);
    }
  return p;
}

MapStep::ChannelTables SkewedTables() {
  MapStep::ChannelTables tables;
  for (int v = 0; v < 256; ++v) {
    tables[0][v] = static_cast<uint8_t>(255 - v);
    tables[1][v] = static_cast<uint8_t>(v / 2);
    tables[2][v] = static_cast<uint8_t>(std::min(255, v + 40));
  }
  return tables;
}

Picture Mapped(const Picture& in, const MapStep::ChannelTables& tables) {
  Picture out = in;
  for (size_t i = 0; i < out.rgba.size(); i += 4)
    for (int c = 0; c < 3; ++c) out.rgba[i + c] = tables[c][out.rgba[i + c]];
  return out;
}

// Rows of one texel, odd widths, a width whose rows are no multiple of eight bytes: every texel
// mapped, none shifted by a row's length, in RGBA and BGRA texels alike.
TEST_F(RenderTest, MapPictureMapsPicturesOfAnySize) {
  const MapStep::ChannelTables tables = SkewedTables();
  const bool bgra = StoresAndReadsBgra();
  auto step = MakeRef<MapStep>(&engine_);
  for (const SSize size : {SSize{1, 1}, SSize{1, 9}, SSize{13, 7}, SSize{3, 11}, SSize{257, 3}}) {
    for (const PixelFormat format : {PixelFormat::kRgba8, PixelFormat::kBgra8}) {
      SCOPED_TRACE(testing::Message()
                   << size.width << " x " << size.height << " format " << static_cast<int>(format));
      if (format == PixelFormat::kBgra8 && !bgra) continue;
      const Picture input = Speckled(size.width, size.height);
      auto descriptor = RHITextureDescriptor::Create(&engine_, format, size);
      const Picture bytes = format == PixelFormat::kBgra8 ? Swapped(input) : input;
      auto texture = engine_.GetDevice()->CreateTexture2DFromData(*descriptor, bytes.rgba.data());
      auto target = engine_.GetDevice()->CreateRenderTarget(
          size, format == PixelFormat::kBgra8 ? RHIDevice::kRenderTargetBgra
                                              : RHIDevice::kRenderTargetColor);
      ASSERT_TRUE(texture && target);
      ASSERT_TRUE(step->MapPicture(texture, *target, tables));
      EXPECT_EQ(MaxDifference(Read(*target), Mapped(input, tables)), 0);
    }
  }
}

// Boxes that a step draws over, for a picture of `width` x `height`: none, one inside, two that
// overlap, two past the edges, an empty one and one over all of it.
struct BoxCase {
  const char* name;
  std::vector<PixelBox> boxes;
};
std::vector<BoxCase> BoxCases(int width, int height) {
  return {{"none", {}},
          {"one inside", {{3, 1, 7, 4}}},
          {"two overlapping", {{1, 0, 5, 3}, {4, 2, 9, 6}}},
          {"past the edges", {{-4, -2, 3, 2}, {10, 4, 20, 9}}},
          {"empty", {{5, 2, 5, 4}}},
          {"all of it", {{0, 0, width, height}}}};
}

// The boxes that a caller draws over right after are left as they were read, and every texel
// round them is mapped, in both texel orders: one box, two that overlap, one that reaches past
// the picture's edges, one empty, and one over all of it.
TEST_F(RenderTest, MapPictureLeavesTheBoxesDrawnOverAsTheyWereRead) {
  constexpr int kWidth = 12;
  constexpr int kHeight = 6;
  MapStep::ChannelTables tables;
  for (int v = 0; v < 256; ++v) {
    tables[0][v] = static_cast<uint8_t>(255 - v);
    tables[1][v] = static_cast<uint8_t>(v / 2 + 1);
    tables[2][v] = static_cast<uint8_t>(std::min(255, v + 40));
  }
  Picture input = Gradient(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) input.at(x, y)[2] = static_cast<uint8_t>(20 * x + y);
  const auto box_cases = BoxCases(kWidth, kHeight);
  const bool bgra = StoresAndReadsBgra();
  auto step = MakeRef<MapStep>(&engine_);
  for (const TexelOrder& c : kTexelOrders) {
    if (c.format == PixelFormat::kBgra8 && !bgra) continue;
    auto descriptor = RHITextureDescriptor::Create(&engine_, c.format, SSize{kWidth, kHeight});
    const Picture bytes = c.format == PixelFormat::kBgra8 ? Swapped(input) : input;
    auto texture = engine_.GetDevice()->CreateTexture2DFromData(*descriptor, bytes.rgba.data());
    auto target = engine_.GetDevice()->CreateRenderTarget(SSize{kWidth, kHeight}, c.kind);
    ASSERT_TRUE(texture && target);
    for (const auto& [name, boxes] : box_cases) {
      SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(c.format) << ", " << name);
      Picture expected = input;
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          const bool drawn_over = std::ranges::any_of(boxes, [&](const PixelBox& b) {
            return b.x0 <= x && x < b.x1 && b.y0 <= y && y < b.y1;
          });
          if (drawn_over) continue;
          for (int channel = 0; channel < 3; ++channel)
            expected.at(x, y)[channel] = tables[channel][input.at(x, y)[channel]];
        }
      ASSERT_TRUE(step->MapPicture(texture, *target, tables, boxes));
      EXPECT_EQ(MaxDifference(Read(*target), expected), 0);
    }
  }
}

// A copy leaves out the boxes that its caller draws over right after: round them every texel is
// the input's, under them the output keeps what it held, in both texel orders and for the same
// boxes as the mapping's.
TEST_F(RenderTest, CopyPictureLeavesOutTheBoxesDrawnOver) {
  constexpr int kWidth = 12;
  constexpr int kHeight = 6;
  Picture input = Gradient(kWidth, kHeight);
  Picture held = Gradient(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      input.at(x, y)[2] = static_cast<uint8_t>(20 * x + y);
      for (int channel = 0; channel < 4; ++channel)
        held.at(x, y)[channel] = static_cast<uint8_t>(250 - input.at(x, y)[channel]);
    }
  const auto box_cases = BoxCases(kWidth, kHeight);
  const bool bgra = StoresAndReadsBgra();
  auto step = MakeRef<MapStep>(&engine_);
  for (const TexelOrder& c : kTexelOrders) {
    if (c.format == PixelFormat::kBgra8 && !bgra) continue;
    auto descriptor = RHITextureDescriptor::Create(&engine_, c.format, SSize{kWidth, kHeight});
    const bool swapped = c.format == PixelFormat::kBgra8;
    const Picture bytes = swapped ? Swapped(input) : input;
    auto texture = engine_.GetDevice()->CreateTexture2DFromData(*descriptor, bytes.rgba.data());
    auto target = engine_.GetDevice()->CreateRenderTarget(SSize{kWidth, kHeight}, c.kind);
    ASSERT_TRUE(texture && target);
    for (const auto& [name, boxes] : box_cases) {
      SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(c.format) << ", " << name);
      ASSERT_TRUE(target->GetTexture()->Upload((swapped ? Swapped(held) : held).rgba.data(), 0));
      Picture expected = input;
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          if (std::ranges::any_of(boxes, [&](const PixelBox& b) {
                return b.x0 <= x && x < b.x1 && b.y0 <= y && y < b.y1;
              })) {
            for (int channel = 0; channel < 4; ++channel)
              expected.at(x, y)[channel] = held.at(x, y)[channel];
          }
        }
      ASSERT_TRUE(step->CopyPicture(texture, *target, boxes));
      EXPECT_EQ(MaxDifference(Read(*target), expected), 0);
    }
  }
}

// One chain drawn into BGRA and RGBA destinations in turn and at a new size between them: each
// run's targets take the destination's texels and size, the mapping step maps in memory on
// each, and every picture is the mirrored input through the tables.
TEST_F(RenderTest, ChainMapsIntoDestinationsOfEitherTexelsAndSizeInTurn) {
  const bool bgra = StoresAndReadsBgra();
  if (!bgra) GTEST_SKIP() << "no BGRA texels here";
  const MapStep::ChannelTables tables = SkewedTables();
  std::vector<PixelFormat> formats;
  std::vector<bool> mapped;
  auto chain = RenderChainComponent::Create(&engine_);
  chain->AddStep(MakeRef<FormatStep>(&engine_, &formats), 10);
  chain->AddStep(MakeRef<TableStep>(&engine_, tables, &mapped), 20);
  struct Case {
    int kind;
    SSize size;
  } cases[] = {{RHIDevice::kRenderTargetBgra, {16, 8}}, {RHIDevice::kRenderTargetColor, {16, 8}},
               {RHIDevice::kRenderTargetBgra, {13, 7}}, {RHIDevice::kRenderTargetBgra, {13, 7}},
               {RHIDevice::kRenderTargetColor, {5, 3}}, {RHIDevice::kRenderTargetBgra, {16, 8}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << ": " << c.size.width << " x " << c.size.height);
    formats.clear();
    mapped.clear();
    const Picture input = Speckled(c.size.width, c.size.height);
    auto destination = engine_.GetDevice()->CreateRenderTarget(c.size, c.kind);
    ASSERT_TRUE(destination);
    ASSERT_TRUE(chain->RenderStep(Upload(input), *destination));
    const PixelFormat format = destination->GetTexture()->GetFormat();
    EXPECT_EQ(formats, std::vector<PixelFormat>{format});
    EXPECT_EQ(mapped, std::vector<bool>{true});
    EXPECT_EQ(MaxDifference(Read(*destination), Mapped(Mirrored(input), tables)), 0);
  }
}

TEST_F(RenderTest, ChainWithoutStepsPassesItsInputAndRefusesNullSteps) {
  std::vector<std::string> lines;
  SetLogSink([&](LogLevel, const std::string& line) { lines.push_back(line); });
  auto chain = RenderChainComponent::Create(&engine_);
  chain->AddStep(nullptr, 5);
  SetLogSink({});
  EXPECT_TRUE(chain->GetSteps().empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Assert failed: invalid step"), std::string::npos);
  const Picture input = Gradient(8, 8);
  EXPECT_EQ(MaxDifference(RunStep(*chain, input), input), 0);
}

// Drawn onto a viewport of its own size the chain's picture comes out unchanged; stretched over a
// larger one it is still filtered, not blown up into blocks.
TEST_F(RenderTest, ChainDrawsTexelForTexelOnlyWhenNotScaled) {
  Picture stripes = Picture::Filled(4, 2, {0, 0, 0, 255});
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; x += 2) std::fill_n(stripes.at(x, y), 3, uint8_t{255});
  auto chain = RenderChainComponent::Create(&engine_);
  chain->SetInputTextureAutoSize(Upload(stripes), false);
  chain->SetRect(Rect{0, 0, 4, 2}, true);
  const RenderContext context{Mat4::Ortho(0, 4, 0, 2, -1, 1)};
  for (int width : {4, 8}) {
    SCOPED_TRACE(width);
    auto target = Target(width, 2);
    ASSERT_TRUE(target->Bind());
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    chain->Render(context);
    const Picture drawn = Read(*target);
    if (width == 4) {
      EXPECT_EQ(MaxDifference(drawn, stripes), 0);
      continue;
    }
    int between = 0;
    for (int x = 0; x < width; ++x) between += drawn.at(x, 0)[0] > 0 && drawn.at(x, 0)[0] < 255;
    EXPECT_GT(between, 0);
  }
}

// A node's target is cleared before its subtree draws unless the first layer writes every pixel:
// a chain without blending over the whole viewport at full opacity replaces what the target held,
// alpha and all; a smaller, blended or faded one shows the transparent black under it.
TEST_F(RenderTest, TargetIsClearedUnlessItsFirstLayerWritesEveryPixel) {
  const Picture picture = Picture::Filled(4, 2, {200, 100, 50, 128});
  const struct {
    const char* name;
    Rect rect;
    bool blend;
    uint8_t opacity;
    bool covers;
  } cases[] = {
      {"whole", {0, 0, 4, 2}, false, 255, true},
      {"half", {0, 0, 2, 2}, false, 255, false},
      {"blended", {0, 0, 4, 2}, true, 255, false},
      {"faded", {0, 0, 4, 2}, false, 128, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = Target(4, 2);
    auto root = MakeRef<Node>(&engine_);
    auto render_to = MakeRef<RenderToComponent>(&engine_);
    render_to->SetRenderTarget(target);
    root->AddComponent(render_to);
    auto layer = MakeRef<Node>(&engine_);
    layer->opacity = c.opacity;
    root->AddChild(layer);
    auto chain = RenderChainComponent::Create(&engine_);
    chain->SetInputTextureAutoSize(Upload(picture), false);
    chain->SetRect(c.rect, true);
    chain->SetBlendEnabled(c.blend);
    layer->AddComponent(chain);
    const Mat4 matrix = Mat4::Ortho(0, 4, 0, 2, -1, 1);
    EXPECT_EQ(chain->CoversViewport(RenderContext{matrix, c.opacity / 255.0f}), c.covers);
    // What an earlier frame left.
    ASSERT_TRUE(target->Bind());
    glClearColor(0, 1, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    root->Render(matrix);
    const Picture drawn = Read(*target);
    if (c.covers) {
      EXPECT_EQ(drawn.rgba, picture.rgba);
      continue;
    }
    // No green of the earlier frame anywhere.
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 4; ++x) EXPECT_NE(drawn.at(x, y)[1], 255) << x << "," << y;
    }
    if (c.rect.width == 2) {
      EXPECT_EQ(std::vector<uint8_t>(drawn.at(2, 0), drawn.at(2, 0) + 4),
                (std::vector<uint8_t>{0, 0, 0, 0}));
    }
  }
}

// A software renderer compiles a program again for every format of texture that a sampler meets,
// so a sampler left without a texture must not read whatever another pass left on its old unit.
TEST_F(RenderTest, ASamplerWithoutItsTextureReadsTheInputsUnit) {
  auto step = MakeRef<MaskedStep>(&engine_);
  const Picture input = Gradient(8, 6);
  step->SetUniformTexture("u_mask", Upload(Picture::Filled(8, 6, {0, 0, 0, 255})));
  EXPECT_EQ(MaxDifference(RunStep(*step, input), input), 0);
  ASSERT_NE(step->program, nullptr);
  EXPECT_EQ(step->MaskUnit(), 1);

  step->SetUniformTexture("u_mask", nullptr);
  RunStep(*step, input);
  EXPECT_EQ(step->MaskUnit(), 0);
  step->SetUniformTexture("u_mask", Upload(Picture::Filled(8, 6, {255, 0, 0, 255})));
  // The mask cuts the sprite out wholly.
  const Picture out = RunStep(*step, input);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(out.at(x, y)[3], 0) << x << ", " << y;
  EXPECT_EQ(step->MaskUnit(), 1);
}

TEST_F(RenderTest, SpriteRectFollowsTextureUnlessFixedAndFlagsFlip) {
  auto sprite = SpriteComponent::Create(&engine_);
  sprite->SetInputTexture(Upload(Picture::Filled(6, 4, {1, 2, 3, 4})));
  EXPECT_EQ(sprite->GetRect(), (Rect{0, 0, 6, 4}));
  sprite->SetRect({1, 1, 2, 2}, true);
  sprite->SetInputTexture(Upload(Picture::Filled(8, 8, {1, 2, 3, 4})));
  EXPECT_EQ(sprite->GetRect(), (Rect{1, 1, 2, 2}));
  sprite->SetInputTextureAutoSize(sprite->GetInputTexture(), true);
  EXPECT_EQ(sprite->GetRect(), (Rect{0, 0, 8, 8}));

  sprite->SetFlags(SpriteComponent::kFlipX | SpriteComponent::kFlipY);
  const Picture input = Gradient(8, 6);
  const Picture out = RunStep(*sprite, input);
  EXPECT_EQ(MaxDifference(out, input), 255);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(out.at(x, y)[0], input.at(7 - x, 5 - y)[0]);
  sprite->SetFlipX(false);
  sprite->SetFlipY(false);
  EXPECT_EQ(sprite->GetFlags(), 0);
  EXPECT_EQ(MaxDifference(RunStep(*sprite, input), input), 0);
}

TEST_F(RenderTest, ImageBlendsOverTheFrameByItsType) {
  nexo::test::TempDir dir;
  const std::string path = (dir.path() / "half.png").string();
  // Grey 128 at half opacity.
  const Picture picture = Picture::Filled(4, 4, {128, 128, 128, 128});
  ASSERT_TRUE(WritePng(path, picture.rgba.data(), 4, 4));
  struct Case {
    ImageBlendType type;
    int expected;                                 // Over a frame of 200.
  } cases[] = {{ImageBlendType::kNormal, 164},    // 128 x 0.5 + 200 x 0.5
               {ImageBlendType::kMultiply, 150},  // 200 x (0.5 + 0.5 x 128 / 255)
               {ImageBlendType::kScreen, 214},    // 255 - (255 - 64) x (255 - 200) / 255
               {ImageBlendType::kAdd, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    auto image = ImageComponent::Create(&engine_);
    image->SetImagePath(path);
    image->SetBlendType(static_cast<int>(c.type), 0);
    EXPECT_TRUE(image->IsPipelineDirty());
    auto target = Target(4, 4);
    ASSERT_TRUE(target->Bind());
    glClearColor(200 / 255.0f, 200 / 255.0f, 200 / 255.0f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    image->Render({Mat4::Ortho(0, 4, 0, 4, -1, 1), 1.0f});
    EXPECT_FALSE(image->IsPipelineDirty());
    const Picture out = Read(*target);
    EXPECT_NEAR(out.at(1, 1)[0], c.expected, 2);
  }
  // A missing picture draws nothing.
  auto missing = ImageComponent::Create(&engine_);
  missing->SetImagePath((dir.path() / "none.png").string());
  missing->Render({Mat4::Identity(), 1.0f});
  EXPECT_FALSE(missing->GetInputTexture());
}

}  // namespace
}  // namespace bellis
