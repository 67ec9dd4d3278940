# Fails when a kernel level's object file defines a symbol that another file could link to in its
# place: an inline function or template of a shared header, compiled there with that level's
# instruction set, which the linker may keep for every caller, so that a processor without those
# instructions would fault in code that never asked for them. A level file exports only the
# functions that install its kernels (install*), and everything else is its own. The portable and
# SSE2 files use only the instructions of every x86-64 processor, so their templates may be shared.
#   cmake -DNM=nm -DOBJECTS="a.o|b.o|..." -P level_symbols.cmake
string(REPLACE "|" ";" objects "${OBJECTS}")
set(checked 0)
set(faults "")
foreach(object IN LISTS objects)
  if(NOT object MATCHES "/levels/" OR object MATCHES "/levels/(portable|sse2)\\.cc\\.o$")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  execute_process(COMMAND "${NM}" --defined-only --extern-only -C "${object}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} could not read ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # "ADDRESS TYPE NAME": the personality routine's reference is the compiler's own.
    if(line STREQUAL "" OR line MATCHES "DW\\.ref\\.__gxx_personality_v0")
      continue()
    endif()
    if(NOT line MATCHES "^[0-9a-f]+ [A-Za-z] (.*)$")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    if(NOT name MATCHES "^Tavro::levels::install[A-Za-z0-9]*\\(")
      string(APPEND faults "\n  ${object}: ${name}")
    endif()
  endforeach()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no wider level object files among the library's objects")
endif()
if(NOT faults STREQUAL "")
  message(FATAL_ERROR "level object files built for wider instruction sets define symbols others could link to:${faults}")
endif()
message(STATUS "${checked} level object files define only their install functions")
