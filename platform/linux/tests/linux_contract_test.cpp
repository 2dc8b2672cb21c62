// The backend contract (tests/support/backend_contract.h) on the desktop backend.
#include "platform/linux/tests/harness.h"
#include "tests/support/backend_contract.h"

namespace vt::linux_test {
namespace {

std::shared_ptr<testing::ContractBackend> make_desktop_backend() {
    if (!Harness::get()) {
        return nullptr;  // no X11 display (run under xvfb-run)
    }
    // A desktop of its own (the harness started the toolkit): its loop runs and ends.
    auto desktop = std::make_shared<linux_backend::LinuxDesktop>();
    return std::make_shared<testing::ContractBackend>(testing::ContractBackend{
        desktop.get(), desktop.get(), desktop.get(), desktop.get(), desktop});
}

using testing::BackendContract;

INSTANTIATE_TEST_SUITE_P(Desktop, BackendContract,
                         ::testing::Values(testing::BackendFactory{"desktop",
                                                                   make_desktop_backend}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vt::linux_test
