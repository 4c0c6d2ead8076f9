#pragma once

// Varjo Base's runtime library, found and loaded at run time (the program is
// never linked against it): the search for it, its export table, the session
// that starts gaze output, and the queries made through that session.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_platform/dynamic_library.hpp"
#include "mv_platform/registry.hpp"

namespace mv_providers::varjo {

inline constexpr std::string_view kLogTarget = "mv_providers::varjo::ffi";
inline constexpr const char* kRuntimeFileName = "VarjoRuntime.dll";
inline constexpr const char* kBinaryDirVariable = "VARJO_COMPOSITOR_BINARY_DIR";
inline constexpr const char* kProgramFilesVariable = "ProgramFiles";
inline constexpr std::string_view kRegistrySubkey = "Software\\Varjo\\Runtime";
inline constexpr std::string_view kRegistryValue = "InstallDir";

inline constexpr uint32_t kPropertyGazeCalibrated = 0xA001;
inline constexpr uint32_t kPropertyProductName = 0xE002;

// The library's functions, by their row in the export table.
enum class VarjoFn : size_t {
    IsAvailable,
    CreateAndInitSession,
    SessionShutDown,
    GazeInitWithParameters,
    IsGazeAllowed,
    GetGazeDataPtr,
    GetPropertyBool,
    GetPropertyStringSize,
    GetPropertyString,
    GetVersionString,
    SyncProperties,
    GetError,
    GetErrorDesc,
    Count,
};

// One row of the export table: the function's name, used in messages, and
// the exact name it is exported under.
struct VarjoFunction {
    const char* function;
    const char* export_name;
};

inline constexpr std::array<VarjoFunction, 13> kVarjoFunctions{{
    {"varjo_IsAvailable", "varjo_Boolvarjo_IsAvailable"},
    {"varjo_CreateAndInitSession",
     "struct_varjo_SessionPvarjo_CreateAndInitSessionconst_charPint64_tconst_charPint32_tvarjo_EventType"},
    {"varjo_SessionShutDown", "voidvarjo_SessionShutDownstruct_varjo_SessionP"},
    {"varjo_GazeInitWithParameters",
     "voidvarjo_GazeInitWithParametersstruct_varjo_SessionPstruct_varjo_GazeParametersPint32_t"},
    {"varjo_IsGazeAllowed", "varjo_Boolvarjo_IsGazeAllowedstruct_varjo_SessionP"},
    {"varjo_GetGazeDataPtr", "varjo_Boolvarjo_GetGazeDataPtrstruct_varjo_SessionPvoidPvoidPuint32_tuint32_t"},
    {"varjo_GetPropertyBool", "varjo_Boolvarjo_GetPropertyBoolstruct_varjo_SessionPvarjo_PropertyKey"},
    {"varjo_GetPropertyStringSize", "uint32_tvarjo_GetPropertyStringSizestruct_varjo_SessionPvarjo_PropertyKey"},
    {"varjo_GetPropertyString", "voidvarjo_GetPropertyStringstruct_varjo_SessionPvarjo_PropertyKeycharPuint32_t"},
    {"varjo_GetVersionString", "const_charPvarjo_GetVersionString"},
    {"varjo_SyncProperties", "voidvarjo_SyncPropertiesstruct_varjo_SessionP"},
    {"varjo_GetError", "varjo_Errorvarjo_GetErrorstruct_varjo_SessionP"},
    {"varjo_GetErrorDesc", "const_charPvarjo_GetErrorDescvarjo_Error"},
}};
static_assert(kVarjoFunctions.size() == size_t(VarjoFn::Count));

// The gaze record that varjo_GetGazeDataPtr fills. The library is native code
// in this process, so its fields are in the machine's own byte order.
struct VarjoGazeRecord {
    static constexpr size_t kSize = 216;
    std::array<std::byte, kSize> bytes{};

    struct Direction {
        double x = 0;
        double y = 0;
        bool operator==(const Direction&) const = default;
    };
    Direction left_direction() const { return direction_at(24); }
    Direction right_direction() const { return direction_at(72); }
    Direction combined_direction() const { return direction_at(120); }
    // 0 invalid, 1 visible, 2 compensated, 3 tracked.
    int64_t left_status() const { return read<int64_t>(168); }
    int64_t right_status() const { return read<int64_t>(176); }
    // 0 invalid; 2 valid.
    int64_t gaze_status() const { return read<int64_t>(184); }

    template <class T>
    T read(size_t offset) const {
        T value;
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }

private:
    Direction direction_at(size_t offset) const { return {read<double>(offset), read<double>(offset + 8)}; }
};
static_assert(sizeof(VarjoGazeRecord) == VarjoGazeRecord::kSize);

// The eye measurement record written by the same call.
struct VarjoMeasurementRecord {
    static constexpr size_t kSize = 56;
    std::array<std::byte, kSize> bytes{};

    float left_pupil_diameter() const { return read(28); }
    float right_pupil_diameter() const { return read(32); }
    // 0 closed, 1 open.
    float left_openness() const { return read(44); }
    float right_openness() const { return read(48); }

private:
    float read(size_t offset) const {
        float value;
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
};
static_assert(sizeof(VarjoMeasurementRecord) == VarjoMeasurementRecord::kSize);

struct VarjoGazeSample {
    VarjoGazeRecord gaze;
    VarjoMeasurementRecord measurement;
};

// An environment variable's value, or nothing when it is not set.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> read_process_environment(const char* name);

// Varjo Base's install folder: InstallDir under HKEY_LOCAL_MACHINE, else
// under HKEY_CURRENT_USER; an empty value counts as none.
std::optional<std::filesystem::path> varjo_install_dir(
    const mv_platform::RegistryReader& registry = mv_platform::read_registry_string);

// The places to look for the runtime library, in order: the compositor
// folder from the environment, the install folder from the registry, the
// Program Files folder. Only absolute paths are listed, so neither the
// working folder nor the system's library search path ever chooses the code
// that runs; the list may therefore be empty.
std::vector<std::filesystem::path> find_varjo_runtime(
    const EnvironmentReader& environment = read_process_environment,
    const mv_platform::RegistryReader& registry = mv_platform::read_registry_string);

// The rule on the `runtime` setting, for its validation and the loader
// alike: empty (search for the library) or an absolute path.
inline constexpr std::string_view kRuntimeNotAbsolute = "must be an absolute path";
bool is_valid_runtime_setting(std::string_view runtime);

enum class GazeRate { Hz100, MaximumSupported };

class VarjoSession;

// Loads the first candidate that loads, resolves the export table and starts
// a session with gaze output at `rate`. On failure nothing stays loaded.
mv_base::Result<VarjoSession> open_varjo_session(std::span<const std::filesystem::path> candidates,
                                                 GazeRate rate);

// The same with the `runtime` setting: when it is not empty it is the only
// candidate and must be absolute; when it is empty the library is searched
// for with `find_varjo_runtime`.
mv_base::Result<VarjoSession> open_varjo_session(std::string_view runtime, GazeRate rate,
                                                 const EnvironmentReader& environment = read_process_environment,
                                                 const mv_platform::RegistryReader& registry =
                                                     mv_platform::read_registry_string);

// An open runtime session. Used on one thread only. Going away shuts the
// session down and then unloads the library.
class VarjoSession {
public:
    VarjoSession(VarjoSession&& other) noexcept;
    VarjoSession& operator=(VarjoSession&& other) noexcept;
    VarjoSession(const VarjoSession&) = delete;
    VarjoSession& operator=(const VarjoSession&) = delete;
    ~VarjoSession();

    // The headset's product name (property 0xE002); empty when the runtime
    // reports none. Text that is not UTF-8 shows U+FFFD.
    std::string varjo_property_string() const;
    // The runtime's version; empty when it gives none.
    std::string version() const;
    bool gaze_allowed() const;
    bool gaze_calibrated() const;
    // One gaze sample, or nothing when the runtime has none to give.
    std::optional<VarjoGazeSample> poll_gaze() const;

private:
    friend mv_base::Result<VarjoSession> open_varjo_session(std::span<const std::filesystem::path>, GazeRate);

    using ShutDownFn = void (*)(void*);
    using GetGazeDataPtrFn = int32_t (*)(void*, void*, void*, uint32_t, uint32_t);
    using IsGazeAllowedFn = int32_t (*)(void*);
    using GetPropertyBoolFn = int32_t (*)(void*, uint32_t);
    using GetPropertyStringSizeFn = uint32_t (*)(void*, uint32_t);
    using GetPropertyStringFn = void (*)(void*, uint32_t, char*, uint32_t);
    using GetVersionStringFn = const char* (*)();
    using GetErrorFn = int64_t (*)(void*);
    using GetErrorDescFn = const char* (*)(int64_t);

    VarjoSession() = default;
    void release() noexcept;

    ShutDownFn m_shut_down = nullptr;
    GetGazeDataPtrFn m_get_gaze_data = nullptr;
    IsGazeAllowedFn m_is_gaze_allowed = nullptr;
    GetPropertyBoolFn m_get_property_bool = nullptr;
    GetPropertyStringSizeFn m_get_property_string_size = nullptr;
    GetPropertyStringFn m_get_property_string = nullptr;
    GetVersionStringFn m_get_version_string = nullptr;
    GetErrorFn m_get_error = nullptr;
    GetErrorDescFn m_get_error_desc = nullptr;
    void* m_session = nullptr;
    std::optional<mv_platform::DynamicLibrary> m_library;
};

}  // namespace mv_providers::varjo
