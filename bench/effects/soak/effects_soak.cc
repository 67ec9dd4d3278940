// effects_soak: a Y4M clip, looped, through the public engine for a long time while every effect
// switches on and off each second. It prints the resident memory after the first minute and at
// the end, both at the end of a second with the effects off (and once the allocator has returned
// its free pages), the heap in use and the big buffers in pages of their own beside it, and the
// live GL objects of the engine each time the effects have gone off again, so that a leak shows as
// a figure that keeps climbing.
//
//   effects_soak CLIP.y4m [--seconds 600] [--resources DIR]

#include <malloc.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "effects/base/image.h"
#include "effects/rhi/gl_object_count.h"
#include "nexo/effects/bellis_engine.h"
#include "os/page_memory.h"

namespace {

using bellis::BellisEngine;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBackgroundBlur = 1;
constexpr double kWarmUpSeconds = 60;

// The public beauty types that the soak switches, all at once.
constexpr int64_t kTypes[] = {
    bellis::BellisBeautyTypeSkinBuffing,    bellis::BellisBeautyTypeFaceBuffing,
    bellis::BellisBeautyTypeMakeup,         bellis::BellisBeautyTypeFaceShape,
    bellis::BellisBeautyTypeWhitening,      bellis::BellisBeautyTypeLut,
    bellis::BellisBeautyTypeBackground,     bellis::BellisBeautyTypeAutoFilter,
    bellis::BellisBeautyTypeBodyShape,      bellis::BellisBeautyTypeGesture,
    bellis::BellisBeautyTypeFaceExpression, bellis::BellisBeautyTypeHairRecolor,
    bellis::BellisBeautyTypeAutoFaceShape,  bellis::BellisBeautyTypeFaceDetect,
    bellis::BellisBeautyTypeBodyDetect,     bellis::BellisBeautyTypeMosaic,
};

// An I420 clip read frame by frame, from the start again at its end.
class LoopedClip {
 public:
  explicit LoopedClip(const std::string& path) : file_(path, std::ios::binary) {
    std::string header;
    if (!file_ || !std::getline(file_, header) || header.rfind("YUV4MPEG2", 0) != 0) {
      throw std::runtime_error(path + ": not a Y4M clip");
    }
    for (size_t at = header.find(' '); at != std::string::npos; at = header.find(' ', at + 1)) {
      if (header[at + 1] == 'W') width_ = std::atoi(header.c_str() + at + 2);
      if (header[at + 1] == 'H') height_ = std::atoi(header.c_str() + at + 2);
      if (header.compare(at + 1, 2, "C4") == 0 && header.compare(at + 1, 4, "C420") != 0) {
        throw std::runtime_error(path + ": only 4:2:0 clips");
      }
    }
    if (width_ <= 0 || height_ <= 0 || width_ % 2 != 0 || height_ % 2 != 0) {
      throw std::runtime_error(path + ": no even frame size in the header");
    }
    first_frame_ = file_.tellg();
    frame_.resize(static_cast<size_t>(width_) * height_ * 3 / 2);
  }
  int width() const { return width_; }
  int height() const { return height_; }

  const std::vector<uint8_t>& Next() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string tag;
      if (std::getline(file_, tag) && tag.rfind("FRAME", 0) == 0 &&
          file_.read(reinterpret_cast<char*>(frame_.data()),
                     static_cast<std::streamsize>(frame_.size()))) {
        return frame_;
      }
      file_.clear();
      file_.seekg(first_frame_);
    }
    throw std::runtime_error("the clip holds no whole frame");
  }

 private:
  std::ifstream file_;
  std::streampos first_frame_;
  int width_ = 0;
  int height_ = 0;
  std::vector<uint8_t> frame_;
};

void FillI420(const std::vector<uint8_t>& i420, int width, int height, bellis::BXPixelBuffer& to) {
  const uint8_t* plane = i420.data();
  for (int p = 0; p < 3; ++p) {
    const int w = p == 0 ? width : width / 2;
    const int h = p == 0 ? height : height / 2;
    for (int row = 0; row < h; ++row) {
      std::memcpy(to.data(p) + static_cast<size_t>(row) * to.stride(p),
                  plane + static_cast<size_t>(row) * w, w);
    }
    plane += static_cast<size_t>(w) * h;
  }
}

// What malloc has handed out and not had back, in its arenas and in mappings of their own.
double HeapMiB() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1 << 20);
}

// What the engine holds in big buffers of pages of their own, beside the heap.
double PagesMiB() { return static_cast<double>(os::MappedPageBytes()) / (1 << 20); }

// Resident kilobytes by mapping: the file mapped, "[heap]" and the like, or "anonymous".
std::map<std::string, long> ResidentByMapping() {
  std::map<std::string, long> resident;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  std::string mapping;
  while (std::getline(smaps, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // address perms offset device inode [path]
      std::istringstream fields(line);
      std::string skip;
      for (int i = 0; i < 5; ++i) fields >> skip;
      std::getline(fields >> std::ws, mapping);
      if (mapping.empty()) mapping = "anonymous";
    } else if (line.rfind("Rss:", 0) == 0) {
      resident[mapping] += std::atol(line.c_str() + 4);
    }
  }
  return resident;
}

// The mappings whose resident size changed most between the two readings.
void PrintGrowth(const std::map<std::string, long>& before,
                 const std::map<std::string, long>& after) {
  std::vector<std::pair<long, std::string>> changes;
  for (const auto& [mapping, kb] : after) {
    const auto found = before.find(mapping);
    const long change = kb - (found == before.end() ? 0 : found->second);
    if (change != 0) changes.emplace_back(change, mapping);
  }
  std::ranges::sort(changes, std::greater<>());
  for (size_t i = 0; i < changes.size() && i < 6; ++i) {
    std::printf("           %+7ld kB  %s\n", changes[i].first, changes[i].second.c_str());
  }
}

// Processor time of the whole process, every thread, in seconds.
double ProcessorSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// A sticker package and the pictures the effects draw, in a folder of their own.
struct Props {
  explicit Props(const std::filesystem::path& folder) : folder(folder) {
    std::filesystem::create_directories(folder / "hat");
    std::vector<uint8_t> rgba(64 * 64 * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
      rgba[i] = 200;
      rgba[i + 1] = static_cast<uint8_t>(i / 64);
      rgba[i + 2] = 40;
      rgba[i + 3] = 180;
    }
    picture = (folder / "background.png").string();
    package = (folder / "hat").string();
    if (!bellis::WritePng(picture, rgba.data(), 64, 64) ||
        !bellis::WritePng((folder / "hat" / "hat.png").string(), rgba.data(), 64, 64)) {
      throw std::runtime_error("cannot write the pictures under " + folder.string());
    }
    std::ofstream(folder / "hat" / "material.json")
        << R"({"type":"sticker","modules":[{"module":"Sticker","id":"hat","images":["hat.png"]}]})";
  }
  ~Props() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::filesystem::path folder;
  std::string picture;
  std::string package;
};

void SwitchOn(BellisEngine& engine, const Props& props, const std::string& lut) {
  for (int64_t type : kTypes) engine.setBellisBeautyType(type, true);
  engine.setBellisBeautyParams(bellis::BellisBeautyParamSkinSmoothing, 0.7f);
  engine.setBellisBeautyParams(bellis::BellisBeautyParamSharpening, 0.3f);
  engine.setBellisBeautyParams(bellis::BellisBeautyParamWhitening, 0.4f);
  engine.setBellisBeautyParams(bellis::BellisBeautyParamSkinRed, 0.2f);
  engine.setLutImagePath(lut);
  engine.setBellisBeautyParams(bellis::BellisBeautyParamLutAlpha, 0.8f);
  engine.setFaceShape(1, 0.5f);
  engine.setBodyShape(1, 0.5f);
  engine.setHairColorWithRed(0.6f, 0.2f, 0.3f);
  engine.setSegmentBackgroundProcessType(kBackgroundBlur);
  engine.setGreenScreen(props.picture, false, 0, true, 0);
  engine.setPureColorToBackground(props.picture, 0, 0.1f);
  engine.addMaterialWithPath(props.package);
  engine.showFaceDetectPoint(true);
}

void SwitchOff(BellisEngine& engine, const Props& props) {
  for (int64_t type : kTypes) engine.setBellisBeautyType(type, false);
  engine.setLutImagePath(std::nullopt);
  engine.setGreenScreen(std::nullopt, false, 0, true, 0);
  engine.setPureColorToBackground(std::nullopt, 0, 0);
  engine.removeMaterialWithPath(props.package);
  engine.resetAllMakeupType();
  engine.showFaceDetectPoint(false);
}

void PrintObjects(const char* when, double seconds) {
  const bellis::GLObjectCounts live = bellis::LiveGLObjects();
  std::printf(
      "%7.1f s  %-9s heap %.2f MiB, pages %.2f MiB, GL objects %lld (textures %lld, "
      "framebuffers %lld, programs %lld, buffers %lld, vertex arrays %lld)\n",
      seconds, when, HeapMiB(), PagesMiB(), static_cast<long long>(live.Total()),
      static_cast<long long>(live.textures), static_cast<long long>(live.framebuffers),
      static_cast<long long>(live.programs), static_cast<long long>(live.buffers),
      static_cast<long long>(live.vertex_arrays));
  std::fflush(stdout);
}

// The GL objects live after each switch-off, against those after the first.
struct SwitchOffTally {
  int64_t switches = 0;
  std::optional<bellis::GLObjectCounts> first;
  int64_t unlike_first = 0;

  void Count(double now) {
    ++switches;
    const bellis::GLObjectCounts live = bellis::LiveGLObjects();
    if (!first) {
      first = live;
    } else if (!(live == *first)) {
      ++unlike_first;
    }
    PrintObjects("off", now);
  }
};

// The process as it stood after the first minute, so that start-up work does not count.
struct WarmReading {
  double resident = 0;
  std::map<std::string, long> mappings;
  double processor = 0;
  int64_t frames = 0;

  static WarmReading Take(double now, int64_t frames) {
    WarmReading reading{ResidentMiB(), ResidentByMapping(), ProcessorSeconds(), frames};
    std::printf(
        "%7.1f s  resident %.2f MiB after the first minute, heap %.2f MiB, pages %.2f MiB\n", now,
        reading.resident, HeapMiB(), PagesMiB());
    std::fflush(stdout);
    return reading;
  }
};

// The engine on I420 buffers of the clip's size.
struct SoakEngine {
  SoakEngine(const std::string& resources, const LoopedClip& clip) {
    auto config = std::make_shared<bellis::BellisEngineConfigInfo>();
    config->resRootPath = resources;
    config->enableStats = false;
    engine = BellisEngine::initWithConfigInfo(config);
    in = BellisEngine::createPixelBuffer(bellis::BXPixelFormatI420, clip.width(), clip.height());
    out = BellisEngine::createPixelBuffer(bellis::BXPixelFormatI420, clip.width(), clip.height());
    if (!in || !out) throw std::runtime_error("no pixel buffer of the clip's size");
  }

  // The next picture of the clip through the engine; `index` names it in the error.
  void ProcessNext(LoopedClip& clip, int64_t index) {
    FillI420(clip.Next(), clip.width(), clip.height(), *in);
    bellis::BXPixelBufferData frame;
    frame.bufferIn = in;
    frame.bufferOut = out;
    const int64_t code = engine->processPixelBuffer(&frame);
    if (code != bellis::BellisProcessRendered && code != bellis::BellisProcessNothingRendered) {
      throw std::runtime_error("the engine refused frame " + std::to_string(index) + " with code " +
                               std::to_string(code));
    }
  }

  std::shared_ptr<BellisEngine> engine;
  bellis::BXPixelBufferRef in;
  bellis::BXPixelBufferRef out;
};

// The closing lines: memory at the end, the frame rate's cost, the growth by mapping, memory
// once the allocator has given back its free pages, the objects left after destruction, and
// the JSON summary.
void Report(SoakEngine& soak, double total, int64_t frames, const SwitchOffTally& offs,
            const std::optional<WarmReading>& warm, const std::function<double()>& elapsed) {
  const double end_resident = ResidentMiB();
  const double processor_ms_per_frame =
      warm && frames > warm->frames
          ? (ProcessorSeconds() - warm->processor) * 1000 /
                static_cast<double>(frames - warm->frames)
          : ProcessorSeconds() * 1000 / static_cast<double>(std::max<int64_t>(frames, 1));
  std::printf("%7.1f s  resident %.2f MiB at the end, heap %.2f MiB, pages %.2f MiB\n", total,
              end_resident, HeapMiB(), PagesMiB());
  std::printf("%7.1f s  %lld frames, processor time %.2f ms a frame\n", total,
              static_cast<long long>(frames), processor_ms_per_frame);
  if (warm) PrintGrowth(warm->mappings, ResidentByMapping());
  // What of the growth is free memory the allocator kept rather than memory still in use: the
  // same reading once the allocator has handed its free pages back.
  malloc_trim(0);
  std::printf("%7.1f s  resident %.2f MiB once free heap pages are returned\n", elapsed(),
              ResidentMiB());
  soak.engine->destroyEngine();
  PrintObjects("destroyed", elapsed());
  std::printf(
      "{\"seconds\": %.1f, \"frames\": %lld, \"switches_off\": %lld, "
      "\"off_counts_unlike_the_first\": %lld, \"resident_growth_mib\": %s, "
      "\"gl_objects_after_destroy\": %lld, \"processor_ms_per_frame\": %.2f}\n",
      total, static_cast<long long>(frames), static_cast<long long>(offs.switches),
      static_cast<long long>(offs.unlike_first),
      warm ? std::to_string(end_resident - warm->resident).c_str() : "null",
      static_cast<long long>(bellis::LiveGLObjects().Total()), processor_ms_per_frame);
}

// Every effect switches on and off each second while the clip runs through the engine.
int Run(const std::string& clip_path, double seconds, const std::string& resources) {
  LoopedClip clip(clip_path);
  Props props(std::filesystem::temp_directory_path() /
              ("effects_soak." + std::to_string(getpid())));
  const std::string lut = resources + "/bellis_res/lookups/zorv_white.png";
  SoakEngine soak(resources, clip);

  const Clock::time_point start = Clock::now();
  const std::function<double()> elapsed = [&] {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  bool on = false;
  bool count_after_frame = false;
  int64_t switched_at = -1;
  int64_t frames = 0;
  SwitchOffTally offs;
  std::optional<WarmReading> warm;
  // Both readings are taken where an off second ends and the effects would come on again, so
  // that they find the effects' memory handed back alike: the first after the first minute, the
  // last once the time is up.
  for (double now = 0;; now = elapsed()) {
    const auto second = static_cast<int64_t>(now);
    if (second != switched_at) {
      if (!on && now >= seconds) break;
      switched_at = second;
      on = !on;
      if (on && !warm && now >= kWarmUpSeconds) warm = WarmReading::Take(now, frames);
      if (on) {
        SwitchOn(*soak.engine, props, lut);
      } else {
        SwitchOff(*soak.engine, props);
        count_after_frame = true;
      }
    }
    soak.ProcessNext(clip, frames);
    ++frames;
    if (count_after_frame) {
      // The frame just run applied the switch-off.
      count_after_frame = false;
      offs.Count(now);
    }
  }
  Report(soak, elapsed(), frames, offs, warm, elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string clip;
  double seconds = 600;
  std::string resources = std::filesystem::path(NEXO_EFFECTS_RESOURCE_DIR).parent_path().string();
  CLI::App app("Runs a clip through the effects engine for a long time.", "effects_soak");
  app.add_option("CLIP", clip, "a Y4M clip, 4:2:0")->required();
  app.add_option("--seconds", seconds, "how long to run")->check(command_line::Positive());
  app.add_option("--resources", resources, "the folder that holds bellis_res");
  if (const std::optional<int> exit_code = command_line::ParseCommandLine(app, argc, argv)) {
    return *exit_code;
  }
  try {
    return Run(clip, seconds, resources);
  } catch (const std::exception& error) {
    std::cerr << "effects_soak: " << error.what() << "\n";
    return 1;
  }
}
