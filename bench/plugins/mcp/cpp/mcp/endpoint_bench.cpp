// The MCP endpoint over keep-alive loopback: a tools/call of zaq_describe against a bare
// cpp-httplib handler echoing the same JSON in the same process, and an event from its
// publish to its frame at the client against a bare chunked stream fed through a
// condition variable; and the call from one session against eight at once. Each reports
// p50 and p99 per request in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "infra/tree/root.hpp"
#include "plugins/mcp/cpp/mcp/event_stream.hpp"
#include "plugins/mcp/cpp/mcp/events.hpp"
#include "plugins/mcp/cpp/mcp/http.hpp"
#include "plugins/mcp/cpp/mcp/protocol.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::string token = "0123456789abcdef0123456789abcdef-bench";
const std::string describe =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"zaq_describe","arguments":{"path":"/"}}})";

// Latencies of one run, in nanoseconds; reported as microsecond percentiles.
class Latencies {
public:
    void add(Clock::duration taken) { samples_.push_back(std::chrono::duration<double, std::nano>(taken).count()); }
    void add_ns(double taken) { samples_.push_back(taken); }
    const std::vector<double>& samples() const { return samples_; }
    double percentile(double fraction) {
        if (samples_.empty()) return 0;
        const auto at = static_cast<std::size_t>(fraction * static_cast<double>(samples_.size() - 1));
        std::nth_element(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(at), samples_.end());
        return samples_[at];
    }
    void report(benchmark::State& state) {
        state.counters["p50_us"] = percentile(0.50) / 1000;
        state.counters["p99_us"] = percentile(0.99) / 1000;
    }

private:
    std::vector<double> samples_;
};

// The echoes' p50 of the same run, for the endpoint's ratios; benchmarks run in the order
// they are registered, the echoes first.
enum class Delay : std::uint8_t { library_default, tcp_nodelay };
double echo_p50_us[2] = {0, 0};
double echo_p99_us[2] = {0, 0};
double one_session_p99_us = 0;          // the concurrent benchmark's run with one session
double describe_p50_us = 0;             // the endpoint's tools/call, for the sized echo's ratio
std::size_t describe_answer_bytes = 0;  // what that call answers, for the sized echo

httplib::Headers endpoint_headers(const std::string& session) {
    httplib::Headers headers = {{"Authorization", "Bearer " + token},
                                {"Accept", "application/json, text/event-stream"}};
    if (!session.empty()) headers.emplace("Mcp-Session-Id", session);
    return headers;
}

void BM_BareHttplibJsonEcho(benchmark::State& state) {
    httplib::Server server;
    server.Post("/mcp", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.body, "application/json");
    });
    // The endpoint's own connection policy, so both reconnect as often; the second echo
    // also sends its answer without waiting for the client's delayed ACK.
    const auto delay = static_cast<Delay>(state.range(0));
    server.set_tcp_nodelay(delay == Delay::tcp_nodelay);
    server.set_keep_alive_max_count(16);
    server.set_keep_alive_timeout(5);
    // Bound and listening: a connection waits in the backlog until the loop runs.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);  // the body is a second write, which Nagle holds for a delayed ACK
    if (!client->Post("/mcp", describe, "application/json")) {  // connects outside the timing
        state.SkipWithError("the echo did not answer");
        return;
    }
    Latencies latencies;
    for (auto _ : state) {
        const auto began = Clock::now();
        auto answer = client->Post("/mcp", describe, "application/json");
        latencies.add(Clock::now() - began);
        if (!answer || answer->status != 200) {
            state.SkipWithError("the echo did not answer");
            break;
        }
        benchmark::DoNotOptimize(answer->body.data());
    }
    client.reset();  // else the stop waits for the worker reading the kept-alive connection
    server.stop();
    serving.join();
    latencies.report(state);
    // Only the no-delay echo is a baseline: with Nagle on, each answer's body waits for the
    // client's delayed ACK of its headers (about 40 ms on Linux), which the endpoint never does.
    state.SetLabel(delay == Delay::tcp_nodelay ? "baseline: TCP_NODELAY"
                                               : "not a baseline: Nagle on, stalls on the client's delayed ACK");
    echo_p50_us[state.range(0)] = state.counters["p50_us"];
    echo_p99_us[state.range(0)] = state.counters["p99_us"];
}
BENCHMARK(BM_BareHttplibJsonEcho)
    ->Arg(static_cast<int>(Delay::library_default))
    ->Arg(static_cast<int>(Delay::tcp_nodelay))
    ->UseRealTime();

void BM_EndpointToolsCallDescribe(benchmark::State& state) {
    infra::Root root;
    mcp::HttpServer::Limits limits;
    limits.requests_per_second = 1'000'000'000;  // the rate limit is not what is measured
    limits.burst = 1'000'000'000;
    mcp::HttpServer server(token, "1.0", 0, false, "/services/live/bench", infra::Privilege::user, limits);
    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    const std::string initialize =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
    auto made = client.Post("/mcp", endpoint_headers({}), initialize, "application/json");
    if (!made || made->status != 200) {
        state.SkipWithError("initialize was refused");
        return;
    }
    const std::string session = made->get_header_value("Mcp-Session-Id");
    const httplib::Headers headers = endpoint_headers(session);
    auto ready = client.Post("/mcp", headers, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                             "application/json");
    if (!ready || ready->status != 202) {
        state.SkipWithError("notifications/initialized was refused");
        return;
    }
    // The first tool request makes the session's tool handlers.
    auto first = client.Post("/mcp", headers, describe, "application/json");
    if (!first || first->status != 200 || first->body.find("\"result\"") == std::string::npos) {
        state.SkipWithError(first ? ("zaq_describe failed: " + first->body).c_str() : "zaq_describe failed");
        return;
    }
    Latencies latencies;
    for (auto _ : state) {
        const auto began = Clock::now();
        auto answer = client.Post("/mcp", headers, describe, "application/json");
        latencies.add(Clock::now() - began);
        if (!answer || answer->status != 200) {
            state.SkipWithError("zaq_describe did not answer");
            break;
        }
        benchmark::DoNotOptimize(answer->body.data());
    }
    latencies.report(state);
    const double p50 = state.counters["p50_us"];
    // No ratio over the Nagle echo: its p50 is the delayed-ACK timer, not a request's cost.
    if (echo_p50_us[1] > 0) state.counters["p50_over_nodelay_echo"] = p50 / echo_p50_us[1];
    describe_p50_us = p50;
    describe_answer_bytes = first->body.size();
    state.counters["answer_bytes"] = static_cast<double>(first->body.size());
}
BENCHMARK(BM_EndpointToolsCallDescribe)->UseRealTime();

// The bare echo again, answering as many bytes as zaq_describe does: the request echo
// answers ~120 bytes where the tool answers its node description twice (structured content
// and its text), and on loopback a send costs the receiver's whole TCP path too.
void BM_BareHttplibAnswerOfDescribesSize(benchmark::State& state) {
    if (describe_answer_bytes == 0) return state.SkipWithError("the endpoint's benchmark did not run first");
    httplib::Server server;
    const std::string body(describe_answer_bytes, 'x');
    server.Post("/mcp", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/json");
    });
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(16);
    server.set_keep_alive_timeout(5);
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    if (!client->Post("/mcp", describe, "application/json")) return state.SkipWithError("the echo did not answer");
    Latencies latencies;
    for (auto _ : state) {
        const auto began = Clock::now();
        auto answer = client->Post("/mcp", describe, "application/json");
        latencies.add(Clock::now() - began);
        if (!answer || answer->status != 200) {
            state.SkipWithError("the echo did not answer");
            break;
        }
        benchmark::DoNotOptimize(answer->body.data());
    }
    client.reset();
    server.stop();
    serving.join();
    latencies.report(state);
    if (state.counters["p50_us"] > 0)
        state.counters["describe_p50_over_this"] = describe_p50_us / state.counters["p50_us"];
}
BENCHMARK(BM_BareHttplibAnswerOfDescribesSize)->UseRealTime();

// The same message handled by the session's protocol in this thread, without HTTP: what
// of the endpoint's time is the MCP layer's own work (checks, the tool, the transcript,
// the envelope and its two serialisations).
void BM_ProtocolHandlesDescribeInProcess(benchmark::State& state) {
    infra::Root root;
    mcp::Protocol protocol("1.0", false, "/services/live/bench", infra::Privilege::user, token);
    (void)protocol.handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                          R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    (void)protocol.handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    if (auto first = protocol.handle(describe); !first || first->find("\"result\"") == std::string::npos)
        return state.SkipWithError("zaq_describe failed in process");
    Latencies latencies;
    for (auto _ : state) {
        const auto began = Clock::now();
        auto answer = protocol.handle(describe);
        latencies.add(Clock::now() - began);
        benchmark::DoNotOptimize(answer->data());
    }
    latencies.report(state);
    if (describe_p50_us > 0) state.counters["share_of_endpoint_p50"] = state.counters["p50_us"] / describe_p50_us;
}
BENCHMARK(BM_ProtocolHandlesDescribeInProcess)->UseRealTime();

// The same tools/call from `sessions` sessions at once, each on its own connection and
// thread: every iteration is one round in which each session makes one call. p99 with
// eight against p99 with one shows whether sessions wait on each other.
void BM_EndpointToolsCallSessionsAtOnce(benchmark::State& state) {
    const auto sessions = static_cast<std::size_t>(state.range(0));
    infra::Root root;
    mcp::HttpServer::Limits limits;
    limits.requests_per_second = 1'000'000'000;
    limits.burst = 1'000'000'000;
    mcp::HttpServer server(token, "1.0", 0, false, "/services/live/bench", infra::Privilege::user, limits);
    struct Agent {
        std::unique_ptr<httplib::Client> client;
        httplib::Headers headers;
        Latencies latencies;
        bool failed = false;
    };
    std::vector<Agent> agents(sessions);
    const std::string initialize =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
    for (Agent& agent : agents) {
        agent.client = std::make_unique<httplib::Client>("127.0.0.1", server.port());
        agent.client->set_keep_alive(true);
        agent.client->set_tcp_nodelay(true);
        auto made = agent.client->Post("/mcp", endpoint_headers({}), initialize, "application/json");
        if (!made || made->status != 200) return state.SkipWithError("initialize was refused");
        agent.headers = endpoint_headers(made->get_header_value("Mcp-Session-Id"));
        auto ready = agent.client->Post(
            "/mcp", agent.headers, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json");
        auto first = agent.client->Post("/mcp", agent.headers, describe, "application/json");
        if (!ready || !first || first->status != 200) return state.SkipWithError("zaq_describe failed");
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t round = 0;  // under mutex; the last round started
    std::size_t done = 0;     // agents that finished the round
    bool stopping = false;
    std::vector<std::thread> threads;
    for (Agent& agent : agents)
        threads.emplace_back([&, agent = &agent] {
            for (std::uint64_t seen = 0;;) {
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return stopping || round > seen; });
                    if (stopping) return;
                    seen = round;
                }
                const auto began = Clock::now();
                auto answer = agent->client->Post("/mcp", agent->headers, describe, "application/json");
                agent->latencies.add(Clock::now() - began);
                if (!answer || answer->status != 200) agent->failed = true;
                {
                    std::lock_guard lock(mutex);
                    ++done;
                }
                changed.notify_all();
            }
        });
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            done = 0;
            ++round;
        }
        changed.notify_all();
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done == sessions; });
    }
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    for (std::thread& thread : threads) thread.join();
    Latencies all;
    for (Agent& agent : agents) {
        if (agent.failed) state.SkipWithError("a call was not answered");
        for (double sample : agent.latencies.samples()) all.add_ns(sample);
    }
    all.report(state);
    const double p50 = state.counters["p50_us"];
    const double p99 = state.counters["p99_us"];
    if (sessions == 1) one_session_p99_us = p99;
    if (sessions > 1 && one_session_p99_us > 0) state.counters["p99_over_one_session"] = p99 / one_session_p99_us;
    if (echo_p50_us[1] > 0) state.counters["p50_over_nodelay_echo"] = p50 / echo_p50_us[1];
    if (echo_p99_us[1] > 0) state.counters["p99_over_nodelay_echo"] = p99 / echo_p99_us[1];
}
BENCHMARK(BM_EndpointToolsCallSessionsAtOnce)->Arg(1)->Arg(8)->UseRealTime();

// Counts the frames (blocks ending in an empty line) a streaming client has received.
class FrameCounter {
public:
    void feed(std::string_view bytes) {
        for (char c : bytes) {
            if (c == '\n' && last_ == '\n') {
                frames_.fetch_add(1);
                frames_.notify_one();
            }
            last_ = c;
        }
    }
    void wait_for(std::uint64_t total) {
        for (std::uint64_t seen = frames_.load(); seen < total; seen = frames_.load()) frames_.wait(seen);
    }

private:
    std::atomic<std::uint64_t> frames_{0};
    char last_ = 0;
};

// A loopback server with one chunked GET stream fed by `provider`, and its reading client.
class StreamBench {
public:
    using Provider = std::function<bool(httplib::DataSink&)>;

    explicit StreamBench(Provider provider) : provider_(std::move(provider)) {
        server_.Get("/mcp", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "text/event-stream", [this](std::size_t, httplib::DataSink& sink) { return provider_(sink); });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        serving_ = std::thread([this] { server_.listen_after_bind(); });
        reading_ = std::thread([this] {
            httplib::Client client("127.0.0.1", port_);
            client.set_read_timeout(std::chrono::seconds(30));
            client.Get("/mcp", [this](const char* data, std::size_t size) {
                frames.feed(std::string_view(data, size));
                return true;
            });
        });
    }
    // The provider must have ended its response first.
    void finish() {
        reading_.join();
        server_.stop();
        serving_.join();
    }

    FrameCounter frames;

private:
    Provider provider_;
    httplib::Server server_;
    int port_ = 0;
    std::thread serving_;
    std::thread reading_;
};

void BM_EventPublishToFrame(benchmark::State& state) {
    auto events = std::make_shared<mcp::Events>();
    auto uri = std::make_shared<const std::string>("zaq://node/bench/value");
    events->subscribe(uri);
    mcp::StreamWriter writer{.touch = [] {}, .events = events, .session = std::string(64, 'a'), .heartbeat_ms = 60'000};
    StreamBench bench([&](httplib::DataSink& sink) {
        return writer.turn([&](std::string_view bytes) { return sink.write(bytes.data(), bytes.size()); },
                           [&] { sink.done(); });
    });
    bench.frames.wait_for(1);  // the retry line
    std::uint64_t expected = 1;
    Latencies latencies;
    for (auto _ : state) {
        const auto began = Clock::now();
        events->publish(uri, 42, false);
        bench.frames.wait_for(++expected);
        latencies.add(Clock::now() - began);
    }
    events->close();
    bench.finish();
    latencies.report(state);
}
BENCHMARK(BM_EventPublishToFrame)->UseRealTime();

// The same stream with a frame of the same size handed over by a bare condition variable.
void BM_BareChunkedHandOff(benchmark::State& state) {
    mcp::Events::Event sample{
        .sequence = 1, .uri = std::make_shared<const std::string>("zaq://node/bench/value"), .node_id = 42};
    const std::string frame = mcp::event_frame(std::string(64, 'a'), sample);
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t published = 0;
    std::uint64_t written = 0;
    bool closed = false;
    bool started = false;
    StreamBench bench([&](httplib::DataSink& sink) {
        if (!std::exchange(started, true)) return sink.write("retry: 1000\n\n", 13);
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return closed || published > written; });
        if (closed) {
            sink.done();
            return false;
        }
        written = published;
        lock.unlock();
        return sink.write(frame.data(), frame.size());
    });
    bench.frames.wait_for(1);
    std::uint64_t expected = 1;
    Latencies latencies;
    for (auto _ : state) {
        const auto began = Clock::now();
        {
            std::lock_guard lock(mutex);
            ++published;
        }
        changed.notify_one();
        bench.frames.wait_for(++expected);
        latencies.add(Clock::now() - began);
    }
    {
        std::lock_guard lock(mutex);
        closed = true;
    }
    changed.notify_one();
    bench.finish();
    latencies.report(state);
}
BENCHMARK(BM_BareChunkedHandOff)->UseRealTime();

}  // namespace
