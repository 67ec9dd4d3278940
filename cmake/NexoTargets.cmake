# The three kinds of target that a folder declares. Each takes SOURCES and DEPS.

# nexo_library(nexo_rtmp SOURCES ... DEPS ...): one folder of src/. Without sources, headers only.
function(nexo_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPS")
  if(arg_SOURCES)
    add_library(${name} STATIC ${arg_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} ${scope} ${arg_DEPS})
  # The effects engine's layers all go into its shared library whole.
  if(arg_SOURCES AND CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/src/(inference|vision|effects)(/|$)")
    set_property(GLOBAL APPEND PROPERTY NEXO_EFFECTS_PARTS ${name})
  endif()
endfunction()

# nexo_test(rtmp_test [SERIAL] SOURCES ... DEPS ...): a GoogleTest program in tests/bin. CTest runs
# each of its tests as a process of its own; SERIAL, with no other test beside it (tests whose
# product keeps real-time pace, as the pacer of a lossy real-time push, and whose check of that
# pace a machine full of other tests would starve).
function(nexo_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SERIAL" "" "SOURCES;DEPS")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_DEPS} nexo_test_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/bin)
  if(NOT NEXO_SANITIZE)
    target_compile_options(${name} PRIVATE -O1)  # Test bodies compile much faster this way.
  endif()
  # The time after which a test is taken to hang. The sanitizers' builds run the networks' tests
  # tens of times slower (a pose test of 8 s of processor in release takes over 300 s under the
  # thread sanitizer), so they are given longer.
  if(NEXO_SANITIZE)
    set(properties TIMEOUT 1800)
  else()
    set(properties TIMEOUT 600)
  endif()
  if(arg_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES
                       PROPERTIES ${properties})
endfunction()

# nexo_benchmark(rtmp_bench SOURCES ... DEPS ...): a program in bench/bin, which `make bench` runs.
# It gets the main() of bench/bench_main.cc unless it has its own.
function(nexo_benchmark name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPS")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_DEPS} nexo_test_support nexo_bench_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench/bin)
endfunction()

# nexo_add_subdirectories(): adds every folder below this one that has a CMakeLists.txt, in name
# order. Targets may link targets of folders added later.
function(nexo_add_subdirectories)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT entries)
  foreach(entry IN LISTS entries)
    get_filename_component(folder ${entry} DIRECTORY)
    add_subdirectory(${folder})
  endforeach()
endfunction()
