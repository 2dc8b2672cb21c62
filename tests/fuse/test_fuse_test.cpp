// The test file system itself: it passes a folder through faithfully, and each fault does
// what the volume it stands for does. Every test skips where FUSE cannot be used.
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/acl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/case_names.h"
#include "tests/support/files.h"
#include "tests/support/fuse_mount.h"
#include "tests/support/temp_dir.h"

namespace vt::testing {
namespace {

namespace fs = std::filesystem;

// Opens with O_TRUNC, so an existing file is cut down to exactly the new bytes; the mode applies
// only when the file is created, and the process umask still masks it. A failed ASSERT here
// returns from this helper alone, and the calling check goes on with the failure recorded.
void write_whole(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::close(fd), 0);
}

// pwrite at an explicit offset leaves the descriptor's file position alone, so writes can land out
// of order, as the sparse and pieces checks need; a short write counts as a failure.
void write_at(int fd, const std::string& bytes, off_t offset) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
}

// Always reads from offset 0 through the given descriptor, in one pread of at most `size` bytes;
// the string is cut to what came back, and an error gives an empty string, which then shows as a
// size mismatch.
std::string read_back(int fd, size_t size) {
    std::string bytes(size, '\0');
    const ssize_t count = ::pread(fd, bytes.data(), size, 0);
    bytes.resize(count < 0 ? 0 : static_cast<size_t>(count));
    return bytes;
}

// Byte i is 'a' + i % 23: byte 0 is 'a', byte 22 is 'w', byte 23 is 'a' again, so a byte that is
// moved, dropped or changed shows in a comparison.
std::string patterned(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + i % 23);
    }
    return bytes;
}

// The errno a call left, 0 when it succeeded.
int error_of(int result) {
    // Assumes the call returns 0 on success; any other result, -1 included, reads errno, so this
    // must wrap the call directly, before anything else can change errno.
    return result == 0 ? 0 : errno;
}

// Makes a new empty file (O_EXCL); the errno, 0 when made.
int create_new(const fs::path& path) {
    // O_EXCL makes an existing name fail with EEXIST, which is how a name that differs only in
    // case is seen to collide.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    // A failing close returns its errno instead of 0.
    return fd < 0 ? errno : error_of(::close(fd));
}

// Both paths resolve from the working folder as given; flags is 0 for a plain rename, or
// RENAME_NOREPLACE or RENAME_EXCHANGE.
int rename_with(const fs::path& from, const fs::path& to, unsigned flags) {
    return error_of(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags));
}

// Gives the ACL in long form, entries joined by commas ("user::rw-,group::---,..."), or "error: "
// and the strerror text, so a failure shows up in the expected-versus-actual message.
std::string acl_text(const fs::path& path, acl_type_t type) {
    acl_t acl = ::acl_get_file(path.c_str(), type);
    if (acl == nullptr) {
        return std::string("error: ") + std::strerror(errno);
    }
    // No prefix, ',' as separator and options 0 give the long entry names the checks compare
    // against; text and ACL are both released with acl_free.
    char* text = ::acl_to_any_text(acl, nullptr, ',', 0);
    std::string result = text != nullptr ? text : "";
    ::acl_free(text);
    ::acl_free(acl);
    return result;
}

// Parses short-form text such as "u::rw-,g::---"; text that does not parse gives EINVAL without
// touching the file.
int set_acl(const fs::path& path, acl_type_t type, const char* text) {
    acl_t acl = ::acl_from_text(text);
    if (acl == nullptr) {
        return EINVAL;
    }
    const int result = error_of(::acl_set_file(path.c_str(), type, acl));
    ::acl_free(acl);
    return result;
}

// Runs body in a child as the user and group "nobody" (as root) or as is; its exit status.
int as_nobody(const std::function<int()>& body) {
    // The credential change happens in the child only, so the test process keeps its own user.
    const pid_t child = ::fork();
    if (child == 0) {
        // Only as root are credentials dropped: supplementary groups first, then the group, then
        // the user last, since once the user is no longer root the group can no longer be changed;
        // any failure exits 125.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
             ::setresuid(65534, 65534, 65534) != 0)) {
            ::_exit(125);
        }
        ::_exit(body());
    }
    // A child ended by a signal gives 126, so a body must return values below 125 to be told
    // apart; errno values fit in that range.
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}

// The two places a check compares: what a program sees through the mount, and what lands on the
// disk behind it.
struct Volume {
    fs::path mounted;  // the mount point
    fs::path backing;  // the folder behind it
};

// The name becomes the test's name, the faults are passed to the mount, and the check runs against
// the mounted volume.
struct FaultCase {
    std::string name;
    FuseFaults faults;
    std::function<void(const Volume&)> check;
};

// The check for a mount with no faults set: every operation must behave as on a local disk.
void passes_everything_through(const Volume& volume) {
    // A file and a folder round-trip, and land in the backing folder as they are.
    const std::string contents = patterned(5000);
    write_whole(volume.mounted / "report.txt", contents);
    EXPECT_EQ(read_file(volume.mounted / "report.txt"), contents);
    EXPECT_EQ(read_file(volume.backing / "report.txt"), contents);
    ASSERT_EQ(::mkdir((volume.mounted / "album").c_str(), 0750), 0);
    write_whole(volume.mounted / "album/a.jpg", "a");
    EXPECT_EQ(mode_of(volume.backing / "album"), 0750u);
    EXPECT_EQ(read_file(volume.backing / "album/a.jpg"), "a");
    // 0604 is a mode no creation call here produces, so seeing it proves chmod reached the file.
    EXPECT_EQ(::chmod((volume.mounted / "report.txt").c_str(), 0604), 0);
    EXPECT_EQ(mode_of(volume.mounted / "report.txt"), 0604u);

    // Renames that refuse a taken name and exchanges work.
    EXPECT_EQ(rename_with(volume.mounted / "album/a.jpg", volume.mounted / "report.txt",
                          RENAME_NOREPLACE),
              EEXIST);
    // After this, b.jpg holds "a"; the exchange then swaps it with report.txt, so report.txt holds
    // "a" and b.jpg the 5,000 patterned bytes.
    EXPECT_EQ(
        rename_with(volume.mounted / "album/a.jpg", volume.mounted / "b.jpg", RENAME_NOREPLACE), 0);
    EXPECT_EQ(rename_with(volume.mounted / "b.jpg", volume.mounted / "report.txt", RENAME_EXCHANGE),
              0);
    EXPECT_EQ(read_file(volume.backing / "report.txt"), "a");

    // Links, holes.
    EXPECT_EQ(::symlink("report.txt", (volume.mounted / "link").c_str()), 0);
    EXPECT_EQ(fs::read_symlink(volume.mounted / "link"), "report.txt");
    // b.jpg here is the former report.txt, now linked under a second name, so its link count is 2.
    EXPECT_EQ(::link((volume.mounted / "b.jpg").c_str(), (volume.mounted / "hard").c_str()), 0);
    EXPECT_EQ(fs::hard_link_count(volume.mounted / "b.jpg"), 2u);
    // Four bytes at offset 1 MiB (1,048,576): SEEK_DATA from 0 lands there and SEEK_HOLE at 0, so
    // the first MiB is a hole rather than written zeros.
    const int sparse = ::open((volume.mounted / "sparse").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(sparse, 0);
    write_at(sparse, "data", 1 << 20);
    EXPECT_EQ(::lseek(sparse, 0, SEEK_DATA), 1 << 20);
    EXPECT_EQ(::lseek(sparse, 0, SEEK_HOLE), 0);
    ::close(sparse);

    // ACLs are kept and checked: "nobody" reads a private file through its entry only.
    write_whole(volume.mounted / "private.txt", "secret", 0600);
    // Both files start at 0600; only shared.txt gets an entry for "nobody", so private.txt is the
    // one "nobody" cannot read.
    write_whole(volume.mounted / "shared.txt", "shared", 0600);
    ASSERT_EQ(set_acl(volume.mounted / "shared.txt", ACL_TYPE_ACCESS,
                      "u::rw-,u:nobody:r--,g::---,m::r--,o::---"),
              0);
    EXPECT_EQ(acl_text(volume.mounted / "shared.txt", ACL_TYPE_ACCESS),
              "user::rw-,user:nobody:r--,group::---,mask::r--,other::---");
    EXPECT_EQ(acl_text(volume.backing / "shared.txt", ACL_TYPE_ACCESS),
              acl_text(volume.mounted / "shared.txt", ACL_TYPE_ACCESS));
    // With an extended ACL the group bits of the mode show the mask: owner rw- is 6, mask r-- is
    // 4, other --- is 0, giving 0640.
    EXPECT_EQ(mode_of(volume.mounted / "shared.txt"), 0640u);
    ASSERT_EQ(set_acl(volume.mounted / "album", ACL_TYPE_DEFAULT,
                      "u::rwx,u:nobody:r-x,g::---,m::r-x,o::---"),
              0);
    EXPECT_EQ(acl_text(volume.mounted / "album", ACL_TYPE_DEFAULT),
              "user::rwx,user:nobody:r-x,group::---,mask::r-x,other::---");
    // New entries get their modes and ACLs as on a local disk: from the umask, or from a
    // folder's default ACL instead.
    const fs::path local = volume.backing.parent_path() / "local";
    fs::create_directory(local);
    // Both roots are filled under the same umask of 022, so any difference comes from the file
    // system and not from the process.
    const mode_t old_umask = ::umask(022);
    for (const fs::path& root : {local, volume.mounted}) {
        fs::create_directory(root / "inherits");
        // Under a default ACL the umask is not applied: new entries take the requested mode
        // limited by the ACL, while masked.txt, outside it, gets 0666 less 022.
        ASSERT_EQ(set_acl(root / "inherits", ACL_TYPE_DEFAULT, "u::rwx,g::rwx,m::rwx,o::r-x"), 0);
        write_whole(root / "inherits/new.txt", "", 0666);
        ASSERT_EQ(::mkdir((root / "inherits/sub").c_str(), 0777), 0);
        write_whole(root / "masked.txt", "", 0666);
    }
    ::umask(old_umask);
    for (const char* name : {"inherits/new.txt", "inherits/sub", "masked.txt"}) {
        EXPECT_EQ(mode_of(volume.mounted / name), mode_of(local / name)) << name;
        EXPECT_EQ(acl_text(volume.mounted / name, ACL_TYPE_ACCESS),
                  acl_text(local / name, ACL_TYPE_ACCESS))
            << name;
    }
    // 0777 limited by the default ACL's o::r-x gives 0775.
    EXPECT_EQ(mode_of(volume.mounted / "inherits/sub"), 0775u);
    // Outside the ACL folder the umask applies: 0666 & ~022 = 0644.
    EXPECT_EQ(mode_of(volume.mounted / "masked.txt"), 0644u);

    // Switching to "nobody" needs root, so the ownership and permission checks run only there.
    if (::geteuid() == 0) {
        const fs::path shared = volume.mounted / "shared.txt";
        const fs::path secret = volume.mounted / "private.txt";
        EXPECT_EQ(as_nobody([&] { return read_file(shared) == "shared" ? 0 : 1; }), 0);
        // A successful access is mapped to 1 so that it fails the check; otherwise the errno is
        // returned, expected to be EACCES.
        EXPECT_EQ(as_nobody([&] { return ::access(secret.c_str(), R_OK) == 0 ? 1 : errno; }),
                  EACCES);
        // What "nobody" makes is theirs.
        ASSERT_EQ(::mkdir((volume.mounted / "drop").c_str(), 0777), 0);
        // mkdir's mode is reduced by the umask, so an explicit chmod makes the folder open to
        // every user.
        ASSERT_EQ(::chmod((volume.mounted / "drop").c_str(), 0777), 0);
        const fs::path dropped = volume.mounted / "drop/note";
        EXPECT_EQ(as_nobody([&] {
                      const int fd = ::open(dropped.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                      return fd >= 0 ? 0 : errno;
                  }),
                  0);
        struct stat st {};
        ASSERT_EQ(::stat(dropped.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);

        // In a shared set-group-ID folder the folder's group is given, and the bit to
        // folders; in a sticky one nobody renames another's entry.
        const fs::path group_folder = volume.mounted / "group";
        ASSERT_EQ(::mkdir(group_folder.c_str(), 0777), 0);
        // Group 100 differs from "nobody"'s group 65534, so the inherited group can be told from
        // the creator's.
        ASSERT_EQ(::chown(group_folder.c_str(), 0, 100), 0);
        // 02777 sets the set-group-ID bit on a folder anyone may write to.
        ASSERT_EQ(::chmod(group_folder.c_str(), 02777), 0);
        EXPECT_EQ(
            as_nobody([&] { return error_of(::mkdir((group_folder / "sub").c_str(), 0755)); }), 0);
        ASSERT_EQ(::stat((group_folder / "sub").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 100u);
        // The new folder carries both the folder's group and the set-group-ID bit on top of its
        // 0755.
        EXPECT_EQ(st.st_mode & 07777, 02755u);
        const fs::path sticky = volume.mounted / "sticky";
        ASSERT_EQ(::mkdir(sticky.c_str(), 0777), 0);
        // 01777 is the sticky bit: anyone may add entries, but only an entry's owner, the folder's
        // owner or root may rename or remove it; owners.txt is root's, so "nobody" gets EPERM.
        ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
        write_whole(sticky / "owners.txt", "owner's");
        EXPECT_EQ(
            as_nobody([&] { return rename_with(sticky / "owners.txt", sticky / "taken.txt", 0); }),
            EPERM);
        EXPECT_EQ(read_file(sticky / "owners.txt"), "owner's");
    }
}

// With corrupt_offset 100 the byte stored at offset 100 has its low bit flipped, while every other
// byte lands as written.
void stores_one_byte_wrong(const Volume& volume) {
    const std::string contents = patterned(5000);
    const int fd = ::open((volume.mounted / "drive.bin").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    write_at(fd, contents, 0);
    // fsync pushes the bytes through the file system before they are read back.
    ASSERT_EQ(::fsync(fd), 0);
    // Read back through the same descriptor, as a verifying copy does.
    const std::string landed = read_back(fd, contents.size());
    ::close(fd);
    ASSERT_EQ(landed.size(), contents.size());
    // Byte 100 must differ by exactly the low bit; any other difference is reported once and the
    // loop stops, rather than failing thousands of times.
    for (size_t i = 0; i < contents.size(); ++i) {
        if (i == 100) {
            EXPECT_EQ(landed[i], contents[i] ^ 0x01);
        } else if (landed[i] != contents[i]) {
            ADD_FAILURE() << "byte " << i << " differs too";
            break;
        }
    }
    // The backing file holds the same wrong byte, so the damage is in what is stored and not only
    // in what is read.
    EXPECT_EQ(read_file(volume.backing / "drive.bin"), landed);

    // A file shorter than the offset, and writes around it, land as written; the one write
    // that covers the offset does not.
    write_whole(volume.mounted / "short.txt", patterned(100));
    EXPECT_EQ(read_file(volume.mounted / "short.txt"), patterned(100));
    const std::string around = patterned(300);
    const int pieces = ::open((volume.mounted / "pieces.bin").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(pieces, 0);
    // Offsets 0 to 99 and 101 to 299 are written and offset 100 is skipped, so both pieces must
    // read back intact.
    write_at(pieces, around.substr(0, 100), 0);
    write_at(pieces, around.substr(101), 101);
    EXPECT_EQ(read_back(pieces, 300).substr(0, 100), around.substr(0, 100));
    EXPECT_EQ(read_back(pieces, 300).substr(101), around.substr(101));
    // The one-byte write at offset 100 is the only one covering it, so the whole 300 bytes no
    // longer match.
    write_at(pieces, around.substr(100, 1), 100);
    EXPECT_NE(read_back(pieces, 300), around);
    ::close(pieces);
}

// With no_noreplace the volume refuses rename flags: NOREPLACE onto a free name and EXCHANGE both
// give EINVAL, as on a file system that does not support them.
void renames_without_flags(const Volume& volume) {
    write_whole(volume.mounted / "a.txt", "a");
    write_whole(volume.mounted / "b.txt", "b");
    EXPECT_EQ(rename_with(volume.mounted / "a.txt", volume.mounted / "new.txt", RENAME_NOREPLACE),
              EINVAL);
    EXPECT_EQ(rename_with(volume.mounted / "a.txt", volume.mounted / "b.txt", RENAME_EXCHANGE),
              EINVAL);
    // The kernel itself finds a taken name first.
    EXPECT_EQ(rename_with(volume.mounted / "a.txt", volume.mounted / "b.txt", RENAME_NOREPLACE),
              EEXIST);
    EXPECT_EQ(read_file(volume.mounted / "b.txt"), "b");

    // A plain rename replaces a file, and an empty folder only.
    EXPECT_EQ(rename_with(volume.mounted / "a.txt", volume.mounted / "b.txt", 0), 0);
    EXPECT_EQ(read_file(volume.mounted / "b.txt"), "a");
    ASSERT_EQ(::mkdir((volume.mounted / "staged").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((volume.mounted / "claim").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((volume.mounted / "full").c_str(), 0755), 0);
    write_whole(volume.mounted / "full/kept.txt", "kept");
    // mkdir on an existing name must report EEXIST rather than succeed silently.
    EXPECT_EQ(error_of(::mkdir((volume.mounted / "claim").c_str(), 0755)), EEXIST);
    // Onto a non-empty folder gives ENOTEMPTY, onto a file gives ENOTDIR, and only the empty
    // folder is replaced; the refused renames leave full/kept.txt in place.
    EXPECT_EQ(rename_with(volume.mounted / "staged", volume.mounted / "full", 0), ENOTEMPTY);
    EXPECT_EQ(rename_with(volume.mounted / "staged", volume.mounted / "b.txt", 0), ENOTDIR);
    EXPECT_EQ(rename_with(volume.mounted / "staged", volume.mounted / "claim", 0), 0);
    EXPECT_EQ(read_file(volume.mounted / "full/kept.txt"), "kept");
}

// With no_chmod every entry shows 0777, whatever mode it was made or changed to; plain chmod
// succeeds and changes nothing, while set-user-ID or set-group-ID bits and a change of owner give
// EPERM.
void keeps_no_modes(const Volume& volume) {
    write_whole(volume.mounted / "file.txt", "x", 0600);
    ASSERT_EQ(::mkdir((volume.mounted / "folder").c_str(), 0700), 0);
    EXPECT_EQ(mode_of(volume.mounted / "file.txt"), 0777u);
    EXPECT_EQ(mode_of(volume.mounted / "folder"), 0777u);
    EXPECT_EQ(error_of(::chmod((volume.mounted / "file.txt").c_str(), 0640)), 0);
    EXPECT_EQ(mode_of(volume.mounted / "file.txt"), 0777u);
    EXPECT_EQ(error_of(::chmod((volume.mounted / "file.txt").c_str(), 04755)), EPERM);
    EXPECT_EQ(error_of(::chmod((volume.mounted / "folder").c_str(), 02775)), EPERM);
    // 65534 when running as root, 0 otherwise, so the target user is never the caller's own.
    const uid_t someone_else = ::getuid() == 0 ? 65534 : 0;
    EXPECT_EQ(error_of(::chown((volume.mounted / "file.txt").c_str(), someone_else, -1)), EPERM);
    EXPECT_EQ(error_of(::chown((volume.mounted / "file.txt").c_str(), ::getuid(), ::getgid())), 0);
    if (::geteuid() == 0) {
        // What another user makes is the mounting user's, so they cannot chmod it either.
        const fs::path theirs = volume.mounted / "theirs.txt";
        // 100 marks a failed open, apart from any errno that fchmod returns; the file shows as
        // owned by uid 0, the mounting user here, so "nobody" is refused with EPERM.
        EXPECT_EQ(as_nobody([&] {
                      const int fd = ::open(theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                      return fd >= 0 ? error_of(::fchmod(fd, 0600)) : 100;
                  }),
                  EPERM);
        struct stat st {};
        ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0777u);
    }
}

// With chmod_error set to ENOSYS, chmod by path and by descriptor both fail with that errno, and
// the mode stays at what creation gave.
void has_no_chmod(const Volume& volume) {
    write_whole(volume.mounted / "file.txt", "x", 0600);
    EXPECT_EQ(error_of(::chmod((volume.mounted / "file.txt").c_str(), 0640)), ENOSYS);
    const int fd = ::open((volume.mounted / "file.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(error_of(::fchmod(fd, 0640)), ENOSYS);
    ::close(fd);
    EXPECT_EQ(mode_of(volume.mounted / "file.txt"), 0600u);
}

// With no_acl an ACL is refused both through libacl and through the raw system.posix_acl_access
// attribute, while a user attribute is still stored.
void holds_no_acls(const Volume& volume) {
    write_whole(volume.mounted / "file.txt", "x", 0600);
    EXPECT_EQ(set_acl(volume.mounted / "file.txt", ACL_TYPE_ACCESS,
                      "u::rw-,u:nobody:r--,g::---,m::r--,o::---"),
              EOPNOTSUPP);
    EXPECT_EQ(error_of(::setxattr((volume.mounted / "file.txt").c_str(), "system.posix_acl_access",
                                  "", 0, 0)),
              EOPNOTSUPP);
    EXPECT_EQ(error_of(::setxattr((volume.mounted / "file.txt").c_str(), "user.origin", "x", 1, 0)),
              0);
    EXPECT_EQ(mode_of(volume.mounted / "file.txt"), 0600u);
}

// With no_xattr every extended-attribute call is refused; listxattr with no buffer returns -1 and
// leaves EOPNOTSUPP in errno.
void holds_no_attributes(const Volume& volume) {
    write_whole(volume.mounted / "file.txt", "x");
    EXPECT_EQ(error_of(::setxattr((volume.mounted / "file.txt").c_str(), "user.origin", "x", 1, 0)),
              EOPNOTSUPP);
    EXPECT_EQ(::listxattr((volume.mounted / "file.txt").c_str(), nullptr, 0), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

// With no_links symbolic links give ENOSYS and hard links EPERM.
void has_no_links(const Volume& volume) {
    write_whole(volume.mounted / "file.txt", "x");
    EXPECT_EQ(error_of(::symlink("file.txt", (volume.mounted / "link").c_str())), ENOSYS);
    EXPECT_EQ(
        error_of(::link((volume.mounted / "file.txt").c_str(), (volume.mounted / "hard").c_str())),
        EPERM);
}

// With slow_rename_ms 150 the rename still succeeds but takes at least 150 ms, measured on the
// steady clock, which does not jump when the wall clock is changed.
void renames_slowly(const Volume& volume) {
    write_whole(volume.mounted / "a.txt", "a");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rename_with(volume.mounted / "a.txt", volume.mounted / "b.txt", 0), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(read_file(volume.mounted / "b.txt"), "a");
}

// With case_insensitive, names match whatever their case but are stored in the case they were made
// with.
void ignores_case(const Volume& volume) {
    write_whole(volume.mounted / "README.txt", "readme");
    EXPECT_EQ(create_new(volume.mounted / "Readme.txt"), EEXIST);
    EXPECT_EQ(read_file(volume.mounted / "readme.TXT"), "readme");
    ASSERT_EQ(::mkdir((volume.mounted / "Docs").c_str(), 0755), 0);
    EXPECT_EQ(error_of(::mkdir((volume.mounted / "DOCS").c_str(), 0755)), EEXIST);
    // "docs" resolves to the folder made as "Docs", which is the name the backing folder shows.
    write_whole(volume.mounted / "docs/Notes.txt", "notes");
    EXPECT_EQ(read_file(volume.backing / "Docs/Notes.txt"), "notes");
    // docs/notes.TXT matches the existing docs/Notes.txt, so NOREPLACE refuses it.
    EXPECT_EQ(rename_with(volume.mounted / "README.txt", volume.mounted / "docs/notes.TXT",
                          RENAME_NOREPLACE),
              EEXIST);
    // Names keep the case they were made with; a rename may change only the case.
    EXPECT_EQ(rename_with(volume.mounted / "README.txt", volume.mounted / "Readme.txt", 0), 0);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(volume.mounted)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // Only the case-changed name is listed: the rename replaced README.txt rather than adding a
    // second entry.
    EXPECT_EQ(names, (std::vector<std::string>{"Docs", "Readme.txt"}));
    EXPECT_EQ(read_file(volume.backing / "Readme.txt"), "readme");
}

// What a written file holds once closed: read through the same descriptor before its close
// it is as written; after it, its first byte is changed, or its second half gone.
void spoils_written_files_at_close(const Volume& volume, bool truncate) {
    const std::string contents = patterned(5000);
    const int fd = ::open((volume.mounted / "out.bin").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    write_at(fd, contents, 0);
    // Before the close, the same descriptor still reads back exactly what was written.
    EXPECT_EQ(read_back(fd, contents.size()), contents);
    ::close(fd);
    std::string expected = contents;
    // Truncation keeps 5000 / 2 = 2500 bytes; otherwise byte 0, 'a', has its low bit flipped.
    if (truncate) {
        expected.resize(contents.size() / 2);
    } else {
        expected[0] ^= 0x01;
    }
    EXPECT_EQ(read_file(volume.mounted / "out.bin"), expected);
    EXPECT_EQ(read_file(volume.backing / "out.bin"), expected);
    // A file only read and closed stays as it is.
    write_whole(volume.backing / "kept.bin", contents);
    EXPECT_EQ(read_file(volume.mounted / "kept.bin"), contents);
    EXPECT_EQ(read_file(volume.backing / "kept.bin"), contents);
}

void changes_a_byte_at_close(const Volume& volume) {
    spoils_written_files_at_close(volume, false);
}
void truncates_at_close(const Volume& volume) {
    spoils_written_files_at_close(volume, true);
}

// Each case sets one FuseFaults field by designated initializer and leaves the others at their
// defaults; its check is what a volume with that one fault does.
std::vector<FaultCase> fault_cases() {
    return {
        {"no faults", {}, passes_everything_through},
        {"corrupt offset", {.corrupt_offset = 100}, stores_one_byte_wrong},
        {"change at close", {.change_at_close = true}, changes_a_byte_at_close},
        {"truncate at close", {.truncate_at_close = true}, truncates_at_close},
        {"no noreplace", {.no_noreplace = true}, renames_without_flags},
        {"no chmod", {.no_chmod = true}, keeps_no_modes},
        {"chmod error", {.chmod_error = ENOSYS}, has_no_chmod},
        {"no acl", {.no_acl = true}, holds_no_acls},
        {"no xattr", {.no_xattr = true}, holds_no_attributes},
        {"no links", {.no_links = true}, has_no_links},
        {"slow rename", {.slow_rename_ms = 150}, renames_slowly},
        {"case insensitive", {.case_insensitive = true}, ignores_case},
    };
}

// Found by googletest through argument-dependent lookup, so failure messages show a parameter by
// its case name rather than as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class TestFuse : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TestFuse, BehavesAsTheVolumeItStandsFor) {
    TempDir tmp("vt-test-fuse");
    fs::permissions(tmp.path(), fs::perms(0755));  // "nobody" reaches the mount
    fs::create_directory(tmp / "backing");
    fs::create_directory(tmp / "mnt");
    // Where FUSE cannot be used the mount fails and the case is skipped with the reason.
    auto mounted = FuseMount::mount(tmp / "backing", tmp / "mnt", GetParam().faults);
    if (!mounted) {
        GTEST_SKIP() << mounted.error();
    }
    GetParam().check({mounted->mount_point(), mounted->backing()});
}

// Each instance is named by passing its case name through sanitized.
INSTANTIATE_TEST_SUITE_P(Faults, TestFuse, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return sanitized(info.param.name); });

// The transfer engine's deep-tree test runs under the usual soft limit of 1,024 open files
// with a tree 2,000 folders deep: the file system must not be what runs out.
TEST(TestFuseLimits, ServesManyOpenFilesAndADeepTreeUnderALowLimit) {
    TempDir tmp("vt-test-fuse");
    fs::create_directory(tmp / "backing");
    fs::create_directory(tmp / "mnt");
    // Checked before the fork, because a skip cannot be reported from inside the child; exit 3
    // below is also taken as a skip.
    if (auto reason = fuse_unavailable_reason()) {
        GTEST_SKIP() << *reason;
    }
    // The lowered limit applies to the child only, and any process the mount starts from the child
    // inherits it.
    const pid_t child = ::fork();
    if (child == 0) {
        // Soft and hard limit alike, so the child cannot raise it again.
        const rlimit low{1024, 1024};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
            ::_exit(2);
        }
        auto mounted = FuseMount::mount(tmp / "backing", tmp / "mnt");
        if (!mounted) {
            ::_exit(3);
        }
        // 1,000 files open at once through it.
        std::vector<int> open_files;
        // 1,000 descriptors on top of those the child already holds, which stays under 1,024.
        for (int i = 0; i < 1000; ++i) {
            const std::string name = (tmp / ("mnt/f" + std::to_string(i))).string();
            const int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0644);
            if (fd < 0) {
                ::_exit(4);
            }
            open_files.push_back(fd);
        }
        // Each file gets one byte and is closed; any failure exits 5.
        for (int fd : open_files) {
            if (::write(fd, "x", 1) != 1 || ::close(fd) != 0) {
                ::_exit(5);
            }
        }
        // 2,000 nested folders "d" (the path stays under PATH_MAX), each opened from its
        // parent, the parent then closed.
        int folder = ::open((tmp / "mnt").c_str(), O_RDONLY | O_DIRECTORY);
        // Only the current folder and the next are open at any moment; an openat that fails leaves
        // -1, which ends the loop and is caught as exit 7.
        for (int level = 0; level < 2000 && folder >= 0; ++level) {
            if (::mkdirat(folder, "d", 0755) != 0) {
                ::_exit(6);
            }
            const int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY);
            ::close(folder);
            folder = next;
        }
        if (folder < 0) {
            ::_exit(7);
        }
        // The leaf is written and closed, then its folder is flushed; any step failing exits 8.
        const int leaf = ::openat(folder, "leaf.txt", O_WRONLY | O_CREAT, 0644);
        if (leaf < 0 || ::write(leaf, "deep", 4) != 4 || ::close(leaf) != 0 ||
            ::fsync(folder) != 0) {
            ::_exit(8);
        }
        ::close(folder);
        ::_exit(mounted->unmount() ? 0 : 9);
    }
    // The child's exit status names the step: 2 the limit, 3 the mount, 4 opening, 5 writing, 6
    // mkdirat, 7 opening a level, 8 the leaf, 9 the unmount.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) {
        GTEST_SKIP() << "cannot mount the test file system here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed (see the test)";
    // The tree is in the backing folder, 2,000 deep, the file at its bottom.
    int folder = ::open((tmp / "backing").c_str(), O_RDONLY | O_DIRECTORY);
    int depth = 0;
    for (;;) {
        const int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY);
        if (next < 0) {
            break;
        }
        ::close(folder);
        folder = next;
        ++depth;
    }
    EXPECT_EQ(depth, 2000);
    EXPECT_EQ(::faccessat(folder, "leaf.txt", F_OK, 0), 0);
    ::close(folder);
}

// Opens `depth` nested folders `name` below `top`, making them first when `make`; the
// deepest one, or -1.
int open_chain(const fs::path& top, const std::string& name, int depth, bool make) {
    // Each level opens relative to the one before, so no long path is ever passed; the previous
    // one is closed, so at most two are held. A failed mkdirat returns -1, and a failed openat
    // ends the loop with -1.
    int folder = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < depth && folder >= 0; ++level) {
        if (make && ::mkdirat(folder, name.c_str(), 0755) != 0) {
            ::close(folder);
            return -1;
        }
        const int next = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(folder);
        folder = next;
    }
    return folder;
}

// A path longer than PATH_MAX reaches the file system whole; it still serves it.
TEST(TestFuseLimits, ServesPathsLongerThanThePathLimit) {
    TempDir tmp("vt-test-fuse");
    fs::create_directory(tmp / "backing");
    fs::create_directory(tmp / "mnt");
    // 60 characters plus a separator, 80 levels deep, gives 61 × 80 = 4,880.
    const std::string name(60, 'n');
    const int depth = 80;  // 4,880 characters below the mount point
    {
        auto mounted = FuseMount::mount(tmp / "backing", tmp / "mnt");
        if (!mounted) {
            GTEST_SKIP() << mounted.error();
        }
        const int deepest = open_chain(mounted->mount_point(), name, depth, true);
        ASSERT_GE(deepest, 0) << std::strerror(errno);
        const int leaf = ::openat(deepest, "leaf.txt", O_WRONLY | O_CREAT, 0644);
        EXPECT_GE(leaf, 0) << std::strerror(errno);
        EXPECT_EQ(::write(leaf, "deep", 4), 4);
        ::close(leaf);
        struct stat st {};
        EXPECT_EQ(::fstatat(deepest, "leaf.txt", &st, 0), 0);
        EXPECT_EQ(st.st_size, 4);
        // The renamed leaf is what the cleanup below removes at the bottom level.
        EXPECT_EQ(::renameat(deepest, "leaf.txt", deepest, "moved.txt"), 0);
        ::close(deepest);
    }
    // Removed here a level at a time: the whole path is too long for the usual calls.
    for (int level = depth; level > 0; --level) {
        // From the deepest level upward: the chain is opened to this level, the file is removed at
        // the bottom, then the folder is removed by name from its parent.
        const int folder = open_chain(tmp / "backing", name, level, false);
        ASSERT_GE(folder, 0);
        if (level == depth) {
            EXPECT_EQ(::unlinkat(folder, "moved.txt", 0), 0);
        }
        // A folder cannot be removed through its own descriptor, so ".." gives the parent to call
        // unlinkat on.
        const int parent = ::openat(folder, "..", O_RDONLY | O_DIRECTORY);
        ::close(folder);
        EXPECT_EQ(::unlinkat(parent, name.c_str(), AT_REMOVEDIR), 0);
        ::close(parent);
    }
}

// Unmounting ends the program and leaves the mount point empty again.
TEST(TestFuseLimits, UnmountingEndsTheProgram) {
    TempDir tmp("vt-test-fuse");
    fs::create_directory(tmp / "backing");
    fs::create_directory(tmp / "mnt");
    auto mounted = FuseMount::mount(tmp / "backing", tmp / "mnt");
    if (!mounted) {
        GTEST_SKIP() << mounted.error();
    }
    write_whole(*mounted / "kept.txt", "kept");
    const int held = ::open((*mounted / "kept.txt").c_str(), O_RDONLY);  // left open
    // The unmount must succeed even with a file still open through it.
    EXPECT_TRUE(mounted->unmount());
    ::close(held);
    // After the unmount the mount point no longer shows the file, while the backing folder keeps
    // it.
    EXPECT_FALSE(fs::exists(tmp / "mnt/kept.txt"));
    EXPECT_EQ(read_file(tmp / "backing/kept.txt"), "kept");
}

}  // namespace
}  // namespace vt::testing
