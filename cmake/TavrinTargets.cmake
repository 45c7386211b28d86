# Compiler settings shared by every target, and helpers for tests and benchmarks.

add_library(tavrin_warnings INTERFACE)
target_compile_options(tavrin_warnings INTERFACE
  -Wall -Wextra
  $<$<BOOL:${TAVRIN_WERROR}>:-Werror>)
# g++ 12 with optimisation warns of overlapping copies inside std::string that cannot happen,
# and of copies past any object's size (assigning "1" to a map's string, once the precompiled
# header had changed what it inlined).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(tavrin_warnings INTERFACE -Wno-restrict -Wno-stringop-overflow)
endif()

# Skylake-class CPUs (with the microcode that mends their jump erratum) decode a loop again
# on every pass when a jump in it crosses or ends on a 32-byte boundary: a tight loop then
# runs at half its speed or less, depending only on where the code happened to land. The
# assembler pads such jumps away, in all but a test's own unoptimised code (tavrin_test_code
# marks it), where the padding was a fifth of the assembler's time and no loop is measured.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND NOT TAVRIN_FUZZ)
  add_compile_options($<$<NOT:$<BOOL:$<TARGET_PROPERTY:TAVRIN_TEST_CODE>>>:-Wa,-mbranches-within-32B-boundaries>)
endif()

# A library names only the libraries it uses, which the loader then maps and searches at
# every start. The program and the test programs keep every library they name: they link
# some only for what those declare as they load. Functions keep binding through the global
# scope (no -Bsymbolic-functions, no hidden inlines): a kind or a verb is registered by the
# address of an inline maker from more than one library, and the registry compares them.
add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:LINKER:-O1,--as-needed>)

# Optimised code keeps line tables and function names (backtraces, profiles and sanitizer
# reports name their source lines) but not the description of every type and local, which
# took a sixth to a third of a library's compile time (Qt's and JSON's types the most).
# -DTAVRIN_DEBUG_INFO=full keeps it, still without g++'s exact tracking of each variable's
# location through the optimiser (another fifth): a local shows "optimized out" more often.
# A Debug build (-DCMAKE_BUILD_TYPE=Debug) is the one to step through.
set(TAVRIN_DEBUG_INFO "lines" CACHE STRING "debug information of optimised code: lines or full")
set_property(CACHE TAVRIN_DEBUG_INFO PROPERTY STRINGS lines full)
if(TAVRIN_DEBUG_INFO STREQUAL "lines")
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
elseif(NOT TAVRIN_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "TAVRIN_DEBUG_INFO must be lines or full")
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-fno-var-tracking-assignments>)
endif()

# g++ collects its garbage from a heap of 128 MB up, several times in a big batch; from 1 GB
# up a test batch took 5-10 % less time, at a peak of 1.6 GB for the biggest.
add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-heapsize=1048576>)

# Every file sees fmt as the shared library it is, whether its target links fmt or not: the
# precompiled headers hold fmt's, and g++ refuses one made with another FMT_SHARED.
add_compile_definitions(FMT_SHARED)

# lld links where it is installed (scripts/setup installs it): GNU ld took three times as
# long over the libraries' debug information. TAVRIN_LLD=OFF keeps the compiler's own linker.
option(TAVRIN_LLD "link with lld where it is installed" ON)
if(TAVRIN_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld TAVRIN_HAVE_LLD)
  if(TAVRIN_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  else()
    message(STATUS "lld not found: linking with the compiler's own linker")
  endif()
endif()

if(TAVRIN_FUZZ)
  # Every library is instrumented for coverage, so the fuzzer sees the code it drives;
  # only the fuzz programs themselves link libFuzzer's driver.
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TAVRIN_FUZZ needs clang (CXX=clang++-16 CC=clang-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # libstdc++ 12 offers std::expected only where concepts report 202002; clang 16 does all
  # <expected> needs but still reports 201907.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>)
elseif(TAVRIN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # g++ 12 reads the checks AddressSanitizer adds as paths where a std::string copy overflows
  # (su.cpp's assignment of "1" to a map's string): a false array-bounds warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options(-Wno-array-bounds)
  endif()
  add_link_options(-fsanitize=address,undefined)
  set(TAVRIN_TEST_ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
elseif(TAVRIN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Qt and the other system libraries are not instrumented: what their own threads (the
  # session bus, the image pool) allocate and hand over through their locks is not ours to judge.
  set(TAVRIN_TEST_ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp ignore_noninstrumented_modules=1")
elseif(NOT TAVRIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TAVRIN_SANITIZE must be address, thread or empty")
endif()

# A test's time limit. Sanitized code runs several times slower, ThreadSanitizer the most,
# and a limit set on the test itself overrides ctest's --timeout.
if(TAVRIN_SANITIZE STREQUAL "thread")
  set(TAVRIN_TEST_TIMEOUT 300)
elseif(TAVRIN_SANITIZE STREQUAL "address")
  set(TAVRIN_TEST_TIMEOUT 180)
else()
  set(TAVRIN_TEST_TIMEOUT 60)
endif()

# Test programs, and the libraries marked BATCHED, compile their files in batches: most of
# a file's compile time is parsing the headers its neighbours parse too, and where they
# instantiate the same heavy templates (JSON, Lua, Qt) a batch does that once.
# -DTAVRIN_UNITY=OFF compiles every file alone, which also shows a file that leans on a
# neighbour's includes.
option(TAVRIN_UNITY "compile test programs and batched libraries in batches" ON)
# 32 at a time: with the precompiled header, what batches of a library repeat is mostly
# generating their own optimised copies of the templates they share (zaqgui's four batches
# of 16 took 106 s, two of 32 91 s), and the biggest batch still builds beside the rest.
# One batch of zaqgui's 53 files took as long as its two (65-68 s on one core, either way).
set(TAVRIN_UNITY_BATCH 32 CACHE STRING "files of a library compiled together in one batch")
# A test program's files are all one batch (0: no limit): each batch of one parsed the same
# headers and generated its own unoptimised copy of every template both used, a third of
# two batches' time.
set(TAVRIN_TEST_UNITY_BATCH 0 CACHE STRING "files of a test program compiled together in one batch (0: all)")

# tavrin_batched(name [batch size])
function(tavrin_batched name)
  if(NOT TAVRIN_UNITY)
    return()
  endif()
  set(size ${TAVRIN_UNITY_BATCH})
  if(ARGC GREATER 1)
    set(size ${ARGV1})
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  # A batch includes its files, and g++ takes a type of an included file's anonymous
  # namespace, used in a class of external linkage, for one a header shares.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# A test's own code is compiled without optimisation: most of its compile time is the
# optimiser working on test macros, and the code under test keeps the build's level.
# In the sanitizer builds its debug information is line tables only, so their reports keep
# the test's lines; elsewhere it has none (an eighth of its compile time): a failed
# expectation names its own file and line, the code under test keeps full information, and
# a Debug build is the one to step through a test.
if(TAVRIN_SANITIZE STREQUAL "")
  set(TAVRIN_TEST_COMPILE_OPTIONS -O0 $<$<CONFIG:RelWithDebInfo>:-g0>)
else()
  set(TAVRIN_TEST_COMPILE_OPTIONS -O0 $<$<CONFIG:RelWithDebInfo>:-g1>)
endif()

# tavrin_test_code(target ...): targets of a test's own code (peers, children, plug-ins the
# tests load, fuzz replays) compile as a test does.
function(tavrin_test_code)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE ${TAVRIN_TEST_COMPILE_OPTIONS})
    set_target_properties(${target} PROPERTIES TAVRIN_TEST_CODE ON)
    set_property(GLOBAL APPEND PROPERTY TAVRIN_TEST_CODE_TARGETS ${target})
  endforeach()
endfunction()

# tavrin_library(name [BATCHED] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A component library; its headers are included as <component/header.hpp>
# relative to the source root.
function(tavrin_library name)
  cmake_parse_arguments(ARG "BATCHED" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()  # a component whose first sources have not landed yet
  endif()
  add_library(${name} ${ARG_SOURCES})
  if(ARG_BATCHED)
    tavrin_batched(${name})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE tavrin_warnings ${ARG_PRIVATE_LIBS})
  set_property(GLOBAL APPEND PROPERTY TAVRIN_LIBRARY_TARGETS ${name})
endfunction()

# tavrin_layer(name): one of infra's layer libraries links with every symbol it uses
# resolved, so a call into a layer built on it fails the build.
function(tavrin_layer name)
  if(TARGET ${name} AND BUILD_SHARED_LIBS AND TAVRIN_SANITIZE STREQUAL "" AND NOT TAVRIN_FUZZ)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# Every test program's files start from one precompiled header of GoogleTest, fmt, the
# tree's headers and the standard library headers the tests use most, made once: parsing
# those took 2.5-3.5 s of each of ~100 test batches. One header serves programs with
# and without Qt because a test's own code compiles position-independent (-fPIC, as Qt's
# users must) either way, and every file has the same FMT_SHARED. g++ only: clang takes the
# macros the programs add on the command line for a mismatch.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT TAVRIN_FUZZ)
  set(TAVRIN_TEST_PCH ON)
else()
  set(TAVRIN_TEST_PCH OFF)
endif()

set(TAVRIN_QT_PCH_HEADERS
  <QApplication> <QCheckBox> <QComboBox> <QCoreApplication> <QFile> <QGuiApplication> <QHBoxLayout>
  <QImage> <QLabel> <QLineEdit> <QObject> <QPixmap> <QPlainTextEdit> <QPointer> <QPushButton> <QScreen>
  <QSettings> <QSpinBox> <QString> <QTabWidget> <QTemporaryDir> <QTimer> <QVBoxLayout> <QWidget>)

set(TAVRIN_STD_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <cmath> <condition_variable> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <deque> <exception> <expected> <filesystem> <fstream> <functional>
  <limits> <map> <memory> <mutex> <optional> <set> <span> <sstream> <stdexcept> <stop_token> <string>
  <string_view> <system_error> <thread> <tuple> <unordered_map> <utility> <variant> <vector>)
# fmt and the tree's headers, which nearly every file of ours includes.
set(TAVRIN_OUR_PCH_HEADERS
  <fmt/format.h> <infra/tree/result.hpp> <infra/tree/path.hpp> <infra/tree/root.hpp>
  <infra/tree/create.hpp> <infra/tree/ops.hpp>)
# GoogleMock's header stays out: no test uses it, and what a precompiled header's inline
# functions use of templates is instantiated again at the end of every file that includes it.
set(TAVRIN_TEST_PCH_HEADERS <gtest/gtest.h> ${TAVRIN_STD_PCH_HEADERS} ${TAVRIN_OUR_PCH_HEADERS})

# The empty program each precompiled header's own target compiles.
set(TAVRIN_PCH_MAIN ${PROJECT_BINARY_DIR}/tavrin_test_pch.cpp)
if(NOT EXISTS ${TAVRIN_PCH_MAIN})
  file(WRITE ${TAVRIN_PCH_MAIN} "int main() { return 0; }\n")
endif()

function(_tavrin_test_pch)
  if(TARGET tavrin_test_pch)
    return()
  endif()
  add_executable(tavrin_test_pch ${TAVRIN_PCH_MAIN})
  tavrin_test_code(tavrin_test_pch)
  target_compile_options(tavrin_test_pch PRIVATE -fPIC)
  target_include_directories(tavrin_test_pch PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(tavrin_test_pch PRIVATE tavrin_warnings GTest::gmock GTest::gtest fmt::fmt)
  target_precompile_headers(tavrin_test_pch PRIVATE ${TAVRIN_TEST_PCH_HEADERS})
endfunction()

# The same and Qt's common widget headers, for the programs that link Qt Widgets: Qt's
# macros are alike in all of them (Qt's test library, whose are not, stays out).
function(_tavrin_test_qt_pch)
  if(TARGET tavrin_test_qt_pch)
    return()
  endif()
  _tavrin_test_pch()
  tavrin_find_qt()
  add_executable(tavrin_test_qt_pch ${TAVRIN_PCH_MAIN})
  tavrin_test_code(tavrin_test_qt_pch)
  target_compile_options(tavrin_test_qt_pch PRIVATE -fPIC)
  target_include_directories(tavrin_test_qt_pch PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(tavrin_test_qt_pch PRIVATE tavrin_warnings GTest::gmock GTest::gtest fmt::fmt Qt6::Widgets)
  target_precompile_headers(tavrin_test_qt_pch PRIVATE ${TAVRIN_TEST_PCH_HEADERS} ${TAVRIN_QT_PCH_HEADERS})
endfunction()

# The standard library headers alone, for a test's own code that is no GoogleTest program
# (fuzz replays, peers, children): GoogleTest's header would not take their macros.
function(_tavrin_test_std_pch)
  if(TARGET tavrin_test_std_pch)
    return()
  endif()
  add_executable(tavrin_test_std_pch ${TAVRIN_PCH_MAIN})
  tavrin_test_code(tavrin_test_std_pch)
  target_compile_options(tavrin_test_std_pch PRIVATE -fPIC)
  target_include_directories(tavrin_test_std_pch PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(tavrin_test_std_pch PRIVATE tavrin_warnings fmt::fmt)
  target_precompile_headers(tavrin_test_std_pch PRIVATE ${TAVRIN_STD_PCH_HEADERS} ${TAVRIN_OUR_PCH_HEADERS})
endfunction()

# The same made with hidden symbols, for the plug-ins the tests load, which are built so.
function(_tavrin_test_hidden_pch)
  if(TARGET tavrin_test_hidden_pch)
    return()
  endif()
  add_library(tavrin_test_hidden_pch OBJECT ${TAVRIN_PCH_MAIN})
  tavrin_test_code(tavrin_test_hidden_pch)
  set_target_properties(tavrin_test_hidden_pch PROPERTIES CXX_VISIBILITY_PRESET hidden)
  target_compile_options(tavrin_test_hidden_pch PRIVATE -fPIC)
  target_include_directories(tavrin_test_hidden_pch PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(tavrin_test_hidden_pch PRIVATE tavrin_warnings fmt::fmt)
  target_precompile_headers(tavrin_test_hidden_pch PRIVATE ${TAVRIN_STD_PCH_HEADERS} ${TAVRIN_OUR_PCH_HEADERS})
endfunction()

# _tavrin_sources_use_qt(variable source ...): whether any of the files includes QApplication.
function(_tavrin_sources_use_qt variable)
  set(uses_qt OFF)
  foreach(source IN LISTS ARGN)
    if(NOT IS_ABSOLUTE ${source})
      set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    endif()
    if(source MATCHES "\\.cpp$" AND EXISTS ${source})
      file(STRINGS ${source} qt_includes REGEX "^#include <QApplication>")
      if(qt_includes)
        set(uses_qt ON)
        break()
      endif()
    endif()
  endforeach()
  set(${variable} ${uses_qt} PARENT_SCOPE)
endfunction()

# tavrin_test_code_headers(): the test programs whose files start no QApplication and the
# targets of a test's own code that are not test programs (fixture libraries, fuzz replays,
# peers, children) start from a precompiled header too, GoogleTest's where they link it,
# with Qt's widget headers where what they link brings Qt Widgets (a widget test whose
# QApplication is the shared main's parsed Qt's headers itself, a third of a small program's
# time; a program that includes none of them loads the bigger header as fast). Called once
# every folder has been added, when their libraries are known. A plug-in built with hidden
# symbols starts from a header made so (the others' declarations have the default visibility).
function(tavrin_test_code_headers)
  if(NOT TAVRIN_TEST_PCH)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY TAVRIN_TEST_CODE_TARGETS)
  list(REMOVE_DUPLICATES targets)
  list(REMOVE_ITEM targets tavrin_test_pch tavrin_test_qt_pch tavrin_test_std_pch tavrin_test_hidden_pch)
  foreach(target IN LISTS targets)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
    if(reused OR own)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.c$")
    if(sources)
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(visibility STREQUAL "hidden")
      # A plug-in linking the program's joined libraries, not made yet, is not looked into.
      set(unknown OFF)
      foreach(used IN LISTS links)
        if(NOT used MATCHES "^::@" AND NOT TARGET ${used})
          set(unknown ON)
        endif()
      endforeach()
      if(unknown)
        continue()
      endif()
      target_compile_options(${target} PRIVATE -fPIC)
      _tavrin_test_hidden_pch()
      target_precompile_headers(${target} REUSE_FROM tavrin_test_hidden_pch)
      continue()
    elseif(visibility)
      continue()
    endif()
    target_compile_options(${target} PRIVATE -fPIC)
    set_property(GLOBAL PROPERTY _TAVRIN_WALKED "")
    set(widgets OFF)
    _tavrin_reaches(widgets ${target} "^Qt6::Widgets$" root)
    if(links MATCHES "GTest::" AND widgets)
      _tavrin_test_qt_pch()
      target_precompile_headers(${target} REUSE_FROM tavrin_test_qt_pch)
    elseif(links MATCHES "GTest::")
      _tavrin_test_pch()
      target_precompile_headers(${target} REUSE_FROM tavrin_test_pch)
    else()
      _tavrin_test_std_pch()
      target_precompile_headers(${target} REUSE_FROM tavrin_test_std_pch)
    endif()
  endforeach()
endfunction()

# The libraries' own files start from a precompiled header too, made once with their flags:
# one of the standard headers, fmt and the tree's, and one with Qt's common widget headers
# besides for the libraries that reach Qt Widgets (a fifth to a quarter of a batch was
# parsing those). A library built with hidden symbols, of C files too, of Qt without its
# widgets or with readline keeps parsing its own. Called once every folder has been added.
# _tavrin_reaches(variable target pattern [root]): whether the target's compile flags come
# from a target whose name matches: its own links, and the public links of ours they name.
function(_tavrin_reaches variable target pattern)
  get_property(seen GLOBAL PROPERTY _TAVRIN_WALKED)
  if(target IN_LIST seen)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY _TAVRIN_WALKED ${target})
  if(ARGC GREATER 3)
    get_target_property(links ${target} LINK_LIBRARIES)
  else()
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  endif()
  foreach(used IN LISTS links)
    if(used MATCHES "${pattern}")
      set(${variable} ON PARENT_SCOPE)
      return()
    endif()
    if(TARGET ${used})
      get_target_property(imported ${used} IMPORTED)
      if(NOT imported)
        set(found OFF)
        _tavrin_reaches(found ${used} "${pattern}")
        if(found)
          set(${variable} ON PARENT_SCOPE)
          return()
        endif()
      endif()
    endif()
  endforeach()
endfunction()

function(_tavrin_library_pch name)
  if(TARGET ${name})
    return()
  endif()
  add_library(${name} OBJECT ${TAVRIN_PCH_MAIN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE tavrin_warnings fmt::fmt)
  set(headers ${TAVRIN_STD_PCH_HEADERS} ${TAVRIN_OUR_PCH_HEADERS})
  if(name MATCHES "_qt_")
    tavrin_find_qt()
    target_link_libraries(${name} PRIVATE Qt6::Widgets)
    list(APPEND headers ${TAVRIN_QT_PCH_HEADERS})
  endif()
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

function(tavrin_library_headers)
  if(NOT TAVRIN_TEST_PCH)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY TAVRIN_LIBRARY_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.c$")
    if(visibility OR own OR sources)
      continue()
    endif()
    foreach(kind IN ITEMS widgets qt)
      set(${kind} OFF)
    endforeach()
    set_property(GLOBAL PROPERTY _TAVRIN_WALKED "")
    _tavrin_reaches(widgets ${target} "^Qt6::Widgets$" root)
    set_property(GLOBAL PROPERTY _TAVRIN_WALKED "")
    _tavrin_reaches(qt ${target} "^Qt6::" root)
    if(widgets)
      _tavrin_library_pch(tavrin_library_qt_pch)
      target_precompile_headers(${target} REUSE_FROM tavrin_library_qt_pch)
    elseif(NOT qt)
      _tavrin_library_pch(tavrin_library_pch)
      target_precompile_headers(${target} REUSE_FROM tavrin_library_pch)
    endif()
  endforeach()
endfunction()

# A program whose files start a QApplication starts from the header with Qt's.
function(_tavrin_use_test_qt_pch name)
  if(NOT TAVRIN_TEST_PCH)
    return()
  endif()
  target_compile_options(${name} PRIVATE -fPIC)
  _tavrin_test_qt_pch()
  target_precompile_headers(${name} REUSE_FROM tavrin_test_qt_pch)
endfunction()

# A test file that starts threads or a Qt application: its program is labelled
# "-threaded" ("infra-threaded"), the set `make stress` repeats (ctest -L matches a pattern).
set(TAVRIN_THREADED_TEST_PATTERN "std::thread|std::jthread|std::async|QApplication|QCoreApplication|spawn_run")

# tavrin_test(name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT seconds])
# One GoogleTest executable; its cases are found when CTest runs, not at build time.
# TIMEOUT raises the time limit of its cases, for a program that waits out a person's steps.
function(tavrin_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  set(limit ${TAVRIN_TEST_TIMEOUT})
  if(ARG_TIMEOUT AND ARG_TIMEOUT GREATER limit)
    set(limit ${ARG_TIMEOUT})
  endif()
  foreach(source IN LISTS ARG_SOURCES)
    if(source MATCHES "_test\\.cpp$")
      file(READ ${source} text)
      if(text MATCHES "${TAVRIN_THREADED_TEST_PATTERN}")
        if(ARG_LABELS)
          list(TRANSFORM ARG_LABELS APPEND "-threaded")
        else()
          set(ARG_LABELS threaded)
        endif()
        break()
      endif()
    endif()
  endforeach()
  _tavrin_sources_use_qt(uses_qt ${ARG_SOURCES})
  add_executable(${name} ${ARG_SOURCES})
  tavrin_batched(${name} ${TAVRIN_TEST_UNITY_BATCH})
  tavrin_test_code(${name})
  # The others' header is chosen once their libraries are known (tavrin_test_code_headers).
  if(uses_qt)
    _tavrin_use_test_qt_pch(${name})
  endif()
  target_link_libraries(${name} PRIVATE tavrin_warnings ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${limit} ENVIRONMENT "${TAVRIN_TEST_ENVIRONMENT}")
endfunction()

# tavrin_test_support(name SOURCES ... [LIBS ...])
# Fixture code that several test programs share, compiled once as a test's own code is
# and linked into each of them.
function(tavrin_test_support name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  tavrin_test_code(${name})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} GTest::gmock GTest::gtest PRIVATE tavrin_warnings)
endfunction()

# Optimised as the code it measures, with the libraries' debug information (line tables
# unless TAVRIN_DEBUG_INFO says full), position-independent as they are.
set(TAVRIN_BENCH_COMPILE_OPTIONS -fPIC)

# Benchmark programs start from the libraries' precompiled headers, made with the same
# flags (optimised, position-independent, the same line tables): the standard headers, fmt
# and the tree's, and Qt's common widget headers for those whose files start a QApplication
# (most of a Qt benchmark's compile time was parsing Qt). Google Benchmark's own header is
# small and each file parses it: two headers of their own took as long as six benchmarks.

# tavrin_bench(name SOURCES ... [LIBS ...])
# One Google Benchmark executable; CTest runs it once briefly so it keeps building and running.
function(tavrin_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TAVRIN_BENCH_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE tavrin_warnings ${ARG_LIBS} benchmark::benchmark_main)
  if(TAVRIN_TEST_PCH)
    _tavrin_sources_use_qt(uses_qt ${ARG_SOURCES})
    if(uses_qt)
      _tavrin_library_pch(tavrin_library_qt_pch)
      target_precompile_headers(${name} REUSE_FROM tavrin_library_qt_pch)
    else()
      _tavrin_library_pch(tavrin_library_pch)
      target_precompile_headers(${name} REUSE_FROM tavrin_library_pch)
    endif()
  endif()
  add_test(NAME ${name}.smoke COMMAND ${name} --benchmark_min_time=0.001)
  set_tests_properties(${name}.smoke PROPERTIES LABELS bench TIMEOUT 60)
endfunction()

# tavrin_test_folder(prefix LIBS ... [LABELS ...] [EXTRA_SOURCES ...] [GLOB pattern] [PROGRAM base]
#                    [SEPARATE name ...])
# The *_test.cpp files of the calling folder (or the GLOB matches) as at most two test
# programs, <base>_tests and <base>_threaded_tests (base defaults to the prefix), so the
# threaded label stays on the files that earn it. A file is known by <prefix>_<file name>;
# tavrin_test_program finds the program it went into. The SEPARATE files (by file name)
# get a program <prefix>_<file name> each, for a file that links libraries the others
# must not have loaded (a library that publishes into the tree as it loads).
function(tavrin_test_folder prefix)
  cmake_parse_arguments(ARG "" "GLOB;PROGRAM" "LIBS;LABELS;EXTRA_SOURCES;SEPARATE" ${ARGN})
  if(NOT ARG_GLOB)
    set(ARG_GLOB *_test.cpp)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_GLOB})
  if(ARG_PROGRAM)
    set(base ${ARG_PROGRAM})
  else()
    set(base ${prefix})
  endif()
  set(plain_sources "")
  set(threaded_sources "")
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME_WE)
    if(name IN_LIST ARG_SEPARATE)
      tavrin_test(${prefix}_${name} SOURCES ${source} ${ARG_EXTRA_SOURCES} LIBS ${ARG_LIBS} LABELS ${ARG_LABELS})
      set_property(GLOBAL PROPERTY TAVRIN_TEST_PROGRAM_${prefix}_${name} ${prefix}_${name})
      continue()
    endif()
    file(READ ${source} text)
    if(text MATCHES "${TAVRIN_THREADED_TEST_PATTERN}")
      list(APPEND threaded_sources ${source})
    else()
      list(APPEND plain_sources ${source})
    endif()
  endforeach()
  foreach(kind IN ITEMS plain threaded)
    if(NOT ${kind}_sources)
      continue()
    endif()
    if(kind STREQUAL "plain")
      set(program ${base}_tests)
    else()
      set(program ${base}_threaded_tests)
    endif()
    tavrin_test(${program} SOURCES ${${kind}_sources} ${ARG_EXTRA_SOURCES} LIBS ${ARG_LIBS} LABELS ${ARG_LABELS})
    foreach(source IN LISTS ${kind}_sources)
      get_filename_component(name ${source} NAME_WE)
      set_property(GLOBAL PROPERTY TAVRIN_TEST_PROGRAM_${prefix}_${name} ${program})
    endforeach()
  endforeach()
endfunction()

# tavrin_test_program(variable name): the program that holds the test file <name>
# (a tavrin_test_folder's <prefix>_<file name>), or empty where there is none.
function(tavrin_test_program variable name)
  get_property(program GLOBAL PROPERTY TAVRIN_TEST_PROGRAM_${name})
  set(${variable} "${program}" PARENT_SCOPE)
endfunction()

# tavrin_bench_folder(prefix LIBS ...): one benchmark program per *_bench.cpp file.
function(tavrin_bench_folder prefix)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME_WE)
    tavrin_bench(${prefix}_${name} SOURCES ${source} LIBS ${ARG_LIBS})
  endforeach()
endfunction()

# tavrin_fuzz(name SOURCES ... LIBS ... [SEEDS folder] [CUT bytes] [LABELS ...])
# A fuzz target (LLVMFuzzerTestOneInput): a libFuzzer program `name` with -DTAVRIN_FUZZ=ON,
# otherwise `name`_replay, run as a test over the seeds and mutations of them. CUT is the
# length past which the target reads no more of an input (1 MiB, fuzz::input's, unless
# told): scripts/fuzz makes inputs one byte longer, so the cut itself is reached.
function(tavrin_fuzz name)
  cmake_parse_arguments(ARG "" "SEEDS;CUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TAVRIN_FUZZ)
    if(NOT ARG_CUT)
      set(ARG_CUT 1048576)
    endif()
    math(EXPR longest "${ARG_CUT} + 1")
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE tavrin_warnings ${ARG_LIBS})
    set_property(GLOBAL APPEND PROPERTY TAVRIN_FUZZ_TARGETS "${name}|${ARG_SEEDS}|${longest}")
  else()
    # The replay driver is compiled once for every fuzz target.
    if(NOT TARGET tavrin_fuzz_replay_main)
      add_library(tavrin_fuzz_replay_main STATIC ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
      target_link_libraries(tavrin_fuzz_replay_main PRIVATE tavrin_warnings)
      tavrin_test_code(tavrin_fuzz_replay_main)
    endif()
    add_executable(${name}_replay ${ARG_SOURCES})
    tavrin_test_code(${name}_replay)
    target_link_libraries(${name}_replay PRIVATE tavrin_warnings ${ARG_LIBS} tavrin_fuzz_replay_main)
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${ARG_SEEDS})
    # The sanitizers' options as every test has them: without them a replay under TSan judged
    # what Qt's own threads allocate, where the suppressions and ignored modules say not to.
    set_tests_properties(${name}_replay PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${TAVRIN_TEST_TIMEOUT}
                                                   ENVIRONMENT "${TAVRIN_TEST_ENVIRONMENT}")
  endif()
endfunction()

# The libraries a program loads at start, joined: each of our shared libraries costs a start
# its own mapping, relocation and a place in every symbol search (27 of them took ~5 ms of
# the console's 24 here). tavrin_joined_library(<name> <SHARED|MODULE> ROOTS <targets>
# [WITHOUT <joined library>] [OBJECTS <targets>]) links, from the objects those libraries
# are built of anyway, one library of every shared library of ours the roots reach (less
# what WITHOUT holds already), each after those it links so that static initialisation
# keeps its order, and the other libraries they name. OBJECTS adds targets' own objects.
# Tests keep linking the libraries one by one.
function(_tavrin_reach target)
  get_property(seen GLOBAL PROPERTY _TAVRIN_REACHED)
  if(target IN_LIST seen)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY _TAVRIN_REACHED ${target})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(links ${target} LINK_LIBRARIES)
  endif()
  if(NOT links)
    set(links "")
  endif()
  foreach(used IN LISTS links)
    if(used MATCHES "^::@")
      continue()  # marks which directory named the link
    endif()
    if(TARGET ${used})
      get_target_property(imported ${used} IMPORTED)
      get_target_property(used_type ${used} TYPE)
      if(NOT imported AND used_type MATCHES "^(SHARED|INTERFACE)_LIBRARY$")
        _tavrin_reach(${used})
        continue()
      endif()
    endif()
    set_property(GLOBAL APPEND PROPERTY _TAVRIN_OTHERS "${used}")
  endforeach()
  if(type STREQUAL "SHARED_LIBRARY")
    set_property(GLOBAL APPEND PROPERTY _TAVRIN_OURS ${target})
  endif()
endfunction()

function(tavrin_joined_library name type)
  cmake_parse_arguments(ARG "" "WITHOUT" "ROOTS;OBJECTS" ${ARGN})
  set(held "")
  set_property(GLOBAL PROPERTY _TAVRIN_REACHED "")
  set_property(GLOBAL PROPERTY _TAVRIN_OURS "")
  set_property(GLOBAL PROPERTY _TAVRIN_OTHERS "")
  if(ARG_WITHOUT)
    get_target_property(held ${ARG_WITHOUT} TAVRIN_JOINED)
    set_property(GLOBAL PROPERTY _TAVRIN_REACHED ${held})
  endif()
  foreach(root IN LISTS ARG_ROOTS)
    _tavrin_reach(${root})
  endforeach()
  get_property(ours GLOBAL PROPERTY _TAVRIN_OURS)
  get_property(others GLOBAL PROPERTY _TAVRIN_OTHERS)
  list(REMOVE_DUPLICATES others)
  set(objects "")
  foreach(target IN LISTS ours ARG_OBJECTS)
    list(APPEND objects $<TARGET_OBJECTS:${target}>)
  endforeach()
  add_library(${name} ${type} ${objects})
  # Nothing of its own to generate: its objects were made with their libraries.
  set_target_properties(${name} PROPERTIES TAVRIN_JOINED "${ours};${held}" LINKER_LANGUAGE CXX
    AUTOMOC OFF AUTORCC OFF AUTOUIC OFF)
  target_link_libraries(${name} PUBLIC ${ARG_WITHOUT} ${others})
  if(TAVRIN_SANITIZE STREQUAL "" AND NOT TAVRIN_FUZZ)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
