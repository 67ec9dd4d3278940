# Fails when an object file built for a wider instruction set defines a symbol that another file
# could link to in its place: an inline function or template of a shared header (a standard
# container's growth, say), compiled there with the wider instructions, which the linker may keep
# for every caller, so that a processor without them would fault in code that never asked for
# them. Such a file exports only its level's entry points, and everything else is its own.
#   cmake -DNM=nm -DOBJECTS="a.o|b.o|..." -DLEVELS=REGEX -DEXPORTS=REGEX -P level_symbols.cmake
# LEVELS picks the wider files among OBJECTS; EXPORTS matches the names that they may define.
string(REPLACE "|" ";" objects "${OBJECTS}")
set(checked 0)
set(faults "")
foreach(object IN LISTS objects)
  if(NOT object MATCHES "${LEVELS}")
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
    if(NOT name MATCHES "${EXPORTS}")
      string(APPEND faults "\n  ${object}: ${name}")
    endif()
  endforeach()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no object files of a wider level among the library's objects")
endif()
if(NOT faults STREQUAL "")
  message(FATAL_ERROR "object files built for wider instruction sets define symbols others could link to:${faults}")
endif()
message(STATUS "${checked} object files of wider levels define only their entry points")
