#pragma once

#include <memory>

#include "platform/result.h"

namespace vt {

class App;
struct AppState;

inline constexpr const char* kTransferRefused =
    "Vantorelk is preparing to quit, restart, or install an update";

// The admission of one running move or copy; stands for one unit of
// `active_transfers`. Move-only and released exactly once: by release_transfer, by
// release(), or when dropped. The release of the last one runs the coordinator on the
// releasing thread.
class TransferGuard {
  public:
    TransferGuard(TransferGuard&& other) noexcept;
    TransferGuard& operator=(TransferGuard&& other) noexcept;
    TransferGuard(const TransferGuard&) = delete;
    TransferGuard& operator=(const TransferGuard&) = delete;
    ~TransferGuard();

    // Gives the admission up now; nothing happens on later calls.
    void release();
    bool held() const { return app_ != nullptr; }

  private:
    friend Result<TransferGuard> admit_transfer(App& app);
    TransferGuard(App& app, std::shared_ptr<AppState> state);

    App* app_;
    std::shared_ptr<AppState> state_;
};

// Admits a transfer unless a phase is active or the exit approved. Refusals leave the
// count unchanged: "lifecycle state is unavailable" or kTransferRefused.
Result<TransferGuard> admit_transfer(App& app);

// The release of a guard: the count falls and, at zero, the phase may go on.
void release_transfer(TransferGuard guard);

}  // namespace vt
