// What an agent pays to read a block: 32 values through zaq_read_many and a page of 32
// names through zaq_list, in bytes, beside the values' and names' own text. The figures
// are the byte counters (the time is incidental): `model_bytes` is the text the model
// reads (the answer's text content), `answer_bytes` the whole tools/call result with its
// structured content; `earlier_answer_bytes` is the same answer in the form these tools
// gave before, every item naming its full path and every entry its kind, and
// `described_*` the answer with descriptions (detail compact). Bounds for the whole
// answer: three times the values plus 1 KiB, twice the names plus 1 KiB.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "plugins/mcp/cpp/mcp/protocol.hpp"

namespace {

using nlohmann::json;

const std::string token = "0123456789abcdef0123456789abcdef-bench";

// A drive's parameter block as a device publishes it: 32 fields with short numeric values.
struct Block {
    infra::Root root;
    std::vector<std::string> names;
    std::size_t value_bytes = 0;
    std::size_t name_bytes = 0;

    Block() {
        (void)infra::unchecked::mkdirp(infra::path("/dev/live/24/params"), nullptr, true);
        for (int i = 0; i < 32; ++i) {
            const std::string name = "Param" + std::string(i % 3 == 0 ? "Velocity" : "Gain") + std::to_string(i);
            const std::string value = std::to_string(i * 37 % 1000) + (i % 2 ? ".25" : "");
            (void)infra::unchecked::mkvalue(infra::path("/dev/live/24/params/" + name), value, nullptr);
            names.push_back(name);
            value_bytes += value.size();
            name_bytes += name.size();
        }
    }
};

std::string call(const char* tool, json arguments) {
    return json{{"jsonrpc", "2.0"},
                {"id", 9},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}}
        .dump();
}

struct Sizes {
    std::size_t model = 0;
    std::size_t answer = 0;
};

Sizes sizes_of(const json& result) {
    Sizes sizes;
    for (const json& item : result.at("content"))
        if (item.value("type", "") == "text") sizes.model += item.at("text").get_ref<const std::string&>().size();
    sizes.answer = result.dump().size();
    return sizes;
}
Sizes sizes_of(const std::string& reply) { return sizes_of(json::parse(reply).at("result")); }

// The answer as these tools gave it before: each read item {"path", "value": {"data"}},
// each entry with its kind.
std::size_t earlier_bytes(const std::string& reply, const json& paths) {
    json result = json::parse(reply).at("result");
    json& structured = result.at("structuredContent");
    if (structured.contains("items")) {
        json items = json::array();
        for (std::size_t i = 0; i < paths.size(); ++i)
            items.push_back({{"path", paths[i]}, {"value", {{"data", structured.at("items")[i]}}}});
        structured["items"] = std::move(items);
    } else {
        for (json& entry : structured.at("entries"))
            if (!entry.contains("kind")) entry["kind"] = "value";
    }
    return result.dump().size();
}

void measure(benchmark::State& state, bool names_only) {
    Block block;
    mcp::Protocol protocol("1.0", false, "/services/live/bench", infra::Privilege::user, token);
    (void)protocol.handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                          R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    (void)protocol.handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    json paths = json::array();
    for (const std::string& name : block.names) paths.push_back("/dev/live/24/params/" + name);
    const std::string now = names_only ? call("zaq_list", {{"path", "/dev/live/24/params"}, {"limit", 32}})
                                       : call("zaq_read_many", {{"paths", paths}});
    const std::string described = names_only
                                      ? call("zaq_list",
                                             {{"path", "/dev/live/24/params"}, {"limit", 32}, {"detail", "compact"}})
                                      : call("zaq_read_many", {{"paths", paths}, {"detail", "compact"}});
    auto reply = protocol.handle(now);
    auto before = protocol.handle(described);
    if (!reply || !before || reply->find("\"isError\":false") == std::string::npos ||
        before->find("\"isError\":false") == std::string::npos)
        return state.SkipWithError("the tool call failed in process");
    for (auto _ : state) {
        reply = protocol.handle(now);
        benchmark::DoNotOptimize(reply->data());
    }
    const Sizes sizes = sizes_of(*reply);
    const Sizes old = sizes_of(*before);
    const std::size_t own = names_only ? block.name_bytes : block.value_bytes;
    const std::size_t bound = (names_only ? 2 : 3) * own + 1024;
    state.counters["own_bytes"] = static_cast<double>(own);
    state.counters["bound_bytes"] = static_cast<double>(bound);
    state.counters["model_bytes"] = static_cast<double>(sizes.model);
    state.counters["answer_bytes"] = static_cast<double>(sizes.answer);
    state.counters["described_model_bytes"] = static_cast<double>(old.model);
    state.counters["described_answer_bytes"] = static_cast<double>(old.answer);
    state.counters["earlier_answer_bytes"] = static_cast<double>(earlier_bytes(*reply, paths));
    state.counters["answer_over_bound"] = static_cast<double>(sizes.answer) / static_cast<double>(bound);
    if (sizes.answer > bound) state.SkipWithError("the whole answer is over its bound");
}

void BM_ReadManyOf32Values(benchmark::State& state) { measure(state, false); }
BENCHMARK(BM_ReadManyOf32Values);

void BM_ListingOf32Names(benchmark::State& state) { measure(state, true); }
BENCHMARK(BM_ListingOf32Names);

}  // namespace
