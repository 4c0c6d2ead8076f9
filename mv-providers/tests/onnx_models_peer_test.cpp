// test-labels: peer
// The hand-written test models against python3-onnx: its checker accepts
// them and its shape inference gives the outputs the lip tests rely on.

#include <gtest/gtest.h>

#include "mirava_testing/peers.hpp"
#include "support/lip_models.hpp"

namespace {

using namespace std::chrono_literals;

// Prints a single line, the output's name and then its dims as a Python list, so the caller
// compares one string. An exception from the checker comes before the print, so a refused model
// leaves no line.
constexpr const char* kCheck = R"(
import sys, onnx
model = onnx.load(sys.argv[1])
# A full check runs strict shape inference too, so a declared output shape
# that the graph does not produce is refused.
onnx.checker.check_model(model, full_check=True)
out = model.graph.output[0]
print(out.name, [d.dim_value for d in out.type.tensor_type.shape.dim])
)";

TEST(TestModels, PythonOnnxAcceptsThemWithTheExpectedOutputs) {
    mirava_testing::ModelDir dir;
    struct Case {
        const char* name;
        mirava_testing::onnx::Model model;
        const char* printed;
    };
    const Case cases[] = {
        {"flatten", mirava_testing::babble_flatten_model(), "1210 [1, 50176]"},
        {"affine", mirava_testing::babble_flatten_model(1.9f, -0.2f), "1210 [1, 50176]"},
        {"maxpool", mirava_testing::babble_44_model(), "1210 [1, 1, 1, 44]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each model goes to its own file because the script takes a path as its first argument.
        const std::string path = dir.write(std::string(c.name) + ".onnx", c.model);
        mirava_testing::Child python({"/usr/bin/python3", "-c", kCheck, path});
        ASSERT_TRUE(python.started());
        // A refusal and a wait past 30 seconds both end in the fallback text, which matches no
        // expected line.
        EXPECT_EQ(python.line(30s).value_or("(nothing: the checker refused it)"), c.printed);
        EXPECT_EQ(python.wait(), 0);
    }
}

}  // namespace
