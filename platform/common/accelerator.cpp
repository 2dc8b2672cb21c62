/*
 * Turns shortcut text such as "CmdOrCtrl+Shift+K" into an Accelerator, writes one back as
 * canonical text, rewrites raw shortcut text for display, and maps a canonical key to a keysym
 * name. Parsing splits on '+' and requires modifiers first, each at most once, then exactly one
 * key; each refusal quotes the text and the offending part. Keys are stored under canonical names,
 * and format_accelerator writes modifiers in the fixed order Super, Ctrl, Alt, Shift before the
 * key, so parsing and formatting normalise spelling and order.
 */
#include "platform/common/accelerator.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace vt {

namespace {

// The four Accelerator flags a modifier name can set; flag_of maps each one to its field.
enum class Modifier { super, ctrl, alt, shift };

struct NamedModifier {
    std::string_view name;
    Modifier modifier;
};

// "CmdOrCtrl" and its spellings mean Control here; the command key is Super.
constexpr NamedModifier kModifiers[] = {
    {"super", Modifier::super},
    {"cmd", Modifier::super},
    {"command", Modifier::super},
    {"ctrl", Modifier::ctrl},
    {"control", Modifier::ctrl},
    {"cmdorctrl", Modifier::ctrl},
    {"commandorcontrol", Modifier::ctrl},
    {"commandorctrl", Modifier::ctrl},
    {"cmdorcontrol", Modifier::ctrl},
    {"alt", Modifier::alt},
    {"option", Modifier::alt},
    {"shift", Modifier::shift},
};

// `name` is compared with the lowered part; `canonical` is what the Accelerator stores and
// formatting writes.
struct NamedKey {
    std::string_view name;  // lower case
    std::string_view canonical;
};

// Several spellings share one canonical name, so "ArrowUp" and "up" both parse to "Up".
constexpr NamedKey kNamedKeys[] = {
    {"space", "Space"},    {"up", "Up"},          {"down", "Down"},
    {"left", "Left"},      {"right", "Right"},    {"arrowup", "Up"},
    {"arrowdown", "Down"}, {"arrowleft", "Left"}, {"arrowright", "Right"},
    {"enter", "Enter"},    {"return", "Enter"},   {"tab", "Tab"},
    {"escape", "Escape"},  {"esc", "Escape"},     {"backspace", "Backspace"},
    {"delete", "Delete"},  {"insert", "Insert"},  {"home", "Home"},
    {"end", "End"},        {"pageup", "PageUp"},  {"pagedown", "PageDown"},
};

// Higher numbers are refused, so "F24" parses and "F25" does not.
constexpr int kHighestFunctionKey = 24;

// Only ASCII capitals are lowered; any other byte stays as it is and then matches no table entry.
std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Matching the lowered part makes names case-insensitive: "CTRL", "Control" and "CmdOrCtrl" all
// give ctrl.
std::optional<Modifier> modifier_named(std::string_view part) {
    std::string name = lower(part);
    for (const auto& entry : kModifiers) {
        if (entry.name == name) {
            return entry.modifier;
        }
    }
    return std::nullopt;
}

std::optional<std::string> key_named(std::string_view part) {
    std::string name = lower(part);
    // A single letter or digit is its own key: "a" becomes "A" and "5" stays "5".
    if (name.size() == 1 &&
        ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9'))) {
        return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))));
    }
    // "F" and one or two digits, without a leading zero.
    if ((name.size() == 2 || name.size() == 3) && name[0] == 'f' && name[1] != '0' &&
        std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // At most two digits reach stoi; "f25" gets here and is refused, while "f0" and "f05"
        // failed the leading-zero test and fall through to the table, where they match nothing.
        int number = std::stoi(name.substr(1));
        if (number >= 1 && number <= kHighestFunctionKey) {
            return "F" + std::to_string(number);
        }
        return std::nullopt;
    }
    for (const auto& entry : kNamedKeys) {
        if (entry.name == name) {
            return std::string(entry.canonical);
        }
    }
    return std::nullopt;
}

// A reference lets the caller test and set a flag in one step; shift reaches the final return,
// which also gives every path a result.
bool& flag_of(Accelerator& accelerator, Modifier modifier) {
    switch (modifier) {
        case Modifier::super:
            return accelerator.super;
        case Modifier::ctrl:
            return accelerator.ctrl;
        case Modifier::alt:
            return accelerator.alt;
        case Modifier::shift:
            break;
    }
    return accelerator.shift;
}

// Empty parts are kept: "Ctrl++A" gives "Ctrl", "" and "A", so the caller can refuse them.
std::vector<std::string_view> split_on_plus(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t plus = text.find('+', start);
        if (plus == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, plus - start));
        start = plus + 1;
    }
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
    auto refuse = [&](std::string reason) {
        return fail(ErrorKind::invalid_input, "invalid shortcut " + quoted(text) + ": " + reason);
    };
    // Empty or whitespace-only text gets a message without the quoted text.
    if (text.find_first_not_of(" \t") == std::string_view::npos) {
        return fail(ErrorKind::invalid_input, "invalid shortcut: the text is empty");
    }

    Accelerator accelerator;
    std::optional<std::string_view> key_part;
    // For example "shift+cmd+a": "shift" sets shift, "cmd" sets super, and "a" becomes the key
    // "A".
    for (std::string_view part : split_on_plus(text)) {
        if (part.empty()) {
            return refuse("it has an empty part (two \"+\" in a row, or one at an end)");
        }
        if (part.find_first_of(" \t") != std::string_view::npos) {
            return refuse(quoted(part) + " contains a space");
        }
        if (auto modifier = modifier_named(part)) {
            if (key_part) {
                return refuse("the modifier " + quoted(part) + " comes after the key " +
                              quoted(*key_part) + "; modifiers come first");
            }
            // "cmd" and "super" set the same flag, so "Cmd+Super+A" is refused as a modifier given
            // twice.
            bool& flag = flag_of(accelerator, *modifier);
            if (flag) {
                return refuse("the modifier " + quoted(part) + " is given twice");
            }
            flag = true;
            continue;
        }
        auto key = key_named(part);
        if (!key) {
            return refuse(quoted(part) + " is not a known key or modifier");
        }
        if (key_part) {
            return refuse("it names two keys, " + quoted(*key_part) + " and " + quoted(part) +
                          "; only one key may follow the modifiers");
        }
        // key_part keeps the spelling as written for messages, while accelerator.key holds the
        // canonical name.
        key_part = part;
        accelerator.key = std::move(*key);
    }
    // Text of modifiers only, such as "Ctrl+Shift", ends here.
    if (!key_part) {
        return refuse("it has no key after the modifiers");
    }
    return accelerator;
}

std::string format_accelerator(const Accelerator& accelerator) {
    std::string text;
    auto add = [&](std::string_view part) {
        if (!text.empty()) {
            text += '+';
        }
        text += part;
    };
    // The order here is fixed, so "shift+ctrl+esc" parses and formats as "Ctrl+Shift+Escape".
    if (accelerator.super) {
        add("Super");
    }
    if (accelerator.ctrl) {
        add("Ctrl");
    }
    if (accelerator.alt) {
        add("Alt");
    }
    if (accelerator.shift) {
        add("Shift");
    }
    add(accelerator.key);
    return text;
}

namespace {

bool is_word_character(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Works on raw text without parsing it: each CommandOrControl spelling becomes "Ctrl" wherever it
// appears, ignoring case, and "Super" becomes "Win" only as a whole word; every other byte is
// copied. For example "cmdorctrl+Super+K" gives "Ctrl+Win+K".
std::string accelerator_display_text(std::string_view accelerator) {
    // Longest names first, as the page's pattern tries them.
    constexpr std::string_view kCommandOrControl[] = {"CommandOrControl", "CommandOrCtrl",
                                                      "CmdOrControl", "CmdOrCtrl"};
    std::string text;
    std::size_t at = 0;
    while (at < accelerator.size()) {
        std::string_view rest = accelerator.substr(at);
        bool replaced = false;
        for (std::string_view name : kCommandOrControl) {
            if (starts_with_ignoring_case(rest, name)) {
                text += "Ctrl";
                at += name.size();
                replaced = true;
                break;
            }
        }
        if (replaced) {
            continue;
        }
        // A word boundary is judged by the byte before and the byte five after, so "Super+K" is
        // rewritten and "SuperK" or "xSuper" is not.
        const bool word_start = at == 0 || !is_word_character(accelerator[at - 1]);
        const bool word_end = rest.size() == 5 || (rest.size() > 5 && !is_word_character(rest[5]));
        if (word_start && word_end && starts_with_ignoring_case(rest, "Super")) {
            text += "Win";
            at += 5;
            continue;
        }
        text += accelerator[at];
        ++at;
    }
    return text;
}

// Capital letters are lowered, five names are renamed, and every other key, such as "F5", "Up" or
// a digit, is returned unchanged.
std::string keysym_name(const std::string& key) {
    if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') {
        return std::string(1, static_cast<char>(key[0] - 'A' + 'a'));
    }
    static const std::pair<const char*, const char*> names[] = {
        {"Space", "space"},  {"Enter", "Return"},  {"Backspace", "BackSpace"},
        {"PageUp", "Prior"}, {"PageDown", "Next"},
    };
    for (auto [name, keysym] : names) {
        if (key == name) {
            return keysym;
        }
    }
    return key;
}

}  // namespace vt
