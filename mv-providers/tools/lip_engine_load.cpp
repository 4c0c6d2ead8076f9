// Loads a Babble model the way a provider's lip engine does and runs it on
// a few grey frames, from the command line:
//   lip_engine_load MODEL [BACKEND [THREADS]]
// BACKEND is read like the `backend` setting ("cpu" by default); the log
// filter comes from MIRAVA_LOG.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mv_base/log.hpp"
#include "mv_core/tracking.hpp"
#include "mv_providers/engines/babble.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL [BACKEND [THREADS]]\n", argv[0]);
        return 2;
    }
    mv_base::log::init(mv_base::log::settings_from_env(true, {}));
    auto backend = mv_providers::parse_backend(argc > 2 ? argv[2] : "cpu");
    if (!backend) {
        std::fprintf(stderr, "error: %s\n", mv_base::format_error_chain(backend.error()).c_str());
        return 2;
    }
    const mv_providers::BackendOptions options{std::nullopt,
                                               argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 1,
                                               *backend};
    auto engine = mv_providers::load_babble_engine(argv[1], false, options);
    if (!engine) {
        std::fprintf(stderr, "error: %s\n", mv_base::format_error_chain(engine.error()).c_str());
        return 1;
    }
    for (const uint8_t grey : {0, 128, 255}) {
        const mv_core::GrayFrame frame{std::vector<uint8_t>(224 * 224, grey), 224, 224};
        auto sample = (*engine)->infer(frame, grey ? 0.01f : 0.0f);
        if (!sample) {
            std::printf("grey %3u: %s\n", grey, mv_base::format_error_chain(sample.error()).c_str());
            continue;
        }
        std::printf("grey %3u: JawOpen %.6f TongueOut %.6f status %s\n", grey,
                    sample->expressions[mv_core::Expression::JawOpen.index()],
                    sample->expressions[mv_core::Expression::TongueOut.index()],
                    (*engine)->status() == mv_core::ModuleStatus::active() ? "active" : "starting");
    }
    return 0;
}
