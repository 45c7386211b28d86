/*
 * Answers questions about a host file from its stat data and its bytes, so the name it goes by
 * does not matter. One lookup reduces a path to device and inode, another searches an ELF64 file's
 * note segments for a GNU build id, and a third walks folders for an entry with the same inode as
 * a given file. A failed open, read or stat gives an empty or negative answer instead of an error.
 * Nothing is kept between calls.
 */
#include "infra/exec/file_identity.hpp"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace infra {

namespace fs = std::filesystem;

namespace {

// An open descriptor, closed on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return fd_; }
    // A short read counts as failure, so a header cut off by the end of the file is refused
    // instead of being used half filled.
    bool read_at(void* into, std::size_t size, std::uint64_t at) const {
        return ::pread(fd_, into, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
    }

private:
    int fd_;
};

constexpr std::uint32_t gnu_build_id_note = 3;
constexpr std::size_t largest_notes = 1 << 16;

std::string build_id_in(std::string_view notes) {
    for (std::size_t at = 0; at + sizeof(Elf64_Nhdr) <= notes.size();) {
        Elf64_Nhdr note{};
        std::memcpy(&note, notes.data() + at, sizeof note);
        const std::size_t name_at = at + sizeof note;
        // Name and descriptor are each padded to 4 bytes. With the 12-byte header, the name
        // "GNU\0" and a 20-byte id, the id starts 16 bytes into the note and the next note 36
        // bytes in.
        const std::size_t desc_at = name_at + ((std::size_t{note.n_namesz} + 3) & ~std::size_t{3});
        const std::size_t next = desc_at + ((std::size_t{note.n_descsz} + 3) & ~std::size_t{3});
        // This check keeps the reads of name and descriptor below inside the buffer. Since each
        // pass moves on by at least the header's size, the loop also ends on notes with empty
        // fields.
        if (next > notes.size()) break;
        if (note.n_type == gnu_build_id_note && note.n_namesz == 4 &&
            notes.substr(name_at, 4) == std::string_view("GNU\0", 4) && note.n_descsz > 0)
            return std::string(notes.substr(desc_at, note.n_descsz));
        at = next;
    }
    return {};
}

constexpr int deepest = 16;

// Looks through the folder open at `dir` (taken over) for an entry of this inode.
bool folder_holds(int dir, const struct stat& wanted, int depth, std::size_t& budget) {
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close.
    DIR* listing = ::fdopendir(dir);
    if (listing == nullptr) {
        ::close(dir);
        return false;
    }
    bool found = false;
    while (!found && budget > 0) {
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) break;
        // The budget is passed by reference through the whole recursion, so it bounds the total of
        // entries read, "." and ".." included, not those of one folder.
        --budget;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        // A stat is spent only on entries whose inode number matches or whose type the file system
        // does not report. The number is unique only within one device, so the match is confirmed
        // on both.
        if (entry->d_ino == wanted.st_ino || type == DT_UNKNOWN) {
            struct stat inner {};
            if (::fstatat(::dirfd(listing), entry->d_name, &inner, AT_SYMLINK_NOFOLLOW) != 0) continue;
            found = inner.st_ino == wanted.st_ino && inner.st_dev == wanted.st_dev;
            if (S_ISDIR(inner.st_mode)) type = DT_DIR;
        }
        // Symbolic links are not followed, and folders are opened down to 16 levels below the
        // root. Each level keeps its descriptor open until its subfolders are done.
        if (!found && type == DT_DIR && depth < deepest) {
            const int sub = ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) found = folder_holds(sub, wanted, depth + 1, budget);
        }
    }
    ::closedir(listing);
    return found;
}

}  // namespace

std::optional<FileIdentity> file_identity(const fs::path& file) {
    struct stat about {};
    if (::stat(file.c_str(), &about) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(about.st_dev), static_cast<std::uint64_t>(about.st_ino)};
}

std::string gnu_build_id(const fs::path& file) {
    const Descriptor elf(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (elf.get() < 0) return {};
    Elf64_Ehdr header{};
    if (!elf.read_at(&header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr))
        return {};
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!elf.read_at(&segment, sizeof segment, header.e_phoff + std::uint64_t{i} * sizeof segment)) break;
        // The size comes from the file itself, so it is checked before a buffer of that size is
        // allocated.
        if (segment.p_type != PT_NOTE || segment.p_filesz > largest_notes) continue;
        std::string notes(segment.p_filesz, '\0');
        if (!elf.read_at(notes.data(), notes.size(), segment.p_offset)) continue;
        if (std::string id = build_id_in(notes); !id.empty()) return id;
    }
    return {};
}

bool hard_link_within(const fs::path& file, const std::vector<fs::path>& roots) {
    struct stat wanted {};
    // A file with a single name has no other hard link to find, so the walk is skipped.
    if (::stat(file.c_str(), &wanted) != 0 || !S_ISREG(wanted.st_mode) || wanted.st_nlink < 2) return false;
    // Bounds a walk of a root as large as the folder of an installed program's executable.
    std::size_t budget = 1 << 16;
    for (const fs::path& root : roots) {
        struct stat top {};
        // Hard links cannot cross file systems, so a root on another device is passed over
        // unwalked.
        if (::stat(root.c_str(), &top) != 0 || top.st_dev != wanted.st_dev) continue;
        if (top.st_ino == wanted.st_ino) return true;
        if (!S_ISDIR(top.st_mode)) continue;
        const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0 && folder_holds(dir, wanted, 0, budget)) return true;
    }
    return false;
}

}  // namespace infra
