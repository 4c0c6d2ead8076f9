#pragma once

// Model files for the lip-engine tests, in a folder of their own that goes
// with the object.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "mirava_testing/onnx_model.hpp"

namespace mirava_testing {

class ModelDir {
public:
    ModelDir() {
        char tmpl[] = "/tmp/mirava-models-XXXXXX";
        if (::mkdtemp(tmpl)) m_dir = tmpl;
    }
    ~ModelDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    ModelDir(const ModelDir&) = delete;
    ModelDir& operator=(const ModelDir&) = delete;

    // Writes `model` as `name` and gives its path ("" when it cannot).
    std::string write(const std::string& name, const sranipal_convert::Bytes& model) const {
        const auto path = m_dir / name;
        return onnx::write_file(path, model) ? path.string() : std::string();
    }
    std::string write(const std::string& name, const onnx::Model& model) const { return write(name, model.bytes()); }
    std::filesystem::path path(const std::string& name) const { return m_dir / name; }

private:
    std::filesystem::path m_dir;
};

// Babble's contract with the resize as the identity: a 224 × 224 frame's
// first row, divided by 255, reaches the output "1210" unchanged (times
// `scale` plus `bias`).
inline onnx::Model babble_flatten_model(float scale = 1.0f, float bias = 0.0f) {
    return onnx::flatten_model("x.1", {1, 1, 224, 224}, "1210", scale, bias);
}

// "1210" with exactly 44 values: one maximum per 224 × 5 block.
inline onnx::Model babble_44_model() { return onnx::maxpool_model("x.1", {1, 1, 224, 224}, "1210", {224, 5}); }

}  // namespace mirava_testing
