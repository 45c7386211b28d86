// A link's input ring and output node against the bare transport library on the
// same loopback TCP traffic, in the same run: bytes into in/0 against a
// connection whose callback only counts, and writes to out/0 against libcomm_write.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/alternating.hpp"
#include "comm/link.hpp"
#include "comm/registry.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/stream_types.hpp"
#include "libcomm/libcomm.h"

namespace {

constexpr std::size_t burst = 1 << 20;

// A loopback listener that hands over each socket it accepts.
class Server {
public:
    Server() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        socklen_t size = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
    }
    ~Server() { close(fd_); }
    int port() const { return port_; }
    int accept_one() { return accept(fd_, nullptr, nullptr); }

private:
    int fd_ = -1;
    int port_ = 0;
};

void send_all(int fd, std::size_t total, std::size_t chunk) {
    std::vector<char> bytes(chunk, 'x');
    for (std::size_t sent = 0; sent < total;) {
        ssize_t n = send(fd, bytes.data(), std::min(chunk, total - sent), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// The layer up, with one link to a fresh server socket.
struct Fixture {
    Fixture() {
        infra::run_startups(infra::Startup::boot);
        std::thread accepter([&] { peer = server.accept_one(); });
        auto id = comm::detail::open_connection("NETW/127.0.0.1/" + std::to_string(server.port()) + "/1000", nullptr);
        accepter.join();
        if (!id) return;
        link = comm::detail::find_link(*id);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline && !infra::exists(link->address() / "out" / "0"))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        output = infra::resolve(link->address() / "out" / "0")->node;
    }
    ~Fixture() {
        output.reset();
        if (link) (void)link->close();
        link.reset();
        if (peer >= 0) close(peer);
    }
    infra::Root root;
    Server server;
    int peer = -1;
    std::shared_ptr<comm::detail::Connection> link;
    std::shared_ptr<infra::Node> output;
};

std::atomic<std::uint64_t> counted{0};

// One layer, one link and one bare connection for every benchmark of the run; the
// process ends without tearing them down.
struct Shared;
Shared& shared();

int count_only(int, int kind, const void*, int length, void*) {
    if (LIBCOMM_EVENT_KIND(kind) == LIBCOMM_EVENT_DATA && length > 0)
        counted.fetch_add(static_cast<std::uint64_t>(length));
    return 0;
}

// A bare library connection to a fresh server socket.
struct Bare {
    explicit Bare(Server& server) {
        std::thread accepter([&] { peer = server.accept_one(); });
        std::string conn = "NETW/127.0.0.1/" + std::to_string(server.port()) + "/1000";
        libcomm_open(&handle, conn.c_str(), count_only, 4096, 1000, nullptr);
        accepter.join();
        libcomm_wait_open(handle, 5000);
    }
    ~Bare() {
        libcomm_close(handle);
        if (peer >= 0) close(peer);
    }
    int handle = 0;
    int peer = -1;
};

struct Shared {
    Fixture f;
    Bare bare{f.server};
};

void drain(int fd);

Shared& shared() {
    static Shared* made = [] {
        auto* s = new Shared;
        drain(s->bare.peer);
        drain(s->f.peer);
        return s;
    }();
    return *made;
}

constexpr const char* lost = "a burst was lost: the ring overran its reader, or nothing arrived for a second";

// One burst of the peer's bytes through the bare connection, which only counts them;
// false when they did not all arrive within 10 s.
bool bare_burst(Bare& bare, std::size_t chunk) {
    const std::uint64_t target = counted.load() + burst;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::thread sender([&] { send_all(bare.peer, burst, chunk); });
    while (counted.load() < target && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    sender.join();
    return counted.load() >= target;
}

// One burst through the link, read from in/0; false when the ring overran its reader or
// nothing arrived for a second.
bool link_burst(Fixture& f, infra::StreamReader& reader, std::size_t chunk) {
    std::thread sender([&] { send_all(f.peer, burst, chunk); });
    std::size_t got = 0;
    bool failed = false;
    while (got < burst && !failed) {
        auto r = reader.read(std::chrono::milliseconds(1000), {});
        failed = r.dropped || r.status == infra::StreamRead::none;
        if (r.status == infra::StreamRead::record) got += r.bytes.size();
    }
    sender.join();
    return !failed;
}

void BM_BareReceive(benchmark::State& state) {
    auto& bare = shared().bare;
    auto chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
        if (!bare_burst(bare, chunk)) return state.SkipWithError("a burst did not arrive within 10 s");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * burst));
}

void BM_LinkReceive(benchmark::State& state) {
    auto& f = shared().f;
    if (!f.link) return state.SkipWithError("the link did not open");
    auto reader = infra::unchecked::open_reader(f.link->address() / "in" / "0", true);
    auto chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
        if (!link_burst(f, *reader, chunk)) return state.SkipWithError(lost);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * burst));
}

// A burst through each in turn (counter "speed": the link's over the bare connection's).
void BM_LinkAgainstBareReceive(benchmark::State& state) {
    auto& s = shared();
    if (!s.f.link) return state.SkipWithError("the link did not open");
    auto reader = infra::unchecked::open_reader(s.f.link->address() / "in" / "0", true);
    auto chunk = static_cast<std::size_t>(state.range(0));
    bool whole = true;
    bench::alternate(
        state, 1, [&] { whole = bare_burst(s.bare, chunk) && whole; },
        [&] { whole = link_burst(s.f, *reader, chunk) && whole; });
    if (!whole) state.SkipWithError(lost);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * burst));
}

// The far end of writes: reads and forgets, for the rest of the run.
void drain(int fd) {
    std::thread([fd] {
        std::vector<char> sink(1 << 16);
        while (recv(fd, sink.data(), sink.size(), 0) > 0) {}
    }).detach();
}

void BM_BareWrite(benchmark::State& state) {
    auto& bare = shared().bare;
    std::string bytes(static_cast<std::size_t>(state.range(0)), 'y');
    for (auto _ : state) {
        int written = 0;
        libcomm_write(bare.handle, bytes.data(), static_cast<int>(bytes.size()), 0, &written, 5000);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_LinkWrite(benchmark::State& state) {
    auto& f = shared().f;
    if (!f.output) return state.SkipWithError("the link did not open");
    std::string bytes(static_cast<std::size_t>(state.range(0)), 'y');
    for (auto _ : state) benchmark::DoNotOptimize(f.output->write(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_BareReceive)->Arg(64)->Arg(65536)->UseRealTime();
BENCHMARK(BM_LinkReceive)->Arg(64)->Arg(65536)->UseRealTime();
BENCHMARK(BM_LinkAgainstBareReceive)->Arg(65536)->UseManualTime();
BENCHMARK(BM_BareWrite)->Arg(64)->Arg(65536)->UseRealTime();
BENCHMARK(BM_LinkWrite)->Arg(64)->Arg(65536)->UseRealTime();

}  // namespace
