#pragma once

// The lip-model converter: finds the SRanipal install, reads its TVM graph
// and parameters, checks that the layers chain and their weights fit, and
// writes the ONNX model that the SRanipal-net lip engine loads. Runs on the
// caller's thread and keeps no state between runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "mv_base/result.hpp"
#include "mv_formats/json.hpp"
#include "sranipal_convert/install.hpp"
#include "sranipal_convert/onnx.hpp"

namespace sranipal_convert {

// Relative to the install folder; ".json" and ".params" complete it.
inline constexpr std::string_view kModelBase = "model/LPrediction/lip_opencl";
// The install's files are read with the guards of the configuration file:
// only regular files, opened without blocking, up to these sizes (far above
// what SRanipal ships), so a FIFO or a link to an endless device fails at
// once with an error naming the file.
inline constexpr uint64_t kMaxGraphBytes = 64ull << 20;
inline constexpr uint64_t kMaxParamsBytes = 512ull << 20;

// Converts the install's lip model (the folder given, else the one the search
// finds) into `output`, creating the output's folders. Returns the install
// folder used.
mv_base::Result<std::filesystem::path> convert_sranipal_model(
    const std::optional<std::filesystem::path>& install_folder, const std::filesystem::path& output,
    const InstallSearchEnv& env = InstallSearchEnv::system());

// Loads and checks the network at `model_base` and writes it to `output`
// through a temporary file renamed over it, so a failed write keeps the file
// that was there.
mv_base::Result<LipNetwork> convert_model_to_file(const std::filesystem::path& model_base,
                                                  const std::filesystem::path& output);

// Reads "<base>.json" and "<base>.params" (one ".json", ".params" or ".dll"
// ending of `model_base` is dropped first) and builds the network.
mv_base::Result<LipNetwork> load_lip_network(const std::filesystem::path& model_base);

// Reads the parameters, then the graph, then checks every layer's parameter
// names and walks the shapes from the input.
mv_base::Result<LipNetwork> build_lip_network(const mv_formats::JsonValue& graph,
                                              std::span<const uint8_t> params_bytes);

}  // namespace sranipal_convert
