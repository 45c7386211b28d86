// A plug-in that starts a worker thread and publishes it as a node; the worker does not
// heed its stop request, so tearing the tree down waits far longer than any shutdown
// deadline allows.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "infra/plugins/dynamic.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/value.hpp"

namespace {

class StubbornWorker : public infra::MemValue {
public:
    StubbornWorker() : infra::MemValue("running") {}

private:
    // Bounded, so a program whose watchdog fails still ends and the test reports it.
    std::jthread thread_{[] { std::this_thread::sleep_for(std::chrono::seconds(20)); }};
};

void start_worker() {
    infra::must(infra::unchecked::mkdirp("/plugtest", nullptr, true));
    infra::must(infra::unchecked::insert("/plugtest/worker", std::make_shared<StubbornWorker>(), nullptr));
}

void register_all() { infra::register_startup(infra::Startup::boot, start_worker); }

}  // namespace

INFRA_PLUGIN(register_all)
