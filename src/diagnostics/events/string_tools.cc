#include "diagnostics/events/string_tools.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/string_format.h"
#include "base/time_format.h"
#include "os/clock.h"

namespace diagnostics {
namespace {

constexpr unsigned kIndentSpaces = 2;
constexpr double kMicrosPerMilli = 1000;

// Output that is only checked, not kept.
struct DiscardingStream {
  using Ch = char;
  void Put(Ch /*c*/) {}
  void Flush() {}
};

// Whether a writer takes the value whole: it refuses NaN, the infinities and texts that are not
// UTF-8. The indenting writer cannot be asked to check the texts itself.
bool IsWritable(const rapidjson::Value& value) {
  DiscardingStream discarded;
  rapidjson::Writer<DiscardingStream, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                    rapidjson::kWriteValidateEncodingFlag>
      writer(discarded);
  return value.Accept(writer);
}

}  // namespace

std::optional<std::string> ZorvLiveEventReportStringTools::idObjectToJson(
    const rapidjson::Value& object) {
  if ((!object.IsObject() && !object.IsArray()) || !IsWritable(object)) return std::nullopt;
  rapidjson::StringBuffer text;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(text);
  writer.SetIndent(' ', kIndentSpaces);
  if (!object.Accept(writer)) return std::nullopt;
  return std::string(text.GetString(), text.GetSize());
}

std::string ZorvLiveEventReportStringTools::getCurrentzTimeStamp() {
  return rtc::StringPrintf("%.0f", static_cast<double>(os::WallMicros()) / kMicrosPerMilli);
}

std::string ZorvLiveEventReportStringTools::getCurrentTimeFormat() {
  return rtc::FormatLocalDate(os::WallMicros(), "yyyy-MM-dd hh:mm:ss SSS");
}

}  // namespace diagnostics
