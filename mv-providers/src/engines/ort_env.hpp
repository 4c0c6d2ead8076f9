#pragma once

// ONNX Runtime as the lip engines use it: the process's one environment,
// session builders for a backend, model files loaded into sessions, and
// 32-bit float tensors in and out by name. Every ONNX Runtime object is held
// by an owner that releases it, so no path leaks one.

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_providers/engines/lip_engine.hpp"

namespace mv_providers::ort {

// The C API of the loaded library; an error when it does not serve the
// version the headers were written for.
mv_base::Result<const OrtApi*> api();

// ONNX Runtime's failure as an error value (kind Onnx, its code and message);
// releases the status.
mv_base::Error status_error(OrtStatus* status);

template <class T>
struct Releaser;
#define MV_ORT_RELEASER(T)                    \
    template <>                               \
    struct Releaser<T> {                      \
        void operator()(T* p) const noexcept; \
    };
MV_ORT_RELEASER(OrtEnv)
MV_ORT_RELEASER(OrtSessionOptions)
MV_ORT_RELEASER(OrtSession)
MV_ORT_RELEASER(OrtValue)
MV_ORT_RELEASER(OrtMemoryInfo)
MV_ORT_RELEASER(OrtTensorTypeAndShapeInfo)
#undef MV_ORT_RELEASER

template <class T>
using Owned = std::unique_ptr<T, Releaser<T>>;

// The environment "mirava", created by the first caller and kept for the
// rest of the run. A failed creation leaves nothing behind, so the next call
// tries again.
mv_base::Result<std::shared_ptr<OrtEnv>> shared_environment();
// How many environments this process has created; one once any engine loaded.
uint64_t environments_created();

// Session options for one model, with the backend registered on them.
struct SessionBuilder {
    std::shared_ptr<OrtEnv> environment;
    Owned<OrtSessionOptions> options;
    std::string_view backend_name;  // "cpu" or "directml"
};

// Contexts "ort session builder" and "ort intra-op threads"; `gpu` tries each
// GPU backend in turn and never falls back to the CPU.
mv_base::Result<SessionBuilder> new_session_builder(const BackendOptions& options);

// Registers DirectML (or refuses CUDA) on `options`; on failure `options` is
// as it was, so another backend can be tried on it. The backend's display
// name on success.
mv_base::Result<std::string_view> register_gpu_backend(OrtSessionOptions& options, Backend backend,
                                                       std::optional<int32_t> device_id);

// The outputs of one run, kept until the next run replaces them.
class Outputs {
public:
    // The values of the output named `name` when it is a 32-bit float tensor;
    // its count is the product of its dimensions (0 when one is negative).
    std::optional<std::span<const float>> floats(std::string_view name) const;

private:
    friend class Session;
    std::span<const std::string> m_names;
    std::vector<Owned<OrtValue>> m_values;
};

// A model loaded into a session, owned by one engine.
class Session {
public:
    // The float tensor `values` shaped as `shape`, in CPU memory. It borrows
    // `values`, which must stay unchanged until the run that uses it returns.
    mv_base::Result<Owned<OrtValue>> float_tensor(std::span<float> values, std::span<const int64_t> shape) const;

    // Runs the model on the named inputs and fetches every output into `out`
    // (its previous values released).
    mv_base::Result<void> run(std::span<const char* const> input_names, std::span<const OrtValue* const> inputs,
                              Outputs& out);

    const std::vector<std::string>& output_names() const { return m_output_names; }

private:
    friend mv_base::Result<Session> load_model(SessionBuilder builder, const std::string& path);

    // The environment outlives the session; members go in reverse order.
    std::shared_ptr<OrtEnv> m_environment;
    Owned<OrtMemoryInfo> m_cpu_memory;
    Owned<OrtSession> m_session;
    std::vector<std::string> m_output_names;
    std::vector<const char*> m_output_name_ptrs;
};

// The model file at `path` in a session made from `builder`. A missing file
// fails with NoSuchFile "File at `{}` does not exist" before ONNX Runtime
// reads anything.
mv_base::Result<Session> load_model(SessionBuilder builder, const std::string& path);

}  // namespace mv_providers::ort
