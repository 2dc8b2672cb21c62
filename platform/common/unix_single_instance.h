#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/services.h"

namespace vt {

struct UnixSingleInstanceOptions {
    std::string identifier;
    // $XDG_RUNTIME_DIR; the endpoint folder is <runtime_dir>/<identifier>. When absent
    // or empty, the endpoint lives in the application data folder.
    std::optional<std::filesystem::path> runtime_dir;
    std::function<Result<std::filesystem::path>()> data_dir;
    // This launch's arguments and working folder as handed over; read from
    // /proc/self/cmdline and getcwd when absent.
    std::optional<std::vector<std::string>> launch_args;
    std::optional<std::string> launch_cwd;
    // How long a second launch keeps trying to reach a primary that holds the lock but
    // is not listening yet.
    std::chrono::milliseconds connect_patience = std::chrono::seconds(2);
    // How long the primary gives one later launch, from its connection to its last byte.
    std::chrono::milliseconds receive_deadline = std::chrono::seconds(2);
};

// One instance per user: the primary holds an flock on "instance.lock" and listens on
// the Unix-domain socket "instance.sock" in a 0700 folder. A later launch finds the
// lock taken, sends its arguments and working folder as one JSON object and ends
// handed over. Connections from other users are dropped; a few launches are received
// side by side, each within its own deadline, so a slow one holds up no other for long.
class UnixSingleInstanceGuard : public SingleInstanceGuard {
  public:
    explicit UnixSingleInstanceGuard(UnixSingleInstanceOptions options);
    ~UnixSingleInstanceGuard() override;
    UnixSingleInstanceGuard(const UnixSingleInstanceGuard&) = delete;
    UnixSingleInstanceGuard& operator=(const UnixSingleInstanceGuard&) = delete;

    Result<InstanceRole> start(App& app, SecondInstanceCallback on_second_launch) override;
    void stop() override;

    // True while the primary receives later launches (false when listening failed).
    bool listening();

  private:
    struct Peer;  // a later launch being received

    Result<std::filesystem::path> folder_location();
    Status prepare_folder(const std::filesystem::path& folder);
    void hand_over(const std::filesystem::path& folder);
    void listen_on(const std::filesystem::path& folder);
    void listen_loop();
    void accept_peers(std::vector<Peer>& peers);
    void deliver(const std::string& text);

    UnixSingleInstanceOptions options_;
    std::mutex mutex_;
    int lock_fd_ = -1;
    int folder_fd_ = -1;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::string socket_address_;
    std::filesystem::path socket_path_;
    std::thread listener_;
    App* app_ = nullptr;
    SecondInstanceCallback callback_;
};

}  // namespace vt
