// The "mfs" file store against an instrument on the device's route that answers the
// MFS commands from a card in memory, and logs what it was asked.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "plugins/devices/cpp/dev/storage.hpp"
#include "plugins/devices/cpp/dev/store.hpp"
#include "plugins/jqq/cpp/jqq/exchange.hpp"
#include "tests/plugins/jqq/cpp/jqq/instrument.hpp"

namespace jqq {
namespace {

using namespace std::literals;
using Entry = dev::FileStore::Entry;

// Puts the low byte first and always gives four bytes, zeros included: 600 (0x258) becomes 58 02
// 00 00.
std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
// Reads four bytes low byte first, with no length check, so the caller must know they are there.
// Each goes through unsigned char because plain char may be signed, and a byte of 0x80 or more
// would then fill the higher bits with ones.
std::uint32_t u32(std::string_view b, std::size_t at) {
    return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
           static_cast<unsigned char>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// One mfs_dir_entry: size, attribute, the name NUL-padded to 64 bytes.
std::string dir_entry(std::string_view name, std::uint32_t size, std::uint32_t attribute = 0) {
    std::string record = le32(size) + le32(attribute) + std::string(name);
    // 72 is the two 4-byte numbers plus the 64-byte name field. The name "a" gets 63 NULs after
    // it, a name of 64 bytes gets no terminator, and a longer one is cut.
    record.resize(72, '\0');
    return record;
}

// The count is the number of strings given, and their lengths are not checked, so a test can pass
// in a malformed record of its own.
std::string page(const std::vector<std::string>& records) {
    std::string bytes = le32(static_cast<std::uint32_t>(records.size()));
    for (const auto& r : records) bytes += r;
    return bytes;
}

// The default is a success with nothing in it. A status other than 0 is the number the store
// reports in "the instrument refused with error N".
struct Reply {
    std::uint8_t status = 0;
    std::string payload;
};

// A card with one open file, as the instrument has it.
class Card {
public:
    // A test's own answer for a command, in place of the card's.
    std::function<std::optional<Reply>(std::uint16_t, const std::string&)> special;
    // Contents by full path, volume included, as in "0:log". Tests reach in here without the lock,
    // so they must do it while no request is being answered.
    std::map<std::string, std::string> files;
    std::map<std::string, std::vector<std::string>> directories;  // path -> dir entry records

    // Answers one request with one reply: the command plus 1000, a status byte, then the payload,
    // so 8505 comes back as 9505. The test's own answer is tried first, then the card's.
    std::vector<std::string> answer(std::uint16_t command, const std::string& payload) {
        // Held for the whole request, the special handler included. The mutex is not recursive, so
        // a handler that called log() would deadlock.
        std::lock_guard lock(mutex_);
        // Logged before anything is decided, so refused and unknown commands show up in the log
        // too.
        log_.push_back(describe(command, payload));
        std::optional<Reply> reply = special ? special(command, payload) : std::nullopt;
        if (!reply) reply = serve(command, payload);
        // A command that neither the test nor the card answers gets the unknown-command reply,
        // with a zero status byte and the asked command as its payload.
        if (!reply) return {testing::word(cmd_unknown) + '\0' + testing::word(command)};
        return {testing::word(static_cast<std::uint16_t>(command + 1000)) + static_cast<char>(reply->status) +
                reply->payload};
    }

    // Hands over the log and leaves it empty, so each check sees just the commands since the
    // previous call.
    std::vector<std::string> log() {
        std::lock_guard lock(mutex_);
        return std::exchange(log_, {});
    }

private:
    // Cuts at the first NUL. Without one, find gives npos and the whole string is the path.
    static std::string path_of(std::string_view bytes) { return std::string(bytes.substr(0, bytes.find('\0'))); }

    // Paths are printed with their terminating NUL, which {:?} shows as \x00, so the expected logs
    // also check that the store sends it.
    static std::string describe(std::uint16_t command, const std::string& p) {
        switch (command) {
        case 8503: return fmt::format("open {} {:?}", static_cast<int>(p[0]), p.substr(1));
        case 8504: return "close";
        case 8505: return fmt::format("read {}@{}", u32(p, 0), u32(p, 4));
        // The payload starts with a 4-byte count and a 4-byte offset. The number in brackets is
        // the data that really came after them, so a declared count that differs from it would
        // show.
        case 8506: return fmt::format("write {}@{} ({})", u32(p, 0), u32(p, 4), p.size() - 8);
        case 8507: return fmt::format("seek {}", u32(p, 0));
        case 8510: return fmt::format("list {} {:?}", u32(p, 0), p.substr(4));
        default: return fmt::format("{} {:?}", command, p);
        }
    }

    std::optional<Reply> serve(std::uint16_t command, const std::string& p) {
        switch (command) {
        case 8501:
        case 8502:
        case 8504:
        case 8507:
        // These five succeed without changing the card: a removed file stays in the map, and a
        // seek moves nothing because reads and writes carry their own offset.
        case 8508: return Reply{};
        case 8503: {
            // There is one open file for the whole card, and a new open replaces it. Reads and
            // writes name no file, so another operation's open in the middle of a transfer would
            // redirect the rest of it.
            open_ = path_of(p.substr(1));
            const int mode = p[0];
            // Mode 3 needs a file that exists and mode 10 starts from an empty one. Mode 18
            // matches neither line and keeps the content.
            if (mode == 3 && !files.contains(open_)) return Reply{4, ""};
            if (mode == 10) files[open_].clear();
            // The lookup itself creates a missing entry, so a file opened for writing exists even
            // if no write follows.
            files[open_];
            return Reply{};
        }
        case 8505: {
            const std::string& content = files[open_];
            const std::uint32_t at = u32(p, 4);
            // The test on the offset is needed because substr throws past the end. An offset at or
            // past the end gives a count of 0, and 512 bytes asked at 1200 of 1300 give 100.
            const std::string data = at < content.size() ? content.substr(at, u32(p, 0)) : "";
            return Reply{0, le32(static_cast<std::uint32_t>(data.size())) + data};
        }
        case 8506: {
            std::string& content = files[open_];
            const std::uint32_t at = u32(p, 4);
            // Growing comes first because replace throws when the offset lies past the end. Three
            // bytes written at 5 into "abc" make 8 bytes, with NULs at 3 and 4.
            if (content.size() < at + (p.size() - 8)) content.resize(at + (p.size() - 8));
            content.replace(at, p.size() - 8, p.substr(8));
            // Acknowledges the count the request declared, which is the full chunk. Short or wrong
            // acknowledgements come from a test's special handler.
            return Reply{0, le32(u32(p, 0))};
        }
        case 8509: {
            // Uses find and not [], so that asking about a missing file does not create it.
            auto found = files.find(path_of(p));
            if (found == files.end()) return Reply{4, ""};
            // The size is in the first four of 16 bytes, and the other twelve are zeros.
            return Reply{0, le32(static_cast<std::uint32_t>(found->second.size())) + std::string(12, '\0')};
        }
        case 8510: {
            // A path with no records set up is listed as an empty directory, not refused.
            const auto& records = directories[path_of(p.substr(4))];
            std::vector<std::string> slice;
            // The request carries the index of the first record wanted, and a page holds at most
            // 7. With seven records, index 0 gives them all and index 7 gives a page with count 0.
            for (std::size_t i = u32(p, 0); i < records.size() && slice.size() < 7; ++i) slice.push_back(records[i]);
            return Reply{0, page(slice)};
        }
        default: return std::nullopt;
        }
    }

    std::mutex mutex_;
    std::vector<std::string> log_;
    std::string open_;
};

// Joins a file store to the card: the store sends requests on the device's route, the instrument
// there hands each command and payload to card.answer, and the test then compares the store's
// result with the card's log.
class MfsTest : public testing::RoutedDeviceTest {
protected:
    MfsTest() : instrument(route, [this](std::uint16_t c, const std::string& p) { return card.answer(c, p); }) {}
    // The card serves only after this; the tests set it up first.
    void special(std::function<std::optional<Reply>(std::uint16_t, const std::string&)> answer) {
        // Set without the card's lock, so call it between requests only. An empty function, as in
        // special({}), gives all commands back to the card.
        card.special = std::move(answer);
    }
    // The order of these members matters: the instrument's handler uses the card, so the card is
    // built before it and destroyed after it, and the store comes last.
    Card card;
    testing::Instrument instrument;
    std::shared_ptr<dev::FileStore> store = dev::make_file_store("mfs", device);
};

// The test makes no registration call itself. The comparison is with the whole list, so another
// kind of file store linked into this binary would fail it.
TEST_F(MfsTest, RegisteredAtStartUpAsABlockStore) {
    EXPECT_EQ(dev::file_store_kinds(), std::vector<std::string>{"mfs"});
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->is_block());
}

TEST_F(MfsTest, ReadsGoInChunksBetweenOneOpenAndOneClose) {
    // 1300 is 512 + 512 + 276, so the read needs two full chunks and a shorter last one.
    card.files["0:log"] = std::string(1300, 'r');
    auto got = store->read("0:log", 0, 1300);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, card.files["0:log"]);
    EXPECT_EQ(card.log(), (std::vector<std::string>{"open 3 \"0:log\\x00\"", "read 512@0", "read 512@512",
                                                    "read 276@1024", "close"}));
    // A short count is the end of the file.
    auto tail = store->read("0:log", 1200, 512);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->size(), 100u);
    EXPECT_EQ(card.log(), (std::vector<std::string>{"open 3 \"0:log\\x00\"", "read 512@1200", "close"}));
    // A read of no bytes sends nothing at all: the log checked below holds just the stat that
    // follows it.
    EXPECT_EQ(*store->read("0:log", 0, 0), "");
    EXPECT_EQ(*store->stat("0:log"), 1300u);
    EXPECT_EQ(card.log(), (std::vector<std::string>{"8509 \"0:log\\x00\""}));
}

TEST_F(MfsTest, ABadReadReplyFailsAndStillCloses) {
    card.files["0:log"] = "abcdef";
    // In turn: three bytes, too few for a count; a count of 3 with two bytes; and a count that
    // matches its 600 bytes but is more than the 512 asked for. The s suffix keeps the NULs in the
    // first one.
    const std::string bad[] = {"\x01\x00\x00"s, le32(3) + "ab", le32(600) + std::string(600, 'x')};
    for (const auto& reply : bad) {
        special([&](std::uint16_t c, const std::string&) -> std::optional<Reply> {
            if (c == 8505) return Reply{0, reply};
            return std::nullopt;
        });
        EXPECT_EQ(store->read("0:log", 0, 512).error(),
                  "the MFS read count exceeds the request or mismatches its payload");
        EXPECT_EQ(card.log().back(), "close");
    }
    special({});
    EXPECT_EQ(store->read("0:none", 0, 5).error(), "the instrument refused with error 4");
    EXPECT_EQ(card.log(), std::vector<std::string>{"open 3 \"0:none\\x00\""});  // nothing opened, nothing to close
}

TEST_F(MfsTest, WritesGoInChunksAndResendWhatWasNotAcknowledged) {
    // Goes out as 504 + 496. With the 8 bytes of count and offset before the data, a full chunk
    // makes a payload of 512 bytes.
    const std::string data(1000, 'w');
    ASSERT_TRUE(store->write_file("0:new", data));
    EXPECT_EQ(card.log(), (std::vector<std::string>{"open 10 \"0:new\\x00\"", "write 504@0 (504)",
                                                    "write 496@504 (496)", "close"}));
    EXPECT_EQ(card.files["0:new"], data);

    bool first = true;
    special([&](std::uint16_t c, const std::string&) -> std::optional<Reply> {
        // The command is tested first, so the open does not use up the flag; only the first write
        // gets the short answer. It acknowledges 500 of 504 bytes, so the next write starts at 500
        // with the remaining 500.
        if (c != 8506 || !std::exchange(first, false)) return std::nullopt;
        return Reply{0, le32(500)};
    });
    ASSERT_TRUE(store->write("0:new", 0, data));
    EXPECT_EQ(card.log(), (std::vector<std::string>{"open 10 \"0:new\\x00\"", "write 504@0 (504)",
                                                    "write 500@500 (500)", "close"}));
    special({});
    // A write at an offset other than 0 opens with mode 18 and seeks first, while the write at 0
    // above opened with mode 10, which empties the file.
    ASSERT_TRUE(store->write("0:new", 100, "xyz"));
    EXPECT_EQ(card.log(), (std::vector<std::string>{"open 18 \"0:new\\x00\"", "seek 100", "write 3@100 (3)", "close"}));
    EXPECT_EQ(card.files["0:new"].substr(100, 3), "xyz");
    EXPECT_EQ(card.files["0:new"].size(), 1000u);  // the rest kept
    // With no data there is no write command, but the open and close still happen, and the open is
    // what creates the file.
    ASSERT_TRUE(store->write_file("0:empty", ""));
    EXPECT_EQ(card.log(), (std::vector<std::string>{"open 10 \"0:empty\\x00\"", "close"}));
}

TEST_F(MfsTest, AcknowledgementsAndCloseFailures) {
    // Answers to a write of three bytes: 0 makes no progress, 4 is more than was sent, the third
    // has a byte after its count, and the last is too short to hold a count.
    for (const auto& ack : {le32(0), le32(4), le32(1) + "x", "\x01"s}) {
        // The answer is captured by reference from a list that lives as long as the loop, so the
        // handler has to be replaced before any request after it.
        special([&](std::uint16_t c, const std::string&) -> std::optional<Reply> {
            if (c == 8506) return Reply{0, ack};
            return std::nullopt;
        });
        EXPECT_EQ(store->write("0:f", 0, "abc").error(), "the MFS write acknowledgement has an invalid count");
        EXPECT_EQ(card.log().back(), "close");
    }
    // The close's failure after a good transfer, and after a failed one.
    special([](std::uint16_t c, const std::string&) -> std::optional<Reply> {
        if (c == 8504) return Reply{9, ""};
        if (c == 8506) return Reply{7, ""};
        return std::nullopt;
    });
    // When both fail, the transfer's error comes first and the close's is added to it. In the read
    // below the transfer is good, so the close's error stands alone.
    EXPECT_EQ(store->write("0:f", 0, "abc").error(),
              "the instrument refused with error 7; close: the instrument refused with error 9");
    // The write above emptied the file on opening and was then refused, so it needs content again
    // for the read to succeed up to its close.
    card.files["0:f"] = "abc";
    EXPECT_EQ(store->read("0:f", 0, 3).error(), "the instrument refused with error 9");
    special([](std::uint16_t c, const std::string&) -> std::optional<Reply> {
        if (c == 8507) return Reply{2, ""};
        return std::nullopt;
    });
    // A refused seek stops the operation before any data is sent, but the file is open by then and
    // still gets closed.
    EXPECT_EQ(store->write("0:f", 5, "abc").error(), "the instrument refused with error 2");
    EXPECT_EQ(card.log(),
              (std::vector<std::string>{"open 10 \"0:f\\x00\"", "write 3@0 (3)", "close", "open 3 \"0:f\\x00\"",
                                        "read 3@0", "close", "open 18 \"0:f\\x00\"", "seek 5", "close"}));
}

TEST_F(MfsTest, RangesAndNulPathsAreRefusedBeforeAnyRequest) {
    // The suffix keeps the part after the NUL. Sent as it is, this path would be cut short by the
    // card and name "0:a" instead.
    const std::string nul = "0:a\0b"s;
    // One byte at 4294967295 would end at 2^32, past what 32 bits can hold. An offset of
    // 4294967296 is refused even with no bytes asked for.
    EXPECT_EQ(store->read("0:a", 4294967295u, 1).error(), "the MFS byte range exceeds the 32-bit file size");
    EXPECT_EQ(store->write("0:a", 4294967295u, "x").error(), "the MFS byte range exceeds the 32-bit file size");
    EXPECT_EQ(store->read("0:a", 4294967296u, 0).error(), "the MFS byte range exceeds the 32-bit file size");
    EXPECT_EQ(store->read(nul, 0, 1).error(), "an MFS path cannot contain NUL");
    EXPECT_EQ(store->write(nul, 0, "x").error(), "an MFS path cannot contain NUL");
    EXPECT_EQ(store->write_file(nul, "x").error(), "an MFS path cannot contain NUL");
    EXPECT_EQ(store->stat(nul).error(), "an MFS path cannot contain NUL");
    EXPECT_EQ(store->list(nul).error(), "an MFS path cannot contain NUL");
    EXPECT_EQ(store->remove(nul, false).error(), "an MFS path cannot contain NUL");
    EXPECT_EQ(store->make_directory(nul).error(), "an MFS path cannot contain NUL");
    EXPECT_EQ(instrument.requests, 0);
}

TEST_F(MfsTest, StatRemoveAndMakeDirectory) {
    special([](std::uint16_t c, const std::string&) -> std::optional<Reply> {
        // Nine bytes, where the card's own stat answer has 16.
        if (c == 8509) return Reply{0, le32(5) + "short"};
        return std::nullopt;
    });
    EXPECT_EQ(store->stat("0:a").error(), "the MFS stat has an invalid length");
    special({});
    // The flag picks the command: 8508 for a file and 8502 for a directory. The card accepts both
    // without looking for the path.
    ASSERT_TRUE(store->remove("0:a", false));
    ASSERT_TRUE(store->remove("0:d", true));
    ASSERT_TRUE(store->make_directory("0:d"));
    EXPECT_EQ(card.log(), (std::vector<std::string>{"8509 \"0:a\\x00\"", "8508 \"0:a\\x00\"", "8502 \"0:d\\x00\"",
                                                    "8501 \"0:d\\x00\""}));
}

TEST_F(MfsTest, VolumeListings) {
    // Lists the root with the given answer to 8511 and flattens the result: a refusal becomes its
    // text alone, and a volume its name plus "/" if it is a directory with no size, or "?" if not.
    const auto answering = [&](std::optional<Reply> reply) {
        special([reply](std::uint16_t c, const std::string&) -> std::optional<Reply> {
            if (c == 8511) return reply;
            return std::nullopt;
        });
        auto listed = store->list("");
        if (!listed) return std::vector<std::string>{listed.error()};
        std::vector<std::string> names;
        for (const auto& e : *listed) names.push_back(e.name + (e.directory && !e.size ? "/" : "?"));
        return names;
    };
    // A volume record is 20 bytes, a number and a 16-byte label. The listed name comes from the
    // number, so the label may fill its field without a terminator.
    const std::string volume0 = le32(0) + std::string(16, 'n'), volume1 = le32(1) + "card" + std::string(12, '\0');
    EXPECT_EQ(answering(std::nullopt), std::vector<std::string>{"0:/"});  // the command is unknown
    // An instrument that refuses or does not know the command is taken to have the one volume
    // "0:". A successful answer with a count of 0 is believed and lists nothing.
    EXPECT_EQ(answering(Reply{3, ""}), std::vector<std::string>{"0:/"});
    EXPECT_EQ(answering(Reply{0, le32(0)}), std::vector<std::string>{});
    EXPECT_EQ(answering(Reply{0, le32(2) + volume0 + volume1}), (std::vector<std::string>{"0:/", "1:/"}));
    EXPECT_EQ(answering(Reply{0, le32(2) + volume0 + volume0}),
              std::vector<std::string>{"duplicate MFS volume number"});
    // Too short for a count, two volumes declared with 20 bytes of records, and one volume with a
    // byte left over.
    for (const auto& bad : {"\x00\x00"s, le32(2) + volume0, le32(1) + volume0 + "x"})
        EXPECT_EQ(answering(Reply{0, bad}),
                  std::vector<std::string>{"the MFS volume count does not match its payload"});
}

TEST_F(MfsTest, DirectoryListingsPageBySeven) {
    std::vector<std::string> seven;
    // Entry 3 alone has the 0x10 bit that marks a directory; 0x20 does not. Sizes go up in tens,
    // so f4 has 40.
    for (int i = 0; i < 7; ++i) seven.push_back(dir_entry(fmt::format("f{}", i), 10u * i, i == 3 ? 0x10 : 0x20));
    card.directories["0:params"] = seven;
    auto listed = store->list("0:params");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), 7u);
    EXPECT_TRUE((*listed)[3].directory);
    EXPECT_FALSE((*listed)[4].directory);
    EXPECT_EQ((*listed)[4].size, 40u);
    // A full page does not show that the listing is over, so the store asks again from 7 and stops
    // at the empty page.
    EXPECT_EQ(card.log(), (std::vector<std::string>{"list 0 \"0:params\\x00\"", "list 7 \"0:params\\x00\""}));

    card.directories["0:"] = {dir_entry(".", 0, 0x10), dir_entry("..", 0, 0x10), dir_entry("a", 1)};
    listed = store->list("0:");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "a");

    std::string unterminated = le32(1) + le32(0) + std::string(64, 'n');
    // In the last case f2 returns as the eighth record, which is on the second page, so names have
    // to be remembered from one page to the next.
    const std::pair<std::vector<std::string>, std::string> refusals[] = {
        {{dir_entry("a:b", 1)}, "an MFS entry is not a single valid filename"},
        {{dir_entry("a/b", 1)}, "an MFS entry is not a single valid filename"},
        {{dir_entry("a\\b", 1)}, "an MFS entry is not a single valid filename"},
        {{dir_entry("", 1)}, "an MFS entry is not a single valid filename"},
        {{unterminated}, "an MFS entry name has no terminator"},
        {{seven[0], seven[1], seven[2], seven[3], seven[4], seven[5], seven[6], seven[2]},
         "duplicate MFS directory entry"},
    };
    for (const auto& [records, text] : refusals) {
        card.directories["0:bad"] = records;
        EXPECT_EQ(store->list("0:bad").error(), text);
    }
    // Eight whole records match their count but exceed the page limit of 7. The others are a count
    // of 2 with one record, and two bytes that hold no count.
    for (const std::string& bad :
         {page(std::vector<std::string>(8, dir_entry("x", 1))), le32(2) + seven[0], "\x01\x00"s}) {
        special([&](std::uint16_t c, const std::string&) -> std::optional<Reply> {
            if (c == 8510) return Reply{0, bad};
            return std::nullopt;
        });
        EXPECT_EQ(store->list("0:params").error(), "the MFS directory count does not match its payload or page limit");
    }
}

// An instrument that pages fresh names without end is cut off with a reason instead of
// being listed until memory or patience runs out.
TEST_F(MfsTest, AListingThatNeverEndsIsCutAtItsBound) {
    special([&](std::uint16_t c, const std::string& p) -> std::optional<Reply> {
        if (c != 8510) return std::nullopt;
        const std::uint32_t start = u32(p, 0);
        std::vector<std::string> records;
        // Names follow from the requested index, so pages are always full and no name repeats:
        // neither an empty page nor the duplicate check can end this listing.
        for (std::uint32_t i = 0; i < 7; ++i) records.push_back(dir_entry(fmt::format("n{}", start + i), 1));
        return Reply{0, page(records)};
    });
    const auto started = std::chrono::steady_clock::now();
    auto listed = store->list("0:endless");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "the instrument's listing did not end");
    // Every page was asked for in order, up to the bound and no further. A build slowed by a
    // sanitizer can reach the listing's time limit (29.5 s) before the page bound: the same cut.
    const auto asked = card.log();
    // 100000 / 7 is 14285 in whole numbers, and those pages hold 99995 entries. One more makes
    // 100002, the first total above 100000.
    const std::size_t bound = 100000u / 7 + 1;
    if (took < 29s) {
        EXPECT_EQ(asked.size(), bound);
    }
    EXPECT_LE(asked.size(), bound);
    // Looks at every 997th request instead of all of them. That step may pass over the final one,
    // which is checked separately below.
    for (std::size_t i = 0; i < asked.size(); i += 997)
        EXPECT_EQ(asked[i], fmt::format("list {} \"0:endless\\x00\"", i * 7));
    EXPECT_EQ(asked.back(), fmt::format("list {} \"0:endless\\x00\"", (asked.size() - 1) * 7));
}

TEST_F(MfsTest, OperationsFromThreadsNeverInterleaveOnTheCard) {
    card.files["0:a"] = std::string(1300, 'a');
    card.files["0:b"] = std::string(1300, 'b');
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Two threads read each file. Since the card has a single open file, an open that
            // slipped between another thread's reads would bring back the wrong letter; path[2] is
            // the letter expected.
            const std::string path = t % 2 ? "0:a" : "0:b";
            for (int i = 0; i < 5; ++i)
                if (store->read(path, 0, 1300) != std::string(1300, path[2])) ++wrong;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
    const auto log = card.log();
    // Four threads with five reads each make 20 operations, and each logs five commands: open,
    // three reads and close.
    ASSERT_EQ(log.size(), 20u * 5);
    for (std::size_t at = 0; at < log.size(); at += 5) {
        EXPECT_TRUE(log[at].starts_with("open 3")) << at;
        EXPECT_EQ(log[at + 4], "close") << at;
    }
}

TEST_F(MfsTest, TheStorageNodesOverTheCard) {
    // The card keeps listings and contents apart, so gpp.bin has to be in both maps: here to be
    // found by lookup, and in files to be read.
    card.directories["0:"] = {dir_entry("params", 0, 0x10), dir_entry("gpp.bin", 3)};
    card.files["0:gpp.bin"] = "GPP";
    special([](std::uint16_t c, const std::string&) -> std::optional<Reply> {
        if (c == 8511) return Reply{0, le32(1) + le32(0) + std::string(16, '\0')};
        return std::nullopt;
    });
    auto root = dev::make_storage_root(store);
    auto volume = root->lookup("0:");
    ASSERT_TRUE(volume) << volume.error();
    auto file = (*volume)->lookup("gpp.bin");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*(*file)->read(), "GPP");
    // The new file shows up under the volume and name joined, "0:new.txt", which is the path the
    // node sent to the store.
    ASSERT_TRUE((*volume)->create_value("new.txt", "hello"));
    EXPECT_EQ(card.files["0:new.txt"], "hello");
}

}  // namespace
}  // namespace jqq
