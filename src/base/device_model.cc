/*
 * Turns the kernel's machine string into a type number through one constant table, and the number
 * into a display name through another. The number is the only link between the two tables. Each
 * query asks uname afresh and keeps no state.
 */
#include "base/device_model.h"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace rtc {
namespace {

struct Entry {
  int type;
  std::string_view text;
};

// Several machines may share a type: iPad4,7, iPad4,8 and iPad4,9 all give 43. The rows need not
// be in numerical order, since the search compares the text, but each text should appear once
// because the first match wins.
constexpr Entry kMachines[] = {
    {1, "iPhone1,1"},  {2, "iPhone1,2"},  {3, "iPhone2,1"},  {4, "iPhone3,1"},  {5, "iPhone3,3"},
    {6, "iPhone4,1"},  {7, "iPhone5,1"},  {8, "iPhone5,2"},  {9, "iPhone5,3"},  {10, "iPhone5,4"},
    {11, "iPhone6,1"}, {12, "iPhone6,2"}, {13, "iPhone7,1"}, {14, "iPhone7,2"}, {15, "iPhone8,1"},
    {16, "iPhone8,2"}, {17, "iPod1,1"},   {18, "iPod2,1"},   {19, "iPod3,1"},   {20, "iPod4,1"},
    {21, "iPod5,1"},   {22, "iPad1,1"},   {23, "iPad2,1"},   {24, "iPad2,2"},   {25, "iPad2,3"},
    {26, "iPad2,4"},   {27, "iPad2,5"},   {28, "iPad2,6"},   {29, "iPad2,7"},   {30, "iPad3,1"},
    {31, "iPad3,2"},   {32, "iPad3,3"},   {33, "iPad3,4"},   {34, "iPad3,5"},   {35, "iPad3,6"},
    {38, "iPad4,1"},   {39, "iPad4,2"},   {40, "iPad4,4"},   {41, "iPad4,5"},   {42, "iPad4,6"},
    {43, "iPad4,7"},   {43, "iPad4,8"},   {43, "iPad4,9"},   {44, "iPad5,1"},   {44, "iPad5,2"},
    {45, "iPad6,3"},   {45, "iPad6,4"},   {46, "iPad6,7"},   {46, "iPad6,8"},   {36, "iPad6,11"},
    {36, "iPad6,12"},  {47, "iPad7,1"},   {47, "iPad7,2"},   {48, "iPad7,3"},   {48, "iPad7,4"},
    {37, "iPad7,5"},   {37, "iPad7,6"},   {49, "i386"},      {50, "x86_64"},
};

// Types 36, 37 and 42 to 48 have no row here, so their name is "Unknown". A new model needs the
// same number in both tables to get its name.
constexpr Entry kDisplayNames[] = {
    {1, "iPhone 1G"},
    {2, "iPhone 3G"},
    {3, "iPhone 3GS"},
    {4, "iPhone 4"},
    {5, "iPhone 4 Verizon"},
    {6, "iPhone 4S"},
    {7, "iPhone 5 (GSM)"},
    {8, "iPhone 5 (GSM+CDMA)"},
    {9, "iPhone 5C (GSM)"},
    {10, "iPhone 5C (GSM+CDMA)"},
    {11, "iPhone 5S (GSM)"},
    {12, "iPhone 5S (GSM+CDMA)"},
    {13, "iPhone 6 Plus"},
    {14, "iPhone 6"},
    {15, "iPhone 6S"},
    {16, "iPhone 6S Plus"},
    {17, "iPod Touch 1G"},
    {18, "iPod Touch 2G"},
    {19, "iPod Touch 3G"},
    {20, "iPod Touch 4G"},
    {21, "iPod Touch 5G"},
    {22, "iPad"},
    {23, "iPad 2 (WiFi)"},
    {24, "iPad 2 (GSM)"},
    {25, "iPad 2 (CDMA)"},
    {26, "iPad 2 (WiFi) 2"},
    {27, "iPad Mini (WiFi)"},
    {28, "iPad Mini (GSM)"},
    {29, "iPad Mini (GSM+CDMA)"},
    {30, "iPad 3 (WiFi)"},
    {31, "iPad 3 (GSM+CDMA)"},
    {32, "iPad 3 (GSM)"},
    {33, "iPad 4 (WiFi)"},
    {34, "iPad 4 (GSM)"},
    {35, "iPad 4 (GSM+CDMA)"},
    {38, "iPad Air (WiFi)"},
    {39, "iPad Air (Cellular)"},
    {40, "iPad Mini 2G (Wifi)"},
    {41, "iPad Mini 2G (Cellular)"},
    {49, "i386 Simulator"},
    {50, "x86_64 Simulator"},
};

utsname SystemNames() {
  // Zeroed so that the strings are empty and terminated if uname fails. The machine then matches
  // no row and the version stays 0.
  utsname names = {};
  uname(&names);
  return names;
}

}  // namespace

// The temporary lives until the end of the full expression, so the view of its machine string
// holds during the lookup.
int RTCDevice::deviceType() { return DeviceTypeForMachine(SystemNames().machine); }

int RTCDevice::DeviceTypeForMachine(std::string_view machine) {
  // The whole string must match, so "iPad6,1" does not find "iPad6,11".
  const Entry* const entry = std::ranges::find(kMachines, machine, &Entry::text);
  return entry == std::end(kMachines) ? kUnknownType : entry->type;
}

std::string_view RTCDevice::stringForDeviceType(int type) {
  const Entry* const entry = std::ranges::find(kDisplayNames, type, &Entry::type);
  // Both results are views of static text and stay valid after the call.
  return entry == std::end(kDisplayNames) ? "Unknown" : entry->text;
}

double RTCDevice::currentDeviceSystemVersion() {
  const utsname names = SystemNames();
  double version = 0;
  // Parsing stops at the second dot and does not depend on the locale. Text that does not start
  // with a number leaves `version` at 0.
  std::from_chars(names.release, names.release + std::strlen(names.release), version);
  return version;
}

}  // namespace rtc
