// test-labels: peer
#include "mv_runtime/config_store.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"

#include "mv_formats/toml_read.hpp"
#include "mv_formats/toml_write.hpp"

namespace {

using mirava_testing::read_file;

namespace fs = std::filesystem;
using mv_runtime::ConfigStore;
using mv_formats::TomlTable;
using mv_formats::TomlValue;


// Python's tomllib reads the file and prints its values as canonical JSON;
// our reader's values of the same file, printed the same way, must match.
// Datetimes are compared through their ISO text, floats through repr.
const char* kPythonDump = R"PY(
import datetime, json, math, sys, tomllib
def norm(v):
    if isinstance(v, bool): return ["bool", v]
    if isinstance(v, int): return ["int", str(v)]
    if isinstance(v, float): return ["float", "nan" if math.isnan(v) else repr(v)]
    if isinstance(v, str): return ["str", v]
    if isinstance(v, (datetime.datetime, datetime.date, datetime.time)): return ["dt", v.isoformat()]
    if isinstance(v, list): return ["arr", [norm(x) for x in v]]
    if isinstance(v, dict): return ["tab", {k: norm(x) for k, x in sorted(v.items())}]
    raise TypeError(type(v))
dumps = []
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        dumps.append(json.dumps(norm(tomllib.load(f)), sort_keys=True, ensure_ascii=True))
print("same" if dumps[0] == dumps[1] else "differ:\n" + "\n".join(dumps))
)PY";

// Runs the script on both files through a shell and returns what it printed. Stderr is folded in
// by 2>&1, so a Python traceback ends up in the failed comparison instead of being lost. The
// single quotes let paths hold spaces, and the paths must not hold a single quote themselves.
std::string python_compare(const fs::path& a, const fs::path& b, const fs::path& script) {
    std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + a.string() + "' '" + b.string() + "' 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return "popen failed";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    int status = ::pclose(pipe);
    // A nonzero status means that Python itself failed, for example because tomllib refused a
    // file. Differing values still exit with 0 and are told apart by the text alone.
    if (status != 0) return "python failed: " + out;
    return out;
}

class ConfigStorePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
        std::string pattern = (fs::temp_directory_path() / "mirava-peer-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so `pattern` is the real folder
        // afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        script = dir / "dump.py";
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the script before Python opens it.
        std::ofstream(script) << kPythonDump;
    }
    void TearDown() override {
        std::error_code ec;
        // TearDown also runs after a skipped SetUp. `dir` is empty then and nothing is removed.
        // The error_code overload keeps a failed cleanup from throwing.
        fs::remove_all(dir, ec);
    }

    // Saves and checks that tomllib reads the saved file as `current`
    // (through the plain rendering of `current`, NaN matching NaN).
    void save_and_check(ConfigStore& store, const std::string& label) {
        ASSERT_TRUE(store.save().ok()) << label;
        std::string text = read_file(store.path);
        // Our own reader goes first, so text that is not even valid for us is reported as such and
        // not as a disagreement with Python.
        ASSERT_TRUE(mv_formats::parse_toml_value(text).ok()) << label << "\n" << text;
        // The same values, written plainly, as the reference for tomllib.
        fs::path plain = dir / "plain.toml";
        std::ofstream(plain, std::ios::binary) << mv_formats::render_toml_item(store.current).value();
        // The expected text ends in a newline because Python's print adds one.
        EXPECT_EQ(python_compare(store.path, plain, script), "same\n") << label << "\n" << text;
    }

    fs::path dir;
    fs::path script;
};

TEST_F(ConfigStorePeerTest, EverySavedFixtureReadsBackInTomllibAsTheValues) {
    std::mt19937 rng(7);
    for (const auto& e : fs::directory_iterator(fs::path(MIRAVA_SOURCE_DIR) / "mv-formats/tests/data/toml_docs")) {
        fs::path copy = dir / "mirava.toml";
        // Each fixture is copied to the same name, so the copy must be allowed to overwrite the
        // one before it.
        fs::copy_file(e.path(), copy, fs::copy_options::overwrite_existing);
        auto loaded = ConfigStore::load(copy, {});
        ASSERT_TRUE(loaded.ok()) << e.path();
        ConfigStore store = loaded.release_value();
        save_and_check(store, e.path().string() + " as loaded");

        store.set({"consumers", "vrchat", "port"}, 9001);
        store.set({"providers", "demo", "type"}, "demo");
        // Quote, backslash and tab need escapes in a basic TOML string, while é is plain UTF-8
        // text. Both readers have to agree on all of them.
        store.set({"zz", "text"}, "quote \" backslash \\ tab \t é");
        // A key at the root must be written above the first table header, or tomllib would read it
        // as part of a table.
        store.set({"top"}, 1.5);
        // providers.demo exists since the edit above, so the new instance needs a different name.
        store.add_instance("providers", "demo");
        save_and_check(store, e.path().string() + " edited");

        if (!store.current.empty()) store.remove({store.current.begin()->first});
        save_and_check(store, e.path().string() + " first key removed");
        // The backup name is the same for each fixture, so the old backup is cleared before the
        // next one is loaded.
        fs::remove(store.backup_path());
    }
}

TEST_F(ConfigStorePeerTest, TheDefaultFileReadsBackInTomllib) {
    ConfigStore store = ConfigStore::load(dir / "mirava.toml", {}).release_value();
    save_and_check(store, "defaults");
}

}  // namespace
