// The desktop application for the update tests: the real program, with the feed, its key,
// its certificate authority and its own version read from "update-test.json" in its
// installation folder, so that a test can publish a newer installation of it. It appends
// "<version> <program path>" to the file named there at every start. Built for the tests
// only; never installed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app_main.h"
#include "config/app_config.h"
#include "platform/json.h"
#include "platform/linux/linux_platform.h"

namespace {

std::filesystem::path own_path() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

}  // namespace

int main() {
    const std::filesystem::path program = own_path();
    std::ifstream file(program.parent_path().parent_path() / "update-test.json");
    vt::Json settings = vt::Json::parse(file, nullptr, false);
    if (settings.is_discarded() || !settings.is_object()) {
        std::fprintf(stderr, "update test program: no update-test.json beside bin/\n");
        return 2;
    }
    {
        std::ofstream marker(settings.at("marker").get<std::string>(), std::ios::app);
        marker << settings.at("version").get<std::string>() << " " << program.string() << " "
               << ::getpid() << "\n";
    }
    auto adjust = [&](vt::AppConfiguration& configuration) {
        configuration.version = settings.at("version").get<std::string>();
        configuration.plugin_sections["distribution"] = vt::Json{{"updates", "signed-feed"}};
        configuration.plugin_sections["updater"] =
            vt::Json{{"endpoints", vt::Json::array({settings.at("endpoint")})},
                     {"pubkey", settings.at("pubkey")}};
    };
    return vt::run_app(
        [&](const vt::AppConfiguration& configuration) {
            vt::LinuxOptions options;
            options.identifier = configuration.identifier;
            options.product_name = configuration.product_name;
            options.update_ca_file = settings.at("ca_file").get<std::string>();
            auto services = vt::make_linux_platform(options);
            if (!services) {
                std::fprintf(stderr, "error building Vantorelk: %s\n",
                             services.error().text.c_str());
                std::exit(101);
            }
            return std::move(*services);
        },
        {}, adjust);
}
