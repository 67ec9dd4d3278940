#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace avcore {

struct ProgramSource {
  std::string_view name;
  std::string vertex;
  std::string fragment;
};

// The GLSL ES 1.00 text of every named program. `light_beauty` selects the beauty filter with fewer
// samples, for renderers that cannot run the full one.
std::vector<ProgramSource> BuiltInProgramSources(bool light_beauty);

}  // namespace avcore
