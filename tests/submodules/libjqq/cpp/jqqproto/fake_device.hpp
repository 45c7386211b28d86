#pragma once
// Fakes around a probed instrument on a fake link: a device that answers identity
// requests, and the device layer's publish verb as the probe's tests need it.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/exec/verb_node.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/values.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "submodules/libjqq/cpp/jqqproto/probe.hpp"

namespace jqqproto::testing {

// An identity reply frame from the source to the destination.
inline std::string reply(unsigned source, std::string_view payload, std::uint8_t error = 0, unsigned destination = 0,
                         std::uint16_t cmd = 9007) {
    return assemble_frame(cmd, static_cast<std::uint16_t>(source << 7 | destination), bytes_of(payload), error);
}

// A device on the fake link: each frame written to out/0 is handed to the answer
// function, and the records it gives are written into in/0 in order (an empty record
// waits 400 ms instead).
class Peer {
public:
    using Answer = std::function<std::vector<std::string>(const Frame&)>;
    Peer(const infra::path& link, Answer answer) : link_(link), answer_(std::move(answer)) {
        reader_ = infra::unchecked::open_reader(link / "out/0", true);
        thread_ = std::thread([this] { serve(); });
    }
    ~Peer() {
        stop_ = true;
        thread_.join();
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

private:
    void serve() {
        while (!stop_) {
            auto got = reader_->read();
            if (got.status != infra::StreamRead::record) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            auto d = next_frame(bytes_of(got.bytes), false);
            if (!d.frame) continue;
            for (const auto& record : answer_(*d.frame)) {
                if (record.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                    continue;
                }
                (void)infra::unchecked::write(link_ / "in/0", record);
            }
        }
    }

    infra::path link_;
    Answer answer_;
    std::unique_ptr<infra::StreamReader> reader_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A device that answers every identity request with the prepared records.
class Responder {
public:
    Responder(const infra::path& link, std::vector<std::string> answer)
        : answer_(std::move(answer)), peer_(link, [this](const Frame& f) {
              if (f.cmd != cmd_get_serial_no || text_of(f.payload) != "\xC0") return std::vector<std::string>{};
              destination_ = destination_of(f.status);
              ++requests_;
              return answer_;
          }) {}
    int requests() const { return requests_; }
    unsigned last_destination() const { return destination_; }

private:
    std::vector<std::string> answer_;
    std::atomic<int> requests_{0};
    std::atomic<unsigned> destination_{0};
    Peer peer_;
};

// The device layer's publish verb: it binds a device under /dev/live with an info node
// and a release verb, or refuses as told.
class PublishStub {
public:
    PublishStub() {
        EXPECT_TRUE(infra::unchecked::mkdirp(infra::path("/dev/bin"), nullptr, true));
        EXPECT_TRUE(infra::unchecked::mkdirp(infra::path("/dev/live"), nullptr, true));
        auto verb = std::make_shared<infra::VerbNode>(
            "<protocol> <link> [address] — bind",
            [this](infra::ExecContext& c, const std::vector<std::string>& words) -> infra::Result<int> {
                std::lock_guard lock(mutex);
                calls.push_back(words);
                if (!refusal.empty()) return infra::fail(refusal);
                if (silent) return 0;
                infra::path device("/dev/live/0");
                if (!infra::exists(device)) {
                    (void)infra::unchecked::mkdirp(device / "bin", nullptr, true);
                    if (with_info) (void)infra::unchecked::mkvalue(device / "info", "", nullptr);
                    infra::Meta meta;
                    meta.hint = "kept";
                    (void)infra::unchecked::set_meta(device, meta);
                    (void)infra::unchecked::insert(
                        device / "bin/release",
                        std::make_shared<infra::VerbNode>(
                            "— release",
                            [this](infra::ExecContext&, const std::vector<std::string>&) -> infra::Result<int> {
                                ++releases;
                                if (release_fails) return 1;
                                (void)infra::unchecked::remove(infra::path("/dev/live/0/bin/release"));
                                return 0;
                            }),
                        nullptr);
                }
                return c.answer(device);
            });
        // In place of the device layer's own, where it is linked in.
        (void)infra::unchecked::remove(infra::path("/dev/bin/publish"));
        EXPECT_TRUE(infra::unchecked::insert(infra::path("/dev/bin/publish"), verb, nullptr));
    }
    ~PublishStub() { (void)infra::unchecked::remove(infra::path("/dev/bin/publish")); }
    PublishStub(const PublishStub&) = delete;
    PublishStub& operator=(const PublishStub&) = delete;

    std::mutex mutex;
    std::vector<std::vector<std::string>> calls;
    std::string refusal;
    bool silent = false;
    bool with_info = true;
    bool release_fails = false;
    std::atomic<int> releases = 0;
};

}  // namespace jqqproto::testing
