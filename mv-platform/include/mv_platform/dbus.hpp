#pragma once

// The few pieces of libdbus that every D-Bus client here needs: owned
// connections and messages, the session bus's address, a connection whose
// hello is bounded in time, and calls with a timeout.

#include <memory>
#include <string>

#include <dbus/dbus.h>

#include "mv_base/result.hpp"

namespace mv_platform::dbus {

// A DBusError that frees itself.
struct ErrorScope {
    DBusError e;
    ErrorScope() { dbus_error_init(&e); }
    ~ErrorScope() { dbus_error_free(&e); }
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;
    bool set() const { return dbus_error_is_set(&e); }
    // "name: message", or "unknown" when nothing is set.
    std::string text() const;
};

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

// DBUS_SESSION_BUS_ADDRESS, else the per-user bus socket under
// XDG_RUNTIME_DIR when there is one, else empty. No bus is ever started.
std::string session_bus_address();

// A private connection to the bus at `address` (the session bus when empty),
// registered with the bus. Authentication and the hello together take at
// most `timeout_ms`, so a stuck bus cannot hold the caller.
mv_base::Result<Connection> connect(const std::string& address, int timeout_ms);

// Sends `call` and waits at most `timeout_ms` for its reply; an error reply
// or no reply is an error "name: message".
mv_base::Result<Message> call(DBusConnection* c, DBusMessage* call, int timeout_ms);

// One {sv} entry of an a{sv} being written: `type` is the D-Bus type of
// `value`, `signature` its one-letter signature.
template <class T>
void append_dict_entry(DBusMessageIter& dict, const char* key, int type, const char* signature, T value) {
    DBusMessageIter entry, variant;
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
    dbus_message_iter_append_basic(&variant, type, &value);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&dict, &entry);
}

}  // namespace mv_platform::dbus
