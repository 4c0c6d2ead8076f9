/*
 * Finds and loads VarjoRuntime.dll, resolves its functions by name and opens a gaze session
 * wrapped in a move-only VarjoSession. Candidate paths come from an explicit setting alone, or
 * else from the environment and the registry. Opening goes through fixed steps: load, resolve,
 * availability, session, permission, gaze start, error check; a failure at one of them undoes the
 * earlier ones. The session and the library belong together, because shutting the session down
 * calls into the library, so every release path ends the session before unloading.
 */
#include "mv_providers/varjo/ffi.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "mv_base/log.hpp"
#include "mv_base/utf8.hpp"

namespace mv_providers::varjo {

namespace fs = std::filesystem;
using mv_base::Error;
using mv_base::Result;

namespace {

// The library's own types as this side passes them. The event type's width
// is not fixed anywhere we rely on; a 64-bit argument reads correctly in a
// callee that takes either width.
using IsAvailableFn = int32_t (*)();
using CreateAndInitSessionFn = void* (*)(const char*, int64_t, const char*, int32_t, int64_t);
using GazeInitWithParametersFn = void (*)(void*, const void*, int32_t);
using SyncPropertiesFn = void (*)(void*);

// Passed to the library by address as an untyped pointer, so the order and types of the two
// members are part of the binary interface.
struct GazeParameter {
    const char* key;
    const char* value;
};

// Client identity handed to the runtime: version 3.9.0.10, packed as four
// 16-bit fields from the most significant down.
constexpr const char* kClientName = "sdk";
constexpr int64_t kClientVersion = int64_t{3} << 48 | int64_t{9} << 32 | int64_t{0} << 16 | int64_t{10};
static_assert(kClientVersion == 0x000300090000000A);
constexpr const char* kClientVersionText = "3.9.0.10";
constexpr int32_t kSessionValue = 24;
constexpr int64_t kSessionEventType = 13;

std::string library_text(const char* text) { return text ? mv_base::utf8_lossy(text) : std::string(); }

// validate_utf8 returns a value when it finds a problem, so an empty result means valid.
bool is_valid_utf8(const std::string& text) { return !mv_base::validate_utf8(text).has_value(); }

// dlerror names the file before its reason; the candidate text names it
// already.
std::string loader_reason(std::string message, const fs::path& path) {
    // For the path /a/b.dll, "/a/b.dll: cannot open" becomes "cannot open". A message without that
    // exact prefix is left whole.
    const std::string prefix = path.native() + ": ";
    if (message.starts_with(prefix)) message.erase(0, prefix.size());
    return message;
}

// The first candidate that opens wins. Failures are not fatal one by one: the final error lists
// all paths tried but gives the reason for the last one only.
Result<mv_platform::DynamicLibrary> load_first(std::span<const fs::path> candidates) {
    std::string last_error = "none";
    for (const fs::path& candidate : candidates) {
        // A relative path would depend on the working directory or the loader's search order, so
        // it is skipped and recorded as the reason.
        if (!candidate.is_absolute()) {
            last_error = fmt::format("{}: not an absolute path", mv_base::path_text(candidate));
            continue;
        }
        auto library = mv_platform::DynamicLibrary::open(candidate);
        if (library.ok()) {
            mv_base::log::info(kLogTarget, "varjo: loaded {}", mv_base::path_text(candidate));
            return library.release_value();
        }
        last_error = fmt::format("{}: {}", mv_base::path_text(candidate),
                                 loader_reason(library.error().message(), candidate));
    }
    std::string tried;
    for (const fs::path& candidate : candidates) {
        if (!tried.empty()) tried += ", ";
        tried += mv_base::path_text(candidate);
    }
    // An empty candidate list still gives a readable message: tried nothing, last error none.
    if (tried.empty()) tried = "nothing";
    return Error::format(
        "VarjoRuntime.dll not found (tried {}). Install Varjo Base, or set `runtime` to its "
        "varjo-compositor\\VarjoRuntime.dll. Last error: {}",
        tried, last_error);
}

// Nothing checks that Fn matches the real signature of `fn`; a wrong pairing compiles and then
// fails in the call. It also returns null for a missing export, so calls are made only after the
// check for missing functions.
template <class Fn>
Fn entry(const std::array<void*, kVarjoFunctions.size()>& entries, VarjoFn fn) {
    return reinterpret_cast<Fn>(entries[size_t(fn)]);
}

// Shuts a session down when initialisation stops half way; destroyed before
// the library it calls into is unloaded.
class SessionGuard {
public:
    SessionGuard(void (*shut_down)(void*), void* session) : m_shut_down(shut_down), m_session(session) {}
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;
    ~SessionGuard() {
        if (m_session) m_shut_down(m_session);
    }
    // Hands the session over and leaves null behind, so the destructor then does nothing.
    void* release() { return std::exchange(m_session, nullptr); }

private:
    void (*m_shut_down)(void*);
    void* m_session;
};

// The buffer comes from calloc, which must be paired with free and not delete.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

}  // namespace

std::optional<std::string> read_process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer from
    // getenv. A variable set to nothing gives an empty string, unlike an unset one.
    return std::string(value);
}

// The machine-wide entry goes before the user's. An empty value counts as absent, so the search
// moves on to the next root.
std::optional<fs::path> varjo_install_dir(const mv_platform::RegistryReader& registry) {
    for (const auto root : {mv_platform::RegistryRoot::LocalMachine, mv_platform::RegistryRoot::CurrentUser}) {
        auto value = registry(root, kRegistrySubkey, kRegistryValue);
        if (value && !value->empty()) return fs::path(*value);
    }
    return std::nullopt;
}

// Lists places in order of preference without touching the disk; whether a file exists shows only
// when load_first tries it.
std::vector<fs::path> find_varjo_runtime(const EnvironmentReader& environment,
                                         const mv_platform::RegistryReader& registry) {
    std::vector<fs::path> candidates;
    const auto add = [&](fs::path path, const char* source) {
        if (path.is_absolute())
            candidates.push_back(std::move(path));
        else
            mv_base::log::debug(kLogTarget, "varjo: not trying {} from {}: not an absolute path",
                                mv_base::path_text(path), source);
    };

    if (auto dir = environment(kBinaryDirVariable); dir && !dir->empty() && is_valid_utf8(*dir))
        add(fs::path(*dir) / kRuntimeFileName, kBinaryDirVariable);
    if (auto dir = varjo_install_dir(registry)) add(*dir / "varjo-compositor" / kRuntimeFileName, "the registry");
    // An empty value needs no test here: joined with "Varjo" it gives a relative path, which `add`
    // turns down and logs.
    if (auto dir = environment(kProgramFilesVariable); dir && is_valid_utf8(*dir))
        add(fs::path(*dir) / "Varjo" / "varjo-compositor" / kRuntimeFileName, kProgramFilesVariable);

    // Paths compare component by component: "C:/Varjo/" and "C:/Varjo" differ
    // only in a trailing separator, which the joins above have removed.
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
}

// Empty is valid and means "search for it".
bool is_valid_runtime_setting(std::string_view runtime) {
    return runtime.empty() || fs::path(runtime).is_absolute();
}

Result<VarjoSession> open_varjo_session(std::string_view runtime, GazeRate rate, const EnvironmentReader& environment,
                                        const mv_platform::RegistryReader& registry) {
    if (!is_valid_runtime_setting(runtime))
        return Error::format("{} (got {})", kRuntimeNotAbsolute, runtime).context("runtime");
    // A configured path is tried alone. If it fails, the search is not used as a fallback, so the
    // error concerns the path the user set.
    if (!runtime.empty()) {
        const std::array<fs::path, 1> only{fs::path(runtime)};
        return open_varjo_session(only, rate);
    }
    const auto candidates = find_varjo_runtime(environment, registry);
    return open_varjo_session(candidates, rate);
}

Result<VarjoSession> open_varjo_session(std::span<const fs::path> candidates, GazeRate rate) {
    mv_platform::DynamicLibrary library = MV_TRY(load_first(candidates));

    std::array<void*, kVarjoFunctions.size()> entries{};
    std::string missing;
    // Goes through all functions before failing, so that one error names everything this runtime
    // lacks.
    for (size_t i = 0; i < kVarjoFunctions.size(); ++i) {
        entries[i] = library.symbol(kVarjoFunctions[i].export_name);
        if (entries[i]) continue;
        if (!missing.empty()) missing += ", ";
        missing += fmt::format("{} (looked for export `{}`)", kVarjoFunctions[i].function,
                               kVarjoFunctions[i].export_name);
    }
    if (!missing.empty()) {
        std::string version;
        // The version function may itself be among the missing ones; the error then simply leaves
        // the version out.
        if (const auto get_version = entry<VarjoSession::GetVersionStringFn>(entries, VarjoFn::GetVersionString))
            if (const char* text = get_version()) version = " " + library_text(text);
        return Error::format("VarjoRuntime.dll{} has no {}: this Varjo Base version is not supported", version,
                             missing);
    }

    if (entry<IsAvailableFn>(entries, VarjoFn::IsAvailable)() == 0)
        return Error::message("Varjo system not available: is Varjo Base running with the headset connected?");

    void* const handle = entry<CreateAndInitSessionFn>(entries, VarjoFn::CreateAndInitSession)(
        kClientName, kClientVersion, kClientVersionText, kSessionValue, kSessionEventType);
    if (!handle)
        return Error::message(
            "varjo_CreateAndInitSession failed: is Varjo Base running with the headset connected?");
    // From here on an early return shuts the session down through this guard.
    SessionGuard session(entry<VarjoSession::ShutDownFn>(entries, VarjoFn::SessionShutDown), handle);

    if (entry<VarjoSession::IsGazeAllowedFn>(entries, VarjoFn::IsGazeAllowed)(handle) == 0)
        return Error::message("gaze tracking is not allowed: enable it in Varjo Base (System → Privacy)");

    const GazeParameter frequency{
        "OutputFrequency",
        rate == GazeRate::MaximumSupported ? "OutputFrequencyMaximumSupported" : "OutputFrequency100Hz"};
    // The last argument is the number of parameters, here one. The call returns nothing, so
    // whether it worked is learned from GetError just below.
    entry<GazeInitWithParametersFn>(entries, VarjoFn::GazeInitWithParameters)(handle, &frequency, 1);

    if (const int64_t code = entry<VarjoSession::GetErrorFn>(entries, VarjoFn::GetError)(handle); code != 0) {
        // The description may be null, in which case the numeric code is shown.
        const char* description = entry<VarjoSession::GetErrorDescFn>(entries, VarjoFn::GetErrorDesc)(code);
        // Copied now: the text lives in the library, which is about to go.
        return Error::format("varjo_GazeInit: {}",
                             description ? library_text(description) : fmt::format("error {}", code));
    }

    entry<SyncPropertiesFn>(entries, VarjoFn::SyncProperties)(handle);

    VarjoSession out;
    out.m_shut_down = entry<VarjoSession::ShutDownFn>(entries, VarjoFn::SessionShutDown);
    out.m_get_gaze_data = entry<VarjoSession::GetGazeDataPtrFn>(entries, VarjoFn::GetGazeDataPtr);
    out.m_is_gaze_allowed = entry<VarjoSession::IsGazeAllowedFn>(entries, VarjoFn::IsGazeAllowed);
    out.m_get_property_bool = entry<VarjoSession::GetPropertyBoolFn>(entries, VarjoFn::GetPropertyBool);
    out.m_get_property_string_size =
        entry<VarjoSession::GetPropertyStringSizeFn>(entries, VarjoFn::GetPropertyStringSize);
    out.m_get_property_string = entry<VarjoSession::GetPropertyStringFn>(entries, VarjoFn::GetPropertyString);
    out.m_get_version_string = entry<VarjoSession::GetVersionStringFn>(entries, VarjoFn::GetVersionString);
    out.m_get_error = entry<VarjoSession::GetErrorFn>(entries, VarjoFn::GetError);
    out.m_get_error_desc = entry<VarjoSession::GetErrorDescFn>(entries, VarjoFn::GetErrorDesc);
    // Released only after the last step that can return an error; from here the destructor of
    // `out` is responsible for the session.
    out.m_session = session.release();
    // Moving the library object does not unload it, so the function pointers copied above stay
    // valid.
    out.m_library.emplace(std::move(library));
    return out;
}

// Relies on the members' default values: the assignment calls release() first, which must find no
// session.
VarjoSession::VarjoSession(VarjoSession&& other) noexcept { *this = std::move(other); }

VarjoSession& VarjoSession::operator=(VarjoSession&& other) noexcept {
    // Without this test, a self-assignment would shut down its own session in release().
    if (this == &other) return *this;
    release();
    m_shut_down = other.m_shut_down;
    m_get_gaze_data = other.m_get_gaze_data;
    m_is_gaze_allowed = other.m_is_gaze_allowed;
    m_get_property_bool = other.m_get_property_bool;
    m_get_property_string_size = other.m_get_property_string_size;
    m_get_property_string = other.m_get_property_string;
    m_get_version_string = other.m_get_version_string;
    m_get_error = other.m_get_error;
    m_get_error_desc = other.m_get_error_desc;
    // Leaves the source without a session, so its destructor does not shut down the one that moved
    // here.
    m_session = std::exchange(other.m_session, nullptr);
    // A plain move would leave the source's optional engaged with a moved-from library; the
    // exchange empties it.
    m_library = std::exchange(other.m_library, std::nullopt);
    return *this;
}

VarjoSession::~VarjoSession() { release(); }

void VarjoSession::release() noexcept {
    // The session first: its shutdown runs code of the library.
    if (m_session) m_shut_down(std::exchange(m_session, nullptr));
    m_library.reset();
}

// Asks for the size, then for the text. A reported size of 5 gives a zeroed buffer of 6 bytes, of
// which the runtime is told about 5, leaving the last as terminator. A size of zero or a failed
// allocation gives an empty string.
std::string VarjoSession::varjo_property_string() const {
    const uint32_t size = m_get_property_string_size(m_session, kPropertyProductName);
    if (size == 0) return {};
    // One more byte than reported, counted in 64 bits so that the largest
    // size cannot wrap to an empty buffer; calloc leaves the pages of a huge
    // buffer untouched until the runtime writes to them.
    const size_t buffer_size = size_t{size} + 1;
    const std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::calloc(buffer_size, 1)));
    if (!buffer) return {};
    m_get_property_string(m_session, kPropertyProductName, buffer.get(), size);
    // The length is bounded by the buffer, so the scan ends there even if no terminator is found.
    return mv_base::utf8_lossy(std::string_view(buffer.get(), ::strnlen(buffer.get(), buffer_size)));
}

std::string VarjoSession::version() const { return library_text(m_get_version_string()); }

// Asks the runtime on each call instead of remembering the answer from opening.
bool VarjoSession::gaze_allowed() const { return m_is_gaze_allowed(m_session) != 0; }

bool VarjoSession::gaze_calibrated() const { return m_get_property_bool(m_session, kPropertyGazeCalibrated) != 0; }

// The runtime writes straight into the two byte records and is given their sizes, so kSize must
// match the length of each array. A zero result means nothing was delivered, and the zeroed sample
// is dropped rather than returned as a gaze.
std::optional<VarjoGazeSample> VarjoSession::poll_gaze() const {
    VarjoGazeSample sample{};
    const int32_t delivered = m_get_gaze_data(m_session, sample.gaze.bytes.data(), sample.measurement.bytes.data(),
                                              uint32_t{VarjoGazeRecord::kSize},
                                              uint32_t{VarjoMeasurementRecord::kSize});
    if (delivered == 0) return std::nullopt;
    return sample;
}

}  // namespace mv_providers::varjo
