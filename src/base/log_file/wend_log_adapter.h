#pragma once

#include <cstdint>
#include <string>

// The process-wide switches behind the application's log settings. Levels run from 0 (everything)
// to 7 (nothing). Any thread.
namespace WendLogAdapter {

// Starts writing log files under `directory` and removes the old ones there. Does nothing if they
// are already being written.
void Init(const std::string& directory, int level, int64_t max_part_kb);
// Ends file logging and flushes the file. A later Init() starts a new one.
void Release();

// Does nothing without file logging.
void SetLevel(int level);
// Works with or without it.
void SetConsole(bool enabled, int level);

}  // namespace WendLogAdapter
