/*
 * Feeds hand-built payloads to parse_identity and compares the resulting fields, then checks the
 * label and info text made from an identity. The records come from next_gen, which lays the fields
 * out at fixed offsets, so an expected value can be traced back to the bytes set there. The label
 * and info cases bypass the parser and fill a DeviceIdentity directly.
 */
#include "submodules/libjqq/cpp/jqqproto/identity.hpp"

#include <gtest/gtest.h>

#include "submodules/libjqq/cpp/jqqproto/probe.hpp"

namespace jqqproto {
namespace {

// A next-gen record with the given serial and name bytes.
std::string next_gen(std::string serial, std::string name, std::size_t size = 52) {
    // Bytes not set below stay zero. The size must be at least 42, because byte 41 is written
    // whatever the size.
    std::string p(size, '\0');
    // As many bytes are replaced as inserted, so the record keeps its size and the later offsets
    // hold.
    p.replace(0, std::min<std::size_t>(serial.size(), 8), serial.substr(0, 8));
    p[8] = 3;                                          // protocol id
    p[9] = 0x55;                                       // pad, ignored
    p[10] = 2;                                         // protocol version 2
    p[12] = 0x34, p[13] = 0x12;                        // model 0x1234
    p[14] = 7;                                         // hardware revision
    // The last part is two bytes, low byte first: 0x00 + (0x01 << 8) = 256.
    p[16] = 1, p[17] = 2, p[18] = 0x00, p[19] = 0x01;  // firmware 1.2.256
    p[20] = 0x01, p[23] = static_cast<char>(0x80);     // capabilities bits 0 and 31
    p.replace(24, std::min<std::size_t>(name.size(), 16), name.substr(0, 16));
    // The twelve bytes from 40 become the uuid's 24 hex digits: "ab01", then twenty zeros.
    p[40] = static_cast<char>(0xAB), p[41] = 0x01;
    return p;
}

TEST(DeviceIdentity, LayoutByLength) {
    const std::string refusal = "invalid device identity length: expected 1-16 or at least 52 bytes";
    struct Case {
        std::string payload;
        std::string result;  // generation, or the refusal
    } cases[] = {
        {"", refusal},
        {"1", "legacy"},
        {std::string(16, 'S'), "legacy"},
        {std::string(17, 'S'), refusal},
        {std::string(51, 'S'), refusal},
        {next_gen("A", "B"), "next-gen"},
        {next_gen("A", "B", 60), "next-gen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.size());
        auto parsed = parse_identity(bytes_of(c.payload));
        EXPECT_EQ(parsed ? parsed->generation : parsed.error(), c.result);
    }
}

TEST(DeviceIdentity, LegacyIsTheSerialCutAtItsFirstZero) {
    EXPECT_EQ(parse_identity(bytes_of(std::string("ABC\0\0", 5)))->serial, "ABC");
    // Three bytes is a valid legacy length, so a leading zero gives an empty serial, not a
    // refusal.
    auto empty = parse_identity(bytes_of(std::string("\0XY", 3)));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->serial, "");
    EXPECT_EQ(empty->model_id, 0);
    EXPECT_EQ(empty->uuid, "");
}

TEST(DeviceIdentity, NextGenFields) {
    auto id = parse_identity(bytes_of(next_gen("SERIAL12", "Tester")));
    ASSERT_TRUE(id);
    // Eight characters fill the field with no zero after them, so reading has to stop at the
    // field's end.
    EXPECT_EQ(id->serial, "SERIAL12");
    EXPECT_EQ(id->name, "Tester");
    EXPECT_EQ(id->protocol_id, 3);
    EXPECT_EQ(id->protocol_ver, 2);
    EXPECT_EQ(id->model_id, 0x1234);
    EXPECT_EQ(id->hw_revision, 7);
    EXPECT_EQ(id->firmware, "1.2.256");
    EXPECT_EQ(id->capabilities, 0x80000001u);
    EXPECT_EQ(id->uuid, "ab0100000000000000000000");
    EXPECT_EQ(parse_identity(bytes_of(next_gen("A", "")))->name, "");
    EXPECT_EQ(parse_identity(bytes_of(std::string(52, '\0')))->uuid, std::string(24, '0'));
}

TEST(DeviceIdentity, LabelAndInfo) {
    DeviceIdentity legacy{.generation = "legacy", .serial = "12345"};
    EXPECT_EQ(device_label(legacy), "legacy S/N 12345");
    EXPECT_EQ(info_text(legacy), "serial: 12345\nmodel: 0\nfamily: 0\ngeneration: legacy\n");
    DeviceIdentity named{.generation = "next-gen", .serial = "A1", .name = "Tester"};
    EXPECT_EQ(device_label(named), "Tester S/N A1");
    DeviceIdentity bare{.generation = "next-gen"};
    // With no serial, both the "S/N" part and the "serial:" line are left out.
    EXPECT_EQ(device_label(bare), "next-gen");
    EXPECT_EQ(info_text(bare), "model: 0\nfamily: 0\ngeneration: next-gen\n");
}

}  // namespace
}  // namespace jqqproto
