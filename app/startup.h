#pragma once

#include "platform/result.h"

namespace vt {

class App;

// The title of the dialog that shows what start-up found for the user.
inline constexpr const char* kStartNoticeTitle = "Vantorelk";

// The start-up callback: runs once on the main thread when the loop is ready and the
// configured windows exist.
Status setup_application(App& app);

}  // namespace vt
