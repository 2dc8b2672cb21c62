#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace vt {

class App;

// An interactive area capture to a file: the program and its arguments.
struct ScreenshotTool {
    std::string program;
    std::vector<std::string> args;  // "{file}" stands for the target path
};

// The tools tried, in order; the first found on PATH is used.
const std::vector<ScreenshotTool>& screenshot_tools();

// The first tool of `tools` whose program is on the search path `path_variable`.
std::optional<ScreenshotTool> find_screenshot_tool(const std::vector<ScreenshotTool>& tools,
                                                   const std::string& path_variable);

// Lets the user pick an area; the new file's path, none when the user cancelled, or
// the error text. Blocks for as long as the user takes.
Result<std::optional<std::filesystem::path>> take_interactive_screenshot(App& app);

// The `capture_screenshot` command's work, on the blocking pool.
Result<Json> capture_screenshot_command(App& app, const Json& args);

}  // namespace vt
