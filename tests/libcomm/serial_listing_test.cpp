// Serial port listing over a fake sysfs tree, and the natural order of port paths.
#include "libcomm/backends/serial.h"
#include "libcomm/libcomm.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A tty class directory and a dev directory under a fresh temporary root.
class FakeSysfs : public ::testing::Test {
protected:
    // mkdtemp writes the chosen name into its argument, so the pattern has to be a writable array
    // and not a pointer to a literal. A failed ASSERT here keeps the test body from running
    // without a root.
    void SetUp() override {
        char pattern[] = "/tmp/libcomm-sysfs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directories(root / "class");
        fs::create_directories(root / "dev");
        fs::create_directories(root / "devices");
    }
    // remove_all deletes symbolic links without following them, so the link to /dev/null goes and
    // /dev/null stays.
    void TearDown() override { fs::remove_all(root); }

    // Creates missing parent directories first, because ofstream would not. The added newline ends
    // the value the way a sysfs attribute ends.
    static void write_file(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text << "\n";
    }

    // A tty entry; product names the USB device above it, uart_type the serial-core type.
    void add_port(const std::string& name, const std::string& product = "", const std::string& uart_type = "",
                  bool device_node = true) {
        // The product file lies two directories above the one that the class entry's device link
        // leads to, so a lookup has to climb from the link target:
        // devices/usb-ttyUSB0/1-1:1.0/ttyUSB0 up to devices/usb-ttyUSB0.
        fs::path device = root / "devices" / ("usb-" + name) / "1-1:1.0" / name;
        fs::create_directories(device);
        if (!product.empty()) write_file(root / "devices" / ("usb-" + name) / "product", product);
        fs::create_directories(root / "class" / name);
        // This link is what sets a port apart from a virtual terminal, whose class entry has none.
        fs::create_directory_symlink(device, root / "class" / name / "device");
        if (!uart_type.empty()) write_file(root / "class" / name / "type", uart_type);
        // Any character device stands in for the port's node.
        if (device_node) fs::create_symlink("/dev/null", root / "dev" / name);
    }

    // What one call gave back; names[i] and paths[i] belong to the same port.
    struct Listing {
        int result;
        int count;
        std::vector<std::string> names;
        std::vector<std::string> paths;
    };

    // Calls the listing with one 128-byte slot per entry in both buffers. The 'x' fill makes a
    // missing terminator show up as wrong text, the extra byte keeps the vectors from being empty
    // at capacity 0, and count starts at -1 so that a call which leaves it alone is noticed.
    Listing list(int capacity) {
        std::vector<char> names(static_cast<std::size_t>(capacity) * 128 + 1, 'x');
        std::vector<char> paths(static_cast<std::size_t>(capacity) * 128 + 1, 'x');
        int count = -1;
        int result = libcomm_serial_listing_at((root / "class").c_str(), (root / "dev").c_str(), names.data(),
                                               paths.data(), capacity, &count);
        Listing out{result, count, {}, {}};
        // Slot i starts at byte i * 128, so the third entry is read from byte 256 up to its NUL.
        for (int i = 0; i < count; ++i) {
            out.names.emplace_back(names.data() + i * 128);
            out.paths.emplace_back(paths.data() + i * 128);
        }
        return out;
    }

    std::string dev(const std::string& name) const { return (root / "dev" / name).string(); }

    fs::path root;
};

TEST_F(FakeSysfs, ListsHardwarePortsInNaturalOrderWithReadableNames) {
    add_port("ttyUSB0", "FT232R USB UART");
    add_port("ttyS10", "", "4");
    add_port("ttyS2", "", "4");
    add_port("ttyS1", "", "0");                       // a placeholder without a UART
    add_port("ttyACM0", "", "", false);               // no node under /dev
    fs::create_directories(root / "class" / "tty1");  // a virtual terminal: no device
    // Capacity 8 leaves room to spare, so result 0 means a complete list: three of the six entries
    // qualify. Plain byte order would put ttyS10 before ttyS2.
    Listing l = list(8);
    EXPECT_EQ(l.result, 0);
    ASSERT_EQ(l.count, 3);
    EXPECT_EQ(l.paths, (std::vector<std::string>{dev("ttyS2"), dev("ttyS10"), dev("ttyUSB0")}));
    // A name is the USB product, or "Serial port" where there is none, with the node name in
    // parentheses.
    EXPECT_EQ(l.names,
              (std::vector<std::string>{"Serial port (ttyS2)", "Serial port (ttyS10)", "FT232R USB UART (ttyUSB0)"}));
}

TEST_F(FakeSysfs, CapacityCutsTheListAndSaysSo) {
    // These ports have no type file at all and are still listed; a type that reads 0 is what rules
    // a port out.
    for (const char* name : {"ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyS4"}) add_port(name);
    // Five ports meet two slots. The cut comes after sorting, so the first two in natural order
    // remain, and count gives the entries written, not the ports found.
    Listing two = list(2);
    EXPECT_EQ(two.result, LIBCOMM_CUT);
    EXPECT_EQ(two.count, 2);
    EXPECT_EQ(two.paths, (std::vector<std::string>{dev("ttyS0"), dev("ttyS1")}));
    Listing none = list(0);
    EXPECT_EQ(none.result, LIBCOMM_CUT);
    EXPECT_EQ(none.count, 0);

    int count = -1;
    // Null buffers are accepted and the ports are still counted. Capacity 5 matches the five ports
    // exactly, which is not a cut.
    EXPECT_EQ(libcomm_serial_listing_at((root / "class").c_str(), (root / "dev").c_str(), nullptr, nullptr, 5, &count),
              0);
    EXPECT_EQ(count, 5);
}

TEST_F(FakeSysfs, GrowsPastSixtyFourPorts) {
    // In plain byte order ttyUSB10 would follow ttyUSB1 and index 9 would hold ttyUSB17, so the
    // two index checks below prove numeric order beyond 64 entries.
    for (int i = 0; i < 70; ++i) add_port("ttyUSB" + std::to_string(i));
    Listing l = list(100);
    EXPECT_EQ(l.result, 0);
    ASSERT_EQ(l.count, 70);
    EXPECT_EQ(l.paths[9], dev("ttyUSB9"));
    EXPECT_EQ(l.paths[10], dev("ttyUSB10"));
}

TEST_F(FakeSysfs, LongProductNameIsCutBeforeAPartialCharacter) {
    // 125 ASCII bytes, then a three-byte character that crosses byte 127.
    add_port("ttyUSB0", std::string(125, 'a') + "\xE2\x82\xAC");
    // A slot holds 127 bytes and a NUL, but the name needs 125 + 3 = 128. Cutting at 127 would
    // leave two bytes of the three-byte character, so it is dropped whole and 125 bytes remain.
    // The node name in parentheses is lost as well.
    Listing l = list(1);
    EXPECT_EQ(l.result, LIBCOMM_CUT);
    ASSERT_EQ(l.count, 1);
    EXPECT_EQ(l.names[0], std::string(125, 'a'));
}

// An attribute counts up to its first line end, without trailing blanks or a carriage
// return, however many reads its first line takes.
TEST_F(FakeSysfs, AttributesAreReadToTheEndOfTheirFirstLine) {
    // The first product loses its blank and carriage return and becomes "Adapter". Further down,
    // "0\r" still counts as type 0 and hides ttyS1, while "4 " counts as 4 and keeps ttyS2.
    add_port("ttyUSB0", "Adapter \r\nsecond line");
    add_port("ttyUSB1", std::string(300, 'b') + "\nsecond line");
    add_port("ttyS1", "", "0\r");
    add_port("ttyS2", "", "4 ");
    Listing l = list(4);
    EXPECT_EQ(l.result, LIBCOMM_CUT);  // the long name is cut
    EXPECT_EQ(l.paths, (std::vector<std::string>{dev("ttyS2"), dev("ttyUSB0"), dev("ttyUSB1")}));
    EXPECT_EQ(l.names, (std::vector<std::string>{"Serial port (ttyS2)", "Adapter (ttyUSB0)", std::string(127, 'b')}));
}

TEST_F(FakeSysfs, SkipsUnreadableEntriesAndMarksUnusablePaths) {
    add_port("ttyS0");
    fs::create_directories(root / "class" / "ttyBAD");
    fs::create_directory_symlink(root / "nowhere", root / "class" / "ttyBAD" / "device");
    // This port has a device and a node, so nothing but its name keeps it off the list.
    // LIBCOMM_CUT is returned although three of the four slots stay free: the code means an
    // incomplete list, not just a full one.
    add_port("tty(odd)");
    Listing l = list(4);
    EXPECT_EQ(l.result, LIBCOMM_CUT);  // the parenthesised name cannot be a connection-string path
    EXPECT_EQ(l.paths, (std::vector<std::string>{dev("ttyS0")}));
}

TEST_F(FakeSysfs, RefusesMissingArguments) {
    // The count pointer is required, unlike the two buffers.
    EXPECT_EQ(libcomm_serial_listing_at((root / "class").c_str(), (root / "dev").c_str(), nullptr, nullptr, 1, nullptr),
              -1);
    int count = 7;
    // A class directory that cannot be found is an error, not an empty list. The count still goes
    // from 7 to 0, so a caller that ignores the result reads no stale number.
    EXPECT_EQ(libcomm_serial_listing_at((root / "absent").c_str(), (root / "dev").c_str(), nullptr, nullptr, 1, &count),
              -1);
    EXPECT_EQ(count, 0);
}

TEST(SerialListing, ReadsThisHostsTreeWithoutFailing) {
    int count = -1;
    // With capacity 0 the result depends on the host: 0 without ports, LIBCOMM_CUT with some. Both
    // are non-negative, and count is 0 either way because nothing is written.
    int result = libcomm_serial_listing(nullptr, nullptr, 0, &count);
    EXPECT_GE(result, 0);
    EXPECT_EQ(count, 0);
}

TEST(NaturalCompare, OrdersDigitRunsByValue) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // Digit runs compare by value first. When the values are equal, the run with more leading
    // zeros sorts first: COM01 before COM1, a00b before a0b. A string that is a prefix of the
    // other comes first, as COM does before COM1.
    const Case cases[] = {
        {"COM1", "COM2", -1},     {"COM2", "COM10", -1},
        {"COM10", "COM2", 1},     {"COM01", "COM1", -1},
        {"COM1", "COM01", 1},     {"COM1", "COM1", 0},
        {"COM", "COM1", -1},      {"COM1", "COM", 1},
        {"ttyS9", "ttyUSB0", -1}, {"/dev/ttyS2", "/dev/ttyS10", -1},
        {"a0b", "a00b", 1},       {"", "", 0},
    };
    for (const Case& c : cases) {
        int r = libcomm_natural_compare(c.a, c.b);
        // Reduces the result to -1, 0 or 1, so the test relies on its sign and not its size.
        int sign = (r > 0) - (r < 0);
        EXPECT_EQ(sign, c.sign) << c.a << " vs " << c.b;
    }
}

}  // namespace
