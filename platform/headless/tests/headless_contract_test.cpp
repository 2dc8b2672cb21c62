// The backend contract (tests/support/backend_contract.h) on the headless backend.
#include "platform/headless/headless_desktop.h"
#include "tests/support/backend_contract.h"

namespace vt {
namespace {

// Hands the one desktop object to the first four members, and the shared pointer passed last keeps
// it alive while those raw pointers are used.
std::shared_ptr<testing::ContractBackend> make_headless_backend() {
    auto desktop = std::make_shared<HeadlessDesktop>();
    return std::make_shared<testing::ContractBackend>(testing::ContractBackend{
        desktop.get(), desktop.get(), desktop.get(), desktop.get(), desktop});
}

using testing::BackendContract;

// Runs each BackendContract test once with this factory, naming the instance from the parameter's
// name.
INSTANTIATE_TEST_SUITE_P(Headless, BackendContract,
                         ::testing::Values(testing::BackendFactory{"headless",
                                                                   make_headless_backend}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vt
