#pragma once
// An instrument behind a device's route, for tests of what speaks to it through the
// exchange: a device on a fake link whose jqq/frame is that route, and a thread that
// answers each request record with what a function makes of it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/plugins/protocols/cpp/link_tree.hpp"

namespace jqq::testing {

inline std::string word(std::uint16_t w) { return std::string{static_cast<char>(w & 0xFF), static_cast<char>(w >> 8)}; }

// Each request record read from the route's out is answered by the records `answer`
// makes of it, written into in.
class Instrument {
public:
    using Answer = std::function<std::vector<std::string>(std::uint16_t command, const std::string& payload)>;
    Instrument(const infra::path& route, Answer answer) : route_(route), answer_(std::move(answer)) {
        reader_ = infra::unchecked::open_reader(route / "out", true);
        // A waiting read: a sleep between polls made each exchange a millisecond long.
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                auto got = reader_->read(stop, std::chrono::milliseconds(100));
                if (got.status != infra::StreamRead::record) continue;
                ++requests;
                auto request = jqqproto::unpack_out(got.bytes);
                for (const auto& record : answer_(request->cmd, request->payload))
                    (void)infra::unchecked::write(route_ / "in", record);
            }
        });
    }
    std::atomic<int> requests{0};

private:
    infra::path route_;
    Answer answer_;
    std::unique_ptr<infra::StreamReader> reader_;
    std::jthread thread_;  // last: stopped and joined before the reader goes
};

// A device at /mnt/mem/device whose jqq/frame is address 5's route on a fake link.
class RoutedDeviceTest : public protocol::testing::LinkTreeTest {
protected:
    RoutedDeviceTest() {
        bind_device(link, "0", "5");
        EXPECT_TRUE(jqqproto::setup_routing(link, 0, 0, true));
        EXPECT_TRUE(infra::unchecked::mkdirp(device / "jqq", nullptr, true));
        EXPECT_TRUE(infra::unchecked::symlink(link / "jqq/5", device / "jqq/frame", nullptr));
    }
    infra::path link = fake_link("/mnt/mem/4");
    infra::path route = link / "jqq/5";
    infra::path device{"/mnt/mem/device"};
};

}  // namespace jqq::testing
