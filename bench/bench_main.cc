// The main() of the benchmark programs that have none of their own. It runs the benchmarks as
// the library's own main() does, but answers a command line it cannot use as the project's other
// programs do: a line that names the program and the first flag it cannot use, and exit code 2.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <regex>
#include <string>
#include <string_view>

namespace {

constexpr int kUsageError = 2;

// The value of `argument` when it gives the flag `flag` as "--flag=VALUE".
bool ValueOf(std::string_view argument, std::string_view flag, std::string_view& value) {
  if (!argument.starts_with("--") || !argument.substr(2).starts_with(flag)) return false;
  const std::string_view rest = argument.substr(2 + flag.size());
  if (!rest.starts_with('=')) return false;
  value = rest.substr(1);
  return true;
}

// Whether `text`, as a count, is one of at least 1. What is no whole number the library refuses
// itself, saying why.
bool IsCount(std::string_view text) {
  const std::string whole(text);
  char* end = nullptr;
  const long long value = std::strtoll(whole.c_str(), &end, 10);
  return whole.empty() || *end != '\0' || value >= 1;
}

// Whether `text`, as seconds, is a finite number from 0 up. What is no number the library
// refuses itself.
bool IsSeconds(std::string_view text) {
  const std::string whole(text);
  char* end = nullptr;
  const double value = std::strtod(whole.c_str(), &end);
  return whole.empty() || *end != '\0' || (std::isfinite(value) && value >= 0);
}

// Whether `text` is a filter the library can compile: a regular expression, with a leading '-'
// for the benchmarks it does not match. An empty one runs them all.
bool IsFilter(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  try {
    // As the library compiles it.
    const std::regex compiled(std::string(text), std::regex_constants::extended);
    return true;
  } catch (const std::regex_error&) {
    return false;
  }
}

bool IsOneOf(std::string_view text, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, text) != names.end();
}

// Whether the library would run `argument` as asked. It takes a count of repetitions below 1, a
// time of NaN or infinity, a filter that does not compile and an unknown format or unit without a
// word, and then ends (a negative count), runs for ever (such a time), runs nothing or ignores
// the flag, or prints its help, all of them with exit code 0.
bool IsUsable(std::string_view argument) {
  std::string_view value;
  if (ValueOf(argument, "benchmark_repetitions", value)) return IsCount(value);
  if (ValueOf(argument, "benchmark_min_time", value) ||
      ValueOf(argument, "benchmark_min_warmup_time", value)) {
    return IsSeconds(value);
  }
  if (ValueOf(argument, "benchmark_filter", value)) return IsFilter(value);
  if (ValueOf(argument, "benchmark_format", value) ||
      ValueOf(argument, "benchmark_out_format", value)) {
    return IsOneOf(value, {"console", "json", "csv"});
  }
  if (ValueOf(argument, "benchmark_time_unit", value)) {
    return value.empty() || IsOneOf(value, {"ns", "us", "ms", "s"});
  }
  return true;
}

int ReportUsageError(const char* program_path, const char* argument) {
  const std::string name = std::filesystem::path(program_path).filename().string();
  std::fprintf(stderr, "%s: cannot use %s (%s --help lists the options)\n", name.c_str(), argument,
               name.c_str());
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!IsUsable(argv[i])) return ReportUsageError(argv[0], argv[i]);
  }
  // Takes the flags it can use out of argv (a value a flag cannot take it leaves, saying so), and
  // prints the help and exits for --help.
  benchmark::Initialize(&argc, argv);
  if (argc > 1) return ReportUsageError(argv[0], argv[1]);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
