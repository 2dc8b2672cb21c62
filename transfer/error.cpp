/*
 * Shapes transfer errors into text for the page. at_stage prefixes a system error with the stage
 * it failed at and calls out a full disk or quota. shorten_in_the_middle cuts an overlong message
 * around an ellipsis without splitting a UTF-8 character, and shortened applies it to a failed
 * Status. nested_too_deeply_error turns a name-too-long failure on a very deep path into a message
 * showing the root and the last few names.
 */
#include "transfer/error.h"

#include <linux/limits.h>

#include <cerrno>

#include "transfer/paths.h"

namespace vt::transfer {

bool is_disk_full(const Error& error) {
    return error.os_code == ENOSPC || error.os_code == EDQUOT;
}

Error at_stage(const std::string& stage, const Error& error) {
    // An error without a system code is returned unchanged, with no stage prefix.
    if (error.os_code == 0) {
        return error;
    }
    std::string reason = is_disk_full(error) ? "the disk is full (" + error.text + ")" : error.text;
    return Error{error.kind, stage + ": " + reason, error.os_code};
}

Status shortened(Status done) {
    if (!done) {
        done.error().text = shorten_in_the_middle(done.error().text);
    }
    return done;
}

std::string shorten_in_the_middle(const std::string& text) {
    if (text.size() <= kLongestMessage) {
        return text;
    }
    auto continuation = [&](std::size_t at) {
        return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    // The head keeps about five ninths of the limit, backing off continuation bytes so the cut
    // falls between characters. The tail fills the rest, less the 3 bytes of "…". With a limit of
    // 90, the head is 50 bytes and the tail 37.
    std::size_t head = kLongestMessage * 5 / 9;
    while (head > 0 && continuation(head)) {
        --head;
    }
    std::size_t tail = text.size() - (kLongestMessage - head - 3);
    while (tail < text.size() && continuation(tail)) {
        ++tail;
    }
    return text.substr(0, head) + "…" + text.substr(tail);
}

bool is_too_deep(const std::string& path, const Error& error) {
    // The path itself must reach PATH_MAX; ENAMETOOLONG on a shorter path means one name is too
    // long instead.
    return error.os_code == ENAMETOOLONG && path.size() >= PATH_MAX;
}

Error nested_too_deeply_error(const std::string& root, const std::string& folder,
                              const Error& error) {
    // The folder's path is thousands of characters long: its last few names say where.
    constexpr std::size_t kShownNames = 3;
    // folder must begin with root. For example, root "/a" and folder "/a/b/c/d/e" give relative
    // "b/c/d/e", depth 4 and the shown path "/a/…/c/d/e".
    std::string relative = folder.size() > root.size() ? folder.substr(root.size() + 1) : "";
    std::size_t depth = relative.empty() ? 0 : 1;
    std::size_t cut = std::string::npos;  // the separator before the names shown
    std::size_t separators = 0;
    for (std::size_t i = relative.size(); i-- > 0;) {
        if (relative[i] == '/') {
            ++depth;
            if (++separators == kShownNames) {
                cut = i;
            }
        }
    }
    std::string shown = utf8_lossy(root);
    if (cut != std::string::npos) {
        shown += "/…" + utf8_lossy(relative.substr(cut));
    } else if (!relative.empty()) {
        shown += "/" + utf8_lossy(relative);
    }
    return Error{
        ErrorKind::other,
        shown + " is nested too deeply (" + std::to_string(depth) + " folders down): " + error.text,
        error.os_code};
}

}  // namespace vt::transfer
