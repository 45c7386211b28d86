// Serial port listing from sysfs: every tty with a device behind it and a node under /dev.
#include "libcomm/backends/serial.h"

#include "libcomm/libcomm.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Walks a sysfs class directory and turns its usable tty entries into a display name and a path,
// written to two parallel arrays of fixed-size text slots. libcomm_serial_listing supplies the
// system directories; libcomm_serial_listing_at filters the entries, asks product_above for a USB
// product text and sorts with libcomm_natural_compare before copying. A port left out for its
// path, a shortened name or too small a capacity turns the result into LIBCOMM_CUT, while the
// ports that fit are still delivered.
constexpr int text_slot = 128;
constexpr std::size_t max_ports = 65536;

struct Port {
    std::string path;
    std::string name;
};

bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// The first line of a small sysfs attribute, without its line end. Plain reads: a stream
// would cost more than the listing's whole walk.
bool read_attribute(int dir, const std::string& file, std::string& out)
{
    int fd = openat(dir, file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buffer[256];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // A read error ends the loop just like end of file, so a true result means only that the
        // attribute could be opened; out may then be empty or partial.
        if (n <= 0)
            break;
        const char* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
        out.append(buffer, end ? static_cast<std::size_t>(end - buffer) : static_cast<std::size_t>(n));
        if (end)
            break;
    }
    close(fd);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    return true;
}

// The nearest USB device above the tty's device tells what the user plugged in.
std::string product_above(const std::string& device_link)
{
    char* resolved = realpath(device_link.c_str(), nullptr);
    if (!resolved)
        return {};
    std::string dir = resolved;
    free(resolved);
    // Each turn looks for a product file and then drops the last path component. For a link
    // resolving to .../1-2/1-2:1.0/ttyUSB0 the third look, in 1-2, finds it. The walk stops after
    // eight levels or before reaching the root.
    for (int depth = 0; depth < 8 && dir.size() > 1; ++depth) {
        std::string product;
        if (read_attribute(AT_FDCWD, dir + "/product", product) && !product.empty())
            return product;
        auto slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0)
            break;
        dir.resize(slash);
    }
    return {};
}

// Cuts a text to at most limit bytes without leaving half a UTF-8 sequence.
bool cut_utf8(std::string& text, std::size_t limit)
{
    if (text.size() <= limit)
        return false;
    std::size_t end = limit;
    // text[end] is the first byte to be dropped. If it is a continuation byte, the cut moves back
    // to the lead byte and drops that too: with limit 4, "abc" plus the bytes C3 A9 is cut to
    // "abc".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return true;
}

void copy_slot(char* slots, int index, const std::string& text)
{
    // A null array means the caller does not want this column; the other one is still filled.
    if (!slots)
        return;
    char* slot = slots + static_cast<std::size_t>(index) * text_slot;
    std::memset(slot, 0, text_slot);
    // At most 127 of the 128 bytes are copied, so the zero fill above always leaves a terminator.
    std::memcpy(slot, text.data(), std::min<std::size_t>(text.size(), text_slot - 1));
}

}  // namespace

extern "C" int libcomm_natural_compare(const char* a, const char* b)
{
    const auto* pa = reinterpret_cast<const unsigned char*>(a);
    const auto* pb = reinterpret_cast<const unsigned char*>(b);
    std::size_t i = 0, j = 0;
    while (pa[i]) {
        if (!pb[j])
            return 1;
        unsigned char ca = pa[i], cb = pb[j];
        if (is_digit(ca) && is_digit(cb)) {
            // Leading zeros carry no value, but the last digit of a run is kept so that a plain 0
            // still counts as a number.
            while (pa[i] == '0' && is_digit(pa[i + 1]))
                ++i;
            while (pb[j] == '0' && is_digit(pb[j + 1]))
                ++j;
            std::size_t ea = i, eb = j;
            while (is_digit(pa[ea]))
                ++ea;
            while (is_digit(pb[eb]))
                ++eb;
            // Without leading zeros the longer run is the larger number, so ttyUSB2 sorts before
            // ttyUSB10. Comparing lengths and then digits also works for runs too long for an
            // integer type.
            if (ea - i != eb - j)
                return ea - i < eb - j ? -1 : 1;
            int c = std::memcmp(pa + i, pb + j, ea - i);
            if (c != 0)
                return c;
            i = ea;
            j = eb;
            continue;
        }
        if (ca != cb)
            return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    if (pb[j])
        return -1;
    // Names such as a01 and a1 are equal up to here; the byte comparison gives them a fixed order,
    // so only identical strings return 0.
    return std::strcmp(a, b);
}

extern "C" int libcomm_serial_listing_at(const char* class_dir, const char* dev_dir, char* display_names, char* paths,
                                         int capacity, int* count)
{
    if (!count)
        return -1;
    *count = 0;
    if (!class_dir || !dev_dir || capacity < 0)
        return -1;
    DIR* dir = opendir(class_dir);
    if (!dir)
        return -1;
    // Entries are looked up from the open class directory, not walked to from / again.
    const int at = dirfd(dir);
    bool incomplete = false;
    std::vector<Port> ports;
    ports.reserve(16);
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        struct stat st {};
        // Virtual terminals and pseudo terminals have no device behind them.
        if (fstatat(at, (name + "/device").c_str(), &st, 0) != 0)
            continue;
        // Serial-core placeholders without a UART answer type 0.
        std::string type;
        if (read_attribute(at, name + "/type", type) && type == "0")
            continue;
        std::string base = std::string(class_dir) + "/" + name;
        std::string path = std::string(dev_dir) + "/" + name;
        if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
            continue;
        // The display name puts the port name in parentheses, so a path containing one is left
        // out, as is a path too long for its size limit; both are reported through LIBCOMM_CUT.
        if (path.size() >= LIBCOMM_SERIAL_PATH_SIZE || path.find_first_of("()") != std::string::npos) {
            incomplete = true;
            continue;
        }
        if (std::any_of(ports.begin(), ports.end(), [&](const Port& p) { return p.path == path; }))
            continue;
        if (ports.size() >= max_ports) {
            closedir(dir);
            return -1;
        }
        std::string product = product_above(base + "/device");
        std::string display = product.empty() ? "Serial port (" + name + ")" : product + " (" + name + ")";
        if (cut_utf8(display, text_slot - 1))
            incomplete = true;
        ports.push_back({std::move(path), std::move(display)});
    }
    closedir(dir);
    std::sort(ports.begin(), ports.end(),
              [](const Port& x, const Port& y) { return libcomm_natural_compare(x.path.c_str(), y.path.c_str()) < 0; });
    // With capacity 0 nothing is copied, and the result is LIBCOMM_CUT if any port was found.
    int copied = static_cast<int>(std::min<std::size_t>(ports.size(), static_cast<std::size_t>(capacity)));
    for (int k = 0; k < copied; ++k) {
        copy_slot(display_names, k, ports[k].name);
        copy_slot(paths, k, ports[k].path);
    }
    *count = copied;
    return (incomplete || static_cast<std::size_t>(copied) < ports.size()) ? LIBCOMM_CUT : 0;
}

extern "C" int libcomm_serial_listing(char* display_names, char* paths, int capacity, int* count)
{
    return libcomm_serial_listing_at("/sys/class/tty", "/dev", display_names, paths, capacity, count);
}
