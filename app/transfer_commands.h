#pragma once

// The page commands over the transfer engine, each a blocking job of its own: move and
// copy (admitted by the lifecycle for the engine's run; their starts decode the
// arguments and take the admission on the main thread), the existence check and zip
// archives (neither takes an admission; their work runs whole on the blocking pool).

#include "app/router.h"
#include "platform/json.h"
#include "platform/result.h"

namespace vt {

class App;

inline constexpr const char* kMoveJournalFolderName = "move-journal";
// One record per running copy, naming its staging folder.
inline constexpr const char* kCopyJournalFolderName = "copy-journal";
inline constexpr const char* kUnknownPath = "unknown path";

Result<BlockingJob> start_move_to(App& app, const Json& args);
Result<BlockingJob> start_copy_to(App& app, const Json& args);
Result<Json> paths_exist_command(App& app, const Json& args);
Result<Json> compress_items_command(App& app, const Json& args);

}  // namespace vt
