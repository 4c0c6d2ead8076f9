/*
 * Checks the command line from argument list to program output. The ParseArgs tests compare
 * parse_args results with expected Args values, error texts or the help marker, and one of them
 * carries model paths on through apply_overrides to see that they come back unchanged. The help
 * text is held against a file and against the default model path. The RunMain test calls run_main
 * inside the test process, with standard output and error sent to temporary files, so exit code
 * and printed text can be checked together.
 */
#include "mv_app/args.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mv_app/app.hpp"
#include "mv_runtime/overrides.hpp"

namespace mv_app {

using namespace mv_runtime;
namespace {

using Strings = std::vector<std::string>;

// Starts from a default Args, so each case states only what its options change, and an option that
// touches another member by mistake fails the full comparison.
Args expect(const std::function<void(Args&)>& change) {
    Args a;
    change(a);
    return a;
}

struct ArgsCase {
    Strings argv;
    Args want;
};

TEST(ParseArgs, EveryOptionAndItsEdges) {
    // Joined with the path operator, as the expected value must use the separator of the system
    // the test runs on. The lambdas that need it capture by reference.
    const std::filesystem::path default_model = std::filesystem::path("models") / "sranipal_lip.onnx";
    // The first rows fix the general rules. A repeated option with one value keeps the last one, a
    // repeated switch changes nothing more, and --ui takes back an earlier --no-ui. Order matters
    // for --settings too: after --no-ui it turns the window on again, before it the window stays
    // off.
    const ArgsCase cases[] = {
        {{}, Args{}},
        {{"--config", "a.toml", "--config", "b.toml"}, expect([](Args& a) { a.config_path = "b.toml"; })},
        {{"--config", "--demo"}, expect([](Args& a) { a.config_path = "--demo"; })},
        {{"--config", ""}, expect([](Args& a) { a.config_path = ""; })},
        {{"--set", "consumers.vrchat.port=9000"},
         expect([](Args& a) { a.overrides = {"consumers.vrchat.port=9000"}; })},
        // a value is taken whatever it looks like; --demo becomes an override text
        {{"--set", "--demo"}, expect([](Args& a) { a.overrides = {"--demo"}; })},
        {{"--set", "-h"}, expect([](Args& a) { a.overrides = {"-h"}; })},
        {{"--demo", "--demo"}, expect([](Args& a) { a.demo = true; })},
        {{"--no-ui"}, expect([](Args& a) { a.ui = false; })},
        {{"--no-ui", "--ui"}, Args{}},
        {{"--settings", "--no-ui"}, expect([](Args& a) { a.ui = false; a.open_settings = true; })},
        {{"--no-ui", "--settings"}, expect([](Args& a) { a.open_settings = true; })},
        {{"--tray"}, expect([](Args& a) { a.start_in_tray = true; })},
        {{"--dump-frames", "a", "--dump-frames", "out dir"}, expect([](Args& a) { a.dump_frames = "out dir"; })},
        {{"--console"}, expect([](Args& a) { a.overrides = {"consumers.console.enabled=true"}; })},
        {{"--no-vrchat"}, expect([](Args& a) {
             // One switch yields two entries, since both VRChat consumers have to be turned off.
             a.overrides = {"consumers.vrchat.enabled=false", "consumers.vrchat_oscquery.enabled=false"};
         })},
        {{"--gpu"}, expect([](Args& a) { a.overrides = {"engines.backend=gpu"}; })},
        {{"--omnicept"}, expect([](Args& a) { a.overrides = {"providers.omnicept.enabled=true"}; })},
        {{"--omnicept-lip", "lip.onnx"}, expect([](Args& a) {
             // Giving a model also enables the provider. The path is written as a quoted TOML
             // string, so parse_override_value reads it as text whatever it looks like.
             a.overrides = {"providers.omnicept.enabled=true", R"(providers.omnicept.lip.model="lip.onnx")"};
         })},
        {{"--sranipal", R"(C:\models\lip.onnx)"}, expect([](Args& a) {
             // Inside a quoted TOML string a backslash starts an escape, so each one in the path
             // is doubled: C:\models becomes C:\\models in the entry and reads back with single
             // ones.
             a.overrides = {"providers.sranipal.enabled=true", R"(providers.sranipal.lip.model="C:\\models\\lip.onnx")"};
         })},
        {{"--varjo", "--livelink", "--baballonia", "--babble-frame", "--steamlink-eyes"}, expect([](Args& a) {
             a.overrides = {"providers.varjo.enabled=true", "providers.livelink.enabled=true",
                            "providers.baballonia.enabled=true", "providers.babble_frame.enabled=true",
                            "providers.steamlink_eyes.enabled=true"};
         })},
        {{"--mvruntime"}, expect([](Args& a) { a.overrides = {"providers.mvruntime.enabled=true"}; })},
        {{"--mvruntime", "--console"}, expect([](Args& a) {
             // The value of --mvruntime is optional. The next argument here is an option, so it is
             // left for its own turn and no model entry is made.
             a.overrides = {"providers.mvruntime.enabled=true", "consumers.console.enabled=true"};
         })},
        {{"--mvruntime", "lip.onnx"}, expect([](Args& a) {
             a.overrides = {"providers.mvruntime.enabled=true", R"(providers.mvruntime.lip.model="lip.onnx")"};
         })},
        {{"--mvruntime", ""}, expect([](Args& a) {
             // An empty argument is still a value: it yields a model entry with an empty text,
             // unlike a missing argument, which yields none.
             a.overrides = {"providers.mvruntime.enabled=true", R"(providers.mvruntime.lip.model="")"};
         })},
        {{"--extract-lip-model"}, expect([&](Args& a) { a.extract_lip_model = default_model; })},
        {{"--extract-lip-model", "--sranipal-dir", "/opt/SRanipal"}, expect([&](Args& a) {
             // The path is optional here too, and --sranipal-dir is not taken for it. The next row
             // shows that a single leading dash does not stop an argument from being the path,
             // whereas --mvruntime leaves -x alone, as the error cases show.
             a.extract_lip_model = default_model;
             a.sranipal_dir = "/opt/SRanipal";
         })},
        {{"--extract-lip-model", "-out.onnx"}, expect([](Args& a) { a.extract_lip_model = "-out.onnx"; })},
        {{"--extract-lip-model", ""}, expect([](Args& a) { a.extract_lip_model = ""; })},
        {{"--extract-lip-model", "a.onnx", "--extract-lip-model"},
         expect([&](Args& a) { a.extract_lip_model = default_model; })},
        {{"--print-config", "--print-defaults", "--list-modules"}, expect([](Args& a) {
             // The print switches do not exclude each other at this stage; all three are recorded.
             a.print_config = a.print_defaults = a.list_modules = true;
         })},
        // both one-shots recorded; which runs is decided after the walk
        {{"--list-modules", "--extract-lip-model", "x.onnx"}, expect([](Args& a) {
             a.list_modules = true;
             a.extract_lip_model = "x.onnx";
         })},
        // --set and the shorthands keep command-line order
        {{"--varjo", "--set", "providers.varjo.enabled=false"}, expect([](Args& a) {
             // apply_overrides lets the later entry win, so this order leaves the provider off,
             // and the reverse order in the next case leaves it on.
             a.overrides = {"providers.varjo.enabled=true", "providers.varjo.enabled=false"};
         })},
        {{"--set", "providers.varjo.enabled=false", "--varjo"}, expect([](Args& a) {
             a.overrides = {"providers.varjo.enabled=false", "providers.varjo.enabled=true"};
         })},
    };
    for (const auto& c : cases) {
        auto r = parse_args(c.argv);
        const std::string shown = ::testing::PrintToString(c.argv);
        // Stops the test here on failure, because the lines below read the result.
        ASSERT_TRUE(r.ok()) << shown << ": " << r.error().message();
        const Args* got = std::get_if<Args>(&*r);
        ASSERT_NE(got, nullptr) << shown;
        // Compared apart from the rest because a mismatch prints both lists; the check of the
        // whole struct only reports false.
        EXPECT_EQ(got->overrides, c.want.overrides) << shown;
        EXPECT_TRUE(*got == c.want) << shown;
    }
}

TEST(ParseArgs, ArgumentErrors) {
    // The full message is compared, so a change in wording must be made here as well. An option
    // that needs a value fails only when it is the last argument. Bytes that are not UTF-8 show up
    // in the message as EF BF BD, the replacement character.
    const std::pair<Strings, std::string> cases[] = {
        {{"--config"}, "--config needs a value"},
        {{"--demo", "--set"}, "--set needs a value"},
        {{"--dump-frames"}, "--dump-frames needs a value"},
        {{"--sranipal"}, "--sranipal needs a value"},
        {{"--omnicept-lip"}, "--omnicept-lip needs a value"},
        {{"--sranipal-dir"}, "--sranipal-dir needs a value"},
        {{"mirava.toml"}, "unknown argument 'mirava.toml' (see --help)"},
        {{"--Config", "a.toml"}, "unknown argument '--Config' (see --help)"},
        {{"--config=a.toml"}, "unknown argument '--config=a.toml' (see --help)"},
        {{"-help"}, "unknown argument '-help' (see --help)"},
        {{"-H"}, "unknown argument '-H' (see --help)"},
        {{""}, "unknown argument '' (see --help)"},
        {{"--mvruntime", "-x"}, "unknown argument '-x' (see --help)"},
        // errors before help win
        {{"--bogus", "-h"}, "unknown argument '--bogus' (see --help)"},
        {{"\xff-x"}, "unknown argument '\xEF\xBF\xBD-x' (see --help)"},
        // TOML cannot hold it, so the path is refused rather than altered
        {{"--sranipal", "lip\xff.onnx"},
         "the model path given to --sranipal is not valid UTF-8: 'lip\xEF\xBF\xBD.onnx'"},
    };
    for (const auto& [argv, message] : cases) {
        auto r = parse_args(argv);
        ASSERT_FALSE(r.ok()) << ::testing::PrintToString(argv);
        EXPECT_EQ(r.error().message(), message);
    }
}

TEST(ParseArgs, HelpEndsTheWalkWhereItStands) {
    // Arguments after the help option are not looked at: neither the unknown --bogus nor the
    // --config without a value turns the result into an error.
    const Strings cases[] = {{"-h"}, {"--help"}, {"-h", "--bogus"}, {"--demo", "--help", "--config"}};
    for (const auto& argv : cases) {
        auto r = parse_args(argv);
        ASSERT_TRUE(r.ok()) << ::testing::PrintToString(argv);
        EXPECT_TRUE(std::holds_alternative<ShowHelp>(*r));
    }
}

TEST(ParseArgs, ModelPathReadsBackUnchangedThroughTheOverrides) {
    // Each text strains the quoting in its own way: backslashes and spaces, quotes next to
    // backslashes, control characters, multi-byte characters, nothing at all, and text that itself
    // looks like TOML. The last one also holds an '=', which does no harm since apply_overrides
    // splits at the first, right after the key.
    const std::string models[] = {
        R"(C:\Program Files\VIVE\lip model.onnx)",
        R"(a"b\"c\\)",
        "tab\there\nnew line\r\x01\x1f\x7f",
        "caf\xC3\xA9 \xF0\x9F\x98\x80.onnx",
        "",
        "'single' = [1]",
    };
    for (const std::string& model : models) {
        for (const char* option : {"--sranipal", "--omnicept-lip", "--mvruntime"}) {
            auto r = parse_args(Strings{option, model});
            ASSERT_TRUE(r.ok()) << option;
            RunOverrides overrides;
            overrides.entries = std::get<Args>(*r).overrides;
            // Starts from an empty table, so whatever is found below was put there by the entries
            // of this one option.
            auto table = apply_overrides(overrides, {});
            ASSERT_TRUE(table.ok()) << table.error().message();
            // The option names do not all match the provider they set: --omnicept-lip belongs to
            // omnicept.
            const std::string kind = std::string(option) == "--sranipal"      ? "sranipal"
                                     : std::string(option) == "--mvruntime" ? "mvruntime"
                                                                             : "omnicept";
            const auto& provider = *table->at("providers").as_table()->at(kind).as_table();
            ASSERT_NE(provider.at("enabled").as_bool(), nullptr);
            EXPECT_TRUE(*provider.at("enabled").as_bool());
            const std::string* read_back = provider.at("lip").as_table()->at("model").as_string();
            ASSERT_NE(read_back, nullptr) << option << " " << model;
            // Catches bad quoting as well: if the entry did not parse, parse_override_value would
            // keep the raw text with its quotes, which differs from the model.
            EXPECT_EQ(*read_back, model) << option;
        }
    }
}

TEST(HelpText, MatchesTheGoldenFile) {
    // Binary mode keeps line ends as they are in the file, so the comparison is byte for byte.
    std::ifstream in(MIRAVA_TEST_DATA "/help.txt", std::ios::binary);
    std::stringstream golden;
    golden << in.rdbuf();
    // A file that cannot be opened also reads as empty, so this reports a missing file before the
    // texts are compared.
    ASSERT_FALSE(golden.str().empty());
    EXPECT_EQ(kHelpText, golden.str());
}

// Runs `run_main` with fd 1 and 2 sent to files; gives (exit code, stdout, stderr).
struct MainRun {
    int code;
    std::string out;
    std::string err;
};

// Takes the list by value, as it puts the program name in front and hands out writable pointers
// into the strings. The list must not change after argv is filled, or those pointers could dangle.
// The closing null is not part of the count passed on.
MainRun run(Strings args) {
    args.insert(args.begin(), "mirava");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // Empties the buffers while 1 and 2 still lead to the real streams; text left over from
    // earlier would otherwise end up in the captured output.
    std::fflush(stdout);
    std::fflush(stderr);
    // Copies of the real descriptors, needed to put them back after the call.
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(err), 2);
    const int code = run_main(static_cast<int>(args.size()), argv.data());
    // What run_main printed may still sit in the stdio buffers. It has to be flushed before the
    // descriptors are put back, or it would go to the real streams and be missing from the result.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);

    // Writing through the duplicated descriptor moved the shared file position to the end, hence
    // the rewind. Closing a file made by tmpfile also deletes it.
    const auto slurp = [](std::FILE* f) {
        std::string s;
        std::rewind(f);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
        return s;
    };
    return {code, slurp(out), slurp(err)};
}

TEST(RunMain, HelpAndArgumentErrors) {
    // Help succeeds with code 0 and goes to standard output, even with an unknown argument behind
    // it.
    const MainRun help = run({"--demo", "-h", "--bogus"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, kHelpText);
    EXPECT_EQ(help.err, "");

    // With the two swapped, the error comes first: code 1, the message on standard error and
    // nothing on standard output.
    const MainRun bad = run({"--bogus", "--help"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "Error: unknown argument '--bogus' (see --help)\n");

    const MainRun missing = run({"--set"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "Error: --set needs a value\n");
}

// The help names the default output as the system writes the path the
// option then uses (no backslash on Linux).
TEST(Args, TheHelpShowsTheLipModelDefaultAsThePathUsed) {
    const std::vector<std::string> args = {"--extract-lip-model"};
    auto parsed = parse_args(args);
    ASSERT_TRUE(parsed.ok());
    const Args* a = std::get_if<Args>(&parsed.value());
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->extract_lip_model.has_value());
    // The search includes the words and brackets around the path, so the path turning up elsewhere
    // in the help is not enough.
    EXPECT_NE(kHelpText.find("(default: " + a->extract_lip_model->string() + ")"), std::string_view::npos)
        << kHelpText;
}

}  // namespace
}  // namespace mv_app
