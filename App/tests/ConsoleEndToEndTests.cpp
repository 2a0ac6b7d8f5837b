// Runs the built HalvoVPNMac with its bundle, temporary XDG folders and a
// script on standard input, and checks what it prints.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AppKit/Png.h"
#include "Platform/Crypto/X25519.h"
#include "Platform/Foundation/Base64.h"
#include "Platform/Foundation/UniqueFd.h"
#include "Platform/Sockets/tests/NetworkNamespace.h"
#include "Platform/WebKit/tests/DisplayTesting.h"
#include "Platform/WebKit/tests/FullLeakStacks.h"
#include "VpnCore/Diagnostics/DiagnosticReader.h"

// environ is the POSIX list of this process's variables, which runApp copies and edits for the
// child.
extern char** environ;

namespace halvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Everything one run left behind: the exit code, standard output parsed line by line, and standard
// error as raw text for failure messages.
struct AppRun {
    int exitStatus = -1;  // the exit code, or -1 when it did not exit normally
    // One entry per output line, in order. A line that fails to parse is still kept as a discarded
    // value, so positions match the output.
    std::vector<json> lines;
    std::string standardError;
};

// The build tree: this program is built into <build>/App/tests.
fs::path binaryDir() {
    std::error_code error;
    const auto self = fs::read_symlink("/proc/self/exe", error);
    // /proc/self/exe is this test executable in <build>/App/tests, so three parent_path calls
    // climb to <build>. An unreadable link gives an empty path.
    return error ? fs::path() : self.parent_path().parent_path().parent_path();
}

// Runs the real application binary. SetUp finds the bundle and makes a private temporary home, and
// runApp starts the binary against it. The members set before runApp decide how standard input is
// fed and ended, whether --console is passed, and whether the child sees the display.
class ConsoleEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The bundle is the build tree's App folder, holding the executable and Info.json side by
        // side.
        bundle_ = binaryDir() / "App";
        if (!fs::exists(bundle_ / "HalvoVPNMac") || !fs::exists(bundle_ / "Info.json"))
            GTEST_SKIP() << "the bundle is not built at " << bundle_ << " (target HalvoVPNBundle)";
        // mkdtemp replaces the six X's in place, so the array must be writable. The resulting
        // folder becomes HOME and holds every XDG folder of the run.
        char dir[] = "/tmp/halvo-console-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        home_ = dir;
    }
    void TearDown() override {
        std::error_code error;
        // A skipped SetUp leaves home_ empty, so nothing is removed then. Removal errors are
        // swallowed through the error_code overload.
        if (!home_.empty()) fs::remove_all(home_, error);
    }

    // Runs the application with `input` on standard input, which then ends
    // unless `keepInputOpen`; a guard kills it after a minute so a hang
    // fails instead of blocking the suite.
    AppRun runApp(const std::string& input, std::vector<std::string> extraArguments = {}, bool keepInputOpen = false) {
        AppRun result;
        std::vector<std::string> environment;
        // The child gets this process's environment minus the variables set again below, so
        // nothing from the surrounding session points it at another bundle, tunnel service, home
        // or XDG folder.
        for (char** entry = environ; *entry; ++entry) {
            const std::string variable = *entry;
            const std::string name = variable.substr(0, variable.find('='));
            // rfind(prefix, 0) == 0 is a prefix test, so every XDG_ variable is dropped, including
            // ones not set again below.
            if (name == "HALVO_BUNDLE" || name == "HALVO_TUNNEL_SERVICE_SOCKET" || name == "HOME" ||
                name.rfind("XDG_", 0) == 0)
                continue;
            // Without a display the atlas settles at once as unavailable,
            // which the scripted runs rely on; tests of drawing keep it.
            if (!withDisplay_ && (name == "DISPLAY" || name == "WAYLAND_DISPLAY")) continue;
            environment.push_back(variable);
        }
        environment.push_back("HALVO_BUNDLE=" + bundle_.string());
        // A tunnel service of the test's own that is not running: a
        // permission request must never install the real one on this
        // machine.
        environment.push_back("HALVO_TUNNEL_SERVICE_SOCKET=" + (home_ / "tunnel.sock").string());
        environment.push_back("HOME=" + home_.string());
        environment.push_back("XDG_CONFIG_HOME=" + (home_ / "config").string());
        environment.push_back("XDG_DATA_HOME=" + (home_ / "data").string());
        std::vector<char*> envp;
        // envp and argv point into the strings of environment and arguments, which stay alive
        // until runApp returns, past posix_spawn.
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);

        // argv[0] is a full path because posix_spawn, unlike posix_spawnp, does not search PATH.
        std::vector<std::string> arguments = {(bundle_ / "HalvoVPNMac").string()};
        if (console_) arguments.push_back("--console");
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);

        // The pipes are opened with O_CLOEXEC so that only the dup2 copies on descriptors 0, 1 and
        // 2 survive into the child.
        int in[2], out[2], err[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        // UniqueFd closes each end on every return path, including the early return after a failed
        // spawn.
        UniqueFd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]), errRead(err[0]), errWrite(err[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
        pid_t pid = -1;
        // posix_spawn returns an error number rather than setting errno, so 0 is the only success.
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        if (spawned != 0) return result;
        // The parent drops the child's ends. While outWrite and errWrite stayed open here, the
        // reads below would never reach end of file.
        inRead.reset();
        outWrite.reset();
        errWrite.reset();
        ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);

        std::string stdoutText;
        std::size_t written = 0;
        UniqueFd heldInput;  // the writing end kept open after everything was written
        // Called once all input is written. With keepInputOpen or an end marker, the write end
        // moves to heldInput so the child does not see end of input yet; otherwise it closes and
        // the child reads end of file. Either way inWrite becomes empty, which stops polling for
        // POLLOUT.
        auto inputWritten = [&] {
            if (keepInputOpen || !endInputAfterOutput_.empty()) heldInput = std::move(inWrite);
            inWrite.reset();
        };
        // Empty input is finished before the loop, so no zero-length write is attempted.
        if (input.empty()) inputWritten();
        std::size_t nextFollowUp = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The loop runs until both output pipes reach end of file, which needs every holder of
        // their write ends to close them. After 60 seconds the child is killed, and the test fails
        // with the output gathered so far.
        while (outRead || errRead) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ADD_FAILURE() << "the application did not end; output so far:\n" << stdoutText;
                break;
            }
            std::vector<pollfd> fds;
            if (inWrite) fds.push_back({inWrite.get(), POLLOUT, 0});
            if (outRead) fds.push_back({outRead.get(), POLLIN, 0});
            if (errRead) fds.push_back({errRead.get(), POLLIN, 0});
            // The 200 ms timeout lets the deadline and the follow-up checks run while no
            // descriptor is ready. EINTR just repeats the loop, and any other poll error leaves
            // it.
            if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
            for (const auto& p : fds) {
                if (!p.revents) continue;
                if (inWrite && p.fd == inWrite.get()) {
                    // The non-blocking pipe takes what fits. EAGAIN leaves the rest for the next
                    // POLLOUT, and any other error drops the input end without further writes.
                    const ssize_t n = ::write(p.fd, input.data() + written, input.size() - written);
                    if (n > 0) written += static_cast<std::size_t>(n);
                    if (n < 0 && errno != EAGAIN) inWrite.reset();
                    if (written == input.size()) inputWritten();
                    continue;
                }
                // Only the two read ends can reach this point, so a descriptor that is not outRead
                // is errRead.
                char buffer[65536];
                const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
                const bool isOut = outRead && p.fd == outRead.get();
                // A read of 0 (end of file) or an error closes that pipe, and with both closed the
                // loop ends.
                if (n <= 0) {
                    (isOut ? outRead : errRead).reset();
                    continue;
                }
                (isOut ? stdoutText : result.standardError).append(buffer, static_cast<std::size_t>(n));
            }
            // Follow-up lines go in once the output they wait for was printed.
            while (heldInput && nextFollowUp < inputAfterOutput_.size() &&
                   stdoutText.find(inputAfterOutput_[nextFollowUp].first) != std::string::npos) {
                // Follow-ups go out one at a time in order, each once its trigger text appears
                // anywhere in the output so far, including output printed before the previous
                // follow-up.
                const std::string& line = inputAfterOutput_[nextFollowUp++].second;
                // The descriptor keeps the O_NONBLOCK set on inWrite, so a full pipe shows up as a
                // short write and a failed expectation.
                EXPECT_EQ(::write(heldInput.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
            }
            // Input ends once the awaited answer was printed.
            if (!endInputAfterOutput_.empty() && !inWrite && stdoutText.find(endInputAfterOutput_) != std::string::npos)
                heldInput.reset();
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child killed at the deadline, or ended by any signal, reports -1.
        result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

        std::istringstream lines(stdoutText);
        for (std::string line; std::getline(lines, line);) {
            // Parsed without exceptions: a line that is not JSON becomes a discarded value and
            // fails the EXPECT below.
            auto value = json::parse(line, nullptr, false);
            EXPECT_FALSE(value.is_discarded()) << "not a JSON line: " << line;
            result.lines.push_back(std::move(value));
        }
        return result;
    }

    // Ends every line with a newline, because the console reads one command per line; an empty
    // string becomes a blank line.
    static std::string script(std::initializer_list<std::string> lines) {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }

    fs::path bundle_;
    // The temporary folder made by SetUp, also the child's HOME. The tunnel socket and the XDG
    // folders are paths under it.
    fs::path home_;
    // When set, standard input stays open until the output holds this text.
    std::string endInputAfterOutput_;
    // Off: started as a person starts it, to run the interface script.
    bool console_ = true;
    // (text, line): the line is written once the output holds the text, in
    // order; needs endInputAfterOutput_ to keep the input open.
    std::vector<std::pair<std::string, std::string>> inputAfterOutput_;
    // Whether the application may use the display this test runs with.
    bool withDisplay_ = false;
};

// What the application shows of its window, once installed.
json windowShown() {
    // The exact window state the application reports at start-up. Sizes and colours are compared
    // as written, so a change to the window's defaults must be repeated here.
    return {{"appearance", "NSAppearanceNameDarkAqua"},
            {"backgroundColor", {13, 23, 28, 255}},
            {"contentMaxSize", {460, 900}},
            {"contentMinSize", {390, 680}},
            {"contentSize", {420, 740}},
            {"identifier", "main"},
            {"key", true},
            {"miniaturized", false},
            {"title", "HalvoVPN"},
            {"visible", true}};
}

// The tray menu as the console prints it: a disabled header naming the look, an optional disabled
// server line, the toggle item (enabled only with canToggle), the fixed navigation items and quit.
// Order matters because JSON arrays compare element by element.
json trayMenu(const std::string& look, const std::string& action, bool canToggle, const std::string& server = "") {
    json menu = json::array();
    menu.push_back({{"enabled", false}, {"title", "HalvoVPN \u00B7 " + look}});
    if (!server.empty()) menu.push_back({{"enabled", false}, {"title", server}});
    menu.push_back({{"separator", true}});
    menu.push_back({{"enabled", canToggle}, {"representedObject", "toggle"}, {"title", action}});
    menu.push_back({{"enabled", true}, {"representedObject", "home"}, {"title", "Open HalvoVPN"}});
    menu.push_back({{"enabled", true}, {"representedObject", "servers"}, {"title", "Servers\u2026"}});
    menu.push_back({{"enabled", true}, {"representedObject", "settings"}, {"title", "Settings\u2026"}});
    menu.push_back({{"separator", true}});
    menu.push_back({{"enabled", true}, {"keyEquivalent", "q"}, {"representedObject", "quit"}, {"title", "Quit HalvoVPN"}});
    return menu;
}

// The look fills the label, the tooltip and the image description alike.
json statusItem(const std::string& look, bool isTemplate, json menu, bool removed = false) {
    json item = {{"accessibilityLabel", "HalvoVPN, " + look},
                 {"toolTip", "HalvoVPN: " + look},
                 {"image", {{"accessibilityDescription", look}, {"template", isTemplate}}},
                 {"menu", std::move(menu)}};
    // The key exists only when removed is true, so an item still present carries no "removed" key
    // at all.
    if (removed) item["removed"] = true;
    return item;
}

// The application-state line. The quit flow prints it first with pending set, then with terminated
// set.
json application(bool pending, bool terminated) {
    return {{"ui", "application"},
            {"application", {{"active", true}, {"terminationPending", pending}, {"terminated", terminated}}}};
}

// Drops every line with a "ui" key, leaving answers, events and errors, whose order can then be
// checked apart from window and tray traffic.
std::vector<json> withoutUi(const std::vector<json>& lines) {
    std::vector<json> out;
    for (const auto& line : lines)
        if (!line.contains("ui")) out.push_back(line);
    return out;
}

TEST_F(ConsoleEndToEndTest, PlaysTheScriptAndThePersonAndQuitsAtTheEndOfInput) {
    // A JSON text escaped so that it fits inside the JSON string of the call's second argument.
    const std::string tray =
        R"({\"state\":\"connected\",\"health\":\"online\",\"server\":\"Berlin\",\"action\":\"Disconnect\",\"canConnect\":true})";
    auto result = runApp(script({
        R"({"listen": "halvoDesktopAction"})",
        R"({"id": 1, "call": "HalvoDesktop.invoke", "args": ["readPreferences", "{}"]})",
        R"({"ui": "menu", "item": "servers"})",
        R"({"id": 2, "call": "HalvoVpnMacNative.getStatus", "args": []})",
        R"({"mount": true})",
        R"({"view": "HalvoConnectionAtlas", "props": {"onAtlasStatus": true}})",
        R"({"id": "tray", "call": "HalvoDesktop.invoke", "args": ["updateTray", ")" + tray + R"("]})",
        R"({"id": 3, "call": "HalvoDesktop.invoke", "args": ["readpreferences", "{}"]})",
        R"({"id": 4, "call": "HalvoDesktop.nothing", "args": []})",
        R"({"unlisten": "halvoDesktopAction"})",
        R"({"ui": "menu", "item": "home"})",  // nobody listens: no event
    }));
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;

    const auto protectedItem = statusItem("Protected", false, trayMenu("Protected", "Disconnect", true, "Berlin"));
    // Order is that of the output. Start-up ui lines come before "ready", and the servers event
    // falls between answers 1 and 2 because the menu line sits between those calls. The lowercase
    // method name comes back as desktop_error, and the unknown method as call_failed.
    const json expected[] = {
        // Start-up: the window is adopted and shown, the cover waits for the
        // script's content and the atlas, the menu-bar item is there.
        {{"ui", "window"}, {"window", windowShown()}},
        {{"ui", "cover"}, {"cover", {{"covering", true}, {"failed", false}, {"icon", true}}}},
        {{"ui", "statusItem"}, {"statusItem", statusItem("Disconnected", true, trayMenu("Disconnected", "Connect", false))}},
        application(false, false),
        {{"ready", true}, {"modules", {"HalvoDesktop", "HalvoVpnMacNative"}}},
        {{"listening", "halvoDesktopAction"}},
        {{"id", 1}, {"resolve", R"({"closeToTray":true,"favorites":[],"startMinimized":false})"}},
        {{"event", "halvoDesktopAction"}, {"body", "servers"}},
        {{"id", 2}, {"resolve", {{"failureCode", nullptr}, {"revision", 0}, {"serverId", nullptr}, {"state", "disconnected"}}}},
        {{"mounted", true}},
        {{"view", {{"tag", 1}, {"name", "HalvoConnectionAtlas"}}}},
        // No web engine here: the atlas settles as unavailable, which with
        // the mounted content lifts the cover.
        {{"viewEvent", {{"tag", 1}, {"property", "onAtlasStatus"}, {"body", {{"status", "unavailable"}}}}}},
        {{"ui", "cover"}, {"cover", {{"covering", false}}}},
        {{"ui", "statusItem"}, {"statusItem", protectedItem}},
        {{"id", "tray"}, {"resolve", "null"}},
        {{"id", 3}, {"reject", {{"code", "desktop_error"}, {"message", "Desktop operation failed."}}}},
        {{"id", 4}, {"reject", {{"code", "call_failed"}, {"message", "HalvoDesktop has no method nothing"}}}},
        {{"unlistened", "halvoDesktopAction"}},
        // End of input: the quit flow disconnects, then the application ends.
        application(true, false),
        {{"ui", "statusItem"}, {"statusItem", statusItem("Protected", false, trayMenu("Protected", "Disconnect", true, "Berlin"), true)}},
        application(false, true),
    };
    // Checking the size first makes a missing or extra line fail once, with the whole output
    // dumped, instead of a shifted mismatch at every later index.
    ASSERT_EQ(result.lines.size(), std::size(expected)) << json(result.lines).dump(1);
    for (std::size_t i = 0; i < result.lines.size(); ++i) EXPECT_EQ(result.lines[i], expected[i]) << "line " << i + 1;
}

TEST_F(ConsoleEndToEndTest, AnswersMalformedLinesWithAnErrorAndGoesOn) {
    auto result = runApp(script({
        "hello",
        "[1, 2]",
        R"({"id": 1, "call": "HalvoDesktop"})",
        R"({"listen": "noSuchEvent"})",
        "",
        R"({"unlisten": "halvoDesktopAction"})",
        R"({"ui": "menu", "item": "nothing"})",
        R"({"ui": "menu", "item": "toggle"})",
        R"({"remove": 5})",
        R"({"view": "NoSuchView"})",
        R"({"id": 2, "call": "HalvoVpnMacNative.connect", "args": ["only one"]})",
        R"({"id": 3, "call": "HalvoDesktop.invoke", "args": ["showWindow", "null"]})",
        "{\"listen\": \"\xff\"}",
        std::string(9u << 20, ' ') + "{}",
        R"({"id": 4, "call": "HalvoDesktop.invoke", "args": ["getAutostart", "{}"]})",
    }));
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;

    struct Expected {
        std::uint64_t line;
        const char* message;
    };
    const Expected errors[] = {
        {1, "not JSON"},
        {2, "one JSON object"},
        {3, "Module.method"},
        {4, "no module sends the event \"noSuchEvent\""},
        {6, "not listening to \"halvoDesktopAction\""},
        {7, "has no item \"nothing\""},
        {8, "\"Connect\" is disabled"},
        {9, "there is no view 5"},
        {10, "No view manager named NoSuchView"},
        {13, "not JSON"},
        {14, "longer than the console takes"},
    };
    const auto lines = withoutUi(result.lines);
    // Besides the errors there are four lines: ready and the answers 2, 3 and 4.
    ASSERT_EQ(lines.size(), std::size(errors) + 4) << json(lines).dump(1);
    EXPECT_EQ(lines[0], (json{{"ready", true}, {"modules", {"HalvoDesktop", "HalvoVpnMacNative"}}}));
    std::size_t next = 1;
    for (const auto& error : errors) {
        const auto& line = lines[next++];
        // value() gives 0 when a line has no "line" key, which fails the comparison.
        EXPECT_EQ(line.value("line", 0u), error.line) << line;
        EXPECT_NE(line.value("error", "").find(error.message), std::string::npos) << line;
        if (error.line == 10) {
            // The calls in between are answered in their turn.
            EXPECT_EQ(lines[next]["reject"]["code"], "call_failed") << lines[next];
            EXPECT_EQ(lines[next + 1],
                      (json{{"id", 3}, {"reject", {{"code", "desktop_error"}, {"message", "Desktop operation failed."}}}}));
            next += 2;
        }
    }
    EXPECT_EQ(lines[next], (json{{"id", 4}, {"resolve", R"({"enabled":false,"requiresApproval":false,"supported":true})"}}));
    // The last line of all output, ui lines included, shows the application terminated through the
    // quit flow at end of input.
    EXPECT_EQ(result.lines.back(), application(false, true));
}

TEST_F(ConsoleEndToEndTest, SurvivesHostileLinesAndFilesAndKeepsEveryFileItCouldNotUse) {
    // 300,000 opening and then closing brackets: valid JSON nested far deeper than the application
    // reads.
    const std::string deep = std::string(300000, '[') + std::string(300000, ']');
    const auto config = home_ / "config" / "HalvoVPN";
    fs::create_directories(config);
    // Both files are written before the start, so the application meets them while loading.
    const std::string defaultsBytes = R"({"halvovpn.desktop.preferences.v1": {"favorites": )" + deep + "}}";
    const std::string tunnelBytes = R"({"configurations": [{"identifier": "A", "protocol": )" + deep + "}]}";
    std::ofstream(config / "defaults.json", std::ios::binary) << defaultsBytes;
    std::ofstream(config / "TunnelConfigurations.json", std::ios::binary) << tunnelBytes;
    // The diagnostics folder is a link to someone else's log files.
    const auto elsewhere = home_ / "elsewhere";
    fs::create_directories(elsewhere);
    // Nine one-byte files named like diagnostic logs. Their count and sizes afterwards show
    // nothing was added, removed or rewritten through the link.
    for (int i = 0; i < 9; ++i) std::ofstream(elsewhere / ("HalvoVPN-16000000" + std::to_string(i) + "-x.hvlog")) << i;
    fs::create_directories(home_ / "data" / "HalvoVPN");
    fs::create_directory_symlink(elsewhere, home_ / "data" / "HalvoVPN" / "Diagnostics");

    // An argument text nested 200,000 levels deep, escaped as a string of the line.
    const std::string deepTray = R"({\"state\":\"connected\",\"x\":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    auto result = runApp(script({
        R"({"id": 1, "call": "HalvoVpnMacNative.getStatus", "args": [1e400]})",
        R"({"id": 2, "call": "HalvoDesktop.invoke", "args": ["updateTray", ")" + deepTray + R"("]})",
        R"({"id": 3, "call": "HalvoDesktop.invoke", "args": ["readPreferences", "{}"]})",
        R"({"id": 4, "call": "HalvoVpnMacNative.getStatus", "args": []})",
        R"({"id": 5, "call": "HalvoVpnMacNative.requestPermissions", "args": []})",
        R"({"id": 6, "call": "HalvoDesktop.invoke", "args": ["savePreferences", "{\"favorites\":[\"de-1\"]}"]})",
        R"({"id": 7, "call": "HalvoDesktop.invoke", "args": ["readPreferences", "{}"]})",
        R"({"id": 8, "call": "HalvoDesktop.invoke", "args": ["readPreferences", ")" + std::string(100, '[') + R"("]})",
    }));
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;

    std::map<json, json> answers;
    json lineOneError;
    for (const auto& line : withoutUi(result.lines)) {
        if (line.contains("id")) answers[line["id"]] = line;
        if (line.value("line", 0u) == 1u) lineOneError = line;
    }
    EXPECT_NE(lineOneError.value("error", "").find("not JSON"), std::string::npos) << lineOneError;
    EXPECT_FALSE(answers.count(1)) << "a line that is not JSON has no id to answer";
    const json desktopError = {{"code", "desktop_error"}, {"message", "Desktop operation failed."}};
    // Call 2's argument nests 200,000 levels deep; it is refused with a desktop error and the run
    // goes on.
    EXPECT_EQ(answers[2], (json{{"id", 2}, {"reject", desktopError}}));
    // With the damaged defaults set aside, preferences read as their default values.
    EXPECT_EQ(answers[3], (json{{"id", 3}, {"resolve", R"({"closeToTray":true,"favorites":[],"startMinimized":false})"}}));
    EXPECT_TRUE(answers[4].contains("resolve")) << answers[4];
    // The test's tunnel socket has no service behind it, so either answer is accepted; only an
    // answer is required.
    EXPECT_TRUE(answers[5].contains("resolve") || answers[5].contains("reject")) << answers[5];
    // After the save, call 7 reads the new favorite back, so preferences can be written after the
    // damaged file was set aside.
    EXPECT_EQ(answers[6], (json{{"id", 6}, {"resolve", "null"}}));
    EXPECT_EQ(answers[7],
              (json{{"id", 7}, {"resolve", R"({"closeToTray":true,"favorites":["de-1"],"startMinimized":false})"}}));
    EXPECT_EQ(answers[8], (json{{"id", 8}, {"reject", desktopError}}));

    // What could not be used is still there, byte for byte.
    auto readAll = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The unusable tunnel configurations stay where they were, byte for byte.
    EXPECT_EQ(readAll(config / "TunnelConfigurations.json"), tunnelBytes);
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(config))
        if (entry.path().filename().string().starts_with("defaults.json.damaged-")) kept.push_back(entry.path());
    // defaults.json is kept as exactly one renamed copy, and that copy holds the original bytes.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readAll(kept[0]), defaultsBytes);
    std::size_t theirs = 0;
    for (const auto& entry : fs::directory_iterator(elsewhere)) {
        ++theirs;
        EXPECT_EQ(readAll(entry.path()).size(), 1u) << entry.path();
    }
    // The count and the one-byte sizes together show that nothing went through the link.
    EXPECT_EQ(theirs, 9u) << "a log file was created or deleted through the link";
}

TEST_F(ConsoleEndToEndTest, TheQuitCommandsEndTheApplicationWhileInputStaysOpen) {
    // Both quit paths are tried, the direct ui command and the tray menu's quit item, each in a
    // fresh run.
    const std::string quits[] = {R"({"ui": "quit"})", R"({"ui": "menu", "item": "quit"})"};
    for (const auto& quit : quits) {
        // Input stays open, so end of input cannot be what ends these runs.
        auto result = runApp(script({quit}), {}, /*keepInputOpen=*/true);
        EXPECT_EQ(result.exitStatus, 0) << quit << result.standardError;
        // min keeps the iterator in range when fewer than four lines were printed; the size
        // assertion then fails.
        const std::vector<json> tail(result.lines.end() - std::min<std::size_t>(result.lines.size(), 4),
                                     result.lines.end());
        ASSERT_EQ(tail.size(), 4u) << quit;
        EXPECT_EQ(tail[0], (json{{"ready", true}, {"modules", {"HalvoDesktop", "HalvoVpnMacNative"}}})) << quit;
        EXPECT_EQ(tail[1], application(true, false)) << quit;
        EXPECT_EQ(tail[2]["statusItem"]["removed"], true) << quit;
        EXPECT_EQ(tail[3], application(false, true)) << quit;
    }
}

TEST_F(ConsoleEndToEndTest, RecordsDiagnosticsInTheEncryptedLogAndWritesTheTrayIcons) {
    const fs::path icons = home_ / "icons";
    // Empty input: the application starts, meets end of input and quits, which is enough to write
    // the log and the icons.
    auto result = runApp("", {"--tray-icons", icons.string()});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;

    // The log reads with the development key the build made for the bundle.
    auto read = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // The key file is base64 text; trailing newlines are stripped before decoding.
    std::string keyText = read(binaryDir() / "dev-diagnostics" / "recipient-private-key.b64");
    while (!keyText.empty() && keyText.back() == '\n') keyText.pop_back();
    auto raw = base64Decode(keyText);
    ASSERT_TRUE(raw);
    auto key = X25519PrivateKey::fromRaw(*raw);
    ASSERT_TRUE(key);
    std::vector<std::string> events;
    const fs::path folder = home_ / "data" / "HalvoVPN" / "Diagnostics";
    ASSERT_TRUE(fs::is_directory(folder));
    // Only the owner's permission bits may be set on the folder.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string log = read(entry.path());
        // Each file must decrypt with that key into newline-separated JSON records, each with an
        // "event" field.
        auto plain = DiagnosticReader::decrypt(
            std::span(reinterpret_cast<const std::uint8_t*>(log.data()), log.size()), *key);
        ASSERT_TRUE(plain) << entry.path();
        std::istringstream records(std::string(plain->begin(), plain->end()));
        for (std::string record; std::getline(records, record);) events.push_back(json::parse(record)["event"]);
    }
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "appStarted");
    EXPECT_EQ(events[1], "appBecameActive");

    // Every look, as the menu bar shows it: the template in the bar's white,
    // the others in their ink.
    struct Look {
        const char* file;
        Rgba8 colour;
    };
    // File names follow the usage text: StatusItem.png plus per-look files, some at @2x. Colours
    // are compared as written.
    const Look looks[] = {
        {"StatusItem.png", {255, 255, 255, 255}},
        {"disconnected@2x.png", {255, 255, 255, 255}},
        {"protected.png", {61, 219, 184, 255}},
        {"failed@2x.png", {247, 102, 87, 255}},
    };
    for (const auto& look : looks) {
        auto bitmap = readPng(icons / look.file);
        ASSERT_TRUE(bitmap) << look.file;
        // The middle of the shield's upper part is solid.
        const Rgba8 pixel = bitmap->pixel(bitmap->width() / 4, bitmap->height() / 4);
        EXPECT_EQ(pixel, look.colour) << look.file;
    }
    ASSERT_FALSE(result.lines.empty());
    for (const auto& line : result.lines) {
        if (line.value("ui", "") != "trayIcons") continue;
        EXPECT_EQ(line["image"], "Disconnected");
        // Each trayIcons line reports the disconnected image and 20 files written.
        EXPECT_EQ(line["files"].size(), 20u);
    }
}

// A stock kernel lets no one open an unprivileged ICMP socket
// (ping_group_range "1 0"); as root the probe then answers over a raw one.
TEST_F(ConsoleEndToEndTest, ProbesLatencyAsRootOnAStockKernel) {
    // Skips with the reason given when no network namespace can be made here.
    if (auto why = testing::networkNamespacesUnavailable()) GTEST_SKIP() << *why;
    // The namespace keeps the kernel's default ping group range, so no unprivileged ICMP socket
    // can be opened in it.
    auto ns = testing::NetworkNamespace::create("e2e", testing::NetworkNamespace::PingGroups::kernelDefault);
    ASSERT_TRUE(ns);
    AppRun result;
    {
        // The application starts in the namespace of the thread that spawns it.
        testing::NetworkNamespace::Inside inside(*ns);
        ASSERT_TRUE(inside.entered());
        // Input stays open until answer 1 starts printing, so the run cannot quit at end of input
        // before the probe answers.
        endInputAfterOutput_ = R"({"id":1,)";
        result = runApp(script({R"({"id": 1, "call": "HalvoDesktop.invoke", "args": ["probeLatency", "{\"ip\":\"127.0.0.1\"}"]})"}));
    }
    bool answered = false;
    for (const auto& line : result.lines) {
        if (line.value("id", 0) != 1) continue;
        answered = true;
        ASSERT_TRUE(line.contains("resolve")) << line.dump();
        // The resolve value is a JSON text holding milliseconds, which must lie in [0, 1500).
        const auto milliseconds = json::parse(line["resolve"].get<std::string>(), nullptr, false);
        ASSERT_TRUE(milliseconds.is_number()) << line.dump();
        EXPECT_GE(milliseconds.get<double>(), 0.0);
        EXPECT_LT(milliseconds.get<double>(), 1500.0);
    }
    EXPECT_TRUE(answered) << result.standardError;
}

// With a display the atlas page is drawn by the engine: the view settles as
// ready, and the console writes the atlas as a picture beside the tray icons.
TEST_F(ConsoleEndToEndTest, DrawsTheAtlasAndWritesItsPicture) {
    if (auto why = testing::webEngineUnavailable()) GTEST_SKIP() << *why;
    // The display variables are passed to the child, so the atlas is really drawn instead of
    // settling as unavailable.
    withDisplay_ = true;
    // Input ends only after the atlasSnapshot line, so the picture is on disk before the quit.
    endInputAfterOutput_ = R"("atlasSnapshot")";
    const fs::path icons = home_ / "icons";
    auto result = runApp(script({R"({"mount": true})", R"({"view": "HalvoConnectionAtlas", "props": {"onAtlasStatus": true}})"}),
                         {"--tray-icons", icons.string()});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    std::vector<json> told, snapshots;
    for (const auto& line : result.lines) {
        if (line.contains("viewEvent")) told.push_back(line["viewEvent"]["body"]);
        if (line.value("ui", "") == "atlasSnapshot") snapshots.push_back(line);
    }
    // Exactly one status event reaches the view, and it says ready.
    EXPECT_EQ(told, (std::vector<json>{json{{"status", "ready"}}}));
    ASSERT_EQ(snapshots.size(), 1u) << json(result.lines).dump(1);
    EXPECT_EQ(snapshots[0]["file"], (icons / "Atlas.png").string());
    auto picture = readPng(icons / "Atlas.png");
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 420);  // the window's content, where the script lays the atlas
    EXPECT_EQ(picture->height(), 740);
}

// With a display the console drives the real window: the atlas is drawn
// inside it, and a screenshot of the window shows the map.
TEST_F(ConsoleEndToEndTest, DrivesTheWindowOnTheDisplayAndWritesItsPicture) {
    if (auto why = testing::webEngineUnavailable()) GTEST_SKIP() << *why;
    withDisplay_ = true;
    // The screenshot command goes in only after the atlas snapshot appeared, and input ends once
    // the screenshot line is printed.
    inputAfterOutput_ = {{R"("atlasSnapshot")", "{\"ui\": \"screenshot\"}\n"}};
    endInputAfterOutput_ = R"("windowScreenshot")";
    const fs::path icons = home_ / "icons";
    auto result = runApp(script({R"({"mount": true})", R"({"view": "HalvoConnectionAtlas", "props": {"onAtlasStatus": true}})"}),
                         {"--tray-icons", icons.string()});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    std::vector<json> screenshots;
    for (const auto& line : result.lines)
        if (line.value("ui", "") == "windowScreenshot") screenshots.push_back(line);
    ASSERT_EQ(screenshots.size(), 1u) << json(result.lines).dump(1);
    EXPECT_EQ(screenshots[0]["file"], (icons / "Window.png").string()) << screenshots[0].dump();
    auto picture = readPng(icons / "Window.png");
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width(), 420);
    ASSERT_EQ(picture->height(), 740);
    // The map's land colour fills a good part of it: the cover has lifted
    // and the page is drawn inside the window.
    int land = 0;
    for (int y = 0; y < picture->height(); ++y)
        for (int x = 0; x < picture->width(); ++x) {
            const Rgba8 p = picture->pixel(x, y);
            // Counts pixels within 12 of the land colour on each channel. More than a twentieth of
            // the picture, 420 * 740 / 20 = 15,540 pixels, must match.
            land += std::abs(p.r - 24) <= 12 && std::abs(p.g - 50) <= 12 && std::abs(p.b - 52) <= 12;
        }
    EXPECT_GT(land, 420 * 740 / 20);
}

// Without a display there is nothing to take a picture of: the console says so.
TEST_F(ConsoleEndToEndTest, AScreenshotWithoutADisplayIsRefusedWithAReason) {
    // Input is held open until the windowScreenshot line, which here carries an error and no file.
    endInputAfterOutput_ = R"("windowScreenshot")";
    auto result = runApp(script({R"({"ui": "screenshot"})"}), {"--tray-icons", (home_ / "icons").string()});
    bool refused = false;
    // The last windowScreenshot line decides.
    for (const auto& line : result.lines)
        if (line.value("ui", "") == "windowScreenshot") refused = line.contains("error") && !line.contains("file");
    EXPECT_TRUE(refused) << json(result.lines).dump(1);
    EXPECT_FALSE(fs::exists(home_ / "icons" / "Window.png"));
}

TEST_F(ConsoleEndToEndTest, ANormalStartWithoutADisplaySaysSoAndFails) {
    // With console_ off, the child runs the interface script as a person would, and runApp strips
    // the display from its environment. The run must exit with 1 and name --console on standard
    // error.
    console_ = false;
    auto result = runApp("");
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.standardError.find("no display"), std::string::npos) << result.standardError;
    EXPECT_NE(result.standardError.find("--console"), std::string::npos) << result.standardError;
}

}  // namespace
}  // namespace halvo
