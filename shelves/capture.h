#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vt {

class App;

inline constexpr const char* kCaptureFolderName = "vantorelk";
inline constexpr const char* kDragImageName = "drag.png";

// The capture folder "vantorelk" in the user temporary folder, created when missing
// (private to the user: mode 0700; an existing one of the user's is made so too). Where
// the user temporary folder is another user's or writable by others (a sticky /tmp, a
// shared TMPDIR), it is "vantorelk-<uid>" instead. Something else in its place, a symbolic
// link or a folder of another user, is refused.
Result<std::filesystem::path> capture_dir(App& app);

// A new file in `folder` named "<stem>.<extension>", or "<stem>-<n>.<extension>" when
// that name is taken, so a capture never replaces an earlier one made in the same
// millisecond. Written whole; its path.
Result<std::filesystem::path> write_new_capture_file(const std::filesystem::path& folder,
                                                     const std::string& stem,
                                                     const std::string& extension,
                                                     std::string_view bytes, unsigned mode = 0600);

// A name "<stem>.<extension>" (or "<stem>-<n>.<extension>") that no file uses and no
// other reservation in this process holds, for a file another program writes. The name
// stays held until the reservation is dropped, so two captures started in the same
// millisecond get two names even before either file exists.
class CapturePathReservation {
  public:
    CapturePathReservation(const std::filesystem::path& folder, const std::string& stem,
                           const std::string& extension);
    ~CapturePathReservation();
    CapturePathReservation(const CapturePathReservation&) = delete;
    CapturePathReservation& operator=(const CapturePathReservation&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Writes the built-in drag image to "drag.png" in the capture folder; its path.
Result<std::filesystem::path> write_drag_image(App& app);

}  // namespace vt
