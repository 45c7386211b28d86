# The components above infra, in the order they are added (the links decide the order they
# build in), and which of them each may use.
# Read by the top CMakeLists.txt (to add them and check their links) and by check_layers.cmake
# (to check their includes), so both checks hold one table.
set(TAVRIN_COMPONENTS
  infra
  commands
  plugins/console/cpp
  libcomm
  comm
  plugins/protocols/cpp
  submodules/libjqq/cpp/jqqproto
  plugins/jqq/cpp/jqq
  plugins/devices/cpp
  zipfs
  plugins/mcp/cpp/mcp
  zaqgui
  window
  themes
  tools
  ui
  app
  shipped
)

# zaqgui's folders, lowest first: a file in one of them includes only its own folder, the
# folders before it and zaqgui's top-level files, which include none of the folders.
set(TAVRIN_ZAQGUI_LAYERS block widgets trend panels bind connect)
# The files of zaqgui's folders after trend/ that are built into the graphs' library
# (zaqgui_graphs, zaqgui/CMakeLists.txt) with trend/: the only ones that may include trend/,
# since the rest of zaqgui links without it.
set(TAVRIN_ZAQGUI_GRAPH_FILES zaqgui/panels/array_view.cpp zaqgui/panels/graph_views.cpp)

# "<component>: <components it may use>". Every component may use infra except libcomm, the
# plain C transport library; a component always uses itself; tests/ and bench/ use anything.
# A new edge is a design decision: add it here, not around the check.
set(TAVRIN_COMPONENT_USES
  "infra:"
  "commands:"
  "plugins/console/cpp: zaqgui"
  "libcomm:"
  "comm: libcomm"
  "plugins/protocols/cpp: comm"
  "submodules/libjqq/cpp/jqqproto: plugins/devices/cpp plugins/protocols/cpp"
  "plugins/jqq/cpp/jqq: submodules/libjqq/cpp/jqqproto plugins/devices/cpp plugins/protocols/cpp comm"
  "plugins/devices/cpp: comm"
  "zipfs:"
  "plugins/mcp/cpp/mcp: plugins/console/cpp"
  "zaqgui: plugins/devices/cpp comm"
  "window: zaqgui plugins/console/cpp plugins/devices/cpp comm themes"
  "themes: zaqgui"
  "tools: window zaqgui plugins/console/cpp plugins/devices/cpp comm zipfs"
  "ui: tools zaqgui plugins/devices/cpp comm"
  "app: *"
  "shipped:"
)

# tavrin_component_of(<path relative to the source tree> <out>): the component a file or an
# include belongs to (the longest listed folder that holds it), or "" for none.
function(tavrin_component_of path out)
  set(found "")
  set(found_length 0)
  foreach(component IN LISTS TAVRIN_COMPONENTS)
    string(LENGTH "${component}" length)
    string(FIND "${path}/" "${component}/" at)
    if(at EQUAL 0 AND length GREATER found_length)
      set(found "${component}")
      set(found_length ${length})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# tavrin_component_may_use(<from> <to> <out>): TRUE when <from> may include or link <to>.
function(tavrin_component_may_use from to out)
  set(allowed FALSE)
  if(from STREQUAL to OR (to STREQUAL "infra" AND NOT from STREQUAL "libcomm"))
    set(allowed TRUE)
  else()
    foreach(row IN LISTS TAVRIN_COMPONENT_USES)
      string(REGEX MATCH "^([^:]+):(.*)$" matched "${row}")
      if(CMAKE_MATCH_1 STREQUAL from)
        string(STRIP "${CMAKE_MATCH_2}" uses)
        separate_arguments(uses)
        if("*" IN_LIST uses OR to IN_LIST uses)
          set(allowed TRUE)
        endif()
      endif()
    endforeach()
  endif()
  set(${out} ${allowed} PARENT_SCOPE)
endfunction()

function(tavrin_collect_targets directory out)
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    tavrin_collect_targets("${child}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# tavrin_check_component_links(): fails the configure on a library or program of a component
# that links a component the table does not let it use, naming both targets.
function(tavrin_check_component_links)
  set(faults "")
  foreach(component IN LISTS TAVRIN_COMPONENTS)
    if(NOT EXISTS "${PROJECT_SOURCE_DIR}/${component}/CMakeLists.txt")
      continue()
    endif()
    tavrin_collect_targets("${PROJECT_SOURCE_DIR}/${component}" targets)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(direct ${target} LINK_LIBRARIES)
      get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
      foreach(used IN LISTS direct interface)
        if(NOT TARGET "${used}")
          continue()
        endif()
        get_target_property(imported ${used} IMPORTED)
        if(imported)
          continue()
        endif()
        get_target_property(used_dir ${used} SOURCE_DIR)
        file(RELATIVE_PATH used_path "${PROJECT_SOURCE_DIR}" "${used_dir}")
        tavrin_component_of("${used_path}" used_component)
        if(used_component STREQUAL "")
          continue()
        endif()
        tavrin_component_may_use("${component}" "${used_component}" allowed)
        if(NOT allowed)
          list(APPEND faults "${target} (${component}) links ${used} (${used_component})")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(faults)
    list(REMOVE_DUPLICATES faults)
    list(JOIN faults "\n  " listed)
    message(FATAL_ERROR "links the component table in cmake/components.cmake does not allow:\n  ${listed}")
  endif()
endfunction()
