#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/result.h"

namespace vt {

class App;

// The windows' part in a phase. Each takes its locks one at a time, releases them and
// only then runs the coordinator (or cancels). Main thread.
Status shelf_ready(App& app, const std::string& label);
Status finish_shelf_flush(App& app, const std::string& label, uint64_t generation);
Status settings_ready(App& app);
Status finish_settings(App& app, const std::optional<std::string>& action,
                       std::optional<uint64_t> generation);
Status cancel_lifecycle(App& app, std::optional<uint64_t> generation);

// The same as page commands: arguments decoded in their documented order, null on
// success, the error text as the page's message.
Result<Json> shelf_ready_command(App& app, const Json& args);
Result<Json> finish_shelf_flush_command(App& app, const Json& args);
Result<Json> settings_ready_command(App& app, const Json& args);
Result<Json> finish_settings_command(App& app, const Json& args);
Result<Json> cancel_lifecycle_command(App& app, const Json& args);

// The lifecycle side of closing a shelf for good (after its saved state is gone): it
// leaves the ready and pending sets for the closed one, and the phase goes on without
// it. "lifecycle state is unavailable" when the lock is unusable (nothing is advanced).
Status close_shelf_in_lifecycle(App& app, const std::string& label);

// The page of window `label` ended (its web process died): until it says it is ready
// again, the window counts as having answered every request of the phase under way and
// of any phase that starts, so that a quit never waits for it. Main thread.
Status page_gone_in_lifecycle(App& app, const std::string& label);

// Before the settings window is built anew: its handshake flags start over, unless an
// action is pending. An unusable lock skips this.
void reset_settings_window_flags(App& app);

}  // namespace vt
