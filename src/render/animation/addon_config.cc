#include "render/animation/addon_config.h"

#include <rapidjson/document.h>
#include <rapidjson/filereadstream.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>
#include <vector>

#include "os/files.h"

namespace avcore {
namespace {

using Json = rapidjson::Value;

// Keeps every number within what the types below can hold.
constexpr double kLargestNumber = 1e9;

const Json* Member(const Json& object, const char* key) {
  if (!object.IsObject()) return nullptr;
  const auto member = object.FindMember(key);
  return member == object.MemberEnd() ? nullptr : &member->value;
}

template <typename T>
T Number(const Json& object, const char* key) {
  const Json* value = Member(object, key);
  if (value == nullptr || !value->IsNumber()) return 0;
  return static_cast<T>(std::clamp(value->GetDouble(), -kLargestNumber, kLargestNumber));
}

int64_t Microseconds(const Json& object, const char* key) {
  return static_cast<int64_t>(Number<float>(object, key) * 1000 * 1000);
}

std::string Text(const Json& object, const char* key) {
  const Json* value = Member(object, key);
  return value != nullptr && value->IsString() ? value->GetString() : "";
}

bool ParseFile(const std::string& path, rapidjson::Document& document) {
  // A FIFO in its place would hold the caller for ever, waiting for a writer.
  const os::UniqueFile file = os::OpenRegularFile(path, std::numeric_limits<uint64_t>::max());
  if (!file) return false;
  std::vector<char> buffer(65536);
  rapidjson::FileReadStream stream(file.get(), buffer.data(), buffer.size());
  // Iterative, so that deep nesting cannot overflow the stack.
  return !document.ParseStream<rapidjson::kParseIterativeFlag>(stream).HasParseError();
}

AddonConfig ReadScalars(const Json& root) {
  AddonConfig config;
  config.pid = Number<int>(root, "pid");
  config.fid = Number<int>(root, "fid");
  config.du = static_cast<int64_t>(Number<float>(root, "du") * 1'000'000);
  config.type = Number<int>(root, "type");
  config.x = Number<float>(root, "x");
  config.y = Number<float>(root, "y");
  config.w = Number<float>(root, "w");
  config.h = Number<float>(root, "h");
  config.a = Number<float>(root, "a");
  config.fx = Number<float>(root, "fx");
  config.fy = Number<float>(root, "fy");
  config.fw = Number<float>(root, "fw");
  config.fh = Number<float>(root, "fh");
  config.n = Text(root, "n");
  config.c = Number<float>(root, "c");
  config.pExtend = Number<int>(root, "pExtend");
  config.extendSection = Number<int>(root, "extendSection");
  return config;
}

FrameSequence ReadSequence(const Json& frames, const Json& sections, const std::string& prefix) {
  FrameSequence sequence;
  for (const Json& frame : frames.GetArray()) {
    sequence.times.push_back(Microseconds(frame, "time"));
    sequence.pictures.push_back(Number<int>(frame, "pic"));
  }
  for (const Json& section : sections.GetArray()) {
    sequence.sections.push_back({.begin = Microseconds(section, "beginTime"),
                                 .end = Microseconds(section, "endTime"),
                                 .shrink = Number<int>(section, "shrink") != 0,
                                 .min = Microseconds(section, "minTime"),
                                 .max = Microseconds(section, "maxTime")});
  }
  for (int picture : std::set<int>(sequence.pictures.begin(), sequence.pictures.end())) {
    sequence.files.push_back(prefix + std::to_string(picture) + ".png");
  }
  return sequence;
}

}  // namespace

std::optional<AddonConfig> LoadAddonConfig(const std::string& folder) {
  rapidjson::Document root;
  if (!ParseFile(folder + "/config.json", root)) return std::nullopt;
  const Json* frames = Member(root, "frameArry");
  const Json* sections = Member(root, "timeArry");
  if (frames == nullptr || !frames->IsArray() || sections == nullptr || !sections->IsArray()) {
    return std::nullopt;
  }

  AddonConfig config = ReadScalars(root);
  if (config.n.find('/') != std::string::npos) return std::nullopt;
  config.sequence = ReadSequence(*frames, *sections, folder + "/" + config.n);
  if (config.du <= 0 && !config.sequence.sections.empty()) {
    config.du = config.sequence.sections.back().end;
  }
  return config;
}

}  // namespace avcore
