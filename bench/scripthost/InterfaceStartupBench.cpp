// Start-up of HalvoVPN's interface against a bare baseline, as processes:
//   ours      HalvoVPNMac started as a person starts it (no console): the
//             script host, the bridge, the development bundle and the atlas
//             view, timed from the start of the process until the start-up
//             cover lifted (content shown and atlas settled);
//   baseline  this program's own child: a GTK window with two WebKitGTK
//             views, one loading a page shell with an empty script, the
//             other the atlas page, timed until both finished loading and
//             the atlas page said "ready".
// Turns alternate. Each prints its time; then the medians and the ratio
// ours/baseline (goal: at most 1.3). With the interface up, the memory of
// each side is summed over the process and its descendants (web and network
// processes), as PSS (goal: at most 1.2x), and the number of web processes
// is given.
//
//   xvfb-run -a build/default/bench/scripthost/InterfaceStartupBench [rounds]
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const std::string kReady = "interface up";

// The baseline: one window, two plain web views.
int runBaseline(const std::string& atlasPage) {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 740);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window), overlay);
    auto makeView = [] {
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_new_ephemeral(),
                                                  "settings", settings, nullptr));
        return view;
    };
    WebKitWebView* root = makeView();
    WebKitWebView* atlas = makeView();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(root));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(atlas));
    gtk_widget_set_valign(GTK_WIDGET(atlas), GTK_ALIGN_END);
    gtk_widget_set_size_request(GTK_WIDGET(atlas), 420, 400);

    static int pending = 2;
    auto done = [] {
        if (--pending == 0) std::cerr << kReady << std::endl;
    };
    g_signal_connect(root, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                         if (e == WEBKIT_LOAD_FINISHED) (*static_cast<decltype(done)*>(d))();
                     }),
                     &done);
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(atlas);
    g_signal_connect(manager, "script-message-received::atlasStatus",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer d) {
                         static bool once = false;
                         if (!once) (*static_cast<decltype(done)*>(d))();
                         once = true;
                     }),
                     &done);
    webkit_user_content_manager_register_script_message_handler(manager, "atlasStatus");
    webkit_web_view_load_html(root,
                              "<!doctype html><html><head><meta charset=\"utf-8\"></head><body style=\"margin:0;"
                              "background:#071415\"><div id=\"root\"></div><script></script></body></html>",
                              "halvo-bench://app/");
    std::ifstream in(atlasPage);
    std::stringstream page;
    page << in.rdbuf();
    webkit_web_view_load_html(atlas, page.str().c_str(), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// Every descendant of `pid`, itself included.
std::vector<pid_t> processTree(pid_t pid) {
    std::map<pid_t, pid_t> parents;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            const pid_t p = std::atoi(e->d_name);
            if (p <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            pid_t parent;
            rest >> state >> parent;
            parents[p] = parent;
        }
        closedir(proc);
    }
    std::vector<pid_t> tree{pid};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& [p, parent] : parents)
            if (parent == tree[i]) tree.push_back(p);
    return tree;
}

struct Memory {
    long pssKiB = 0;
    int webProcesses = 0;
};

Memory memoryOf(pid_t pid) {
    Memory out;
    for (pid_t p : processTree(pid)) {
        std::ifstream rollup("/proc/" + std::to_string(p) + "/smaps_rollup");
        std::string key;
        long value;
        std::string unit;
        while (rollup >> key) {
            if (key == "Pss:") {
                rollup >> value >> unit;
                out.pssKiB += value;
                break;
            }
            std::getline(rollup, unit);
        }
        std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.find("WebKitWebProces") != std::string::npos) ++out.webProcesses;
    }
    return out;
}

struct Turn {
    double seconds = -1;
    Memory memory;
};

// Starts `argv` in a session of its own, times it until it writes the ready
// line on standard error, measures its memory a second later and ends it.
Turn timeProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        dup2(pipeFds[1], STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        for (const auto& e : environment) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipeFds[1]);
    Turn turn;
    std::string seen;
    char buffer[4096];
    while (true) {
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
        if (seen.find(kReady) != std::string::npos) {
            turn.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            break;
        }
        if (std::chrono::duration<double>(Clock::now() - start).count() > 60) break;
    }
    if (turn.seconds > 0) {
        usleep(1000 * 1000);
        turn.memory = memoryOf(child);
    } else {
        std::cerr << "no ready line from " << argv[0] << ":\n" << seen << "\n";
    }
    kill(-child, SIGTERM);
    usleep(300 * 1000);
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(pipeFds[0]);
    return turn;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string appDir = HALVO_APP_DIR;
    const std::string atlasPage = appDir + "/Resources/ConnectionAtlas.html";
    if (argc >= 2 && std::string(argv[1]) == "--baseline-child") return runBaseline(atlasPage);
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::cerr << "interface start-up benchmark skipped: needs a display (xvfb-run -a " << argv[0] << ")\n";
        return 0;
    }
    const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 5;
    const auto home = std::filesystem::temp_directory_path() / ("halvo-startup-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    const std::vector<std::string> ourEnvironment = {
        "HALVO_REPORT_STARTUP=1", "HALVO_BUNDLE=" + appDir, "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_DATA_HOME=" + (home / "data").string(), "HALVO_TUNNEL_SERVICE_SOCKET=" + (home / "no-service").string(),
        "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();

    std::vector<double> ours, baseline;
    Memory ourMemory, baselineMemory;
    for (int round = 1; round <= rounds; ++round) {
        const Turn b = timeProcess({self, "--baseline-child"}, {"DBUS_SESSION_BUS_ADDRESS=disabled:"});
        const Turn o = timeProcess({appDir + "/HalvoVPNMac"}, ourEnvironment);
        std::printf("round %d: baseline %.3f s, ours %.3f s, ratio %.2f; PSS baseline %ld MiB, ours %ld MiB\n", round,
                    b.seconds, o.seconds, b.seconds > 0 ? o.seconds / b.seconds : 0.0, b.memory.pssKiB / 1024,
                    o.memory.pssKiB / 1024);
        if (b.seconds > 0) baseline.push_back(b.seconds);
        if (o.seconds > 0) ours.push_back(o.seconds);
        baselineMemory = b.memory;
        ourMemory = o.memory;
    }
    std::filesystem::remove_all(home);
    if (ours.empty() || baseline.empty()) return 1;
    std::printf("start-up to interface up: median baseline %.3f s, ours %.3f s, ratio %.2f (goal <= 1.3)\n",
                median(baseline), median(ours), median(ours) / median(baseline));
    std::printf("memory with the interface up (PSS, all processes): baseline %ld MiB in %d web process(es), ours %ld "
                "MiB in %d web process(es), ratio %.2f (goal <= 1.2)\n",
                baselineMemory.pssKiB / 1024, baselineMemory.webProcesses, ourMemory.pssKiB / 1024,
                ourMemory.webProcesses,
                baselineMemory.pssKiB > 0 ? double(ourMemory.pssKiB) / double(baselineMemory.pssKiB) : 0.0);
    return 0;
}
