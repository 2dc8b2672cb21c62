// The backend contract (tests/support/backend_contract.h) on the desktop backend.
#include "platform/linux/tests/harness.h"
#include "tests/support/backend_contract.h"

namespace vt::linux_test {
namespace {

std::shared_ptr<testing::ContractBackend> make_desktop_backend() {
    Harness* harness = Harness::get();
    if (!harness) {
        return nullptr;  // no X11 display (run under xvfb-run)
    }
    auto& desktop = harness->desktop();
    return std::make_shared<testing::ContractBackend>(
        testing::ContractBackend{&desktop, &desktop, &desktop, nullptr});
}

using testing::BackendContract;

INSTANTIATE_TEST_SUITE_P(Desktop, BackendContract,
                         ::testing::Values(testing::BackendFactory{"desktop",
                                                                   make_desktop_backend}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vt::linux_test
