// The desktop portal's Settings over libdbus.
#include "mv_platform/portal_settings.hpp"

#include <dbus/dbus.h>

#include <cstdlib>
#include <utility>

#include "mv_platform/dbus.hpp"

namespace mv_platform {

namespace {

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";

using Clock = std::chrono::steady_clock;

using dbus::Connection;
using dbus::ErrorScope;
using dbus::Message;

// Only a bus named in the environment: libdbus would otherwise try to
// launch one. The connection's hello shares the reading's time budget.
Connection connect(std::string address, Clock::time_point deadline) {
    // An address given by the caller wins over the environment.
    if (address.empty()) {
        const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!env || !*env) return nullptr;
        address = env;
    }
    // Cut down to whole milliseconds, so less than one left counts as no time.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return nullptr;
    auto c = dbus::connect(address, static_cast<int>(left));
    // The reason of a failure is dropped; a null connection makes each later read come back empty.
    return c ? std::move(c).value() : nullptr;
}

// NoMethod asks for the older method, Nothing is a failure of this one key, and GiveUp ends all
// further reading.
enum class Answer { Value, NoMethod, Nothing, GiveUp };

// One call of `method` (namespace, key); on a value, `reply` holds it.
Answer call(DBusConnection* c, const char* method, const char* name_space, const char* key, Clock::time_point deadline,
            Message& reply) {
    // Each call gets only what remains of the shared budget, not a fresh time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Answer::GiveUp;
    Message m(dbus_message_new_method_call(kService, kObject, kSettings, method));
    if (!m || !dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &name_space, DBUS_TYPE_STRING, &key,
                                        DBUS_TYPE_INVALID))
        return Answer::GiveUp;
    ErrorScope err;
    // The reply is owned by the caller's `reply`; on failure this leaves it null and `err` names
    // the cause.
    reply.reset(dbus_connection_send_with_reply_and_block(c, m.get(), static_cast<int>(left), &err.e));
    if (reply) return Answer::Value;
    const auto is = [&](const char* name) { return dbus_error_has_name(&err.e, name); };
    if (is(DBUS_ERROR_UNKNOWN_METHOD)) return Answer::NoMethod;
    // No portal, no reply in time or a broken bus: asking again would only
    // wait again.
    if (is(DBUS_ERROR_SERVICE_UNKNOWN) || is(DBUS_ERROR_NO_REPLY) || is(DBUS_ERROR_TIMEOUT) ||
        is(DBUS_ERROR_DISCONNECTED) || is(DBUS_ERROR_NAME_HAS_NO_OWNER))
        return Answer::GiveUp;
    // Other errors, such as an unknown key, say nothing about the next key, so reading goes on.
    return Answer::Nothing;
}

// The value inside the reply's variant; `Read` wraps it in one more.
bool open_variant(DBusMessage* reply, DBusMessageIter& value) {
    DBusMessageIter it;
    // False when the reply carries no arguments.
    if (!dbus_message_iter_init(reply, &it)) return false;
    // A boolean from `ReadOne` sits in one variant and takes one step; from `Read` it sits in two
    // and takes two. The loop stops early at the first type that is not a variant, so both forms
    // end at the value.
    for (int depth = 0; depth < 2 && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT; ++depth) {
        DBusMessageIter inner;
        dbus_message_iter_recurse(&it, &inner);
        it = inner;
    }
    value = it;
    return true;
}

}  // namespace

// The connection and what has been learnt about the portal, shared by all reads of one
// PortalSettings. The deadline is set once, so a slow answer to one key leaves less time for the
// next.
struct PortalSettings::State {
    Connection c;
    Clock::time_point deadline;
    // Set once the portal has refused `ReadOne`, so later keys go straight to `Read` and save a
    // round trip.
    bool read_one_missing = false;
    // Never cleared: after it is set, reads return at once without touching the bus.
    bool gave_up = false;

    Message read(const char* name_space, const char* key) {
        Message reply;
        if (!c || gave_up) return reply;
        // Starting from NoMethod makes a known lack of `ReadOne` fall into the `Read` branch
        // below.
        Answer a = Answer::NoMethod;
        if (!read_one_missing) a = call(c.get(), "ReadOne", name_space, key, deadline, reply);
        if (a == Answer::NoMethod) {
            read_one_missing = true;
            a = call(c.get(), "Read", name_space, key, deadline, reply);
        }
        if (a == Answer::GiveUp) gave_up = true;
        if (a != Answer::Value) reply.reset();
        return reply;
    }

    // The basic value of D-Bus type `type` at `key`, or nothing.
    template <class T>
    std::optional<T> read_basic(const char* name_space, const char* key, int type) {
        // Must outlive `value`, which is an iterator into this message.
        Message reply = read(name_space, key);
        DBusMessageIter value;
        // The type has to match exactly: an integer where a double is asked for gives nothing. It
        // also guards the copy below, which writes as many bytes as the D-Bus type has.
        if (!reply || !open_variant(reply.get(), value) || dbus_message_iter_get_arg_type(&value) != type)
            return std::nullopt;
        T v{};
        dbus_message_iter_get_basic(&value, &v);
        return v;
    }
};

PortalSettings::PortalSettings(const std::string& bus_address, std::chrono::milliseconds timeout)
    : state_(std::make_unique<State>()) {
    // Set before connecting, so that the time spent there counts against the reads.
    state_->deadline = Clock::now() + timeout;
    state_->c = connect(bus_address, state_->deadline);
}

PortalSettings::~PortalSettings() = default;

std::optional<bool> PortalSettings::read_bool(const char* name_space, const char* key) {
    // libdbus writes a boolean as a four-byte dbus_bool_t; a C++ bool would be too small to
    // receive it.
    const auto b = state_->read_basic<dbus_bool_t>(name_space, key, DBUS_TYPE_BOOLEAN);
    if (!b) return std::nullopt;
    return *b != FALSE;
}

std::optional<double> PortalSettings::read_double(const char* name_space, const char* key) {
    return state_->read_basic<double>(name_space, key, DBUS_TYPE_DOUBLE);
}

}  // namespace mv_platform
