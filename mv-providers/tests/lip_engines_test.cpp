// test-labels: unit
// ONNX Runtime set-up and the Babble engine, against tiny models written by
// hand: a Flatten of "x.1" into "1210" (the 224 × 224 resize is then the
// identity, so a frame's first row reaches the outputs exactly) and a MaxPool
// giving exactly 44 values.

#include <dirent.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engines/ort_env.hpp"
#include "mirava_testing/support.hpp"
#include "mv_base/error.hpp"
#include "mv_providers/engines/babble.hpp"
#include "support/lip_models.hpp"

namespace {

using namespace mv_providers;
using mv_base::format_error_chain;
using mv_core::Expression;
using mv_core::GrayFrame;
using mv_core::ModuleStatus;
using mirava_testing::ModelDir;

// One thread is the default because such a session adds no threads to the process, as
// ThreadsAreSetOnlyWhenNotZero checks.
BackendOptions cpu(uint32_t threads = 1) { return BackendOptions{std::nullopt, threads, Backend::Cpu}; }

// A 224 × 224 frame whose first row is `row` (the rest black).
GrayFrame frame_with_row(const std::vector<uint8_t>& row) {
    // Starts from a full black picture of 50176 bytes, so the pixel count always matches the 224 ×
    // 224 stated beside it.
    GrayFrame f{std::vector<uint8_t>(224 * 224, 0), 224, 224};
    // The copy has no bound of its own: a row longer than 224 would run on into the second line of
    // the picture, and one longer than the picture would write past the buffer.
    std::copy(row.begin(), row.end(), f.pixels.begin());
    return f;
}
GrayFrame uniform_frame(uint8_t value) { return GrayFrame{std::vector<uint8_t>(224 * 224, value), 224, 224}; }

// Counts overlapping matches, since the search resumes one character after the last hit: "aa" is
// found twice in "aaa". The needle must not be empty, or the result is the text length plus one.
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Linux lists one directory per live thread under /proc/self/task, so counting the entries,
// without "." and "..", counts the threads. The result is 0 if the directory cannot be opened.
size_t process_threads() {
    size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') ++n;
        ::closedir(dir);
    }
    return n;
}

// A failed load is recorded as a non-fatal failure with its whole error chain and gives null.
// Callers therefore need ASSERT_TRUE on the result before they use it.
std::unique_ptr<BabbleEngine> load(const std::string& path, bool mirror = false) {
    auto engine = load_babble_engine(path, mirror, cpu());
    if (!engine) ADD_FAILURE() << format_error_chain(engine.error());
    return engine ? engine.release_value() : nullptr;
}

TEST(OrtEnvironment, LoadsShareOneEnvironment) {
    ModelDir dir;
    const std::string path = dir.write("face.onnx", mirava_testing::babble_flatten_model());
    auto first = load(path);
    ASSERT_TRUE(first);
    // Read after the first load, so the environment is already there and the later counts can be
    // compared with this one.
    const uint64_t created = ort::environments_created();
    EXPECT_EQ(created, 1u);
    auto second = load(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(ort::environments_created(), created);

    // Threads asking at once still find one environment.
    std::vector<std::thread> threads;
    // Sized before any thread starts and written at one index per thread, so no lock is needed and
    // no element moves. The index is captured by value because the loop goes on changing it.
    std::vector<OrtEnv*> seen(4, nullptr);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            if (auto env = ort::shared_environment()) seen[i] = env->get();
        });
    // The joins must come before the reads of `seen`, and they keep the references captured by the
    // threads valid.
    for (auto& t : threads) t.join();
    for (OrtEnv* env : seen) EXPECT_EQ(env, seen[0]);
    EXPECT_EQ(ort::environments_created(), created);
}

// Intra-op threads show as threads of the process while a session lives.
TEST(OrtEnvironment, ThreadsAreSetOnlyWhenNotZero) {
    ModelDir dir;
    const std::string path = dir.write("face.onnx", mirava_testing::babble_flatten_model());
    // Taken before the baseline count, so threads that belong to the environment are not charged
    // to the sessions measured below.
    auto env = ort::shared_environment();
    ASSERT_TRUE(env);
    const size_t before = process_threads();
    // The count is taken while `engine` still lives, because the return value is worked out before
    // locals are destroyed. On return the session goes away, so the next call starts from the
    // baseline again.
    auto added_by = [&](uint32_t threads) -> size_t {
        auto engine = load_babble_engine(path, false, cpu(threads));
        if (!engine) ADD_FAILURE() << format_error_chain(engine.error());
        return process_threads() - before;
    };

    // ONNX Runtime's own default, from session options left alone.
    const OrtApi* api = *ort::api();
    OrtSessionOptions* options = nullptr;
    // The C API returns a null status on success, hence the comparison with nullptr.
    ASSERT_EQ(api->CreateSessionOptions(&options), nullptr);
    OrtSession* session = nullptr;
    ASSERT_EQ(api->CreateSession(env->get(), path.c_str(), options, &session), nullptr);
    const size_t by_default = process_threads() - before;
    // Must happen after the count above and before the `added_by` calls, which would otherwise
    // include this session's threads in their differences.
    api->ReleaseSession(session);
    api->ReleaseSessionOptions(options);

    EXPECT_EQ(added_by(1), 0u);
    // Zero leaves the thread setting alone, so the engine must add as many threads as the
    // untouched options did. The number depends on the machine, which is why it is measured and
    // not written down.
    EXPECT_EQ(added_by(0), by_default);
    EXPECT_GT(added_by(3), 0u);
}

TEST(OrtEnvironment, LoadFailures) {
    ModelDir dir;
    const std::string model = dir.write("face.onnx", mirava_testing::babble_flatten_model());
    const std::string missing = dir.path("nowhere.onnx").string();
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the load reads it.
        std::ofstream(dir.path("junk.onnx")) << "not a model";
    }
    const std::string junk = dir.path("junk.onnx").string();

    struct Case {
        const char* name;
        std::string path;
        Backend backend;
        std::string chain_prefix;  // the whole chain starts so
        // Gpu has one link more than DirectMl: the summary "no GPU backend could be initialised"
        // wraps the DirectML failure.
        size_t entries;            // how many links it has
        // A warning is expected just for Gpu, which tries a backend on its own account; a backend
        // asked for by name reports its failure through the error alone.
        size_t warnings;
    };
    const Case cases[] = {
        {"missing file", missing, Backend::Cpu,
         "loading Babble model from " + missing + ": File at `" + missing + "` does not exist", 2, 0},
        {"not a model", junk, Backend::Cpu, "loading Babble model from " + junk + ": ", 2, 0},
        // ONNX Runtime's Linux build has no DirectML, so these always fail here.
        {"gpu", model, Backend::Gpu, "no GPU backend could be initialised: directml: ", 3, 1},
        {"directml", model, Backend::DirectMl, "directml: ", 2, 0},
        {"cuda", model, Backend::Cuda, "cuda: CUDA support needs the `cuda` build feature", 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so the counts below cover one load and not the ones before
        // it.
        mirava_testing::LogCapture log("warn");
        auto engine = load_babble_engine(c.path, false, BackendOptions{std::nullopt, 1, c.backend});
        ASSERT_FALSE(engine);
        const std::string chain = format_error_chain(engine.error());
        // Just the start is compared, as the rest of the text can come from ONNX Runtime. A chain
        // shorter than the prefix fails the comparison and does not throw.
        EXPECT_EQ(chain.substr(0, c.chain_prefix.size()), c.chain_prefix) << chain;
        EXPECT_EQ(engine.error().chain().size(), c.entries) << chain;
        const std::string text = log.text();
        EXPECT_EQ(count_of(text, "not usable"), c.warnings) << text;
        if (c.warnings) {
            EXPECT_EQ(count_of(text, "engine: directml not usable (directml: "), 1u) << text;
        }
        // Never a quiet fall back to the CPU.
        EXPECT_EQ(count_of(text, "Loaded Project Babble"), 0u);
    }

    // The missing file is ONNX Runtime's own kind of failure.
    auto gone = load_babble_engine(missing, false, cpu());
    ASSERT_FALSE(gone);
    // Fatal, since the next two lines index the second link. Link 0 is the "loading Babble model"
    // context and link 1 the cause.
    ASSERT_EQ(gone.error().chain().size(), 2u);
    EXPECT_EQ(gone.error().chain()[1].kind, mv_base::ErrorKind::Onnx);
    EXPECT_EQ(gone.error().chain()[1].code, ORT_NO_SUCHFILE);
}

TEST(BabbleEngine, LoadLogsTheLicenceAndStartsStarting) {
    ModelDir dir;
    const std::string path = dir.write("face.onnx", mirava_testing::babble_flatten_model());
    // The capture has to exist before the load, which is when the licence line is written.
    mirava_testing::LogCapture log("info");
    auto engine = load(path);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->name(), "babble");
    // Loading alone does not make the engine active; that takes a successful frame, as the next
    // test shows.
    EXPECT_EQ(engine->status(), ModuleStatus::starting());
    EXPECT_NE(log.text().find("Loaded Project Babble faceModel.onnx \u2014 Babble Software Distribution License 1.0 "
                              "(NON-COMMERCIAL). (backend: cpu)"),
              std::string::npos)
        << log.text();
}

TEST(BabbleEngine, FirstFrameIsRawAndClampedThenActive) {
    ModelDir dir;
    // Outputs 1.9 × v − 0.2: white gives 1.7, black −0.2.
    auto engine = load(dir.write("face.onnx", mirava_testing::babble_flatten_model(1.9f, -0.2f)));
    ASSERT_TRUE(engine);
    std::vector<uint8_t> row(45, 0);
    row[0] = 255;  // CheekPuffLeft: 1.7
    row[1] = 0;    // CheekPuffRight: -0.2
    // 128 / 255 × 1.9 − 0.2 is about 0.754, so clamping leaves it as it is.
    row[4] = 128;  // JawOpen: inside 0..1
    auto sample = engine->infer(frame_with_row(row), 0.0f);
    ASSERT_TRUE(sample) << format_error_chain(sample.error());
    const auto& w = sample->expressions;
    EXPECT_EQ(w[Expression::CheekPuffLeft.index()], 1.0f);
    EXPECT_EQ(w[Expression::CheekPuffRight.index()], 0.0f);
    // Compared with a small tolerance because the scaling is rounded inside the model, while the
    // two clamped values above are exact.
    EXPECT_FLOAT_EQ(w[Expression::JawOpen.index()], 128 / 255.0f * 1.9f - 0.2f);
    EXPECT_EQ(engine->status(), ModuleStatus::active());
}

// The One Euro step by hand, in 32-bit floats.
float one_euro_step(float from, float to, float dt) {
    const float two_pi = 6.2831855f;
    const float r_d = two_pi * 1.0f * dt;
    const float a_d = r_d / (r_d + 1.0f);
    const float dx = (to - from) / dt;
    // The second term stands for the previous derivative, which is 0 right after a seed.
    const float dx_hat = a_d * dx + (1.0f - a_d) * 0.0f;
    // The cutoff grows with the speed of change in either direction: at rest it is 0.5 and smooths
    // hard, and a fast move raises it so that the output lags less.
    const float cutoff = 0.5f + 3.0f * (dx_hat < 0 ? -dx_hat : dx_hat);
    const float r = two_pi * cutoff * dt;
    const float a = r / (r + 1.0f);
    return a * to + (1.0f - a) * from;
}

TEST(BabbleEngine, FiltersSmoothStepsAndAFailureChangesNothing) {
    ModelDir dir;
    auto engine = load(dir.write("face.onnx", mirava_testing::babble_flatten_model()));
    ASSERT_TRUE(engine);
    const size_t jaw = Expression::JawOpen.index();

    // Seeds the filters at 0, the `from` of the step worked out below.
    ASSERT_TRUE(engine->infer(uniform_frame(0), 0.0f));
    // A frame that cannot be used fails without touching the filters.
    GrayFrame broken = uniform_frame(255);
    // One byte short of 224 × 224. The rest is white, so if this frame reached the filters the
    // next step would start above 0 and miss the expected value.
    broken.pixels.pop_back();
    auto failed = engine->infer(broken, 0.01f);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "input tensor");

    auto step = engine->infer(uniform_frame(255), 0.01f);
    ASSERT_TRUE(step);
    const float expected = one_euro_step(0.0f, 1.0f, 0.01f);
    // Compared bit for bit, so the helper has to keep the engine's 32-bit arithmetic and order of
    // operations.
    EXPECT_EQ(std::bit_cast<uint32_t>(step->expressions[jaw]), std::bit_cast<uint32_t>(expected))
        << step->expressions[jaw] << " vs " << expected;
    // These two bounds show that the step is truly smoothed: neither held at the old value nor
    // passed straight through.
    EXPECT_GT(expected, 0.0f);
    EXPECT_LT(expected, 1.0f);

    // A non-positive dt re-seeds: the value passes unchanged; a constant
    // value then stays put.
    auto seeded = engine->infer(uniform_frame(255), -1.0f);
    ASSERT_TRUE(seeded);
    // Without the re-seed the result would still lie between the earlier 0.534 and 1.
    EXPECT_EQ(seeded->expressions[jaw], 1.0f);
    auto held = engine->infer(uniform_frame(255), 0.01f);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->expressions[jaw], 1.0f);
}

TEST(BabbleEngine, MirrorFlipsThePictureBeforeTheModel) {
    ModelDir dir;
    const std::string path = dir.write("face.onnx", mirava_testing::babble_flatten_model());
    // Columns 0–111 are white and the rest black. Mirrored, outputs 0–44 read what were columns
    // 223–179, all black.
    GrayFrame left_bright = uniform_frame(0);
    for (uint32_t y = 0; y < 224; ++y)
        for (uint32_t x = 0; x < 112; ++x) left_bright.pixels[y * 224 + x] = 255;

    for (const bool mirror : {false, true}) {
        SCOPED_TRACE(mirror);
        // A fresh engine for each setting, since mirroring is fixed at load and the filters must
        // not carry over from the other run.
        auto engine = load(path, mirror);
        ASSERT_TRUE(engine);
        auto sample = engine->infer(left_bright, 0.0f);
        ASSERT_TRUE(sample);
        // Outputs 0–44 read columns 0–44, the left of the picture.
        EXPECT_EQ(sample->expressions[Expression::CheekPuffLeft.index()], mirror ? 0.0f : 1.0f);
        EXPECT_EQ(sample->expressions[Expression::TongueTwistRight.index()], mirror ? 0.0f : 1.0f);
    }
}

TEST(BabbleEngine, ModelsOutsideTheContractFailEveryFrame) {
    ModelDir dir;
    struct Case {
        const char* name;
        mirava_testing::onnx::Model model;
        std::string message;  // the outermost
    };
    const Case cases[] = {
        {"44 values", mirava_testing::babble_44_model(), "model produced 44 values, expected 45"},
        {"other output name", mirava_testing::onnx::flatten_model("x.1", {1, 1, 224, 224}, "logits"),
         "model output '1210' missing"},
        {"other input name", mirava_testing::onnx::flatten_model("image", {1, 1, 224, 224}, "1210"),
         "Babble inference"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = load(dir.write(std::string(c.name) + ".onnx", c.model));
        // These models load without complaint; the mismatch comes to light when a frame is run.
        ASSERT_TRUE(engine);
        // Two frames, the first with a zero dt and the second with a positive one, show that the
        // first failure does not alter the answer to the next.
        for (int frame = 0; frame < 2; ++frame) {
            auto sample = engine->infer(uniform_frame(100), frame ? 0.01f : 0.0f);
            ASSERT_FALSE(sample);
            EXPECT_EQ(sample.error().message(), c.message) << format_error_chain(sample.error());
        }
        // Failed frames leave the status where loading put it.
        EXPECT_EQ(engine->status(), ModuleStatus::starting());
    }
}

TEST(BabbleEngine, OutputsFanOutOntoTheirExpressions) {
    ModelDir dir;
    auto engine = load(dir.write("face.onnx", mirava_testing::babble_flatten_model()));
    ASSERT_TRUE(engine);
    std::vector<uint8_t> row(45);
    // Gives 10, 15, and so on up to 230: all different, so a swapped output shows, none zero, so a
    // written expression can be told from an untouched one, and all within a byte.
    for (size_t k = 0; k < row.size(); ++k) row[k] = static_cast<uint8_t>(10 + 5 * k);
    auto sample = engine->infer(frame_with_row(row), 0.0f);
    ASSERT_TRUE(sample);
    const auto& w = sample->expressions;
    // The first frame passes the filters raw, so the expected value is just the pixel scaled to
    // 0..1.
    auto output = [&](size_t k) { return row[k] / 255.0f; };

    struct Row {
        size_t output;
        std::vector<Expression> expressions;
    };
    using E = Expression;
    // Holds all the outputs that reach several expressions, 10 to 15, with samples of the others.
    // Outputs 10 and 11 reach four each and 12 to 15 two each, 16 in all; the other 39 outputs
    // reach one each, which makes the 55 counted below.
    const Row rows[] = {
        {0, {E::CheekPuffLeft}},
        {4, {E::JawOpen}},
        {9, {E::NoseSneerRight}},
        {10, {E::LipFunnelUpperLeft, E::LipFunnelUpperRight, E::LipFunnelLowerLeft, E::LipFunnelLowerRight}},
        {11, {E::LipPuckerUpperLeft, E::LipPuckerUpperRight, E::LipPuckerLowerLeft, E::LipPuckerLowerRight}},
        {12, {E::MouthUpperLeft, E::MouthLowerLeft}},
        {13, {E::MouthUpperRight, E::MouthLowerRight}},
        {14, {E::LipSuckUpperLeft, E::LipSuckUpperRight}},
        {15, {E::LipSuckLowerLeft, E::LipSuckLowerRight}},
        {18, {E::MouthClosed}},
        {32, {E::MouthStretchRight}},
        {33, {E::TongueOut}},
        {44, {E::TongueTwistRight}},
    };
    for (const Row& r : rows)
        for (const Expression e : r.expressions) EXPECT_EQ(w[e.index()], output(r.output)) << e.name();

    // 45 outputs reach 55 expressions; the rest stay 0.
    size_t written = 0;
    // Counting non-zero weights works because no input pixel in the row is 0.
    for (size_t i = 0; i < w.size(); ++i)
        if (w[i] != 0.0f) ++written;
    EXPECT_EQ(written, 55u);
    for (const Expression e : {E::NasalDilationLeft, E::CheekSquintLeft, E::JawBackward, E::JawClench, E::LipSuckCornerLeft,
                               E::MouthTightenerLeft, E::SoftPalateClose, E::NeckFlexLeft})
        EXPECT_EQ(w[e.index()], 0.0f) << e.name();
    // The eye expressions come first in the index order, and this engine leaves them at 0.
    for (size_t i = 0; i < mv_core::kEyeExpressionEnd; ++i) EXPECT_EQ(w[i], 0.0f);
}

}  // namespace
