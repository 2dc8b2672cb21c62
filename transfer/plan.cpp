#include "transfer/plan.h"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <map>
#include <numeric>
#include <optional>
#include <ranges>
#include <set>
#include <utility>

#include "transfer/durable.h"
#include "transfer/paths.h"

namespace vt::transfer {

RetainedHandle::RetainedHandle(RetainedHandle&& other) noexcept
    : env_(other.env_), fd_(other.fd_), device_(other.device_), inode_(other.inode_) {
    other.fd_ = -1;
}

RetainedHandle& RetainedHandle::operator=(RetainedHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            (void)env_->close(fd_);
        }
        env_ = other.env_;
        fd_ = other.fd_;
        device_ = other.device_;
        inode_ = other.inode_;
        other.fd_ = -1;
    }
    return *this;
}

RetainedHandle::~RetainedHandle() {
    if (fd_ >= 0) {
        (void)env_->close(fd_);
    }
}

Error source_changed_error(const std::string& path, const std::string& reason) {
    return Error(ErrorKind::other, "source changed while the transfer was running (" +
                                       utf8_lossy(path) + "): " + reason);
}

Error source_changed_error(const std::string& path, const Error& reason) {
    return source_changed_error(path, reason.text);
}

Status verify_destination(Env& env, const PlannedSource& item) {
    auto folder = parent_of(item.target);
    if (!item.destination || !folder) {
        return {};
    }
    auto now = env.status(*folder, true);
    if (!now) {
        return fail(ErrorKind::other, "destination changed while the transfer was running (" +
                                          utf8_lossy(*folder) + "): " + now.error().text);
    }
    if (now->device != item.destination->device() || now->inode != item.destination->inode()) {
        return fail(ErrorKind::other, "destination changed while the transfer was running (" +
                                          utf8_lossy(*folder) +
                                          "): it is no longer the folder that was planned");
    }
    return {};
}

TargetPlace target_place(const PlannedSource& item) {
    auto name = file_name_of(item.target);
    if (!item.destination || !name) {
        return {AT_FDCWD, item.target};
    }
    return {item.destination->fd(), *name};
}

Status verify_identity(Env& env, int64_t device, uint64_t inode, const std::string& path) {
    auto fd = env.open(path, kReadOnlyItemFlags);
    if (!fd) {
        return fail(source_changed_error(path, fd.error()));
    }
    auto status = env.status_of(*fd);
    (void)env.close(*fd);
    if (!status) {
        return fail(source_changed_error(path, status.error()));
    }
    if (status->device != device || status->inode != inode) {
        return fail(source_changed_error(path, "filesystem identity differs"));
    }
    return {};
}

namespace {

constexpr uint64_t kDescriptorsKeptFree = 64;
constexpr size_t kMountTableSizeLimit = 16 << 20;

// The name in `folder` that its file system takes for `name` though it differs in case, when
// no entry is `name` itself.
std::optional<std::string> taken_in_other_case(Env& env, const std::string& folder,
                                               const std::string& name) {
    auto names = env.list_folder(folder);
    if (!names || std::ranges::find(*names, name) != names->end()) {
        return std::nullopt;
    }
    return differing_only_in_case(*names, name);
}

// A mount table field with its blanks, tabs, line breaks and backslashes written as octal.
std::string unescape_mount_field(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The mounts of this process: each one's mount point and the folder of its file system that
// it shows there (another folder than the root for a bind mount).
struct MountedPlace {
    std::string point;
    std::string root;
};
std::vector<MountedPlace> read_mounts(Env& env) {
    std::vector<MountedPlace> mounts;
    auto fd = env.open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (!fd) {
        return mounts;
    }
    ScopedFd file(env, *fd);
    const std::string text = read_small_file(env, file.get(), kMountTableSizeLimit).value_or("");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::vector<std::string> fields;
        size_t at = start;
        while (at < end && fields.size() < 5) {
            size_t blank = text.find(' ', at);
            if (blank == std::string::npos || blank > end) {
                blank = end;
            }
            fields.push_back(text.substr(at, blank - at));
            at = blank + 1;
        }
        if (fields.size() == 5) {
            mounts.push_back({unescape_mount_field(fields[4]), unescape_mount_field(fields[3])});
        }
        start = end + 1;
    }
    return mounts;
}

// Where a canonical path is inside its file system: the folder its mount shows, joined with
// the rest of the path (the last mount over it counts, as the system resolves it).
std::string place_in_file_system(const std::vector<MountedPlace>& mounts, const std::string& path) {
    const MountedPlace* over = nullptr;
    for (const MountedPlace& mount : mounts) {
        if (is_inside_or_equal(path, mount.point) &&
            (!over || mount.point.size() >= over->point.size())) {
            over = &mount;
        }
    }
    if (!over) {
        return path;
    }
    std::string rest = path.substr(over->point == "/" ? 0 : over->point.size());
    if (over->root == "/") {
        return rest.empty() ? "/" : rest;
    }
    return rest.empty() || rest == "/" ? over->root : over->root + rest;
}

using Components = std::vector<std::string>;

bool has_prefix(const Components& path, const Components& prefix) {
    return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The first pair (i, j), i < j in list order, where one source lies inside the other (equal
// counting as inside), as a pairwise test in that order would find it, in n log n. Sorted by
// components, the items inside a path follow it in one run; the ancestors of a path are its
// own prefixes, looked up by name.
std::optional<std::pair<size_t, size_t>> first_nested_pair(const std::vector<PlannedSource>& plan) {
    const size_t count = plan.size();
    std::vector<Components> components;
    components.reserve(count);
    for (const auto& item : plan) {
        components.push_back(path_components(item.source));
    }
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t{0});
    std::ranges::stable_sort(order,
                             [&](size_t a, size_t b) { return components[a] < components[b]; });

    bool any = false;
    for (size_t k = 1; k < count && !any; ++k) {
        any = has_prefix(components[order[k]], components[order[k - 1]]);
    }
    if (!any) {
        return std::nullopt;
    }

    // rank[i]: the position of item i in sorted order.
    std::vector<size_t> rank(count);
    for (size_t k = 0; k < count; ++k) {
        rank[order[k]] = k;
    }
    auto run_end = [&](size_t i) {
        auto after = std::views::iota(rank[i] + 1, count);
        return *std::ranges::partition_point(
            after, [&](size_t k) { return has_prefix(components[order[k]], components[i]); });
    };
    // Items with an equal source sit together before those inside it: start the run there.
    auto run_start = [&](size_t i) {
        size_t start = rank[i];
        while (start > 0 && components[order[start - 1]] == components[i]) {
            --start;
        }
        return start;
    };

    // Largest list index over a sorted range, by a sparse table.
    std::vector<std::vector<size_t>> largest{order};
    for (size_t width = 1; width * 2 <= count; width *= 2) {
        const auto& previous = largest.back();
        std::vector<size_t> next(count - width * 2 + 1);
        for (size_t k = 0; k < next.size(); ++k) {
            next[k] = std::max(previous[k], previous[k + width]);
        }
        largest.push_back(std::move(next));
    }
    auto largest_in = [&](size_t begin, size_t end) {
        size_t level = std::bit_width(end - begin) - 1;
        return std::max(largest[level][begin], largest[level][end - (size_t{1} << level)]);
    };

    std::map<Components, std::vector<size_t>> by_path;
    for (size_t i = 0; i < count; ++i) {
        by_path[components[i]].push_back(i);  // in list order
    }
    auto later_ancestor = [&](size_t i) -> std::optional<size_t> {
        std::optional<size_t> first;
        Components prefix;
        for (size_t n = 0; n < components[i].size(); ++n) {
            prefix.push_back(components[i][n]);
            auto found = by_path.find(prefix);
            if (found == by_path.end()) {
                continue;
            }
            auto later = std::ranges::upper_bound(found->second, i);
            if (later != found->second.end() && (!first || *later < *first)) {
                first = *later;
            }
        }
        return first;
    };

    for (size_t i = 0; i < count; ++i) {
        const size_t begin = run_start(i);
        const size_t end = run_end(i);
        std::optional<size_t> partner = later_ancestor(i);
        if (largest_in(begin, end) > i) {
            for (size_t k = begin; k < end; ++k) {
                if (order[k] > i && (!partner || order[k] < *partner)) {
                    partner = order[k];
                }
            }
        }
        if (partner) {
            return std::pair{i, *partner};
        }
    }
    return std::nullopt;
}

// The destination folder, canonical, held open for the run, with the identities of every
// folder from it up to "/": a selected folder among them would receive itself, whatever path
// leads there (a bind mount shows a folder at a second path).
struct HeldDestination {
    std::string path;
    FileStatus status;
    std::shared_ptr<const RetainedHandle> handle;
    std::set<std::pair<int64_t, uint64_t>> ancestry;
};

Result<HeldDestination> hold_destination(Env& env, const std::string& destination) {
    auto canonical = env.real_path(destination);
    if (!canonical) {
        return vt::fail(with_context(canonical.error(), "destination is unavailable"));
    }
    auto status = env.status(*canonical, true);
    if (!status || !status->is_folder()) {
        return vt::fail(ErrorKind::not_a_directory, "destination is not a folder");
    }
    auto fd = env.open(*canonical, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
        return vt::fail(with_context(fd.error(), "destination is unavailable"));
    }
    auto held = env.status_of(*fd);
    if (!held || !held->is_folder()) {
        (void)env.close(*fd);
        return vt::fail(ErrorKind::not_a_directory, "destination is not a folder");
    }
    HeldDestination destination_held{
        *canonical,
        *held,
        std::make_shared<const RetainedHandle>(env, *fd, held->device, held->inode),
        {}};
    for (std::optional<std::string> folder = *canonical; folder;) {
        if (auto above = env.status(*folder, true)) {
            destination_held.ancestry.emplace(above->device, above->inode);
        }
        auto parent = parent_of(*folder);
        if (parent && same_path(*parent, *folder)) {
            break;
        }
        folder = std::move(parent);
    }
    return destination_held;
}

// One descriptor per item for the whole run, and some to spare for the copying itself and the
// rest of the program: past that, refused before anything is opened.
Status check_descriptor_room(Env& env, size_t items) {
    auto available = env.descriptors_available();
    if (!available || items + kDescriptorsKeptFree <= *available) {
        return {};
    }
    uint64_t room = *available > kDescriptorsKeptFree ? *available - kDescriptorsKeptFree : 0;
    return vt::fail(ErrorKind::too_many_open_files,
                    "cannot transfer " + std::to_string(items) +
                        " items at once: the system's limit on open files leaves room for " +
                        std::to_string(room) +
                        "; transfer them in smaller groups or inside a folder");
}

// A selection is mostly items of one folder: its canonical form is found once, and an item
// that is no link, named plainly at the end of its path, is that folder joined with the name,
// which is what the system's real path of the item would give.
class CanonicalPaths {
  public:
    explicit CanonicalPaths(Env& env) : env_(env) {}

    Result<std::string> of(const std::string& requested) {
        const size_t slash = requested.rfind('/');
        const std::string name =
            slash == std::string::npos ? requested : requested.substr(slash + 1);
        auto parent = parent_of(requested);
        if (name.empty() || name == "." || name == ".." || !parent) {
            return env_.real_path(requested);
        }
        auto found = folders_.find(*parent);
        if (found == folders_.end()) {
            found = folders_.emplace(*parent, env_.real_path(*parent)).first;
        }
        if (!found->second) {
            return env_.real_path(requested);
        }
        return join_path(*found->second, name);
    }

  private:
    Env& env_;
    std::map<std::string, Result<std::string>> folders_;
};

// What planning one item needs of the whole plan.
struct PlanContext {
    Env& env;
    const HeldDestination& destination;
    CanonicalPaths canonical;
    std::optional<std::vector<MountedPlace>> mounts;
    std::set<std::string> taken_names;
};

// A folder that holds the destination: inside it by path, one of its folders by identity, or
// shown there by a bind mount of a folder inside it (on the same file system, the
// destination's place there is inside the source's).
bool receives_itself(PlanContext& plan, const std::string& source, const FileStatus& pinned) {
    const HeldDestination& destination = plan.destination;
    if (is_inside_or_equal(destination.path, source) ||
        destination.ancestry.contains({pinned.device, pinned.inode})) {
        return true;
    }
    if (pinned.device != destination.status.device) {
        return false;
    }
    if (!plan.mounts) {
        plan.mounts = read_mounts(plan.env);
    }
    return is_inside_or_equal(place_in_file_system(*plan.mounts, destination.path),
                              place_in_file_system(*plan.mounts, source));
}

// The target's name is free, and not taken by another item of the selection.
Status check_target_free(PlanContext& plan, const std::string& target, const std::string& name) {
    const std::string& folder = plan.destination.path;
    auto existing = plan.env.status(target, false);
    if (existing) {
        if (auto other = taken_in_other_case(plan.env, folder, name)) {
            return vt::fail(ErrorKind::already_exists,
                            utf8_lossy(join_path(folder, *other)) +
                                " already exists, and the destination does not tell it apart "
                                "from " +
                                utf8_lossy(target) + ": their names differ only in case");
        }
        return vt::fail(ErrorKind::already_exists, utf8_lossy(target) + " already exists");
    }
    if (existing.error().kind != ErrorKind::not_found) {
        return vt::fail(
            with_context(existing.error(), "could not inspect destination " + utf8_lossy(target)));
    }
    if (!plan.taken_names.insert(unicode_lower(utf8_lossy(target))).second) {
        return vt::fail(ErrorKind::invalid_input,
                        "multiple selected items would create " + utf8_lossy(target));
    }
    return {};
}

// One requested path: no link, canonical, pinned by a descriptor, not receiving itself, and
// with a free name at the destination.
Result<PlannedSource> plan_item(PlanContext& plan, const std::string& requested) {
    Env& env = plan.env;
    const std::string shown = utf8_lossy(requested);
    auto status = env.status(requested, false);
    if (!status) {
        return vt::fail(with_context(status.error(), shown));
    }
    if (status->is_symlink()) {
        return vt::fail(ErrorKind::unsupported, shown + ": symbolic links are not supported");
    }
    auto source = plan.canonical.of(requested);
    if (!source) {
        return vt::fail(with_context(source.error(), shown));
    }
    auto fd = env.open(*source, kReadOnlyItemFlags);
    if (!fd) {
        return vt::fail(with_context(fd.error(), "could not retain " + shown + " for transfer"));
    }
    auto pinned = env.status_of(*fd);
    if (!pinned) {
        (void)env.close(*fd);
        return vt::fail(
            with_context(pinned.error(), "could not retain " + shown + " for transfer"));
    }
    RetainedHandle handle(env, *fd, pinned->device, pinned->inode);
    auto name = file_name_of(requested);
    if (!name) {
        return vt::fail(ErrorKind::invalid_input, shown + " has no file name");
    }
    const bool is_folder = status->is_folder();
    if (is_folder && receives_itself(plan, *source, *pinned)) {
        return vt::fail(ErrorKind::invalid_input, "cannot copy or move " + shown + " into itself");
    }
    std::string target = join_path(plan.destination.path, *name);
    if (auto free = check_target_free(plan, target, *name); !free) {
        return vt::fail(free.error());
    }
    return PlannedSource{std::move(*source), std::move(target), std::move(handle), is_folder,
                         plan.destination.handle};
}

}  // namespace

Result<std::vector<PlannedSource>> plan_transfer(Env& env, const std::vector<std::string>& paths,
                                                 const std::string& destination) {
    if (paths.empty()) {
        return vt::fail(ErrorKind::invalid_input, "nothing selected");
    }
    auto held = hold_destination(env, destination);
    if (!held) {
        return vt::fail(held.error());
    }
    if (auto room = check_descriptor_room(env, paths.size()); !room) {
        return vt::fail(room.error());
    }
    PlanContext context{env, *held, CanonicalPaths(env), std::nullopt, {}};
    std::vector<PlannedSource> plan;
    plan.reserve(paths.size());
    for (const std::string& requested : paths) {
        auto item = plan_item(context, requested);
        if (!item) {
            return vt::fail(item.error());
        }
        plan.push_back(std::move(*item));
    }
    if (auto pair = first_nested_pair(plan)) {
        return vt::fail(ErrorKind::invalid_input,
                        "cannot transfer " + utf8_lossy(plan[pair->first].source) + " and " +
                            utf8_lossy(plan[pair->second].source) +
                            " together because one contains the other");
    }
    return plan;
}

}  // namespace vt::transfer
