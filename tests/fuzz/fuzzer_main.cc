// The libFuzzer program. NEXO_FUZZ_TARGET chooses the target; without it, their names are listed.
// The seeds are written to the first argument, which is the corpus directory.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_targets.h"
#include "support/files.h"

namespace {

void (*g_run)(std::span<const uint8_t>) = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* const chosen = std::getenv("NEXO_FUZZ_TARGET");
  for (const nexo::test::FuzzTarget& target : nexo::test::AllFuzzTargets()) {
    if (chosen == nullptr) std::puts(std::string(target.name).c_str());
    if (chosen == nullptr || target.name != chosen) continue;
    g_run = target.run;
    const std::filesystem::path corpus = *argc > 1 ? (*argv)[1] : "";
    if (!std::filesystem::is_directory(corpus)) continue;
    for (int index = 0; const nexo::test::Bytes& seed : target.seeds()) {
      nexo::test::WriteBytes(corpus / ("seed" + std::to_string(index++)), seed);
    }
  }
  if (g_run == nullptr) std::exit(chosen == nullptr ? EXIT_SUCCESS : EXIT_FAILURE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_run({data, size});
  return 0;
}
