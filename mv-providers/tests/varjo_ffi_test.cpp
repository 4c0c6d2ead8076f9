/*
 * Exercises finding, loading and querying the Varjo runtime, with stub libraries in its place. A
 * StubRun writes a script that steers the stub's answers and names a log of the calls made to it,
 * so a test can check both what a session returns and the calls behind it. The StubRun has to
 * exist before the session and outlive it, because shutdown and unloading are logged too.
 * Environment variables and loaded libraries belong to the whole process, so tests clear the
 * variables they set and use is_loaded() to see that no library stays behind.
 */
#include "mv_providers/varjo/ffi.hpp"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"

namespace mv_providers::varjo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kStub = fs::path(VARJO_STUB_DIR) / "VarjoRuntime.dll";
// This stub lacks the exports for varjo_GetPropertyBool and varjo_SyncProperties, which is what
// the missing-export test relies on.
const fs::path kPartialStub = fs::path(VARJO_STUB_PARTIAL_DIR) / "VarjoRuntime.dll";

bool is_loaded(const fs::path& path) {
    // RTLD_NOLOAD gives a handle only when the library is already in the process and never loads
    // it. A handle obtained this way still adds a reference, so it is closed again; otherwise the
    // check itself would keep the library loaded.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    ::dlclose(handle);
    return true;
}

// A newline ends a line rather than separating two, so "load\nunload\n" gives two entries and no
// empty third: after "unload" start is 12, the size of the text, and the loop stops. Empty text
// gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // For a last line without a newline, end is npos and the count becomes huge; substr cuts
        // it to what is left of the text.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// A folder with the stub's script and call log, named to the stub through
// its environment variables for the life of the object.
class StubRun {
public:
    explicit StubRun(const std::string& script = "") {
        // mkdtemp fills in the six X characters in place, so the template has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/mirava-varjo-XXXXXX";
        if (::mkdtemp(tmpl)) m_dir = tmpl;
        // The temporary stream is closed at the end of this statement, so the whole script is on
        // disk before the variable that names it is set.
        std::ofstream(m_dir / "script") << script;
        ::setenv("MIRAVA_VARJO_STUB_SCRIPT", (m_dir / "script").c_str(), 1);
        ::setenv("MIRAVA_VARJO_STUB_LOG", (m_dir / "calls").c_str(), 1);
    }
    ~StubRun() {
        ::unsetenv("MIRAVA_VARJO_STUB_SCRIPT");
        ::unsetenv("MIRAVA_VARJO_STUB_LOG");
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    // A copy would remove the folder and unset the variables while the other object still needs
    // them.
    StubRun(const StubRun&) = delete;
    StubRun& operator=(const StubRun&) = delete;

    // The log is read anew on each call, so a test can look at it while the session is open and
    // again after it has closed.
    std::vector<std::string> calls() const { return lines_of(mirava_testing::read_file(m_dir / "calls")); }
    const fs::path& dir() const { return m_dir; }

private:
    fs::path m_dir;
};

const std::string kCreate = "CreateAndInitSession sdk 0x000300090000000a 3.9.0.10 24 13";
const std::string kGazeInit100 = "GazeInitWithParameters 1 OutputFrequency=OutputFrequency100Hz";

std::vector<fs::path> only_stub() { return {kStub}; }

VarjoSession open_stub() {
    auto session = open_varjo_session(only_stub(), GazeRate::Hz100);
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one. error() is read only when opening failed.
    EXPECT_TRUE(session.ok()) << (session.ok() ? "" : mv_base::format_error_chain(session.error()));
    return std::move(session).value();
}

// --- search ---------------------------------------------------------------

struct CandidateCase {
    const char* name;
    std::map<std::string, std::string> environment;
    // Without a value the registry entry is absent; an empty string is an entry that exists but is
    // empty. The same difference applies to a key missing from `environment` and one mapped to "".
    std::optional<std::string> local_machine;
    std::optional<std::string> current_user;
    std::vector<std::string> expected;
};

TEST(FindVarjoRuntime, ListsOnlyAbsoluteCandidatesInOrderWithoutRepeats) {
    const char* dir_var = "VARJO_COMPOSITOR_BINARY_DIR";
    const char* pf = "ProgramFiles";
    // The order is compositor folder, installed folder, Program Files, and only a repeat directly
    // after its twin is dropped. With Program Files "/pf" and install folder "/pf//Varjo/", both
    // lead to the same path components, so the first spelling alone is kept. With "/srv" between
    // two equal paths, all three stay.
    const std::vector<CandidateCase> cases{
        {"nothing set", {}, {}, {}, {}},
        {"every source, in order",
         {{dir_var, "/opt/varjo/bin"}, {pf, "/pf"}},
         "/srv/Varjo",
         {},
         {"/opt/varjo/bin/VarjoRuntime.dll", "/srv/Varjo/varjo-compositor/VarjoRuntime.dll",
          "/pf/Varjo/varjo-compositor/VarjoRuntime.dll"}},
        {"empty compositor folder", {{dir_var, ""}}, {}, {}, {}},
        {"relative compositor folder",
         {{dir_var, "bin"}, {pf, "/pf"}},
         {},
         {},
         {"/pf/Varjo/varjo-compositor/VarjoRuntime.dll"}},
        {"compositor folder not UTF-8", {{dir_var, "/opt/\xff"}}, {}, {}, {}},
        {"machine value hides the user's", {}, "/a", "/b", {"/a/varjo-compositor/VarjoRuntime.dll"}},
        {"empty machine value falls back to the user's", {}, "", "/b", {"/b/varjo-compositor/VarjoRuntime.dll"}},
        {"relative install folder", {}, "Varjo", {}, {}},
        {"empty Program Files", {{pf, ""}}, {}, {}, {}},
        {"relative Program Files", {{pf, "Program Files"}}, {}, {}, {}},
        {"install folder under Program Files is tried once",
         {{pf, "/pf"}},
         "/pf/Varjo",
         {},
         {"/pf/Varjo/varjo-compositor/VarjoRuntime.dll"}},
        {"repeats are compared by component",
         {{pf, "/pf"}},
         "/pf//Varjo/",
         {},
         {"/pf//Varjo/varjo-compositor/VarjoRuntime.dll"}},
        {"compositor folder equal to the installed one",
         {{dir_var, "/srv/Varjo/varjo-compositor"}},
         "/srv/Varjo",
         {},
         {"/srv/Varjo/varjo-compositor/VarjoRuntime.dll"}},
        {"repeats apart are both kept",
         {{dir_var, "/pf/Varjo/varjo-compositor"}, {pf, "/pf"}},
         "/srv",
         {},
         {"/pf/Varjo/varjo-compositor/VarjoRuntime.dll", "/srv/varjo-compositor/VarjoRuntime.dll",
          "/pf/Varjo/varjo-compositor/VarjoRuntime.dll"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EnvironmentReader environment = [&](const char* name) -> std::optional<std::string> {
            const auto it = c.environment.find(name);
            if (it == c.environment.end()) return std::nullopt;
            return it->second;
        };
        // Only the exact subkey and value name get an answer, so a search that asked for anything
        // else would find no install folder and fail the rows that expect one.
        const mv_platform::RegistryReader registry =
            [&](mv_platform::RegistryRoot root, std::string_view subkey,
                std::string_view value) -> std::optional<std::string> {
            if (subkey != "Software\\Varjo\\Runtime" || value != "InstallDir") return std::nullopt;
            return root == mv_platform::RegistryRoot::LocalMachine ? c.local_machine : c.current_user;
        };
        std::vector<std::string> found;
        // Compared as text, because path equality would treat "/pf//Varjo" and "/pf/Varjo" as the
        // same and hide which spelling was kept.
        for (const auto& path : find_varjo_runtime(environment, registry)) found.push_back(path.string());
        EXPECT_EQ(found, c.expected);
    }
}

TEST(OpenVarjoSession, RefusesARuntimeSettingThatIsNotAbsolute) {
    for (const char* runtime : {"VarjoRuntime.dll", "./VarjoRuntime.dll", "varjo/VarjoRuntime.dll"}) {
        StubRun run;
        EXPECT_FALSE(is_valid_runtime_setting(runtime));
        auto session = open_varjo_session(runtime, GazeRate::Hz100);
        ASSERT_FALSE(session.ok());
        EXPECT_EQ(mv_base::format_error_chain(session.error()),
                  fmt::format("runtime: must be an absolute path (got {})", runtime));
        // An empty log shows that the setting was refused before the stub could be loaded.
        EXPECT_TRUE(run.calls().empty());
    }
    // An empty setting is valid and means that none was given: the runtime is then searched for,
    // as the compositor folder test below does.
    EXPECT_TRUE(is_valid_runtime_setting(""));
    EXPECT_TRUE(is_valid_runtime_setting("/opt/varjo/VarjoRuntime.dll"));
}

TEST(OpenVarjoSession, AGivenRuntimeIsTheOnlyCandidate) {
    StubRun run;
    // This environment leads straight to a working stub, so the open would succeed if the search
    // were still consulted after a given runtime failed.
    const EnvironmentReader environment = [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "VARJO_COMPOSITOR_BINARY_DIR") return VARJO_STUB_DIR;
        return std::nullopt;
    };
    const std::string missing = (run.dir() / "VarjoRuntime.dll").string();
    auto session = open_varjo_session(missing, GazeRate::Hz100, environment);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().message(),
              "VarjoRuntime.dll not found (tried " + missing +
                  "). Install Varjo Base, or set `runtime` to its varjo-compositor\\VarjoRuntime.dll. Last error: " +
                  missing + ": cannot open shared object file: No such file or directory");
    EXPECT_FALSE(is_loaded(kStub));
}

// --- loading --------------------------------------------------------------

TEST(OpenVarjoSession, NotFoundListsEveryCandidateAndTheLastReason) {
    StubRun run;
    const fs::path text_file = run.dir() / "text" / "VarjoRuntime.dll";
    fs::create_directories(text_file.parent_path());
    // The text is 75 bytes, more than the 64 of a 64-bit ELF header. A shorter file would make the
    // loader complain about its length and not about the header.
    std::ofstream(text_file) << "This is not a library, only a text file long enough to hold an ELF header.\n";
    const fs::path missing = run.dir() / "missing" / "VarjoRuntime.dll";
    const std::string hint = "Install Varjo Base, or set `runtime` to its varjo-compositor\\VarjoRuntime.dll. ";

    // With no candidates the message still has all its parts, with "nothing" for the tried paths
    // and "none" for the last error.
    auto none = open_varjo_session(std::vector<fs::path>{}, GazeRate::Hz100);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "VarjoRuntime.dll not found (tried nothing). " + hint + "Last error: none");

    auto text_last = open_varjo_session(std::vector<fs::path>{missing, text_file}, GazeRate::Hz100);
    ASSERT_FALSE(text_last.ok());
    EXPECT_EQ(text_last.error().message(), "VarjoRuntime.dll not found (tried " + missing.string() + ", " +
                                               text_file.string() + "). " + hint + "Last error: " +
                                               text_file.string() + ": invalid ELF header");

    // The same two files in the other order: the reason now comes from the missing file, so it is
    // the last candidate's and not the first's or the gravest.
    auto missing_last = open_varjo_session(std::vector<fs::path>{text_file, missing}, GazeRate::Hz100);
    ASSERT_FALSE(missing_last.ok());
    EXPECT_THAT(missing_last.error().message(),
                ::testing::EndsWith("Last error: " + missing.string() +
                                    ": cannot open shared object file: No such file or directory"));

    // Even handed in directly, a relative path is never passed to the loader.
    auto relative = open_varjo_session(std::vector<fs::path>{"VarjoRuntime.dll"}, GazeRate::Hz100);
    ASSERT_FALSE(relative.ok());
    // Given a bare name, dlopen would look along the library search path and might load some other
    // file of that name.
    EXPECT_EQ(relative.error().message(), "VarjoRuntime.dll not found (tried VarjoRuntime.dll). " + hint +
                                              "Last error: VarjoRuntime.dll: not an absolute path");
}

TEST(OpenVarjoSession, FindsTheRuntimeThroughTheCompositorFolderVariable) {
    StubRun run;
    mirava_testing::LogCapture log;
    ::setenv("VARJO_COMPOSITOR_BINARY_DIR", VARJO_STUB_DIR, 1);
    ::unsetenv("ProgramFiles");
    {
        // The empty setting starts the search in the real process environment. The variable is
        // cleared right after the open and before the ASSERT, which can leave the test early and
        // would otherwise let it reach later tests.
        auto session = open_varjo_session("", GazeRate::Hz100);
        ::unsetenv("VARJO_COMPOSITOR_BINARY_DIR");
        ASSERT_TRUE(session.ok()) << mv_base::format_error_chain(session.error());
        EXPECT_TRUE(is_loaded(kStub));
        EXPECT_THAT(log.text(), HasSubstr("varjo: loaded " + kStub.string()));
    }
    // The session ended with the inner scope, so its library must be gone by now.
    EXPECT_FALSE(is_loaded(kStub));
}

TEST(OpenVarjoSession, StartsTheSessionInOrderAndShutsItDownBeforeUnloading) {
    for (const auto rate : {GazeRate::Hz100, GazeRate::MaximumSupported}) {
        StubRun run;
        const std::string gaze_init = rate == GazeRate::Hz100
                                          ? kGazeInit100
                                          : "GazeInitWithParameters 1 OutputFrequency=OutputFrequencyMaximumSupported";
        {
            // The first candidate does not exist, so the open has to move on to the stub. The
            // failed attempt leaves no trace in the log, which starts with the stub's "load".
            auto session = open_varjo_session(std::vector<fs::path>{run.dir() / "missing.dll", kStub}, rate);
            ASSERT_TRUE(session.ok()) << mv_base::format_error_chain(session.error());
            EXPECT_THAT(run.calls(), ElementsAre("load", "IsAvailable", kCreate, "IsGazeAllowed", gaze_init,
                                                 "GetError", "SyncProperties"));
            // A move hands the session over; only the last owner shuts it down.
            VarjoSession moved = std::move(*session);
            VarjoSession again = std::move(moved);
            // Still the seven calls of the opening: neither move shuts anything down or starts a
            // second session.
            EXPECT_EQ(run.calls().size(), 7u);
        }
        // Three session objects have been destroyed here, two of them moved from, yet there is one
        // SessionShutDown, and it comes before the unload.
        EXPECT_THAT(run.calls(), ElementsAre("load", "IsAvailable", kCreate, "IsGazeAllowed", gaze_init,
                                             "GetError", "SyncProperties", "SessionShutDown", "unload"));
        EXPECT_FALSE(is_loaded(kStub));
    }
}

struct FailureCase {
    const char* script;
    std::string message;
    std::vector<std::string> calls;
};

TEST(OpenVarjoSession, EachInitialisationFailureLeavesNothingLoaded) {
    // The clean-up depends on how far the opening got. With "session null" there is no session to
    // end, so the log goes straight to "unload"; from "gaze_allowed 0" on, SessionShutDown has to
    // come first. Error 7 has a description and the message uses it, while -3 has none and the
    // message falls back to the number.
    const std::vector<FailureCase> cases{
        {"available 0",
         "Varjo system not available: is Varjo Base running with the headset connected?",
         {"load", "IsAvailable", "unload"}},
        {"session null",
         "varjo_CreateAndInitSession failed: is Varjo Base running with the headset connected?",
         {"load", "IsAvailable", kCreate, "unload"}},
        {"gaze_allowed 0",
         "gaze tracking is not allowed: enable it in Varjo Base (System → Privacy)",
         {"load", "IsAvailable", kCreate, "IsGazeAllowed", "SessionShutDown", "unload"}},
        {"error 7 Eye tracking is off (\xe2\x9c\x97)",
         "varjo_GazeInit: Eye tracking is off (\xe2\x9c\x97)",
         {"load", "IsAvailable", kCreate, "IsGazeAllowed", kGazeInit100, "GetError", "GetErrorDesc 7",
          "SessionShutDown", "unload"}},
        {"error -3",
         "varjo_GazeInit: error -3",
         {"load", "IsAvailable", kCreate, "IsGazeAllowed", kGazeInit100, "GetError", "GetErrorDesc -3",
          "SessionShutDown", "unload"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // A new folder for each case keeps the calls of one from showing up in the log of the
        // next.
        StubRun run(c.script);
        auto session = open_varjo_session(only_stub(), GazeRate::Hz100);
        ASSERT_FALSE(session.ok());
        EXPECT_EQ(mv_base::format_error_chain(session.error()), c.message);
        EXPECT_THAT(run.calls(), ElementsAreArray(c.calls));
        EXPECT_FALSE(is_loaded(kStub));
    }
}

TEST(OpenVarjoSession, MissingExportsAreNamedTogetherWithTheVersion) {
    const std::string missing =
        "has no varjo_GetPropertyBool (looked for export "
        "`varjo_Boolvarjo_GetPropertyBoolstruct_varjo_SessionPvarjo_PropertyKey`), varjo_SyncProperties (looked "
        "for export `voidvarjo_SyncPropertiesstruct_varjo_SessionP`): this Varjo Base version is not supported";
    // The version is quoted as far as it can be read: the byte ff is not valid UTF-8 and becomes
    // U+FFFD, and a null version is left out together with its space.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"", "VarjoRuntime.dll 3.9.0.10-stub " + missing},
        {"version 4.1 \xff", "VarjoRuntime.dll 4.1 \xef\xbf\xbd " + missing},
        {"version null", "VarjoRuntime.dll " + missing},
    };
    for (const auto& [script, message] : cases) {
        SCOPED_TRACE(script);
        StubRun run(script);
        auto session = open_varjo_session(std::vector<fs::path>{kPartialStub}, GazeRate::Hz100);
        ASSERT_FALSE(session.ok());
        EXPECT_EQ(session.error().message(), message);
        // The version is still asked for so that the message can name it, but IsAvailable is never
        // reached: a library with missing exports is unloaded before any session is attempted.
        EXPECT_THAT(run.calls(), ElementsAre("load", "GetVersionString", "unload"));
        EXPECT_FALSE(is_loaded(kPartialStub));
    }
}

// --- queries --------------------------------------------------------------

struct ProductCase {
    const char* script;
    std::string expected;
    std::optional<std::string> string_call;  // the second call, when one is made
};

TEST(VarjoSessionQueries, ProductNameIsCutAtTheFirstNulAndDecodedLossily) {
    // The size is asked for first, and a product of size zero needs no second call. In the third
    // row 9 bytes are read, and the 00 in fifth place cuts them to "Aero". In the fourth, ff and
    // the unfinished c3 at the end each become U+FFFD, while the bytes between them survive.
    const ProductCase common[]{
        {"product -", "", std::nullopt},
        {"product 4165726f", "Aero", "GetPropertyString 0xe002 4"},
        {"product 4165726f006a756e6b", "Aero", "GetPropertyString 0xe002 9"},
        {"product 5661ff726a6fc3", "Va\xef\xbf\xbdrjo\xef\xbf\xbd", "GetPropertyString 0xe002 7"},
    };
    std::vector<ProductCase> cases(std::begin(common), std::end(common));
#ifndef __SANITIZE_ADDRESS__
    // The largest size must not wrap to an empty buffer: the stub writes the
    // last byte of the buffer it was promised, which faults without one. The
    // buffer's 4 GiB stay untouched, but AddressSanitizer would map half a
    // gigabyte of shadow memory for them, so its build leaves this row out.
    cases.push_back({"product 58522d34\nproduct_size 4294967295", "XR-4", "GetPropertyString 0xe002 4294967295"});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        StubRun run(c.script);
        size_t opened = 0;
        {
            auto session = open_stub();
            // The number of calls the opening made, so that the comparison below can skip them and
            // look at the query and the shutdown alone.
            opened = run.calls().size();
            EXPECT_EQ(session.varjo_property_string(), c.expected);
        }
        // Read after the session's scope has closed, so that SessionShutDown and unload are in the
        // log.
        const auto calls = run.calls();
        const std::vector<std::string> after_open(calls.begin() + long(opened), calls.end());
        std::vector<std::string> expected_calls{"GetPropertyStringSize 0xe002"};
        if (c.string_call) expected_calls.push_back(*c.string_call);
        expected_calls.push_back("SessionShutDown");
        expected_calls.push_back("unload");
        EXPECT_EQ(after_open, expected_calls);
    }
}

TEST(VarjoSessionQueries, VersionGazeAllowedAndCalibration) {
    {
        StubRun run("version 3.9.1\xc3");
        auto session = open_stub();
        // The byte c3 begins a two-byte UTF-8 character that never ends, so it is replaced and
        // does not spoil the rest of the version.
        EXPECT_EQ(session.version(), "3.9.1\xef\xbf\xbd");
        EXPECT_TRUE(session.gaze_allowed());
        EXPECT_TRUE(session.gaze_calibrated());
        EXPECT_THAT(run.calls(), ::testing::IsSupersetOf({"GetVersionString", "GetPropertyBool 0xa001"}));
        // The session is still open, so the last entry is the calibration query just made and not
        // the unload.
        EXPECT_EQ(run.calls().back(), "GetPropertyBool 0xa001");
    }
    {
        StubRun run("version null\ncalibrated 0");
        auto session = open_stub();
        // A runtime that reports no version still opens, and the version is then an empty string.
        EXPECT_EQ(session.version(), "");
        EXPECT_FALSE(session.gaze_calibrated());
    }
}

TEST(VarjoSessionQueries, GazeSamplesAreReadAtTheirOffsetsFromZeroedRecords) {
    // In the gaze line the first six numbers are the x and y of the left, right and combined
    // directions, then come the three statuses, the two pupil diameters and the two opennesses.
    // They differ within each group, so a swapped offset shows, and the fractions are exact in
    // binary, so plain equality is enough.
    StubRun run(
        "gaze 0.125 -0.25 0.375 -0.5 0.625 -0.75 3 1 2 4.5 5.5 0.25 0.75\n"
        "sample 0102 0304\n"
        "miss\n");
    auto session = open_stub();

    const auto first = session.poll_gaze();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->gaze.left_direction(), (VarjoGazeRecord::Direction{0.125, -0.25}));
    EXPECT_EQ(first->gaze.right_direction(), (VarjoGazeRecord::Direction{0.375, -0.5}));
    EXPECT_EQ(first->gaze.combined_direction(), (VarjoGazeRecord::Direction{0.625, -0.75}));
    EXPECT_EQ(first->gaze.left_status(), 3);
    EXPECT_EQ(first->gaze.right_status(), 1);
    EXPECT_EQ(first->gaze.gaze_status(), 2);
    EXPECT_EQ(first->measurement.left_pupil_diameter(), 4.5f);
    EXPECT_EQ(first->measurement.right_pupil_diameter(), 5.5f);
    EXPECT_EQ(first->measurement.left_openness(), 0.25f);
    EXPECT_EQ(first->measurement.right_openness(), 0.75f);

    // A sample that writes two bytes leaves nothing of the one before.
    const auto second = session.poll_gaze();
    ASSERT_TRUE(second.has_value());
    // Braces set every byte to zero; with the two bytes from "0102" and the two from "0304" filled
    // in, this is the whole record expected. Comparing complete arrays would expose anything left
    // from the first sample.
    VarjoGazeSample expected{};
    expected.gaze.bytes[0] = std::byte{1};
    expected.gaze.bytes[1] = std::byte{2};
    expected.measurement.bytes[0] = std::byte{3};
    expected.measurement.bytes[1] = std::byte{4};
    EXPECT_EQ(second->gaze.bytes, expected.gaze.bytes);
    EXPECT_EQ(second->measurement.bytes, expected.measurement.bytes);

    // A poll answered 0 gives nothing, so the caller keeps what it held.
    VarjoGazeSample held = *second;
    // The third poll meets the script's "miss", so the assignment is skipped and `held` is still
    // the second sample.
    if (auto sample = session.poll_gaze()) held = *sample;
    EXPECT_EQ(held.gaze.bytes, expected.gaze.bytes);
    // The fourth poll comes after the end of the script, which also gives no sample.
    EXPECT_FALSE(session.poll_gaze().has_value());

    const auto calls = run.calls();
    // Four polls were made, and the two that brought no sample handed over zeroed records as well.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetGazeDataPtr 216 56 zeroed"), 4);
    EXPECT_THAT(calls, Not(::testing::Contains(HasSubstr("not-zeroed"))));
}

TEST(VarjoSessionQueries, ALoopingScriptKeepsDeliveringItsSamples) {
    StubRun run("gaze 0 0 0 0 0 0 3 3 2 4 4 1 1\nmiss\nloop");
    auto session = open_stub();
    // One round takes two polls, the sample and the miss. Without "loop" the script would be used
    // up after the first round and the ASSERT would fail in the second.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto sample = session.poll_gaze();
        ASSERT_TRUE(sample.has_value());
        EXPECT_EQ(sample->gaze.gaze_status(), 2);
        EXPECT_FALSE(session.poll_gaze().has_value());
    }
}

}  // namespace
}  // namespace mv_providers::varjo
