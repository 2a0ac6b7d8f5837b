/*
 * Installs or removes the root tunnel service below a root folder, and parses the installer's
 * arguments. Installer::install() works in order: check the root folder, open the bundle folder by
 * folder, read and check Info.json, copy the bundle into a staged folder and swap it in unless the
 * installed copy already matches, write the built-in units and policy only where they differ,
 * create the group, link the socket, add the requesting user, then run systemctl. Each step
 * answers a Step whose Failed value holds the exit code and the one line to print. changed_
 * records whether anything was written, so a repeated run reports "already installed". Uninstaller
 * removes in the reverse direction and lists what it removed even when a later step fails.
 */
#include "Platform/SystemExtensions/installer/TunnelServiceInstaller.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <algorithm>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/OutsideJson.h"
#include "Platform/Foundation/UniqueFd.h"
#include "Platform/SystemExtensions/SystemAccounts.h"
#include "Platform/SystemExtensions/TunnelServiceInstallation.h"
#include "Platform/SystemExtensions/installer/ServiceTemplates.h"

namespace halvo {

namespace {

namespace ts = tunnelservice;
using Exit = ts::InstallerExit;

// Tools are named by absolute path, so running them does not depend on PATH.
constexpr const char* kGroupadd = "/usr/sbin/groupadd";
constexpr const char* kUsermod = "/usr/sbin/usermod";
constexpr const char* kSystemctl = "/usr/bin/systemctl";
// The policy's file name inside the bundle's Service folder, which stage() checks for and reads.
constexpr const char* kPolicyName = "com.halvovpn.tunnel.policy";

// Bounds on what is copied from a bundle: far above what ours holds.
constexpr std::size_t kMaxInfoBytes = 1u << 20;
// 64u << 10 = 65,536 bytes: the most read of the service unit or the policy from the bundle.
constexpr std::size_t kMaxUnitBytes = 64u << 10;
// The top copied folder is depth 1, so folders may nest 8 levels deep and a ninth is refused.
constexpr int kMaxDepth = 8;
// Caps both the names in one listing and the entries counted across every copyTree call that
// shares a budget.
constexpr std::size_t kMaxEntries = 10'000;
// 4ull << 30 = 4 GiB: the most bytes copied from one bundle, counted in CopyBudget.bytes over all
// files.
constexpr std::uint64_t kMaxTotalBytes = 4ull << 30;

// A failed step: which exit and the one line to print.
struct Failed {
    // stepFailed for this machine's steps, badBundle for what the bundle holds.
    Exit exit;
    std::string message;
};

// Every helper answers either its value or a Failed value, which install() passes up unchanged.
template <class T>
using Step = Result<T, Failed>;

Failed stepFailed(std::string message) { return Failed{Exit::stepFailed, std::move(message)}; }
Failed badBundle(std::string message) { return Failed{Exit::badBundle, std::move(message)}; }
// Turns an errno value into its generic message; the caller must read errno before another call
// can change it.
std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// closedir also closes the descriptor that fdopendir took over.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in an open folder (without "." and ".."), sorted.
Step<std::vector<std::string>> listFolder(int folder, const std::string& shown) {
    // Opens "." of the folder to get a new descriptor, because fdopendir takes over the descriptor
    // it is given and closedir closes it; the caller's descriptor stays open.
    UniqueFd copy(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy) return failure(stepFailed("cannot read " + shown + ": " + errnoText(errno)));
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy.get()));
    if (!dir) return failure(stepFailed("cannot read " + shown + ": " + errnoText(errno)));
    (void)copy.release();
    // A set sorts the names and drops duplicates, so two listings compare equal whatever order
    // readdir gives; sameTree and matchesInstalled rely on this.
    std::set<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells the two apart, so
    // errno is cleared before each call.
    errno = 0;
    while (dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
        // Counts after inserting, so the 10,001st name fails; this is badBundle because the
        // folder's contents come from the bundle.
        if (names.size() > kMaxEntries) return failure(badBundle(shown + " holds too many entries"));
        errno = 0;
    }
    if (errno != 0) return failure(stepFailed("cannot read " + shown + ": " + errnoText(errno)));
    return std::vector<std::string>(names.begin(), names.end());
}

// Opens (creating when missing, 0755) the folder `relative` below the open
// root folder one component at a time, never through a link; each folder
// must be root's and not writable by others, so no user can swap what we
// write there. A group may write (Debian's /usr/local may be root:staff
// 2775): such a group can replace programs root runs anyway.
// Runs a system tool through the options' runner; anything but status 0 is a
// failed step named by `what`.
Step<bool> runTool(const TunnelServiceInstallerOptions& options, const std::vector<std::string>& argv,
                   const std::string& what) {
    // With no runner set the status is -1, reported as "could not be run". Example: status 1 from
    // groupadd gives "cannot create the group halvovpn: /usr/sbin/groupadd exited with status 1".
    const int status = options.run ? options.run(argv) : -1;
    if (status != 0)
        return failure(stepFailed("cannot " + what + ": " + argv.front() +
                                  (status < 0 ? " could not be run" : " exited with status " + std::to_string(status))));
    return true;
}

// The folder everything is installed under: root's own and writable by
// nobody else, or nothing is touched.
Step<UniqueFd> openRootFolder(const std::filesystem::path& root) {
    // Owner and mode are read with fstat on the opened descriptor, so the folder checked is the
    // folder used.
    UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!rootFd || ::fstat(rootFd.get(), &st) != 0)
        return failure(stepFailed("cannot open the root folder " + root.string() + ": " + errnoText(errno)));
    // Only the owner and the write bit for others are checked here; a root folder that its group
    // may write still passes.
    if (st.st_uid != 0 || (st.st_mode & S_IWOTH) != 0)
        return failure(stepFailed("the root folder " + root.string() + " is not root's own folder (owner or mode)"));
    return rootFd;
}

// Walks `relative` one name at a time from the root descriptor. It creates each folder when
// missing, opens it with O_NOFOLLOW so a link at that name fails to open instead of being
// followed, and checks the held descriptor. Empty, ".", ".." and "/" parts are skipped, not
// followed. shown only builds messages.
Step<UniqueFd> openSafeFolder(int root, const std::filesystem::path& relative, const std::filesystem::path& rootPath) {
    // Starts from a new descriptor for the root, so the caller's descriptor stays the caller's.
    UniqueFd current(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::filesystem::path shown = rootPath;
    for (const auto& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == "." || name == ".." || name == "/") continue;
        shown /= name;
        // EEXIST is accepted: a folder already there is checked for owner and mode below like a
        // new one.
        if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
            return failure(stepFailed("cannot create " + shown.string() + ": " + errnoText(errno)));
        UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return failure(stepFailed("cannot open " + shown.string() + " (a link or no folder?): " + errnoText(errno)));
        struct stat st {};
        // The check runs on the descriptor that was opened, so swapping the name afterwards cannot
        // change the folder the next step works in.
        if (::fstat(next.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & S_IWOTH) != 0)
            return failure(stepFailed(shown.string() + " is not root's own folder (owner or mode)"));
        current = std::move(next);
    }
    return current;
}

// Reads a regular file (never through a link) of at most `maxBytes`.
Step<std::string> readRegularFile(int folder, const std::string& name, std::size_t maxBytes, const std::string& shown) {
    // Every failure here is badBundle, because only bundle files are read this way. A
    // too_many_symbolic_link_levels error is reported as a link.
    auto read = readSmallFileAt(folder, name, maxBytes);
    if (read.bytes) return std::move(*read.bytes);
    if (read.error == std::errc::too_many_symbolic_link_levels)
        return failure(badBundle(shown + " is a link; the bundle must hold the file itself"));
    return failure(badBundle("cannot read " + shown + ": " + read.error.message()));
}

// ---- whose bundle may be installed -----------------------------------------

// Who may own what is installed from: root and the user who asked for the
// installation. Nobody else may be able to write it, or it could change
// between our checks and our copy: no write for others, and group write
// only for root's group or the requester's own primary group. A folder on
// the way to the bundle may be writable by others only with the sticky bit
// (/tmp), where nobody can rename or remove what another user owns.
struct BundleTrust {
    // nullopt when PKEXEC_UID is unset or not a number; then only root counts as an owner.
    std::optional<uid_t> requester;
    // The requester's primary group from the accounts; nullopt when the user cannot be found.
    std::optional<gid_t> requesterGroup;

    // Owned by root or by the requester, and by nobody else.
    [[nodiscard]] bool owner(const struct stat& st) const { return st.st_uid == 0 || (requester && st.st_uid == *requester); }
    [[nodiscard]] bool groupMayWrite(const struct stat& st) const {
        return st.st_gid == 0 || (requesterGroup && st.st_gid == *requesterGroup);
    }
    // An entry of the bundle (the bundle folder included).
    [[nodiscard]] bool entry(const struct stat& st) const {
        // Example: a file of the requester with mode 0775, whose group is the requester's primary
        // group, passes; mode 0757 fails on the write bit for others, whoever owns it.
        return owner(st) && (st.st_mode & S_IWOTH) == 0 && ((st.st_mode & S_IWGRP) == 0 || groupMayWrite(st));
    }
    // A folder on the path to the bundle.
    [[nodiscard]] bool parent(const struct stat& st) const {
        if (!owner(st)) return false;
        // Writable by others is allowed only with the sticky bit: a root folder with mode 1777
        // passes, and the same folder with 0777 fails.
        if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
        // The sticky bit also excuses group write in a folder on the path, though not in an entry
        // of the bundle.
        return (st.st_mode & S_IWGRP) == 0 || groupMayWrite(st) || (st.st_mode & S_ISVTX) != 0;
    }
};

Failed untrusted(const std::string& shown) {
    return badBundle(shown + " may be changed by a user other than root and the one who asked for the installation");
}

// Opens the bundle folder by walking its path from "/" one folder at a
// time, never through a link, checking each folder as it is held open; the
// descriptor answered is the folder that was checked.
Step<UniqueFd> openTrustedBundle(const std::filesystem::path& bundle, const BundleTrust& trust) {
    // The walk starts at the machine's "/", not at options.root, because the bundle path is
    // absolute on this machine.
    UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::filesystem::path shown = "/";
    struct stat st {};
    if (!current || ::fstat(current.get(), &st) != 0 || !trust.parent(st)) return failure(untrusted("/"));
    std::vector<std::string> parts;
    for (const auto& part : bundle.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        // Unlike openSafeFolder, which skips "..", a ".." here refuses the bundle, so the folders
        // checked are exactly the ones named.
        if (name == "..") return failure(badBundle("the bundle path " + bundle.string() + " may not climb with \"..\""));
        parts.push_back(name);
    }
    // A bundle path of "/" leaves no parts to walk.
    if (parts.empty()) return failure(badBundle("the bundle cannot be the root folder"));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        shown /= parts[i];
        // O_NOFOLLOW makes a link at any step fail to open, so the path is never followed through
        // a link.
        UniqueFd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return failure(badBundle("cannot open " + shown.string() + " (a link or no folder?): " + errnoText(errno)));
        if (::fstat(next.get(), &st) != 0) return failure(badBundle("cannot read " + shown.string() + ": " + errnoText(errno)));
        const bool last = i + 1 == parts.size();
        // Only the last folder is the bundle itself and must pass entry(); the folders before it
        // pass parent(), where the sticky-bit exception applies.
        if (!(last ? trust.entry(st) : trust.parent(st))) return failure(untrusted(shown.string()));
        current = std::move(next);
    }
    return current;
}

// ---- copying the bundle ----------------------------------------------------

struct CopyBudget {
    // Counts entries of copied trees only; copyFile adds bytes, not entries.
    std::size_t entries = 0;
    // Running byte total over every file copied in one stage() call, held against kMaxTotalBytes.
    std::uint64_t bytes = 0;
};

Step<bool> copyFile(int sourceFolder, int targetFolder, const std::string& name, const std::string& shown,
                    CopyBudget& budget, const BundleTrust& trust) {
    struct stat link {};
    // The early lstat gives a clearer message for a link; the O_NOFOLLOW open below still refuses
    // a link that appears after this check.
    if (::fstatat(sourceFolder, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
        return failure(badBundle(shown + " is a link; the bundle must hold no links"));
    // O_NONBLOCK keeps the open of a pipe from blocking and O_NOCTTY keeps a terminal from
    // becoming the controlling one; the type is then checked with fstat.
    UniqueFd source(::openat(sourceFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!source) return failure(badBundle("cannot read " + shown + ": " + errnoText(errno)));
    struct stat st {};
    if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return failure(badBundle(shown + " is not a regular file"));
    // Its bytes are read from this descriptor only.
    if (!trust.entry(st)) return failure(untrusted(shown));
    // Any execute bit gives 0755: a source of 0700 becomes 0755 and one of 0640 becomes 0644.
    const mode_t mode = (st.st_mode & 0111) != 0 ? 0755 : 0644;
    // Created 0600 with O_EXCL, so the name must be new in the staged folder and the file stays
    // private until its owner and mode are set after the bytes.
    UniqueFd target(::openat(targetFolder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target) return failure(stepFailed("cannot create the copy of " + shown + ": " + errnoText(errno)));
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(source.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure(badBundle("cannot read " + shown + ": " + errnoText(errno)));
        if (n == 0) break;
        // Counted as read, so a file that passes the total partway stops there; install() then
        // removes the partial staged copy.
        budget.bytes += static_cast<std::uint64_t>(n);
        if (budget.bytes > kMaxTotalBytes) return failure(badBundle("the bundle is larger than allowed"));
        // Loops until all n bytes are written, since write may write fewer.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(target.get(), buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return failure(stepFailed("cannot write the copy of " + shown + ": " + errnoText(errno)));
            done += w;
        }
    }
    // Owner root:root and the final mode are set only after the content, then the file is flushed
    // to disk.
    if (::fchown(target.get(), 0, 0) != 0 || ::fchmod(target.get(), mode) != 0 || ::fsync(target.get()) != 0)
        return failure(stepFailed("cannot finish the copy of " + shown + ": " + errnoText(errno)));
    // A failure that the close reports is also a failed write, because buffered data may be lost.
    if (auto error = target.close())
        return failure(stepFailed("cannot write the copy of " + shown + ": " + errnoText(error)));
    return true;
}

// Copies the folder `name` of `sourceFolder` into a new folder of the same
// name in `targetFolder`, with all it holds; a link, device, pipe or socket
// anywhere in it refuses the bundle. Iterative, with a depth limit.
Step<bool> copyTree(int sourceFolder, int targetFolder, const std::string& name, const std::string& shownBase,
                    CopyBudget& budget, const BundleTrust& trust) {
    // A source folder and its new copy, held open together, with the source's path for messages
    // and its depth.
    struct Level {
        UniqueFd source;
        UniqueFd target;
        std::string shown;
        int depth;
    };
    // Opens a source subfolder, checks it with entry() on the held descriptor, then creates and
    // opens its copy as root's 0755 folder.
    auto openPair = [&](int src, int dst, const std::string& entry, const std::string& shown,
                        int depth) -> Step<Level> {
        struct stat st {};
        if (::fstatat(src, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return failure(badBundle(shown + " is a link; the bundle must hold no links"));
        UniqueFd s(::openat(src, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!s) return failure(badBundle("cannot open " + shown + ": " + errnoText(errno)));
        struct stat held {};
        if (::fstat(s.get(), &held) != 0 || !trust.entry(held)) return failure(untrusted(shown));
        // No EEXIST tolerance: the copy's name must be new in the target, which a freshly staged
        // folder ensures.
        if (::mkdirat(dst, entry.c_str(), 0755) != 0)
            return failure(stepFailed("cannot create the copy of " + shown + ": " + errnoText(errno)));
        UniqueFd d(::openat(dst, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The copy is root:root 0755 whatever the source folder's mode was.
        if (!d || ::fchown(d.get(), 0, 0) != 0 || ::fchmod(d.get(), 0755) != 0)
            return failure(stepFailed("cannot create the copy of " + shown + ": " + errnoText(errno)));
        return Level{std::move(s), std::move(d), shown, depth};
    };
    // An explicit stack instead of recursion, so nesting costs no call-stack depth; folders are
    // finished depth first.
    std::vector<Level> pending;
    // The named top folder is depth 1.
    auto first = openPair(sourceFolder, targetFolder, name, shownBase + "/" + name, 1);
    if (!first) return failure(first.error());
    pending.push_back(std::move(*first));
    while (!pending.empty()) {
        Level level = std::move(pending.back());
        pending.pop_back();
        auto names = listFolder(level.source.get(), level.shown);
        if (!names) return failure(names.error());
        for (const auto& entry : *names) {
            const std::string shown = level.shown + "/" + entry;
            // Counted against the budget shared by every copyTree call of one stage(), so
            // Resources and Service together stay within kMaxEntries.
            if (++budget.entries > kMaxEntries) return failure(badBundle("the bundle holds too many files"));
            struct stat st {};
            // A quick type check by name; openPair and copyFile check again on the descriptors
            // they open.
            if (::fstatat(level.source.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return failure(badBundle("cannot read " + shown + ": " + errnoText(errno)));
            if (S_ISLNK(st.st_mode)) return failure(badBundle(shown + " is a link; the bundle must hold no links"));
            if (S_ISDIR(st.st_mode)) {
                // A folder at depth 8 may hold files, but a subfolder there would be depth 9 and
                // is refused.
                if (level.depth >= kMaxDepth) return failure(badBundle(shown + " is nested too deep"));
                auto next = openPair(level.source.get(), level.target.get(), entry, shown, level.depth + 1);
                if (!next) return failure(next.error());
                pending.push_back(std::move(*next));
            } else if (S_ISREG(st.st_mode)) {
                auto copied = copyFile(level.source.get(), level.target.get(), entry, shown, budget, trust);
                if (!copied) return failure(copied.error());
            } else {
                return failure(badBundle(shown + " is not a regular file or folder"));
            }
        }
        // Each copied folder is flushed after all its entries are created, so their names reach
        // the disk.
        if (::fsync(level.target.get()) != 0)
            return failure(stepFailed("cannot flush the copy of " + level.shown + ": " + errnoText(errno)));
    }
    return true;
}

// ---- comparing two copies --------------------------------------------------

bool sameFileContent(int a, int b) {
    char bufferA[1 << 16];
    char bufferB[1 << 16];
    while (true) {
        const ssize_t na = ::read(a, bufferA, sizeof bufferA);
        if (na < 0) return false;
        ssize_t nb = 0;
        // b is read in a loop because a short read of b must not be taken for different content.
        while (nb < na) {
            const ssize_t r = ::read(b, bufferB + nb, static_cast<std::size_t>(na - nb));
            if (r <= 0) return false;
            nb += r;
        }
        // At the end of a, b must be at its end too. Example: with a of 10 bytes and b of 12, the
        // probe reads a byte of b and the answer is false.
        if (na == 0) {
            char extra;
            return ::read(b, &extra, 1) == 0;
        }
        if (std::memcmp(bufferA, bufferB, static_cast<std::size_t>(na)) != 0) return false;
    }
}

// The mode a copy gets: folders 0755, files 0755 when the source is
// executable by anyone and 0644 otherwise; 0 for anything else.
mode_t copiedMode(const struct stat& st) {
    // The type bits are included, so sameCopy also compares the type: a file copy never matches a
    // folder.
    if (S_ISDIR(st.st_mode)) return S_IFDIR | 0755;
    if (S_ISREG(st.st_mode)) return S_IFREG | ((st.st_mode & 0111) != 0 ? 0755 : 0644);
    return 0;
}

// Whether installed entry `b` is what copying source entry `a` would give:
// the copied mode, root's, the same size.
bool sameCopy(const struct stat& a, const struct stat& b) {
    const mode_t mode = copiedMode(a);
    // Example: a source file of mode 0700 gives S_IFREG | 0755, and an installed file of mode
    // 0755, owned root:root with the same size, matches. Sizes are compared only for files; a link
    // or special file gives 0 and never matches.
    return mode != 0 && (b.st_mode & (S_IFMT | 07777)) == mode && b.st_uid == 0 && b.st_gid == 0 &&
           (!S_ISREG(a.st_mode) || a.st_size == b.st_size);
}

UniqueFd openFolderAt(int parent, const std::string& name) {
    // Answers an invalid descriptor on failure, including when the name is a link; callers treat
    // that as no match.
    return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Cheap metadata is checked first and the bytes are compared only when it matches; the source is
// opened with the same flags copyFile uses.
bool sameCopiedFile(int sourceParent, int installedParent, const std::string& name) {
    struct stat sa {}, sb {};
    if (::fstatat(sourceParent, name.c_str(), &sa, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(installedParent, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sa.st_mode) ||
        !sameCopy(sa, sb))
        return false;
    UniqueFd fa(::openat(sourceParent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    UniqueFd fb(::openat(installedParent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return fa && fb && sameFileContent(fa.get(), fb.get());
}

// Whether the folder `name` in `installedParent` holds exactly what copying
// the folder `name` of `sourceParent` would give: the same names, types,
// copied modes, root ownership and bytes. A link or special file in the
// source never matches.
bool sameTree(int sourceParent, int installedParent, const std::string& name) {
    // Read-only: any error or difference answers false and makes install() copy again, never a
    // failure of its own.
    struct Pair {
        UniqueFd source;
        UniqueFd installed;
    };
    struct stat sa {}, sb {};
    if (::fstatat(sourceParent, name.c_str(), &sa, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(installedParent, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(sa.st_mode) ||
        !sameCopy(sa, sb))
        return false;
    std::size_t visited = 0;
    std::vector<Pair> pending;
    // Failed opens are not checked here; they are caught when the pair is taken off the stack.
    pending.push_back(Pair{openFolderAt(sourceParent, name), openFolderAt(installedParent, name)});
    while (!pending.empty()) {
        Pair pair = std::move(pending.back());
        pending.pop_back();
        if (!pair.source || !pair.installed) return false;
        auto a = listFolder(pair.source.get(), "the bundle");
        auto b = listFolder(pair.installed.get(), "the installed copy");
        // The sorted name lists must be equal, so a file that is extra in, or missing from, the
        // installed copy gives a mismatch.
        if (!a || !b || *a != *b) return false;
        for (const auto& entry : *a) {
            // After 10,000 entries the tree counts as different, which leads to a fresh copy and
            // the copy's own limits.
            if (++visited > kMaxEntries) return false;
            if (::fstatat(pair.source.get(), entry.c_str(), &sa, AT_SYMLINK_NOFOLLOW) != 0 ||
                ::fstatat(pair.installed.get(), entry.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !sameCopy(sa, sb))
                return false;
            // sameCopy has already shown that both entries have the same type, so a folder on one
            // side is a folder on the other.
            if (S_ISDIR(sa.st_mode)) {
                pending.push_back(Pair{openFolderAt(pair.source.get(), entry), openFolderAt(pair.installed.get(), entry)});
            } else if (!sameCopiedFile(pair.source.get(), pair.installed.get(), entry)) {
                return false;
            }
        }
    }
    return true;
}

// ---- writing single files and links ----------------------------------------

// Writes `bytes` as root's file `name` with `mode` unless it already holds
// exactly that; answers whether it wrote.
Step<bool> writeIfChanged(int folder, const std::string& name, std::string_view bytes, mode_t mode,
                          const std::filesystem::path& shown) {
    // Type, mode, owner and size must all match before the file is read; any difference goes
    // straight to rewriting.
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 07777) == mode && st.st_uid == 0 && st.st_gid == 0 &&
        static_cast<std::size_t>(st.st_size) == bytes.size()) {
        // Reads one byte beyond the expected size, so a file that grew after the fstatat differs
        // instead of matching.
        auto current = readSmallFileAt(folder, name, bytes.size() + 1);
        if (current.bytes && *current.bytes == bytes) return false;
    }
    // The file is written whole at the name; ownership is then set to root, and
    // AT_SYMLINK_NOFOLLOW keeps a link at the name from passing that change to its target.
    if (auto error = writeFileAtomicallyAt(folder, name, bytes, mode))
        return failure(stepFailed("cannot write " + shown.string() + ": " + error.message()));
    if (::fchownat(folder, name.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) != 0)
        return failure(stepFailed("cannot make " + shown.string() + " root's: " + errnoText(errno)));
    return true;
}

// Makes `name` a symbolic link to `target` unless it already is one.
Step<bool> linkIfChanged(int folder, const std::string& name, const std::string& target,
                         const std::filesystem::path& shown) {
    char current[4096];
    // readlinkat gives the link's text without a terminating NUL; the same text means nothing to
    // do. A regular file or a missing name fails here and is replaced.
    const ssize_t n = ::readlinkat(folder, name.c_str(), current, sizeof current);
    if (n >= 0 && std::string_view(current, static_cast<std::size_t>(n)) == target) return false;
    struct stat st {};
    // A folder at the name cannot be replaced by renaming a link over it, so it is reported
    // plainly.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return failure(stepFailed(shown.string() + " is a folder; cannot enable the socket"));
    // The link is made under a temporary name and renamed over the real one, so the name always
    // holds either the old entry or the new link. A temporary left by an earlier run is removed
    // first.
    const std::string temporary = "." + name + ".new";
    (void)::unlinkat(folder, temporary.c_str(), 0);
    if (::symlinkat(target.c_str(), folder, temporary.c_str()) != 0 ||
        ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        // errno is kept before the cleanup unlinkat can change it.
        const int error = errno;
        (void)::unlinkat(folder, temporary.c_str(), 0);
        return failure(stepFailed("cannot link " + shown.string() + ": " + errnoText(error)));
    }
    (void)::fsync(folder);
    return true;
}

// ---- the bundle's information ----------------------------------------------

bool isSafeFileName(std::string_view name) {
    // The executable's name must have the shape of a bundle identifier and must not be one of the
    // names the installed copy uses for Info.json, Resources or the Service folder, because
    // matchesInstalled expects exactly those names and the executable.
    return isSafeBundleIdentifier(name) && name != "Info.json" && name != "Resources" && name != ts::kServiceFolder;
}

struct BundleInfo {
    // Kept so the staged Info.json holds the very bytes that were read and checked.
    std::string bytes;  // Info.json as read, copied unchanged
    std::string identifier;
    std::string executable;
    std::string version;
    std::string shortVersion;
};

// The folder was opened through openTrustedBundle, so the name checked here and the file read
// below stay the same entry.
Step<BundleInfo> readBundleInfo(int bundle, const std::filesystem::path& bundlePath, const BundleTrust& trust) {
    const std::string shown = (bundlePath / "Info.json").string();
    // The folder is trusted, so the name cannot be swapped after this check.
    struct stat st {};
    // A link or a missing file skips this check; readRegularFile then refuses it with its own
    // message.
    if (::fstatat(bundle, "Info.json", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode) && !trust.entry(st))
        return failure(untrusted(shown));
    auto bytes = readRegularFile(bundle, "Info.json", kMaxInfoBytes, shown);
    if (!bytes) return failure(bytes.error());
    auto json = parseOutsideJson(*bytes);
    if (!json || !json->is_object()) return failure(badBundle(shown + " is not a JSON object"));
    auto text = [&](const char* key) {
        auto it = json->find(key);
        return it != json->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A missing or non-string key gives "", and isSafeBundleIdentifier refuses an empty string, so
    // the identifier and the executable must both be present. The two versions may be empty.
    BundleInfo info{std::move(*bytes), text("CFBundleIdentifier"), text("CFBundleExecutable"), text("CFBundleVersion"),
                    text("CFBundleShortVersionString")};
    if (!isSafeBundleIdentifier(info.identifier))
        return failure(badBundle(shown + " has no usable CFBundleIdentifier"));
    if (!isSafeFileName(info.executable)) return failure(badBundle(shown + " has no usable CFBundleExecutable"));
    return info;
}

// Whether the installed copy is exactly what copying the bundle would give,
// checked before anything is written so that a second run writes nothing.
bool matchesInstalled(int bundle, int installFolder, const std::string& installedName, const BundleInfo& info) {
    // Cheap checks come first; any difference, or any error, answers false and makes install()
    // stage a full copy.
    struct stat st {};
    UniqueFd installed = openFolderAt(installFolder, installedName);
    if (!installed || ::fstat(installed.get(), &st) != 0 || (st.st_mode & 07777) != 0755 || st.st_uid != 0 ||
        st.st_gid != 0)
        return false;
    // The names the installed copy must hold: Info.json, the executable and Service, and Resources
    // only when the bundle has one. They are sorted below to compare with listFolder's sorted
    // output.
    std::vector<std::string> expected{"Info.json", info.executable, std::string(ts::kServiceFolder)};
    // Only presence is tested here; a Resources that is not a folder fails later, in copyTree.
    const bool hasResources = ::fstatat(bundle, "Resources", &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (hasResources) expected.emplace_back("Resources");
    std::sort(expected.begin(), expected.end());
    auto names = listFolder(installed.get(), "the installed copy");
    if (!names || *names != expected) return false;
    if (::fstatat(installed.get(), "Info.json", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & 07777) != 0644 || st.st_uid != 0 || st.st_gid != 0)
        return false;
    // Reads one byte beyond the expected size, so a longer installed Info.json differs.
    auto infoCopy = readSmallFileAt(installed.get(), "Info.json", info.bytes.size() + 1);
    // Compared with the bytes read from the bundle earlier in this run, not with the bundle's file
    // again.
    if (!infoCopy.bytes || *infoCopy.bytes != info.bytes) return false;
    return sameCopiedFile(bundle, installed.get(), info.executable) &&
           sameTree(bundle, installed.get(), std::string(ts::kServiceFolder)) &&
           (!hasResources || sameTree(bundle, installed.get(), "Resources"));
}

// Puts `program` in place of the first placeholder of the built-in template.
std::string fillServiceUnit(const std::string& text, const std::string& program) {
    std::string out = text;
    out.replace(out.find(ts::kExecutablePlaceholder), ts::kExecutablePlaceholder.size(), program);
    return out;
}

// Holds the options by reference, so they must outlive the Installer; installTunnelService builds
// and runs one within a single expression.
class Installer {
public:
    explicit Installer(const TunnelServiceInstallerOptions& options) : options_(options) {}

    // On failure, changed_ is still reported, so the caller learns that some steps had already
    // written.
    TunnelServiceInstallerOutcome run() {
        auto result = install();
        if (!result) return {result.error().exit, result.error().message, changed_};
        return {*result, message_, changed_};
    }

private:
    Step<Exit> install() {
        const auto& root = options_.root;
        // Nothing is created or written until the root folder passes this check.
        auto opened = openRootFolder(root);
        if (!opened) return failure(opened.error());
        UniqueFd rootFd = std::move(*opened);

        // Trust must be settled before the bundle is opened, because every folder on the way is
        // checked against it.
        trust_ = bundleTrust();
        auto bundleFd = openTrustedBundle(options_.bundle, trust_);
        if (!bundleFd) return failure(bundleFd.error());
        auto info = readBundleInfo(bundleFd->get(), options_.bundle, trust_);
        if (!info) return failure(info.error());
        // As the application finds it: named by its own identifier.
        if (options_.bundle.filename() != info->identifier + ".systemextension")
            return failure(badBundle(options_.bundle.string() + " is not named " + info->identifier +
                                     ".systemextension after its CFBundleIdentifier"));

        // 1. The bundle's copy, staged beside the installed one and swapped in.
        const auto installFolderPath = ts::underRoot(root, ts::kInstallFolder);
        // Created folder by folder as needed below the root descriptor and checked by
        // openSafeFolder.
        auto installFolder = openSafeFolder(rootFd.get(), std::filesystem::path(ts::kInstallFolder).relative_path(), root);
        if (!installFolder) return failure(installFolder.error());
        // One installer at a time works in this folder.
        if (::flock(installFolder->get(), LOCK_EX) != 0)
            return failure(stepFailed("cannot lock " + installFolderPath.string() + ": " + errnoText(errno)));
        // Example: identifier a.b gives a.b.systemextension installed and
        // .a.b.systemextension.staged beside it, in the same folder, so the swap is a rename
        // within one folder.
        const std::string installedName = info->identifier + ".systemextension";
        const std::string stagedName = "." + installedName + ".staged";
        const auto installedBundle = installFolderPath / installedName;
        bool bundleChanged = false;
        // When the installed copy matches, nothing is staged and bundleChanged stays false, so a
        // second run writes nothing here.
        if (!matchesInstalled(bundleFd->get(), installFolder->get(), installedName, *info)) {
            auto staged = stage(bundleFd->get(), installFolder->get(), stagedName, *info);
            if (!staged) {
                // A failed stage leaves a partial copy, which is removed; errors of that removal
                // are ignored.
                std::filesystem::remove_all(installFolderPath / stagedName, ignored_);
                return failure(staged.error());
            }
            auto swapped = swapIn(installFolder->get(), installFolderPath, stagedName, installedName);
            if (!swapped) return failure(swapped.error());
            bundleChanged = true;
        }

        // 2. Units and policy: our own, built into this program, never what
        // the bundle brings.
        const std::string socketUnit(ts::socketUnitTemplate());
        const std::string policy(ts::policyTemplate());
        // The program path is taken without the root prefix: the unit names the path as the system
        // it is installed on sees it.
        const std::string program = (ts::installedBundlePath(info->identifier) / info->executable).string();
        // The service unit is always filled from the built-in template, never from the bundle's
        // unit file, which stage() only checks.
        const std::string filledService = fillServiceUnit(std::string(ts::serviceUnitTemplate()), program);

        auto unitFolder = openSafeFolder(rootFd.get(), std::filesystem::path(ts::kUnitFolder).relative_path(), root);
        if (!unitFolder) return failure(unitFolder.error());
        const auto unitFolderPath = ts::underRoot(root, ts::kUnitFolder);
        auto wroteSocket = writeIfChanged(unitFolder->get(), std::string(ts::kSocketUnit), socketUnit, 0644,
                                          unitFolderPath / ts::kSocketUnit);
        if (!wroteSocket) return failure(wroteSocket.error());
        auto wroteService = writeIfChanged(unitFolder->get(), std::string(ts::kServiceUnit), filledService, 0644,
                                           unitFolderPath / ts::kServiceUnit);
        if (!wroteService) return failure(wroteService.error());
        // A rewrite of either unit makes step 6 stop the running service and socket.
        const bool unitsChanged = *wroteSocket || *wroteService;

        auto policyFolder = openSafeFolder(rootFd.get(), std::filesystem::path(ts::kPolicyFolder).relative_path(), root);
        if (!policyFolder) return failure(policyFolder.error());
        auto wrotePolicy = writeIfChanged(policyFolder->get(), std::string(ts::kPolicyFile), policy, 0644,
                                          ts::underRoot(root, ts::kPolicyFolder) / ts::kPolicyFile);
        if (!wrotePolicy) return failure(wrotePolicy.error());
        // The first assignment of changed_; the steps after this only ever set it to true.
        changed_ = bundleChanged || unitsChanged || *wrotePolicy;

        // 3. The group.
        bool createdGroup = false;
        // Read from the account files under root, so a scratch tree is inspected, not the machine.
        auto accounts = SystemAccounts::read(root);
        if (!accounts) return failure(stepFailed(accounts.error().description));
        if (!accounts->group(ts::kGroup)) {
            // Example argv when root is not the machine's "/": groupadd --system --prefix <root>
            // <group>.
            std::vector<std::string> argv{kGroupadd, "--system"};
            addPrefix(argv);
            argv.emplace_back(ts::kGroup);
            if (auto ran = runStep(argv, "create the group halvovpn"); !ran) return failure(ran.error());
            // Read again to confirm the group now exists; this fresh read is also what
            // addRequestingUser uses later.
            accounts = SystemAccounts::read(root);
            if (!accounts || !accounts->group(ts::kGroup))
                return failure(stepFailed("groupadd did not create the group halvovpn"));
            changed_ = true;
            createdGroup = true;
        }

        // 4. The socket's enable link.
        auto wantsFolder = openSafeFolder(rootFd.get(), std::filesystem::path(ts::kSocketWantsFolder).relative_path(), root);
        if (!wantsFolder) return failure(wantsFolder.error());
        // The link's text is the machine-absolute unit path, the same text
        // TunnelServiceInstallation compares against.
        auto linked = linkIfChanged(wantsFolder->get(), std::string(ts::kSocketUnit),
                                    (std::filesystem::path(ts::kUnitFolder) / ts::kSocketUnit).string(),
                                    ts::underRoot(root, ts::kSocketWantsFolder) / ts::kSocketUnit);
        if (!linked) return failure(linked.error());
        changed_ = changed_ || *linked;

        // 5. The requesting user joins the group.
        auto membership = addRequestingUser(*accounts);
        // A failure to add the user stops the run; the notes that addRequestingUser returns are
        // not failures.
        if (!membership) return failure(membership.error());

        // 6. The running systemd.
        if (options_.liveSystemd) {
            // changed_ also covers the group, the link and a new member, because addRequestingUser
            // has already run by now.
            if (changed_) {
                if (auto ran = runStep({kSystemctl, "daemon-reload"}, "reload systemd"); !ran) return failure(ran.error());
            }
            // Stops the old units only when the program or the units changed; the socket is
            // started in every live run, even when nothing changed.
            if (bundleChanged || unitsChanged) {
                // The old program and socket go; the socket starts the new
                // program on the next connection.
                if (auto ran = runStep({kSystemctl, "stop", std::string(ts::kServiceUnit), std::string(ts::kSocketUnit)},
                                       "stop the old tunnel service");
                    !ran)
                    return failure(ran.error());
            }
            if (auto ran = runStep({kSystemctl, "start", std::string(ts::kSocketUnit)}, "start the tunnel service socket");
                !ran)
                return failure(ran.error());
        }

        // Exactly what was done, in one line.
        std::vector<std::string> steps;
        if (bundleChanged) steps.push_back("copied the extension to " + installedBundle.string());
        if (unitsChanged) steps.push_back("wrote the units to " + unitFolderPath.string());
        if (*wrotePolicy) steps.push_back("wrote the polkit action");
        if (createdGroup) steps.push_back("created the group halvovpn");
        if (*linked) steps.push_back("enabled " + std::string(ts::kSocketUnit));
        if (!membership->empty()) steps.push_back(*membership);
        if (options_.liveSystemd) {
            // In a live run the socket start is always reported, because reaching this line means
            // it succeeded.
            steps.push_back("started " + std::string(ts::kSocketUnit));
        } else {
            steps.push_back("started nothing: systemd is not the running init system for " + root.string() +
                            ", so the service runs once it is");
        }
        // Example: short version 1.2 and version 45 give "1.2 (45)", and then "installed version
        // 1.2 (45); copied the extension to …". Empty versions give " ()".
        const std::string version = info->shortVersion + " (" + info->version + ")";
        message_ = changed_ ? "installed version " + version : "already installed (version " + version + ")";
        for (const auto& step : steps) message_ += "; " + step;
        // Everything is installed in both cases; noUser_ changes only the exit code, to
        // noRequestingUser.
        return noUser_ ? Exit::noRequestingUser : Exit::done;
    }

    // Copies the bundle into `stagedName` inside the install folder.
    Step<bool> stage(int bundle, int installFolder, const std::string& stagedName, const BundleInfo& info) {
        // A staged folder left by an earlier failed run is removed first, so mkdirat below starts
        // from nothing.
        const auto stagedPath = ts::underRoot(options_.root, ts::kInstallFolder) / stagedName;
        std::filesystem::remove_all(stagedPath, ignored_);
        // Must create a new folder (no EEXIST tolerance); copyFile and copyTree rely on the names
        // in it being new.
        if (::mkdirat(installFolder, stagedName.c_str(), 0755) != 0)
            return failure(stepFailed("cannot create " + stagedPath.string() + ": " + errnoText(errno)));
        UniqueFd staged(::openat(installFolder, stagedName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // root:root 0755 whatever the umask was.
        if (!staged || ::fchown(staged.get(), 0, 0) != 0 || ::fchmod(staged.get(), 0755) != 0)
            return failure(stepFailed("cannot create " + stagedPath.string() + ": " + errnoText(errno)));
        // Info.json: the very bytes that were read and checked.
        if (auto error = writeFileAtomicallyAt(staged.get(), "Info.json", info.bytes, 0644))
            return failure(stepFailed("cannot write the copy of Info.json: " + error.message()));
        CopyBudget budget;
        const std::string shown = options_.bundle.string();
        // The executable is copied by itself, outside copyTree: its bytes count in the budget but
        // it adds no entry.
        auto program = copyFile(bundle, staged.get(), info.executable, shown + "/" + info.executable, budget, trust_);
        if (!program) return failure(program.error());
        struct stat st {};
        // copyFile gives 0755 whenever the source has any execute bit, so the owner's execute bit
        // on the copy is set exactly when the source was executable by anyone.
        if (::fstatat(staged.get(), info.executable.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || (st.st_mode & 0100) == 0)
            return failure(badBundle(shown + "/" + info.executable + " is not executable"));
        struct stat resources {};
        // Resources is optional; when present, copyTree refuses it unless it is a folder that
        // passes the checks.
        if (::fstatat(bundle, "Resources", &resources, AT_SYMLINK_NOFOLLOW) == 0) {
            auto copied = copyTree(bundle, staged.get(), "Resources", shown, budget, trust_);
            if (!copied) return failure(copied.error());
        }
        // Service is required; copyTree fails when it is missing.
        auto copied = copyTree(bundle, staged.get(), std::string(ts::kServiceFolder), shown, budget, trust_);
        if (!copied) return failure(copied.error());
        // The service folder must hold what the installation uses.
        UniqueFd service(::openat(staged.get(), std::string(ts::kServiceFolder).c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Checked in the staged copy, not in the bundle, so the files checked are the files that
        // get installed.
        for (const std::string& name : {std::string(ts::kSocketUnit), std::string(ts::kServiceUnit), std::string(kPolicyName),
                                       std::string(ts::kInstallerFileName)}) {
            if (!service || ::fstatat(service.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                return failure(badBundle(shown + "/Service/" + name + " is missing"));
        }
        auto serviceUnit = readRegularFile(service.get(), std::string(ts::kServiceUnit), kMaxUnitBytes, "the service unit");
        if (!serviceUnit) return failure(serviceUnit.error());
        // Exactly once: the second search starts one character past the first match.
        const auto first = serviceUnit->find(ts::kExecutablePlaceholder);
        if (first == std::string::npos ||
            serviceUnit->find(ts::kExecutablePlaceholder, first + 1) != std::string::npos)
            return failure(badBundle(shown + "/Service/" + std::string(ts::kServiceUnit) + " must name " +
                                     std::string(ts::kExecutablePlaceholder) + " exactly once"));
        // The polkit action must name the installer's installed copy (the
        // bundle folder and its identifier agree) and nothing else.
        auto policy = readRegularFile(service.get(), kPolicyName, kMaxUnitBytes, "the polkit policy");
        if (!policy) return failure(policy.error());
        // The policy must hold the expected action, no second "<action ", and an annotate that
        // ends with helperPath(). find equal to rfind means "<action " occurs at most once, and
        // the first test shows that it occurs.
        const std::string annotate = ">" + std::string(ts::helperPath()) + "</annotate>";
        const std::string action = "<action id=\"" + std::string(ts::kPolicyActionId) + "\">";
        if (policy->find(action) == std::string::npos || policy->find("<action ") != policy->rfind("<action ") ||
            policy->find(annotate) == std::string::npos)
            return failure(badBundle(shown + "/Service/" + kPolicyName + " must hold the one action " +
                                     std::string(ts::kPolicyActionId) + " for " + std::string(ts::helperPath())));
        (void)::fsync(staged.get());
        return true;
    }

    // Puts the staged copy in the installed one's place in one step and
    // removes the old one.
    Step<bool> swapIn(int installFolder, const std::filesystem::path& installFolderPath, const std::string& stagedName,
                      const std::string& installedName) {
        struct stat st {};
        // lstat of the installed name: a link there is not a folder and takes the second branch.
        const bool exists = ::fstatat(installFolder, installedName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && S_ISDIR(st.st_mode)) {
            // RENAME_EXCHANGE swaps the two folders in one step, so the installed name always
            // holds a complete copy; the old copy ends up under the staged name and is then
            // removed.
            if (::renameat2(installFolder, stagedName.c_str(), installFolder, installedName.c_str(), RENAME_EXCHANGE) != 0)
                return failure(stepFailed("cannot replace " + (installFolderPath / installedName).string() + ": " +
                                          errnoText(errno)));
            std::filesystem::remove_all(installFolderPath / stagedName, ignored_);
        } else {
            // A non-folder at the installed name is removed first, then the staged folder takes
            // its name.
            if (exists) (void)::unlinkat(installFolder, installedName.c_str(), 0);
            if (::renameat(installFolder, stagedName.c_str(), installFolder, installedName.c_str()) != 0)
                return failure(stepFailed("cannot install " + (installFolderPath / installedName).string() + ": " +
                                          errnoText(errno)));
        }
        (void)::fsync(installFolder);
        return true;
    }

    // Adds the user named by PKEXEC_UID to the group; answers a note for the
    // report (empty when nothing was to say).
    Step<std::string> addRequestingUser(const SystemAccounts& accounts) {
        // Without PKEXEC_UID the note tells the administrator what to do, and the exit stays done.
        if (!options_.requestingUid) {
            // Run by hand: the administrator adds the users.
            return std::string("added no user to the group halvovpn (PKEXEC_UID is not set; add each user with "
                               "usermod -a -G halvovpn <user>)");
        }
        auto uid = parseAccountId(*options_.requestingUid);
        if (!uid) {
            // A value that is not a user id sets the noRequestingUser exit; at most 32 of its
            // characters are echoed.
            noUser_ = true;
            return "PKEXEC_UID \"" + options_.requestingUid->substr(0, 32) +
                   "\" is not a user id: no user was added to the group halvovpn";
        }
        // uid 0 gives an empty note and changes nothing.
        if (*uid == 0) {
            return std::string();  // root needs no group to use the service
        }
        auto user = accounts.userById(*uid);
        // A uid without an account under root also sets the noRequestingUser exit.
        if (!user) {
            noUser_ = true;
            return "no user with uid " + std::to_string(*uid) + " in " + (options_.root / "etc/passwd").string() +
                   ": no user was added to the group halvovpn";
        }
        // Already a member, as primary group or listed: nothing to do and nothing reported.
        if (accounts.isMember(*uid, ts::kGroup)) return std::string();
        // A name that isSafeAccountName refuses is never passed to usermod.
        if (!isSafeAccountName(user->name))
            return failure(stepFailed("the user name of uid " + std::to_string(*uid) + " cannot be passed to usermod"));
        std::vector<std::string> argv{kUsermod};
        addPrefix(argv);
        // Example argv: usermod [--prefix <root>] -a -G <group> -- <name>; "--" keeps the name
        // from being read as an option.
        argv.insert(argv.end(), {"-a", "-G", std::string(ts::kGroup), "--", user->name});
        if (auto ran = runStep(argv, "add " + user->name + " to the group halvovpn"); !ran) return failure(ran.error());
        // Read again to confirm that usermod really added the user.
        auto after = SystemAccounts::read(options_.root);
        if (!after || !after->isMember(*uid, ts::kGroup))
            return failure(stepFailed("usermod did not add " + user->name + " to the group halvovpn"));
        // The new member counts as a change, so step 6 reloads systemd.
        changed_ = true;
        // The service looks the group up when the user connects: no new
        // login is needed.
        return "added " + user->name + " to the group halvovpn";
    }

    // The requester as PKEXEC_UID names it, with its primary group from
    // the accounts under the root; only root when it names nobody.
    BundleTrust bundleTrust() const {
        // Without a usable PKEXEC_UID, trust stays root only.
        BundleTrust trust;
        if (!options_.requestingUid) return trust;
        auto uid = parseAccountId(*options_.requestingUid);
        if (!uid) return trust;
        trust.requester = *uid;
        // If the accounts cannot be read, or the uid has no account, the requester still owns but
        // has no group.
        if (auto accounts = SystemAccounts::read(options_.root); accounts) {
            if (auto user = accounts->userById(*uid)) trust.requesterGroup = user->primaryGroup;
        }
        return trust;
    }

    void addPrefix(std::vector<std::string>& argv) const {
        // --prefix is added only when root is not the machine's "/", so tools then edit the
        // account files under root.
        if (!isMachineRoot()) argv.insert(argv.end(), {"--prefix", options_.root.string()});
    }
    bool isMachineRoot() const {
        struct stat a {}, b {};
        // Compared by device and inode, so another spelling of "/" or a path that resolves to it
        // still counts as the machine's root.
        return ::stat(options_.root.c_str(), &a) == 0 && ::stat("/", &b) == 0 && a.st_dev == b.st_dev &&
               a.st_ino == b.st_ino;
    }

    Step<bool> runStep(const std::vector<std::string>& argv, const std::string& what) {
        return runTool(options_, argv, what);
    }

    const TunnelServiceInstallerOptions& options_;
    BundleTrust trust_;
    bool changed_ = false;
    bool noUser_ = false;
    std::string message_;
    // Collects errors from cleanup removals, which are not reported.
    std::error_code ignored_;
};

// Removes what the installer put in place; see the header.
class Uninstaller {
public:
    // Holds the options by reference; uninstallTunnelService uses it within one expression.
    explicit Uninstaller(const TunnelServiceInstallerOptions& options) : options_(options) {}

    TunnelServiceInstallerOutcome run() {
        auto result = uninstall();
        // Example: "removed <link>, <socket unit>; stopped the service and its socket". On failure
        // the same list is added in parentheses to the error line.
        std::string message = removed_.empty() ? "nothing of the tunnel service was installed" : "removed";
        if (!removed_.empty()) {
            for (std::size_t i = 0; i < removed_.size(); ++i) message += (i == 0 ? " " : ", ") + removed_[i];
        }
        for (const auto& note : notes_) message += "; " + note;
        // Anything removed counts as changed, even when a later step failed.
        if (!result) return {result.error().exit, result.error().message + " (" + message + ")", !removed_.empty()};
        return {Exit::done, message, !removed_.empty()};
    }

private:
    Step<bool> uninstall() {
        const auto& root = options_.root;
        auto opened = openRootFolder(root);
        if (!opened) return failure(opened.error());
        UniqueFd rootFd = std::move(*opened);
        // The stop comes before any removal, so the service still finds its files while it shuts
        // down.
        if (options_.liveSystemd) {
            // Stopping the service ends a running tunnel and puts DNS and
            // routes back before anything is removed.
            if (auto ran = runStep({kSystemctl, "stop", std::string(ts::kServiceUnit), std::string(ts::kSocketUnit)},
                                   "stop the tunnel service");
                !ran)
                return failure(ran.error());
            notes_.push_back("stopped the service and its socket");
        }
        // true: a symbolic link is expected here; a regular file at that name fails as not what
        // the installer made.
        if (auto done = removeIn(rootFd.get(), ts::kSocketWantsFolder, std::string(ts::kSocketUnit), true); !done)
            return failure(done.error());
        // The enable link's folder was most likely made for it: gone when
        // nothing else is enabled there (systemctl makes it again).
        if (auto done = removeEmptyFolder(rootFd.get(), ts::kSocketWantsFolder); !done) return failure(done.error());
        // Both units must be regular files; one that is missing is skipped.
        for (std::string_view unitName : {ts::kSocketUnit, ts::kServiceUnit}) {
            if (auto done = removeIn(rootFd.get(), ts::kUnitFolder, std::string(unitName), false); !done)
                return failure(done.error());
        }
        // An installed application brought the action with its installer
        // and needs it for the next approval: it goes with the application.
        struct stat helper {};
        // helperPath() is absolute, so its relative part is looked up below the root descriptor;
        // if the installed helper is there, the policy stays.
        if (::fstatat(rootFd.get(), std::filesystem::path(ts::helperPath()).relative_path().c_str(), &helper,
                      AT_SYMLINK_NOFOLLOW) == 0) {
            notes_.push_back("kept the polkit action: the application installed at " +
                             ts::underRoot(options_.root, ts::helperPath()).parent_path().string() + " uses it");
        } else if (auto done = removeIn(rootFd.get(), ts::kPolicyFolder, std::string(ts::kPolicyFile), false); !done) {
            return failure(done.error());
        }
        // Removes the whole install folder, with every bundle copy in it, not only one
        // identifier's copy.
        if (auto done = removeFolder(rootFd.get(), ts::kInstallFolder); !done) return failure(done.error());
        if (auto done = removeState(rootFd.get()); !done) return failure(done.error());
        if (options_.liveSystemd) {
            // Reloads after the unit files are gone, so systemd drops them.
            if (auto ran = runStep({kSystemctl, "daemon-reload"}, "reload systemd"); !ran) return failure(ran.error());
        }
        return true;
    }

    // The parent folder of `folder`, opened safely, and its last name; none
    // when the parent does not exist.
    Step<std::optional<std::pair<UniqueFd, std::string>>> openParent(int rootFd, std::string_view folder) {
        const std::filesystem::path path(folder);
        struct stat st {};
        const auto parentPath = path.parent_path().relative_path();
        // A missing parent answers an empty optional, not an error: there is nothing to remove.
        if (::fstatat(rootFd, parentPath.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::optional<std::pair<UniqueFd, std::string>>();
        // The parent was shown to exist just above, so openSafeFolder opens it instead of creating
        // it, and checks owner and mode on the way.
        auto parent = openSafeFolder(rootFd, parentPath, options_.root);
        if (!parent) return failure(parent.error());
        return std::optional<std::pair<UniqueFd, std::string>>(std::pair{std::move(*parent), path.filename().string()});
    }

    // Removes the file (or, when `link`, the symbolic link) `name` in the
    // folder `folder` under the root; nothing when either is missing.
    Step<bool> removeIn(int rootFd, std::string_view folder, const std::string& name, bool link) {
        struct stat st {};
        const auto relative = std::filesystem::path(folder).relative_path();
        // A missing folder counts as nothing to remove, and openSafeFolder is not reached, so it
        // creates nothing.
        if (::fstatat(rootFd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        auto opened = openSafeFolder(rootFd, relative, options_.root);
        if (!opened) return failure(opened.error());
        if (::fstatat(opened->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        // A name of the wrong type fails instead of being removed.
        if (link ? !S_ISLNK(st.st_mode) : !S_ISREG(st.st_mode))
            return failure(stepFailed((ts::underRoot(options_.root, folder) / name).string() + " is not what the installer made"));
        if (::unlinkat(opened->get(), name.c_str(), 0) != 0)
            return failure(stepFailed("cannot remove " + (ts::underRoot(options_.root, folder) / name).string() + ": " +
                                      errnoText(errno)));
        removed_.push_back((ts::underRoot(options_.root, folder) / name).string());
        return true;
    }

    // Removes `folder` when it is an empty folder; nothing otherwise.
    Step<bool> removeEmptyFolder(int rootFd, std::string_view folder) {
        auto parent = openParent(rootFd, folder);
        if (!parent) return failure(parent.error());
        if (!*parent) return false;
        struct stat st {};
        if (::fstatat((*parent)->first.get(), (*parent)->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode))
            return false;
        // A folder that still holds anything fails rmdir with ENOTEMPTY or EEXIST, which POSIX
        // both allow; it is then left in place without an error.
        if (::unlinkat((*parent)->first.get(), (*parent)->second.c_str(), AT_REMOVEDIR) != 0) {
            if (errno == ENOTEMPTY || errno == EEXIST) return false;
            return failure(stepFailed("cannot remove " + ts::underRoot(options_.root, folder).string() + ": " +
                                      errnoText(errno)));
        }
        removed_.push_back(ts::underRoot(options_.root, folder).string());
        return true;
    }

    // Removes a folder of ours with all it holds (links inside are removed,
    // never followed).
    Step<bool> removeFolder(int rootFd, std::string_view folder) {
        auto parent = openParent(rootFd, folder);
        if (!parent) return failure(parent.error());
        if (!*parent) return false;
        struct stat st {};
        if (::fstatat((*parent)->first.get(), (*parent)->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        const auto shown = ts::underRoot(options_.root, folder);
        // Only a folder that root owns is removed; anything else stops the uninstall with a
        // message.
        if (!S_ISDIR(st.st_mode) || st.st_uid != 0)
            return failure(stepFailed(shown.string() + " is not a folder of root's; it is left alone"));
        std::error_code error;
        // Removed by its path under root, not through the opened parent descriptor.
        std::filesystem::remove_all(shown, error);
        if (error) return failure(stepFailed("cannot remove " + shown.string() + ": " + error.message()));
        removed_.push_back(shown.string());
        return true;
    }

    Step<bool> removeState(int rootFd) {
        const auto shown = ts::underRoot(options_.root, ts::kStateFolder);
        struct stat st {};
        if (::fstatat(rootFd, std::filesystem::path(ts::kStateFolder).relative_path().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        // If either file exists, the whole state folder is kept with a note and the call still
        // succeeds.
        for (const char* kept : {"tunnel-state.json", "resolv.conf.original"}) {
            if (::lstat((shown / kept).c_str(), &st) == 0) {
                notes_.push_back("kept " + shown.string() + ": it holds " + kept +
                                 ", which the service has not put back yet");
                return false;
            }
        }
        return removeFolder(rootFd, ts::kStateFolder);
    }

    Step<bool> runStep(const std::vector<std::string>& argv, const std::string& what) {
        return runTool(options_, argv, what);
    }

    const TunnelServiceInstallerOptions& options_;
    std::vector<std::string> removed_;
    std::vector<std::string> notes_;
};

}  // namespace

TunnelServiceInstallerOutcome installTunnelService(const TunnelServiceInstallerOptions& options) {
    // The temporary Installer lives until the end of the full expression, so its reference to
    // options stays valid while run() works.
    return Installer(options).run();
}

TunnelServiceInstallerOutcome uninstallTunnelService(const TunnelServiceInstallerOptions& options) {
    return Uninstaller(options).run();
}

std::optional<TunnelServiceInstallerArguments> parseTunnelServiceInstallerArguments(
    const std::vector<std::string>& arguments, std::string& error) {
    std::optional<std::filesystem::path> root;
    std::optional<std::filesystem::path> bundle;
    bool uninstall = false;
    // Options may come in any order; each value option takes the next argument.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--uninstall") {
            if (uninstall) {
                error = "--uninstall must be given once";
                return std::nullopt;
            }
            uninstall = true;
            continue;
        }
        // Points at the optional that the next argument fills; nullptr for any other word.
        std::optional<std::filesystem::path>* slot = option == "--root" ? &root : option == "--bundle" ? &bundle : nullptr;
        if (!slot) {
            // At most 64 characters of an unknown argument are echoed.
            error = "unknown argument \"" + option.substr(0, 64) + "\"";
            return std::nullopt;
        }
        // Refuses a repeated option, and one that ends the list without its value.
        if (slot->has_value() || i + 1 >= arguments.size()) {
            error = option + " must be given once, with a folder";
            return std::nullopt;
        }
        // ++i consumes the value, so the loop does not read it as an option.
        std::filesystem::path value = arguments[++i];
        if (!value.is_absolute()) {
            error = option + " needs an absolute path";
            return std::nullopt;
        }
        // Without a trailing "/": that would make the kernel follow a link
        // in the last component, which the installer refuses to do.
        value = value.lexically_normal();
        // Example: "/opt/x/" stays "/opt/x/" after lexically_normal, has no filename, and becomes
        // "/opt/x"; "/" has no relative path and stays "/". "/a/../b" becomes "/b".
        if (!value.has_filename() && value.has_relative_path()) value = value.parent_path();
        *slot = value;
    }
    // Uninstalling needs only the root; its bundle is left as an empty path.
    if (uninstall) {
        if (!root || bundle) {
            error = "--uninstall needs --root and no --bundle";
            return std::nullopt;
        }
        return TunnelServiceInstallerArguments{*root, {}, true};
    }
    if (!root || !bundle) {
        error = "both --root and --bundle are needed";
        return std::nullopt;
    }
    // Both paths are absolute and normalized, with no trailing "/" except for "/" itself.
    return TunnelServiceInstallerArguments{*root, *bundle, false};
}

}  // namespace halvo
