#include "core/string_map_json.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace avcore {
namespace {

template <typename Members>
std::string WriteObject(const Members& members) {
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  const auto write = [&](std::string_view string) {
    writer.String(string.empty() ? "" : string.data(),
                  static_cast<rapidjson::SizeType>(string.size()));
  };
  writer.StartObject();
  for (const auto& [key, value] : members) {
    write(key);
    write(value);
  }
  writer.EndObject();
  return {text.GetString(), text.GetSize()};
}

}  // namespace

std::string ToJsonObject(const JsonMembers& members) { return WriteObject(members); }

std::string ToJsonObject(const std::map<std::string, std::string>& members) {
  return WriteObject(members);
}

}  // namespace avcore
