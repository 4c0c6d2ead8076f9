/*
 * Wraps the ONNX Runtime C API. new_session_builder takes the shared environment and sets threads
 * and backend on fresh session options, load_model turns that builder into a Session with its
 * output names, and Session::run fills an Outputs that floats() reads by name. A failed call's
 * status is released on each path, mostly by way of status_error. The API pointer is checked in
 * api(), which shared_environment calls first; code after that uses the_api() without a check.
 */
#include "engines/ort_env.hpp"

#include <array>
#include <atomic>
#include <climits>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "mv_base/log.hpp"

namespace mv_providers::ort {

using namespace mv_base;

namespace {

constexpr std::string_view kTarget = "mv_providers::engines::ort_env";

// What `gpu` tries, in order.
constexpr std::array<Backend, 1> kGpuFallback = {Backend::DirectMl};

// GetApi returns null when the library does not serve this version. The static keeps the first
// answer, null included, and its initialisation is safe when several threads arrive at once.
const OrtApi* loaded_api() {
    static const OrtApi* const loaded = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    return loaded;
}

// Only reached for objects that were created, so the API is there.
const OrtApi& the_api() { return *loaded_api(); }

// `lock` guards `environment`, which stays empty until a creation succeeds.
struct EnvironmentSlot {
    std::mutex lock;
    std::shared_ptr<OrtEnv> environment;
};

// Never destroyed: the environment lives until the process ends, and ONNX
// Runtime's own globals may be gone by the time static destructors run.
EnvironmentSlot& environment_slot() {
    static EnvironmentSlot* const slot = new EnvironmentSlot;
    return *slot;
}

// Counts successful creations only. Relaxed order is enough, since no other data is published
// through it.
std::atomic<uint64_t> g_environments_created{0};

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// ONNX Runtime leaves one small block of its own unreferenced at exit (an
// allocation inside the library, once per process); LeakSanitizer would fail
// every program that uses it. Weak: a test program with a list of its own
// (the window tests') carries this entry in it.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }
#endif

// Each use defines the deleter of one type by pairing it with its release function. unique_ptr
// skips its deleter for null, so an empty owner does not touch the API.
#define MV_ORT_RELEASE(T, fn) \
    void Releaser<T>::operator()(T* p) const noexcept { the_api().fn(p); }
MV_ORT_RELEASE(OrtEnv, ReleaseEnv)
MV_ORT_RELEASE(OrtSessionOptions, ReleaseSessionOptions)
MV_ORT_RELEASE(OrtSession, ReleaseSession)
MV_ORT_RELEASE(OrtValue, ReleaseValue)
MV_ORT_RELEASE(OrtMemoryInfo, ReleaseMemoryInfo)
MV_ORT_RELEASE(OrtTensorTypeAndShapeInfo, ReleaseTensorTypeAndShapeInfo)
#undef MV_ORT_RELEASE

Result<const OrtApi*> api() {
    if (const OrtApi* a = loaded_api()) return a;
    return Error::format("ONNX Runtime {} does not offer the C API version {}", OrtGetApiBase()->GetVersionString(),
                         ORT_API_VERSION);
}

Error status_error(OrtStatus* status) {
    const OrtApi& a = the_api();
    // The message text belongs to the status, so the error has to be built before the status is
    // released.
    Error error = Error::of_kind(ErrorKind::Onnx, a.GetErrorMessage(status), static_cast<int>(a.GetErrorCode(status)));
    a.ReleaseStatus(status);
    return error;
}

Result<std::shared_ptr<OrtEnv>> shared_environment() {
    const OrtApi* a = MV_TRY(api());
    // Always under the lock: an unlocked first look at the slot would race
    // with the thread that fills it.
    EnvironmentSlot& slot = environment_slot();
    std::lock_guard lock(slot.lock);
    if (slot.environment) return slot.environment;
    OrtEnv* created = nullptr;
    if (OrtStatus* status = a->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "mirava", &created)) return status_error(status);
    // The slot keeps a reference of its own, so the count does not reach zero when the last
    // session goes and the environment is not released with it.
    slot.environment = std::shared_ptr<OrtEnv>(created, Releaser<OrtEnv>{});
    g_environments_created.fetch_add(1, std::memory_order_relaxed);
    return slot.environment;
}

uint64_t environments_created() { return g_environments_created.load(std::memory_order_relaxed); }

Result<std::string_view> register_gpu_backend(OrtSessionOptions& options, Backend backend,
                                              std::optional<int32_t> device_id) {
    if (backend == Backend::Cuda) {
        return Error::message("CUDA support needs the `cuda` build feature").context("cuda");
    }
    // DirectML (the only other GPU backend), registered so that a refusal is
    // an error rather than a quiet run on the CPU.
    const std::string id = device_id ? std::to_string(*device_id) : std::string();
    // `values` points into `id`, which therefore has to live until the call returns. Without a
    // device id the count is 0 and the provider gets no option at all.
    const char* keys[] = {"device_id"};
    const char* values[] = {id.c_str()};
    const size_t count = device_id ? 1 : 0;
    if (OrtStatus* status = the_api().SessionOptionsAppendExecutionProvider(&options, "DML", keys, values, count)) {
        return status_error(status).context("directml");
    }
    return std::string_view("directml");
}

Result<SessionBuilder> new_session_builder(const BackendOptions& options) {
    std::shared_ptr<OrtEnv> environment = MV_TRY(shared_environment());
    const OrtApi& a = the_api();

    OrtSessionOptions* raw = nullptr;
    if (OrtStatus* status = a.CreateSessionOptions(&raw)) return status_error(status).context("ort session builder");
    // From here the builder owns the options, and every early return releases them. `raw` stays
    // usable as a borrowed pointer to the same object.
    SessionBuilder builder{std::move(environment), Owned<OrtSessionOptions>(raw), "cpu"};

    // 0 leaves the thread count to ONNX Runtime. The C API takes an int, so 3,000,000,000 would be
    // capped at 2,147,483,647 instead of turning negative in the cast.
    if (options.threads != 0) {
        const int threads = options.threads > INT_MAX ? INT_MAX : static_cast<int>(options.threads);
        if (OrtStatus* status = a.SetIntraOpNumThreads(raw, threads)) {
            return status_error(status).context("ort intra-op threads");
        }
    }

    switch (options.backend) {
    case Backend::Cpu:
        return builder;
    case Backend::DirectMl:
    case Backend::Cuda:
        // A backend asked for by name fails with its own error; only `gpu` goes on to the list
        // below.
        builder.backend_name = MV_TRY(register_gpu_backend(*raw, options.backend, options.device_id));
        return builder;
    case Backend::Gpu:
        break;
    }

    std::optional<Error> last;
    for (const Backend candidate : kGpuFallback) {
        Result<std::string_view> registered = register_gpu_backend(*raw, candidate, options.device_id);
        if (registered) {
            builder.backend_name = *registered;
            return builder;
        }
        Error error = registered.release_error();
        log::warn(kTarget, "engine: {} not usable ({}); trying the next backend", backend_text(candidate), error);
        last.emplace(std::move(error));
    }
    // The loop has either returned or stored an error, so `last` is set here. That holds only
    // while kGpuFallback has at least one entry.
    return std::move(*last).context("no GPU backend could be initialised");
}

Result<Session> load_model(SessionBuilder builder, const std::string& path) {
    std::error_code ec;
    // Only a file that is surely missing is caught here; other trouble, such as a denied
    // permission, is left for CreateSession to report.
    if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) {
        return Error::of_kind(ErrorKind::Onnx, fmt::format("File at `{}` does not exist", path), ORT_NO_SUCHFILE);
    }
    const OrtApi& a = the_api();

    Session session;
    session.m_environment = builder.environment;
    OrtSession* raw = nullptr;
    if (OrtStatus* status = a.CreateSession(builder.environment.get(), path.c_str(), builder.options.get(), &raw)) {
        return status_error(status);
    }
    session.m_session.reset(raw);

    OrtMemoryInfo* memory = nullptr;
    if (OrtStatus* status = a.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory)) {
        return status_error(status);
    }
    session.m_cpu_memory.reset(memory);

    size_t count = 0;
    if (OrtStatus* status = a.SessionGetOutputCount(raw, &count)) return status_error(status);
    OrtAllocator* allocator = nullptr;
    if (OrtStatus* status = a.GetAllocatorWithDefaultOptions(&allocator)) return status_error(status);
    session.m_output_names.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        if (OrtStatus* status = a.SessionGetOutputName(raw, i, allocator, &name)) return status_error(status);
        // The string takes a copy, because the name belongs to the allocator and is freed on the
        // next line. A failure to free it does not reject the model.
        session.m_output_names.emplace_back(name);
        if (OrtStatus* status = a.AllocatorFree(allocator, name)) a.ReleaseStatus(status);
    }
    // Taken once the vector is complete: short strings hold their characters inside the object, so
    // a reallocation would leave these pointers dangling. Moving a Session hands over the vector's
    // buffer whole and keeps them valid.
    for (const std::string& name : session.m_output_names) session.m_output_name_ptrs.push_back(name.c_str());
    return session;
}

Result<Owned<OrtValue>> Session::float_tensor(std::span<float> values, std::span<const int64_t> shape) const {
    OrtValue* value = nullptr;
    // The length is in bytes, the shape in elements: a shape of {1, 1, 100, 100} needs 10,000
    // floats, or 40,000 bytes.
    if (OrtStatus* status = the_api().CreateTensorWithDataAsOrtValue(
            m_cpu_memory.get(), values.data(), values.size_bytes(), shape.data(), shape.size(),
            ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value)) {
        return status_error(status);
    }
    return Owned<OrtValue>(value);
}

Result<void> Session::run(std::span<const char* const> input_names, std::span<const OrtValue* const> inputs,
                          Outputs& out) {
    const size_t count = m_output_name_ptrs.size();
    // A view of this session's names, not a copy, so `out` must not be searched after the session
    // is gone.
    out.m_names = m_output_names;
    out.m_values.resize(count);
    for (auto& value : out.m_values) value.reset();

    // The raw slots live only for the call; whatever ONNX Runtime put there
    // is owned at once, success or not.
    std::array<OrtValue*, 8> small{};
    // Up to 8 outputs fit in the array without a heap allocation. Both kinds of slot start as
    // null, which tells Run to allocate the output itself.
    std::vector<OrtValue*> large;
    OrtValue** raw = small.data();
    if (count > small.size()) {
        large.assign(count, nullptr);
        raw = large.data();
    }
    OrtStatus* status = the_api().Run(m_session.get(), nullptr, input_names.data(), inputs.data(), inputs.size(),
                                      m_output_name_ptrs.data(), count, raw);
    for (size_t i = 0; i < count; ++i) out.m_values[i].reset(raw[i]);
    if (status) return status_error(status);
    return ok();
}

// No value means an unknown name, an empty slot, another type or a failed query; an empty span
// means a float tensor without elements. The span points into the held value, so the next run into
// this object invalidates it.
std::optional<std::span<const float>> Outputs::floats(std::string_view name) const {
    for (size_t i = 0; i < m_names.size() && i < m_values.size(); ++i) {
        if (m_names[i] != name) continue;
        OrtValue* value = m_values[i].get();
        if (!value) return std::nullopt;
        const OrtApi& a = the_api();

        int is_tensor = 0;
        if (OrtStatus* status = a.IsTensor(value, &is_tensor)) {
            a.ReleaseStatus(status);
            return std::nullopt;
        }
        if (!is_tensor) return std::nullopt;
        OrtTensorTypeAndShapeInfo* raw_info = nullptr;
        if (OrtStatus* status = a.GetTensorTypeAndShape(value, &raw_info)) {
            a.ReleaseStatus(status);
            return std::nullopt;
        }
        const Owned<OrtTensorTypeAndShapeInfo> info(raw_info);

        ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
        size_t rank = 0;
        bool read = true;
        // Releases a failed status and notes the failure in `read`, which has to be tested before
        // the queried value is used.
        auto check = [&](OrtStatus* status) {
            if (status) {
                a.ReleaseStatus(status);
                read = false;
            }
        };
        check(a.GetTensorElementType(info.get(), &type));
        if (!read || type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return std::nullopt;
        check(a.GetDimensionsCount(info.get(), &rank));
        if (!read) return std::nullopt;
        std::array<int64_t, 16> small{};
        std::vector<int64_t> large;
        int64_t* dims = small.data();
        if (rank > small.size()) {
            large.assign(rank, 0);
            dims = large.data();
        }
        check(a.GetDimensions(info.get(), dims, rank));
        if (!read) return std::nullopt;

        // Starting at 1 gives a scalar of rank 0 its one element; {1, 45} gives 45. A product too
        // large for size_t yields no value rather than a wrapped, too small count.
        size_t elements = 1;
        for (size_t d = 0; d < rank; ++d) {
            if (dims[d] < 0) {
                elements = 0;
                break;
            }
            if (__builtin_mul_overflow(elements, static_cast<size_t>(dims[d]), &elements)) return std::nullopt;
        }
        void* data = nullptr;
        check(a.GetTensorMutableData(value, &data));
        if (!read) return std::nullopt;
        if (elements == 0) return std::span<const float>();
        return std::span<const float>(static_cast<const float*>(data), elements);
    }
    return std::nullopt;
}

}  // namespace mv_providers::ort
