/*
 * Drives the plugin as a host application would: create it through the factory, set options, Init,
 * Process frames, Uninit, and release it. A fake host records every report and log line, and the
 * tests read those records to see what the plugin did. Frames are small grey buffers, so a changed
 * picture shows as a changed byte. The plugin logs on its last release, so each host is declared
 * before its plugin and outlives it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "nexo/effects/bellis_4rtc_plugin_imp.h"
#include "nexo/effects/bellis_engine.h"

namespace ZorvRTCPlugin {
namespace {

using bellis::BellisEngine;
using bellis::BXPixelBuffer;

// A host of our own: it keeps what its plugins report and log.
class FakeHost : public PluginManagerInterface {
 public:
  // Keeps the length as it was passed, beside the text cut to it, so that a wrong length can be
  // told later.
  struct Line {
    int32_t level;
    std::string text;
    int32_t length;
  };

  // The count is constant because the fake lives on the test's stack and is never deleted through
  // its references.
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  int32_t Report(int32_t code, const char* value) override {
    reports.emplace_back(code, value);
    return 0;
  }
  const char* GetHostVersion() override { return "fake"; }
  int32_t GetPluginCount() override { return 0; }
  PluginInterface* FindPlugin(const char*) override { return nullptr; }
  int32_t RemovePlugin(PluginInterface*) override { return 0; }
  void Log(int32_t level, const char* text, int32_t length) override {
    lines.push_back({level, std::string(text, length), length});
  }

  // Counts lines, not occurrences: a line that holds the text twice adds one.
  int Count(const std::string& text) const {
    int count = 0;
    for (const Line& line : lines) count += line.text.find(text) != std::string::npos;
    return count;
  }

  std::vector<std::pair<int32_t, std::string>> reports;
  std::vector<Line> lines;
};

// Owns the one reference of a plugin object.
struct PluginDeleter {
  // The object deletes itself when its count reaches zero, so a plain `delete` would bypass the
  // counting.
  void operator()(Bellis4RTCPluginImp* plugin) const { plugin->Release(); }
};
using PluginPtr = std::unique_ptr<Bellis4RTCPluginImp, PluginDeleter>;

// The upper 16 bits are the plugin type and the lower 16 the subtype: 0x00010002 reads back as
// type 1, subtype 2.
constexpr int32_t kPixelBufferType = 0x00010001;
constexpr int32_t kRawType = 0x00010002;

// A BGRA buffer of a mid grey.
std::shared_ptr<BXPixelBuffer> Grey(int width, int height) {
  auto buffer = BXPixelBuffer::create(bellis::BXPixelFormatBGRA, width, height);
  for (int row = 0; row < height; ++row) {
    // Rows are found by stride, which may be larger than width * 4.
    uint8_t* pixels = buffer->data() + static_cast<size_t>(row) * buffer->stride();
    for (int x = 0; x < width; ++x) {
      pixels[x * 4 + 0] = pixels[x * 4 + 1] = pixels[x * 4 + 2] = 110;
      pixels[x * 4 + 3] = 255;
    }
  }
  return buffer;
}

// The frame only borrows the buffer, so the caller keeps its shared pointer alive while the frame
// is in use. A null buffer gives a frame of size 0 by 0.
VideoFrame FrameOf(BXPixelBuffer* buffer, int32_t data_type = kDataTypePixelBuffer) {
  VideoFrame frame;
  frame.pixel_buffer = buffer;
  frame.width = buffer != nullptr ? buffer->width() : 0;
  frame.height = buffer != nullptr ? buffer->height() : 0;
  frame.data_type = data_type;
  return frame;
}

TEST(HostPlugin, FactoryTakesOnlyItsTypesAndNames) {
  FakeHost host;
  const struct {
    const char* name;
    int32_t type;
    bool host;
  } refused[] = {
      {"Bellis4RTCPluginImp", 0x00010003, true},
      {"Bellis4RTCPluginImp", 0x00020001, true},
      {"Bellis4RTCPluginImp", 0x00010000, true},
      {"Bellis4RTCPlugin", kPixelBufferType, true},
      {"bellis4RTCPluginImp", kPixelBufferType, true},
      {nullptr, kPixelBufferType, true},
      {"Bellis4RTCPluginImp", kPixelBufferType, false},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(testing::Message() << (c.name ? c.name : "null") << " " << c.type);
    EXPECT_EQ(Bellis4RTCPluginImp::Create(c.name, c.type, c.host ? &host : nullptr), nullptr);
  }
  // A refusal is silent: the host hears of a plugin only once it has been made.
  EXPECT_TRUE(host.lines.empty());
  EXPECT_TRUE(host.reports.empty());

  const struct {
    const char* name;
    int32_t type;
    uint16_t sub_type;
    int32_t data_type;
    int32_t mode;
  } made[] = {{"Bellis4RTCPluginImp", kRawType, 2, 1, 5},
              {"Bellis4RTCPluginImp.second", kPixelBufferType, 1, 7, 4}};
  for (const auto& c : made) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case, so that its first report and first line belong to this plugin.
    FakeHost maker;
    PluginPtr plugin(Bellis4RTCPluginImp::Create(c.name, c.type, &maker));
    ASSERT_TRUE(plugin);
    EXPECT_STREQ(plugin->GetName(), c.name);
    EXPECT_STREQ(plugin->GetInstanceName(), c.name);
    EXPECT_EQ(plugin->GetPluginType(), 1);
    EXPECT_EQ(plugin->GetSubType(), c.sub_type);
    EXPECT_EQ(plugin->GetDataTypeCode(), c.data_type);
    EXPECT_EQ(plugin->GetModeCode(), c.mode);
    EXPECT_EQ(std::string(plugin->GetVersion()), BellisEngine::getVersion());
    ASSERT_EQ(maker.reports.size(), 1u);
    EXPECT_EQ(maker.reports[0], (std::pair<int32_t, std::string>{8194, "1"}));
    EXPECT_EQ(maker.Count(std::string("create ") + c.name + " " + std::to_string(c.type)), 1);
    EXPECT_EQ(maker.lines[0].level, 2);
  }

  // A long name is kept as its first 127 bytes.
  const std::string long_name = std::string("Bellis4RTCPluginImp") + std::string(200, 'x');
  PluginPtr plugin(Bellis4RTCPluginImp::Create(long_name.c_str(), kRawType, &host));
  ASSERT_TRUE(plugin);
  // The name has 19 + 200 = 219 characters, so the kept part is the prefix and 108 of the x's.
  EXPECT_EQ(std::string(plugin->GetName()), long_name.substr(0, 127));
  // Every line hands over its own length.
  for (const FakeHost::Line& line : host.lines) {
    // strlen stops at the first NUL, so a length that counted the terminator would differ by one.
    EXPECT_EQ(static_cast<size_t>(line.length), std::strlen(line.text.c_str()));
  }
}

TEST(HostPlugin, OptionsAndReferences) {
  FakeHost host;
  PluginPtr plugin(Bellis4RTCPluginImp::Create("Bellis4RTCPluginImp", kRawType, &host));
  ASSERT_TRUE(plugin);
  const struct {
    int32_t key;
    const char* value;
    // Key 1 takes "0" and "3" but neither "4" nor "-1", keys 0 and 2 are refused, and key 3 sets
    // the delay.
    int32_t result;
  } options[] = {{1, "0", 0},  {1, "3", 0},  {1, "4", -1}, {1, "-1", -1},
                 {2, "1", -1}, {0, "0", -1}, {3, "20", 0}};
  for (const auto& c : options) {
    SCOPED_TRACE(testing::Message() << c.key << "=" << c.value);
    EXPECT_EQ(plugin->SetOption(c.key, c.value), c.result);
  }
  EXPECT_EQ(plugin->GetDelay(), 20);

  // Creation leaves one reference, so this one is the second.
  EXPECT_EQ(plugin->AddRef(), 2);
  EXPECT_EQ(plugin->Release(), 1);
  // The last release deletes the object, which says so.
  EXPECT_EQ(plugin.release()->Release(), 0);
  EXPECT_EQ(host.Count("destroy " + std::to_string(kRawType)), 1);
}

TEST(HostPlugin, UnconfiguredEngineLetsFramesThrough) {
  FakeHost host;
  PluginPtr plugin(Bellis4RTCPluginImp::Create("Bellis4RTCPluginImp", kPixelBufferType, &host));
  ASSERT_TRUE(plugin);
  // Starts as a non-null pointer so that the check below proves a failed GetEngine clears it.
  void* engine = &host;
  EXPECT_EQ(plugin->GetEngine(0, &engine), -1);
  EXPECT_EQ(engine, nullptr);

  EXPECT_EQ(plugin->Init(nullptr), 0);
  ASSERT_EQ(host.Count("plugin Imp init"), 1);
  // "plugin Imp init" has 15 characters, and it is the last line that Init logs.
  EXPECT_EQ(host.lines.back().length, 15);
  EXPECT_EQ(plugin->GetEngine(0, &engine), 0);
  EXPECT_NE(engine, nullptr);

  // Every frame waits the configured delay first.
  std::vector<std::chrono::microseconds> pauses;
  // Replaces the real sleep, so the test records the pauses without spending them.
  plugin->SetSleepForTesting([&](std::chrono::microseconds pause) { pauses.push_back(pause); });
  ASSERT_EQ(plugin->SetOption(3, "20"), 0);

  auto buffer = Grey(16, 8);
  VideoFrame frame = FrameOf(buffer.get());
  EXPECT_EQ(plugin->Process(&frame), 0);
  EXPECT_EQ(plugin->Process(&frame), 0);
  EXPECT_EQ(buffer->data()[0], 110);
  EXPECT_EQ(plugin->GetFrameCount(), 2);
  // Two frames of the same kind and size log their format once.
  EXPECT_EQ(host.Count("data type:7 width:16 height:8"), 1);
  EXPECT_EQ(pauses, (std::vector<std::chrono::microseconds>(2, std::chrono::milliseconds(20))));

  // Frames of another kind, or without a buffer, are counted and left alone.
  VideoFrame raw = FrameOf(buffer.get(), kDataTypeRaw);
  VideoFrame empty = FrameOf(nullptr);
  EXPECT_EQ(plugin->Process(&raw), 0);
  EXPECT_EQ(plugin->Process(&empty), 0);
  EXPECT_EQ(plugin->Process(nullptr), -1);
  // The raw and the empty frame raise the count from 2 to 4; the null pointer is an error and is
  // not counted.
  EXPECT_EQ(plugin->GetFrameCount(), 4);

  // Uninit drops the engine; Init makes a new one and starts counting again.
  EXPECT_EQ(plugin->Uninit(), 0);
  EXPECT_EQ(plugin->GetEngine(0, &engine), -1);
  EXPECT_EQ(plugin->Init(nullptr), 0);
  EXPECT_EQ(plugin->GetFrameCount(), 0);
  EXPECT_EQ(plugin->Process(&frame), 0);
  // The new Init also forgets the format seen before, so the same frame is logged a second time.
  EXPECT_EQ(host.Count("data type:7 width:16 height:8"), 2);
  EXPECT_EQ(plugin->Uninit(), 0);
}

TEST(HostPlugin, ConfiguredEngineProcessesInPlace) {
  FakeHost host;
  // The host's way in: the class interface, which remembers the object it made last.
  ::Bellis4RTCPluginImp entry;
  EXPECT_EQ(entry.GetZorvRTCPluginInterface("Other", kPixelBufferType, &host), nullptr);
  PluginInterface* made =
      entry.GetZorvRTCPluginInterface("Bellis4RTCPluginImp", kPixelBufferType, &host);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(entry.pluginInterface(), made);
  // Takes over the one reference of the new object. The unqualified name means the class in this
  // namespace, not the global one that `entry` is made from.
  PluginPtr plugin(static_cast<Bellis4RTCPluginImp*>(made));

  ASSERT_EQ(plugin->Init(nullptr), 0);
  void* handle = nullptr;
  // Must follow Init, as there is no engine before it, and the handle is not to be used after
  // Uninit.
  ASSERT_EQ(plugin->GetEngine(0, &handle), 0);
  // The application configures the engine it reaches through the plugin and sets an effect: a
  // lookup that lifts the mid-tones.
  auto& engine = *static_cast<BellisEngine*>(handle);
  auto config = std::make_shared<bellis::BellisEngineConfigInfo>();
  // The root is the parent of the resource folder, whereas the lookup image below is given by its
  // full path.
  config->resRootPath = std::filesystem::path(NEXO_EFFECTS_RESOURCE_DIR).parent_path().string();
  config->enableStats = false;
  engine.updateConfigInfo(config);
  engine.setLutImagePath(std::string(NEXO_EFFECTS_RESOURCE_DIR) + "/lookups/zorv_white.png");
  engine.setBellisBeautyType(bellis::BellisBeautyTypeLut, true);
  engine.setBellisBeautyParams(bellis::BellisBeautyParamLutAlpha, 1.0f);

  auto buffer = Grey(32, 16);
  VideoFrame frame = FrameOf(buffer.get());
  EXPECT_EQ(plugin->Process(&frame), 0);
  EXPECT_EQ(plugin->GetFrameCount(), 1);
  // The picture was changed in the host's own buffer, every pixel alike.
  const uint8_t lifted = buffer->data()[1];
  // Index 1 is the green byte of the first BGRA pixel. It began at 110, and a margin of 4 keeps a
  // mere rounding difference from passing as the effect.
  EXPECT_GT(lifted, 110 + 4);
  const uint8_t* last = buffer->data() + 15 * buffer->stride() + 31 * 4;
  // The last pixel is at row 15, column 31, so 124 bytes into its row. Comparing it with the first
  // shows that the effect reached the far corner, give or take 1 for rounding.
  EXPECT_NEAR(last[1], lifted, 1);
  EXPECT_EQ(plugin->Uninit(), 0);
}

}  // namespace
}  // namespace ZorvRTCPlugin
