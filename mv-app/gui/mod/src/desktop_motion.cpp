// The desktop portal's Settings over D-Bus, for the reduced-motion choice.
#include <dbus/dbus.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "mirava/gui/appearance.hpp"

namespace mirava::gui {

namespace {

// Bus name, object path and interface that `call` puts into each method call.
constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";

using Clock = std::chrono::steady_clock;

// Owns one DBusError: libdbus wants it initialised before use and freed after. `connect` passes
// the same one to two calls, which works because the second runs only if the first succeeded and
// so left it unset.
struct ErrorScope {
    DBusError e;
    ErrorScope() { dbus_error_init(&e); }
    ~ErrorScope() { dbus_error_free(&e); }
    bool is(const char* name) const { return dbus_error_has_name(&e, name); }
};

// A private connection has to be closed before its last reference is dropped; libdbus treats an
// unref of an open one as a programming error.
struct ConnectionClose {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Only a bus named in the environment: libdbus would otherwise try to
// launch one.
Connection connect(std::string address) {
    // An empty address means the session bus from the environment; if that is unset or empty too,
    // there is no connection.
    if (address.empty()) {
        const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!env || !*env) return nullptr;
        address = env;
    }
    ErrorScope err;
    DBusConnection* raw = dbus_connection_open_private(address.c_str(), &err.e);
    if (!raw) return nullptr;
    Connection c(raw);
    // With this flag on, libdbus ends the whole process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(raw, FALSE);
    // The bus routes messages for a client only after this registration. On failure `c` closes the
    // connection on the way out.
    if (!dbus_bus_register(raw, &err.e)) return nullptr;
    return c;
}

// `NoMethod` lets the reader try the other method, `Nothing` concerns this key alone, and `GiveUp`
// ends all later reads of the same reader.
enum class Answer { Value, NoMethod, Nothing, GiveUp };

// One call of `method` (namespace, key); on a value, `reply` holds it.
Answer call(DBusConnection* c, const char* method, const char* name_space, const char* key, Clock::time_point deadline,
            Message& reply) {
    // Recomputed for each call, so all calls share one deadline. Less than a whole millisecond
    // rounds to 0 and gives up here; a negative number must not reach libdbus, where -1 means its
    // default timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Answer::GiveUp;
    Message m(dbus_message_new_method_call(kService, kObject, kSettings, method));
    if (!m || !dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &name_space, DBUS_TYPE_STRING, &key,
                                        DBUS_TYPE_INVALID))
        return Answer::GiveUp;
    ErrorScope err;
    // Blocks for at most `left` milliseconds. An error reply also comes back as null, with its
    // name in `err`.
    reply.reset(dbus_connection_send_with_reply_and_block(c, m.get(), static_cast<int>(left), &err.e));
    if (reply) return Answer::Value;
    if (err.is(DBUS_ERROR_UNKNOWN_METHOD)) return Answer::NoMethod;
    // No portal, no reply in time or a broken bus: asking again would only
    // wait again.
    if (err.is(DBUS_ERROR_SERVICE_UNKNOWN) || err.is(DBUS_ERROR_NO_REPLY) || err.is(DBUS_ERROR_TIMEOUT) ||
        err.is(DBUS_ERROR_DISCONNECTED) || err.is(DBUS_ERROR_NAME_HAS_NO_OWNER))
        return Answer::GiveUp;
    // Other errors, such as a setting the portal does not know, leave later keys worth asking for.
    return Answer::Nothing;
}

// The value inside the reply's variant; `Read` wraps it in one more.
bool open_variant(DBusMessage* reply, DBusMessageIter& value) {
    DBusMessageIter it;
    if (!dbus_message_iter_init(reply, &it)) return false;
    // Peels at most two layers: a variant holding a boolean stops after one, a variant in a
    // variant after two. The caller still has to check the type it lands on.
    for (int depth = 0; depth < 2 && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT; ++depth) {
        DBusMessageIter inner;
        dbus_message_iter_recurse(&it, &inner);
        it = inner;
    }
    value = it;
    return true;
}

// Carries what one read learned about the portal into the next. It borrows the connection, which
// must outlive it.
struct Reader {
    DBusConnection* c;
    Clock::time_point deadline;
    bool read_one_missing = false;
    bool gave_up = false;

    Message read(const char* name_space, const char* key) {
        Message reply;
        if (gave_up) return reply;
        Answer a = Answer::NoMethod;
        if (!read_one_missing) a = call(c, "ReadOne", name_space, key, deadline, reply);
        if (a == Answer::NoMethod) {
            // Remembered, so later keys go straight to `Read` and spend no time on a call known to
            // fail.
            read_one_missing = true;
            a = call(c, "Read", name_space, key, deadline, reply);
        }
        if (a == Answer::GiveUp) gave_up = true;
        if (a != Answer::Value) reply.reset();
        return reply;
    }
};

}  // namespace

// Any setting that can't be read keeps its default from `MotionSettings`. The deadline is set
// before connecting, so time spent there shortens what is left for the calls.
MotionSettings read_motion_settings(const std::string& bus_address, std::chrono::milliseconds timeout) {
    MotionSettings settings;
    const auto deadline = Clock::now() + timeout;
    Connection c = connect(bus_address);
    if (!c) return settings;
    Reader reader{c.get(), deadline};

    if (Message reply = reader.read("org.gnome.desktop.interface", "enable-animations")) {
        DBusMessageIter value;
        // The type is checked first because libdbus writes by the type in the message. A
        // `dbus_bool_t` is four bytes, so a plain `bool` would be too small a target.
        if (open_variant(reply.get(), value) && dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_BOOLEAN) {
            dbus_bool_t b = TRUE;
            dbus_message_iter_get_basic(&value, &b);
            settings.enable_animations = b != FALSE;
        }
    }
    // If the first read gave up, this one returns empty at once without touching the bus.
    if (Message reply = reader.read("org.kde.kdeglobals.KDE", "AnimationDurationFactor")) {
        DBusMessageIter value;
        if (open_variant(reply.get(), value) && dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_DOUBLE) {
            double d = 1.0;
            dbus_message_iter_get_basic(&value, &d);
            settings.animation_duration_factor = d;
        }
    }
    return settings;
}

}  // namespace mirava::gui
