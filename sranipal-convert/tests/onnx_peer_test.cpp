// test-labels: peer
// Written models read by independent ONNX readers: protoc's raw decoder,
// python3-onnx's checker with full shape inference, a numpy run of the graph
// by the ONNX operator definitions, and ONNX Runtime where the build has it.
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"
#include "sranipal_convert/convert.hpp"
#include "support/onnx_runtime_runner.hpp"
#include "support/tvm_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sranipal_convert;
using namespace sranipal_testing;
using mirava_testing::run_shell;
using mirava_testing::TempDir;

const std::string kScript = std::string(MIRAVA_TEST_DATA) + "/onnx_numpy_run.py";

// Running the import is the test for both modules at once. Its error output is dropped because a
// missing module only means that the test is skipped.
bool have_python_onnx() { return run_shell("/usr/bin/python3 -c 'import onnx, numpy' 2>/dev/null").has_value(); }

// The seed is fixed, so a failure can be repeated with the same input.
std::vector<float> random_input(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x) v = uniform(rng);
    return x;
}

// The graph output as the numpy run computes it, or nothing when the checker
// or the run refuses the model (its complaint goes to the test's log).
std::optional<std::vector<double>> numpy_run(const fs::path& model, const std::vector<float>& input,
                                             const fs::path& scratch) {
    const fs::path in = scratch / "input.f32", out = scratch / "output.f64";
    // The stream is a temporary that closes at the end of this statement, so the whole input is on
    // disk before the script opens it. Each float takes four bytes.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * 4));
    // The script's output is sent to the error stream, so it shows up in the log. The quotes keep
    // spaces in paths intact but would break on a path that holds a single quote.
    if (!run_shell(fmt::format("/usr/bin/python3 '{}' '{}' '{}' '{}' 1>&2", kScript, model.string(), in.string(),
                               out.string())))
        return std::nullopt;
    const std::string bytes = mirava_testing::read_file(out);
    // The script writes 64-bit floats, eight bytes each. They are copied out because the string's
    // buffer need not be aligned for double.
    std::vector<double> values(bytes.size() / 8);
    std::memcpy(values.data(), bytes.data(), values.size() * 8);
    return values;
}

class ConvertedModel : public ::testing::Test {
protected:
    // The reference values come from running the returned network directly, without going through
    // the file, so an encoding mistake can't affect both sides. A failed ASSERT here keeps the
    // test body from running.
    void SetUp() override {
        write_install(m_dir.path() / "install", make_lip_fixture(11, 24));
        auto net = convert_model_to_file(m_dir.path() / "install" / kModelBase, model());
        ASSERT_TRUE(net.ok()) << mv_base::format_error_chain(net.error());
        m_network = net.release_value();
        // Two channels of 100 by 100 make 20000 values, the same count as the {1, 2, 100, 100}
        // shape given to the runtime below.
        m_input = random_input(2 * 100 * 100, 5);
        m_expected = forward(m_network, m_input);
        ASSERT_EQ(m_expected.size(), 30u);
    }
    fs::path model() const { return m_dir.path() / "lip.onnx"; }

    TempDir m_dir;
    LipNetwork m_network;
    std::vector<float> m_input;
    std::vector<double> m_expected;
};

TEST_F(ConvertedModel, ProtocDecodesItRaw) {
    if (!fs::exists("/usr/bin/protoc")) GTEST_SKIP() << "protoc (protobuf-compiler) missing";
    // Raw decoding needs no schema and prints fields by number. In ONNX, field 2 of the model is
    // the producer's name and field 4 of a node is its operator.
    auto text = run_shell("/usr/bin/protoc --decode_raw < '" + model().string() + "'");
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("2: \"miravavr sranipal-convert\""), std::string::npos);
    EXPECT_NE(text->find("4: \"Identity\""), std::string::npos);
}

TEST_F(ConvertedModel, PythonOnnxAcceptsItAndItsGraphComputesTheNetwork) {
    if (!have_python_onnx()) GTEST_SKIP() << "python3-onnx missing";
    auto got = numpy_run(model(), m_input, m_dir.path());
    ASSERT_TRUE(got.has_value());
    // The sizes must agree before the loop, which indexes both vectors. The small tolerance allows
    // for rounding, as the two runs need not add in the same order.
    ASSERT_EQ(got->size(), m_expected.size());
    for (size_t i = 0; i < got->size(); ++i) EXPECT_NEAR((*got)[i], m_expected[i], 1e-5) << i;
}

TEST_F(ConvertedModel, OnnxRuntimeComputesTheNetwork) {
    auto runner = onnx_runtime_runner();
    // The runner is empty when the build has no runtime, and the test is then skipped and not
    // counted as a failure.
    if (!runner) GTEST_SKIP() << "ONNX Runtime is not part of this build yet";
    const std::vector<int64_t> shape{1, 2, 100, 100};
    auto got = (*runner)(model(), m_input, shape);
    ASSERT_TRUE(got.ok()) << mv_base::format_error_chain(got.error());
    ASSERT_EQ(got->size(), m_expected.size());
    for (size_t i = 0; i < got->size(); ++i) EXPECT_NEAR((*got)[i], m_expected[i], 1e-5) << i;
}

// The numpy run is only worth trusting if it tells a wrong model from a right
// one: a dense layer written without transB computes something else.
TEST(NumpyRun, ItCatchesAnUntransposedDenseWeight) {
    if (!have_python_onnx()) GTEST_SKIP() << "python3-onnx missing";
    TempDir dir;
    // The weight is square on purpose: transposed or not, its shape fits the input, so the checker
    // accepts both models and only the computed values can tell them apart.
    LipNetwork net{{1, 2}, {TvmLayer{"fc", {1, 2}, "w", "b", TvmOp::Dense}},
                   {{"w", TvmTensor{{2, 2}, {1, 2, 3, 4}}}, {"b", TvmTensor{{2}, {0, 0}}}}};
    auto write = [&](const Bytes& bytes, const char* name) {
        std::ofstream(dir.path() / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return dir.path() / name;
    };
    // The initializers come from the converter itself and only the nodes are built by hand, which
    // keeps the difference between the two models to how the weight is used.
    std::vector<Bytes> initializers;
    (void)add_weight_and_bias(net.layers[0], net.params, initializers);
    const std::vector<std::string> inputs{"data", "w", "b"};
    // Gemm takes transB as 0 when the attribute is left out, so the weight is used as stored. The
    // Identity node then gives the result the name of the graph's output.
    const std::vector<Bytes> nodes{encode_node("Gemm", "fc", inputs, "fc"),
                                   encode_node("Identity", "output_identity", std::vector<std::string>{"fc"}, "output")};
    const std::vector<uint64_t> shape{1, 2};
    const fs::path wrong = write(encode_model(encode_graph(nodes, "sranipal", initializers,
                                                           encode_value_info("data", shape),
                                                           encode_value_info("output", shape))),
                                 "wrong.onnx");
    const fs::path right = write(encode_onnx_model(net), "right.onnx");
    const std::vector<float> x{1, 10};
    // The weight has rows 1 2 and 3 4, and the input is 1 10. Used by rows it gives 1 + 20 = 21
    // and 3 + 40 = 43. Without transB the columns are used, giving 1 + 30 = 31 and 2 + 40 = 42.
    // Such small whole numbers are exact in floating point, so plain equality works.
    EXPECT_EQ(numpy_run(right, x, dir.path()), (std::vector<double>{21, 43}));
    EXPECT_EQ(numpy_run(wrong, x, dir.path()), (std::vector<double>{31, 42}));
}

}  // namespace
