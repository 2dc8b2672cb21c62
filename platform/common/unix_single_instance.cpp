/*
 * Keeps one running instance per user. start finds a private folder and takes a non-blocking
 * exclusive flock on a lock file in it. If the lock is free, this launch becomes the primary and
 * listens on a Unix-domain socket beside the lock. If the lock is held, this launch sends its
 * arguments and working folder to the holder as JSON and ends handed over. The primary's listener
 * thread polls a stop pipe, the socket and a few peers at once, and passes each finished message
 * to deliver, which queues the callback through the app's tasks. stop wakes and joins that thread
 * before it removes the socket and releases the lock.
 */
#include "platform/common/unix_single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/app.h"
#include "platform/common/json_parse.h"
#include "platform/common/os_error.h"
#include "platform/common/private_folder.h"
#include "platform/common/report.h"
#include "platform/json.h"

namespace vt {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockFileName = "instance.lock";
constexpr const char* kSocketFileName = "instance.sock";
// 1 << 20 is 1,048,576 bytes; read_available fails a peer as soon as its gathered text grows past
// this.
constexpr size_t kMaxMessageBytes = 1 << 20;
// Later launches received side by side; each is dropped at its deadline.
constexpr size_t kMaxPeersAtOnce = 8;

// /proc/self/cmdline ends each argument with a NUL, so splitting at each NUL gives the arguments:
// "app\0-x\0" gives start 0 and end 3, then start 4 and end 6, then start 7 ends the loop, so
// {"app", "-x"}. An unreadable or empty file gives an empty list.
std::vector<std::string> own_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<std::string> args;
    std::string all = text.str();
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        // A last piece without a trailing NUL is still taken whole.
        if (end == std::string::npos) {
            end = all.size();
        }
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string own_cwd() {
    std::error_code error;
    auto cwd = fs::current_path(error);
    // An empty text stands for a working folder that cannot be read, for example one that was
    // removed.
    return error ? std::string() : cwd.string();
}

std::optional<sockaddr_un> socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zero-filled address supplies the terminating NUL only if the path is shorter than
    // sun_path, so a path that fills it is refused; callers then retry through the shorter
    // /proc/self/fd form.
    if (path.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    path.copy(address.sun_path, path.size());
    return address;
}

bool peer_is_same_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // SO_PEERCRED gives the credentials of the process at the other end; a failed query counts as
    // another user, so the connection is refused.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return false;
    }
    return credentials.uid == geteuid();
}

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // send may take only part of the data, so the loop advances by what was written;
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE.
        ssize_t written = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

UnixSingleInstanceGuard::UnixSingleInstanceGuard(UnixSingleInstanceOptions options)
    : options_(std::move(options)) {}

UnixSingleInstanceGuard::~UnixSingleInstanceGuard() {
    stop();
}

Result<fs::path> UnixSingleInstanceGuard::folder_location() {
    // A non-empty runtime folder gives <runtime_dir>/<identifier>; otherwise the data_dir callback
    // decides, and without that callback start fails outright with not_found.
    if (options_.runtime_dir && !options_.runtime_dir->empty()) {
        return *options_.runtime_dir / options_.identifier;
    }
    if (!options_.data_dir) {
        return fail(ErrorKind::not_found, "the application data folder could not be determined");
    }
    return options_.data_dir();
}

Status UnixSingleInstanceGuard::prepare_folder(const fs::path& folder) {
    if (auto created = create_private_folders(folder); !created) {
        return fail(with_context(created.error(), "could not create " + folder.string()));
    }
    struct stat status {};
    // lstat rather than stat, so a symbolic link in the folder's place fails the S_ISDIR test
    // instead of being followed.
    if (::lstat(folder.c_str(), &status) != 0) {
        return fail(with_context(os_error(errno), "could not inspect " + folder.string()));
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid()) {
        return fail(
            Error(ErrorKind::permission_denied, folder.string() + " is not a folder of this user"));
    }
    // Nobody else may reach the lock or the socket.
    if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return fail(with_context(os_error(errno), "could not protect " + folder.string()));
    }
    return {};
}

Result<InstanceRole> UnixSingleInstanceGuard::start(App& app,
                                                    SecondInstanceCallback on_second_launch) {
    auto folder = folder_location();
    if (!folder) {
        return fail(folder.error());
    }
    // The guard's own failures do not stop the start: this launch goes on as the primary,
    // without receiving later launches, and says why in one line.
    auto without_listening = [](const std::string& reason) {
        report_line("Later launches will not be handed over to this one: " + reason);
        return InstanceRole::primary;
    };
    auto prepared = prepare_folder(*folder);
    const bool in_runtime_dir = options_.runtime_dir && !options_.runtime_dir->empty();
    // Only a permission_denied refusal of the runtime folder, with a data_dir callback present,
    // leads to the data folder; if that folder fails too, the runtime folder's error is the one
    // reported.
    if (!prepared && prepared.error().kind == ErrorKind::permission_denied && in_runtime_dir &&
        options_.data_dir) {
        // Refused in the runtime folder (another user's folder of this name there, when it is
        // shared): the data folder serves, as without a runtime folder, so that launches
        // still find each other.
        if (auto data = options_.data_dir(); data && prepare_folder(*data)) {
            folder = std::move(data);
            prepared = {};
        }
    }
    if (!prepared) {
        return without_listening(prepared.error().text);
    }
    fs::path lock_path = *folder / kLockFileName;
    // O_NOFOLLOW makes open fail on a symbolic link at the lock path; O_CLOEXEC keeps child
    // processes from inheriting the descriptor and with it the lock.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        // Another user's file (left by a run under sudo), or a folder in its place.
        return without_listening("could not open " + lock_path.string() + ": " +
                                 os_error_text(errno));
    }
    int locked;
    do {
        // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; an
        // interrupted call is retried.
        locked = ::flock(lock_fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // errno is saved first because close may overwrite it.
        int errnum = errno;
        ::close(lock_fd);
        if (errnum != EWOULDBLOCK) {
            return without_listening("could not lock " + lock_path.string() + ": " +
                                     os_error_text(errnum));
        }
        // This launch never keeps the lock; its descriptor is already closed before handing over.
        hand_over(*folder);
        return InstanceRole::handed_over;
    }

    std::lock_guard lock(mutex_);
    // lock_fd_ stays open for the primary's whole run, since closing it releases the flock; the
    // fields are set under mutex_ because stop reads them under the same mutex.
    lock_fd_ = lock_fd;
    app_ = &app;
    callback_ = std::move(on_second_launch);
    // A failure inside listen_on still leaves this launch the primary; listening() then reports
    // false.
    listen_on(*folder);
    return InstanceRole::primary;
}

void UnixSingleInstanceGuard::hand_over(const fs::path& folder) {
    // The lock proves another instance runs; when its socket cannot be reached within
    // the patience, this launch still ends handed over (it must not start a second one).
    auto address = socket_address((folder / kSocketFileName).string());
    int folder_fd = -1;
    if (!address) {
        // The O_PATH descriptor makes a shorter path to the same socket: descriptor 5 gives
        // "/proc/self/fd/5/instance.sock".
        folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        address =
            socket_address("/proc/self/fd/" + std::to_string(folder_fd) + "/" + kSocketFileName);
    }
    if (!address) {
        return;
    }
    // The primary takes the lock before it binds its socket, so a refused connect is retried every
    // 20 ms; the default 2 s patience allows about 100 tries.
    auto give_up_at = std::chrono::steady_clock::now() + options_.connect_patience;
    int fd = -1;
    while (true) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 &&
            ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            break;
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        if (std::chrono::steady_clock::now() >= give_up_at) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (folder_fd >= 0) {
        ::close(folder_fd);
    }
    if (fd < 0) {
        return;
    }
    // This launch's arguments go only to a socket owned by the same user; otherwise the connection
    // is closed unused.
    if (peer_is_same_user(fd)) {
        Json message = {
            {"args", options_.launch_args ? *options_.launch_args : own_command_line()},
            {"cwd", options_.launch_cwd ? *options_.launch_cwd : own_cwd()},
        };
        // The replace handler turns invalid UTF-8 in an argument into U+FFFD instead of throwing;
        // shutting down the write side gives the primary end-of-file, which read_available takes
        // as the message's end.
        write_all(fd, message.dump(-1, ' ', false, Json::error_handler_t::replace));
        ::shutdown(fd, SHUT_WR);
    }
    ::close(fd);
}

void UnixSingleInstanceGuard::listen_on(const fs::path& folder) {
    // Any failure here leaves the primary running without receiving later launches.
    socket_path_ = folder / kSocketFileName;
    auto address = socket_address(socket_path_.string());
    if (!address) {
        folder_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd_ < 0) {
            return;
        }
        address =
            socket_address("/proc/self/fd/" + std::to_string(folder_fd_) + "/" + kSocketFileName);
        if (!address) {
            return;
        }
    }
    // We hold the lock, so a socket file left here belongs to an instance that is gone.
    ::unlink(address->sun_path);
    // Non-blocking, so accept_peers gets EAGAIN once the backlog is empty instead of stalling the
    // listener thread.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // Up to 16 pending connections wait in the backlog; on any failure the socket is closed and
    // listen_fd_ stays -1.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(fd, 16) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        ::close(fd);
        return;
    }
    // The path actually bound is kept for stop to unlink; in its /proc/self/fd form it resolves
    // only while folder_fd_ stays open.
    socket_address_ = address->sun_path;
    listen_fd_ = fd;
    // The thread starts last, because listen_loop reads listen_fd_ and stop_pipe_.
    listener_ = std::thread([this] { listen_loop(); });
}

// A connection being read: its non-blocking descriptor, the moment it is dropped (accept time plus
// receive_deadline) and the bytes gathered so far.
struct UnixSingleInstanceGuard::Peer {
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    std::string text;
};

namespace {

enum class Reading { more, complete, failed };

// Takes what the peer has sent so far without waiting; complete at its end of sending.
Reading read_available(int fd, std::string& text) {
    char buffer[8192];
    while (true) {
        // MSG_DONTWAIT keeps one peer's read from blocking the others.
        ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
            if (text.size() > kMaxMessageBytes) {
                return Reading::failed;
            }
            continue;
        }
        if (got == 0) {
            // Zero bytes means the sender shut down writing or closed, so the gathered text is
            // whole.
            return Reading::complete;
        }
        if (errno == EINTR) {
            continue;
        }
        // EAGAIN means everything sent so far has been taken; any other error drops the peer.
        return errno == EAGAIN || errno == EWOULDBLOCK ? Reading::more : Reading::failed;
    }
}

}  // namespace

void UnixSingleInstanceGuard::listen_loop() {
    pthread_setname_np(pthread_self(), "vt-instance");
    std::vector<Peer> peers;
    std::vector<pollfd> watched;
    while (true) {
        // A peer past its deadline is dropped, however steadily it still sends.
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(peers, [&](const Peer& peer) {
            if (peer.deadline > now) {
                return false;
            }
            ::close(peer.fd);
            return true;
        });
        watched.clear();
        // Slot 0 is the stop pipe and slot 1 the listener; peer i sits at slot i + 2, which the
        // loop below relies on.
        watched.push_back({stop_pipe_[0], POLLIN, 0});
        // With every place taken, later launches wait in the socket's backlog until the
        // next deadline frees one.
        watched.push_back({peers.size() < kMaxPeersAtOnce ? listen_fd_ : -1, POLLIN, 0});
        int timeout_ms = -1;
        for (const Peer& peer : peers) {
            watched.push_back({peer.fd, POLLIN, 0});
            // Rounding up keeps poll from waking just before a deadline and spinning: 1.2 ms left
            // gives 2 ms. With no peers the timeout stays -1 and poll waits without limit.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(peer.deadline - now);
            timeout_ms = timeout_ms < 0 ? static_cast<int>(left.count())
                                        : std::min(timeout_ms, static_cast<int>(left.count()));
        }
        if (::poll(watched.data(), watched.size(), timeout_ms) < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Any poll failure other than an interrupt ends the loop.
            break;
        }
        if (watched[0].revents != 0) {
            // Any event on the stop pipe, including a hang-up, ends the loop.
            break;
        }
        // Walking backwards lets peers[index] be erased without shifting peers still to be
        // visited, so index + 2 keeps matching watched.
        for (size_t index = peers.size(); index-- > 0;) {
            if (watched[index + 2].revents == 0) {
                continue;
            }
            Reading state = read_available(peers[index].fd, peers[index].text);
            if (state == Reading::more) {
                continue;
            }
            // A failed read, including an over-long message, closes the peer without delivering
            // anything.
            if (state == Reading::complete) {
                deliver(peers[index].text);
            }
            ::close(peers[index].fd);
            peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(index));
        }
        // New peers are accepted only after the others are handled, so none of them is indexed
        // against this round's watched entries.
        if (watched[1].revents != 0) {
            accept_peers(peers);
        }
    }
    for (const Peer& peer : peers) {
        ::close(peer.fd);
    }
}

void UnixSingleInstanceGuard::accept_peers(std::vector<Peer>& peers) {
    // Accepting stops at the cap or when the backlog is empty; an aborted connection or an
    // interrupt just moves on to the next.
    while (peers.size() < kMaxPeersAtOnce) {
        int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;  // none left, or out of descriptors until a peer goes
        }
        // Another user's connection is closed at once and takes no place.
        if (!peer_is_same_user(connection)) {
            ::close(connection);
            continue;
        }
        peers.push_back(
            {connection, std::chrono::steady_clock::now() + options_.receive_deadline, {}});
    }
}

void UnixSingleInstanceGuard::deliver(const std::string& text) {
    auto parsed = parse_json_limited(text);
    // A message counts only as an object whose "args" is an array of texts and whose "cwd" is a
    // text; anything else is dropped without a word.
    if (!parsed || !parsed->is_object()) {
        return;
    }
    const Json& message = *parsed;
    auto args_field = message.find("args");
    auto cwd_field = message.find("cwd");
    if (args_field == message.end() || !args_field->is_array() || cwd_field == message.end() ||
        !cwd_field->is_string()) {
        return;
    }
    std::vector<std::string> args;
    for (const auto& arg : *args_field) {
        if (!arg.is_string()) {
            return;
        }
        args.push_back(arg.get<std::string>());
    }
    std::string cwd = cwd_field->get<std::string>();
    App* app = app_;
    auto callback = callback_;
    if (app == nullptr || !callback) {
        return;
    }
    // The callback goes to app->tasks().spawn instead of running on the listener thread, with the
    // arguments and folder moved into the task.
    app->tasks().spawn([app, callback, args = std::move(args), cwd = std::move(cwd)]() mutable {
        callback(*app, std::move(args), std::move(cwd));
    });
}

void UnixSingleInstanceGuard::stop() {
    std::lock_guard lock(mutex_);
    if (listener_.joinable()) {
        char wake = 1;
        // One byte on the pipe wakes poll; the thread is joined before any descriptor it polls is
        // closed.
        while (::write(stop_pipe_[1], &wake, 1) < 0 && errno == EINTR) {
        }
        listener_.join();
    }
    // listen_fd_ is below zero when listening failed or stop already ran, so the socket file is
    // unlinked only by the primary that bound it.
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        // Still under the lock, so no newer primary owns this name yet.
        ::unlink(socket_address_.c_str());
    }
    for (int& fd : stop_pipe_) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (folder_fd_ >= 0) {
        ::close(folder_fd_);
        folder_fd_ = -1;
    }
    // The lock goes last, so a new primary can take over only after the old socket is gone; each
    // descriptor is reset to -1, so a second stop does nothing.
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
}

bool UnixSingleInstanceGuard::listening() {
    std::lock_guard lock(mutex_);
    return listen_fd_ >= 0;
}

}  // namespace vt
