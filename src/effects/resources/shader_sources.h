// The built-in shaders of the effects engine, by file name ("TexturePosition.frag.bellis"). The
// same files are installed under bellis_res/shaders. Any thread.

#pragma once

#include <string_view>

namespace bellis {

// The GLSL ES 3.00 text of a built-in shader, or null for an unknown name.
const char* FindBuiltinShader(std::string_view name);

}  // namespace bellis
