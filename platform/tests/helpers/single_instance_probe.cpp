// A launch of a program guarded by UnixSingleInstanceGuard, for the tests.
// Usage: single_instance_probe <runtime-dir or ""> <data-dir> [args...]
// Handed over: exits 0 at once. Primary: prints "primary", creates <data-dir>/started,
// prints one JSON line per later launch, and exits 0 when its standard input ends.
// An error: prints it on standard error and exits 2.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "platform/app.h"
#include "platform/common/thread_task_runtime.h"
#include "platform/common/unix_single_instance.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RUNTIME_DIR DATA_DIR [ARGS...]\n", argv[0]);
        return 64;
    }
    std::string runtime_dir = argv[1];
    std::filesystem::path data_dir = argv[2];

    vt::UnixSingleInstanceOptions options;
    options.identifier = "com.vantorelk.probe";
    if (!runtime_dir.empty()) {
        options.runtime_dir = runtime_dir;
    }
    options.data_dir = [data_dir]() -> vt::Result<std::filesystem::path> { return data_dir; };
    options.connect_patience = std::chrono::milliseconds(500);
    vt::UnixSingleInstanceGuard guard(options);

    vt::PlatformServices services;
    services.tasks = std::make_shared<vt::ThreadTaskRuntime>(2);
    vt::App app(services, nullptr);
    std::mutex output;
    auto role =
        guard.start(app, [&output](vt::App&, std::vector<std::string> args, std::string cwd) {
            std::lock_guard lock(output);
            std::cout << vt::Json{{"args", args}, {"cwd", cwd}}.dump() << std::endl;
        });
    if (!role) {
        std::fprintf(stderr, "%s\n", role.error().text.c_str());
        return 2;
    }
    if (*role == vt::InstanceRole::handed_over) {
        return 0;
    }
    std::ofstream(data_dir / "started") << "primary\n";
    {
        std::lock_guard lock(output);
        std::cout << "primary" << std::endl;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    guard.stop();
    return 0;
}
