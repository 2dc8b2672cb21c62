/*
 * Loads web/protocol.json once, from the build-time path VT_PAGE_PROTOCOL_PATH, and serves its
 * command lists and its event and setting entries from that cached parse. It also checks a JSON
 * value against the contract's type notation. Each accessor goes through protocol(), so the first
 * caller pays for the parse. A lookup that misses fails the test without stopping it.
 */
#include "tests/support/page_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vt::testing {
namespace {

const Json& protocol() {
    // A function-local static: if parsing throws, it stays unset and the next call tries again.
    static const Json whole = [] {
        std::ifstream in(VT_PAGE_PROTOCOL_PATH);
        if (!in) {
            throw std::runtime_error("cannot read " VT_PAGE_PROTOCOL_PATH);
        }
        return Json::parse(in);
    }();
    return whole;
}

// Linear search; where two entries share a name, the first one wins.
const Json& entry_named(const char* list, const char* member, const std::string& name) {
    for (const Json& entry : protocol().at(list)) {
        if (entry.at(member) == name) {
            return entry;
        }
    }
    // ADD_FAILURE is non-fatal: the caller gets a reference to a static empty object that outlives
    // the call, and the test goes on already marked failed.
    ADD_FAILURE() << "web/protocol.json has no " << list << " entry " << name;
    static const Json none = Json::object();
    return none;
}

// Plain scalars are matched first, then "string[]" and "settings" override that result; an unknown
// type name never fits and yields "not <type>: ...".
std::string scalar_mismatch(const Json& value, const std::string& type) {
    bool fits = (type == "string" && value.is_string()) ||
                (type == "number" && value.is_number()) ||
                (type == "boolean" && value.is_boolean());
    if (type == "string[]") {
        fits = value.is_array() && std::all_of(value.begin(), value.end(),
                                               [](const Json& item) { return item.is_string(); });
    } else if (type == "settings") {
        // A non-object settings value leaves fits false, and the loop then reports nothing, so the
        // result is "not settings: ...".
        fits = value.is_object();
        for (const Json& setting : protocol().at("settings")) {
            const std::string key = setting.at("key");
            // Every key of the contract's settings list must be present with its declared type;
            // the first bad key is reported, and keys beyond the list are not checked.
            if (fits &&
                !(value.contains(key) && scalar_mismatch(value[key], setting.at("type")).empty())) {
                return "settings member " + key + ": " + value.dump();
            }
        }
    }
    return fits ? "" : "not " + type + ": " + value.dump();
}

std::vector<ProtocolCommand> read_list(const char* kind) {
    const Json& whole = protocol();
    std::vector<ProtocolCommand> commands;
    for (const auto& entry : whole.at(kind)) {
        // "command" is required (at throws); "windows" and "page" stay empty when absent.
        ProtocolCommand command{entry.at("command").get<std::string>(), {}, {}};
        if (entry.contains("windows")) {
            command.windows = entry["windows"].get<std::vector<std::string>>();
        }
        if (entry.contains("page")) {
            command.page = entry["page"].get<std::string>();
        }
        commands.push_back(std::move(command));
    }
    return commands;
}

}  // namespace

const Json& protocol_events() {
    return protocol().at("events");
}

const Json& protocol_settings() {
    return protocol().at("settings");
}

const Json& protocol_event(const std::string& name) {
    return entry_named("events", "event", name);
}

const Json& protocol_setting(const std::string& key) {
    return entry_named("settings", "key", key);
}

// Walks an object type recursively. Each member the type names must be present and fit, then any
// member the type lacks is rejected. For example, {"a":{"b":"x"}} against {"a":{"b":"number"}}
// gives "a: not number: \"x\"".
std::string payload_mismatch(const Json& value, const Json& type, bool nullable) {
    if (value.is_null() && (nullable || type.is_null())) {
        return "";
    }
    if (type.is_null()) {
        return "not null: " + value.dump();
    }
    if (type.is_string()) {
        return scalar_mismatch(value, type.get<std::string>());
    }
    if (!value.is_object()) {
        return "not an object: " + value.dump();
    }
    for (const auto& [member, inner] : type.items()) {
        if (!value.contains(member)) {
            return "no member " + member + " in " + value.dump();
        }
        // Inner members are checked with nullable false, so a null member passes only where its
        // type is null.
        if (auto inside = payload_mismatch(value[member], inner); !inside.empty()) {
            return member + ": " + inside;
        }
    }
    for (const auto& [member, inner] : value.items()) {
        if (!type.contains(member)) {
            return "member " + member + " is not in the contract";
        }
    }
    return "";
}

std::filesystem::path source_root() {
    return VT_SOURCE_ROOT;
}

// The "platform" entries followed by the "listening" ones, built once.
const std::vector<ProtocolCommand>& protocol_platform_commands() {
    static const auto commands = [] {
        auto all = read_list("platform");
        for (ProtocolCommand& command : read_list("listening")) {
            all.push_back(std::move(command));
        }
        return all;
    }();
    return commands;
}

const std::vector<ProtocolCommand>& protocol_application_commands() {
    static const auto commands = read_list("application");
    return commands;
}

const std::vector<std::string>& page_platform_commands() {
    // Only the "platform" list, without the "listening" entries that protocol_platform_commands
    // adds.
    static const auto names = [] {
        std::vector<std::string> names;
        for (const ProtocolCommand& command : read_list("platform")) {
            names.push_back(command.command);
        }
        return names;
    }();
    return names;
}

}  // namespace vt::testing
