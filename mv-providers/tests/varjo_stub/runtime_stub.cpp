// A stand-in for Varjo Base's runtime library, built for the tests only and
// never installed. It exports the runtime's thirteen functions under their
// export names and behaves as a script file says:
//
//   MIRAVA_VARJO_STUB_SCRIPT  a file of lines read when the library loads:
//     available 0            varjo_IsAvailable answers 0
//     session null           varjo_CreateAndInitSession gives no session
//     gaze_allowed 0         varjo_IsGazeAllowed answers 0
//     calibrated 0           property 0xA001 is false
//     error CODE [TEXT...]   varjo_GetError answers CODE; the description
//                            is TEXT, or null without TEXT
//     product HEX            the bytes of property 0xE002 ("-" for none)
//     product_size N         the size reported for 0xE002 instead of the
//                            byte count; the write stays within the bytes
//                            and also touches the buffer's last byte
//     version TEXT | null    varjo_GetVersionString
//     gaze LX LY RX RY CX CY LS RS GS LP RP LO RO
//                            queue one sample: directions, the three
//                            statuses, pupil diameters and openness
//     sample HEX HEX         queue one sample as raw leading bytes of the
//                            gaze and measurement records ("-" for none)
//     miss                   queue one answer 0
//     loop                   start the queue again when it runs out
//                            (otherwise every later poll answers 0)
//   MIRAVA_VARJO_STUB_LOG     a file that gets one line per call, plus
//                            "load" and "unload".
//
// Without a script: available, a session, gaze allowed, calibrated, product
// "Varjo Stub", version "3.9.0.10-stub", no samples. Two exports are left out
// when built with MIRAVA_VARJO_STUB_PARTIAL.

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Answer {
    bool delivered = false;
    std::string gaze;         // leading bytes of the 216-byte record
    std::string measurement;  // leading bytes of the 56-byte record
};

struct Script {
    bool available = true;
    bool session_null = false;
    bool gaze_allowed = true;
    bool calibrated = true;
    int64_t error = 0;
    bool has_error_desc = false;
    std::string error_desc;
    std::string product = "Varjo Stub";
    bool has_product_size = false;
    uint32_t product_size = 0;
    bool version_null = false;
    std::string version = "3.9.0.10-stub";
    std::vector<Answer> answers;
    bool loop = false;
    size_t next = 0;
};

Script g_script;
int g_session_object = 0;
void* const g_session = &g_session_object;

void log_line(const std::string& line) {
    const char* path = std::getenv("MIRAVA_VARJO_STUB_LOG");
    if (!path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// "Name", or "Name <wrong session>" when a call carries another handle than
// the one the stub gave out.
std::string call(const char* name, void* session) {
    std::string line = name;
    if (session != g_session) line += " <wrong session>";
    return line;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    if (hex == "-") return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

template <class T>
void put(std::string& record, size_t offset, T value) {
    if (record.size() < offset + sizeof value) record.resize(offset + sizeof value, '\0');
    std::memcpy(record.data() + offset, &value, sizeof value);
}

Answer structured_sample(std::istringstream& in) {
    double lx = 0, ly = 0, rx = 0, ry = 0, cx = 0, cy = 0;
    int64_t ls = 0, rs = 0, gs = 0;
    float lp = 0, rp = 0, lo = 0, ro = 0;
    in >> lx >> ly >> rx >> ry >> cx >> cy >> ls >> rs >> gs >> lp >> rp >> lo >> ro;
    Answer a;
    a.delivered = true;
    a.gaze.assign(216, '\0');
    a.measurement.assign(56, '\0');
    put(a.gaze, 24, lx);
    put(a.gaze, 32, ly);
    put(a.gaze, 72, rx);
    put(a.gaze, 80, ry);
    put(a.gaze, 120, cx);
    put(a.gaze, 128, cy);
    put(a.gaze, 168, ls);
    put(a.gaze, 176, rs);
    put(a.gaze, 184, gs);
    put(a.measurement, 28, lp);
    put(a.measurement, 32, rp);
    put(a.measurement, 44, lo);
    put(a.measurement, 48, ro);
    return a;
}

void read_script() {
    const char* path = std::getenv("MIRAVA_VARJO_STUB_SCRIPT");
    if (!path) return;
    std::ifstream file(path);
    std::string text;
    while (std::getline(file, text)) {
        std::istringstream in(text);
        std::string key;
        in >> key;
        if (key == "available") {
            int v = 1;
            in >> v;
            g_script.available = v != 0;
        } else if (key == "session") {
            std::string v;
            in >> v;
            g_script.session_null = v == "null";
        } else if (key == "gaze_allowed") {
            int v = 1;
            in >> v;
            g_script.gaze_allowed = v != 0;
        } else if (key == "calibrated") {
            int v = 1;
            in >> v;
            g_script.calibrated = v != 0;
        } else if (key == "error") {
            in >> g_script.error;
            std::string rest;
            std::getline(in >> std::ws, rest);
            g_script.has_error_desc = !rest.empty();
            g_script.error_desc = rest;
        } else if (key == "product") {
            std::string hex;
            in >> hex;
            g_script.product = from_hex(hex);
        } else if (key == "product_size") {
            in >> g_script.product_size;
            g_script.has_product_size = true;
        } else if (key == "version") {
            std::getline(in >> std::ws, g_script.version);
            g_script.version_null = g_script.version == "null";
        } else if (key == "gaze") {
            g_script.answers.push_back(structured_sample(in));
        } else if (key == "sample") {
            std::string g, m;
            in >> g >> m;
            g_script.answers.push_back({true, from_hex(g), from_hex(m)});
        } else if (key == "miss") {
            g_script.answers.push_back({});
        } else if (key == "loop") {
            g_script.loop = true;
        }
    }
}

bool all_zero(const void* p, size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// Defined after the script so that it is built after it and goes before it;
// its destructor runs when the library is unloaded.
struct LoadHook {
    LoadHook() {
        read_script();
        log_line("load");
    }
    ~LoadHook() { log_line("unload"); }
    LoadHook(const LoadHook&) = delete;
    LoadHook& operator=(const LoadHook&) = delete;
};
const LoadHook g_load_hook;

}  // namespace

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

STUB_EXPORT int32_t varjo_Boolvarjo_IsAvailable() {
    log_line("IsAvailable");
    return g_script.available;
}

STUB_EXPORT void* struct_varjo_SessionPvarjo_CreateAndInitSessionconst_charPint64_tconst_charPint32_tvarjo_EventType(
    const char* name, int64_t version, const char* version_text, int32_t value, int64_t event_type) {
    char line[256];
    std::snprintf(line, sizeof line, "CreateAndInitSession %s 0x%016" PRIx64 " %s %" PRId32 " %" PRId64,
                  name ? name : "(null)", uint64_t(version), version_text ? version_text : "(null)", value,
                  event_type);
    log_line(line);
    return g_script.session_null ? nullptr : g_session;
}

STUB_EXPORT void voidvarjo_SessionShutDownstruct_varjo_SessionP(void* session) {
    log_line(call("SessionShutDown", session));
}

struct GazeParameter {
    const char* key;
    const char* value;
};

STUB_EXPORT void voidvarjo_GazeInitWithParametersstruct_varjo_SessionPstruct_varjo_GazeParametersPint32_t(
    void* session, const GazeParameter* parameters, int32_t count) {
    std::string line = call("GazeInitWithParameters", session) + " " + std::to_string(count);
    for (int32_t i = 0; i < count; ++i) line += std::string(" ") + parameters[i].key + "=" + parameters[i].value;
    log_line(line);
}

STUB_EXPORT int32_t varjo_Boolvarjo_IsGazeAllowedstruct_varjo_SessionP(void* session) {
    log_line(call("IsGazeAllowed", session));
    return g_script.gaze_allowed;
}

STUB_EXPORT int32_t varjo_Boolvarjo_GetGazeDataPtrstruct_varjo_SessionPvoidPvoidPuint32_tuint32_t(
    void* session, void* gaze, void* measurement, uint32_t gaze_size, uint32_t measurement_size) {
    const bool zeroed = all_zero(gaze, gaze_size) && all_zero(measurement, measurement_size);
    log_line(call("GetGazeDataPtr", session) + " " + std::to_string(gaze_size) + " " +
             std::to_string(measurement_size) + (zeroed ? " zeroed" : " not-zeroed"));
    if (g_script.next >= g_script.answers.size()) {
        if (!g_script.loop || g_script.answers.empty()) return 0;
        g_script.next = 0;
    }
    const Answer& a = g_script.answers[g_script.next++];
    if (!a.delivered) return 0;
    std::memcpy(gaze, a.gaze.data(), std::min<size_t>(a.gaze.size(), gaze_size));
    std::memcpy(measurement, a.measurement.data(), std::min<size_t>(a.measurement.size(), measurement_size));
    return 1;
}

#ifndef MIRAVA_VARJO_STUB_PARTIAL
STUB_EXPORT int32_t varjo_Boolvarjo_GetPropertyBoolstruct_varjo_SessionPvarjo_PropertyKey(void* session,
                                                                                         uint32_t key) {
    char line[64];
    std::snprintf(line, sizeof line, " 0x%" PRIx32, key);
    log_line(call("GetPropertyBool", session) + line);
    return key == 0xA001 && g_script.calibrated;
}
#endif

STUB_EXPORT uint32_t
uint32_tvarjo_GetPropertyStringSizestruct_varjo_SessionPvarjo_PropertyKey(void* session, uint32_t key) {
    char line[64];
    std::snprintf(line, sizeof line, " 0x%" PRIx32, key);
    log_line(call("GetPropertyStringSize", session) + line);
    if (key != 0xE002) return 0;
    return g_script.has_product_size ? g_script.product_size : uint32_t(g_script.product.size());
}

STUB_EXPORT void voidvarjo_GetPropertyStringstruct_varjo_SessionPvarjo_PropertyKeycharPuint32_t(
    void* session, uint32_t key, char* buffer, uint32_t size) {
    char line[64];
    std::snprintf(line, sizeof line, " 0x%" PRIx32 " %" PRIu32, key, size);
    log_line(call("GetPropertyString", session) + line);
    if (key != 0xE002 || size == 0) return;
    std::memcpy(buffer, g_script.product.data(), std::min<size_t>(g_script.product.size(), size));
    // With an overstated size the whole stated buffer must exist.
    if (g_script.has_product_size) buffer[size - 1] = 0;
}

STUB_EXPORT const char* const_charPvarjo_GetVersionString() {
    log_line("GetVersionString");
    return g_script.version_null ? nullptr : g_script.version.c_str();
}

#ifndef MIRAVA_VARJO_STUB_PARTIAL
STUB_EXPORT void voidvarjo_SyncPropertiesstruct_varjo_SessionP(void* session) {
    log_line(call("SyncProperties", session));
}
#endif

STUB_EXPORT int64_t varjo_Errorvarjo_GetErrorstruct_varjo_SessionP(void* session) {
    log_line(call("GetError", session));
    return g_script.error;
}

STUB_EXPORT const char* const_charPvarjo_GetErrorDescvarjo_Error(int64_t code) {
    log_line("GetErrorDesc " + std::to_string(code));
    return g_script.has_error_desc ? g_script.error_desc.c_str() : nullptr;
}
