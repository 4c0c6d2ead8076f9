// The notification-area icon from the command line. Installs it, prints
// "install: true|false" and "command N" for each command the icon sends,
// and reads "keep on", "keep off", "note" and "remove" from standard input;
// the end of the input removes the icon and ends the program.
//
// A host started beside it (as in `fake & tray_demo`) may need a moment to
// take its bus name, so the demo waits up to --wait-for-watcher seconds
// (3 by default) for a StatusNotifierWatcher before installing.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "mv_base/thread.hpp"
#include "mv_platform/dbus.hpp"
#include "mv_platform/tray.hpp"

namespace {

namespace dbus = mv_platform::dbus;

bool watcher_present(DBusConnection* c) {
    dbus::Message m(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                                 "NameHasOwner"));
    const char* name = "org.kde.StatusNotifierWatcher";
    dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    auto reply = dbus::call(c, m.get(), 500);
    dbus_bool_t has = FALSE;
    return reply && dbus_message_get_args(reply->get(), nullptr, DBUS_TYPE_BOOLEAN, &has, DBUS_TYPE_INVALID) && has;
}

void wait_for_watcher(double seconds) {
    auto c = dbus::connect({}, 500);
    if (!c) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!watcher_present(c->get()) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

int main(int argc, char** argv) {
    double wait_seconds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--wait-for-watcher" && i + 1 < argc) {
            wait_seconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: tray_demo [--wait-for-watcher SECONDS]\n");
            return 2;
        }
    }
    if (wait_seconds > 0) wait_for_watcher(wait_seconds);

    auto [sender, receiver] = mv_base::make_channel<mv_platform::TrayCommand>();
    mv_platform::set_keep_running(true);
    const bool shown = mv_platform::install_tray_icon(sender);
    std::printf("install: %s\n", shown ? "true" : "false");
    std::fflush(stdout);

    std::atomic<bool> done{false};
    auto printer = mv_base::spawn_thread("tray-printer", [&receiver = receiver, &done] {
        while (!done.load()) {
            auto got = receiver.recv_timeout(std::chrono::milliseconds(100));
            if (got.has_value()) {
                std::printf("command %d\n", static_cast<int>(*got.value));
                std::fflush(stdout);
            }
        }
    });
    if (!printer) {
        std::fprintf(stderr, "tray_demo: %s\n", mv_base::format_error_chain(printer.error()).c_str());
        return 1;
    }

    for (std::string line; std::getline(std::cin, line);) {
        if (line == "keep on" || line == "keep off") {
            mv_platform::set_keep_running(line == "keep on");
        } else if (line == "note") {
            mv_platform::show_still_running_note();
        } else if (line == "remove") {
            mv_platform::remove_tray_icon();
        } else if (!line.empty()) {
            std::fprintf(stderr, "tray_demo: \"%s\" is not one of: keep on, keep off, note, remove\n", line.c_str());
        }
    }
    mv_platform::remove_tray_icon();
    done.store(true);
    printer->join();
    return 0;
}
