#include "tests/support/page_protocol.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vt::testing {
namespace {

std::vector<ProtocolCommand> read_list(const char* kind) {
    std::ifstream in(VT_PAGE_PROTOCOL_PATH);
    if (!in) {
        throw std::runtime_error("cannot read " VT_PAGE_PROTOCOL_PATH);
    }
    const auto protocol = nlohmann::json::parse(in);
    std::vector<ProtocolCommand> commands;
    for (const auto& entry : protocol.at(kind)) {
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
