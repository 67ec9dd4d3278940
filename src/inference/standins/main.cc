// nexo-make-standins MODEL_DIR: writes every stand-in model family into MODEL_DIR. Run by the
// build; exits with 1 when any family fails, 2 on a wrong argument.

#include <cstdio>
#include <string>
#include <string_view>

#include "inference/standins/standin_builder.h"

namespace nexo::standins {
#define NEXO_STANDIN_FAMILY(name) bool writeStandins_##name(const StandinOutput& output);
#include "inference/standins/families.def"
#undef NEXO_STANDIN_FAMILY

namespace {
struct Family {
  const char* name;
  bool (*write)(const StandinOutput&);
};
constexpr Family kFamilies[] = {
#define NEXO_STANDIN_FAMILY(name) {#name, &writeStandins_##name},
#include "inference/standins/families.def"
#undef NEXO_STANDIN_FAMILY
};
}  // namespace
}  // namespace nexo::standins

namespace {

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: nexo-make-standins MODEL_DIR\n"
               "Writes the stand-in models, small networks with hand-set weights that key colours\n"
               "and recognise nothing, into MODEL_DIR under the file names the runtimes load.\n"
               "Families:");
  for (const auto& family : nexo::standins::kFamilies) std::fprintf(to, " %s", family.name);
  std::fprintf(to,
               "\nExits with 0 when every family was written, 1 when one failed, 2 on a wrong "
               "argument.\nA folder whose name starts with - is given as ./NAME.\n");
}

// One line that names the program and what is wrong, as the project's other programs answer.
int UsageError(const std::string& why) {
  std::fprintf(stderr, "nexo-make-standins: %s (nexo-make-standins --help lists the options)\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 2 && (first == "-h" || first == "--help")) {
    PrintUsage(stdout);
    return 0;
  }
  // An option is named before a folder found missing or one too many.
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') return UsageError(std::string("no option ") + argv[i]);
  }
  if (argc < 2) return UsageError("MODEL_DIR is required");
  if (argc > 2) return UsageError(std::string("one MODEL_DIR only, not also ") + argv[2]);
  const nexo::standins::StandinOutput output{argv[1]};
  int failures = 0;
  for (const auto& family : nexo::standins::kFamilies) {
    if (!family.write(output)) {
      std::fprintf(stderr, "stand-in family %s failed\n", family.name);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
