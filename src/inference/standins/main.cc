// nexo-make-standins MODEL_DIR: writes every stand-in model family into MODEL_DIR. Run by the
// build; exits with 1 when any family fails.

#include <cstdio>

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

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nexo-make-standins MODEL_DIR\n");
    return 2;
  }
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
