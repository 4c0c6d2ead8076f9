// test-labels: unit
#include "sranipal_convert/install.hpp"

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sranipal_convert;
using mv_platform::RegistryRoot;

// On 64-bit Windows the first key lists 64-bit programs and the second 32-bit ones. The tests
// below expect the entries of the first key to come before those of the second.
constexpr std::string_view kNative = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr std::string_view kWow = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// An environment and a registry of the test's own; the process's are never read.
struct FakeSystem {
    // A name that is absent is an unset variable, while an empty value is one that is set but
    // empty. The search tells these apart for SRANIPAL_DIR.
    std::map<std::string, std::string> variables;
    // key → subkeys in enumeration order, each with its values
    std::map<std::string, std::vector<std::pair<std::string, std::map<std::string, std::string>>>> keys;
    // Each value asked for, as subkey|value in the order of the calls, including those that are
    // not found.
    std::vector<std::string> reads;

    // The callbacks hold a pointer to this object, so it must outlive the result and stay where it
    // is. Changes made to the maps afterwards are seen by later calls.
    InstallSearchEnv env() {
        return InstallSearchEnv{
            [this](const char* name) -> std::optional<std::string> {
                auto it = variables.find(name);
                return it == variables.end() ? std::nullopt : std::optional(it->second);
            },
            [this](RegistryRoot root, std::string_view key) -> std::optional<std::vector<std::string>> {
                EXPECT_EQ(root, RegistryRoot::LocalMachine);
                auto it = keys.find(std::string(key));
                // A key that doesn't exist gives no list at all, which is different from an empty
                // list for a key without subkeys.
                if (it == keys.end()) return std::nullopt;
                std::vector<std::string> names;
                for (const auto& [name, values] : it->second) names.push_back(name);
                return names;
            },
            [this](RegistryRoot, std::string_view subkey, std::string_view value) -> std::optional<std::string> {
                reads.push_back(std::string(subkey) + "|" + std::string(value));
                // Subkeys are asked for by their full path, such as the native key followed by
                // \{A}, so each stored pair is joined the same way before comparing. A value
                // missing from a matching subkey ends the lookup with nothing, while an empty
                // value is returned as an empty string.
                for (const auto& [key, subkeys] : keys)
                    for (const auto& [name, values] : subkeys)
                        if (key + "\\" + name == subkey) {
                            auto v = values.find(std::string(value));
                            return v == values.end() ? std::nullopt : std::optional(v->second);
                        }
                return std::nullopt;
            },
        };
    }
};

class Finder : public ::testing::Test {
protected:
    // The folders are made first because opening a file for writing doesn't create them. One byte
    // is enough, as the search looks at whether the marker exists and not at what it holds.
    fs::path make_install(const std::string& name) {
        const fs::path folder = m_dir.path() / name;
        fs::create_directories(folder / "model" / "LPrediction");
        std::ofstream(folder / kLipModelMarker) << "x";
        return folder;
    }
    fs::path empty_folder(const std::string& name) {
        fs::create_directories(m_dir.path() / name);
        return m_dir.path() / name;
    }

    mirava_testing::TempDir m_dir;
    FakeSystem m_sys;
};

// Builds the full message for comparison, one indented line for each folder in the order given. An
// empty folder name still takes a line of two spaces, so {"", "/x"} gives two lines.
std::string not_found(const std::vector<std::string>& folders) {
    std::string lines;
    for (const auto& f : folders) lines += (lines.empty() ? "  " : "\n  ") + f;
    return "no SRanipal install found. Looked in:\n" + lines +
           "\nGive its folder (the one that holds model/LPrediction/lip_opencl.params), or set SRANIPAL_DIR.";
}

TEST_F(Finder, ANamedFolderIsOnlyJudged) {
    // SRANIPAL_DIR points at a good install throughout, so the failure for the empty folder below
    // shows that a named folder has no fallback.
    const fs::path install = make_install("vive");
    m_sys.variables["SRANIPAL_DIR"] = install.string();
    EXPECT_EQ(find_sranipal_install(install, m_sys.env()).value(), install);

    const fs::path empty = empty_folder("empty");
    auto found = find_sranipal_install(empty, m_sys.env());
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(mv_base::format_error_chain(found.error()),
              empty.string() + " has no model/LPrediction/lip_opencl.params, so it isn't an SRanipal install folder");
    // No registry value was asked for in either call.
    EXPECT_TRUE(m_sys.reads.empty());
}

TEST_F(Finder, TheMarkerMayBeAFolder) {
    const fs::path odd = empty_folder("odd");
    // The marker's own path is created as a folder, which is enough because only its existence
    // counts.
    fs::create_directories(odd / kLipModelMarker);
    EXPECT_TRUE(has_lip_model(odd));
    EXPECT_FALSE(has_lip_model(empty_folder("none")));
}

TEST_F(Finder, SranipalDirComesBeforeTheWinePrefix) {
    const fs::path prefix = m_dir.path() / "wine";
    fs::create_directories(prefix / "drive_c/Program Files/VIVE");
    // Moving a finished install carries the marker along. The parent folder must exist already,
    // since rename doesn't create it.
    fs::rename(make_install("tmp"), prefix / "drive_c/Program Files/VIVE/SRanipal");
    m_sys.variables["WINEPREFIX"] = prefix.string();
    EXPECT_EQ(find_sranipal_install(std::nullopt, m_sys.env()).value(), prefix / "drive_c/Program Files/VIVE/SRanipal");

    // The install in the prefix stays in place, so both would match and the result shows which is
    // tried first.
    const fs::path mine = make_install("mine");
    m_sys.variables["SRANIPAL_DIR"] = mine.string();
    EXPECT_EQ(find_sranipal_install(std::nullopt, m_sys.env()).value(), mine);
}

TEST_F(Finder, TheFixedFoldersFollowWinePrefixElseHome) {
    struct Case {
        std::map<std::string, std::string> variables;
        std::vector<std::string> folders;
    };
    const std::vector<std::string> tail{"drive_c/Program Files/VIVE/SRanipal",
                                        "drive_c/Program Files (x86)/VIVE/SRanipal",
                                        "drive_c/Program Files/HTC/SRanipal"};
    // The folders inside the prefix come first and the one under /opt last.
    auto in = [&](const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& t : tail) out.push_back(prefix + "/" + t);
        out.push_back("/opt/vive/sranipal");
        return out;
    };
    // An empty WINEPREFIX counts as unset and gives way to .wine in HOME. With HOME empty or unset
    // too there is no prefix, and only the /opt folder remains.
    const std::vector<Case> cases{
        {{{"WINEPREFIX", "/w"}, {"HOME", "/h"}}, in("/w")},
        {{{"HOME", "/h"}}, in("/h/.wine")},
        {{{"WINEPREFIX", ""}, {"HOME", "/h"}}, in("/h/.wine")},
        {{{"HOME", ""}}, {"/opt/vive/sranipal"}},
        {{}, {"/opt/vive/sranipal"}},
    };
    for (const Case& c : cases) {
        // Replaces the whole map, so no variable carries over from the case before.
        m_sys.variables = c.variables;
        std::vector<std::string> got;
        for (const auto& f : fixed_install_folders(m_sys.env())) got.push_back(f.string());
        EXPECT_EQ(got, c.folders);
    }
}

TEST_F(Finder, NothingFoundListsEveryFolderInTheOrderTried) {
    // These folders exist but have no marker, so each is tried, fails and is listed. The order is
    // SRANIPAL_DIR, the fixed folders, then the registry entries by key.
    const fs::path home = empty_folder("home");
    const fs::path bare = empty_folder("bare");
    const fs::path bare2 = empty_folder("bare2");
    m_sys.variables = {{"HOME", home.string()}, {"SRANIPAL_DIR", bare.string()}};
    // Two entries per key; an InstallLocation equal to SRANIPAL_DIR is tested and listed again.
    m_sys.keys[std::string(kNative)] = {
        {"{A}", {{"DisplayName", "VIVE_SRanipalInstaller"}, {"InstallLocation", bare.string()}}},
        {"Other", {{"DisplayName", "Some Game"}, {"InstallLocation", "/games"}}},
    };
    // Display names match in any letter case, and Some Game above is passed over, so /games is not
    // listed. An empty InstallLocation is skipped like a missing one, which leaves bare2 as the
    // only folder from this key.
    m_sys.keys[std::string(kWow)] = {
        {"{B}", {{"DisplayName", "SRanipal Runtime"}, {"InstallLocation", bare2.string()}}},
        {"{C}", {{"DisplayName", "sranipal"}}},  // no InstallLocation: skipped
        {"{D}", {{"DisplayName", "SRANIPAL"}, {"InstallLocation", ""}}},
    };
    // The fixed folders are looked up on the real disk, so this result needs a machine with no
    // install under /opt/vive/sranipal.
    auto found = find_sranipal_install(std::nullopt, m_sys.env());
    ASSERT_FALSE(found.ok());
    std::vector<std::string> expected{bare.string()};
    for (const std::string t : {"/.wine/drive_c/Program Files/VIVE/SRanipal",
                                "/.wine/drive_c/Program Files (x86)/VIVE/SRanipal",
                                "/.wine/drive_c/Program Files/HTC/SRanipal"})
        expected.push_back(home.string() + t);
    expected.push_back("/opt/vive/sranipal");
    expected.push_back(bare.string());
    expected.push_back(bare2.string());
    EXPECT_EQ(mv_base::format_error_chain(found.error()), not_found(expected));
}

TEST_F(Finder, AnEmptySranipalDirIsTheCurrentFolderAndAnEmptyLine) {
    // Set but empty still counts as given. Joined to an empty path the marker is relative, so it
    // is looked for in the current folder, and the message shows the empty name as it stands.
    m_sys.variables = {{"SRANIPAL_DIR", ""}};
    auto found = find_sranipal_install(std::nullopt, m_sys.env());
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(mv_base::format_error_chain(found.error()), not_found({"", "/opt/vive/sranipal"}));
}

TEST_F(Finder, RegistryFoldersAreAllGatheredThenTestedInOrder) {
    // Listed first but without a marker, so it must be passed over. The second and third both
    // qualify, and the earlier one has to win.
    const fs::path first = empty_folder("first");
    const fs::path second = make_install("second");
    const fs::path third = make_install("third");
    m_sys.keys[std::string(kNative)] = {
        {"{1}", {{"DisplayName", "vive_SRANIPALinstaller"}, {"InstallLocation", first.string()}}},
    };
    m_sys.keys[std::string(kWow)] = {
        {"{2}", {{"DisplayName", "VIVE SRanipal"}, {"InstallLocation", second.string()}}},
        {"{3}", {{"DisplayName", "SRanipal"}, {"InstallLocation", third.string()}}},
    };
    EXPECT_EQ(find_sranipal_install(std::nullopt, m_sys.env()).value(), second);
    // Every matching entry of both keys was read before the first was tested.
    EXPECT_EQ(m_sys.reads.back(), std::string(kWow) + "\\{3}|InstallLocation");
}

}  // namespace
