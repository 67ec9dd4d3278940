// The main() of the benchmark programs that have none of their own. It runs the benchmarks as
// the library's own main() does, but answers a command line it cannot use as the project's other
// programs do: a line that names the program and the first flag it cannot use, and exit code 2.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr int kUsageError = 2;

}  // namespace

int main(int argc, char** argv) {
  // Takes the flags it can use out of argv (a value a flag cannot take it leaves, saying so), and
  // prints the help and exits for --help.
  benchmark::Initialize(&argc, argv);
  if (argc > 1) {
    const std::string name = std::filesystem::path(argv[0]).filename().string();
    std::fprintf(stderr, "%s: cannot use %s (%s --help lists the options)\n", name.c_str(), argv[1],
                 name.c_str());
    return kUsageError;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
