# The layer check passes on the source tree and fails, naming file and line, on an upward include.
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
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK} -P ${checker}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "an upward include passed the layer check:\n${out}")
endif()
foreach(expected
    "infra/tree/a.hpp:3: includes infra/exec/b.hpp: layer tree may not use layer exec"
    "infra/watch/d.cpp:1: includes commands/common.hpp: infra may not use the components built on it"
    "layer check: 2 include(s) against the order")
  string(FIND "${out}" "${expected}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the layer check did not say \"${expected}\":\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
