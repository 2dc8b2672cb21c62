/*
 * Runs the first screenshot program found on PATH so the user can select an area, saving the shot
 * under a reserved name in the capture folder. screenshot_tools lists the programs with argument
 * templates. find_screenshot_tool resolves one to an absolute path. take_interactive_screenshot
 * fills "{file}" with the target path and runs the program. The command turns the outcome into a
 * path, null or an error.
 */
#include "shelves/screenshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/app.h"
#include "platform/common/os_error.h"
#include "platform/common/utf8.h"
#include "shelves/capture.h"

namespace vt {

const std::vector<ScreenshotTool>& screenshot_tools() {
    static const std::vector<ScreenshotTool> tools = {
        {"gnome-screenshot", {"--area", "--file={file}"}},
        {"spectacle", {"--background", "--nonotify", "--region", "--output", "{file}"}},
        {"maim", {"--select", "{file}"}},
        {"scrot", {"--select", "{file}"}},
    };
    return tools;
}

std::optional<ScreenshotTool> find_screenshot_tool(const std::vector<ScreenshotTool>& tools,
                                                   const std::string& path_variable) {
    // Tools form the outer loop: an earlier tool in the list wins even if a later one sits in an
    // earlier PATH folder.
    for (const ScreenshotTool& tool : tools) {
        std::stringstream folders(path_variable);
        std::string folder;
        while (std::getline(folders, folder, ':')) {
            // An empty PATH entry, like a relative one, would mean the working folder.
            if (folder.empty() || folder.front() != '/') {
                continue;  // never the working folder
            }
            auto candidate = std::filesystem::path(folder) / tool.program;
            struct stat info {};
            // Must be a regular file that access() reports executable; a folder or a
            // non-executable file of that name is passed over.
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                ScreenshotTool found = tool;
                // The absolute path is run, so the program is not looked up on PATH again.
                found.program = candidate.string();
                return found;
            }
        }
    }
    return std::nullopt;
}

Result<std::optional<std::filesystem::path>> take_interactive_screenshot(App& app) {
    auto folder = capture_dir(app);
    if (!folder) {
        return fail(folder.error());
    }
    CapturePathReservation reservation(
        *folder, fmt::format("Screenshot-{}", app.clock().unix_millis()), "png");
    const std::filesystem::path& path = reservation.path();
    const char* search_path = std::getenv("PATH");
    auto tool = find_screenshot_tool(screenshot_tools(), search_path ? search_path : "");
    if (!tool) {
        // What starting a program that is not there says.
        return fail(os_error(ENOENT));
    }
    std::vector<std::string> args;
    for (const std::string& arg : tool->args) {
        std::string expanded = arg;
        if (auto at = expanded.find("{file}"); at != std::string::npos) {
            // Only the first "{file}" in each argument is replaced (6 is its length):
            // "--file={file}" becomes "--file=<capture folder>/Screenshot-<ms>.png".
            expanded.replace(at, 6, path.string());
        }
        args.push_back(std::move(expanded));
    }
    auto exit = app.processes().run(tool->program, args);
    if (!exit) {
        return fail(exit.error());
    }
    struct stat info {};
    // Success needs a normal exit with status 0 and an existing file. A cancel, a non-zero status
    // or a signal gives none, not an error.
    if (exit->exited_normally && exit->status == 0 && ::stat(path.c_str(), &info) == 0) {
        return std::optional<std::filesystem::path>(path);
    }
    return std::optional<std::filesystem::path>();
}

Result<Json> capture_screenshot_command(App& app, const Json&) {
    auto shot = take_interactive_screenshot(app);
    if (!shot) {
        return fail(shot.error());
    }
    // No file means the user cancelled, which is answered as null.
    if (!shot->has_value()) {
        return Json(nullptr);
    }
    return Json(utf8_lossy((*shot)->string()));
}

}  // namespace vt
