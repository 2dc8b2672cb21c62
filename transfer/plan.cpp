#include "transfer/plan.h"

#include <fcntl.h>

#include <set>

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

Result<std::vector<PlannedSource>> plan_transfer(Env& env, const std::vector<std::string>& paths,
                                                 const std::string& destination) {
    auto refuse = [](std::string text) { return vt::fail(std::move(text)); };
    if (paths.empty()) {
        return refuse("nothing selected");
    }

    auto canonical_destination = env.real_path(destination);
    if (!canonical_destination) {
        return refuse("destination is unavailable: " + canonical_destination.error().text);
    }
    auto destination_status = env.status(*canonical_destination, true);
    if (!destination_status || !destination_status->is_folder()) {
        return refuse("destination is not a folder");
    }

    std::vector<PlannedSource> plan;
    std::set<std::string> taken_names;
    for (const std::string& requested : paths) {
        const std::string shown = utf8_lossy(requested);
        auto status = env.status(requested, false);
        if (!status) {
            return refuse(shown + ": " + status.error().text);
        }
        if (status->is_symlink()) {
            return refuse(shown + ": symbolic links are not supported");
        }

        auto source = env.real_path(requested);
        if (!source) {
            return refuse(shown + ": " + source.error().text);
        }

        auto fd = env.open(*source, kReadOnlyItemFlags);
        if (!fd) {
            return refuse("could not retain " + shown + " for transfer: " + fd.error().text);
        }
        auto pinned = env.status_of(*fd);
        if (!pinned) {
            (void)env.close(*fd);
            return refuse("could not retain " + shown + " for transfer: " + pinned.error().text);
        }
        RetainedHandle handle(env, *fd, pinned->device, pinned->inode);

        auto name = file_name_of(requested);
        if (!name) {
            return refuse(shown + " has no file name");
        }

        bool is_folder = status->is_folder();
        if (is_folder && is_inside_or_equal(*canonical_destination, *source)) {
            return refuse("cannot copy or move " + shown + " into itself");
        }

        std::string target = join_path(*canonical_destination, *name);
        auto existing = env.status(target, false);
        if (existing) {
            return refuse(utf8_lossy(target) + " already exists");
        }
        if (existing.error().kind != ErrorKind::not_found) {
            return refuse("could not inspect destination " + utf8_lossy(target) + ": " +
                          existing.error().text);
        }

        if (!taken_names.insert(unicode_lower(utf8_lossy(target))).second) {
            return refuse("multiple selected items would create " + utf8_lossy(target));
        }
        plan.push_back(
            PlannedSource{std::move(*source), std::move(target), std::move(handle), is_folder});
    }

    for (size_t i = 0; i < plan.size(); ++i) {
        for (size_t j = i + 1; j < plan.size(); ++j) {
            if (is_inside_or_equal(plan[i].source, plan[j].source) ||
                is_inside_or_equal(plan[j].source, plan[i].source)) {
                return refuse("cannot transfer " + utf8_lossy(plan[i].source) + " and " +
                              utf8_lossy(plan[j].source) +
                              " together because one contains the other");
            }
        }
    }
    return plan;
}

}  // namespace vt::transfer
