set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# Every folder ends up in one shared library that exports only its public interface.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(
  -Wall -Wextra -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor> $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual>
  -Wno-missing-field-initializers  # Designated initialisers leave defaulted members out.
  -g1 -fno-omit-frame-pointer      # Crash reports resolve to functions and lines.
  -ffp-contract=off                # Rate and congestion control repeat on every processor.
  -ffunction-sections -fdata-sections)
add_link_options(LINKER:--gc-sections LINKER:--build-id)

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports overlapping copies inside std::string's own operator+.
  add_compile_options(-Wno-restrict)
else()
  add_compile_options(-Wno-error)  # The code is kept free of g++'s warnings only.
  # RapidJSON 1.1 has a member template that cannot compile, and that nothing uses.
  add_compile_options(-fdelayed-template-parsing -Wno-delayed-template-parsing-in-cxx20)
endif()

if(NEXO_SANITIZE)
  add_compile_options(-O1 -fsanitize=${NEXO_SANITIZE} -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${NEXO_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Instrumentation misleads these analyses; the release build keeps them.
    add_compile_options(-Wno-maybe-uninitialized -Wno-array-bounds -Wno-stringop-overflow)
  else()
    add_compile_options(-fno-sanitize=pointer-overflow)  # RapidJSON adds to null pointers.
  endif()
endif()
