// test-labels: unit
#include "sranipal_convert/convert.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"
#include "support/tvm_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sranipal_convert;
using namespace sranipal_testing;
using mirava_testing::read_file;

// Tests that pin the whole wording compare this chain, while message() gives just the outermost
// context.
std::string chain(const mv_base::Error& e) { return mv_base::format_error_chain(e); }

// The value count is the product of the dimensions, so {32, 1, 3, 3} holds 288 zeros. It is worked
// out before the shape is moved away.
TvmTensor zeros(std::vector<int64_t> shape) {
    size_t n = 1;
    for (const int64_t d : shape) n *= static_cast<size_t>(d);
    return TvmTensor{std::move(shape), std::vector<float>(n)};
}

// Goes through real JSON text and encoded parameter bytes, so a case exercises the readers as well
// as the shape walk. A parse error is returned like any other and would then fail the comparison
// with the expected text.
mv_base::Result<LipNetwork> build(const std::vector<uint64_t>& input, const std::vector<GraphLayer>& layers,
                                  const TvmParams& params) {
    auto doc = mv_formats::parse_json(tvm_graph_json(input, layers, params));
    if (!doc) return doc.release_error();
    return build_lip_network(*doc, write_tvm_params(params));
}

TEST(ShapeWalk, LayersChainAsTvmCompiledThem) {
    // Only the shapes matter here. The one-value b serves layers with 32, 4, 10 and 3 outputs in
    // passing cases, so the walk doesn't hold the bias length against the output.
    const TvmParams params{{"k1", zeros({32, 1, 3, 3})},    {"k2", zeros({32, 2, 3, 3})}, {"kbig", zeros({4, 1, 100, 100})},
                           {"b", zeros({1})},               {"d", zeros({10, 1024})},     {"d5", zeros({3, 1})}};
    struct Case {
        std::string what;
        std::vector<uint64_t> input;
        std::vector<GraphLayer> layers;
        std::string error;  // empty: the walk passes
    };
    // A convolution gives input - kernel + 1 on each side: 100 - 3 + 1 = 98, and a kernel of 100
    // over 100 leaves 1. The pool halves and drops the remainder, 97 to 48. Flatten keeps the
    // first dimension and multiplies the rest, 64 * 4 * 4 = 1024, or 1 when nothing follows. In
    // the too-large case the product 2^80 would wrap to 0 in 64 bits and match the recorded {1,
    // 0}, so only an overflow check can refuse it.
    const std::vector<Case> cases{
        {"conv", {1, 1, 100, 100}, {{"c", "fuse_conv2d_relu", {1, 32, 98, 98}, "k1", "b"}}, ""},
        {"kernel as large as the input", {1, 1, 100, 100}, {{"c", "fuse_conv2d_relu", {1, 4, 1, 1}, "kbig", "b"}}, ""},
        {"kernel for two channels", {1, 1, 100, 100}, {{"c", "fuse_conv2d_relu", {1, 32, 98, 98}, "k2", "b"}},
         "c: a [32, 2, 3, 3] kernel doesn't fit a [1, 1, 100, 100] input"},
        {"kernel larger than the input", {1, 1, 99, 100}, {{"c", "fuse_conv2d_relu", {1, 4, 1, 1}, "kbig", "b"}},
         "c: a [4, 1, 100, 100] kernel doesn't fit a [1, 1, 99, 100] input"},
        {"pool rounds down", {1, 32, 97, 97}, {{"p", "fuse_max_pool2d", {1, 32, 48, 48}}}, ""},
        {"pool over 2-D", {1, 1024}, {{"p", "fuse_max_pool2d", {1, 512}}}, "p: max-pool needs a 4-D input, got [1, 1024]"},
        {"flatten", {1, 64, 4, 4}, {{"f", "fuse_flatten", {1, 1024}}, {"fc", "fuse_dense", {1, 10}, "d", "b"}}, ""},
        {"flatten of one dimension", {5}, {{"f", "fuse_flatten", {5, 1}}, {"fc", "fuse_dense_relu", {5, 3}, "d5", "b"}},
         ""},
        {"flatten of no dimensions", {}, {{"f", "fuse_flatten", {1}}}, "f: can't flatten a shape with no dimensions"},
        {"flatten too large", {1, 1ULL << 40, 1ULL << 40}, {{"f", "fuse_flatten", {1, 0}}},
         "f: shape [1, 1099511627776, 1099511627776] is too large"},
        {"dense without flatten", {1, 64, 4, 4}, {{"fc", "fuse_dense", {1, 10}, "d", "b"}},
         "fc: a [10, 1024] weight doesn't fit a [1, 64, 4, 4] input"},
        {"recorded shape differs", {1, 1, 100, 100}, {{"c", "fuse_conv2d_relu", {1, 32, 100, 100}, "k1", "b"}},
         "c: computes shape [1, 32, 98, 98], the graph says [1, 32, 100, 100]"},
    };
    for (const Case& c : cases) {
        auto net = build(c.input, c.layers, params);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the assertion fails, so error() isn't
            // called on a good result. A failed ASSERT also ends the whole test, and later cases
            // then don't run.
            ASSERT_TRUE(net.ok()) << c.what << ": " << chain(net.error());
            EXPECT_EQ(net->layers.size(), c.layers.size()) << c.what;
            EXPECT_EQ(net->input_shape, c.input) << c.what;
        } else {
            ASSERT_FALSE(net.ok()) << c.what;
            EXPECT_EQ(chain(net.error()), c.error) << c.what;
        }
    }
}

// Fixes which error wins when several are present: the parameter file is decoded first, then the
// names of all layers are looked up, then shapes are computed. Reordering these steps in
// build_lip_network would change the message a user sees.
TEST(ShapeWalk, EveryNameIsCheckedBeforeAnyShapeAndParamsComeFirst) {
    TvmParams params{{"k1", zeros({32, 1, 3, 3})}, {"b", zeros({1})}};
    // The second layer's missing bias is found although the first layer's shape is wrong.
    auto net = build({1, 1, 10, 10},
                     {{"c", "fuse_conv2d_relu", {9}, "k1", "b"}, {"c2", "fuse_conv2d_relu", {9}, "k1", "nob"}}, params);
    ASSERT_FALSE(net.ok());
    EXPECT_EQ(chain(net.error()), "c2: the params file has no 'nob'");

    // The graph is written from a set that has k1 and b, but the parameter bytes come from an
    // empty one. Both names are therefore missing, and the kernel is reported because it is looked
    // up before the bias.
    auto empty = build_lip_network(*mv_formats::parse_json(tvm_graph_json({1, 2}, {{"fc", "fuse_dense", {1, 3}, "k1", "b"}},
                                                                          params)),
                                   write_tvm_params(TvmParams{}));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(chain(empty.error()), "fc: the params file has no 'k1'");

    // A broken parameter file is reported even though the graph is broken too.
    auto both = build_lip_network(*mv_formats::parse_json("{}"), std::vector<uint8_t>{1, 2, 3});
    ASSERT_FALSE(both.ok());
    EXPECT_EQ(chain(both.error()), "the params file ends early (at byte 0)");
}

// Each test gets its own temporary folder with a complete install in it, so a test may damage or
// delete these files without affecting another.
class Converter : public ::testing::Test {
protected:
    void SetUp() override {
        m_model = make_lip_fixture(7, 16);
        write_install(install(), m_model);
    }
    fs::path install() const { return m_dir.path() / "SRanipal"; }
    // The path common to the model's files, without an ending. Tests add .json for the graph and
    // .params for the parameters.
    fs::path base() const { return install() / kModelBase; }
    // No variable is set and no registry lookup is supplied, so the folder passed by the caller is
    // what leads to the fixture's install.
    InstallSearchEnv no_search() const {
        return {[](const char*) { return std::optional<std::string>(); }, nullptr, nullptr};
    }

    mirava_testing::TempDir m_dir;
    FixtureModel m_model;
};

TEST_F(Converter, WritesTheModelIntoNestedFoldersAndReturnsTheInstall) {
    const fs::path out = m_dir.path() / "a" / "b" / "lip.onnx";
    auto used = convert_sranipal_model(install(), out, no_search());
    ASSERT_TRUE(used.ok()) << chain(used.error());
    EXPECT_EQ(*used, install());
    // The expected bytes are made in memory from the same base, which ties the file on disk to
    // exactly what encode_onnx_model returns.
    const auto network = load_lip_network(base());
    ASSERT_TRUE(network.ok());
    const Bytes expected = encode_onnx_model(*network);
    EXPECT_EQ(read_file(out), std::string(expected.begin(), expected.end()));
    EXPECT_EQ(network->layers.back().shape, (std::vector<uint64_t>{1, 30}));
    // Nothing but the model is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
}

// Both installs come from one model and differ only in the encoding of the graph text. Equal
// output shows that the encoding leaves no trace in the converted model.
TEST_F(Converter, AUtf16GraphConvertsToTheSameBytes) {
    ASSERT_TRUE(convert_model_to_file(base(), m_dir.path() / "utf8.onnx").ok());
    const fs::path other = m_dir.path() / "other";
    write_install(other, m_model, /*utf16_graph=*/true);
    auto converted = convert_model_to_file(other / kModelBase, m_dir.path() / "utf16.onnx");
    ASSERT_TRUE(converted.ok()) << chain(converted.error());
    EXPECT_EQ(read_file(m_dir.path() / "utf16.onnx"), read_file(m_dir.path() / "utf8.onnx"));
}

TEST_F(Converter, OneEndingOfTheBaseIsDropped) {
    for (const char* ending : {".json", ".params", ".dll"}) {
        auto net = load_lip_network(base().string() + ending);
        EXPECT_TRUE(net.ok()) << ending << ": " << chain(net.error());
    }
    // Dropping .json leaves a base that ends in .dll, and the graph's ending is then added to
    // that. The .dll therefore stays in the name reported.
    auto twice = load_lip_network(base().string() + ".dll.json");
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(chain(twice.error()), base().string() + ".dll.json not found");
}

TEST_F(Converter, MissingFilesAreNamedGraphFirst) {
    const std::string graph = base().string() + ".json", params = base().string() + ".params";
    // With only the parameters gone they are the file named. Once the graph is gone too, the graph
    // is named instead, which shows that it is looked for first.
    fs::rename(params, params + ".away");
    EXPECT_EQ(chain(load_lip_network(base()).error()), params + " not found");
    fs::rename(graph, graph + ".away");
    EXPECT_EQ(chain(load_lip_network(base()).error()), graph + " not found");
    // A file that is there but cannot be reached says why, not "not found".
    fs::create_symlink(graph, graph);
    EXPECT_EQ(chain(load_lip_network(base()).error()), "reading " + graph + ": Too many levels of symbolic links (os error 40)");
}

TEST_F(Converter, EachStepNamesItsFile) {
    const std::string graph = base().string() + ".json", params = base().string() + ".params";
    // Appending keeps the valid JSON and puts a stray token after it, so this fails only if the
    // parser insists on reaching the end of the text.
    std::ofstream(graph, std::ios::app) << "\n  x";
    auto trailing = load_lip_network(base());
    ASSERT_FALSE(trailing.ok());
    EXPECT_EQ(trailing.error().message(), "parsing " + graph);

    // Opening without app replaces the old content. FF can't occur in UTF-8, and the file has no
    // mark or zero bytes, so it is decoded as UTF-8 and refused before any JSON is parsed.
    std::ofstream(graph, std::ios::binary) << "{\"nodes\": [\xFF]}";
    EXPECT_EQ(load_lip_network(base()).error().message(), "the graph file isn't valid UTF-8");

    // The graph is put back first, since a broken graph would be reported before the extra
    // parameter byte could matter.
    std::ofstream(graph, std::ios::binary) << m_model.graph_json;
    std::ofstream(params, std::ios::app) << "!";
    EXPECT_EQ(chain(load_lip_network(base()).error()),
              "converting " + graph + ": trailing 1 bytes in the params file");

    fs::remove(params);
    // A folder under the file's name exists but can't be read as a file. Only the outer message is
    // pinned, and the cause below it is printed on failure.
    fs::create_directory(params);
    auto unreadable = load_lip_network(base());
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message(), "reading " + params) << chain(unreadable.error());
}

// A FIFO without a writer blocks a plain open for reading, and /dev/zero never ends. The kind and
// size of a file must be checked before its content is read, or these rows would hang or use up
// memory.
TEST_F(Converter, SpecialAndHugeFilesFailAtOnceNamingTheFile) {
    const std::string graph = base().string() + ".json", params = base().string() + ".params";
    const struct {
        const char* name;
        std::string path;
        std::function<void(const std::string&)> make;
        std::string error;  // after "reading <path>: "
    } rows[] = {
        {"a FIFO as the graph", graph, [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"a FIFO as the parameters", params, [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"a link to an endless device", params, [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
         "not a regular file"},
        {"a graph past its cap", graph,
         [](const std::string& p) {
             std::ofstream(p) << "{}";
             // Growing the file sets its size without writing the content, so one byte past the
             // cap costs little time.
             fs::resize_file(p, kMaxGraphBytes + 1);
         },
         fmt::format("file too large ({} bytes, at most {})", kMaxGraphBytes + 1, kMaxGraphBytes)},
        {"parameters past their cap", params,
         [](const std::string& p) {
             std::ofstream(p) << "x";
             fs::resize_file(p, kMaxParamsBytes + 1);
         },
         fmt::format("file too large ({} bytes, at most {})", kMaxParamsBytes + 1, kMaxParamsBytes)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Every row starts from a whole install, so the file it swaps is the only thing wrong.
        write_install(install(), m_model);
        fs::remove(r.path);
        // An ASSERT inside make returns from the lambda only, so the row still goes on to the load
        // below.
        r.make(r.path);
        const auto got = load_lip_network(base());
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(chain(got.error()), "reading " + r.path + ": " + r.error);
        // The special file has to go before the next write_install, which would otherwise block
        // opening the FIFO for writing or write through the link into the device.
        fs::remove(r.path);
    }
}

TEST_F(Converter, ConvertingAgainReplacesTheFileAndAFailureLeavesNoFile) {
    const fs::path out = m_dir.path() / "lip.onnx";
    std::ofstream(out) << "old";
    ASSERT_TRUE(convert_model_to_file(base(), out).ok());
    const std::string first = read_file(out);
    // The old content was three bytes, so this size shows that a model took its place.
    EXPECT_GT(first.size(), 1000u);

    // A failed load creates neither the file nor its folder.
    const fs::path elsewhere = m_dir.path() / "new" / "lip.onnx";
    // Without its parameters the model can't load, and the folder for the output must not be
    // created before that is known.
    fs::remove(base().string() + ".params");
    EXPECT_FALSE(convert_model_to_file(base(), elsewhere).ok());
    EXPECT_FALSE(fs::exists(elsewhere.parent_path()));
    EXPECT_EQ(read_file(out), first);
}

TEST_F(Converter, AnOutputWithoutAFolderPartLandsInTheCurrentFolder) {
    const fs::path here = fs::current_path();
    fs::create_directory(m_dir.path() / "cwd");
    fs::current_path(m_dir.path() / "cwd");
    auto converted = convert_model_to_file(base(), "lip.onnx");
    // The current folder belongs to the whole process. It is restored before the assertion,
    // because a failed ASSERT returns at once and would leave later tests inside a folder that is
    // about to be deleted.
    fs::current_path(here);
    ASSERT_TRUE(converted.ok()) << chain(converted.error());
    EXPECT_TRUE(fs::is_regular_file(m_dir.path() / "cwd" / "lip.onnx"));
}

TEST_F(Converter, AFolderThatCannotBeCreatedIsNamed) {
    // A regular file where a folder is needed makes creation fail for every user, root included,
    // which permission bits would not.
    std::ofstream(m_dir.path() / "file") << "x";
    const fs::path out = m_dir.path() / "file" / "sub" / "lip.onnx";
    auto converted = convert_model_to_file(base(), out);
    ASSERT_FALSE(converted.ok());
    EXPECT_EQ(converted.error().message(), "creating " + out.parent_path().string()) << chain(converted.error());
}

// A full disk, as far as this process can tell: writes beyond the size limit
// fail with EFBIG.
class FileSizeLimit {
public:
    // By default SIGXFSZ ends the process when a write passes the limit. Ignoring it first turns
    // that into a failed write with EFBIG. Only the soft limit is lowered, since a lowered hard
    // limit can't be raised again without privileges.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_old_handler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = m_old;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    // The limit is lifted before the handler returns, so no write can meet the limit while the
    // signal would still end the process.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        ::signal(SIGXFSZ, m_old_handler);
    }

private:
    rlimit m_old{};
    sighandler_t m_old_handler;
};

TEST_F(Converter, AWriteThatFailsHalfWayKeepsTheModelThatWasThere) {
    const fs::path out = m_dir.path() / "lip.onnx";
    ASSERT_TRUE(convert_model_to_file(base(), out).ok());
    const std::string good = read_file(out);

    write_install(install(), make_lip_fixture(8, 16));  // other weights, same size
    // Declared outside the block so the result outlives the limit. The placeholder error is
    // overwritten by the conversion.
    mv_base::Result<LipNetwork> converted = mv_base::Error::message("not run");
    {
        // The limit is smaller than the model, so writing stops part way. It covers every file the
        // process writes, so it ends before the checks and their output.
        FileSizeLimit limit(4096);
        converted = convert_model_to_file(base(), out);
    }
    ASSERT_FALSE(converted.ok());
    EXPECT_EQ(converted.error().message(), "writing " + out.string()) << chain(converted.error());
    EXPECT_EQ(read_file(out), good);
    // The two entries are the install folder and lip.onnx.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir.path()), fs::directory_iterator()), 2)
        << "a temporary file was left behind";
}

}  // namespace
