// halvo-tunnel-install --root <dir> --bundle <extension bundle>
// halvo-tunnel-install --root <dir> --uninstall
// halvo-tunnel-install --help | --version
//
// Installs the tunnel system service from an extension bundle; run as root
// through pkexec (which names the requesting user in PKEXEC_UID). See
// TunnelServiceInstaller.h for the steps and TunnelServiceNames.h for the
// exit codes.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/Foundation/ProjectVersion.h"
#include "Platform/SystemExtensions/installer/TunnelServiceInstaller.h"

namespace {

using halvo::tunnelservice::InstallerExit;

// Printed to stdout only when --help or -h is the only argument.
constexpr const char* kUsage =
    "Usage: halvo-tunnel-install --root <dir> --bundle <extension bundle>\n"
    "  or:  halvo-tunnel-install --root <dir> --uninstall\n"
    "  or:  halvo-tunnel-install --help | --version\n"
    "Installs HalvoVPN's tunnel service for the whole machine from the tunnel\n"
    "extension's bundle (a folder named <identifier>.systemextension that root or\n"
    "the requesting user owns and nobody else can write), or removes it again. Run\n"
    "as root: the application runs it through pkexec once an administrator\n"
    "approves; --root / is the running system.\n"
    "  --root <dir>       the root of the system to change (/ for this one)\n"
    "  --bundle <dir>     the extension bundle to install the service from\n"
    "  --uninstall        stop the service and remove everything it installed\n"
    "  -h, --help         print this text and exit\n"
    "  --version          print the version and exit\n";

// Runs argv[0] by its path with a clean environment, stdin from /dev/null
// and its output on our stderr (our stdout carries only the report).
int runProgram(const std::vector<std::string>& argv) {
    // execve needs a null-terminated array of char*. The pointers point into `argv`'s strings,
    // which stay alive until execve copies them in the child.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // These are static non-const arrays because execve takes char* const[]. The fixed PATH and C
    // locale keep the caller's environment and any localized output away from the child programs.
    static char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    static char locale[] = "LC_ALL=C";
    char* environment[] = {path, locale, nullptr};
    // Flushing before fork puts what this program has already printed ahead of the child's output,
    // which shares stderr.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // A failed fork answers -1, the same as a program killed by a signal, as the `run` option
    // promises.
    if (pid < 0) return -1;
    if (pid == 0) {
        // In the child, stdin becomes /dev/null and stdout is joined to stderr. Any failure, and a
        // failed execve, ends the child with 127, which the parent sees as an ordinary exit
        // status. close_range then shuts every descriptor above stderr.
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(2, 1) < 0) ::_exit(127);
        ::close_range(3, ~0U, 0);
        ::execve(args[0], args.data(), environment);
        ::_exit(127);
    }
    // waitpid is retried when a signal interrupts it. Any other error answers -1.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // Only a normal exit gives a status. A child ended by a signal answers -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Success messages go to stdout, everything else to stderr. The process exit code is the
// InstallerExit value itself.
int finish(InstallerExit exit, const std::string& message) {
    std::FILE* out = exit == InstallerExit::done ? stdout : stderr;
    std::fprintf(out, "halvo-tunnel-install: %s\n", message.c_str());
    return static_cast<int>(exit);
}

}  // namespace

// --help and --version count only as the sole argument; any other combination goes to the parser.
// The root check follows parsing, so usage errors are reported even to a non-root caller.
int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (arguments.size() == 1 && arguments[0] == "--version") {
        std::printf("halvo-tunnel-install (HalvoVPN) %s\n", halvo::projectVersion());
        return 0;
    }
    std::string error;
    auto parsed = halvo::parseTunnelServiceInstallerArguments(arguments, error);
    if (!parsed)
        return finish(InstallerExit::usage, error + " (usage: halvo-tunnel-install --root <dir> --bundle <dir>, or "
                                                    "--root <dir> --uninstall; --help says more)");
    // After this check, umask 022 ensures that nothing the installer creates is group- or
    // other-writable.
    if (::geteuid() != 0) return finish(InstallerExit::notRoot, "must run as root (through pkexec)");
    ::umask(022);

    halvo::TunnelServiceInstallerOptions options;
    options.root = parsed->root;
    options.bundle = parsed->bundle;
    // PKEXEC_UID is passed on unparsed, and an unset variable leaves nullopt. An empty value still
    // counts as set.
    if (const char* uid = std::getenv("PKEXEC_UID")) options.requestingUid = uid;
    // liveSystemd compares --root with "/" by device and inode, so any path naming the machine's
    // root counts. With --root /mnt/target it is false. A failed stat, or no /run/systemd/system
    // folder, also makes it false.
    struct stat rootStat {}, machineRoot {}, systemdRun {};
    options.liveSystemd = ::stat(options.root.c_str(), &rootStat) == 0 && ::stat("/", &machineRoot) == 0 &&
                          rootStat.st_dev == machineRoot.st_dev && rootStat.st_ino == machineRoot.st_ino &&
                          ::stat("/run/systemd/system", &systemdRun) == 0 && S_ISDIR(systemdRun.st_mode);
    options.run = runProgram;
    // Both paths report through finish, so the outcome's exit value becomes the process exit code.
    auto outcome = parsed->uninstall ? halvo::uninstallTunnelService(options) : halvo::installTunnelService(options);
    return finish(outcome.exit, outcome.message);
}
