// The figures of a benchmark program that has a main() of its own, written to the file of
// --benchmark_out=FILE in the JSON shape of the programs that run on the benchmark library, so that
// scripts/bench.py reads them beside the others'. One thread at a time.

#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace nexo::bench {

class BenchmarkResults {
 public:
  using Counters = std::vector<std::pair<std::string, double>>;

  // A benchmark named `name` whose `iterations` runs took `ms` milliseconds each, with its other
  // figures beside it.
  void Add(const std::string& name, double ms, const Counters& counters = {},
           int64_t iterations = 1) {
    Begin(name, iterations);
    entries_ += ", \"real_time\": " + Number(ms) + ", \"cpu_time\": " + Number(ms) +
                ", \"time_unit\": \"ms\"";
    for (const auto& [counter, value] : counters) {
      entries_ += ", " + Quoted(counter) + ": " + Number(value);
    }
    entries_ += "}";
  }

  // A benchmark that could not be measured, and why.
  void AddFailure(const std::string& name, const std::string& why) {
    Begin(name, 0);
    entries_ += ", \"error_occurred\": true, \"error_message\": " + Quoted(why) + "}";
  }

  // False, having said why on standard error, if the file cannot be written.
  bool Write(const std::string& path) const {
    std::FILE* out = std::fopen(path.c_str(), "w");
    const bool written =
        out != nullptr && std::fprintf(out, "{\"benchmarks\": [\n%s\n]}\n", entries_.c_str()) > 0;
    if (out == nullptr || std::fclose(out) != 0 || !written) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return false;
    }
    return true;
  }

 private:
  void Begin(const std::string& name, int64_t iterations) {
    if (!entries_.empty()) entries_ += ",\n";
    entries_ += "  {\"name\": " + Quoted(name) + ", \"run_name\": " + Quoted(name) +
                ", \"run_type\": \"iteration\", \"iterations\": " + std::to_string(iterations);
  }

  // The names are the program's own, of letters, digits, spaces and punctuation.
  static std::string Quoted(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
      if (c == '"' || c == '\\') quoted += '\\';
      if (static_cast<unsigned char>(c) >= ' ') quoted += c;
    }
    return quoted + "\"";
  }

  // JSON has no NaN nor infinities: they are written as null.
  static std::string Number(double value) {
    if (!std::isfinite(value)) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
  }

  std::string entries_;
};

}  // namespace nexo::bench
