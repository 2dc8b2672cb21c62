#pragma once

// The page commands over the transfer engine, each run as a task of its own: move and
// copy (admitted by the lifecycle for the engine's run), the existence check and zip
// archives (neither takes an admission).

#include "platform/json.h"
#include "platform/result.h"

namespace vt {

class App;

inline constexpr const char* kMoveJournalFolderName = "move-journal";
// One record per running copy, naming its staging folder.
inline constexpr const char* kCopyJournalFolderName = "copy-journal";
inline constexpr const char* kUnknownPath = "unknown path";

Result<Json> move_to_command(App& app, const Json& args);
Result<Json> copy_to_command(App& app, const Json& args);
Result<Json> paths_exist_command(App& app, const Json& args);
Result<Json> compress_items_command(App& app, const Json& args);

}  // namespace vt
