# Fails when an install function of a wider kernel level holds an instruction that not every x86-64
# processor runs: every level's table is filled on every processor, so an install function that
# stores its pointers through the level's own registers faults at the first engine on a processor
# below that level. AVX and AVX-512 instructions are the ones whose mnemonics begin with "v" or that
# name a ymm or zmm register.
#   cmake -DOBJDUMP=objdump -DOBJECTS="a.o|b.o|..." -P level_installs.cmake
string(REPLACE "|" ";" objects "${OBJECTS}")
set(checked 0)
set(faults "")
foreach(object IN LISTS objects)
  if(NOT object MATCHES "/levels/" OR object MATCHES "/levels/(portable|sse2)\\.cc\\.o$")
    continue()
  endif()
  execute_process(COMMAND "${OBJDUMP}" -d -C --no-show-raw-insn "${object}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} could not read ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(function "")
  foreach(line IN LISTS lines)
    # "ADDRESS <NAME>:" opens a function; its instructions follow as "ADDRESS: MNEMONIC OPERANDS".
    if(line MATCHES "^[0-9a-f]+ <(.*)>:$")
      set(function "${CMAKE_MATCH_1}")
      if(function MATCHES "install")
        math(EXPR checked "${checked} + 1")
      endif()
      continue()
    endif()
    if(NOT function MATCHES "install")
      continue()
    endif()
    if(line MATCHES "^ *[0-9a-f]+:[ \t]+(v[a-z0-9]+)[ \t]" OR line MATCHES "%[yz]mm")
      string(APPEND faults "\n  ${object}: ${function}: ${line}")
    endif()
  endforeach()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no install functions among the wider level object files")
endif()
if(NOT faults STREQUAL "")
  message(FATAL_ERROR "install functions use instructions beyond those of every x86-64 processor:${faults}")
endif()
message(STATUS "${checked} install functions of the wider levels use only baseline instructions")
