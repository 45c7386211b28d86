# Every library comes from Debian's packages (scripts/setup installs them).
# Components ask for what they use; the targets below are found once here.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
if(TAVRIN_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_package(nlohmann_json 3 REQUIRED)

# Lua's C++ build, so Lua errors unwind as C++ exceptions through our frames.
pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.4-c++)
# Debian builds cpp-httplib as a compiled library: its flags must match the library's.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# BlueZ and readline are loaded by name when first needed: their headers are what the build
# takes, and these checks say early when their packages are missing.
pkg_check_modules(BLUEZ REQUIRED IMPORTED_TARGET bluez)
# Line editing of the console on a character terminal.
pkg_check_modules(READLINE REQUIRED IMPORTED_TARGET readline)

# Qt is only needed by the GUI components; they call tavrin_find_qt().
macro(tavrin_find_qt)
  if(NOT Qt6_FOUND)
    find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Svg UiTools PrintSupport)
    find_package(QCustomPlotQt6 REQUIRED)
    set(CMAKE_AUTOMOC ON)
    set(CMAKE_AUTORCC ON)
  endif()
endmacro()
