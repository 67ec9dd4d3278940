/*
 * Checks the parts event reports are made of: the device id, the common properties, device facts,
 * JSON text and time strings. The device id cases use real files under the data directory, so
 * their fixture starts each one without a stored id, and they compare what the getters return with
 * what lies on disk. The other tests share no state: they run tables of cases, ask the kernel for
 * the expected names, or fix the clock and time zone for their own scope.
 */
#include "diagnostics/events/report_info.h"

#include <gmock/gmock.h>
#include <rapidjson/document.h>
#include <sys/utsname.h>

#include <cmath>
#include <filesystem>

#include "diagnostics/events/string_tools.h"
#include "os/files.h"
#include "platform/device_info.h"
#include "support/manual_clock.h"
#include "support/time_zone.h"

namespace diagnostics {
namespace {

using Info = ZorvLiveEventReportInfoUtils;
using testing::MatchesRegex;

// MatchesRegex must match the whole string, so an id is exactly 36 characters: 32 upper-case hex
// digits and four hyphens.
constexpr char kUuidPattern[] = "[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}";

class DeviceIdFiles : public testing::Test {
 protected:
  DeviceIdFiles() {
    std::filesystem::remove_all(root_);
    // A leftover id would simply be returned, and the case that expects a new one would prove
    // nothing.
    EXPECT_FALSE(os::ReadFile(defaults_));
  }
  // The cases leave the two places disagreeing, which no later test of the process should meet.
  ~DeviceIdFiles() override { std::filesystem::remove_all(root_); }

  // Declared first because the two paths below are built from it, and members are initialised in
  // order of declaration.
  const std::filesystem::path root_ = os::DataDirectory() + "nexo";
  const std::filesystem::path keychain_ = root_ / "keychain/nexo.livepusher.device/uuid";
  // The executable's name is part of this path but not of the keychain's, so programs of different
  // names share the keychain's id and keep separate copies here.
  const std::filesystem::path defaults_ =
      root_ / "defaults" / platform::ExecutablePath().filename() / "ZorvLiveEventReportUUIDKEY";
};

TEST_F(DeviceIdFiles, MadeOnceAndKeptInBothPlaces) {
  const std::string id = Info::getPhoneUUID();
  EXPECT_THAT(id, MatchesRegex(kUuidPattern));
  EXPECT_EQ(os::ReadFile(keychain_), id);
  EXPECT_EQ(os::ReadFile(defaults_), id);
  EXPECT_EQ(Info::getPhoneUUID(), id);
}

TEST_F(DeviceIdFiles, TheKeychainRefillsTheUserDefaultsWhichThenServeAlone) {
  constexpr char kKept[] = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  // The user defaults are still absent here, so the id returned next can only come from the
  // keychain.
  ASSERT_TRUE(os::ReplaceFile(keychain_, kKept));
  EXPECT_EQ(Info::getPhoneUUID(), kKept);
  EXPECT_EQ(os::ReadFile(defaults_), kKept);

  // Now the two places disagree, and the answer shows that the user defaults win once they are
  // filled.
  ASSERT_TRUE(os::ReplaceFile(keychain_, "00000000-0000-0000-0000-000000000000"));
  EXPECT_EQ(Info::getPhoneUUID(), kKept);
}

TEST_F(DeviceIdFiles, CommonPropertiesNameTheDeviceAndAFreshUniqueId) {
  const ReportParams first = Info::getCommomProperties();
  std::vector<std::string> keys;
  for (const auto& [key, value] : first) keys.push_back(key);
  // The set is exact in any order: a key added to or dropped from the properties fails here.
  EXPECT_THAT(keys, testing::UnorderedElementsAre("unique_id", "device_id", "app_id", "app_n",
                                                  "app_v", "osn", "osv", "brand", "den"));
  EXPECT_THAT(first.at("unique_id"), MatchesRegex("[0-9A-F]{32}"));
  EXPECT_NE(Info::getCommomProperties().at("unique_id"), first.at("unique_id"));
  EXPECT_EQ(first.at("device_id"), Info::getPhoneUUID());
  EXPECT_EQ(os::ReadFile(defaults_), first.at("device_id"));
}

TEST(DeviceInfo, NamesTheSystemAsTheKernelDoes) {
  utsname names{};
  // After a failed call the fields would still be empty strings, so the comparisons below need
  // this to hold.
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(ZorvLiveDeviceInfo::getOSName(), names.sysname);
  EXPECT_EQ(ZorvLiveDeviceInfo::getOSVersion(), names.release);
  EXPECT_EQ(ZorvLiveDeviceInfo::getDeviceModelName(), names.machine);
  EXPECT_EQ(Info::getDeviceModel(), names.machine);
  EXPECT_EQ(ZorvLiveEventReportHardwareInfo::getCurrentElectric(), -1.0F);
}

TEST(DeviceInfo, TellsATabletFromAPhoneByTheProductName) {
  // "iPad" counts only in this exact case, and "iPhone" beside it wins; whatever has neither, the
  // empty name included, is a phone.
  const struct {
    const char* model;
    const char* type;
  } cases[] = {
      {"iPhone", "phone"},
      {"iPad", "pad"},
      {"Apple iPad Pro", "pad"},
      {"iPad, iPhone", "phone"},
      {"ThinkPad X1", "phone"},
      {"ipad", "phone"},
      {" ", "phone"},
      {"", "phone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(TerminalTypeOfModel(c.model), c.type);
  }
  EXPECT_EQ(Info::getTerminalType(), TerminalTypeOfModel(platform::DeviceProductName()));
}

TEST(StringTools, WritesObjectsAndArraysAsEscapedIndentedJson) {
  rapidjson::Document object(rapidjson::kObjectType);
  auto& allocator = object.GetAllocator();
  rapidjson::Value list(rapidjson::kArrayType);
  list.PushBack(1, allocator).PushBack(2.5, allocator).PushBack(false, allocator);
  object.AddMember("quote \" and \\ and \n", "tab\t bell\x07 é", allocator);
  // RapidJSON moves the value in, which leaves `list` null afterwards.
  object.AddMember("list", list, allocator);
  object.AddMember("none", rapidjson::Value(), allocator);

  const std::optional<std::string> text = ZorvLiveEventReportStringTools::idObjectToJson(object);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, testing::HasSubstr("\\u0007"));
  EXPECT_THAT(*text, testing::StartsWith("{\n  \"quote"));
  rapidjson::Document parsed;
  ASSERT_FALSE(parsed.Parse(text->c_str()).HasParseError()) << *text;
  EXPECT_TRUE(parsed == object) << *text;

  rapidjson::Document empty_list(rapidjson::kArrayType);
  EXPECT_EQ(ZorvLiveEventReportStringTools::idObjectToJson(empty_list), "[]");
}

TEST(StringTools, RefusesWhatJsonCannotHold) {
  rapidjson::Document document;
  auto& allocator = document.GetAllocator();
  // Puts a value inside an array, a root that is accepted, so that a refusal is due to the value
  // itself.
  const auto wrapped = [&](rapidjson::Value value) {
    rapidjson::Value list(rapidjson::kArrayType);
    list.PushBack(value, allocator);
    return list;
  };
  rapidjson::Value bad_key(rapidjson::kObjectType);
  // The byte 0xFF never occurs in UTF-8, so this tests that keys are checked as well as values.
  bad_key.AddMember("\xff", 1, allocator);
  // First come three roots that are neither object nor array, then arrays holding NaN, infinity
  // and a UTF-8 lead byte without its continuation, then the bad key.
  rapidjson::Value refused[] = {
      rapidjson::Value("text"),
      rapidjson::Value(3),
      rapidjson::Value(),
      wrapped(rapidjson::Value(std::nan(""))),
      wrapped(rapidjson::Value(HUGE_VAL)),
      wrapped(rapidjson::Value("\xc3")),
      std::move(bad_key),
  };
  for (size_t i = 0; i < std::size(refused); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ZorvLiveEventReportStringTools::idObjectToJson(refused[i]), std::nullopt);
  }
}

TEST(StringTools, GivesTheTimeInMillisecondsAndOnTheTwelveHourClock) {
  nexo::test::ManualClock clock;
  // POSIX zone strings count westwards, so -2 means two hours ahead of UTC.
  const nexo::test::ScopedTimeZone zone("<+02>-2");
  // The stamp rounds to the nearest millisecond while the local time cuts off: 123'600
  // microseconds give 124 in one and 123 in the other. The first row is 22:13:20 UTC, thus
  // 00:13:20 local, written as 12 without a day half; 14:00 likewise becomes 02.
  const struct {
    int64_t wall_micros;
    const char* stamp;
    const char* local;
  } cases[] = {
      {1'700'000'000'123'400, "1700000000123", "2023-11-15 12:13:20 123"},
      {1'700'000'000'123'600, "1700000000124", "2023-11-15 12:13:20 123"},
      {1'700'049'600'000'000, "1700049600000", "2023-11-15 02:00:00 000"},
      {1'700'089'199'999'999, "1700089200000", "2023-11-16 12:59:59 999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    clock.SetWallMicros(c.wall_micros);
    EXPECT_EQ(ZorvLiveEventReportStringTools::getCurrentzTimeStamp(), c.stamp);
    EXPECT_EQ(ZorvLiveEventReportStringTools::getCurrentTimeFormat(), c.local);
  }
}

}  // namespace
}  // namespace diagnostics
