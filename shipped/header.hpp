#pragma once
// Declaring the embedded files, and reading a command script's usage and help.

#include <cstddef>
#include <string>
#include <string_view>

namespace shipped {

struct Embedded {
    const char* path;  // published path, relative to the root
    const unsigned char* bytes;
    std::size_t size;
};

// What the build made of a file (shipped/compile.cpp): its compiled form for the script
// engine, no bytes for a file that is not a script; and the header it opens with, read then
// so that a start touches no file's content: a command's usage and help, any other file's
// usage only.
struct Compiled {
    const unsigned char* bytes;
    std::size_t size;
    std::string_view usage;
    std::string_view help;
};

// One entry per embedded file, in the order the files are declared.
extern const Compiled compiled_files[];

struct CommandHeader {
    std::string_view usage;
    std::string help;
};

// A command script opens with "-- usage: <line>" and "-- help: <text>"; the help
// may go on over further "-- " comment lines, which are joined with blanks. A help
// given as a long comment ("--[[ help" up to a line "]]") keeps its lines.
CommandHeader read_command_header(std::string_view content);

// Declares every file in order, each with its compiled form and header (compiled[i] is
// files[i]'s). Returns the count.
std::size_t declare_all(const Embedded* files, const Compiled* compiled, std::size_t count);

}  // namespace shipped
