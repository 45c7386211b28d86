#pragma once
// libarchive, loaded the first time an archive is read or written: the program maps it and
// what it brings (XML, ICU, the compressors, nettle) only once a zip is wanted, not for every
// start, where the loader searched them for every symbol of the libraries loaded after them.
// Each function the workspace calls is taken from it by name, with the type its header gives.

#include <archive.h>
#include <archive_entry.h>

namespace zipfs {

#define ZIPFS_LIBARCHIVE_FUNCTIONS(X)             \
    X(archive_entry_filetype)                     \
    X(archive_entry_free)                         \
    X(archive_entry_hardlink)                     \
    X(archive_entry_is_encrypted)                 \
    X(archive_entry_mtime)                        \
    X(archive_entry_mtime_is_set)                 \
    X(archive_entry_new)                          \
    X(archive_entry_pathname)                     \
    X(archive_entry_pathname_utf8)                \
    X(archive_entry_set_filetype)                 \
    X(archive_entry_set_mtime)                    \
    X(archive_entry_set_pathname_utf8)            \
    X(archive_entry_set_perm)                     \
    X(archive_entry_set_size)                     \
    X(archive_entry_size)                         \
    X(archive_entry_size_is_set)                  \
    X(archive_entry_symlink)                      \
    X(archive_error_string)                       \
    X(archive_format_name)                        \
    X(archive_read_data_block)                    \
    X(archive_read_data_skip)                     \
    X(archive_read_free)                          \
    X(archive_read_new)                           \
    X(archive_read_next_header)                   \
    X(archive_read_open1)                         \
    X(archive_read_open_memory)                   \
    X(archive_read_set_callback_data)             \
    X(archive_read_set_read_callback)             \
    X(archive_read_set_seek_callback)             \
    X(archive_read_support_format_zip)            \
    X(archive_read_support_format_zip_streamable) \
    X(archive_set_error)                          \
    X(archive_write_close)                        \
    X(archive_write_data)                         \
    X(archive_write_finish_entry)                 \
    X(archive_write_free)                         \
    X(archive_write_header)                       \
    X(archive_write_new)                          \
    X(archive_write_open2)                        \
    X(archive_write_set_bytes_per_block)          \
    X(archive_write_set_format_option)            \
    X(archive_write_set_format_zip)               \
    X(archive_write_zip_set_compression_deflate)  \
    X(archive_write_zip_set_compression_store)

struct Libarchive {
#define ZIPFS_LIBARCHIVE_FIELD(name) decltype(&::name) name = nullptr;
    ZIPFS_LIBARCHIVE_FUNCTIONS(ZIPFS_LIBARCHIVE_FIELD)
#undef ZIPFS_LIBARCHIVE_FIELD
};

// Loaded by the first call; where it cannot be, that call and each after it fails (zipfs::fail)
// saying why.
const Libarchive& libarchive();

}  // namespace zipfs
