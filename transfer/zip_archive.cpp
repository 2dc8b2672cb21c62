#include "transfer/zip_archive.h"

#include <fcntl.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "transfer/paths.h"
#include "transfer/zip_writer.h"

namespace vt::transfer {
namespace {

constexpr const char* kWorkFolderPrefix = "zip-";
constexpr const char* kDefaultStem = "Archive";
constexpr const char* kUnnamedEntry = "item";
// Work folders taken by archives started in the same millisecond push the name on.
constexpr int kWorkFolderAttempts = 10000;
constexpr std::size_t kReadBlock = 256 * 1024;

std::string stem_of(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return name;
    }
    return name.substr(0, dot);
}

struct Identity {
    int64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const Identity&) const = default;
};

Identity identity_of(const FileStatus& status) {
    return {status.device, status.inode};
}

Error special_file_error(const std::string& path) {
    return make_error(ErrorKind::unsupported,
                      display_path(path) + " is neither a file nor a folder and cannot be zipped");
}

// Walks the items depth first into the writer.
class Packer {
  public:
    Packer(Env& env, ZipWriter& writer, Identity archive)
        : env_(env), writer_(writer), archive_(archive) {}

    Done add_to_archive(const std::string& path, const std::string& entry_name) {
        if (path.find('\0') != std::string::npos) {
            return failure(unexpected_nul_error());
        }
        // A failed query counts as "not a folder": opening it then reports why.
        auto status = env_.status(path, /*follow_links=*/true);
        if (status && status->is_folder()) {
            return add_folder(path, entry_name, identity_of(*status));
        }
        if (status && identity_of(*status) == archive_) {
            return {};  // the archive being written never goes into itself
        }
        if (status && !status->is_regular()) {
            return failure(special_file_error(path));
        }
        return add_file(path, entry_name);
    }

  private:
    Done add_folder(const std::string& path, const std::string& entry_name, Identity folder) {
        for (const Identity& open : ancestors_) {
            if (open == folder) {
                // A link back up the tree would repeat it until the path gives out.
                return failure(
                    ErrorKind::invalid_input,
                    display_path(path) + " leads back into a folder that is being zipped");
            }
        }
        if (auto added = writer_.add_folder(entry_name + "/"); !added) {
            return added;
        }
        auto children = env_.list_folder(path);
        if (!children) {
            return failure(std::move(children.error()));
        }
        ancestors_.push_back(folder);
        for (const std::string& child : *children) {
            auto added =
                add_to_archive(join_path(path, child), entry_name + "/" + display_path(child));
            if (!added) {
                return added;
            }
        }
        ancestors_.pop_back();
        return {};
    }

    Done add_file(const std::string& path, const std::string& entry_name) {
        if (auto begun = writer_.begin_file(entry_name); !begun) {
            return begun;
        }
        // Non-blocking, so a named pipe put in the file's place cannot hold the job.
        auto fd = env_.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (!fd) {
            return failure(std::move(fd.error()));
        }
        ScopedFd file(env_, *fd);
        auto opened = env_.status_of(file.get());
        if (!opened) {
            return failure(std::move(opened.error()));
        }
        if (!opened->is_regular()) {
            return failure(special_file_error(path));
        }
        if (identity_of(*opened) == archive_) {
            return {};
        }
        // One read buffer for the whole archive, never cleared: reads overwrite it.
        if (!buffer_) {
            buffer_ = std::make_unique_for_overwrite<std::array<std::byte, kReadBlock>>();
        }
        while (true) {
            auto got = env_.read(file.get(), *buffer_);
            if (!got) {
                if (got.error().kind == ErrorKind::interrupted) {
                    continue;
                }
                return failure(std::move(got.error()));
            }
            if (*got == 0) {
                return {};
            }
            if (auto written = writer_.write(std::span(buffer_->data(), *got)); !written) {
                return written;
            }
        }
    }

    Env& env_;
    ZipWriter& writer_;
    Identity archive_;
    std::vector<Identity> ancestors_;
    std::unique_ptr<std::array<std::byte, kReadBlock>> buffer_;
};

// Creates "zip-<ms>" exclusively; a name already taken moves on to the next value.
Outcome<std::string> make_work_folder(Env& env, const std::string& parent, uint64_t now_ms) {
    Error last = os_error(EEXIST);
    for (int attempt = 0; attempt < kWorkFolderAttempts; ++attempt) {
        std::string folder =
            join_path(parent, kWorkFolderPrefix + std::to_string(now_ms + attempt));
        auto made = env.make_folder(folder, 0777);
        if (made) {
            return folder;
        }
        if (made.error().kind != ErrorKind::already_exists) {
            return failure(std::move(made.error()));
        }
        last = std::move(made.error());
    }
    return failure(std::move(last));
}

}  // namespace

std::string archive_name_for(const std::vector<std::string>& paths) {
    if (paths.size() == 1) {
        if (auto name = file_name_of(paths.front())) {
            return display_path(stem_of(*name)) + ".zip";
        }
    }
    return std::string(kDefaultStem) + ".zip";
}

std::string entry_name_for(const std::string& path) {
    auto name = file_name_of(path);
    return name ? display_path(*name) : std::string(kUnnamedEntry);
}

vt::Result<std::string> build_zip_archive(const std::vector<std::string>& paths,
                                          const ZipJobOptions& options) {
    Env& env = *options.env;
    if (paths.empty()) {
        return vt::fail(kNothingToCompressText);
    }
    auto capture = options.capture_folder();
    if (!capture) {
        return vt::fail(std::move(capture.error()));
    }
    auto folder = make_work_folder(env, *capture, options.now_ms());
    if (!folder) {
        return vt::fail(std::move(folder.error().text));
    }
    std::string archive_path = join_path(*folder, archive_name_for(paths));
    auto fd = env.open(archive_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (!fd) {
        return vt::fail(std::move(fd.error().text));
    }
    // Closed by hand at the end, where a failed close is still the job's failure.
    struct ArchiveFile {
        Env& env;
        int fd;
        ~ArchiveFile() {
            if (fd >= 0) {
                (void)env.close(fd);
            }
        }
        int get() const { return fd; }
    } archive{env, *fd};
    auto archive_status = env.status_of(archive.get());
    if (!archive_status) {
        return vt::fail(std::move(archive_status.error().text));
    }
    auto writer = ZipWriter::create(archive.get(), env, options.entry_size_limit);
    if (!writer) {
        return vt::fail(std::move(writer.error().text));
    }
    Packer packer(env, **writer, identity_of(*archive_status));
    for (const std::string& path : paths) {
        if (auto added = packer.add_to_archive(path, entry_name_for(path)); !added) {
            return vt::fail(std::move(added.error().text));
        }
    }
    if (auto finished = (*writer)->finish(); !finished) {
        return vt::fail(std::move(finished.error().text));
    }
    int raw = std::exchange(archive.fd, -1);
    if (auto closed = env.close(raw); !closed) {
        return vt::fail(std::move(closed.error().text));
    }
    return archive_path;
}

}  // namespace vt::transfer
