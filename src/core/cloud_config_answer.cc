#include "core/cloud_config_answer.h"

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>

#include <algorithm>
#include <limits>

#include "base/logging.h"
#include "core/cloud_config.h"

namespace avcore {
namespace {

constexpr char kTag[] = "CloudConfig";

const rapidjson::Value* FindMember(const rapidjson::Value& object, const char* name) {
  const auto found = object.FindMember(name);
  return found == object.MemberEnd() ? nullptr : &found->value;
}

int TruncateToInt(const rapidjson::Value& number) {
  return static_cast<int>(std::clamp<double>(number.GetDouble(), std::numeric_limits<int>::min(),
                                             std::numeric_limits<int>::max()));
}

CloudConfigModule ReadModule(const rapidjson::Value& object) {
  CloudConfigModule module;
  for (const auto& member : object.GetObject()) {
    const std::string key(member.name.GetString(), member.name.GetStringLength());
    if (member.value.IsBool()) module.emplace(key, member.value.GetBool());
    if (member.value.IsNumber()) module.emplace(key, TruncateToInt(member.value));
  }
  return module;
}

bool ReportsSuccess(const rapidjson::Value& root, const std::string& text) {
  const rapidjson::Value* code = FindMember(root, "code");
  const rapidjson::Value* msg = FindMember(root, "msg");
  if (!code || !code->IsNumber() || !msg) {
    NEXO_LOGF(LS_ERROR, kTag, "invalid config, not found 'code' or 'msg' item, root data:%s",
              text.c_str());
    return false;
  }
  if (TruncateToInt(*code) != 0) {
    NEXO_LOGF(LS_ERROR, kTag, "invalid config, code=%d, error=%s", TruncateToInt(*code),
              msg->IsString() ? msg->GetString() : "even no msg item");
    return false;
  }
  return true;
}

}  // namespace

std::optional<CloudConfigModules> ParseCloudConfigAnswer(const std::string& text) {
  rapidjson::Document root;
  // Iteratively, so that deep nesting cannot exhaust the stack.
  if (root.Parse<rapidjson::kParseIterativeFlag>(text.c_str()).HasParseError()) {
    NEXO_LOGF(LS_ERROR, kTag, "parse json failed, data=%s", text.c_str());
    return std::nullopt;
  }
  if (!root.IsObject() || !ReportsSuccess(root, text)) return std::nullopt;

  const rapidjson::Value* config = FindMember(root, "config");
  if (!config || !config->IsObject()) {
    NEXO_LOGF(LS_ERROR, kTag, "invalid config, can't find 'config' item");
    return std::nullopt;
  }
  CloudConfigModules modules;
  for (const char* name : {kDeviceConfigModule, kSdkConfigModule, kNetworkConfigModule}) {
    const rapidjson::Value* module = FindMember(*config, name);
    if (module && module->IsObject()) modules.emplace(name, ReadModule(*module));
  }
  return modules;
}

bool IsValidUtf8(std::string_view text) {
  struct Discard {
    void Put(char) {}
  } output;
  rapidjson::MemoryStream input(text.data(), text.size());
  while (input.Tell() < text.size()) {
    if (!rapidjson::UTF8<>::Validate(input, output)) return false;
  }
  return true;
}

}  // namespace avcore
