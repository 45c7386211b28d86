# The layer check passes on the source tree and fails, naming file and line, on an upward include
# (either include form, or "../" reaching the file) and on an include the component table
# does not allow.
#   cmake -DSOURCE=<source tree> -DWORK=<scratch folder> -P layers_check_test.cmake
set(checker "${SOURCE}/cmake/check_layers.cmake")

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${SOURCE} -P ${checker}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the source tree fails the layer check:\n${out}")
endif()

file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/infra/tree/a.hpp" "#pragma once\n\n#include \"infra/exec/b.hpp\"\n#include \"infra/tree/c.hpp\"\n")
file(WRITE "${WORK}/infra/tree/c.hpp" "#pragma once\n")
file(WRITE "${WORK}/infra/exec/b.hpp" "#pragma once\n#include \"infra/tree/c.hpp\"\n")
file(WRITE "${WORK}/infra/watch/d.cpp" "#include \"commands/common.hpp\"\n")
file(WRITE "${WORK}/infra/watch/e.cpp" "#include <infra/exec/b.hpp>\n#  include \"../../zaqgui/panel.hpp\"\n#include \"../tree/c.hpp\"\n")
file(WRITE "${WORK}/commands/f.cpp" "#include \"infra/tree/c.hpp\"\n#include <zipfs/archive.hpp>\n#include \"commands/g.hpp\"\n")
file(WRITE "${WORK}/comm/h.cpp" "#include \"libcomm/x.h\"\n#include \"../plugins/devices/cpp/dev/device.hpp\"\n")
file(WRITE "${WORK}/libcomm/i.c" "#include \"infra/tree/c.hpp\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK} -P ${checker}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "an upward include passed the layer check:\n${out}")
endif()
foreach(expected
    "infra/tree/a.hpp:3: includes infra/exec/b.hpp: layer tree may not use layer exec"
    "infra/watch/d.cpp:1: includes commands/common.hpp: infra may not use the components built on it"
    "infra/watch/e.cpp:1: includes infra/exec/b.hpp: layer watch may not use layer exec"
    "infra/watch/e.cpp:2: includes zaqgui/panel.hpp: infra may not use the components built on it"
    "commands/f.cpp:2: includes zipfs/archive.hpp: commands may not use zipfs"
    "comm/h.cpp:2: includes plugins/devices/cpp/dev/device.hpp: comm may not use plugins/devices/cpp"
    "libcomm/i.c:1: includes infra/tree/c.hpp: libcomm may not use infra"
    "layer check: 7 include(s) against the order")
  string(FIND "${out}" "${expected}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the layer check did not say \"${expected}\":\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# A link the table does not allow fails the configure, naming both targets; allowed ones pass.
file(WRITE "${WORK}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(edges LANGUAGES C)
list(APPEND CMAKE_MODULE_PATH \"${SOURCE}/cmake\")
include(components)
add_subdirectory(zipfs)
add_subdirectory(commands)
add_subdirectory(comm)
tavrin_check_component_links()
")
file(WRITE "${WORK}/zipfs/CMakeLists.txt" "add_library(zipfs STATIC z.c)\n")
file(WRITE "${WORK}/comm/CMakeLists.txt" "add_library(comm STATIC c.c)\n")
file(WRITE "${WORK}/commands/CMakeLists.txt" "add_library(commands STATIC m.c)\ntarget_link_libraries(commands PRIVATE zipfs)\n")
file(WRITE "${WORK}/zipfs/z.c" "int z(void) { return 0; }\n")
file(WRITE "${WORK}/comm/c.c" "int c(void) { return 0; }\n")
file(WRITE "${WORK}/commands/m.c" "int m(void) { return 0; }\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK} -B ${WORK}/build
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "a link the component table does not allow passed the configure:\n${out}")
endif()
string(FIND "${out}" "commands (commands) links zipfs (zipfs)" at)
if(at LESS 0)
  message(FATAL_ERROR "the link check did not name the link:\n${out}")
endif()
file(WRITE "${WORK}/commands/CMakeLists.txt" "add_library(commands STATIC m.c)\n")
file(APPEND "${WORK}/comm/CMakeLists.txt" "target_link_libraries(comm PUBLIC zipfs)\n")
file(REMOVE_RECURSE "${WORK}/build")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK} -B ${WORK}/build
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(FIND "${out}" "comm (comm) links zipfs (zipfs)" at)
if(status EQUAL 0 OR at LESS 0)
  message(FATAL_ERROR "a public link the component table does not allow was not refused:\n${out}")
endif()
file(WRITE "${WORK}/comm/CMakeLists.txt" "add_library(comm STATIC c.c)\n")
file(REMOVE_RECURSE "${WORK}/build")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK} -B ${WORK}/build
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "links the table allows failed the configure:\n${out}")
endif()
file(REMOVE_RECURSE "${WORK}")
