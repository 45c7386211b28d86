#include "shipped/header.hpp"

#include <deque>

#include "infra/plugins/declarations.hpp"

namespace shipped {
namespace {

// Records built here must outlive every publication: they are never freed.
std::deque<infra::ShippedFile>& held() {
    static auto* records = new std::deque<infra::ShippedFile>();
    return *records;
}

std::string_view text(const unsigned char* bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace

std::size_t declare_all(const Embedded* files, const Compiled* compiled, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // The content is only pointed at: a start reads none of the files' pages.
        infra::ShippedFile& record = held().emplace_back();
        record.path = files[i].path;
        record.content = text(files[i].bytes, files[i].size);
        record.compiled = text(compiled[i].bytes, compiled[i].size);
        record.usage = compiled[i].usage;
        record.help = compiled[i].help;
        infra::declare_shipped_file(record);
    }
    return count;
}

}  // namespace shipped
