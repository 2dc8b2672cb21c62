/*
 * Command handlers for shelves, hotkey, settings and stashing. Each decodes its arguments with
 * CommandArgs, calls the shelf, hotkey, settings or capture code, and answers with null, a value
 * or the error. Stashed text is written to the capture folder under a cleaned stem of the given
 * name plus the clock's milliseconds. forget_shelf_command adds the label to the app state's
 * forgotten set before it changes the shelves store, and takes it out again if the store cannot be
 * opened or saved.
 */
#include "shelves/shelf_commands.h"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>
#include <cctype>
#include <cerrno>

#include "core/app_state.h"
#include "core/settings.h"
#include "core/windows.h"
#include "lifecycle/acknowledgements.h"
#include "platform/app.h"
#include "platform/common/command_args.h"
#include "platform/common/os_error.h"
#include "platform/common/utf8.h"
#include "shelves/capture.h"
#include "shelves/hotkey.h"
#include "shelves/settings_window.h"
#include "shelves/shelf_persistence.h"
#include "shelves/shelf_windows.h"
#include "shelves/window_appearance.h"

namespace vt {
namespace {

// A successful Status answers JSON null; a failure passes its error on unchanged.
Result<Json> null_or_error(Status status) {
    if (!status) {
        return fail(std::move(status.error()));
    }
    return Json(nullptr);
}

// Counted in code points, not bytes.
constexpr std::size_t kStemCharacters = 40;

// Keeps -, _, ., space, alphabetic characters and digit, letter-number and other-number
// characters. Everything else, such as "/" or ":", is replaced: "a/b" gives "a_b".
bool kept_in_stem(UChar32 c) {
    if (c == '-' || c == '_' || c == '.' || c == ' ') {
        return true;
    }
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
        return true;
    }
    auto category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
           category == U_OTHER_NUMBER;
}

// Takes the label out of the forgotten set again after a failed store step.
void unforget(AppState& state, const std::string& label) {
    // If the lock cannot be taken, the label stays in the set.
    if (auto forgotten = state.forgotten_shelves.lock()) {
        (*forgotten)->erase(label);
    }
}

}  // namespace

Result<Json> summon_shelf_command(App& app, const Json&) {
    show_shelf_at_cursor(app);
    return Json(nullptr);
}

Result<Json> shelf_at_cursor_command(App& app, const Json&) {
    auto found = shelf_at_cursor(app);
    if (!found) {
        return fail(std::move(found.error()));
    }
    // The label of the shelf under the cursor, or null when there is none.
    return *found ? Json(**found) : Json(nullptr);
}

Result<Json> apply_always_on_top_command(App& app, const Json& args) {
    auto value = CommandArgs("apply_always_on_top", args).boolean("value");
    if (!value) {
        return fail(std::move(value.error()));
    }
    apply_always_on_top(app, *value);
    return Json(nullptr);
}

Result<Json> save_shelf_state_command(App& app, const Json& args) {
    CommandArgs decoded("save_shelf_state", args);
    auto label = decoded.string("label");
    if (!label) {
        return fail(std::move(label.error()));
    }
    auto items = decoded.any("items");
    if (!items) {
        return fail(std::move(items.error()));
    }
    return null_or_error(save_shelf_state(app, *label, std::move(*items)));
}

Result<Json> set_hotkey_command(App& app, const Json& args) {
    auto accelerator = CommandArgs("set_hotkey", args).string("accelerator");
    if (!accelerator) {
        return fail(std::move(accelerator.error()));
    }
    return null_or_error(set_hotkey(app, *accelerator));
}

std::string stash_file_stem(std::string_view name) {
    // The page's text is UTF-8; anything else is read as U+FFFD, which is replaced.
    const std::string text = utf8_lossy(name);
    std::string stem;
    bool only_space = true;
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(text.size());
    // At most 40 code points are taken: a name of 50 "é" keeps 40 of them (80 bytes).
    for (std::size_t taken = 0; offset < length && taken < kStemCharacters; ++taken) {
        int32_t start = offset;
        UChar32 c = 0;
        // Moves `offset` past one code point; the bytes between `start` and `offset` are copied
        // unchanged when kept.
        U8_NEXT(text.data(), offset, length, c);
        if (kept_in_stem(c)) {
            stem.append(text, static_cast<std::size_t>(start),
                        static_cast<std::size_t>(offset - start));
            // The flag stays set only while every kept character is whitespace: an empty name or "
            // " gives "snippet".
            only_space = only_space && u_isUWhiteSpace(c);
        } else {
            // Any replaced character counts as content: "?" gives "_", not "snippet".
            stem.push_back('_');
            only_space = false;
        }
    }
    return only_space ? "snippet" : stem;
}

bool is_valid_stash_extension(std::string_view ext) {
    // One to twelve ASCII letters or digits. "", "tar.gz" and "é" are rejected.
    if (ext.empty() || ext.size() > 12) {
        return false;
    }
    for (char c : ext) {
        bool ascii_alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ascii_alnum) {
            return false;
        }
    }
    return true;
}

Result<Json> new_shelf_command(App& app, const Json&) {
    open_new_shelf(app);
    return Json(nullptr);
}

Result<Json> open_settings_command(App& app, const Json&) {
    open_settings_window(app);
    return Json(nullptr);
}

Result<Json> apply_all_workspaces_command(App& app, const Json& args) {
    auto value = CommandArgs("apply_all_workspaces", args).boolean("value");
    if (!value) {
        return fail(value.error());
    }
    // Applied window by window; a window that refuses is skipped without failing the command.
    for (const std::string& label : collect_shelf_windows(app)) {
        (void)app.windows().set_visible_on_all_workspaces(label, *value);
    }
    return Json(nullptr);
}

Result<Json> forget_shelf_command(App& app, const Json& args) {
    auto label = CommandArgs("forget_shelf", args).string("label");
    if (!label) {
        return fail(label.error());
    }
    auto state = find_app_state(app);
    if (!state) {
        return fail(ErrorKind::other, kShelfStateUnavailable);
    }
    {
        // The label enters the forgotten set before the store drops its entry, and stays there
        // once the command succeeds.
        auto forgotten = state->forgotten_shelves.lock();
        if (!forgotten) {
            return fail(ErrorKind::other, kShelfStateUnavailable);
        }
        (*forgotten)->insert(*label);
    }
    auto store = app.stores().open(kShelvesStore);
    if (!store) {
        unforget(*state, *label);
        return fail(store.error());
    }
    (*store)->remove(*label);
    if (auto saved = (*store)->save(); !saved) {
        unforget(*state, *label);
        return fail(saved.error());
    }
    // Past this point the store is already saved, so a failed close leaves the label forgotten and
    // its entry gone.
    if (auto closed = close_shelf_in_lifecycle(app, *label); !closed) {
        return fail(closed.error());
    }
    return Json(nullptr);
}

Result<Json> forget_all_shelves_command(App& app, const Json&) {
    auto store = app.stores().open(kShelvesStore);
    if (!store) {
        return fail(store.error());
    }
    (*store)->clear();
    if (auto saved = (*store)->save(); !saved) {
        return fail(saved.error());
    }
    return Json(nullptr);
}

Result<Json> stash_text_command(App& app, const Json& args) {
    CommandArgs decoded("stash_text", args);
    auto text = decoded.string("text");
    if (!text) {
        return fail(text.error());
    }
    auto name = decoded.string("name");
    if (!name) {
        return fail(name.error());
    }
    auto ext = decoded.string("ext");
    if (!ext) {
        return fail(ext.error());
    }
    // The folder is resolved before the extension is checked, so a folder error is reported ahead
    // of a bad extension.
    auto folder = capture_dir(app);
    if (!folder) {
        return fail(folder.error());
    }
    if (!is_valid_stash_extension(*ext)) {
        return fail(ErrorKind::invalid_input, "invalid file extension");
    }
    // Matched case-insensitively: "Desktop" and "DESKTOP" also count.
    const bool desktop_entry = [&] {
        std::string lowered = *ext;
        for (char& c : lowered) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return lowered == "desktop";
    }();
    // Two stashes in one millisecond get two names: the second never replaces the first.
    auto path = write_new_capture_file(
        *folder, fmt::format("{}-{}", stash_file_stem(*name), app.clock().unix_millis()), *ext,
        *text);
    if (!path) {
        return fail(path.error());
    }
    // Desktop entries are made executable with mode 0755 after writing. If chmod fails, its errno
    // is returned and the written file stays.
    if (desktop_entry && ::chmod(path->c_str(), 0755) != 0) {
        return fail(os_error(errno));
    }
    // Bytes in the path that are not UTF-8 are replaced in the answer.
    return Json(utf8_lossy(path->string()));
}

}  // namespace vt
