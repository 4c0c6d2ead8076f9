// test-labels: peer tsan
// The icon on a private session bus made by dbus-run-session, against
// tests/fake_tray_host.py (python3-dbus) as the watcher, the host and the
// notification server, and against status-notifier-watcher, a real
// StatusNotifierWatcher.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "mv_base/fd.hpp"
#include "mv_platform/dbus.hpp"
#include "mv_platform/tray.hpp"

namespace mv_platform {
namespace {

using namespace std::chrono_literals;

// The script is run from the source tree, so the tests need that tree at run time.
const std::string kScript = std::string(MIRAVA_SOURCE_DIR) + "/mv-platform/tests/fake_tray_host.py";

// A desktop on a bus of its own; keeps every line it printed.
struct FakeDesktop {
    std::unique_ptr<mirava_testing::Child> child;
    std::string address;
    std::vector<std::string> lines;

    // Runs the script in a shell under dbus-run-session, so the bus lives only as long as the
    // command. Options are joined with spaces and not quoted, so they must be plain words. With
    // real_watcher the shell first starts status-notifier-watcher in the background, then exec
    // turns the shell into the script.
    explicit FakeDesktop(std::vector<std::string> options, bool real_watcher = false) {
        std::string command = "exec /usr/bin/python3 " + kScript;
        for (const auto& o : options) command += " " + o;
        if (real_watcher) command = "status-notifier-watcher 2>/dev/null & " + command;
        child = std::make_unique<mirava_testing::Child>(
            std::vector<std::string>{"dbus-run-session", "--", "sh", "-c", command});
        // The address is what follows the last space of the ready line. Without such a line within
        // 10 s it stays empty, which is why tests assert on it first.
        if (auto at = find("ready ")) address = lines[*at].substr(lines[*at].rfind(' ') + 1);
    }

    // The first line from `from` on that starts with `prefix`, reading more
    // for up to 10 s.
    std::optional<size_t> find(const std::string& prefix, size_t from = 0) {
        // One deadline for the whole call, however many lines are read. Lines already kept are
        // searched first, without waiting.
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (size_t i = from;; ++i) {
            while (i >= lines.size()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                if (left.count() <= 0) return std::nullopt;
                auto line = child->line(left);
                // The child gave no further line, so the search ends here even if time is left.
                if (!line) return std::nullopt;
                lines.push_back(*line);
            }
            // rfind from position 0 can match only at the start of the line, which makes this a
            // starts-with test.
            if (lines[i].rfind(prefix, 0) == 0) return i;
        }
    }
    bool saw(const std::string& prefix) { return find(prefix).has_value(); }
    std::string all() const { return fmt::format("{}", fmt::join(lines, "\n")); }
};

// The tray item lives in the test process, so its bus name carries this process's id.
std::string item_name() { return fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid()); }

// Collects up to count commands, waiting at most 10 s for each. On a timeout or a closed channel
// it returns what it has, so the caller's comparison shows which ones came. They become ints so
// that a failed check prints readable values.
std::vector<int> commands(mv_base::Receiver<TrayCommand>& receiver, size_t count) {
    std::vector<int> out;
    while (out.size() < count) {
        auto got = receiver.recv_timeout(10s);
        if (!got.has_value()) break;
        out.push_back(static_cast<int>(*got.value));
    }
    return out;
}

TEST(TrayDbus, TheHostSeesTheItemAndItsClicksBecomeCommands) {
    FakeDesktop desktop({"--abuse", "--no-restart"});
    ASSERT_FALSE(desktop.address.empty()) << desktop.all();
    TrayIcon icon(make_dbus_tray(desktop.address));
    // Set before install, so the first menu the host reads already shows entry 2 as [x].
    icon.set_keep_running(true);
    auto [sender, receiver] = mv_base::make_channel<TrayCommand>();
    ASSERT_TRUE(icon.install(sender));

    ASSERT_TRUE(desktop.saw("clicks done")) << desktop.all();
    // Activate, then the three items that send; SecondaryActivate,
    // ContextMenu, Scroll, the separator and every bad call send nothing.
    EXPECT_EQ(commands(receiver, 4), (std::vector{0, 0, 1, 2}));
    // The script has finished its clicks and the four expected commands are taken, so a value here
    // would come from a call that must send nothing.
    EXPECT_FALSE(receiver.try_recv().has_value());

    const std::vector<std::string> expected = {
        "registered " + item_name() + " host=yes",
        "properties: Category=ApplicationStatus Id=mirava Title=mirava Status=Active ToolTip=mirava "
        "ItemIsMenu=false Menu=/MenuBar",
        "icon 32x32 fnv1a64 0x21fe55c86260ed75",
        "menu (revision 1):",
        "  1 Open mirava",
        "  2 [x] Keep running when the window is closed",
        "  4 ----",
        "  3 Quit",
        "end of menu",
        "refused Activate(ss): org.freedesktop.DBus.Error.InvalidArgs",
        "refused Activate(): org.freedesktop.DBus.Error.InvalidArgs",
        "refused Explode(): org.freedesktop.DBus.Error.UnknownMethod",
        "refused Get(Nonsense): org.freedesktop.DBus.Error.UnknownProperty",
        "refused Set(Id): org.freedesktop.DBus.Error.PropertyReadOnly",
        "refused Event(s,s,v,u): org.freedesktop.DBus.Error.InvalidArgs",
        "refused GetLayout(99): org.freedesktop.DBus.Error.InvalidArgs",
        "accepted Event(99 clicked)",
        "accepted Event(1 hovered)",
        "EventGroup(99 clicked) unknown ids: 99",
        "refused Frobnicate(): org.freedesktop.DBus.Error.UnknownMethod",
        "introspected item: ok",
        "introspected menu: ok",
    };
    // The search for a line starts just after the previous match: the order is fixed, but other
    // lines may stand between.
    size_t at = 0;
    for (const auto& line : expected) {
        const auto found = desktop.find(line, at);
        // find matches a prefix only, so the equality check also rejects a line with extra text
        // after the expected part.
        ASSERT_TRUE(found && desktop.lines[*found] == line) << "missing, in order: " << line << "\n" << desktop.all();
        at = *found + 1;
    }

    // A second install keeps the first item and drops its sender.
    auto second = mv_base::make_channel<TrayCommand>();
    // Moved in, so the test keeps no sender of its own; otherwise the channel could not count as
    // disconnected below.
    EXPECT_TRUE(icon.install(std::move(second.first)));
    EXPECT_TRUE(second.second.recv_timeout(0ms).disconnected());
}

TEST(TrayDbus, MarkRestartedWatcherNoteAndRemoval) {
    // Without --no-restart the script also restarts its watcher, which the check for a second
    // registration needs.
    FakeDesktop desktop({});
    ASSERT_FALSE(desktop.address.empty()) << desktop.all();
    TrayIcon icon(make_dbus_tray(desktop.address));
    icon.set_keep_running(true);
    auto [sender, receiver] = mv_base::make_channel<TrayCommand>();
    ASSERT_TRUE(icon.install(sender));
    // The clicks, one of them on entry 2, are over before the mark is changed, so revision 2 below
    // comes from set_keep_running and not from a click.
    ASSERT_TRUE(desktop.saw("clicks done")) << desktop.all();

    // Only set_keep_running moves the mark, and hosts hear of it.
    icon.set_keep_running(false);
    auto menu = desktop.find("menu (revision 2):");
    ASSERT_TRUE(menu) << desktop.all();
    // Searched from the revision 2 heading on; from the start it would find the [x] line of
    // revision 1.
    const auto mark = desktop.find("  2 [", *menu);
    ASSERT_TRUE(mark) << desktop.all();
    EXPECT_EQ(desktop.lines[*mark], "  2 [ ] Keep running when the window is closed");

    // The watcher's restart (the desktop shell restarting) re-registers the item.
    EXPECT_TRUE(desktop.saw("registered again " + item_name())) << desktop.all();

    icon.show_still_running_note();
    EXPECT_TRUE(desktop.saw("note from mirava: mirava is still running | Tracking carries on. Click this icon to "
                            "open the window, or right-click it to quit."))
        << desktop.all();

    // The host must see the item's bus name disappear while the test process is still running.
    icon.remove();
    EXPECT_TRUE(desktop.saw("item gone " + item_name())) << desktop.all();
}

// False means that no icon is visible now, not that nothing was made: in the first two blocks the
// item exists and can still be registered, while in the others there is no usable bus.
TEST(TrayDbus, InstallAnswersFalseWhenNothingWouldShowTheIcon) {
    {
        FakeDesktop desktop({"--no-host"});
        TrayIcon icon(make_dbus_tray(desktop.address));
        auto [sender, receiver] = mv_base::make_channel<TrayCommand>();
        EXPECT_FALSE(icon.install(sender));
        EXPECT_TRUE(desktop.saw("registered " + item_name() + " host=no")) << desktop.all();
        // Same desktop, still without a host: the answer is now true because an item already
        // exists, not because it became visible.
        EXPECT_TRUE(icon.install(sender));  // the item was made
    }
    {
        // No watcher yet: the item waits for one and registers when it
        // comes; the answer stays false.
        FakeDesktop desktop({"--watcher-after", "1", "--no-restart"});
        TrayIcon icon(make_dbus_tray(desktop.address));
        auto [sender, receiver] = mv_base::make_channel<TrayCommand>();
        EXPECT_FALSE(icon.install(sender));
        EXPECT_TRUE(desktop.saw("registered " + item_name() + " host=yes")) << desktop.all();
        // The sender given to the install that answered false stays in use, so clicks made after
        // the late registration still arrive.
        EXPECT_EQ(commands(receiver, 4), (std::vector{0, 0, 1, 2}));
    }
    {
        // No bus there: a warning, no item.
        TrayIcon icon(make_dbus_tray("unix:path=/nonexistent/mirava-test-bus"));
        auto [sender, receiver] = mv_base::make_channel<TrayCommand>();
        EXPECT_FALSE(icon.install(sender));
        // No item was kept from the first try, so unlike the case without a host, the second
        // answer is false too.
        EXPECT_FALSE(icon.install(sender));
        // Both calls must do nothing harmful when there is no item.
        icon.show_still_running_note();
        icon.remove();
    }
    {
        // A bus that takes the connection and never answers must not hold
        // the window's start-up for libdbus's default 25 s.
        const std::string path = fmt::format("/tmp/mirava-stuck-bus-{}", ::getpid());
        mv_base::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Nothing ever accepts. The kernel still completes connections up to the backlog, so the
        // client connects and then waits for a reply that never comes.
        ASSERT_EQ(::listen(listener.get(), 4), 0);
        TrayIcon icon(make_dbus_tray("unix:path=" + path));
        auto [sender, receiver] = mv_base::make_channel<TrayCommand>();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(icon.install(sender));
        // Far below 25 s, so falling back to the library's default wait would fail here, while a
        // slow machine still has room.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        ::unlink(path.c_str());
    }
    {
        // No session bus named anywhere.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("XDG_RUNTIME_DIR");
        // The variables stay unset for the rest of the process. This is the last block, and the
        // test after it passes its bus address explicitly.
        TrayIcon icon(make_dbus_tray());
        auto [sender, receiver] = mv_base::make_channel<TrayCommand>();
        EXPECT_FALSE(icon.install(sender));
    }
}

// Asks the watcher over a connection of its own which items it lists. A failure comes back as one
// entry in parentheses, so it can be mistaken neither for an empty list nor for the expected item,
// and it shows up in the failed check.
std::vector<std::string> watcher_items(const std::string& address) {
    std::vector<std::string> out;
    auto c = dbus::connect(address, 2000);
    if (!c) return {"(no bus)"};
    dbus::Message m(dbus_message_new_method_call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                 "org.freedesktop.DBus.Properties", "Get"));
    // libdbus takes the address of a string pointer, not the string, so both names need variables.
    const char* interface = "org.kde.StatusNotifierWatcher";
    const char* property = "RegisteredStatusNotifierItems";
    dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    auto reply = dbus::call(c->get(), m.get(), 2000);
    if (!reply) return {"(" + reply.error().message() + ")"};
    // Get answers with a variant that holds an array of strings: it stands on the variant, v on
    // the array inside it, and a on the array's elements.
    DBusMessageIter it, v, a;
    dbus_message_iter_init(reply->get(), &it);
    dbus_message_iter_recurse(&it, &v);
    dbus_message_iter_recurse(&v, &a);
    // Past the last element the type is no longer a string, which ends the loop; an empty array
    // ends it at once.
    for (; dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_STRING; dbus_message_iter_next(&a)) {
        const char* s = nullptr;
        dbus_message_iter_get_basic(&a, &s);
        // The text belongs to the reply, so it is copied before the reply is freed.
        out.emplace_back(s);
    }
    return out;
}

TEST(TrayDbus, ARealWatcherListsTheItemUntilItIsRemoved) {
    // The script plays only the host here; true starts the real watcher next to it on the same
    // bus.
    FakeDesktop desktop({"--host-only"}, true);
    ASSERT_FALSE(desktop.address.empty()) << desktop.all();
    TrayIcon icon(make_dbus_tray(desktop.address));
    auto [sender, receiver] = mv_base::make_channel<TrayCommand>();
    ASSERT_TRUE(icon.install(sender));
    // Only one entry may be listed, so a double registration would fail as well.
    EXPECT_EQ(watcher_items(desktop.address), std::vector{item_name()});
    // The host learnt of the item from the watcher's signal.
    EXPECT_EQ(commands(receiver, 4), (std::vector{0, 0, 1, 2})) << desktop.all();

    icon.remove();
    const auto until = std::chrono::steady_clock::now() + 10s;
    // The watcher learns of the removal a little later, so the list is polled every 20 ms for up
    // to 10 s. An entry in parentheses is not empty, so a failed query is tried again too.
    while (!watcher_items(desktop.address).empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    // Asked once more after the loop, so that a timeout reports what is still listed.
    EXPECT_EQ(watcher_items(desktop.address), std::vector<std::string>{});
}

}  // namespace
}  // namespace mv_platform
