// The notification-area icon as a StatusNotifierItem with a
// com.canonical.dbusmenu menu, served by one thread, "tray", that owns its
// own connection to the session bus and polls it with an eventfd beside it,
// so that a note, a new check mark or the removal wakes it at once and it
// sleeps otherwise.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <future>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "mv_base/log.hpp"
#include "mv_base/thread.hpp"
#include "mv_platform/dbus.hpp"
#include "mv_platform/tray.hpp"
#include "mv_platform/wake_event.hpp"

namespace mv_platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "mv_platform::tray";
// Every call to another peer, the bus included, so a stuck bus cannot hold
// the window's start-up.
constexpr int kCallTimeoutMs = 500;
// Hello, name, registration and the host question, plus slack.
constexpr auto kInstallWait = std::chrono::milliseconds(5 * kCallTimeoutMs);
// The longest sleep when nothing happens; every request wakes the thread.
constexpr int kIdleWaitMs = 10000;

// register_item() hands the watcher only the bus name and no path, so hosts look for the item at
// this conventional one.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Used for the object registered in start(), for the item's Menu property and for the sender path
// of LayoutUpdated, which all have to agree.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Serves as the watcher's bus name and as its interface name alike. The match rule in start()
// spells the same name out as text, so the two must be changed together.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

// The types here are promises to callers: put_property() has to write each property with the
// signature given, and on_item() checks method arguments against the same in signatures. A
// property added here also needs a branch in put_property() and an entry in kItemProperties.
constexpr const char* kItemXml = R"xml( <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
)xml";

// The in arguments of a method, joined together, are the signature that kMethods in on_menu()
// demands: GetLayout's i, i and as give "iias".
constexpr const char* kMenuXml = R"xml( <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout"><arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/><arg name="propertyNames" type="as" direction="in"/><arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/></method>
  <method name="GetGroupProperties"><arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/><arg name="properties" type="a(ia{sv})" direction="out"/></method>
  <method name="GetProperty"><arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/><arg name="value" type="v" direction="out"/></method>
  <method name="Event"><arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/><arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/></method>
  <method name="EventGroup"><arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/></method>
  <method name="AboutToShow"><arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/></method>
  <method name="AboutToShowGroup"><arg name="ids" type="ai" direction="in"/><arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/></method>
  <signal name="ItemsPropertiesUpdated"><arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/></signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
 </interface>
)xml";

// What both objects say of themselves beside their own interface.
std::string introspection(const char* own) {
    // This text is a format string, so its literal braces are doubled: a{{sv}} comes out as a{sv}.
    // The text in own is inserted as it stands and keeps single braces, as the signatures in
    // kMenuXml do.
    return fmt::format(R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
{} <interface name="org.freedesktop.DBus.Properties">
  <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="GetAll"><arg type="s" direction="in"/><arg type="a{{sv}}" direction="out"/></method>
  <method name="Set"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/></method>
 </interface>
 <interface name="org.freedesktop.DBus.Introspectable">
  <method name="Introspect"><arg type="s" direction="out"/></method>
 </interface>
</node>
)xml",
                       own);
}

// Appends values to a message, containers through a callback.
class Writer {
public:
    // Only an iterator into the message is kept, so the message has to outlive the writer.
    // Arguments land in the order of the calls, which thereby spell out the message's signature.
    explicit Writer(DBusMessage* m) { dbus_message_iter_init_append(m, &m_it); }

    // libdbus wants the address of the value, and the value of a string is itself a pointer, hence
    // &s. The text is copied into the message, so the c_str() of a temporary will do.
    Writer& str(const char* s) { return basic(DBUS_TYPE_STRING, &s); }
    Writer& path(const char* s) { return basic(DBUS_TYPE_OBJECT_PATH, &s); }
    Writer& i32(dbus_int32_t v) { return basic(DBUS_TYPE_INT32, &v); }
    Writer& u32(dbus_uint32_t v) { return basic(DBUS_TYPE_UINT32, &v); }
    Writer& boolean(bool v) {
        // libdbus reads a four-byte dbus_bool_t from the address it gets; the address of a C++
        // bool would make it read past the end.
        const dbus_bool_t b = v ? TRUE : FALSE;
        return basic(DBUS_TYPE_BOOLEAN, &b);
    }
    Writer& bytes(const std::uint8_t* data, int size) {
        DBusMessageIter array;
        dbus_message_iter_open_container(&m_it, DBUS_TYPE_ARRAY, "y", &array);
        // Takes the address of the data pointer, not the pointer itself, and copies the whole
        // block in one call.
        dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data, size);
        dbus_message_iter_close_container(&m_it, &array);
        return *this;
    }
    // `signature`: the element type of an array, the content of a variant,
    // nothing for a struct or a dict entry.
    template <class F>
    Writer& open(int type, const char* signature, F&& body) {
        // While the inner writer is open the outer one must not append, so body writes through its
        // argument alone, and exactly what signature announces. For example, variant("u", ...)
        // with u32(3) in the body opens a variant of type u, appends one number and closes it
        // again.
        Writer inner;
        dbus_message_iter_open_container(&m_it, type, signature, &inner.m_it);
        body(inner);
        dbus_message_iter_close_container(&m_it, &inner.m_it);
        return *this;
    }
    template <class F>
    Writer& variant(const char* signature, F&& body) {
        return open(DBUS_TYPE_VARIANT, signature, std::forward<F>(body));
    }
    template <class F>
    Writer& entry(const char* key, const char* signature, F&& body) {
        return open(DBUS_TYPE_DICT_ENTRY, nullptr, [&](Writer& e) {
            e.str(key);
            e.variant(signature, body);
        });
    }

private:
    // For open() alone: the iterator becomes usable once dbus_message_iter_open_container() has
    // filled it.
    Writer() = default;
    Writer& basic(int type, const void* value) {
        dbus_message_iter_append_basic(&m_it, type, value);
        return *this;
    }
    DBusMessageIter m_it{};
};

// The error of a reply as "name: message", or empty for a method return.
std::string reply_error(DBusMessage* reply) {
    // Null is what call_async() hands on when a message could not be sent, so a callback can test
    // one string for every kind of failure.
    if (!reply) return "no reply";
    if (dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_ERROR) return {};
    const char* name = dbus_message_get_error_name(reply);
    const char* text = nullptr;
    DBusMessageIter it;
    // An error need not carry a text, so the first argument is used only if it is a string.
    // Without one the result is the error name, a colon and a space.
    if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING) {
        dbus_message_iter_get_basic(&it, &text);
    }
    return fmt::format("{}: {}", name ? name : "error", text ? text : "");
}

// A menu item's property value.
using MenuValue = std::variant<const char*, bool, dbus_int32_t>;
// Both the name and a string value are borrowed pointers, to literals or to the labels in
// kTrayMenu. Nothing here frees or copies them, so they must not point into a temporary.
struct MenuProperty {
    const char* name;
    MenuValue value;
};

// The properties of menu item `id` (0 is the root); empty for an unknown id.
std::vector<MenuProperty> menu_item_properties(int id, bool checked) {
    // The root is not part of kTrayMenu and is answered before the search, so an item there must
    // not use id 0. This property tells the host that the root has children to show.
    if (id == 0) return {{"children-display", "submenu"}};
    for (const auto& item : kTrayMenu) {
        if (item.id != id) continue;
        switch (item.kind) {
            case TrayMenuItem::Kind::Separator:
                return {{"type", "separator"}, {"visible", true}};
            case TrayMenuItem::Kind::Check:
                // The label goes on as a C string through data(), so a label in kTrayMenu must
                // have a NUL right behind it. The check mark is not stored in the item: the caller
                // passes the current setting, which becomes toggle-state 1 or 0.
                return {{"label", item.label.data()},     {"enabled", true}, {"visible", true},
                        {"toggle-type", "checkmark"}, {"toggle-state", dbus_int32_t{checked ? 1 : 0}}};
            case TrayMenuItem::Kind::Action:
                return {{"label", item.label.data()}, {"enabled", true}, {"visible", true}};
        }
    }
    return {};
}

// Has to accept the same ids as menu_item_properties(), the root included, because callers use it
// to tell an unknown id from an item whose properties were filtered away.
bool menu_item_exists(int id) {
    return id == 0 || std::any_of(kTrayMenu.begin(), kTrayMenu.end(), [id](const auto& i) { return i.id == id; });
}

// The type on the wire follows the alternative held, so visible goes out as a variant of type b
// and toggle-state as one of type i. A new alternative in MenuValue needs its own branch, as the
// last one takes whatever is left for an int.
void put_menu_value(Writer& w, const MenuValue& v) {
    if (const auto* s = std::get_if<const char*>(&v)) w.variant("s", [&](Writer& x) { x.str(*s); });
    else if (const auto* b = std::get_if<bool>(&v)) w.variant("b", [&](Writer& x) { x.boolean(*b); });
    else w.variant("i", [&](Writer& x) { x.i32(std::get<dbus_int32_t>(v)); });
}

// The iterator must already stand on an array, which the signature check in on_menu() makes sure
// of, and it stays there: a caller that wants the next argument has to step on itself. An empty
// array gives an empty vector.
std::vector<std::string> read_strings(DBusMessageIter& it) {
    std::vector<std::string> out;
    DBusMessageIter array;
    dbus_message_iter_recurse(&it, &array);
    for (; dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRING; dbus_message_iter_next(&array)) {
        const char* s = nullptr;
        dbus_message_iter_get_basic(&array, &s);
        out.emplace_back(s ? s : "");
    }
    return out;
}

// Leaves the iterator on the array, just as read_strings() does.
std::vector<dbus_int32_t> read_ints(DBusMessageIter& it) {
    std::vector<dbus_int32_t> out;
    DBusMessageIter array;
    dbus_message_iter_recurse(&it, &array);
    for (; dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_INT32; dbus_message_iter_next(&array)) {
        dbus_int32_t v = 0;
        dbus_message_iter_get_basic(&array, &v);
        out.push_back(v);
    }
    return out;
}

// The calling threads and the tray thread meet in two places: a Requests record under m_mutex,
// announced through m_wake, and a promise that carries the outcome of the start-up back to
// install(). The thread goes through start(), serve() and finish(), and it alone touches the
// connection, so the libdbus callbacks work on their members without a lock.
class DbusTray final : public TrayBackend {
public:
    explicit DbusTray(std::string address) : m_address(std::move(address)) {}
    ~DbusTray() override { stop(); }

    TrayInstall install(TrayCommandSender sender, const std::atomic<bool>& keep_running) override;
    void show_note() override {
        post([](Requests& r) { ++r.notes; });
    }
    void keep_running_changed() override {
        post([](Requests& r) { r.layout = true; });
    }
    void remove() override { stop(); }

private:
    // Requests add up until serve() takes them. Notes are counted, so two calls of show_note()
    // show two notes, while layout is a flag, because one LayoutUpdated covers any number of
    // changes before it.
    struct Requests {
        int notes = 0;
        bool layout = false;
        bool stop = false;
    };
    // libdbus supplies only an interval; the moment it ends is kept here, on the steady clock, so
    // that a change of the wall clock neither delays nor fires it.
    struct Timer {
        DBusTimeout* timeout;
        Clock::time_point due;
    };
    // Holds one reference to call, given up in complete_calls() or finish(). The reply passed to
    // done is borrowed and released once done returns, so done must copy what it wants to keep.
    struct PendingCall {
        DBusPendingCall* call;
        std::function<void(DBusMessage*)> done;
    };

    template <class F>
    void post(F change) {
        {
            // Before a successful install() and after stop() a request is dropped without a word,
            // so m_wake is set whenever it is used. The change is stored before the signal: the
            // other way round the thread could wake, find nothing and sleep for up to ten seconds
            // with the request waiting.
            std::lock_guard lock(m_mutex);
            if (!m_running) return;
            change(m_requests);
        }
        m_wake->signal();
    }
    void stop();

    // On the "tray" thread.
    void run();
    bool start();
    void answer(TrayInstall result);
    void serve();
    void wait_once();
    void finish();
    void register_item(bool first);
    void ask_for_host();
    void send_note();
    void send_layout_updated();
    void call_async(DBusMessage* message, std::function<void(DBusMessage*)> done);
    void complete_calls();
    bool keep_running() const { return m_keep_running->load(); }

    DBusHandlerResult on_signal(DBusMessage* m);
    DBusHandlerResult on_item(DBusMessage* m);
    DBusHandlerResult on_menu(DBusMessage* m);
    bool on_properties(DBusMessage* m, const char* interface, bool item);
    bool put_property(Writer& w, std::string_view name, bool item);
    void put_layout(Writer& w, int id, int depth, const std::vector<std::string>& names);
    void put_item_properties(Writer& w, int id, const std::vector<std::string>& names);
    bool click(int id, const char* event);

    void reply(DBusMessage* call, const std::function<void(Writer&)>& body = {});
    void fail(DBusMessage* call, const char* name, const std::string& text);

    // Shared with the calling threads.
    std::mutex m_mutex;
    Requests m_requests;
    // True from the start of the thread until stop(), guarded by m_mutex. It decides whether a
    // request is taken and which call of stop() does the join.
    bool m_running = false;
    mv_base::Thread m_thread;
    // Set before m_running becomes true and kept after stop(), because post() signals only after
    // it has let go of the mutex.
    std::optional<WakeEvent> m_wake;

    // The "tray" thread's own.
    std::string m_address;
    std::string m_name;
    TrayCommandSender m_sender;
    // Borrowed from the caller of install(), so the flag has to live until the thread is joined.
    // It is read anew for each menu query, which is why keep_running_changed() needs to pass no
    // value.
    const std::atomic<bool>* m_keep_running = nullptr;
    std::promise<TrayInstall> m_answer;
    bool m_answered = false;
    dbus::Connection m_conn;
    // GetLayout reports this number and LayoutUpdated announces it, so a host can tell that the
    // menu it holds is out of date.
    dbus_uint32_t m_revision = 1;
    std::array<std::uint8_t, kTrayIconSize * kTrayIconSize * 4> m_icon{};
    // The callbacks set in start() change this list and m_timers, and they may run inside other
    // libdbus calls. A loop that calls into libdbus must therefore not rely on iterators into
    // either list.
    std::vector<DBusWatch*> m_watches;
    std::vector<Timer> m_timers;
    std::vector<PendingCall> m_calls;
    std::vector<pollfd> m_fds;
    // Runs parallel to m_fds but one behind: m_fds[0] is the wake event, so m_polled[i - 1] is the
    // watch for m_fds[i].
    std::vector<DBusWatch*> m_polled;
    bool m_told_gone = false;
};

TrayInstall DbusTray::install(TrayCommandSender sender, const std::atomic<bool>& keep_running) {
    if (m_thread.joinable()) return {};  // once per backend
    auto wake = WakeEvent::open();
    if (!wake) {
        mv_base::log::warn(kTarget, "no notification-area icon: {}", wake.error().message());
        return {};
    }
    m_wake.emplace(std::move(wake).value());
    m_sender = std::move(sender);
    m_keep_running = &keep_running;
    m_answer = {};
    m_answered = false;
    auto answered = m_answer.get_future();
    {
        // Held across the spawn, so that other threads see the emptied requests, the thread and
        // m_running change in one step. The new thread does not need the mutex until it reaches
        // serve(), so it can begin connecting meanwhile.
        std::lock_guard lock(m_mutex);
        m_requests = {};
        auto started = mv_base::spawn_thread("tray", [this] { run(); });
        if (!started) {
            mv_base::log::warn(kTarget, "no notification-area icon: the tray thread did not start: {}",
                               started.error());
            m_sender = {};
            return {};
        }
        m_thread = std::move(started).value();
        m_running = true;
    }
    // Waits 5 x 500 = 2500 ms at most. After a timeout the thread is left running and may still
    // get the icon registered; its late answer then goes to a future that nobody reads, and stop()
    // ends it as usual.
    if (answered.wait_for(kInstallWait) != std::future_status::ready) {
        mv_base::log::warn(kTarget,
                           "no notification-area icon yet: the session bus did not answer in time; closing the "
                           "window will quit");
        return {true, false};
    }
    const TrayInstall result = answered.get();
    // start() gave up, so the thread is already on its way through finish(); this joins it and
    // clears m_running, and later requests are dropped.
    if (!result.created) stop();
    return result;
}

// Since m_running is cleared under the lock, only the first of several calls, the destructor's
// included, signals and joins. It must not be called on the tray thread, which would then wait for
// its own end.
void DbusTray::stop() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_running) return;
        m_running = false;
        m_requests.stop = true;
    }
    m_wake->signal();
    m_thread.join();
}

void DbusTray::answer(TrayInstall result) {
    // A promise throws when it is set twice, and several paths report an outcome: a failed step in
    // start(), the replies to the registration and finish(). The first one counts.
    if (m_answered) return;
    m_answered = true;
    m_answer.set_value(result);
}

void DbusTray::run() {
    // finish() is needed after a failed start() too, because a failure past the connect leaves an
    // open connection behind.
    if (start()) serve();
    finish();
}

// Connecting and taking the name wait for the bus; after that the connection is hooked into the
// poll loop and the registration is sent without waiting. Each return of false comes after
// answer({}), for otherwise finish() would answer with created set and install() would not join
// the thread.
bool DbusTray::start() {
    auto connected = dbus::connect(m_address, kCallTimeoutMs);
    if (!connected) {
        mv_base::log::warn(kTarget, "no notification-area icon: {}; closing the window will quit",
                           connected.error().message());
        answer({});
        return false;
    }
    m_conn = std::move(connected).value();
    DBusConnection* c = m_conn.get();

    // The process id keeps the names of two running processes apart: process 4321 asks for
    // org.kde.StatusNotifierItem-4321-1.
    m_name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    dbus::Message request(
        dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "RequestName"));
    // With this flag the bus refuses a name that is taken instead of putting us in a queue for it.
    Writer(request.get()).str(m_name.c_str()).u32(DBUS_NAME_FLAG_DO_NOT_QUEUE);
    auto owned = dbus::call(c, request.get(), kCallTimeoutMs);
    // Stays 0 if the call fails or its reply holds no number. 0 is neither of the two accepted
    // results, so the one test below covers these cases as well.
    dbus_uint32_t code = 0;
    if (owned) dbus_message_get_args(owned->get(), nullptr, DBUS_TYPE_UINT32, &code, DBUS_TYPE_INVALID);
    if (code != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER && code != DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER) {
        mv_base::log::warn(kTarget, "no notification-area icon: the bus name {} is not ours: {}", m_name,
                           owned ? fmt::format("reply {}", code) : owned.error().message());
        answer({});
        return false;
    }

    static const DBusObjectPathVTable item_table{
        nullptr, [](DBusConnection*, DBusMessage* m, void* self) { return static_cast<DbusTray*>(self)->on_item(m); },
        nullptr, nullptr, nullptr, nullptr};
    static const DBusObjectPathVTable menu_table{
        nullptr, [](DBusConnection*, DBusMessage* m, void* self) { return static_cast<DbusTray*>(self)->on_menu(m); },
        nullptr, nullptr, nullptr, nullptr};
    // libdbus keeps the bare pointer to this object for its callbacks, so the connection must be
    // closed before the object goes. That holds because the destructor joins the thread, and
    // finish() closes the connection before the thread ends.
    if (!dbus_connection_register_object_path(c, kItemPath, &item_table, this) ||
        !dbus_connection_register_object_path(c, kMenuPath, &menu_table, this) ||
        !dbus_connection_add_filter(
            c, [](DBusConnection*, DBusMessage* m, void* self) { return static_cast<DbusTray*>(self)->on_signal(m); },
            this, nullptr)) {
        mv_base::log::warn(kTarget, "no notification-area icon: out of memory");
        answer({});
        return false;
    }
    // A new watcher (the desktop shell restarted, or none was there at
    // first) must learn of the item again. Without an error argument the
    // match is sent without waiting.
    dbus_bus_add_match(c,
                       "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                       "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                       nullptr);

    // libdbus calls the add function at once for watches that already exist, so m_watches is
    // complete from here on. The toggle function is empty because wait_once() asks each watch
    // whether it is enabled before every poll.
    dbus_connection_set_watch_functions(
        c,
        [](DBusWatch* w, void* self) -> dbus_bool_t {
            static_cast<DbusTray*>(self)->m_watches.push_back(w);
            return TRUE;
        },
        [](DBusWatch* w, void* self) { std::erase(static_cast<DbusTray*>(self)->m_watches, w); },
        [](DBusWatch*, void*) {}, this, nullptr);
    dbus_connection_set_timeout_functions(
        c,
        [](DBusTimeout* t, void* self) -> dbus_bool_t {
            static_cast<DbusTray*>(self)->m_timers.push_back(
                {t, Clock::now() + std::chrono::milliseconds(dbus_timeout_get_interval(t))});
            return TRUE;
        },
        [](DBusTimeout* t, void* self) {
            std::erase_if(static_cast<DbusTray*>(self)->m_timers, [t](const Timer& x) { return x.timeout == t; });
        },
        [](DBusTimeout* t, void* self) {
            // A timeout that is switched on again counts from now and may have a new interval;
            // with its old due time it could fire at once.
            for (auto& x : static_cast<DbusTray*>(self)->m_timers) {
                if (x.timeout == t) x.due = Clock::now() + std::chrono::milliseconds(dbus_timeout_get_interval(t));
            }
        },
        this, nullptr);

    m_icon = tray_icon_argb32(draw_tray_icon());
    // Unless the message cannot even be sent, this returns before the outcome is known, and
    // install() gets its answer from the callbacks that serve() runs.
    register_item(true);
    return true;
}

void DbusTray::serve() {
    DBusConnection* c = m_conn.get();
    while (true) {
        // The queue has to be empty before the sleep: poll sees only the socket, so a message that
        // libdbus has already read would not wake the thread.
        while (dbus_connection_dispatch(c) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        // Comes after the dispatch, because that is where libdbus marks a pending call as
        // completed.
        complete_calls();
        Requests todo;
        {
            std::lock_guard lock(m_mutex);
            // Swapped out under the lock and worked on without it, so callers do not wait for bus
            // traffic. A request that arrives after this line has its signal pending in m_wake,
            // and the next poll returns at once.
            todo = std::exchange(m_requests, {});
        }
        // A stop goes before everything else: notes and layout changes taken along with it are
        // dropped. The same happens to those taken while the connection is down.
        if (todo.stop) return;
        if (todo.notes > 0 && dbus_connection_get_is_connected(c)) {
            for (int i = 0; i < todo.notes; ++i) send_note();
        }
        if (todo.layout && dbus_connection_get_is_connected(c)) send_layout_updated();
        wait_once();
    }
}

// One sleep and the handling of whatever ended it: first the wake event, then the watches, then
// the timeouts. Handling a watch only moves bytes between the socket and libdbus; the messages
// themselves are dispatched when serve() comes round again.
void DbusTray::wait_once() {
    m_fds.clear();
    m_polled.clear();
    m_fds.push_back({m_wake->fd(), POLLIN, 0});
    for (DBusWatch* w : m_watches) {
        // libdbus switches its write watch off while it has nothing to send. Polling it regardless
        // would return at once nearly every time, as a socket is mostly ready for writing, and the
        // thread would spin.
        if (!dbus_watch_get_enabled(w)) continue;
        const unsigned flags = dbus_watch_get_flags(w);
        const short events = static_cast<short>(((flags & DBUS_WATCH_READABLE) ? POLLIN : 0) |
                                                ((flags & DBUS_WATCH_WRITABLE) ? POLLOUT : 0));
        m_fds.push_back({dbus_watch_get_unix_fd(w), events, 0});
        m_polled.push_back(w);
    }
    auto now = Clock::now();
    long wait_ms = kIdleWaitMs;
    for (const Timer& t : m_timers) {
        if (!dbus_timeout_get_enabled(t.timeout)) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.due - now).count();
        // The upper bound is the wait found so far, so the shortest one wins: timers due in 480 ms
        // and 200 ms take 10000 down to 480 and then to 200. An overdue timer has a negative rest
        // and gives 0, since a negative timeout would make poll wait without end.
        wait_ms = std::clamp<long>(left, 0, wait_ms);
    }
    const int n = ::poll(m_fds.data(), m_fds.size(), static_cast<int>(wait_ms));
    // An interruption by a signal is no failure. It skips the descriptors, whose results mean
    // nothing then, and goes on to the timers.
    if (n < 0 && errno != EINTR) {
        mv_base::log::warn(kTarget, "waiting on the session bus failed: {}", mv_base::Error::from_errno(errno).message());
        // Not a busy loop: a failed poll is not expected to recover at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
    }
    if (n > 0) {
        // The drain has to come before serve() takes the requests. The other way round, the signal
        // of a request made in between would be swallowed and the request left lying until
        // something else woke the thread.
        if (m_fds[0].revents) m_wake->drain();
        for (size_t i = 1; i < m_fds.size(); ++i) {
            const short got = m_fds[i].revents;
            DBusWatch* w = m_polled[i - 1];
            // A watch handled before may have removed this one.
            if (!got || std::find(m_watches.begin(), m_watches.end(), w) == m_watches.end()) continue;
            unsigned flags = 0;
            if (got & POLLIN) flags |= DBUS_WATCH_READABLE;
            if (got & POLLOUT) flags |= DBUS_WATCH_WRITABLE;
            // poll reports hang-ups and errors without being asked to, and libdbus needs them to
            // notice that the bus has closed the socket.
            if (got & POLLHUP) flags |= DBUS_WATCH_HANGUP;
            if (got & POLLERR) flags |= DBUS_WATCH_ERROR;
            dbus_watch_handle(w, flags);
        }
    }
    now = Clock::now();
    // The due timers are gathered first and looked up again one by one, because
    // dbus_timeout_handle() may add or remove timers through the callbacks and so shift m_timers
    // under a running loop.
    std::vector<DBusTimeout*> due;
    for (const Timer& t : m_timers) {
        if (dbus_timeout_get_enabled(t.timeout) && t.due <= now) due.push_back(t.timeout);
    }
    for (DBusTimeout* t : due) {
        auto it = std::find_if(m_timers.begin(), m_timers.end(), [t](const Timer& x) { return x.timeout == t; });
        if (it == m_timers.end()) continue;
        // Set before the timeout is handled, since the iterator may be stale afterwards. Counting
        // from now instead of from the old due time avoids a burst of calls after a long delay.
        it->due = now + std::chrono::milliseconds(dbus_timeout_get_interval(t));
        dbus_timeout_handle(t);
    }
}

void DbusTray::finish() {
    // Has an effect only if nothing was answered before, as when stop() comes ahead of the
    // watcher's reply.
    answer({true, false});
    if (m_conn) {
        // Closing gives the name back, and hosts drop the icon with it;
        // an explicit release could wait on a stuck bus.
        for (auto& p : m_calls) {
            // A cancelled call does not reach its done callback, so no callback runs during the
            // shutdown.
            dbus_pending_call_cancel(p.call);
            dbus_pending_call_unref(p.call);
        }
        m_calls.clear();
        m_conn.reset();
    }
    // Cleared only after the connection is closed, because closing it calls the remove functions,
    // which work on these two lists.
    m_watches.clear();
    m_timers.clear();
    // Nothing can send a command any more, so the sender is let go here and does not linger until
    // the object is destroyed.
    m_sender = {};
}

void DbusTray::call_async(DBusMessage* message, std::function<void(DBusMessage*)> done) {
    DBusPendingCall* pending = nullptr;
    // On a closed connection libdbus reports success and leaves pending null, hence the separate
    // test. In all these cases done runs with null before this function returns, so a caller must
    // be ready for it to run at once.
    if (!message || !dbus_connection_send_with_reply(m_conn.get(), message, &pending, kCallTimeoutMs) || !pending) {
        done(nullptr);
        return;
    }
    m_calls.push_back({pending, std::move(done)});
}

void DbusTray::complete_calls() {
    for (size_t i = 0; i < m_calls.size();) {
        if (!dbus_pending_call_get_completed(m_calls[i].call)) {
            ++i;
            continue;
        }
        // Taken out of the list before done runs, because done may append to m_calls and move its
        // elements: the callback of the first registration calls ask_for_host(), which starts
        // another call.
        PendingCall call = std::move(m_calls[i]);
        m_calls.erase(m_calls.begin() + static_cast<std::ptrdiff_t>(i));
        dbus::Message reply(dbus_pending_call_steal_reply(call.call));
        dbus_pending_call_unref(call.call);
        call.done(reply.get());
        i = 0;  // `done` may have started further calls
    }
}

// The first registration belongs to the start-up: a refusal gives install() its answer, a success
// leads on to ask_for_host(). Later ones, made when a watcher appears on the bus, only write to
// the log and leave the result of install() as it was.
void DbusTray::register_item(bool first) {
    dbus::Message m(dbus_message_new_method_call(kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem"));
    // A message that could not be allocated needs no branch of its own: call_async() passes null
    // to the callback, which sees "no reply".
    if (m) Writer(m.get()).str(m_name.c_str());
    call_async(m.get(), [this, first](DBusMessage* reply) {
        if (const std::string error = reply_error(reply); !error.empty()) {
            if (first) {
                mv_base::log::warn(kTarget,
                                   "no notification-area icon: no StatusNotifierWatcher took it ({}); closing the "
                                   "window will quit",
                                   error);
                answer({true, false});
            } else {
                mv_base::log::warn(kTarget, "the new StatusNotifierWatcher refused the icon: {}", error);
            }
            return;
        }
        if (first) {
            ask_for_host();
        } else {
            mv_base::log::info(kTarget, "notification-area icon registered again with a new StatusNotifierWatcher");
        }
    });
}

// The last step of the start-up. A watcher can accept the item while no host is there to display
// it, so acceptance alone is not enough. An error, an unexpected type and a plain false all count
// as no host.
void DbusTray::ask_for_host() {
    dbus::Message m(dbus_message_new_method_call(kWatcherName, kWatcherPath, kProperties, "Get"));
    if (m) Writer(m.get()).str(kWatcherName).str("IsStatusNotifierHostRegistered");
    call_async(m.get(), [this](DBusMessage* reply) {
        bool host = false;
        DBusMessageIter it, v;
        if (reply_error(reply).empty() && dbus_message_iter_init(reply, &it) &&
            dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
            // Properties.Get wraps its result in a variant, so the boolean sits one level down.
            // Both levels are checked first, because the reply comes from another process and
            // reading a wrong type is an error in libdbus.
            dbus_message_iter_recurse(&it, &v);
            if (dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_BOOLEAN) {
                dbus_bool_t b = FALSE;
                dbus_message_iter_get_basic(&v, &b);
                host = b;
            }
        }
        if (!host) {
            mv_base::log::warn(kTarget,
                               "no notification-area icon: the StatusNotifierWatcher has no host to show it; closing "
                               "the window will quit");
        }
        answer({true, host});
    });
}

void DbusTray::send_note() {
    dbus::Message m(dbus_message_new_method_call(kNotifications, kNotificationsPath, kNotifications, "Notify"));
    if (m) {
        // The copies make sure that str() gets text ending in a NUL. The chain below follows the
        // signature of Notify, susssasa{sv}i, argument by argument, so neither order nor types may
        // change.
        const std::string title(kStillRunningTitle), text(kStillRunningText);
        Writer(m.get())
            .str("mirava")
            .u32(0)
            .str("")
            .str(title.c_str())
            .str(text.c_str())
            .open(DBUS_TYPE_ARRAY, "s", [](Writer&) {})
            .open(DBUS_TYPE_ARRAY, "{sv}", [](Writer&) {})
            .i32(-1);
    }
    call_async(m.get(), [](DBusMessage* reply) {
        if (const std::string error = reply_error(reply); !error.empty()) {
            mv_base::log::warn(kTarget, "the note that mirava is still running was not shown: {}", error);
        }
    });
}

void DbusTray::send_layout_updated() {
    // Raised before sending, so that the signal and the GetLayout replies after it carry the same
    // number; the first change announces 2. The 0 sent as parent names the root, which makes the
    // host fetch the whole menu again.
    ++m_revision;
    dbus::Message m(dbus_message_new_signal(kMenuPath, kMenuInterface, "LayoutUpdated"));
    if (!m) return;
    Writer(m.get()).u32(m_revision).i32(0);
    dbus_connection_send(m_conn.get(), m.get(), nullptr);
}

DBusHandlerResult DbusTray::on_signal(DBusMessage* m) {
    // libdbus makes this signal itself when the connection drops; it does not come over the bus.
    // The thread is not ended by it: it goes on sleeping and dropping requests until stop().
    if (dbus_message_is_signal(m, DBUS_INTERFACE_LOCAL, "Disconnected")) {
        if (!m_told_gone) mv_base::log::warn(kTarget, "the session bus went away: the notification-area icon is gone");
        m_told_gone = true;
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    // Only the bus itself tells of name owners; a peer could send this too.
    if (dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged") &&
        dbus_message_has_sender(m, DBUS_SERVICE_DBUS)) {
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                                  DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) &&
            std::strcmp(name, kWatcherName) == 0 && *new_owner) {
            // new_owner is empty when the watcher has left and nobody is there to register with. A
            // fresh start and a takeover by another process both name an owner and lead here.
            register_item(false);
        }
    }
    // This filter sees every incoming message ahead of the object paths. Calling a message handled
    // here would keep method calls from reaching on_item() and on_menu().
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Without a body the reply is empty but still sent, because the caller is waiting for it. The body
// runs before this function returns, so it may capture locals of the handler by reference.
void DbusTray::reply(DBusMessage* call, const std::function<void(Writer&)>& body) {
    if (dbus_message_get_no_reply(call)) return;
    dbus::Message r(dbus_message_new_method_return(call));
    if (!r) return;
    if (body) {
        Writer w(r.get());
        body(w);
    }
    dbus_connection_send(m_conn.get(), r.get(), nullptr);
}

void DbusTray::fail(DBusMessage* call, const char* name, const std::string& text) {
    if (dbus_message_get_no_reply(call)) return;
    dbus::Message r(dbus_message_new_error(call, name, text.c_str()));
    if (r) dbus_connection_send(m_conn.get(), r.get(), nullptr);
}

// Appends exactly one variant, or nothing at all when it returns false. The split by item comes
// first because the two objects share names with different contents: IconThemePath is a string on
// the item but an array of strings on the menu.
bool DbusTray::put_property(Writer& w, std::string_view name, bool item) {
    const auto s = [&w](const char* v) { w.variant("s", [v](Writer& x) { x.str(v); }); };
    const auto empty_pixmaps = [&w] { w.variant("a(iiay)", [](Writer& x) { x.open(DBUS_TYPE_ARRAY, "(iiay)", [](Writer&) {}); }); };
    if (!item) {
        if (name == "Version") w.variant("u", [](Writer& x) { x.u32(3); });
        else if (name == "TextDirection") s("ltr");
        else if (name == "Status") s("normal");
        else if (name == "IconThemePath") w.variant("as", [](Writer& x) { x.open(DBUS_TYPE_ARRAY, "s", [](Writer&) {}); });
        else return false;
        return true;
    }
    if (name == "Category") s("ApplicationStatus");
    else if (name == "Id" || name == "Title") s("mirava");
    else if (name == "Status") s("Active");
    else if (name == "WindowId") w.variant("i", [](Writer& x) { x.i32(0); });
    else if (name == "IconName" || name == "IconThemePath" || name == "OverlayIconName" ||
             name == "AttentionIconName" || name == "AttentionMovieName") s("");
    else if (name == "IconPixmap") {
        w.variant("a(iiay)", [this](Writer& x) {
            x.open(DBUS_TYPE_ARRAY, "(iiay)", [this](Writer& a) {
                a.open(DBUS_TYPE_STRUCT, nullptr, [this](Writer& p) {
                    // One image as width, height and pixels. At four bytes a pixel the byte count
                    // has to be width x height x 4, which is the size m_icon is declared with.
                    p.i32(kTrayIconSize).i32(kTrayIconSize).bytes(m_icon.data(), static_cast<int>(m_icon.size()));
                });
            });
        });
    } else if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") empty_pixmaps();
    else if (name == "ToolTip") {
        const std::string tip(kTrayTooltip);
        w.variant("(sa(iiay)ss)", [&tip](Writer& x) {
            x.open(DBUS_TYPE_STRUCT, nullptr, [&tip](Writer& t) {
                // The fields are icon name, icon images, title and text; the tip is sent as the
                // title.
                t.str("").open(DBUS_TYPE_ARRAY, "(iiay)", [](Writer&) {}).str(tip.c_str()).str("");
            });
        });
    } else if (name == "ItemIsMenu") w.variant("b", [](Writer& x) { x.boolean(false); });
    else if (name == "Menu") w.variant("o", [](Writer& x) { x.path(kMenuPath); });
    else return false;
    return true;
}

// GetAll walks this list. A property missing here can be had through Get alone, while a name that
// put_property() does not know would leave a dict entry with a key and no value.
constexpr const char* kItemProperties[] = {"Category",          "Id",
                                           "Title",             "Status",
                                           "WindowId",          "IconName",
                                           "IconThemePath",     "IconPixmap",
                                           "OverlayIconName",   "OverlayIconPixmap",
                                           "AttentionIconName", "AttentionIconPixmap",
                                           "AttentionMovieName", "ToolTip",
                                           "ItemIsMenu",        "Menu"};
// The same holds here for the branches of put_property() that serve the menu.
constexpr const char* kMenuProperties[] = {"Version", "TextDirection", "Status", "IconThemePath"};

// Properties.Get, GetAll and Set; false when the call is not one of them.
bool DbusTray::on_properties(DBusMessage* m, const char* interface, bool item) {
    // A D-Bus caller may leave the interface out, and then the member name alone decides. In that
    // case a member other than the three is left to the object's own methods; with the interface
    // given, an unknown member gets its error here.
    if (interface && std::strcmp(interface, kProperties) != 0) return false;
    const char* own = item ? kItemInterface : kMenuInterface;
    // An empty interface argument is taken to mean the object's own interface.
    const auto ours = [own](const char* asked) { return !*asked || std::strcmp(asked, own) == 0; };
    const char* member = dbus_message_get_member(m);
    if (std::strcmp(member, "Get") == 0) {
        const char *asked = nullptr, *name = nullptr;
        if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &asked, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
            fail(m, DBUS_ERROR_INVALID_ARGS, "Get takes (ss)");
        } else if (!ours(asked)) {
            fail(m, DBUS_ERROR_UNKNOWN_INTERFACE, fmt::format("no interface {} here", asked));
        } else {
            bool known = true;
            dbus::Message r(dbus_message_new_method_return(m));
            if (r) {
                Writer w(r.get());
                // Whether the property exists shows only while the reply is being filled. For an
                // unknown one the begun reply is dropped unsent and an error goes out in its
                // place, so the caller gets one answer.
                known = put_property(w, name, item);
            }
            if (!known) fail(m, DBUS_ERROR_UNKNOWN_PROPERTY, fmt::format("no property {}", name));
            else if (r && !dbus_message_get_no_reply(m)) dbus_connection_send(m_conn.get(), r.get(), nullptr);
        }
        return true;
    }
    if (std::strcmp(member, "GetAll") == 0) {
        const char* asked = nullptr;
        if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &asked, DBUS_TYPE_INVALID)) {
            fail(m, DBUS_ERROR_INVALID_ARGS, "GetAll takes (s)");
        } else if (!ours(asked)) {
            fail(m, DBUS_ERROR_UNKNOWN_INTERFACE, fmt::format("no interface {} here", asked));
        } else {
            reply(m, [&](Writer& w) {
                w.open(DBUS_TYPE_ARRAY, "{sv}", [&](Writer& dict) {
                    const auto put_all = [&](const auto& names) {
                        for (const char* name : names) {
                            dict.open(DBUS_TYPE_DICT_ENTRY, nullptr, [&](Writer& e) {
                                e.str(name);
                                put_property(e, name, item);
                            });
                        }
                    };
                    if (item) put_all(kItemProperties);
                    else put_all(kMenuProperties);
                });
            });
        }
        return true;
    }
    if (std::strcmp(member, "Set") == 0) {
        if (!dbus_message_has_signature(m, "ssv")) fail(m, DBUS_ERROR_INVALID_ARGS, "Set takes (ssv)");
        else fail(m, DBUS_ERROR_PROPERTY_READ_ONLY, "the icon's properties are read-only");
        return true;
    }
    if (interface) {
        fail(m, DBUS_ERROR_UNKNOWN_METHOD, fmt::format("no method {} on {}", member, kProperties));
        return true;
    }
    return false;
}

DBusHandlerResult DbusTray::on_item(DBusMessage* m) {
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char* interface = dbus_message_get_interface(m);
    const char* member = dbus_message_get_member(m);
    // False means either that this is some other call, or that it is the right one with wrong
    // arguments, for which the error has already gone out. The callers below rule out the first
    // case beforehand, so after a false they just return: a reply on top would answer the call
    // twice.
    const auto is = [&](const char* i, const char* name, const char* signature) {
        if ((interface && std::strcmp(interface, i) != 0) || std::strcmp(member, name) != 0) return false;
        if (!dbus_message_has_signature(m, signature)) {
            fail(m, DBUS_ERROR_INVALID_ARGS, fmt::format("{} takes ({}), not ({})", name, signature,
                                                         dbus_message_get_signature(m)));
            return false;
        }
        return true;
    };
    const auto handled = [&] { return DBUS_HANDLER_RESULT_HANDLED; };
    if (on_properties(m, interface, true)) return handled();
    const bool pointer = std::strcmp(member, "Activate") == 0 || std::strcmp(member, "SecondaryActivate") == 0 ||
                         std::strcmp(member, "ContextMenu") == 0;
    if (pointer && (!interface || std::strcmp(interface, kItemInterface) == 0)) {
        // The interface and the name are settled by now, and passing member as the name leaves
        // only the signature to test. Activate alone sends a command; the other two are
        // acknowledged without effect, so that the host does not wait for a reply.
        if (is(kItemInterface, member, "ii")) {
            if (std::strcmp(member, "Activate") == 0) send_tray_command(m_sender, TrayCommand::Open);
            reply(m);
        }
        return handled();
    }
    if (std::strcmp(member, "Scroll") == 0 && (!interface || std::strcmp(interface, kItemInterface) == 0)) {
        if (is(kItemInterface, "Scroll", "is")) reply(m);
        return handled();
    }
    if (std::strcmp(member, "Introspect") == 0 && (!interface || std::strcmp(interface, kIntrospectable) == 0)) {
        reply(m, [](Writer& w) { w.str(introspection(kItemXml).c_str()); });
        return handled();
    }
    fail(m, DBUS_ERROR_UNKNOWN_METHOD,
         fmt::format("no method {} on {}", member, interface ? interface : kItemInterface));
    return handled();
}

void DbusTray::put_item_properties(Writer& w, int id, const std::vector<std::string>& names) {
    w.open(DBUS_TYPE_ARRAY, "{sv}", [&](Writer& dict) {
        for (const MenuProperty& p : menu_item_properties(id, keep_running())) {
            // An empty list of names asks for all properties. Otherwise a name the item lacks is
            // passed over without an error: asking a separator for label and toggle-state gives an
            // empty dict.
            if (!names.empty() && std::find(names.begin(), names.end(), p.name) == names.end()) continue;
            dict.open(DBUS_TYPE_DICT_ENTRY, nullptr, [&](Writer& e) {
                e.str(p.name);
                put_menu_value(e, p.value);
            });
        }
    });
}

void DbusTray::put_layout(Writer& w, int id, int depth, const std::vector<std::string>& names) {
    w.open(DBUS_TYPE_STRUCT, nullptr, [&](Writer& node) {
        node.i32(id);
        put_item_properties(node, id, names);
        node.open(DBUS_TYPE_ARRAY, "v", [&](Writer& children) {
            // Only the root has children, so the recursion ends after one level whatever the
            // depth. Depth 0 gives the root alone and 1 gives its items too; -1, for no limit, is
            // not 0 and gives them as well, and the -2 passed on no longer matters. The array is
            // written even when it stays empty, as the signature asks for it.
            if (id != 0 || depth == 0) return;
            for (const auto& item : kTrayMenu) {
                children.variant("(ia{sv}av)", [&](Writer& v) { put_layout(v, item.id, depth - 1, names); });
            }
        });
    });
}

// True says that the item exists, not that something happened. Events other than a click are
// accepted without effect, and so is a click on an item that has no command.
bool DbusTray::click(int id, const char* event) {
    if (!menu_item_exists(id)) return false;
    if (std::strcmp(event, "clicked") == 0) {
        if (const auto command = tray_menu_command(id)) send_tray_command(m_sender, *command);
    }
    return true;
}

DBusHandlerResult DbusTray::on_menu(DBusMessage* m) {
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char* interface = dbus_message_get_interface(m);
    const char* member = dbus_message_get_member(m);
    if (on_properties(m, interface, false)) return DBUS_HANDLER_RESULT_HANDLED;
    if (std::strcmp(member, "Introspect") == 0 && (!interface || std::strcmp(interface, kIntrospectable) == 0)) {
        reply(m, [](Writer& w) { w.str(introspection(kMenuXml).c_str()); });
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (interface && std::strcmp(interface, kMenuInterface) != 0) {
        fail(m, DBUS_ERROR_UNKNOWN_METHOD, fmt::format("no method {} on {}", member, interface));
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    struct Method {
        const char* name;
        const char* signature;
    };
    // With the signature checked once against this table, the branches below read their arguments
    // without testing types: "iias" promises GetLayout two ints and an array of strings. A method
    // added here needs a branch of its own, or it ends up in the last else, which answers
    // AboutToShowGroup.
    static constexpr Method kMethods[] = {{"GetLayout", "iias"},   {"GetGroupProperties", "aias"},
                                          {"GetProperty", "is"},   {"Event", "isvu"},
                                          {"EventGroup", "a(isvu)"}, {"AboutToShow", "i"},
                                          {"AboutToShowGroup", "ai"}};
    const Method* method = nullptr;
    // There is no early exit from the loop, which is harmless as long as each name appears once.
    for (const Method& x : kMethods) {
        if (std::strcmp(member, x.name) == 0) method = &x;
    }
    if (!method) {
        fail(m, DBUS_ERROR_UNKNOWN_METHOD, fmt::format("no method {} on {}", member, kMenuInterface));
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (!dbus_message_has_signature(m, method->signature)) {
        fail(m, DBUS_ERROR_INVALID_ARGS,
             fmt::format("{} takes ({}), not ({})", member, method->signature, dbus_message_get_signature(m)));
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    DBusMessageIter it;
    dbus_message_iter_init(m, &it);
    // Every read moves the shared iterator on, so the reads have to follow the order of the
    // arguments, one to a statement. As two arguments of a single function call their order would
    // be left to the compiler.
    const auto next_int = [&it] {
        dbus_int32_t v = 0;
        dbus_message_iter_get_basic(&it, &v);
        dbus_message_iter_next(&it);
        return v;
    };
    // The pointer leads into the message, which stays alive while the handler runs, so it can be
    // used without a copy until then.
    const auto next_string = [&it] {
        const char* s = nullptr;
        dbus_message_iter_get_basic(&it, &s);
        dbus_message_iter_next(&it);
        return s ? s : "";
    };
    const std::string_view name = member;
    if (name == "GetLayout") {
        const int parent = next_int();
        const int depth = next_int();
        const auto names = read_strings(it);
        if (!menu_item_exists(parent)) {
            fail(m, DBUS_ERROR_INVALID_ARGS, fmt::format("no menu item {}", parent));
        } else {
            reply(m, [&](Writer& w) {
                w.u32(m_revision);
                put_layout(w, parent, depth, names);
            });
        }
    } else if (name == "GetGroupProperties") {
        auto ids = read_ints(it);
        // read_ints() leaves the iterator on the ids. Without this step read_strings() would enter
        // the same array, find an int and return no names, and each item would be sent with all
        // its properties.
        dbus_message_iter_next(&it);
        const auto names = read_strings(it);
        if (ids.empty()) {
            // No ids means the whole menu, the root first and then the items in order. Ids that do
            // not exist are passed over below instead of failing the whole call, so the host still
            // gets the others.
            ids.push_back(0);
            for (const auto& item : kTrayMenu) ids.push_back(item.id);
        }
        reply(m, [&](Writer& w) {
            w.open(DBUS_TYPE_ARRAY, "(ia{sv})", [&](Writer& all) {
                for (const int id : ids) {
                    if (!menu_item_exists(id)) continue;
                    all.open(DBUS_TYPE_STRUCT, nullptr, [&](Writer& s) {
                        s.i32(id);
                        put_item_properties(s, id, names);
                    });
                }
            });
        });
    } else if (name == "GetProperty") {
        const int id = next_int();
        const std::string property = next_string();
        const auto properties = menu_item_properties(id, keep_running());
        const auto found = std::find_if(properties.begin(), properties.end(),
                                        [&](const MenuProperty& p) { return property == p.name; });
        // An unknown id ends here as well, because it has no properties at all.
        if (found == properties.end()) {
            fail(m, DBUS_ERROR_INVALID_ARGS, fmt::format("menu item {} has no property {}", id, property));
        } else {
            reply(m, [&](Writer& w) { put_menu_value(w, found->value); });
        }
    } else if (name == "Event") {
        const int id = next_int();
        const char* event = next_string();
        click(id, event);
        reply(m);
    } else if (name == "EventGroup") {
        std::vector<dbus_int32_t> unknown;
        DBusMessageIter events;
        // Enters the array and then each (isvu) struct in turn. Only the id and the event name are
        // read; the other two fields are left behind when the outer iterator moves on. An unknown
        // id is noted for the reply and does not keep the remaining events from taking effect.
        dbus_message_iter_recurse(&it, &events);
        for (; dbus_message_iter_get_arg_type(&events) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&events)) {
            DBusMessageIter e;
            dbus_message_iter_recurse(&events, &e);
            dbus_int32_t id = 0;
            const char* event = nullptr;
            dbus_message_iter_get_basic(&e, &id);
            dbus_message_iter_next(&e);
            dbus_message_iter_get_basic(&e, &event);
            if (!click(id, event ? event : "")) unknown.push_back(id);
        }
        reply(m, [&](Writer& w) {
            w.open(DBUS_TYPE_ARRAY, "i", [&](Writer& a) {
                for (const auto id : unknown) a.i32(id);
            });
        });
    } else if (name == "AboutToShow") {
        // False tells the host that it need not fetch the menu again before showing it: a changed
        // check mark has its own announcement in send_layout_updated().
        reply(m, [](Writer& w) { w.boolean(false); });
    } else {
        // Two arrays go back in a fixed order: the items that need an update, which is empty here,
        // and the ids that are not in the menu. If 99 is no item, asking for 0 and 99 returns an
        // empty array and one holding 99.
        std::vector<dbus_int32_t> unknown;
        for (const auto id : read_ints(it)) {
            if (!menu_item_exists(id)) unknown.push_back(id);
        }
        reply(m, [&](Writer& w) {
            w.open(DBUS_TYPE_ARRAY, "i", [](Writer&) {});
            w.open(DBUS_TYPE_ARRAY, "i", [&](Writer& a) {
                for (const auto id : unknown) a.i32(id);
            });
        });
    }
    return DBUS_HANDLER_RESULT_HANDLED;
}

}  // namespace

// Only stores the address; the bus is first contacted by the thread that install() starts, so a
// wrong address shows up there and not here.
std::unique_ptr<TrayBackend> make_dbus_tray(std::string bus_address) {
    return std::make_unique<DbusTray>(std::move(bus_address));
}

}  // namespace mv_platform
