// Facts about the machine and the running process. Callable from any thread; a fact that cannot be
// read is empty or 0.

#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {

std::string SystemName();     // "Linux"
std::string SystemVersion();  // The kernel's release.
std::string MachineModel();   // "x86_64"
// As the firmware names them.
std::string DeviceProductName();
std::string DeviceVendor();

// Whether any interface other than loopback is up and has an address.
bool IsNetworkReachable();

std::filesystem::path ExecutablePath();

// Processor use since the previous call (at first, since the library was loaded), in percent of one
// core. Calls in quick succession repeat the last figure.
float ProcessCpuPercent();

int64_t ProcessResidentBytes();

}  // namespace platform
