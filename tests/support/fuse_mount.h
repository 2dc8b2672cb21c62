#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vt::testing {

// How the test file system misbehaves; each fault stands for a kind of real volume.
struct FuseFaults {
    // The byte at this offset of every file is stored XOR 0x01 (a bad drive or share).
    std::optional<uint64_t> corrupt_offset;
    // When a file written through a descriptor is closed, its first byte is stored XOR 0x01, or
    // it keeps only the first half of its bytes (volumes that write out at close).
    bool change_at_close = false;
    bool truncate_at_close = false;
    // A rename with flags fails with EINVAL, a plain one replaces (ntfs-3g, NFS).
    bool no_noreplace = false;
    // No modes, as exfat-fuse: modes read 0777, chmod of permission bits has no effect,
    // set-ID bits and other owners are refused with EPERM.
    bool no_chmod = false;
    // Every chmod fails with this error instead (ENOSYS: no chmod at all; EPERM).
    std::optional<int> chmod_error;
    // The POSIX ACL attributes fail with EOPNOTSUPP (a file system without ACLs).
    bool no_acl = false;
    // Every extended attribute fails with EOPNOTSUPP.
    bool no_xattr = false;
    // A symbolic link fails with ENOSYS, a hard link with EPERM (exfat-fuse).
    bool no_links = false;
    // Each rename waits this long first (a slow disk).
    unsigned slow_rename_ms = 0;
    // A name finds an entry that differs only in case, names keep their case (exFAT).
    bool case_insensitive = false;

    // The program's options for these faults.
    std::vector<std::string> arguments() const;
};

// The test FUSE file system (vt_test_fuse) showing `backing` at `mount_point` until the
// object is destroyed: then it is unmounted and its process reaped. Declare it after the
// TempDir holding both folders, so it goes first. Others see real permission checks
// (default_permissions, allow_other). The program ends (and unmounts) when the thread that
// mounted ends, so mount on the test's own thread, not on one that goes before the test.
class FuseMount {
  public:
    // Mounts and waits until the mount is live; the reason when it cannot be here (no
    // /dev/fuse, no fusermount3, the program failed): tests skip with it.
    static std::expected<FuseMount, std::string> mount(const std::filesystem::path& backing,
                                                       const std::filesystem::path& mount_point,
                                                       const FuseFaults& faults = {});

    FuseMount(FuseMount&& other) noexcept;
    FuseMount& operator=(FuseMount&& other) noexcept;
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;
    ~FuseMount();

    const std::filesystem::path& mount_point() const { return mount_point_; }
    const std::filesystem::path& backing() const { return backing_; }
    std::filesystem::path operator/(const std::string& name) const { return mount_point_ / name; }

    // Unmounts now (also done on destruction); whether the mount is gone.
    bool unmount();

  private:
    FuseMount(std::filesystem::path backing, std::filesystem::path mount_point, pid_t pid);

    std::filesystem::path backing_;
    std::filesystem::path mount_point_;
    pid_t pid_ = -1;
    pid_t owner_ = -1;  // a forked child's copy does not unmount
};

// Why FUSE cannot be used here, or none when it looks usable.
std::optional<std::string> fuse_unavailable_reason();

// The path of the test file system's program.
std::string test_fuse_program();

}  // namespace vt::testing
