// Loads a lip model the way a provider's lip engine does (through the
// lip-engine factory) and runs it on a few grey frames, from the command line:
//   lip_engine_load MODEL [BACKEND [THREADS [ENGINE]]]
// BACKEND is read like the `backend` setting ("cpu" by default), ENGINE like
// a `lip` table's `type` ("babble" by default). A Babble model gets 224 × 224
// frames of 0, 128 and 255; an SRanipal one 26 tracker frames (800 × 400) of
// 204, then one of 64, with the status after each. The log filter comes
// from MIRAVA_LOG.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mv_base/log.hpp"
#include "mv_core/tracking.hpp"
#include "mv_providers/engines/factory.hpp"

namespace {

const char* kind_text(mv_core::ModuleStatus::Kind kind) {
    using K = mv_core::ModuleStatus::Kind;
    switch (kind) {
    case K::Inactive: return "inactive";
    case K::Starting: return "starting";
    case K::Active: return "active";
    case K::Degraded: return "degraded";
    case K::Lost: return "lost";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL [BACKEND [THREADS [ENGINE]]]\n", argv[0]);
        return 2;
    }
    mv_base::log::init(mv_base::log::settings_from_env(true, {}));
    auto backend = mv_providers::parse_backend(argc > 2 ? argv[2] : "cpu");
    auto kind = mv_providers::parse_lip_engine_kind(argc > 4 ? argv[4] : "babble");
    if (!backend || !kind) {
        std::fprintf(stderr, "error: %s\n",
                     mv_base::format_error_chain(!backend ? backend.error() : kind.error()).c_str());
        return 2;
    }
    mv_providers::LipEngineSpec spec;
    spec.model = argv[1];
    spec.kind = *kind;
    spec.backend = {std::nullopt, argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 1, *backend};
    auto engine = mv_providers::create_lip_engine(spec);
    if (!engine) {
        std::fprintf(stderr, "error: %s\n", mv_base::format_error_chain(engine.error()).c_str());
        return 1;
    }
    const bool sranipal = *kind == mv_providers::LipEngineKind::SranipalNet;
    std::vector<uint8_t> greys = {0, 128, 255};
    if (sranipal) greys = std::vector<uint8_t>(26, 204), greys.push_back(64);
    const uint32_t width = sranipal ? 800 : 224;
    const uint32_t height = sranipal ? 400 : 224;
    for (size_t i = 0; i < greys.size(); ++i) {
        const uint8_t grey = greys[i];
        const mv_core::GrayFrame frame{std::vector<uint8_t>(size_t{width} * height, grey), width, height};
        auto sample = (*engine)->infer(frame, i ? 0.01f : 0.0f);
        if (!sample) {
            std::printf("frame %2zu, grey %3u: %s\n", i + 1, grey, mv_base::format_error_chain(sample.error()).c_str());
            continue;
        }
        const mv_core::ModuleStatus status = (*engine)->status();
        std::printf("frame %2zu, grey %3u: JawOpen %.6f TongueOut %.6f status %s%s%s\n", i + 1, grey,
                    sample->expressions[mv_core::Expression::JawOpen.index()],
                    sample->expressions[mv_core::Expression::TongueOut.index()], kind_text(status.kind),
                    status.reason.empty() ? "" : ": ", status.reason.c_str());
    }
    return 0;
}
