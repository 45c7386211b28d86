/*
 * Exercises a bounded record stream in its two modes: a plain ring, where writers overwrite the
 * oldest records and slow readers count what they lost, and a controlled one, where writers wait
 * for required readers to confirm. A controlled ring needs its steps in order: configure while
 * empty, join the required readers, start, write, finish, and let each of them read the end.
 * Single-threaded tests fix counters, statuses and messages first; waiting reads, flow control and
 * batches follow. The race tests then use records that carry their own number, so a torn, lost or
 * misplaced copy shows in the bytes.
 */
#include "infra/stream/ring.hpp"
#include "infra/stream/process_fence.hpp"
#include "infra/tree/result.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using infra::FlowLimits;
using infra::Ring;
using infra::StreamRead;
using infra::WriteResult;

namespace {

// The default id 7 is what the tests expect to find again in the stream field of a read.
std::shared_ptr<Ring> make_ring(std::uint64_t capacity, std::uint64_t id = 7) {
    return std::make_shared<Ring>(capacity, id);
}

// Looking up a missing key with operator[] yields an empty string, so a comparison with "" also
// passes when the entry is absent. Tests that care whether an entry exists use count() instead.
std::map<std::string, std::string> described(Ring& ring) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : ring.describe()) out[k] = v;
    return out;
}

// Success becomes an empty string, so comparing with an expected message also fails when the call
// unexpectedly succeeded.
std::string error_of(const infra::Result<void>& r) { return r ? "" : r.error(); }

// An absolute deadline far beyond what a working write needs: a write that gets stuck comes back
// as a timeout result and does not hang the test.
auto soon() { return std::chrono::steady_clock::now() + 5s; }

// ---- plain ring ----------------------------------------------------------

TEST(Ring, CapacityZeroIsOneSlotAndHugeCapacitiesAreRefused) {
    auto ring = make_ring(0);
    EXPECT_EQ(ring->capacity(), 1u);
    // A slot that was never written counts as 15 bytes of storage. Later totals build on this: 3
    // slots give 45 and 5 slots give 75.
    EXPECT_EQ(ring->reserved_bytes(), 15u);
    try {
        make_ring(std::numeric_limits<std::uint64_t>::max());
        FAIL() << "expected a refusal";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "a stream holds at most 1048576 records; ask for fewer or larger records");
    }
    // One record above the limit is enough to be refused, and the check has to come before the old
    // slots are given up, as the unchanged capacity below shows.
    EXPECT_THROW(ring->resize(infra::max_stream_records + 1), std::length_error);
    EXPECT_EQ(ring->capacity(), 1u);  // a refused resize changes nothing
}

TEST(Ring, PlainRingKeepsTheNewestRecordsAndCountsDropsOnlyWhenReadersSkip) {
    auto ring = make_ring(3);
    for (std::string r : {"a", "bb", "ccc", "dddd", "eeeee"}) ASSERT_TRUE(ring->push_record(r));
    auto d = described(*ring);
    // Lengths 1 to 5 were written, 15 bytes in all. Three slots keep the last three, 3 + 4 + 5 =
    // 12 bytes. Two records were overwritten, but no reader was there to miss them, so the drop
    // count stays 0.
    EXPECT_EQ(d["io.records"], "3");
    EXPECT_EQ(d["io.retained"], "3");
    EXPECT_EQ(d["io.written"], "5");
    EXPECT_EQ(d["io.bytes"], "12");
    EXPECT_EQ(d["io.total-records"], "5");
    EXPECT_EQ(d["io.written-bytes"], "15");
    EXPECT_EQ(d["io.dropped"], "0");
    EXPECT_EQ(d["io.state"], "open");
    EXPECT_EQ(ring->retained_bytes(), 12u);
}

TEST(Ring, ObserverStartsAtTheOldestRetainedRecordAndCountsWhatItLost) {
    auto ring = make_ring(4);
    for (int i = 0; i < 10; ++i) ring->push_record(std::to_string(i));
    auto reader = ring->open(false);
    // Ten records went into four slots, so 6 to 9 remain and the reader starts at 6. What was
    // overwritten before it opened is not its loss, hence a dropped count of 0 on the first read.
    EXPECT_EQ(reader->position(), 6u);
    EXPECT_EQ(reader->pending(), 4u);
    auto r = reader->read();
    EXPECT_EQ(r.status, StreamRead::record);
    EXPECT_EQ(r.sequence, 6u);
    EXPECT_EQ(r.bytes, "6");
    EXPECT_EQ(r.dropped, 0u);
    EXPECT_EQ(r.stream, 7u);
    EXPECT_EQ(r.acknowledgement, nullptr);
    for (int i = 10; i < 16; ++i) ring->push_record(std::to_string(i));
    r = reader->read();
    // The reader was due for 7. Writing 10 to 15 leaves 12 to 15 in the slots, so it skips 7 to
    // 11, five records, and the ring's own drop counter takes over the same five.
    EXPECT_EQ(r.sequence, 12u);
    EXPECT_EQ(r.bytes, "12");
    EXPECT_EQ(r.dropped, 5u);
    EXPECT_EQ(described(*ring)["io.dropped"], "5");
    EXPECT_EQ(ring->reader_count(), 1u);
    // Destroying the reader is what takes it off the ring's count; there is no separate call for
    // leaving.
    reader.reset();
    EXPECT_EQ(ring->reader_count(), 0u);
}

TEST(Ring, ReaderAtEndSeesOnlyNewRecordsAndReadIntoReusesTheBuffer) {
    auto ring = make_ring(8);
    ring->push_record("old");
    auto reader = ring->open(true);
    EXPECT_EQ(reader->read().status, StreamRead::none);
    ring->push_record("new");
    std::string buffer;
    buffer.reserve(64);
    // The buffer has room for 64 bytes, so a three-byte record must not make it reallocate. An
    // unchanged data pointer at the end proves the storage was reused.
    const char* storage = buffer.data();
    auto r = reader->read_into(buffer);
    EXPECT_EQ(r.status, StreamRead::record);
    // "old" took sequence 0 before the reader opened at the end, so the first record this reader
    // sees is number 1. Its bytes went to the buffer, which leaves the bytes member of the result
    // empty.
    EXPECT_EQ(r.sequence, 1u);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_EQ(buffer, "new");
    EXPECT_EQ(buffer.data(), storage);
}

// The two-word read says what read_into says, in every state a plain reader meets: a record
// with what was lost before it, nothing yet, a new generation, the end and a closed ring.
TEST(Ring, ReadStepTellsWhatReadIntoTells) {
    // Two rings get the same history, one for each way of reading. A read moves its reader and may
    // add to the ring's drop count, so both ways on one ring would disturb each other.
    auto stepping = make_ring(4);
    auto told = make_ring(4);
    auto by_step = stepping->open(false);
    auto by_read = told->open(false);
    std::string stepped, read;
    auto both = [&](const std::function<void(Ring&)>& change) {
        change(*stepping);
        change(*told);
    };
    // Reads once from each side and requires the same status, loss and position. For a record the
    // two-word result carries the sequence in its position, for anything else the reader's
    // position. The buffers are compared only for a record, since other outcomes deliver no bytes.
    auto compare = [&](const char* what, std::int32_t status) {
        SCOPED_TRACE(what);
        const infra::StreamStep s = by_step->read_step(stepped);
        const StreamRead r = by_read->read_into(read);
        EXPECT_EQ(static_cast<std::int32_t>(s.status), status);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(s.dropped, r.dropped);
        EXPECT_EQ(s.position, r.status == StreamRead::record ? r.sequence : r.position);
        if (status == StreamRead::record) {
            EXPECT_EQ(stepped, read);
        }
        EXPECT_EQ(by_step->position(), by_read->position());
    };
    both([](Ring& ring) { ring.push_record("first"); });
    compare("a record", StreamRead::record);
    compare("nothing yet", StreamRead::none);
    both([](Ring& ring) {
        // Both readers stand at 1. These seven records take sequences 1 to 7, and four slots keep
        // 4 to 7, so the next read returns number 4 with three dropped. The sizes grow from 1 to
        // 241 bytes, so slots have to enlarge their storage on the way.
        for (int i = 0; i < 7; ++i) ring.push_record(std::string(1 + i * 40, static_cast<char>('a' + i)));
    });
    compare("lapped: the oldest retained, with the records lost", StreamRead::record);
    compare("the next one", StreamRead::record);
    // Two records of the old generation are still unread here. They vanish with the reset, and the
    // reader learns of it through one cleared status, not through a drop count.
    both([](Ring& ring) { ASSERT_TRUE(ring.reset()); });
    compare("a reset", StreamRead::cleared);
    // A replace is a generation of its own, so the reader gets another cleared status first and
    // the new record only with the read after that.
    both([](Ring& ring) { ASSERT_TRUE(ring.replace_record("only")); });
    compare("a replace", StreamRead::cleared);
    compare("the new generation's record", StreamRead::record);
    both([](Ring& ring) { ASSERT_TRUE(ring.finish()); });
    compare("finished", StreamRead::finished);
    both([](Ring& ring) { ring.close(); });
    compare("closed", StreamRead::gone);
    // The lap was counted once on each ring, so the totals agree only if the two-word read also
    // reports its losses to the ring.
    EXPECT_EQ(described(*stepping)["io.dropped"], described(*told)["io.dropped"]);
}

// The buffer a read goes into holds exactly the record afterwards, whatever it held and
// however much room it had: nothing of its old bytes, no fill, no more and no less.
TEST(Ring, ReadIntoLeavesTheBufferHoldingExactlyTheRecord) {
    struct Before {
        const char* what;
        std::size_t size;
        std::size_t room;
    };
    // Each entry gives the buffer's length and capacity before the read. Together with the record
    // sizes they cover shrinking, filling spare room and growing, with and without enough capacity
    // for the record.
    const Before befores[] = {
        {"empty", 0, 0},
        {"longer than any record", 9000, 9000},
        {"short with room to spare", 3, 8192},
        {"short, room for more than half of some records", 40, 60},
        {"short, room for more than half of the largest", 10, 3000},
    };
    const std::size_t sizes[] = {0, 5, 100, 4096, 5000};
    for (const Before& before : befores) {
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(std::string(before.what) + ", record of " + std::to_string(size));
            auto ring = make_ring(4);
            auto reader = ring->open(false);
            std::string record(size, ' ');
            for (std::size_t k = 0; k < size; ++k) record[k] = static_cast<char>('a' + k % 23);
            // The same record is written twice, one for the polling read and one for the waiting
            // read of the loop below. Both are there before the waiting read starts, so it does
            // not have to wait.
            ASSERT_TRUE(ring->push_record(record));
            ASSERT_TRUE(ring->push_record(record));
            for (const bool waiting : {false, true}) {
                std::string buffer;
                buffer.reserve(before.room);
                // Reserving first fixes the room, and assign() then fills the start with '#', a
                // character no record contains, so any leftover byte shows in the comparison.
                buffer.assign(before.size, '#');
                auto r = waiting ? reader->read_into(buffer, 1000ms, {}) : reader->read_into(buffer);
                ASSERT_EQ(r.status, StreamRead::record);
                EXPECT_EQ(buffer.size(), size);
                EXPECT_EQ(buffer, record);
                // Reading one past the last character has to find the terminator, at the record's
                // length and not at the length the buffer had before.
                EXPECT_EQ(buffer.c_str()[size], '\0');
            }
        }
    }
}

TEST(Ring, SlotBuffersAreReusedAndReservedBytesFollowTheirCapacity) {
    auto ring = make_ring(2);
    const std::string big(100, 'x');
    ring->push_record(big);
    const std::uint64_t after_first = ring->reserved_bytes();
    // Only slot 0 has grown; slot 1 still counts its initial 15 bytes.
    EXPECT_EQ(after_first, 15u + ring->slot_capacity(0));
    ring->push_record(big);
    ring->push_record("small");  // overwrites slot 0 in place
    EXPECT_EQ(ring->slot_record(0), "small");
    // The third record lands in slot 0 again. The slot keeps the room it made for 100 bytes
    // although it now holds five, while the retained bytes follow the contents: 100 + 5 = 105.
    EXPECT_GE(ring->slot_capacity(0), 100u);
    EXPECT_EQ(ring->reserved_bytes(), ring->slot_capacity(0) + ring->slot_capacity(1));
    EXPECT_EQ(ring->retained_bytes(), 105u);
}

TEST(Ring, RecordsComeBackWholeWhateverStorageTheirSlotHeldBefore) {
    // Sizes on both sides of a storage's first cache line, of its growth and of a copy's
    // piece, up and then down, so each record goes into storage made for a smaller or a
    // larger one; each is written from its own byte offset, which storage past a piece
    // follows into its line.
    const std::size_t sizes[] = {0,    1,    7,    8,    55,   56,   57,   63, 64, 65, 120, 121, 2047, 2048,
                                 2049, 2056, 4096, 4097, 8191, 8192, 2049, 64, 57, 56, 9,   1,   0};
    // The letter depends on the position and on the salt. Records written one after the other use
    // neighbouring salts and so differ at each position they share, which makes any byte left from
    // the record before visible.
    auto record_of = [](std::size_t size, std::size_t salt) {
        std::string r(size, ' ');
        for (std::size_t k = 0; k < size; ++k) r[k] = static_cast<char>('a' + (salt + 7 * k) % 26);
        return r;
    };
    struct Way {
        const char* what;
        std::uint64_t budget;  // a byte bound shrinks storage left far too large
        std::function<void(Ring&, std::string_view)> write;
        bool controlled = false;  // one slot, its record confirmed before the next is written
    };
    const Way ways[] = {
        {"append", 0, [](Ring& ring, std::string_view r) { ASSERT_TRUE(ring.push_record(r)); }},
        {"append to a byte-bounded ring", 10000,
         [](Ring& ring, std::string_view r) { ASSERT_TRUE(ring.push_record(r)); }},
        {"replace", 0, [](Ring& ring, std::string_view r) { ASSERT_TRUE(ring.replace_record(r)); }},
        {"confirmed write to a controlled ring", 0,
         [](Ring& ring, std::string_view r) { ASSERT_EQ(ring.write_wait(r, {}, soon()), WriteResult::Written); }, true},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        // One slot, so each record goes into the storage the one before it used.
        auto ring = make_ring(1);
        if (way.budget != 0) ring->limit_bytes(way.budget);
        std::unique_ptr<infra::StreamReader> reader;
        if (way.controlled) {
            // The record limit of 1 gives the controlled ring the same single slot, and the 1 MiB
            // byte limit is far above the largest record, so the slot alone decides when a write
            // has room.
            ASSERT_TRUE(ring->configure_flow({1, 1 << 20}));
            reader = std::move(ring->open_confirmed()).value();
            ASSERT_TRUE(ring->start_flow());
        } else {
            reader = ring->open(false);
        }
        std::string buffer;
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            SCOPED_TRACE(sizes[i]);
            const std::string want = record_of(sizes[i], i);
            // Moves the start of the source through different alignments: i = 0 gives 0, i = 4
            // gives 32 + 1 = 33, and the largest is 34. The '#' in front of the record would show
            // if a copy began too early.
            const std::size_t offset = 8 * (i % 5) + i % 3;
            std::string source(offset + want.size(), '#');
            source.replace(offset, want.size(), want);
            way.write(*ring, std::string_view(source).substr(offset));
            auto r = reader->read_into(buffer);
            // After a replace the reader is first told of the new generation and gets the record
            // with its second read. The other ways of writing deliver it at once.
            if (r.status == StreamRead::cleared) r = reader->read_into(buffer);
            ASSERT_EQ(r.status, StreamRead::record);
            EXPECT_EQ(buffer, want);
            EXPECT_EQ(ring->read_latest().bytes, want);
            EXPECT_GE(ring->slot_capacity(0), want.size());
            EXPECT_EQ(ring->retained_bytes(), want.size());
            if (way.controlled) {
                // The only slot is free again once this record is confirmed; without it the next
                // write would wait out its deadline.
                ASSERT_TRUE(r.acknowledgement->accept());
                // Storage kept for the next record is never far larger than the record it holds.
                EXPECT_LE(ring->reserved_bytes(), 2 * want.size() + 4096 + 64);
            }
        }
    }
}

// The writer keeps its own count of what it wrote beside the one readers poll; a ring that
// changes its slots and counts under it (a reset keeps the slots, a resize makes new ones, a
// replace and a byte bound free storage) must read back what was written and count the bytes
// it retains.
TEST(Ring, RetainedRecordsAndBytesStayRightAcrossResetsResizesAndReplaces) {
    auto ring = make_ring(4);
    ring->limit_bytes(100000);
    // A model of the ring, kept by the test beside the real one: the same records in the same
    // order, with those the ring should have dropped removed by hand.
    std::vector<std::string> retained;  // what a reader opened from the start reads
    std::uint64_t salt = 0;
    auto check = [&](const char* after) {
        SCOPED_TRACE(after);
        std::uint64_t bytes = 0;
        for (const std::string& r : retained) bytes += r.size();
        EXPECT_EQ(ring->retained_bytes(), bytes);
        // A new reader for each check starts at the oldest retained record, so it walks everything
        // the ring still holds. The final read must find nothing, which catches a ring that kept
        // more than the model did.
        auto reader = ring->open(false);
        std::string buffer;
        for (const std::string& want : retained) {
            auto r = reader->read_into(buffer);
            ASSERT_EQ(r.status, StreamRead::record);
            EXPECT_EQ(buffer, want);
        }
        EXPECT_EQ(reader->read_into(buffer).status, StreamRead::none);
    };
    // Appends to the ring and to the model, then cuts the model to the newest `keep` records. The
    // caller works out that number from the slot count and the byte bound, so the test does not
    // derive it from the ring.
    auto write = [&](std::initializer_list<std::size_t> sizes, std::size_t keep) {
        for (std::size_t size : sizes) {
            std::string r(size, static_cast<char>('a' + salt++ % 26));
            ASSERT_TRUE(ring->push_record(r));
            retained.push_back(std::move(r));
        }
        while (retained.size() > keep) retained.erase(retained.begin());
    };
    // Four slots keep the last four, 3000 + 5 + 70000 + 40 = 73045 bytes, which is still within
    // the bound of 100000.
    write({10, 3000, 5, 70000, 40}, 4);
    check("a lap with a large record");
    // With 60000 more, the four newest would be 5, 70000, 40 and 60000, or 130045 bytes. Dropping
    // the 5 is not enough, dropping the 70000 leaves 60040, so two records remain.
    write({60000}, 2);  // the bound drops the oldest records until it fits
    check("the byte bound");
    ASSERT_TRUE(ring->reset());
    retained.clear();
    write({7, 0, 9000}, 4);
    check("a reset");
    // A resize empties the ring, so the model is cleared with it. The byte bound stays in force,
    // but from here on two slots are the tighter limit.
    ring->resize(2);
    retained.clear();
    write({300, 20, 5000}, 2);
    check("a resize");
    // The replacement counts as one retained record. Two more then push it out of the two slots,
    // which leaves 64 and 65.
    ASSERT_TRUE(ring->replace_record(std::string(12, 'r')));
    retained.assign(1, std::string(12, 'r'));
    write({64, 65}, 2);
    check("a replace");
}

// A controlled ring's writer releases confirmed records for room, some only for their bytes,
// and later writes into their emptied slots again.
TEST(Ring, AControlledRingWritesIntoTheSlotsItsByteLimitEmptied) {
    auto ring = make_ring(4);
    ASSERT_TRUE(ring->configure_flow({4, 1000}));
    auto reader = std::move(ring->open_confirmed()).value();
    ASSERT_TRUE(ring->start_flow());
    // Four slots and 1000 bytes: the third 400 would make 1200, so a confirmed record has to go
    // although a slot is free. Later, 400 + 400 + 10 are at most 810, and a 900 needs both 400s
    // gone, ending at 910. The run of ones at the end lets the slots be the limit again.
    const std::size_t sizes[] = {400, 400, 400, 400, 400, 400, 10, 900, 10, 10, 300, 300, 300, 5, 990, 1, 1, 1, 1};
    std::string buffer;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(i);
        const std::string want(sizes[i], static_cast<char>('a' + i % 26));
        ASSERT_EQ(ring->write_wait(want, {}, soon()), WriteResult::Written);
        EXPECT_LE(ring->retained_bytes(), 1000u);
        auto r = reader->read_into(buffer);
        ASSERT_EQ(r.status, StreamRead::record);
        EXPECT_EQ(buffer, want);
        // Confirming before the next write means there is something to release each time, so no
        // write here has to wait for another thread.
        ASSERT_TRUE(r.acknowledgement->accept());
    }
}

TEST(Ring, ByteBoundDropsTheOldestRecordsAndTheirStorageButKeepsTheNewest) {
    struct Case {
        const char* what;
        std::uint64_t capacity;
        std::uint64_t budget;
        std::vector<std::string> records;
        std::vector<std::string> retained;  // what a reader opened from the start reads
        std::uint64_t dropped;              // what a reader opened before the writes skips
    };
    const std::string kb(1024, 'k');
    // Worked through for the last case: 1024 + 1 + 1024 = 2049 passes 2048, so the first record
    // goes. The fourth again makes 1 + 1024 + 1024 = 2049, so "x" goes, and two records of exactly
    // 2048 bytes stay, with two dropped. A single record of 20 bytes against a bound of 10 stays
    // because the newest is kept whatever its size.
    const Case cases[] = {
        {"within the bound", 8, 10, {"aaa", "bbb", "ccc"}, {"aaa", "bbb", "ccc"}, 0},
        {"oldest go first", 8, 10, {"aaaa", "bbbb", "cccc"}, {"bbbb", "cccc"}, 1},
        {"a record above the bound stays alone", 8, 10, {"a", "b", std::string(20, 'z')}, {std::string(20, 'z')}, 2},
        {"records still bound it", 2, 1000, {"a", "b", "c", "d"}, {"c", "d"}, 2},
        {"both bounds at once", 3, 2048, {kb, "x", kb, kb}, {kb, kb}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ring = make_ring(c.capacity);
        ring->limit_bytes(c.budget);
        // Opened before any write, so it stands at 0 and has to account for each record the bounds
        // remove. The reader opened after the writes starts at the oldest retained record and
        // reports no loss.
        auto early = ring->open(false);
        for (const auto& r : c.records) ASSERT_TRUE(ring->push_record(r));
        std::uint64_t bytes = 0;
        for (const auto& r : c.retained) bytes += r.size();
        auto d = described(*ring);
        EXPECT_EQ(d["io.bytes"], std::to_string(bytes));
        EXPECT_EQ(d["io.retained"], std::to_string(c.retained.size()));
        std::uint64_t reserved = 0;
        for (std::uint64_t i = 0; i < ring->capacity(); ++i) reserved += ring->slot_capacity(i);
        EXPECT_EQ(ring->reserved_bytes(), reserved);
        // Storage may exceed the contents, by doubling, by a fixed 4096 and by the 15 bytes each
        // slot starts with, but no more. A dropped record that kept its storage would break this
        // in the case with 1024-byte records.
        EXPECT_LE(ring->reserved_bytes(), 2 * bytes + 4096 + 15 * c.capacity);
        auto late = ring->open(false);
        for (std::size_t i = 0; i < c.retained.size(); ++i) {
            auto r = late->read();
            ASSERT_EQ(r.status, StreamRead::record);
            EXPECT_EQ(r.bytes, c.retained[i]);
            EXPECT_EQ(r.dropped, 0u);
            auto e = early->read();
            EXPECT_EQ(e.bytes, c.retained[i]);
            // The whole loss is reported with the first record after the gap, and the reads that
            // follow it report 0.
            EXPECT_EQ(e.dropped, i == 0 ? c.dropped : 0u);
        }
        EXPECT_EQ(late->read().status, StreamRead::none);
        EXPECT_EQ(ring->read_latest().bytes, c.records.back());
    }
}

TEST(Ring, ByteBoundedRingStartsOverAfterResetReplaceAndResize) {
    auto ring = make_ring(4);
    ring->limit_bytes(4);
    // The third record would make six bytes against a bound of four, so "aa" goes. The oldest
    // record is thus past slot 0 when the reset comes, and the reset has to bring that back to the
    // start as well.
    for (std::string r : {"aa", "bb", "cc"}) ring->push_record(r);
    ASSERT_TRUE(ring->reset());
    for (std::string r : {"dd", "ee"}) ring->push_record(r);
    auto reader = ring->open(false);
    // "dd" and "ee" fill the bound exactly, so neither is dropped; the bound itself is still
    // allowed.
    EXPECT_EQ(reader->read().bytes, "dd");
    ASSERT_TRUE(ring->replace_record("ff"));
    auto cleared = reader->read();
    EXPECT_EQ(cleared.status, StreamRead::cleared);
    EXPECT_EQ(reader->read().bytes, "ff");
    // The resize restarts the numbering, so "gg" is 0 and "hhh" is 1, which is the sequence the
    // new reader finds first.
    ring->resize(2);
    ring->push_record("gg");
    ring->push_record("hhh");  // 5 bytes would pass the bound: gg goes
    auto fresh = ring->open(false);
    auto r = fresh->read();
    EXPECT_EQ(r.sequence, 1u);
    EXPECT_EQ(r.bytes, "hhh");
    EXPECT_EQ(ring->retained_bytes(), 3u);
}

TEST(Ring, ReadLatestTellsEmptyFinishedGoneAndNewest) {
    auto ring = make_ring(4);
    auto r = ring->read_latest();
    EXPECT_EQ(r.status, StreamRead::none);
    // With nothing written the position is 0 and the status says none, which differs from an empty
    // stream that has finished.
    EXPECT_EQ(r.position, 0u);

    auto finished_empty = make_ring(4);
    ASSERT_TRUE(finished_empty->finish());
    EXPECT_EQ(finished_empty->read_latest().status, StreamRead::finished);

    ring->push_record("one");
    ring->push_record("two");
    // Finishing does not hide the last record: the newest one is still returned, and only an empty
    // finished stream answers with the finished status.
    ASSERT_TRUE(ring->finish());
    r = ring->read_latest();
    EXPECT_EQ(r.status, StreamRead::record);
    EXPECT_EQ(r.bytes, "two");
    EXPECT_EQ(r.sequence, 1u);
    EXPECT_EQ(r.records, 1u);

    // Closing does hide it. A closed ring answers gone although it held two records a moment ago.
    ring->close();
    EXPECT_EQ(ring->read_latest().status, StreamRead::gone);
}

// The slots' memory comes zeroed and nothing writes a slot before its first record: an
// empty slot must be all zero bytes, whatever the memory held before.
TEST(Ring, AnEmptySlotIsAllZeroBytes) {
    alignas(Ring::Slot) unsigned char bytes[sizeof(Ring::Slot)];
    // Fills the memory with ones before the slot is built in it, so a member the initialisation
    // skips would show up as 0xff and not pass by luck.
    std::memset(bytes, 0xff, sizeof bytes);
    auto* slot = new (bytes) Ring::Slot{};
    // Looks at the bytes of one member at a time. The padding between members is left out, since
    // constructing the object need not clear it.
    const auto zero = [](const auto& field) {
        const auto* at = reinterpret_cast<const unsigned char*>(&field);
        return std::all_of(at, at + sizeof field, [](unsigned char b) { return b == 0; });
    };
    EXPECT_TRUE(zero(slot->stamp));
    EXPECT_TRUE(zero(slot->size));
    EXPECT_TRUE(zero(slot->storage));
    EXPECT_TRUE(zero(slot->room));
    // Placement new made the slot, so its destructor is called by hand; the memory belongs to the
    // array.
    slot->~Slot();
}

// Resident pages of this process, from the kernel's own count.
std::int64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    // The file's first two numbers count pages: the total size, which is read only to get past it,
    // and the resident set, which is turned into bytes with the page size.
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(Ring, SlotsNeverWrittenReadAsEmptyAndCostNoMemory) {
    // Taken before the ring exists, so the differences below measure what making, reading and
    // resizing it added. The type is signed because the resident set may also shrink.
    const std::int64_t before = resident_bytes();
    auto ring = make_ring(infra::max_stream_records);  // 64 MiB of slots
    const std::int64_t made = resident_bytes();
    // The reserved count includes 15 bytes for each slot even though no memory has been touched,
    // so it is a computed figure and not a measurement.
    EXPECT_EQ(ring->reserved_bytes(), 15u * infra::max_stream_records);
    EXPECT_EQ(ring->read_latest().status, StreamRead::none);
    EXPECT_EQ(ring->open(false)->read().status, StreamRead::none);
    // Counts the slots that are not empty and checks the total once, since an expectation for each
    // of a million slots would be slow and could flood the output.
    std::uint64_t odd = 0;
    for (std::uint64_t i = 0; i < ring->capacity(); ++i)
        odd += ring->slot_capacity(i) != 15u || !ring->slot_record(i).empty();
    EXPECT_EQ(odd, 0u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ring->push_record("r" + std::to_string(i)));
    auto reader = ring->open(false);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reader->read().bytes, "r" + std::to_string(i));
    EXPECT_EQ(reader->read().status, StreamRead::none);
    // The resize allocates new slots, which must read as empty too: slot 0 held "r0" just before.
    ring->resize(infra::max_stream_records / 2);
    EXPECT_EQ(ring->read_latest().status, StreamRead::none);
    EXPECT_EQ(ring->slot_record(0), "");
    // Reading pages never written maps no memory.
    EXPECT_LT(made - before, std::int64_t{8} << 20);
    // 8 MiB is an eighth of what the first set of slots would take if each page were mapped, so
    // there is room for noise, while clearing the slots by hand would go far past it.
    EXPECT_LT(resident_bytes() - before, std::int64_t{8} << 20);
}

TEST(Ring, ReplaceStartsAGenerationThatReadersNoticeAsCleared) {
    auto ring = make_ring(4);
    auto reader = ring->open(false);
    ring->push_record("a");
    ring->push_record("b");
    ASSERT_EQ(reader->read().bytes, "a");
    ASSERT_TRUE(ring->replace_record("fresh"));
    // The reader still stands at 1 in the old generation. Its pending count already follows the
    // new one, which holds a single record.
    EXPECT_EQ(reader->pending(), 1u);
    auto r = reader->read();
    // The cleared read delivers no bytes. It moves the reader to position 0 of generation 1, and
    // the record itself comes with the next read, numbered from 0 again.
    EXPECT_EQ(r.status, StreamRead::cleared);
    EXPECT_EQ(r.position, 0u);
    EXPECT_EQ(r.generation, 1u);
    r = reader->read();
    EXPECT_EQ(r.status, StreamRead::record);
    EXPECT_EQ(r.sequence, 0u);
    EXPECT_EQ(r.bytes, "fresh");
    auto d = described(*ring);
    EXPECT_EQ(d["io.generation"], "1");
    EXPECT_EQ(d["io.written"], "1");
    EXPECT_EQ(d["io.bytes"], "5");
    // Written and byte counts restart with the generation, while the total goes on over
    // generations: "a", "b" and "fresh" make 3.
    EXPECT_EQ(d["io.total-records"], "3");
}

TEST(Ring, PlainResetKeepsNothingVisibleAndReadersRestartAtZero) {
    auto ring = make_ring(2);
    auto reader = ring->open(false);
    ring->push_record("a");
    auto reset = ring->reset();
    ASSERT_TRUE(reset);
    EXPECT_EQ(*reset, infra::ResetEffect::Cleared);
    EXPECT_EQ(ring->retained_bytes(), 0u);
    // The change is reported once. The read after it finds an empty ring and says none, so a
    // caller looping on cleared would end.
    EXPECT_EQ(reader->read().status, StreamRead::cleared);
    EXPECT_EQ(reader->read().status, StreamRead::none);
    ring->push_record("b");
    auto r = reader->read();
    EXPECT_EQ(r.sequence, 0u);
    EXPECT_EQ(r.bytes, "b");
}

// The slots keep the records of the generation before (reset and replace leave them in
// place), and a reader past the new generation's records must not take them for new ones.
TEST(Ring, ANewGenerationNeverHandsOutWhatTheOneBeforeLeftInTheSlots) {
    struct Case {
        const char* name;
        std::uint64_t written_before;  // into a ring of 4
        std::function<void(Ring&)> change;
        std::vector<std::string> first;  // what the new generation holds right after
    };
    // Seven records in four slots, in the case with a lap, leave old sequences 3 to 6 behind, so a
    // slot's leftover number can be larger than any the new generation has reached. Two resets in
    // a row must still look like one change to the reader.
    const std::vector<Case> cases = {
        {"reset", 4, [](Ring& r) { ASSERT_TRUE(r.reset()); }, {}},
        {"reset after a lap", 7, [](Ring& r) { ASSERT_TRUE(r.reset()); }, {}},
        {"two resets",
         4,
         [](Ring& r) {
             ASSERT_TRUE(r.reset());
             ASSERT_TRUE(r.reset());
         },
         {}},
        {"replace", 4, [](Ring& r) { ASSERT_TRUE(r.replace_record("r")); }, {"r"}},
        {"replace after a lap", 6, [](Ring& r) { ASSERT_TRUE(r.replace_record("r")); }, {"r"}},
        {"resize", 4, [](Ring& r) { r.resize(4); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ring = make_ring(4);
        auto reader = ring->open(false);
        for (std::uint64_t i = 0; i < c.written_before; ++i) ring->push_record("old" + std::to_string(i));
        std::string buffer;
        // Drains the old generation, so the reader has seen everything before the change. Nothing
        // it meets later can be excused as an old record it was still owed.
        while (reader->read_into(buffer).status == StreamRead::record) {}
        const std::string dropped_before = described(*ring)["io.dropped"];
        c.change(*ring);
        ASSERT_EQ(reader->read().status, StreamRead::cleared);
        std::vector<std::string> expected = c.first;
        // Follows the new generation step by step. First it reads what the change itself left, for
        // example "r", then it checks by polling and by a short wait that nothing else is offered,
        // and then one record is added and becomes the next one expected. A leftover would appear
        // at one of the two none checks.
        for (const char* fresh : {"n0", "n1"}) {
            for (const std::string& want : expected) {
                auto r = reader->read_into(buffer);
                ASSERT_EQ(r.status, StreamRead::record) << want;
                EXPECT_EQ(buffer, want);
                EXPECT_EQ(r.dropped, 0u);
            }
            EXPECT_EQ(reader->read().status, StreamRead::none);
            EXPECT_EQ(reader->read_into(buffer, 1ms, {}).status, StreamRead::none);
            ring->push_record(fresh);
            expected = {fresh};
        }
        EXPECT_EQ(reader->read().bytes, "n1");
        EXPECT_EQ(reader->read().status, StreamRead::none);
        // Going to a new generation is not a loss, so the drop count must be what it was before
        // the change.
        EXPECT_EQ(described(*ring)["io.dropped"], dropped_before);
    }
}

TEST(Ring, FinishedStreamRefusesChangesWhileReadersDrainToTheEnd) {
    auto ring = make_ring(4);
    auto reader = ring->open(false);
    ring->push_record("last");
    // From here on nothing may be added or replaced, but the unread record stays available. The
    // reader gets it first and learns of the end with the read after that.
    ASSERT_TRUE(ring->finish());
    EXPECT_FALSE(ring->push_record("more"));
    EXPECT_EQ(error_of(ring->replace_record("x")), "the stream has ended");
    auto reset = ring->reset();
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error(), "the stream has ended; create a new stream");
    try {
        ring->resize(8);
        FAIL();
    } catch (const std::runtime_error& e) {
        // A resize has no result to return, so it reports the refusal by throwing, with the same
        // text the reset returns.
        EXPECT_STREQ(e.what(), "the stream has ended; create a new stream");
    }
    EXPECT_TRUE(ring->finish());  // finishing again succeeds
    EXPECT_EQ(reader->read().bytes, "last");
    EXPECT_EQ(reader->read().status, StreamRead::finished);
    // A finished ring no longer counts as healthy although nothing went wrong, so healthy()
    // answers whether the stream still runs, not whether it failed.
    EXPECT_FALSE(ring->healthy());
    EXPECT_EQ(described(*ring)["io.state"], "finished");
}

TEST(Ring, ClosedRingReportsGoneEverywhere) {
    auto ring = make_ring(4);
    auto reader = ring->open(false);
    ring->push_record("a");
    // Unlike finish(), closing gives up unread records: "a" was never read, and the reader now
    // finds nothing pending and the status gone.
    ring->close();
    EXPECT_FALSE(reader->alive());
    EXPECT_EQ(reader->pending(), 0u);
    EXPECT_EQ(reader->read().status, StreamRead::gone);
    EXPECT_FALSE(ring->push_record("b"));
    // A closed stream cannot be finished afterwards, and the error tells the two endings apart.
    EXPECT_EQ(error_of(ring->finish()), "the stream is gone");
    EXPECT_EQ(described(*ring)["io.state"], "gone");
    auto late = ring->open(false);  // opening never fails
    EXPECT_EQ(late->read().status, StreamRead::gone);
}

TEST(Ring, ResizeEmptiesTheSlotsAndControlledStreamsRefuseIt) {
    auto ring = make_ring(2);
    ring->push_record(std::string(64, 'x'));
    ring->resize(5);
    EXPECT_EQ(ring->capacity(), 5u);
    // The slot that had grown to hold 64 bytes is gone, and five new slots count 15 bytes each, 75
    // in all. The written count is back at 0 in generation 1.
    EXPECT_EQ(ring->reserved_bytes(), 75u);
    EXPECT_EQ(ring->written(), 0u);
    EXPECT_EQ(ring->generation(), 1u);

    auto controlled = make_ring(2);
    // The configuration already set the number of slots from its record limit, so a later resize
    // would contradict that limit.
    ASSERT_TRUE(controlled->configure_flow({4, 100}));
    try {
        controlled->resize(8);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "controlled stream capacity is fixed for its run");
    }
    EXPECT_EQ(error_of(controlled->replace_record("x")), "replace is not supported on a controlled stream");
}

TEST(Ring, ExhaustedCountersAreRefusedBeforeTheyWrap) {
    constexpr auto last = std::numeric_limits<std::uint64_t>::max();
    auto ring = make_ring(2);
    // At the largest value one more generation would wrap to 0, and readers could no longer tell
    // it from the first. Replace, reset and resize all start a generation, so each of them has to
    // refuse.
    ring->set_generation_for_testing(last);
    EXPECT_EQ(error_of(ring->replace_record("x")), "stream generation exhausted");
    EXPECT_EQ(ring->reset().error(), "stream generation exhausted; create a new stream");
    EXPECT_THROW(ring->resize(3), std::runtime_error);
    ring->set_generation_for_testing(0);
    // The sequence has the same end: a plain ring refuses the push, where a wrapped count would
    // make the next record number 0 again.
    ring->set_written_for_testing(last);
    EXPECT_FALSE(ring->push_record("x"));

    auto controlled = make_ring(2);
    ASSERT_TRUE(controlled->configure_flow({2, 10}));
    auto reader = controlled->open_confirmed();
    ASSERT_TRUE(controlled->start_flow());
    controlled->set_written_for_testing(last);
    // With the oldest number moved along with the written one the ring looks empty and has room.
    // The write therefore fails for the exhausted sequence and not because it would have to wait.
    controlled->set_oldest_for_testing(last);
    // A controlled stream records the reason as its flow error, so the whole run has failed and
    // not just this write.
    EXPECT_EQ(controlled->write_wait("x", {}, soon()), WriteResult::Failed);
    EXPECT_EQ(controlled->flow_state()->error, "stream sequence exhausted");
}

TEST(Ring, RateEntriesAppearWithTheFirstRecordOfAGeneration) {
    auto ring = make_ring(4);
    auto d = described(*ring);
    EXPECT_EQ(d.count("io.rate"), 0u);
    EXPECT_EQ(d.count("io.idle-ms"), 0u);
    EXPECT_EQ(d.count("flow.mode"), 0u);
    ring->push_record("x");
    // Lets some time pass after the first record, so that the rates have a span to be measured
    // over.
    std::this_thread::sleep_for(2ms);
    d = described(*ring);
    EXPECT_EQ(d.count("io.rate"), 1u);
    EXPECT_EQ(d.count("io.byte-rate"), 1u);
    ASSERT_EQ(d.count("io.idle-ms"), 1u);
    const auto idle_before = std::stoll(d["io.idle-ms"]);
    std::this_thread::sleep_for(5ms);
    ring->push_record("y");  // the 2nd record does not move the clock stamp
    // The push came between the two descriptions, and still the idle time grew over the 5 ms
    // sleep: it is measured from a time stamp that is not renewed for each record.
    EXPECT_GT(std::stoll(described(*ring)["io.idle-ms"]), idle_before);
    ASSERT_TRUE(ring->reset());
    // The reset starts a generation without records, so there is again nothing to compute a rate
    // from.
    EXPECT_EQ(described(*ring).count("io.rate"), 0u);
}

TEST(Ring, WriteResultNames) {
    const std::vector<std::pair<int, std::string_view>> cases = {
        {0, "written"}, {1, "would-block"},      {2, "cancelled"}, {3, "timed-out"},   {4, "finished"}, {5, "gone"},
        {6, "reset"},   {7, "record-too-large"}, {8, "failed"},    {9, "unsupported"}, {10, "unknown"}, {-1, "unknown"},
    };
    // 10 and -1 lie outside the known results and have to give a name as well, not an access past
    // the end of a table.
    for (auto [value, name] : cases)
        EXPECT_EQ(infra::write_result_name(static_cast<WriteResult>(value)), name) << value;
}

// ---- waiting reads -------------------------------------------------------

// The two waiting reads of a reader: into a new string, or into the caller's buffer.
struct WaitingRead {
    const char* what;
    bool into;
    // Puts the record's bytes into the caller's buffer in both forms, so one test body can check
    // either. For the form that reads into the buffer it also checks that the result itself
    // carries no bytes.
    StreamRead operator()(infra::StreamReader& reader, std::string& buffer, std::chrono::milliseconds timeout,
                          const std::function<bool()>& cancel = {}) const {
        if (!into) {
            StreamRead r = reader.read(timeout, cancel);
            buffer = r.bytes;
            return r;
        }
        StreamRead r = reader.read_into(buffer, timeout, cancel);
        EXPECT_TRUE(r.bytes.empty());
        return r;
    }
};
constexpr WaitingRead waiting_reads[] = {{"read", false}, {"read_into", true}};

// A reader of another kind: it has a record only once told to, and no way to wait.
struct LateReader : infra::StreamReader {
    // Atomic because the test's writer thread sets it while the reader polls it. `given` belongs
    // to the reading thread alone.
    std::atomic<bool> ready{false};
    bool given = false;
    // Only this read without waiting is overridden, so the waiting forms come from the base class
    // and have to be built on it. After the one record it reports none again, which is what the
    // cancel part of the test needs.
    StreamRead read() override {
        StreamRead r;
        if (ready && !given) {
            given = true;
            r.status = StreamRead::record;
            r.bytes = "late";
        }
        return r;
    }
    std::optional<std::uint64_t> position() override { return given ? 1 : 0; }
    std::uint64_t pending() override { return ready && !given ? 1 : 0; }
    bool alive() override { return true; }
};

TEST(Ring, WaitingReadWakesForARecordAndHonoursItsCancelPredicate) {
    for (const auto& wait : waiting_reads) {
        SCOPED_TRACE(wait.what);
        auto ring = make_ring(4);
        auto late = std::make_unique<LateReader>();
        // The table needs plain pointers to treat both readers alike. The ring's reader is
        // released here and taken over by `owned` right below; the other stays with its own
        // unique_ptr.
        std::pair<const char*, infra::StreamReader*> readers[] = {{"ring", ring->open(true).release()},
                                                                  {"polling default", late.get()}};
        std::unique_ptr<infra::StreamReader> owned(readers[0].second);
        for (auto [kind, reader] : readers) {
            SCOPED_TRACE(kind);
            // Feeds both kinds at once: the push wakes the ring's reader, and the flag satisfies
            // the polling one.
            std::thread writer([&] {
                std::this_thread::sleep_for(10ms);
                ring->push_record("late");
                late->ready = true;
            });
            // Holds other text first, so the comparison with "late" cannot pass unless the read
            // filled it.
            std::string buffer = "stale";
            auto r = wait(*reader, buffer, 5000ms);
            writer.join();
            EXPECT_EQ(r.status, StreamRead::record);
            EXPECT_EQ(buffer, "late");

            std::atomic<bool> cancel{false};
            std::thread canceller([&] {
                std::this_thread::sleep_for(10ms);
                cancel = true;
            });
            const auto start = std::chrono::steady_clock::now();
            // The predicate turns true after 10 ms and nothing is sent to the reader, so the wait
            // itself has to look at it now and then. Ending within a second shows that it did not
            // sleep for the full five.
            r = wait(*reader, buffer, 5000ms, [&] { return cancel.load(); });
            canceller.join();
            EXPECT_EQ(r.status, StreamRead::none);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);

            // A timeout of zero makes a waiting read behave like a poll: nothing is there, so it
            // returns at once.
            EXPECT_EQ(wait(*reader, buffer, 0ms).status, StreamRead::none);
        }
    }
}

TEST(Ring, WaitingReadIntoReusesTheBuffer) {
    auto ring = make_ring(4);
    auto reader = ring->open(true);
    std::string buffer;
    buffer.reserve(64);
    const char* storage = buffer.data();
    std::thread writer([&] {
        std::this_thread::sleep_for(5ms);
        ring->push_record("new");
    });
    auto r = reader->read_into(buffer, 5000ms, {});
    writer.join();
    EXPECT_EQ(r.status, StreamRead::record);
    // The ring was empty when the reader opened at its end, so its position was 0 and the first
    // record belongs to it.
    EXPECT_EQ(r.sequence, 0u);
    EXPECT_EQ(buffer, "new");
    EXPECT_EQ(buffer.data(), storage);
}

TEST(Ring, WaitingReadEndsWhenTheStreamFinishesOrCloses) {
    auto ring = make_ring(4);
    auto reader = ring->open(true);
    std::thread finisher([&] {
        std::this_thread::sleep_for(5ms);
        (void)ring->finish();
    });
    // The reader is asleep when the stream ends, or about to be. It has to come back with the
    // reason, finished here and gone for the closed ring below, and not with the none of an
    // expired wait.
    EXPECT_EQ(reader->read(5000ms, {}).status, StreamRead::finished);
    finisher.join();

    auto ring2 = make_ring(4);
    auto reader2 = ring2->open(true);
    std::thread closer([&] {
        std::this_thread::sleep_for(5ms);
        ring2->close();
    });
    EXPECT_EQ(reader2->read(5000ms, {}).status, StreamRead::gone);
    closer.join();
}

// A read that waits on a stop token ends as soon as the stop is asked for, long before its
// hour is up, whether asked for before the read or while it sleeps, and the reader reads on.
TEST(Ring, AStopEndsAWaitingReadAtOnce) {
    struct Case {
        const char* what;
        bool controlled;
        bool into;
        bool stop_first;
    };
    // The controlled cases matter on their own because a required reader sleeps under flow
    // control. Stopping before the read checks that the token is looked at before going to sleep.
    const Case cases[] = {
        {"plain read, stop while waiting", false, false, false},
        {"plain read_into, stop while waiting", false, true, false},
        {"plain read, stop before", false, false, true},
        {"controlled read, stop while waiting", true, false, false},
        {"controlled read_into, stop while waiting", true, true, false},
        {"controlled read_into, stop before", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto ring = make_ring(4);
        std::unique_ptr<infra::StreamReader> reader;
        if (c.controlled) {
            ASSERT_TRUE(ring->configure_flow({4, 100}));
            reader = std::move(ring->open_confirmed()).value();
            ASSERT_TRUE(ring->start_flow());
        } else {
            reader = ring->open(true);
        }
        std::stop_source stop;
        if (c.stop_first) stop.request_stop();
        // A read that ends without a record must leave the caller's buffer as it was, which is
        // checked after the stop.
        std::string buffer = "kept";
        auto read = [&](std::stop_token token) {
            return c.into ? reader->read_into(buffer, token, 1h) : reader->read(token, 1h);
        };
        // Runs the read on another thread so this one can observe it. The future's destructor
        // waits for that thread, which is why a read that hangs has to be released before the test
        // can end.
        auto ended = std::async(std::launch::async, read, stop.get_token());
        if (!c.stop_first) {
            // Time to go to sleep; with nothing to read and no stop the read goes on waiting.
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout) << "the read ended with nothing to read";
            stop.request_stop();
        }
        // Ten seconds is far more than a wake-up takes and far less than the hour the read was
        // given, so reaching this point means the stop went unnoticed.
        if (ended.wait_for(10s) != std::future_status::ready) {
            ring->close();  // lets the read go, so the test ends
            ADD_FAILURE() << "the read still waits 10 s after its stop";
        }
        EXPECT_EQ(ended.get().status, StreamRead::none);
        EXPECT_EQ(buffer, "kept");

        if (c.controlled)
            ASSERT_EQ(ring->write_wait("next", {}, soon()), WriteResult::Written);
        else
            ASSERT_TRUE(ring->push_record("next"));
        // The stop source is a temporary and gone after this line, so its token can no longer be
        // stopped. The read then ends for the record, which shows that an earlier stop leaves no
        // trace in the reader.
        const StreamRead next = read(std::stop_source().get_token());
        EXPECT_EQ(next.status, StreamRead::record);
        EXPECT_EQ(c.into ? buffer : next.bytes, "next");
        // Present for a required reader only. Confirming it keeps the token from being dropped
        // unanswered, which would fail the run.
        if (next.acknowledgement) {
            EXPECT_TRUE(next.acknowledgement->accept());
        }
    }
}

// ---- flow control --------------------------------------------------------

struct Controlled : ::testing::Test {
    // The 16 slots are provisional, since configure() replaces them with the record limit.
    std::shared_ptr<Ring> ring = make_ring(16);
    void configure(FlowLimits limits) { ASSERT_TRUE(ring->configure_flow(limits)); }
    // Joins as a required reader. Writers wait for its confirmations from the start on, and it may
    // join only between configure() and start_flow(). A refusal is recorded as a failure and
    // yields a null pointer.
    std::unique_ptr<infra::StreamReader> join() {
        auto r = ring->open_confirmed();
        EXPECT_TRUE(r) << r.error();
        return r ? std::move(*r) : nullptr;
    }
};

// A required reader's two-word read confirms each record as it takes it, so the writer
// finds its room again without a token to accept.
TEST_F(Controlled, ReadStepConfirmsEachRecordItTakes) {
    configure({2, 1 << 10});
    auto reader = join();
    ASSERT_TRUE(ring->start_flow());
    std::string buffer;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        // The deadline is already reached when the call is made, so this write succeeds only if
        // there is room at once. Six records through two slots therefore need each step's
        // confirmation to count before the next write.
        ASSERT_EQ(ring->write_wait(std::to_string(i), {}, std::chrono::steady_clock::now()), WriteResult::Written);
        const infra::StreamStep s = reader->read_step(buffer);
        EXPECT_EQ(s.status, static_cast<std::uint64_t>(StreamRead::record));
        EXPECT_EQ(s.position, static_cast<std::uint64_t>(i));
        EXPECT_EQ(buffer, std::to_string(i));
        // Record i was confirmed by the step that read it, so the count is one past its sequence.
        EXPECT_EQ(ring->confirmed(), static_cast<std::uint64_t>(i + 1));
    }
    EXPECT_EQ(reader->read_step(buffer).status, static_cast<std::uint64_t>(StreamRead::none));
    ASSERT_TRUE(ring->finish());
    EXPECT_EQ(reader->read_step(buffer).status, static_cast<std::uint64_t>(StreamRead::finished));
    // Reading the end with the two-word read counts as having read it, so the stream is drained
    // with no further call.
    EXPECT_TRUE(ring->flow_state()->drained);
}

TEST_F(Controlled, ConfigurationIsRefusedUnlessTheStreamIsEmptyAndTheLimitsAreSane) {
    EXPECT_EQ(ring->open_confirmed().error(), "confirmed readers must join a configured stream before start");
    EXPECT_EQ(error_of(ring->configure_flow({0, 10})), "flow limits must be positive");
    EXPECT_EQ(error_of(ring->configure_flow({10, 0})), "flow limits must be positive");
    // The second value of the next check is the largest 64-bit number, so the limits have to be
    // compared before anything is multiplied or allocated from them.
    EXPECT_EQ(error_of(ring->configure_flow({infra::max_stream_records + 1, 10})),
              "flow limits are at most 1048576 records and 1073741824 bytes; ask for less");
    EXPECT_EQ(error_of(ring->configure_flow({10, std::numeric_limits<std::uint64_t>::max()})),
              "flow limits are at most 1048576 records and 1073741824 bytes; ask for less");
    // None of the refused attempts may leave a half-configured stream behind: there is still no
    // flow state at all.
    EXPECT_FALSE(ring->flow_state());

    auto written = make_ring(4);
    written->push_record("x");
    EXPECT_EQ(error_of(written->configure_flow({2, 10})), "configure an empty stream before opening any readers");
    auto observed = make_ring(4);
    // Even an observer on an empty ring prevents the configuration, since it was opened on slots
    // the configuration would replace.
    auto observer = observed->open(false);
    EXPECT_EQ(error_of(observed->configure_flow({2, 10})), "configure an empty stream before opening any readers");

    configure({4, 100});
    configure({3, 50});  // still empty: the last limits win
    EXPECT_EQ(ring->capacity(), 3u);
    // Three slots at 15 bytes each: the record limit of the second configuration decides the
    // capacity, not the 4 of the first or the 16 the ring was made with.
    EXPECT_EQ(ring->reserved_bytes(), 45u);
    EXPECT_EQ(ring->flow_state()->byte_limit, 50u);
    // No required reader has joined, so nobody could ever confirm, and the start is refused.
    EXPECT_EQ(error_of(ring->start_flow()), "flow start requires a healthy configured stream with required readers");
    EXPECT_FALSE(ring->push_record("before start"));
}

TEST_F(Controlled, LimitsHoldWritersUntilTheSlowestReaderConfirms) {
    configure({2, 100});
    auto reader = join();
    ASSERT_TRUE(ring->start_flow());
    EXPECT_TRUE(ring->start_flow());  // starting again succeeds
    // 101 bytes can never fit below a limit of 100, so the writer is told at once and does not
    // wait for room that cannot come.
    EXPECT_EQ(ring->write_wait(std::string(101, 'x'), {}, soon()), WriteResult::TooLarge);
    EXPECT_EQ(ring->write_wait("one", {}, soon()), WriteResult::Written);
    EXPECT_EQ(ring->write_wait("two", {}, soon()), WriteResult::Written);
    // The push has no deadline to wait for and is refused when both slots hold unconfirmed
    // records.
    EXPECT_FALSE(ring->push_record("no room"));

    // -1 is no write result, so it stands for a write that has not returned. The loop below waits
    // until the ring itself counts a waiting writer, so the checks after it do not depend on
    // timing.
    std::atomic<int> third{-1};
    std::thread writer([&] { third = static_cast<int>(ring->write_wait("three", {}, soon())); });
    while (ring->flow_state()->waiters == 0) std::this_thread::yield();
    EXPECT_EQ(third.load(), -1);
    EXPECT_EQ(ring->flow_state()->pending, 2u);

    auto first = reader->read();
    ASSERT_EQ(first.status, StreamRead::record);
    ASSERT_NE(first.acknowledgement, nullptr);
    // One token at a time: while the first record is unconfirmed the reader gets nothing further,
    // although "two" is already there.
    EXPECT_EQ(reader->read().status, StreamRead::none);  // holding: confirm first
    ASSERT_TRUE(first.acknowledgement->accept());
    // The first confirmation already counted, so a repeated one is refused and changes nothing.
    EXPECT_EQ(error_of(first.acknowledgement->accept()), "record already confirmed");
    writer.join();
    EXPECT_EQ(third.load(), static_cast<int>(WriteResult::Written));
    auto d = described(*ring);
    EXPECT_EQ(d["flow.mode"], "confirmed");
    EXPECT_EQ(d["flow.started"], "1");
    // "one" is confirmed and "three" took its place, so "two" and "three" are pending.
    EXPECT_EQ(d["flow.pending"], "2");
    EXPECT_EQ(d["flow.subscribers"], "1");
    EXPECT_EQ(d["flow.byte-limit"], "100");
    EXPECT_EQ(d["io.retained"], "2");
    EXPECT_EQ(d["flow.error"], "");
}

TEST_F(Controlled, AWaitingWriterFindsTheRoomOneConfirmationMadeByItsDeadline) {
    // Writers are woken for a batch of room, or once the reader has confirmed all it was
    // given; a writer whose reader confirmed one record and went quiet still writes.
    configure({4, 100});
    auto reader = join();
    ASSERT_TRUE(ring->start_flow());
    // Fills all four slots with unconfirmed records, so the next write has to wait.
    for (std::string r : {"a", "b", "c", "d"}) ASSERT_EQ(ring->write_wait(r, {}, soon()), WriteResult::Written);
    std::atomic<int> late{-1};
    std::thread writer(
        [&] { late = static_cast<int>(ring->write_wait("late", {}, std::chrono::steady_clock::now() + 200ms)); });
    while (ring->flow_state()->waiters == 0) std::this_thread::yield();
    auto first = reader->read();
    ASSERT_EQ(first.bytes, "a");
    // One of four records is confirmed, which makes room but is less than the batch a waiting
    // writer is woken for. The writer has to look again when its 200 ms are over and must not
    // report a timeout.
    ASSERT_TRUE(first.acknowledgement->accept());
    writer.join();
    EXPECT_EQ(late.load(), static_cast<int>(WriteResult::Written));
    // Five written and one confirmed leave four pending, so the ring is full again for the second
    // part.
    EXPECT_EQ(ring->flow_state()->pending, 4u);

    // Half the ring confirmed wakes a writer with no deadline at all.
    late = -1;
    // The second writer has no deadline, so this is the way to end it if the wake-up does not
    // come.
    std::stop_source give_up;
    std::thread patient([&] {
        late = static_cast<int>(
            ring->write_wait("patient", give_up.get_token(), std::chrono::steady_clock::time_point::max()));
    });
    while (ring->flow_state()->waiters == 0) std::this_thread::yield();
    // "b" and "c" are two of four records, half the ring, which is enough room to wake the writer.
    for (std::string want : {"b", "c"}) {
        auto r = reader->read();
        ASSERT_EQ(r.bytes, want);
        ASSERT_TRUE(r.acknowledgement->accept());
    }
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         late.load() == -1 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    // Without the stop the join below would wait forever, and the test would hang where it should
    // fail.
    if (late.load() == -1) {
        give_up.request_stop();
        ADD_FAILURE() << "the writer still waits 10 s after half the ring was confirmed";
    }
    patient.join();
    EXPECT_EQ(late.load(), static_cast<int>(WriteResult::Written));
    // Reads on to the last record and confirms each. The two late writes come after "d", in the
    // order in which they found room.
    for (std::string want : {"d", "late", "patient"}) {
        auto r = reader->read();
        ASSERT_EQ(r.bytes, want);
        ASSERT_TRUE(r.acknowledgement->accept());
    }
}

TEST_F(Controlled, ByteLimitReleasesOnlyConfirmedRecordsAndObserversCountWhatTheyMissed) {
    configure({8, 10});
    auto reader = join();
    auto observer = ring->open(false);
    ASSERT_TRUE(ring->start_flow());
    ASSERT_EQ(ring->write_wait("aaaaa", {}, soon()), WriteResult::Written);
    ASSERT_EQ(ring->write_wait("bbbbb", {}, soon()), WriteResult::Written);
    // Both records together are exactly 10 bytes, so not one more fits, although six of the eight
    // slots are free.
    EXPECT_EQ(ring->write_wait("c", {}, std::chrono::steady_clock::now()), WriteResult::WouldBlock);
    auto r = reader->read();
    ASSERT_TRUE(r.acknowledgement->accept());
    // One confirmed record is released for the next, lazily.
    ASSERT_EQ(ring->write_wait("c", {}, soon()), WriteResult::Written);
    // Only "aaaaa" was confirmed and only it is released, at the moment the next write needs its
    // bytes. What remains is "bbbbb" and "c", 5 + 1 = 6.
    EXPECT_EQ(ring->oldest(), 1u);
    EXPECT_EQ(ring->retained_bytes(), 6u);
    auto seen = observer->read();
    EXPECT_EQ(seen.sequence, 1u);
    // The observer was due for record 0, but writers do not wait for observers, so it lost that
    // one. It gets no token either, since its reading does not count for the flow.
    EXPECT_EQ(seen.dropped, 1u);
    EXPECT_EQ(seen.acknowledgement, nullptr);
}

TEST_F(Controlled, WriteWaitEndsForEachReason) {
    // A plain ring has no confirmations to wait for, so the waiting write is refused there as a
    // kind of call, whatever room there is.
    EXPECT_EQ(ring->write_wait("x", {}, soon()), WriteResult::Unsupported);
    configure({1, 100});
    auto reader = join();
    // Before the start a write waits for it, until its deadline.
    EXPECT_EQ(ring->write_wait("x", {}, std::chrono::steady_clock::now() + 5ms), WriteResult::TimedOut);
    ASSERT_TRUE(ring->start_flow());
    ASSERT_EQ(ring->write_wait("fills", {}, soon()), WriteResult::Written);
    // The two results differ in whether there was any time to wait. A deadline already reached
    // gives WouldBlock, and one that passes during the wait gives TimedOut.
    EXPECT_EQ(ring->write_wait("x", {}, std::chrono::steady_clock::now()), WriteResult::WouldBlock);
    EXPECT_EQ(ring->write_wait("x", {}, std::chrono::steady_clock::now() + 5ms), WriteResult::TimedOut);

    std::stop_source stop;
    std::thread stopper([&] {
        while (ring->flow_state()->waiters == 0) std::this_thread::yield();
        stop.request_stop();
    });
    EXPECT_EQ(ring->write_wait("x", stop.get_token(), soon()), WriteResult::Cancelled);
    stopper.join();
    // The token is still stopped from before, so this write is cancelled although nobody asks for
    // a stop while it runs.
    EXPECT_EQ(ring->write_wait("x", stop.get_token(), soon()), WriteResult::Cancelled);
    // Each ended wait must take itself off the count. The thread below waits for a count above 0,
    // and a leftover would let it reset before the write has begun to wait.
    EXPECT_EQ(ring->flow_state()->waiters, 0u);

    std::thread resetter([&] {
        while (ring->flow_state()->waiters == 0) std::this_thread::yield();
        (void)ring->reset();
    });
    // Resetting a stream with a record in it fails the run, and a writer caught waiting is told
    // that reason and not a general failure.
    EXPECT_EQ(ring->write_wait("x", {}, soon()), WriteResult::Reset);
    resetter.join();
}

TEST_F(Controlled, AbandonedRecordFailsTheRunForEveryone) {
    configure({4, 100});
    auto reader = join();
    auto observer = ring->open(false);
    ASSERT_TRUE(ring->start_flow());
    ASSERT_EQ(ring->write_wait("r", {}, soon()), WriteResult::Written);
    auto kept = ring->write_wait("s", {}, soon());
    ASSERT_EQ(kept, WriteResult::Written);
    {
        auto r = reader->read();
        // Overwriting `r` drops one owner of the token while the copy still holds it, so the ring
        // is healthy inside the block. The last owner goes at the closing brace without an answer,
        // and that abandons the record.
        auto copy = r;  // copies share the token
        r = StreamRead{};
        EXPECT_TRUE(ring->healthy());
    }
    EXPECT_EQ(ring->flow_state()->error, "required record abandoned");
    // The failure reaches the observer too, although it has no part in the confirmations and there
    // were records it had not read.
    EXPECT_EQ(observer->read().status, StreamRead::gone);
    EXPECT_EQ(reader->read().status, StreamRead::gone);
    EXPECT_EQ(ring->write_wait("t", {}, soon()), WriteResult::Failed);
    EXPECT_FALSE(ring->push_record("t"));
    // A failed run cannot be ended properly: finish() returns the stored reason. Starting again
    // and joining are refused with their usual messages.
    EXPECT_EQ(error_of(ring->finish()), "required record abandoned");
    EXPECT_EQ(error_of(ring->start_flow()), "flow start requires a healthy configured stream with required readers");
    EXPECT_EQ(ring->open_confirmed().error(), "confirmed readers must join a configured stream before start");
    EXPECT_EQ(described(*ring)["flow.error"], "required record abandoned");
}

TEST_F(Controlled, ReadersMayLeaveBeforeTheStartButNotAfterItBeforeTheEnd) {
    configure({4, 100});
    auto stays = join();
    {
        auto leaves = join();
        // The reader inside the block is removed from the count when it leaves, so the start will
        // not wait for someone who is no longer there.
        EXPECT_EQ(ring->flow_state()->subscribers, 2u);
    }
    EXPECT_EQ(ring->flow_state()->subscribers, 1u);
    ASSERT_TRUE(ring->start_flow());
    EXPECT_EQ(ring->open_confirmed().error(), "confirmed readers must join a configured stream before start");
    stays.reset();
    // After the start the writers depend on this reader. Its leaving before it has read the end
    // fails the run even though no record was written yet.
    EXPECT_EQ(ring->flow_state()->error, "required reader disconnected before EOF");
    EXPECT_EQ(ring->flow_state()->subscribers, 1u);  // the entry is kept
}

TEST_F(Controlled, AbortKeepsTheFirstReasonAndWakesWaitingReaders) {
    configure({4, 100});
    auto reader = join();
    ASSERT_TRUE(ring->start_flow());
    std::thread aborter([&] {
        std::this_thread::sleep_for(5ms);
        // An empty reason is replaced by "flow aborted", so the stored error is never empty for a
        // failed flow. The abort also has to wake the reader, which would otherwise sleep for five
        // seconds.
        ring->abort_flow("");
    });
    EXPECT_EQ(reader->read(5000ms, {}).status, StreamRead::gone);
    aborter.join();
    // The first reason stays: the later call finds the flow already failed and does not overwrite
    // it.
    ring->abort_flow("later reason");
    EXPECT_EQ(described(*ring)["flow.error"], "flow aborted");
    EXPECT_EQ(ring->write_wait("x", {}, soon()), WriteResult::Failed);
}

TEST_F(Controlled, ResetIsHarmlessWhileEmptyAndFailsTheRunAfterARecord) {
    configure({4, 100});
    auto reader = join();
    auto empty = ring->reset();
    ASSERT_TRUE(empty);
    // Without a record there is nothing to clear, so the configured stream and its reader stay
    // usable and the generation remains 0.
    EXPECT_EQ(*empty, infra::ResetEffect::Nothing);
    EXPECT_EQ(ring->generation(), 0u);
    ASSERT_TRUE(ring->start_flow());
    ASSERT_EQ(ring->write_wait("x", {}, soon()), WriteResult::Written);
    auto r = reader->read();
    auto reset = ring->reset();
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error(), "controlled stream reset; create a new run");
    // The reset returns an error and yet has taken effect: the generation moved on, which is what
    // makes the token read before it stale.
    EXPECT_EQ(ring->generation(), 1u);
    // The token belongs to generation 0, so confirming it now must not count against the new one.
    EXPECT_EQ(error_of(r.acknowledgement->accept()), "stale or failed stream confirmation");
}

TEST_F(Controlled, DrainedOnlyWhenEveryRequiredReaderHasReadTheEnd) {
    configure({4, 100});
    auto a = join();
    auto b = join();
    ASSERT_TRUE(ring->start_flow());
    ASSERT_EQ(ring->write_wait("x", {}, soon()), WriteResult::Written);
    ASSERT_TRUE(ring->finish());
    EXPECT_EQ(ring->write_wait("y", {}, soon()), WriteResult::Finished);
    EXPECT_FALSE(ring->flow_state()->drained);
    // Both readers confirm their record here, and that alone does not drain the stream.
    for (auto* reader : {&a, &b}) {
        auto r = (*reader)->read();
        ASSERT_TRUE(r.acknowledgement->accept());
    }
    EXPECT_EQ(a->read().status, StreamRead::finished);
    EXPECT_TRUE(ring->flow_state()->finished);
    // Reader a has read the end and b has not, so one required reader is still outstanding. The
    // flag turns with b's read.
    EXPECT_FALSE(ring->flow_state()->drained);
    EXPECT_EQ(b->read().status, StreamRead::finished);
    EXPECT_TRUE(ring->flow_state()->drained);
    EXPECT_EQ(described(*ring)["flow.drained"], "1");
    // A reader that has read the end may go; before that the same step would have failed the run.
    a.reset();
    b.reset();
    EXPECT_EQ(ring->flow_state()->error, "");  // leaving after the end is fine
}

TEST_F(Controlled, ClosedStreamGivesGoneToWritersAndStaleTokens) {
    configure({4, 100});
    auto reader = join();
    ASSERT_TRUE(ring->start_flow());
    ASSERT_EQ(ring->write_wait("x", {}, soon()), WriteResult::Written);
    auto r = reader->read();
    ring->close();
    // A closed controlled ring answers writers with Gone, while an aborted one answers Failed, so
    // a caller can tell the ring's end from a failure of the flow.
    EXPECT_EQ(ring->write_wait("y", {}, soon()), WriteResult::Gone);
    EXPECT_EQ(error_of(r.acknowledgement->accept()), "stale or failed stream confirmation");
    r = StreamRead{};  // dropping a token of a closed ring fails nothing
    EXPECT_EQ(ring->flow_state()->error, "");
}

// ---- batched reads of a controlled stream ---------------------------------

// What a batched read returned, its records' bytes in order.
std::vector<std::string> bytes_of(const std::vector<StreamRead>& reads) {
    std::vector<std::string> out;
    for (const auto& r : reads) out.push_back(r.bytes);
    return out;
}

// Records taken by one batched read, found without waiting (an empty read times out at once).
struct Batch {
    std::vector<StreamRead> reads;
    // Confirms the whole batch or its first records. It is null when the read returned nothing,
    // returned an end status or came from an observer.
    std::shared_ptr<infra::StreamAck> token;
};
Batch take(infra::StreamReader& reader) {
    Batch b;
    // With a zero timeout an empty vector means there was nothing to take, or that an earlier
    // batch is still unconfirmed.
    b.token = reader.read_batch(b.reads, 0ms, {});
    return b;
}

TEST_F(Controlled, BatchedReadTakesWhatIsThereUpToHalfTheRingsRecordsAndBytes) {
    struct Case {
        const char* name;
        FlowLimits limits;
        std::vector<std::string> written;
        std::vector<std::size_t> batches;  // records each read takes, each confirmed before the next
    };
    // A batch stops at half the records or half the bytes, with at least one record. With 10 bytes
    // the half is 5: "aaa" + "bb" make 5, then "c" + "dddd" make 5. A record of 7 bytes is above
    // the half and still has to be delivered, alone. With one slot the half would be none, so the
    // minimum of one applies.
    const std::vector<Case> cases = {
        {"one slot: one at a time", {1, 100}, {"a"}, {1}},
        {"two slots", {2, 100}, {"a", "b"}, {1, 1}},
        {"half the records", {8, 100}, {"a", "b", "c", "d", "e"}, {4, 1}},
        {"half the bytes", {8, 10}, {"aaa", "bb", "c", "dddd"}, {2, 2}},
        {"a record above half the bytes comes alone", {8, 10}, {"aaaaaaa", "b"}, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ring = make_ring(16);
        configure(c.limits);
        auto reader = join();
        ASSERT_TRUE(ring->start_flow());
        for (const auto& r : c.written) ASSERT_EQ(ring->write_wait(r, {}, soon()), WriteResult::Written);
        std::size_t at = 0;
        for (const std::size_t n : c.batches) {
            Batch b = take(*reader);
            ASSERT_EQ(b.reads.size(), n);
            ASSERT_NE(b.token, nullptr);
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_EQ(b.reads[i].status, StreamRead::record);
                EXPECT_EQ(b.reads[i].bytes, c.written[at + i]);
                EXPECT_EQ(b.reads[i].sequence, at + i);
                EXPECT_EQ(b.reads[i].stream, 7u);
                EXPECT_EQ(b.reads[i].acknowledgement, nullptr);  // the one token covers them
            }
            // While the batch is held a second read takes nothing, and the pending count still
            // includes the batch: taking is not confirming.
            EXPECT_TRUE(take(*reader).reads.empty());  // holding: confirm first
            EXPECT_EQ(ring->flow_state()->pending, c.written.size() - at);
            ASSERT_TRUE(b.token->accept());
            EXPECT_EQ(error_of(b.token->accept()), "record already confirmed");
            at += n;
            // One accept moves the confirmed count over the whole batch, for example from 0 to 4
            // and then to 5 in the case with eight slots.
            EXPECT_EQ(ring->flow_state()->pending, c.written.size() - at);
            EXPECT_EQ(ring->confirmed(), at);
        }
        ASSERT_TRUE(ring->finish());
        Batch end = take(*reader);
        // The end arrives as a single entry without a token. Reading it is enough to drain the
        // stream, with nothing to confirm.
        ASSERT_EQ(end.reads.size(), 1u);
        EXPECT_EQ(end.reads[0].status, StreamRead::finished);
        EXPECT_EQ(end.token, nullptr);
        EXPECT_TRUE(ring->flow_state()->drained);
    }
}

TEST_F(Controlled, ConfirmingPartOfABatchGivesTheRestBackToBeReadAgain) {
    configure({8, 100});
    auto reader = join();
    ASSERT_TRUE(ring->start_flow());
    for (std::string r : {"a", "b", "c", "d"}) ASSERT_EQ(ring->write_wait(r, {}, soon()), WriteResult::Written);
    Batch first = take(*reader);
    ASSERT_EQ(bytes_of(first.reads), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(reader->pending(), 0u);
    // Four were read, so five is refused. The refusal does not use up the token, since the next
    // call confirms one record with it.
    EXPECT_EQ(error_of(first.token->accept_first(5)), "a confirmation covers at most the records read");
    ASSERT_TRUE(first.token->accept_first(1));
    EXPECT_EQ(error_of(first.token->accept_first(1)), "record already confirmed");
    // The records after the confirmed one return to the reader: its position goes back to 1, and
    // "b", "c" and "d" are pending again.
    EXPECT_EQ(reader->pending(), 3u);
    EXPECT_EQ(reader->position(), 1u);
    EXPECT_EQ(ring->flow_state()->pending, 3u);

    // Given back whole: nothing confirmed, nothing abandoned.
    Batch again = take(*reader);
    ASSERT_EQ(bytes_of(again.reads), (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_EQ(again.reads[0].sequence, 1u);
    // Confirming zero records answers the token, so dropping the batch right after it does not
    // count as abandoned. All three records are offered again.
    ASSERT_TRUE(again.token->accept_first(0));
    again = {};
    EXPECT_TRUE(ring->healthy());
    EXPECT_EQ(ring->flow_state()->pending, 3u);

    // A single record's token gives its record back too.
    auto one = reader->read();
    ASSERT_EQ(one.bytes, "b");
    // The same holds for the token of a single read: zero gives the record back, and one confirms
    // it.
    ASSERT_TRUE(one.acknowledgement->accept_first(0));
    one = reader->read();
    ASSERT_EQ(one.bytes, "b");
    ASSERT_TRUE(one.acknowledgement->accept_first(1));
    // "c" and "d" are what remains after "a" and "b" were confirmed one way or the other, and this
    // token covers both.
    Batch rest = take(*reader);
    ASSERT_EQ(bytes_of(rest.reads), (std::vector<std::string>{"c", "d"}));
    ASSERT_TRUE(rest.token->accept());
    EXPECT_EQ(ring->flow_state()->pending, 0u);
    EXPECT_EQ(ring->flow_state()->error, "");
}

TEST_F(Controlled, AbandonedBatchFailsTheRunAndItsStaleTokenIsRefused) {
    configure({8, 100});
    auto reader = join();
    ASSERT_TRUE(ring->start_flow());
    for (std::string r : {"a", "b", "c"}) ASSERT_EQ(ring->write_wait(r, {}, soon()), WriteResult::Written);
    {
        Batch dropped = take(*reader);
        // Three records are fewer than half of the eight slots, so the batch takes all of them.
        // Its token goes unanswered at the end of the block, and one lost token fails the run just
        // as a lost single record does.
        ASSERT_EQ(dropped.reads.size(), 3u);
        EXPECT_TRUE(ring->healthy());
    }
    EXPECT_EQ(ring->flow_state()->error, "required record abandoned");
    Batch after = take(*reader);
    // A failed stream gives one entry with the status gone, so a caller sees the failure and not
    // an empty read that looks like a timeout.
    ASSERT_EQ(after.reads.size(), 1u);
    EXPECT_EQ(after.reads[0].status, StreamRead::gone);
    EXPECT_EQ(ring->write_wait("d", {}, soon()), WriteResult::Failed);

    // A batch held when the stream is reset can no longer be confirmed, even in part.
    ring = make_ring(16);
    configure({8, 100});
    reader = join();
    ASSERT_TRUE(ring->start_flow());
    ASSERT_EQ(ring->write_wait("x", {}, soon()), WriteResult::Written);
    Batch held = take(*reader);
    // The reset reports an error because a record had been written, and it has already ended the
    // run. Even giving back zero records is then refused, since the token's run no longer exists.
    ASSERT_FALSE(ring->reset());
    EXPECT_EQ(error_of(held.token->accept_first(0)), "stale or failed stream confirmation");
    EXPECT_EQ(ring->flow_state()->error, "controlled stream reset; create a new run");
}

TEST_F(Controlled, ObserverOfAControlledStreamReadsBatchesOneRecordAtATime) {
    configure({8, 100});
    auto reader = join();
    auto observer = ring->open(false);
    ASSERT_TRUE(ring->start_flow());
    for (std::string r : {"a", "b"}) ASSERT_EQ(ring->write_wait(r, {}, soon()), WriteResult::Written);
    Batch seen = take(*observer);
    // Two records are there and only the first is returned. An observer has no token that would
    // cover a batch, so a caller has to loop to get the rest.
    ASSERT_EQ(bytes_of(seen.reads), (std::vector<std::string>{"a"}));
    EXPECT_EQ(seen.token, nullptr);
}

// ---- races ---------------------------------------------------------------

// The race tests run with the process fence the hot paths lean on and without it, as on
// a system that lacks it.
class RingRace : public ::testing::TestWithParam<bool> {
protected:
    // The setting is global to the process, so each test sets it for itself, and TearDown() turns
    // it back on for whatever runs next.
    void SetUp() override { infra::set_process_fence_for_testing(GetParam()); }
    void TearDown() override { infra::set_process_fence_for_testing(true); }
};

TEST_P(RingRace, WritersAndAReaderAccountForEveryRecord) {
    constexpr int writers = 4;
    constexpr int per_writer = 20000;
    auto ring = make_ring(64);
    auto reader = ring->open(false);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            // Each writer has its own range of numbers, so the value alone tells who wrote it:
            // 45000 / 20000 is writer 2.
            for (int i = 0; i < per_writer; ++i) ASSERT_TRUE(ring->push_record(std::to_string(w * per_writer + i)));
        });
    // Joins the writers on a thread of its own, because the main thread has to read while they
    // write. The finish must follow the last push, or a push would be refused.
    std::thread finisher([&] {
        for (auto& t : threads) t.join();
        ASSERT_TRUE(ring->finish());
    });
    std::uint64_t received = 0, dropped = 0, next = 0;
    std::vector<int> last_of_writer(writers, -1);
    for (;;) {
        auto r = reader->read(5000ms, {});
        if (r.status == StreamRead::finished) break;
        ASSERT_EQ(r.status, StreamRead::record);
        // A gap in the sequence must be explained exactly by the dropped count: expecting 10 and
        // getting 14 requires dropped to be 4.
        EXPECT_EQ(r.sequence, next + r.dropped);
        next = r.sequence + 1;
        const int value = std::stoi(r.bytes);
        const int w = value / per_writer;
        EXPECT_GT(value, last_of_writer[w]);  // each writer's records keep their order
        last_of_writer[w] = value;
        received += 1;
        dropped += r.dropped;
    }
    finisher.join();
    // The reader stopped at the end of the stream, so each of the 80000 records was either
    // received or counted as dropped.
    EXPECT_EQ(received + dropped, std::uint64_t{writers * per_writer});
    EXPECT_EQ(std::stoull(described(*ring)["io.dropped"]), dropped);
    EXPECT_EQ(ring->total_records(), std::uint64_t{writers * per_writer});
}

// Each side waits for the other's record, so every record lands while its reader sleeps
// in the ring: a wake-up that is skipped shows as a read that runs out its time.
TEST_P(RingRace, WaitingReadersAreWokenForEveryRecordOfAPingPong) {
    constexpr int rounds = 2000;
    for (const auto& wait : waiting_reads) {
        SCOPED_TRACE(wait.what);
        // At most one record is under way in each direction, so four slots are enough, and any
        // dropped record would be an error.
        auto ping = make_ring(4);
        auto pong = make_ring(4);
        auto ping_reader = ping->open(false);
        auto pong_reader = pong->open(false);
        int answered = 0;
        std::thread echo([&] {
            std::string buffer;
            for (int i = 0; i < rounds; ++i) {
                auto r = wait(*ping_reader, buffer, 5000ms);
                ASSERT_EQ(r.status, StreamRead::record) << "ping " << i << " was not delivered within 5 s";
                // Sends back what arrived, so a wrong ping also shows as a wrong pong on the other
                // side.
                ASSERT_TRUE(pong->push_record(buffer));
                ++answered;
            }
        });
        int returned = 0;
        std::string buffer;
        for (int i = 0; i < rounds; ++i) {
            ASSERT_TRUE(ping->push_record(std::to_string(i)));
            auto r = wait(*pong_reader, buffer, 5000ms);
            if (r.status != StreamRead::record) {
                ADD_FAILURE() << "pong " << i << " was not delivered within 5 s";
                // Without the close the echo thread would sit in its wait for up to five more
                // seconds before the join.
                ping->close();  // the echo's next wait ends at once
                break;
            }
            EXPECT_EQ(buffer, std::to_string(i));
            EXPECT_EQ(r.dropped, 0u);
            ++returned;
        }
        echo.join();
        // Reading `answered` without a lock is fine here because the thread that counted has been
        // joined.
        EXPECT_EQ(returned, rounds);
        EXPECT_EQ(answered, rounds);
        EXPECT_EQ(ping->total_records(), std::uint64_t{rounds});
        EXPECT_EQ(pong->total_records(), std::uint64_t{rounds});
    }
}

// A reader that polls sees every record a writer on another thread makes, in order,
// with the ring never lapping it.
TEST_P(RingRace, PollingReaderOfARingThatHoldsEverythingMissesNothing) {
    constexpr int count = 50000;
    // As many slots as records, so nothing can be overwritten, and any drop is the reader's or the
    // ring's mistake.
    auto ring = make_ring(count);
    auto reader = ring->open(false);
    std::thread writer([&] {
        for (int i = 0; i < count; ++i) ASSERT_TRUE(ring->push_record(std::to_string(i)));
        ASSERT_TRUE(ring->finish());
    });
    std::string buffer;
    int next = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        auto r = reader->read_into(buffer);
        if (r.status == StreamRead::finished) break;
        if (r.status == StreamRead::none) {
            // The clock is looked at only when there is nothing to read, so a reader that makes
            // progress is not stopped, and one that has stopped seeing records reports how far it
            // came.
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the reader stopped at " << next << " of " << count;
                break;
            }
            continue;
        }
        ASSERT_EQ(r.status, StreamRead::record);
        EXPECT_EQ(r.dropped, 0u);
        EXPECT_EQ(buffer, std::to_string(next));
        ++next;
    }
    // The writer must be joined before the checks, and it can finish in any case because a plain
    // ring does not hold writers back.
    writer.join();
    EXPECT_EQ(next, count);
    EXPECT_EQ(described(*ring)["io.dropped"], "0");
}

TEST_P(RingRace, ControlledStreamDeliversEveryRecordToEveryRequiredReader) {
    constexpr int count = 5000;
    // The single slot does not matter, since the flow limits set the ring to eight.
    auto ring = make_ring(1);
    ASSERT_TRUE(ring->configure_flow({8, 256}));
    std::vector<std::unique_ptr<infra::StreamReader>> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(std::move(*ring->open_confirmed()));
    ASSERT_TRUE(ring->start_flow());
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes only its own element, so they need no
    // lock among themselves.
    std::vector<int> received(readers.size(), 0);
    for (std::size_t i = 0; i < readers.size(); ++i)
        threads.emplace_back([&, i] {
            int expect = 0;
            for (;;) {
                auto r = readers[i]->read(5000ms, {});
                if (r.status == StreamRead::finished) break;
                ASSERT_EQ(r.status, StreamRead::record);
                // Writers wait for the slowest of the three readers, so a required reader cannot
                // be lapped and nothing may be dropped.
                EXPECT_EQ(r.dropped, 0u);
                EXPECT_EQ(r.bytes, std::to_string(expect));
                ++expect;
                ++received[i];
                // Confirming at the end of each round is what lets this reader have its next
                // record and, once the other two have confirmed as well, gives the writer its slot
                // back.
                ASSERT_TRUE(r.acknowledgement->accept());
            }
        });
    for (int i = 0; i < count; ++i) ASSERT_EQ(ring->write_wait(std::to_string(i), {}, soon()), WriteResult::Written);
    ASSERT_TRUE(ring->finish());
    for (auto& t : threads) t.join();
    for (int n : received) EXPECT_EQ(n, count);
    auto state = ring->flow_state();
    EXPECT_TRUE(state->drained);
    EXPECT_EQ(state->pending, 0u);
    EXPECT_EQ(state->error, "");
}

// Batched readers against a writer on another thread, through one, two and sixteen slots:
// each reader confirms a whole batch, part of one (the rest read again) or gives one back,
// and every record arrives exactly once, in order.
TEST_P(RingRace, BatchedReadersConfirmingWholePartOrNoneOfEachBatchGetEveryRecordOnce) {
    constexpr std::uint64_t count = 20000;
    // Half the records is the limit for a batch, so one and two slots give batches of one, and
    // sixteen slots give up to eight. Only the last can confirm a real part of a batch.
    for (const std::uint64_t slots : {1, 2, 16}) {
        SCOPED_TRACE(slots);
        auto ring = make_ring(1);
        ASSERT_TRUE(ring->configure_flow({slots, 1u << 16}));
        std::vector<std::unique_ptr<infra::StreamReader>> readers;
        for (int i = 0; i < 2; ++i) readers.push_back(std::move(*ring->open_confirmed()));
        ASSERT_TRUE(ring->start_flow());
        std::vector<std::uint64_t> received(readers.size(), 0);
        std::vector<std::uint64_t> given_back(readers.size(), 0);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < readers.size(); ++i)
            threads.emplace_back([&, i] {
                std::vector<StreamRead> reads;
                for (std::uint64_t round = 0;; ++round) {
                    auto token = readers[i]->read_batch(reads, 5000ms, {});
                    ASSERT_FALSE(reads.empty()) << "no record within 5 s after " << received[i];
                    if (reads[0].status == StreamRead::finished) break;
                    // Starts as the whole batch. For the second reader round 0 gives everything
                    // back, and round 6 with four records keeps 1 + 6 % 4 = 3. The partial count
                    // lies between 1 and the batch size, so it may also be all of it.
                    std::uint64_t keep = reads.size();
                    // The second reader confirms part of every third batch and none of every fifth.
                    if (i == 1 && round % 5 == 0)
                        keep = 0;
                    else if (i == 1 && round % 3 == 0)
                        keep = 1 + round % reads.size();
                    // Checks and counts just the part that will be confirmed. What is given back
                    // has to turn up again at the start of the next batch, and the sequence check
                    // there would fail if it were skipped or confirmed by mistake.
                    for (std::uint64_t k = 0; k < keep; ++k) {
                        ASSERT_EQ(reads[k].status, StreamRead::record);
                        ASSERT_EQ(reads[k].sequence, received[i]);
                        ASSERT_EQ(reads[k].bytes, std::to_string(received[i]));
                        ++received[i];
                    }
                    given_back[i] += reads.size() - keep;
                    ASSERT_TRUE(keep == reads.size() ? token->accept() : token->accept_first(keep));
                }
            });
        for (std::uint64_t n = 0; n < count; ++n)
            ASSERT_EQ(ring->write_wait(std::to_string(n), {}, soon()), WriteResult::Written);
        ASSERT_TRUE(ring->finish());
        for (auto& t : threads) t.join();
        EXPECT_EQ(received, (std::vector<std::uint64_t>{count, count}));
        EXPECT_EQ(given_back[0], 0u);
        // Round 0 of the second reader returns its batch, so its count is above 0, while the first
        // reader confirms all it takes.
        EXPECT_GT(given_back[1], 0u);
        auto state = ring->flow_state();
        EXPECT_TRUE(state->drained);
        EXPECT_EQ(state->pending, 0u);
        EXPECT_EQ(state->error, "");
        EXPECT_EQ(ring->confirmed(), count);
    }
}

// One required reader reads without the lock and hands most of its tokens to another thread
// to confirm, so its next read waits for a confirmation that takes no lock; its writer waits
// in the ring for the room those confirmations make. Now and then a side pauses, so the other
// sleeps rather than watches: a wake-up that is skipped shows as a wait that runs out.
TEST_P(RingRace, ConfirmationsFromAnotherThreadWakeTheReaderAndTheWriterForEveryRecord) {
    constexpr std::uint64_t count = 20000;
    for (const std::uint64_t slots : {1, 2, 16}) {
        SCOPED_TRACE(slots);
        auto ring = make_ring(1);
        ASSERT_TRUE(ring->configure_flow({slots, 1u << 16}));
        auto reader = std::move(*ring->open_confirmed());
        ASSERT_TRUE(ring->start_flow());
        std::mutex mutex;
        std::condition_variable handed;
        // Room for one token is enough: the reader gets no further record until this one is
        // confirmed, and the confirmer takes the token out before it confirms it, so a new token
        // cannot overwrite an old one.
        std::shared_ptr<infra::StreamAck> mailbox;  // guarded by mutex
        bool reading_done = false;
        std::string failure;  // the confirmer's first fault
        std::thread confirmer([&] {
            for (;;) {
                std::shared_ptr<infra::StreamAck> token;
                {
                    std::unique_lock lock(mutex);
                    // Ends with whichever comes first, a token or the end of reading. Running out
                    // of time means the reader got stuck, and that is noted as a fault.
                    if (!handed.wait_for(lock, 5s, [&] { return mailbox != nullptr || reading_done; })) {
                        failure = "no token handed over within 5 s";
                        return;
                    }
                    // Reached with an empty mailbox only when reading is done. A token still
                    // waiting at that moment is confirmed first, since the mailbox is checked
                    // before the flag matters.
                    if (!mailbox) return;
                    token = std::move(mailbox);
                }
                // The mutex is released by now, so confirming does not hold up the reader, which
                // may need the mutex to hand over its next token.
                if (auto confirmed = token->accept(); !confirmed) {
                    failure = confirmed.error();
                    return;
                }
            }
        });
        std::thread writer([&] {
            for (std::uint64_t n = 0; n < count; ++n) {
                // A short pause before every 1500th record lets the reader catch up and go to
                // sleep.
                if (n % 1500 == 0) std::this_thread::sleep_for(300us);
                ASSERT_EQ(ring->write_wait(std::to_string(n), {}, soon()), WriteResult::Written) << "record " << n;
            }
            ASSERT_TRUE(ring->finish());
        });
        std::uint64_t received = 0;
        // Reads to the end; what went wrong, if anything.
        auto read_all = [&]() -> std::string {
            std::string buffer;
            for (;;) {
                // Alternates between the two waiting reads, even records into a new string and odd
                // ones into the buffer, and the check below takes the bytes from the same place.
                auto r = received % 2 == 0 ? reader->read(5000ms, {}) : reader->read_into(buffer, 5000ms, {});
                if (r.status == StreamRead::finished) return "";
                if (r.status != StreamRead::record) return "no record within 5 s after " + std::to_string(received);
                if (r.sequence != received || (received % 2 == 0 ? r.bytes : buffer) != std::to_string(received) ||
                    r.acknowledgement == nullptr)
                    return "record " + std::to_string(r.sequence) + " where " + std::to_string(received) + " was due";
                ++received;
                if (received % 1100 == 0) std::this_thread::sleep_for(300us);
                // Every third record is confirmed right here, so confirmations from the reading
                // thread and from the other one alternate within one run.
                if (received % 3 == 0) {
                    if (auto confirmed = r.acknowledgement->accept(); !confirmed) return confirmed.error();
                    continue;
                }
                std::lock_guard lock(mutex);
                // Moves the token out of the result, so this thread drops nothing unanswered when
                // `r` goes out of scope.
                mailbox = std::move(r.acknowledgement);
                handed.notify_one();
            }
        };
        const std::string read_failure = read_all();
        // After a fault nobody confirms any more, and the writer would sit out its deadline.
        if (!read_failure.empty()) ring->close();  // the writer's wait ends at once
        {
            std::lock_guard lock(mutex);
            // Set under the mutex, so the confirmer cannot miss it between checking its condition
            // and going to sleep.
            reading_done = true;
            handed.notify_one();
        }
        confirmer.join();
        writer.join();
        // Both threads are joined, so their results can be read without the mutex.
        ASSERT_EQ(read_failure, "");
        EXPECT_EQ(failure, "");
        EXPECT_EQ(received, count);
        auto state = ring->flow_state();
        EXPECT_TRUE(state->drained);
        EXPECT_EQ(state->pending, 0u);
        EXPECT_EQ(state->error, "");
        EXPECT_EQ(ring->confirmed(), count);
    }
}

// Whether records end on a whole word or a few bytes short of one: copies move whole
// blocks and then a tail, and a tail torn or left over from a longer record must show.
enum class Ends { Words, Ragged };

// A record that says which it is: its sequence in every word, at a length that follows
// from the sequence, so a copy torn between two records or cut short shows.
std::string numbered(std::uint64_t sequence, std::size_t largest, Ends ends = Ends::Words) {
    // The number of words lies between 1 and largest / 8. With a largest size of 64, sequence 0
    // gives 1 word, sequence 1 gives 1 + 7919 % 8 = 8 words, and sequence 2 gives 7, so
    // neighbouring records differ in length as well as in content.
    const std::size_t words = 1 + sequence * 7919 % (largest / 8);
    std::string record(words * 8, '\0');
    for (std::size_t i = 0; i < words; ++i) std::memcpy(record.data() + 8 * i, &sequence, 8);
    // Cuts off at most 7 bytes of a record that has at least 8, so it is never empty. Sequence 3
    // with a largest size of 64 has 6 words, 48 - 3 = 45 bytes.
    if (ends == Ends::Ragged) record.resize(record.size() - sequence % 8);
    return record;
}

// What a reader found wrong with a record; empty when it is whole.
std::string torn(const std::string& record, std::uint64_t sequence, std::size_t largest, Ends ends = Ends::Words) {
    // Builds the record anew from its number and compares all of it, so a wrong length, a mixed
    // copy and a leftover tail are all found by one comparison.
    if (record != numbered(sequence, largest, ends))
        return "record " + std::to_string(sequence) + " arrived torn (" + std::to_string(record.size()) + " bytes)";
    return "";
}

struct Tally {
    std::uint64_t received = 0;
    std::uint64_t dropped = 0;
    std::string failure;  // the first fault seen
};

// Reads until the stream finishes: every record whole, sequences rising by one plus
// what was dropped before each. Bounded by the clock, not by a count of reads.
// How a racing reader reads: polling, waiting, or by the two-word read.
enum class Reads { Polling, Waiting, Steps };

Tally read_to_the_end(infra::StreamReader& reader, std::size_t largest, Reads reads, Ends ends) {
    Tally t;
    std::string buffer;
    // The sequence due next if nothing is lost. It starts at 0, so the reader has to be opened
    // before the first record is overwritten, or the records before it would look missing.
    std::uint64_t next = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        StreamRead r;
        if (reads == Reads::Steps) {
            // Puts the two-word result into the same form as the other reads, so the checks below
            // serve all three. For a record, its position is the sequence.
            const infra::StreamStep s = reader.read_step(buffer);
            r.status = static_cast<std::int32_t>(s.status);
            r.dropped = s.dropped;
            r.sequence = s.position;
        } else {
            r = reads == Reads::Waiting ? reader.read_into(buffer, 100ms, {}) : reader.read_into(buffer);
        }
        if (r.status == StreamRead::finished) return t;
        // Nothing yet, or a wait of 100 ms that ran out. Going round again checks the deadline, so
        // a stream that never ends still ends the test.
        if (r.status == StreamRead::none) continue;
        if (r.status != StreamRead::record) {
            t.failure = "status " + std::to_string(r.status);
            return t;
        }
        // If 5 was due and 3 were dropped, the record must be number 8. Both a record that is lost
        // without being counted and one delivered twice fail here.
        if (r.sequence != next + r.dropped) {
            t.failure = "sequence " + std::to_string(r.sequence) + " after " + std::to_string(next) + " with " +
                        std::to_string(r.dropped) + " dropped";
            return t;
        }
        if (auto fault = torn(buffer, r.sequence, largest, ends); !fault.empty()) {
            t.failure = fault;
            return t;
        }
        next = r.sequence + 1;
        t.received += 1;
        t.dropped += r.dropped;
    }
    // The loop returns at the end of the stream and at any fault, so arriving here means that time
    // ran out.
    t.failure = "the stream did not finish within 30 s";
    return t;
}

// A controlled stream's writer appends without the lock once it holds the bias; a second
// writer, an observer that joins mid-run and the finish take the bias away. The required
// reader gets every record of each writer once, in each writer's order, and nobody a torn
// one: the observer copies confirmed records under the lock, which the writer with the bias
// would otherwise reuse while it copies.
TEST_P(RingRace, WritersObserversAndTheFinishTakeAControlledWritersBiasWithoutLoss) {
    constexpr std::uint64_t per_writer = 20000;
    // Far above the first writer's 20000 numbers, so a single comparison tells whose record it is.
    constexpr std::uint64_t second = std::uint64_t{1} << 40;  // the second writer's numbers
    constexpr std::size_t largest = 64;
    auto ring = make_ring(1);
    ASSERT_TRUE(ring->configure_flow({16, 1u << 16}));
    auto reader = std::move(*ring->open_confirmed());
    ASSERT_TRUE(ring->start_flow());
    // Each writer stops at its first failed write, because the assertion returns from this lambda.
    // If the reader closes the ring, the writers come back on their own.
    auto write = [&](std::uint64_t from) {
        for (std::uint64_t n = from; n < from + per_writer; ++n)
            ASSERT_EQ(ring->write_wait(numbered(n, largest), {}, soon()), WriteResult::Written) << "record " << n;
    };
    std::thread first([&] { write(0); });
    std::thread later([&] {
        // Joins once the first writer has had time to take the bias.
        while (ring->written() < 2000 && ring->healthy()) std::this_thread::yield();
        write(second);
    });
    std::string observed;  // the observer's first fault
    // Starts after 5000 records, in the middle of the run, and leaves by itself after at most 3000
    // reads. It has no say in the flow, so its leaving does not disturb the writers.
    std::thread observer([&] {
        while (ring->written() < 5000 && ring->healthy()) std::this_thread::yield();
        auto watching = ring->open(false);
        std::string buffer;
        for (int i = 0; i < 3000; ++i) {
            auto r = watching->read_into(buffer, 5000ms, {});
            if (r.status == StreamRead::finished || r.status == StreamRead::gone) return;
            if (r.status != StreamRead::record) {
                observed = "the observer waited 5 s for a record";
                return;
            }
            std::uint64_t value = 0;
            if (buffer.size() >= 8) std::memcpy(&value, buffer.data(), 8);
            // The observer may have missed records, so it cannot know which one is due. It takes
            // the number from the record itself and checks only that the rest agrees with it.
            if (auto fault = torn(buffer, value, largest); !fault.empty()) {
                observed = fault;
                return;
            }
        }
    });
    std::thread finisher([&] {
        first.join();
        later.join();
        ASSERT_TRUE(ring->finish());
    });
    // One counter for each writer, since the two streams of numbers interleave in any order and
    // only the order within each is fixed.
    std::uint64_t next_of[2] = {0, second};
    std::string failure;
    std::string buffer;
    for (;;) {
        auto r = reader->read_into(buffer, 5000ms, {});
        if (r.status == StreamRead::finished) break;
        if (r.status != StreamRead::record) {
            failure = "no record within 5 s after " + std::to_string(next_of[0]) + " and " +
                      std::to_string(next_of[1] - second);
            ring->close();  // every other wait ends at once
            break;
        }
        std::uint64_t value = 0;
        if (buffer.size() >= 8) std::memcpy(&value, buffer.data(), 8);
        std::uint64_t& next = next_of[value >= second ? 1 : 0];
        // Compares with the number that is due and not with the one found, so a repeated, missing
        // or swapped record of a writer fails as well as a torn one.
        if (auto fault = torn(buffer, next, largest); !fault.empty()) {
            failure = fault;
            ring->close();
            break;
        }
        ++next;
        ASSERT_TRUE(r.acknowledgement->accept());
    }
    // The finisher joins both writers first, and this thread must keep reading until the end so
    // that they get their room.
    finisher.join();
    observer.join();
    ASSERT_EQ(failure, "");
    EXPECT_EQ(observed, "");
    EXPECT_EQ(next_of[0], per_writer);
    // The second counter began at 2^40, so its end is that plus the writer's 20000 records.
    EXPECT_EQ(next_of[1], second + per_writer);
    EXPECT_TRUE(ring->flow_state()->drained);
}

// One writer laps readers that copy while it overwrites: each reader accounts for every
// record as received or dropped, and never keeps a torn one.
TEST_P(RingRace, LappedReadersGetWholeRecordsAndAccountForEveryOne) {
    struct Case {
        const char* what;
        std::uint64_t capacity;
        std::size_t largest;   // records vary in size up to this, so slots grow as they go
        std::uint64_t budget;  // a byte bound, which releases storage readers may be copying
        int readers;
        Reads reads;
        Ends ends = Ends::Words;
    };
    // Each entry aims at one way a copy can be overtaken: few slots make laps frequent, large
    // records make slots replace their storage, a byte budget frees storage, and ragged ends leave
    // a tail behind the last whole word. The two-word read gets cases of its own.
    const Case cases[] = {
        {"small records, tiny ring", 2, 64, 0, 1, Reads::Polling},
        {"large records, storage grows", 4, 8192, 0, 2, Reads::Polling},
        {"byte bound releases storage", 8, 4096, 8192, 2, Reads::Polling},
        {"waiting readers", 4, 512, 0, 2, Reads::Waiting},
        {"one slot", 1, 256, 0, 1, Reads::Polling},
        {"ragged ends, three readers", 2, 4096, 0, 3, Reads::Polling, Ends::Ragged},
        {"ragged small records", 2, 96, 0, 3, Reads::Polling, Ends::Ragged},
        {"two-word reads, tiny ring", 2, 64, 0, 2, Reads::Steps},
        {"two-word reads, byte bound releases storage", 8, 4096, 8192, 2, Reads::Steps},
        {"two-word reads, ragged ends", 2, 4096, 0, 3, Reads::Steps, Ends::Ragged},
    };
    constexpr std::uint64_t count = 20000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ring = make_ring(c.capacity);
        if (c.budget != 0) ring->limit_bytes(c.budget);
        std::vector<std::unique_ptr<infra::StreamReader>> readers;
        // The readers open before the first record, so each is answerable for the sequence from 0
        // on.
        for (int i = 0; i < c.readers; ++i) readers.push_back(ring->open(false));
        // Has its full size before the threads start, so the element each thread writes to does
        // not move.
        std::vector<Tally> tallies(readers.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < readers.size(); ++i)
            threads.emplace_back([&, i] { tallies[i] = read_to_the_end(*readers[i], c.largest, c.reads, c.ends); });
        // No assertion returns early here: the readers must see the end to be joined.
        for (std::uint64_t i = 0; i < count; ++i)
            if (!ring->push_record(numbered(i, c.largest, c.ends))) {
                ADD_FAILURE() << "record " << i << " was refused";
                break;
            }
        // The finish comes even after a refused record, because the readers return only at the end
        // of the stream or when their time is up.
        EXPECT_TRUE(ring->finish());
        for (auto& t : threads) t.join();
        std::uint64_t dropped = 0;
        for (const auto& t : tallies) {
            EXPECT_EQ(t.failure, "");
            // Each reader accounts for all 20000 by itself. The ring's own drop counter is the sum
            // over the readers, so a record missed by two of them counts twice there.
            EXPECT_EQ(t.received + t.dropped, count);
            dropped += t.dropped;
        }
        EXPECT_EQ(std::stoull(described(*ring)["io.dropped"]), dropped);
        EXPECT_EQ(ring->total_records(), count);
    }
}

// Writers take turns, so the ring's writer changes hands while a reader keeps up; a
// finish that comes while one of them writes ends the stream after its last accepted
// record and refuses every later one; a description taken meanwhile is of one moment.
TEST_P(RingRace, WritersTakingTurnsAndAFinishInFlightLoseNothing) {
    constexpr std::uint64_t turn = 3000;
    constexpr int turns = 6;
    // Six turns of 3000 make 18000 records, and the finish is asked for after 19000. The 65536
    // slots leave room for what is still written in the meantime, so nothing is overwritten and
    // the describer's comparison holds.
    auto ring = make_ring(1 << 16);
    auto reader = ring->open(false);
    // The number of accepted records and also the next sequence. Only the writer whose turn it is
    // changes it, so a load and a later store are enough.
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<int> active{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            // Writer 0 has turns 0, 2 and 4, writer 1 has 1, 3 and 5. Storing the next turn number
            // hands the ring over.
            for (int t = w; t < turns; t += 2) {
                // Wait for this writer's turn, bounded by the clock.
                while (active.load() != t)
                    if (std::chrono::steady_clock::now() > deadline) return;
                for (std::uint64_t i = 0; i < turn; ++i) {
                    const std::uint64_t sequence = accepted.load();
                    if (!ring->push_record(numbered(sequence, 64))) return;
                    accepted.store(sequence + 1);
                }
                active.store(t + 1);
            }
            // The last turn writes on until the finish refuses it.
            if (w == (turns - 1) % 2) {
                // The finish falls into this loop. A refused push returns before the count goes
                // up, so `accepted` ends as exactly the number of records the reader has to find.
                for (;;) {
                    const std::uint64_t sequence = accepted.load();
                    if (!ring->push_record(numbered(sequence, 64))) return;
                    accepted.store(sequence + 1);
                    if (std::chrono::steady_clock::now() > deadline) return;
                }
            }
        });
    std::thread finisher([&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // The condition has a time limit too, so the stream is finished even if the writers stop
        // early, and the reader can return.
        while (accepted.load() < turn * turns + 1000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_TRUE(ring->finish());
    });
    std::atomic<bool> done{false};
    std::string torn_description;
    std::thread describer([&] {
        while (!done.load()) {
            // Taken while records are being written. If the counts were read at different moments,
            // for example the bytes before a record and the total after it, they would differ, and
            // the mismatch is kept as text.
            auto d = described(*ring);
            // The ring holds everything written, so every count agrees at any one moment.
            if (d["io.bytes"] != d["io.written-bytes"] || d["io.retained"] != d["io.written"] ||
                d["io.written"] != d["io.total-records"]) {
                torn_description = d["io.bytes"] + "/" + d["io.written-bytes"] + " bytes, " + d["io.retained"] + "/" +
                                   d["io.written"] + "/" + d["io.total-records"] + " records";
                return;
            }
            std::this_thread::sleep_for(100us);
        }
    });
    Tally t = read_to_the_end(*reader, 64, Reads::Waiting, Ends::Words);
    // Set after the reader has returned; the describer is joined before its text is looked at.
    done = true;
    describer.join();
    EXPECT_EQ(torn_description, "");
    finisher.join();
    for (auto& w : writers) w.join();
    EXPECT_EQ(t.failure, "");
    EXPECT_EQ(t.dropped, 0u);
    EXPECT_EQ(t.received, accepted.load());
    EXPECT_EQ(ring->total_records(), accepted.load());
    // The refusal is not limited to the moment of the finish: a push long after it gets the same
    // answer.
    EXPECT_FALSE(ring->push_record("late"));
}

// Resets, replacements and resizes while a writer writes and readers copy: every record
// a reader keeps is whole, and it learns of each new generation before its records.
TEST_P(RingRace, RareChangesDuringCopiesNeverHandOutATornRecord) {
    constexpr std::size_t largest = 2048;
    auto ring = make_ring(8);
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<infra::StreamReader>> readers;
    for (int i = 0; i < 2; ++i) readers.push_back(ring->open(false));
    std::vector<std::string> failures(readers.size());
    std::vector<std::uint64_t> kept(readers.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < readers.size(); ++i)
        threads.emplace_back([&, i] {
            std::string buffer;
            // The generation this reader was last told of. A ring starts with 0, so records are
            // accepted without an announcement until the first change.
            std::uint64_t generation = 0;
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < deadline) {
                auto r = readers[i]->read_into(buffer, 50ms, {});
                if (r.status == StreamRead::finished) return;
                if (r.status == StreamRead::cleared) {
                    // Several changes may fall between two reads, so the number may jump, but it
                    // has to rise each time.
                    if (r.generation <= generation) failures[i] = "a cleared read without a new generation";
                    generation = r.generation;
                    continue;
                }
                if (r.status != StreamRead::record) continue;
                // Holds for each record kept: the cleared status of its generation has to come
                // first, or a reader would take records of a new generation for more of the old
                // one.
                if (r.generation != generation) failures[i] = "a record of a generation not announced";
                // The writer numbers records over all generations: the number is in the record.
                std::uint64_t number = 0;
                // A record too short to hold a number leaves 0 here and then fails the comparison,
                // since no valid record is that short.
                if (buffer.size() >= 8) std::memcpy(&number, buffer.data(), 8);
                if (auto fault = torn(buffer, number, largest); !fault.empty()) failures[i] = fault;
                if (!failures[i].empty()) return;
                kept[i] += 1;
            }
            failures[i] = "the stream did not finish within 30 s";
        });
    std::thread changer([&] {
        // Goes round reset, replace and resize. The new capacity is 4 + i % 5, so between 4 and 8:
        // i = 2 gives 6 and i = 5 gives 4. The replacement carries number 0, which the writer
        // below does not use, as it starts at 1.
        for (int i = 0; !stop.load(); ++i) {
            switch (i % 3) {
            case 0: (void)ring->reset(); break;
            case 1: (void)ring->replace_record(numbered(0, largest)); break;
            default: ring->resize(4 + i % 5); break;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    for (std::uint64_t i = 1; i < 30000; ++i)
        if (!ring->push_record(numbered(i, largest))) {
            ADD_FAILURE() << "record " << i << " was refused";
            break;
        }
    // The changer has to be gone before the finish. A resize of a finished stream throws, and an
    // exception leaving a thread's function ends the process.
    stop = true;
    changer.join();
    EXPECT_TRUE(ring->finish());
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < readers.size(); ++i) {
        EXPECT_EQ(failures[i], "") << "reader " << i;
        // A reader that kept no record would have passed without testing anything.
        EXPECT_GT(kept[i], 0u) << "reader " << i;
    }
}

// Runs each race test twice, with the parameter false and true, and names the two variants after
// the fence setting, so a failure tells which one it was.
INSTANTIATE_TEST_SUITE_P(Fence, RingRace, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "WithProcessFence" : "WithoutProcessFence";
});

}  // namespace
