// The pairing store: what load makes of a file, the bytes and mode save
// writes, and its failures.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"
#include "mv_providers/mvruntime/store.hpp"

namespace mv_providers::mvruntime {
namespace {

namespace fs = std::filesystem;
using mirava_testing::LogCapture;
using mirava_testing::read_file;
using ::testing::HasSubstr;
using ::testing::Not;

// The exact comment lines save puts first. They are spelled out here, so a change of wording in
// the store fails the byte comparisons below.
const std::string kHeader =
    "# MV Link pairing for mirava's mvruntime provider. Secret: don't share.\n"
    "# Delete this file to pair with the headset again.\n";
// The hex of token(0): bytes 0x00 to 0x1f at two lower-case digits each, 64 digits in all. The two
// must change together.
const std::string kTokenHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Fills the 32 bytes with consecutive values from first, so token(0) is 00 to 1f and token(0xe0)
// ends exactly at ff. A larger first would wrap round to 00. Different first values give different
// tokens, which lets the tests tell entries apart.
mv_link::Bytes32 token(uint8_t first) {
    mv_link::Bytes32 t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(first + i);
    return t;
}

// Gives each test its own new folder, so files and modes left by one test can't reach another. The
// store's path is only named here, not created: a test starts with no store until it writes or
// saves one.
class Store : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirava-store-XXXXXX";
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // string literal.
        ASSERT_TRUE(::mkdtemp(tmpl));
        m_dir = tmpl;
        m_path = m_dir / "mvruntime-pairing.toml";
    }
    void TearDown() override {
        std::error_code ec;
        // The owner's rights come back first, because remove_all can't empty a folder it may not
        // enter. Errors go to ec instead of being thrown out of the teardown.
        fs::permissions(m_dir, fs::perms::owner_all, ec);
        fs::remove_all(m_dir, ec);
    }
    // Private, as the program writes the store.
    void write(const fs::path& path, const std::string& text) {
        // The unnamed stream is closed at the end of this statement, so the text is on file before
        // the mode is set and before a test loads it.
        std::ofstream(path, std::ios::binary) << text;
        // Set explicitly because the umask would often leave 0644, and load logs a warning for
        // that, which would break the tests that expect an empty log.
        fs::permissions(path, fs::perms(0600));
    }
    static unsigned mode(const fs::path& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        // Drops the file type but keeps the set-id and sticky bits, so a comparison with 0600
        // fails on those too. If stat fails, the zeroed struct gives 0, which matches none of the
        // expected modes.
        return st.st_mode & 07777;
    }
    // The form of a generated id: 16 lower-case hex digits. An id read from a file need not have
    // it; load keeps "Zz 1" as it stands.
    static bool is_pc_id(const std::string& id) {
        return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
    }

    fs::path m_dir;
    fs::path m_path;
};

TEST_F(Store, AMissingFileGivesAFreshIdentityAndStaysMissing) {
    LogCapture log;
    const auto a = PairingFile::load(m_path);
    const auto b = PairingFile::load(m_path);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(is_pc_id(a->pc_id)) << a->pc_id;
    EXPECT_TRUE(a->headsets.empty());
    // Nothing is stored by load, so each call makes up its own id. An id lasts only once it has
    // been saved.
    EXPECT_NE(a->pc_id, b->pc_id);
    EXPECT_FALSE(fs::exists(m_path));
    EXPECT_EQ(log.text(), "");
}

TEST_F(Store, LoadReadsTheFileByItsRules) {
    // Goes after pc_id in the cases that have both, since in TOML a key below a [[headsets]] line
    // belongs to that headset.
    const std::string entry = "[[headsets]]\nsid = \"hs-1\"\nname = \"Frame\"\ntoken = \"" + kTokenHex + "\"\n";
    struct Case {
        std::string what;
        std::string text;
        std::string pc_id;  // "" for a new one
        std::vector<PairedHeadset> headsets;
    };
    // A missing name loads as an empty string, and an entry given as an array is read by position:
    // sid, name, token. Hex digits of either case give the same bytes.
    const std::vector<Case> cases = {
        {"empty file", "", "", {}},
        {"only the comment lines", kHeader, "", {}},
        {"headsets without pc_id", entry, "", {{"hs-1", "Frame", token(0)}}},
        {"empty pc_id", "pc_id = \"\"\n" + entry, "", {{"hs-1", "Frame", token(0)}}},
        {"any non-empty pc_id as written", "pc_id = \"Zz 1\"\nheadsets = []\n", "Zz 1", {}},
        {"other keys ignored", "pc_id = \"a\"\nextra = 1\n[[headsets]]\nsid = \"s\"\ncolour = \"red\"\ntoken = \"" +
                                   kTokenHex + "\"\n",
         "a", {{"s", "", token(0)}}},
        {"upper-case token", "pc_id = \"a\"\nheadsets = [{ sid = \"s\", name = \"n\", token = \"" +
                                 std::string("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F") + "\" }]\n",
         "a", {{"s", "n", token(0)}}},
        {"entry as an array", "pc_id = \"a\"\nheadsets = [[\"s\", \"n\", \"" + kTokenHex + "\"]]\n", "a",
         {{"s", "n", token(0)}}},
        {"repeated sids kept", "pc_id = \"a\"\n" + entry + entry, "a",
         {{"hs-1", "Frame", token(0)}, {"hs-1", "Frame", token(0)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(m_path, c.text);
        // Made anew for each case, after the file is written, so the text checked below comes from
        // this load alone.
        LogCapture log;
        const auto store = PairingFile::load(m_path);
        ASSERT_TRUE(store.ok());
        if (c.pc_id.empty())
            EXPECT_TRUE(is_pc_id(store->pc_id)) << store->pc_id;
        else
            EXPECT_EQ(store->pc_id, c.pc_id);
        EXPECT_EQ(store->headsets, c.headsets);
        EXPECT_EQ(log.text(), "");
        // Holds for the cases without a pc_id too: the id made for them is not written back.
        EXPECT_EQ(read_file(m_path), c.text);
    }
}

TEST_F(Store, AFileBreakingARuleIsIgnoredWithAWarningThatShowsNoContent) {
    std::string secret;
    // Sixteen times four digits make 64, a well-formed token, so in the cases that break another
    // rule the token is not what load objects to.
    for (int i = 0; i < 16; ++i) secret += "5ec7";
    struct Case {
        std::string text;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"pc_id = \"a\"\n[[headsets]]\nname = \"n\"\ntoken = \"" + secret + "\"\n", "missing field `sid`"},
        {"pc_id = \"a\"\n[[headsets]]\nsid = \"s\"\n", "missing field `token`"},
        {"pc_id = \"a\"\n[[headsets]]\nsid = \"s\"\ntoken = \"" + secret.substr(1) + "\"\n",
         "expected 32 hex-encoded bytes"},
        {"pc_id = \"a\"\n[[headsets]]\nsid = \"s\"\ntoken = \"" + secret + "a\"\n", "expected 32 hex-encoded bytes"},
        {"pc_id = \"a\"\n[[headsets]]\nsid = \"s\"\ntoken = \"g" + secret.substr(1) + "\"\n",
         "expected 32 hex-encoded bytes"},
        {"headsets = [[\"s\", \"" + secret + "\"]]\n",
         "invalid length 2, expected struct PairedHeadset with 3 elements"},
        {"headsets = [[]]\n", "invalid length 0, expected struct PairedHeadset with 3 elements"},
        {"headsets = [5]\n", "invalid type: integer `5`, expected struct PairedHeadset"},
        {"[headsets]\nsid = \"s\"\n", "invalid type: map, expected a sequence"},
        {"pc_id = 7\n", "invalid type: integer `7`, expected a string"},
        {"headsets = [{ sid = \"s\", name = [], token = \"" + secret + "\" }]\n",
         "invalid type: sequence, expected a string"},
        {"pc_id = \"a\"\n[[headsets]]\nsid = \"s\"\ntoken = \"" + secret + "\" oops\n", "TOML parse error at line 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write(m_path, c.text);
        LogCapture log;
        const auto store = PairingFile::load(m_path);
        ASSERT_TRUE(store.ok());
        // Several cases hold the pc_id "a", which this check would refuse. One bad entry therefore
        // costs the whole file, its identity included, and not just that headset.
        EXPECT_TRUE(is_pc_id(store->pc_id));
        EXPECT_TRUE(store->headsets.empty());
        const auto text = log.text();
        EXPECT_THAT(text, HasSubstr("mvruntime: ignoring " + m_path.string() + ": "));
        EXPECT_THAT(text, HasSubstr(c.warning));
        // Looks for 16 digits and not all 64, so a message quoting part of the token fails as
        // well. The secret repeats every four digits, so a run of 19 contains this piece wherever
        // it starts.
        EXPECT_THAT(text, Not(HasSubstr(secret.substr(0, 16))));
        EXPECT_THAT(text, Not(HasSubstr(secret.substr(32))));
        // Load never repairs the file.
        EXPECT_EQ(read_file(m_path), c.text);
    }
}

TEST_F(Store, AnUnreadableFileIsWarnedAboutAndLeftAlone) {
    struct Case {
        std::string what;
        std::function<void()> make;
    };
    // The byte 0xff occurs nowhere in UTF-8, so the first case has readable bytes that are not
    // text, while the second has no file contents to read at all.
    const std::vector<Case> cases = {
        {"not UTF-8", [&] { write(m_path, "pc_id = \"\xff\"\n"); }},
        {"a folder", [&] { fs::create_directory(m_path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one path, and a folder can't be created where the previous case left a
        // file.
        fs::remove_all(m_path);
        c.make();
        LogCapture log;
        const auto store = PairingFile::load(m_path);
        // A failed read is not an error to the caller, who gets a usable store with a new identity
        // and learns of the trouble only from the log.
        ASSERT_TRUE(store.ok());
        EXPECT_TRUE(is_pc_id(store->pc_id));
        EXPECT_THAT(log.text(), HasSubstr("mvruntime: can't read " + m_path.string() + ": "));
    }
}

TEST_F(Store, AFailingRandomSourceFailsLoadOnlyWhenAnIdentityIsNeeded) {
    // Passed to load in place of its random source; it fails without touching the buffer.
    const auto failing = [](std::span<uint8_t>) -> mv_base::Result<void> {
        return mv_base::Error::message("OS random number generator unavailable");
    };
    const auto fresh = PairingFile::load(m_path, failing);
    ASSERT_FALSE(fresh.ok());
    EXPECT_EQ(fresh.error().message(), "OS random number generator unavailable");
    // With a pc_id in the file no random bytes are needed, so the same failing source does no
    // harm.
    write(m_path, "pc_id = \"a\"\n");
    EXPECT_TRUE(PairingFile::load(m_path, failing).ok());
}

TEST_F(Store, SaveWritesTheLayoutByteForByte) {
    PairingFile store{"0123456789abcdef", {}};
    ASSERT_TRUE(store.save(m_path).ok());
    // Without headsets the list is written as an empty array. With entries that line is gone, and
    // each headset becomes a table after a blank line.
    EXPECT_EQ(read_file(m_path), kHeader + "pc_id = \"0123456789abcdef\"\nheadsets = []\n");

    store.headsets = {{"hs-1", "Frame", token(0)}, {"hs-2", "", token(0xe0)}};
    ASSERT_TRUE(store.save(m_path).ok());
    EXPECT_EQ(read_file(m_path), kHeader +
                                     "pc_id = \"0123456789abcdef\"\n"
                                     "\n[[headsets]]\nsid = \"hs-1\"\nname = \"Frame\"\ntoken = \"" +
                                     kTokenHex +
                                     "\"\n"
                                     "\n[[headsets]]\nsid = \"hs-2\"\nname = \"\"\ntoken = "
                                     "\"e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff\"\n");
    EXPECT_EQ(mode(m_path), 0600u);
    // The temporary beside the store is gone after a successful save.
    EXPECT_FALSE(fs::exists(m_dir / "mvruntime-pairing.toml.tmp"));
    const auto again = PairingFile::load(m_path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, store);
}

TEST_F(Store, SaveIsPrivateWhateverModeTheOldFilesHad) {
    write(m_path, "old");
    write(m_dir / "mvruntime-pairing.toml.tmp", "older");
    // The helper sets 0600, so both modes are widened afterwards. A leftover temporary must not
    // pass its 0644 on to the store that replaces the old one.
    fs::permissions(m_path, fs::perms(0644));
    fs::permissions(m_dir / "mvruntime-pairing.toml.tmp", fs::perms(0644));
    // The parentheses round the store are needed: the preprocessor would otherwise split the
    // macro's argument at the comma inside the braces.
    ASSERT_TRUE((PairingFile{"a", {}}).save(m_path).ok());
    EXPECT_EQ(mode(m_path), 0600u);
    EXPECT_THAT(read_file(m_path), HasSubstr("pc_id = \"a\""));
}

TEST_F(Store, AStoreOthersCanReadIsReadWithAWarningAndMadePrivateAtTheNextSave) {
    write(m_path, "pc_id = \"a\"\nheadsets = []\n");
    fs::permissions(m_path, fs::perms(0644));
    LogCapture log;
    auto store = PairingFile::load(m_path);
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store->pc_id, "a");
    EXPECT_THAT(log.text(), HasSubstr("mvruntime: " + m_path.string() + " can be read by other users (mode 0644)"));
    EXPECT_EQ(mode(m_path), 0644u) << "loading never changes the file";
    ASSERT_TRUE(store->save(m_path).ok());
    EXPECT_EQ(mode(m_path), 0600u);
}

TEST_F(Store, SaveCreatesAMissingDataFolderPrivateToTheUser) {
    const auto path = m_dir / "a" / "b" / "mvruntime-pairing.toml";
    ASSERT_TRUE((PairingFile{"a", {}}).save(path).ok());
    EXPECT_TRUE(fs::exists(path));
    // Each level that save had to create is checked, not only the innermost folder.
    EXPECT_EQ(mode(m_dir / "a"), 0700u);
    EXPECT_EQ(mode(m_dir / "a" / "b"), 0700u);
}

TEST_F(Store, SaveFailuresNameTheStepAndKeepTheTemporary) {
    // A folder that holds a file cannot be replaced by one.
    fs::create_directory(m_path);
    write(m_path / "keep", "x");
    auto r = (PairingFile{"a", {}}).save(m_path);
    ASSERT_FALSE(r.ok());
    // Only the step and the path are compared; what follows the colon depends on the system.
    EXPECT_THAT(mv_base::format_error_chain(r.error()), ::testing::StartsWith("replacing " + m_path.string() + ": "));
    // The temporary holds the complete new store, so a failed replacement does not lose the data.
    EXPECT_EQ(read_file(m_dir / "mvruntime-pairing.toml.tmp"), kHeader + "pc_id = \"a\"\nheadsets = []\n");

    // Never written through a link someone left at the temporary's place:
    // the link is removed and the save goes on.
    const auto plain = m_dir / "pairing";
    write(m_dir / "elsewhere", "untouched");
    // The temporary's name comes from replacing the extension with .toml.tmp, so "pairing" leads
    // to "pairing.toml.tmp" and "blocked.toml" to "blocked.toml.tmp".
    fs::create_symlink(m_dir / "elsewhere", m_dir / "pairing.toml.tmp");
    r = (PairingFile{"a", {}}).save(plain);
    ASSERT_TRUE(r.ok()) << mv_base::format_error_chain(r.error());
    EXPECT_EQ(read_file(m_dir / "elsewhere"), "untouched");
    EXPECT_EQ(read_file(plain), kHeader + "pc_id = \"a\"\nheadsets = []\n");
    // symlink_status looks at the link itself; a plain exists would follow it to its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir / "pairing.toml.tmp")));

    // A temporary that cannot be made.
    fs::create_directory(m_dir / "blocked.toml.tmp");
    // The file inside keeps the folder from being removed as simply as the link was.
    write(m_dir / "blocked.toml.tmp" / "keep", "x");
    r = (PairingFile{"a", {}}).save(m_dir / "blocked.toml");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(mv_base::format_error_chain(r.error()),
                ::testing::StartsWith("writing " + (m_dir / "blocked.toml.tmp").string() + ": "));

    // A data folder that cannot be made.
    write(m_dir / "file", "");
    // A regular file stands where a parent folder is needed, so nothing can be created below it.
    // The message names the full folder wanted, not the level that failed.
    r = (PairingFile{"a", {}}).save(m_dir / "file" / "sub" / "mvruntime-pairing.toml");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(mv_base::format_error_chain(r.error()),
                ::testing::StartsWith("creating " + (m_dir / "file" / "sub").string() + ": "));
}

TEST_F(Store, HeadsetTextsCannotAddEntries) {
    // Written unescaped, the first quote would end the name and the rest would parse as a second
    // headset with the sid "evil". The backslash, the control characters and the accented letter
    // must also survive the round trip.
    const std::string name = "Frame\"\n\n[[headsets]]\nsid = \"evil\"\ntoken = \"" + kTokenHex + "\"\n\\ \x01\x7f é";
    PairingFile store{"a", {{"hs\"\n[[headsets]]", name, token(0)}}};
    ASSERT_TRUE(store.save(m_path).ok());
    LogCapture log;
    const auto again = PairingFile::load(m_path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, store);
    EXPECT_EQ(log.text(), "");
}

TEST_F(Store, ForgetRemovesEveryEntryOfTheSidAndKeepsTheOrder) {
    // The two "x" entries differ in name and token and are not neighbours, so removal has to go by
    // sid alone and through the whole list.
    PairingFile store{"a", {{"x", "1", token(0)}, {"y", "", token(1)}, {"x", "2", token(2)}, {"z", "", token(3)}}};
    store.forget_headset("q");
    EXPECT_EQ(store.headsets.size(), 4u);
    // Sids are compared with case, so "X" removes nothing, just as the unknown "q" does.
    store.forget_headset("X");
    EXPECT_EQ(store.headsets.size(), 4u);
    store.forget_headset("x");
    EXPECT_EQ(store.headsets, (std::vector<PairedHeadset>{{"y", "", token(1)}, {"z", "", token(3)}}));
}

}  // namespace
}  // namespace mv_providers::mvruntime
