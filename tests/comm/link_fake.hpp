#pragma once
// Links over the transport library's scripted backend: activation opens the fake
// instead of the medium its connection string names, with the pipes the test lays out.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/link.hpp"
#include "comm/registry.hpp"
#include "comm_fixture.hpp"
#include "infra/plugins/instances.hpp"
#include "tests/libcomm/fake_backend.hpp"

namespace comm::testing {

struct LinkScript : fake::Script {
    // A link opened earlier may still be asking for its pipes on its worker while the
    // test lays out the next one.
    void set_layout(std::vector<libcomm_pipe_record> next) {
        std::lock_guard lock(layout_mutex);
        layout = std::move(next);
    }
    std::vector<libcomm_pipe_record> current_layout() {
        std::lock_guard lock(layout_mutex);
        return layout;
    }

    std::function<void()> during_write;  // runs on the writing thread, inside the library's write

private:
    std::mutex layout_mutex;
    std::vector<libcomm_pipe_record> layout{{0, 0, 0}, {0, 1, 0}};
};

inline int scripted_pipes(void* state, libcomm_pipe_record* records, int capacity, int* count) {
    auto* script = static_cast<LinkScript*>(static_cast<fake::State*>(state)->script);
    const auto layout = script->current_layout();
    *count = static_cast<int>(layout.size());
    for (int i = 0; records && i < capacity && i < *count; ++i) records[i] = layout[static_cast<std::size_t>(i)];
    return 0;
}

inline int scripted_write(void* state, const void* data, int length, int* sent, int budget_ms) {
    auto* script = static_cast<LinkScript*>(static_cast<fake::State*>(state)->script);
    if (script->during_write) script->during_write();
    return fake::write(state, data, length, sent, budget_ms);
}

inline const libcomm_backend_ops* scripted_ops() {
    static const libcomm_backend_ops ops = [] {
        auto o = fake::stream_ops();
        o.pipes = scripted_pipes;
        o.write = scripted_write;
        return o;
    }();
    return &ops;
}

class FakeLinkTest : public CommTest {
protected:
    FakeLinkTest() {
        detail::set_library_open_for_testing([this](int* handle, const char*, libcomm_callback callback, int buffer,
                                                    int wait_ms, void* user, libcomm_hook on_open,
                                                    libcomm_hook on_close) {
            return libcomm_open_backend_ex(handle, scripted_ops(), fake::setup, &script, callback, buffer, wait_ms,
                                           user, on_open, on_close);
        });
    }
    ~FakeLinkTest() override {
        for (auto& id : detail::list_link_ids())
            if (auto link = detail::find_link(id)) (void)link->close();
    }

    // Opens a link over the fake and waits until it has left "connecting".
    std::shared_ptr<detail::Connection> open(std::string conn = "NETW/127.0.0.1/9/1000") {
        auto id = detail::open_connection(conn, nullptr);
        EXPECT_TRUE(id) << id.error();
        if (!id) return nullptr;
        auto link = detail::find_link(*id);
        wait_until([&] { return read(link->address().str() + "/state") != "connecting"; });
        return link;
    }

    // Lets the script serve another connection after one was stopped.
    void rearm() {
        std::lock_guard lock(script.mutex);
        script.aborted = false;
        script.destroyed = false;
        script.incoming.clear();
    }

    // A link made through the catalog and never activated.
    std::shared_ptr<detail::Connection> made(std::vector<std::string> words) {
        std::string id;
        auto at = infra::make_instance("/conn", "connection", id, infra::path("/"), words);
        EXPECT_TRUE(at) << at.error();
        return at ? detail::find_link(id) : nullptr;
    }

    LinkScript script;
};

}  // namespace comm::testing
