// Build step: compiles every shipped file that is Lua, under the chunk name `use` gives the
// file at its published address, with the Lua library the program runs, and writes the
// chunks as a C++ source beside the embedded files, one entry per file in their order.
// A file that is not Lua (or does not compile) gets no chunk: the program compiles or
// refuses it at run time as it would without this step. Each entry also holds the header
// the file opens with (a command's usage and help, any other file's usage).
//
// shipped_compile <output.cpp> <root> <relative path>...

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <lua.hpp>

#include "shipped/header.hpp"

namespace {

// As embed.cmake publishes it: a ".lua" outside families/ goes without its extension.
std::string published_path(std::string_view file) {
    if (file.ends_with(".lua") && !file.starts_with("families/")) file.remove_suffix(4);
    return std::string(file);
}

bool is_command(std::string_view path) {
    std::size_t last = path.rfind('/');
    if (last == std::string_view::npos) return false;
    std::string_view dir = path.substr(0, last);
    std::size_t before = dir.rfind('/');
    return (before == std::string_view::npos ? dir : dir.substr(before + 1)) == "bin";
}

// A C++ string_view of exactly these bytes; octal escapes, which end after three digits.
std::string literal(std::string_view bytes) {
    std::string out = "std::string_view(\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += c;
        } else {
            const char escape[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                                   static_cast<char>('0' + ((byte >> 3) & 7)), static_cast<char>('0' + (byte & 7)),
                                   '\0'};
            out += escape;
        }
    }
    return out + "\", " + std::to_string(bytes.size()) + ")";
}

int append_chunk(lua_State*, const void* bytes, size_t size, void* out) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), size);
    return 0;
}

// The chunk as lua_dump writes it with its debug information, or empty.
std::string compiled(const std::string& text, const std::string& chunk_name) {
    lua_State* L = luaL_newstate();
    if (L == nullptr) return {};
    std::string out;
    if (luaL_loadbufferx(L, text.data(), text.size(), chunk_name.c_str(), "t") == LUA_OK &&
        lua_dump(L, append_chunk, &out, 0) != 0)
        out.clear();
    lua_close(L);
    return out;
}

void write_bytes(std::ostream& out, std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        out << "0x" << digits[byte >> 4] << digits[byte & 15] << ',';
        if (i % 32 == 31) out << '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: shipped_compile <output.cpp> <root> <relative path>...\n");
        return 2;
    }
    const std::string output = argv[1];
    const std::string root = argv[2];
    std::ostringstream source;
    source << "// Generated from " << root << " by shipped_compile; edit the files there.\n"
           << "#include \"shipped/header.hpp\"\n\nnamespace {\n\n";
    std::vector<std::string> entries;
    for (int i = 3; i < argc; ++i) {
        const std::string file = argv[i];
        std::ifstream in(root + "/" + file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "shipped_compile: cannot read %s/%s\n", root.c_str(), file.c_str());
            return 1;
        }
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::string published = published_path(file);
        const shipped::CommandHeader header = shipped::read_command_header(text);
        // A library or family script may say how it is called; only a command has help.
        const std::string head = literal(header.usage) + ", " +
                                 literal(is_command(published) ? header.help : std::string());
        const std::string chunk = compiled(text, "@/" + published);
        if (chunk.empty()) {
            entries.push_back("{nullptr, 0, " + head + "}");
            continue;
        }
        const std::string name = "chunk_" + std::to_string(i - 3);
        source << "// " << file << "\nconst unsigned char " << name << "[] = {\n";
        write_bytes(source, chunk);
        source << "};\n\n";
        entries.push_back("{" + name + ", " + std::to_string(chunk.size()) + ", " + head + "}");
    }
    source << "}  // namespace\n\nconst shipped::Compiled shipped::compiled_files[] = {\n";
    for (const std::string& entry : entries) source << "    " << entry << ",\n";
    if (entries.empty()) source << "    {nullptr, 0, {}, {}},\n";
    source << "};\n";
    // Rewritten only when it changed, so an untouched build does not recompile it.
    const std::string text = source.str();
    {
        std::ifstream old(output, std::ios::binary);
        if (old && std::string(std::istreambuf_iterator<char>(old), std::istreambuf_iterator<char>()) == text) return 0;
    }
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << text;
    return out.good() ? 0 : 1;
}
