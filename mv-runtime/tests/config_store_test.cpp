/*
 * Checks how a ConfigStore carries settings between a TOML file and memory, with real files in a
 * fresh temporary folder for each test. A typical test writes text with load_text, edits through
 * set, remove or rename_instance, calls save and compares the bytes on disk, so comments and
 * layout count as well as values. The poll tests go the other way: the file changes behind the
 * store, mostly with its time set by hand, since two quick writes can end up with the same time.
 * Failure tests check the error text and also what stayed as it was on disk and in memory.
 */
#include "mv_runtime/config_store.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"

#include "mv_runtime/registry.hpp"
#include "mv_core/module.hpp"
#include "mv_formats/toml_read.hpp"
#include "mv_providers/mvruntime/store.hpp"

namespace {

using mirava_testing::read_file;

namespace fs = std::filesystem;
using mv_runtime::ConfigStore;
using mv_runtime::KeyPath;
using mv_runtime::PollOutcome;
using mv_formats::TomlTable;
using mv_formats::TomlValue;


void write_file(const fs::path& path, std::string_view text) {
    // Binary mode and trunc make the file exactly `text`, which the byte comparisons rely on. The
    // parent folder must already exist.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits, so the result compares directly with values such as 0640.
    // stat follows symlinks, so a linked path reports the mode of its target.
    return st.st_mode & 07777;
}

// Sets a file's last-write time to a fixed second, as another program would.
void set_mtime(const fs::path& path, time_t seconds) {
    // The two entries are access time and modification time, in that order, both with zero
    // nanoseconds.
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string text_of(const mv_base::Error& e) { return mv_base::format_error_chain(e); }

class ConfigStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "mirava-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Puts `text` on disk and loads it, so the store starts out with an existing file. A failed
    // load is recorded as a test failure and an empty store is returned, which lets the test run
    // on to its end.
    ConfigStore load_text(std::string_view text, mv_runtime::RunOverrides overrides = {}) {
        write_file(dir / "mirava.toml", text);
        auto store = ConfigStore::load(dir / "mirava.toml", std::move(overrides));
        EXPECT_TRUE(store.ok()) << (store.ok() ? "" : text_of(store.error()));
        return store.ok() ? store.release_value() : ConfigStore{};
    }

    size_t files_in_dir() const {
        size_t n = 0;
        // Counts direct entries only, including any leftover temporary file. That is how a test
        // notices a stray sibling.
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
        return n;
    }

    fs::path dir;
};

TEST_F(ConfigStoreTest, ResolvesThePathInTheDocumentedOrder) {
    fs::path program = dir / "bin";
    fs::path cwd = dir / "cwd";
    fs::create_directories(program);
    fs::create_directories(cwd);

    // An explicit absolute path is taken as it is, and an explicit relative one is joined to the
    // working directory. Neither file exists here, so an explicit path is not checked for
    // existence.
    EXPECT_EQ(mv_runtime::resolve_config_path(fs::path("/etc/x.toml"), program, cwd), fs::path("/etc/x.toml"));
    EXPECT_EQ(mv_runtime::resolve_config_path(fs::path("sub/my.cfg"), program, cwd), cwd / "sub/my.cfg");
    // Nothing anywhere: next to the executable, where the first save creates it.
    EXPECT_EQ(mv_runtime::resolve_config_path(std::nullopt, program, cwd), program / "mirava.toml");
    write_file(cwd / "mirava.toml", "");
    // With no explicit path the program's folder is looked at first, then the working directory.
    // Only the second has the file at this point, so it wins over the fallback next to the
    // executable.
    EXPECT_EQ(mv_runtime::resolve_config_path(std::nullopt, program, cwd), cwd / "mirava.toml");
    // A folder of that name next to the executable counts as found.
    fs::create_directories(program / "mirava.toml");
    // Both places have the name now, and the program's folder takes precedence.
    EXPECT_EQ(mv_runtime::resolve_config_path(std::nullopt, program, cwd), program / "mirava.toml");
    auto store = ConfigStore::load(program / "mirava.toml", {});
    ASSERT_FALSE(store.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test. The reason
    // after the path is left open.
    EXPECT_EQ(text_of(store.error()).rfind("reading " + (program / "mirava.toml").string(), 0), 0u)
        << text_of(store.error());
}

TEST_F(ConfigStoreTest, AMissingFileGivesTheDefaultsAndTheFirstSaveCreatesItWithoutBackup) {
    // Two folder levels are missing, so the first save has to create the parents as well as the
    // file.
    fs::path path = dir / "new" / "deeper" / "mirava.toml";
    auto loaded = ConfigStore::load(path, {});
    ASSERT_TRUE(loaded.ok());
    ConfigStore store = loaded.release_value();
    EXPECT_FALSE(store.existed);
    EXPECT_FALSE(store.modified);
    EXPECT_TRUE(mv_formats::toml_table_eq(store.current, mv_runtime::default_config_table()));
    EXPECT_FALSE(fs::exists(path));

    ASSERT_TRUE(store.save().ok());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(fs::exists(store.backup_path()));
    EXPECT_FALSE(fs::exists(store.temporary_path()));
    // There is no earlier file to take permission bits from, so a new one is readable and writable
    // by its owner alone.
    EXPECT_EQ(mode_of(path), 0600u);
    auto back = mv_formats::parse_toml_value(read_file(path));
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(mv_formats::toml_table_eq(*back, mv_runtime::default_config_table())) << read_file(path);

    // There was no file before this run: no later save copies the run's
    // own first version to the backup name.
    store.set({"consumers", "vrchat", "enabled"}, true);
    ASSERT_TRUE(store.save().ok());
    EXPECT_FALSE(fs::exists(store.backup_path()));
}

TEST_F(ConfigStoreTest, TwoSavesMakeExactlyOneBackupOfTheFileAsLoaded) {
    std::string original = "# mine\n[consumers.vrchat]\nport = 9000\n";
    ConfigStore store = load_text(original);
    ASSERT_TRUE(store.existed);
    store.set({"consumers", "vrchat", "port"}, 9001);
    ASSERT_TRUE(store.save().ok());
    // The first save copies the file as loaded, with port 9000. The second save finds 9001 on disk
    // and must not copy that over the backup, or the user's own version would be lost.
    EXPECT_EQ(read_file(store.backup_path()), original);
    store.set({"consumers", "vrchat", "port"}, 9002);
    ASSERT_TRUE(store.save().ok());
    EXPECT_EQ(read_file(store.backup_path()), original);
    EXPECT_EQ(read_file(dir / "mirava.toml"), "# mine\n[consumers.vrchat]\nport = 9002\n");
    EXPECT_EQ(files_in_dir(), 2u);  // the file and its one backup
}

TEST_F(ConfigStoreTest, SavedAndBackupFilesKeepTheFilePermissionBits) {
    ConfigStore store = load_text("a = 1\n");
    // The bits change after the load, so the save has to take them from the file on disk and not
    // from what was there at load time.
    ASSERT_EQ(::chmod((dir / "mirava.toml").c_str(), 0640), 0);
    // A stale temporary file with wide bits must not leak them.
    write_file(store.temporary_path(), "junk");
    ASSERT_EQ(::chmod(store.temporary_path().c_str(), 0666), 0);
    store.set({"a"}, 2);
    ASSERT_TRUE(store.save().ok());
    EXPECT_EQ(mode_of(dir / "mirava.toml"), 0640u);
    EXPECT_EQ(mode_of(store.backup_path()), 0640u);
}

TEST_F(ConfigStoreTest, ChangingOneSettingChangesOnlyItsTextAndASecondSaveIsIdentical) {
    std::string original = read_file(fs::path(MIRAVA_SOURCE_DIR) / "mv-formats/tests/data/toml_docs" / "mirava_commented.toml");
    ConfigStore store = load_text(original);

    // 0x2328 is 9000 (8192 + 768 + 32 + 8), so the value is equal and the hexadecimal spelling has
    // to survive. Rewriting each value that is set would turn it into decimal text.
    store.set({"consumers", "vrchat", "port"}, 9000);  // already 0x2328
    ASSERT_TRUE(store.save().ok());
    EXPECT_EQ(read_file(dir / "mirava.toml"), original);

    store.set({"consumers", "vrchat", "port"}, 9001);
    ASSERT_TRUE(store.save().ok());
    std::string saved = read_file(dir / "mirava.toml");
    std::string expected = original;
    // 13 is the length of "port = 0x2328": seven characters up to the value and six for the value.
    // If the fixture lost that text, find would return npos and replace would throw.
    expected.replace(expected.find("port = 0x2328"), 13, "port = 9001");
    EXPECT_EQ(saved, expected);

    ASSERT_TRUE(store.save().ok());
    EXPECT_EQ(read_file(dir / "mirava.toml"), saved);
}

TEST_F(ConfigStoreTest, NotTomlFailsWithTheParsingContextAndTheReadersPosition) {
    write_file(dir / "mirava.toml", "a = 1\nb = = 2\n");
    auto store = ConfigStore::load(dir / "mirava.toml", {});
    ASSERT_FALSE(store.ok());
    std::string text = text_of(store.error());
    EXPECT_EQ(text.rfind("parsing " + (dir / "mirava.toml").string() + ": ", 0), 0u) << text;
    EXPECT_NE(text.find("line 2"), std::string::npos) << text;
}

TEST_F(ConfigStoreTest, SetAndRemoveDropTheOverridesTheyShadow) {
    mv_runtime::RunOverrides overrides;
    // Near misses around one path: padded with spaces, a longer last part, one level deeper, one
    // level higher, and a sibling table whose name merely begins the same.
    overrides.entries = {" consumers.vrchat.port =1", "consumers.vrchat.portx=2", "consumers.vrchat.port.x=3",
                         "consumers.vrchat=4", "consumers.vrchatx.enabled=true"};
    ConfigStore store = load_text("", overrides);
    // set drops the entry for exactly this path, after trimming the spaces around the key. The
    // deeper `port.x` and the higher `consumers.vrchat` both stay.
    store.set({"consumers", "vrchat", "port"}, 9000);
    EXPECT_EQ(store.overrides.entries,
              (std::vector<std::string>{"consumers.vrchat.portx=2", "consumers.vrchat.port.x=3",
                                        "consumers.vrchat=4", "consumers.vrchatx.enabled=true"}));
    // remove drops the entry for the path and those below it, since the whole table goes.
    // `consumers.vrchatx` stays because paths are matched by whole parts and not as text prefixes.
    store.remove({"consumers", "vrchat"});
    EXPECT_EQ(store.overrides.entries, std::vector<std::string>{"consumers.vrchatx.enabled=true"});
    EXPECT_EQ(store.get({"consumers", "vrchat"}), nullptr);
    store.remove({"no", "such", "key"});  // a missing entry is no error
}

TEST_F(ConfigStoreTest, SetReplacesWhatIsInTheWayWithTables) {
    ConfigStore store = load_text("[providers.vive]\nlip = \"sranipal\"\n");
    // `lip` holds a text, but the new path needs it to be a table. The text is discarded and a
    // table with `model` takes its place.
    store.set({"providers", "vive", "lip", "model"}, "a.onnx");
    const TomlValue* model = store.get({"providers", "vive", "lip", "model"});
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(*model->as_string(), "a.onnx");
    // An empty path names no value and gives null. So does a path that goes on below a text, as in
    // the next check, so callers can probe without testing each level first.
    EXPECT_EQ(store.get({}), nullptr);
    EXPECT_EQ(store.get({"providers", "vive", "lip", "model", "deeper"}), nullptr);
    ASSERT_TRUE(store.save().ok());
    auto back = mv_formats::parse_toml_value(read_file(dir / "mirava.toml"));
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(mv_formats::toml_table_eq(*back, store.current));
}

TEST_F(ConfigStoreTest, AddingAndCountingInstances) {
    ConfigStore store = load_text(
        "[providers.livelink]\n[providers.livelink_2]\ntype = \"livelink\"\n"
        "[providers.odd]\ntype = 5\n[providers.named]\ntype = \"odd\"\n");
    // `livelink` and `livelink_2` are taken, so the first free suffix is 3. The new table gets an
    // explicit type, because its name no longer tells it.
    EXPECT_EQ(store.add_instance("providers", "livelink"), "livelink_3");
    EXPECT_EQ(*store.get({"providers", "livelink_3", "type"})->as_string(), "livelink");
    // The three are `livelink`, which has no type and counts by its name, and the two suffixed
    // ones, which count by their type.
    EXPECT_EQ(store.count_instances_of_type("providers", "livelink"), 3u);
    // A type that is not a text counts as the instance's own name.
    EXPECT_EQ(store.count_instances_of_type("providers", "odd"), 2u);
    // There is no consumers table at all, which counts as zero instances and is not an error.
    EXPECT_EQ(store.count_instances_of_type("consumers", "vrchat"), 0u);
    EXPECT_FALSE(store.has_instance_of_type("providers", "demo"));
    // The first instance of a type gets the bare type name without a suffix.
    EXPECT_EQ(store.add_instance("providers", "demo"), "demo");
    EXPECT_TRUE(store.has_instance_of_type("providers", "demo"));
}

TEST_F(ConfigStoreTest, RenamingAProviderRewritesOwnersAndRules) {
    ConfigStore store = load_text(R"(
[fusion]
eye = "omnicept"
lip = "auto"

[providers.omnicept]
enabled = true

[adjustments.jaw]
provider = "omnicept"
[adjustments.brow]
provider = "other"
[adjustments.plain]
multiplier = 2.0

[consumers.osc]
type = "vrchat"
)");
    EXPECT_TRUE(store.rename_instance("providers", "omnicept", "hp"));
    EXPECT_EQ(store.get({"providers", "omnicept"}), nullptr);
    // The table had no type key, so its name served as the type. The rename has to write that type
    // down, or `hp` would be taken for a provider of type "hp".
    EXPECT_EQ(*store.get({"providers", "hp", "type"})->as_string(), "omnicept");
    // References follow the rename only where they hold the old name: "auto" and "other" stay, and
    // a rule without a provider key is not given one.
    EXPECT_EQ(*store.get({"fusion", "eye"})->as_string(), "hp");
    EXPECT_EQ(*store.get({"fusion", "lip"})->as_string(), "auto");
    EXPECT_EQ(*store.get({"adjustments", "jaw", "provider"})->as_string(), "hp");
    EXPECT_EQ(*store.get({"adjustments", "brow", "provider"})->as_string(), "other");
    EXPECT_EQ(store.get({"adjustments", "plain", "provider"}), nullptr);

}

TEST_F(ConfigStoreTest, RenameEdgeCases) {
    ConfigStore store = load_text("[providers.a]\n[providers.b]\n[consumers.osc]\ntype = \"vrchat\"\n[fusion]\neye = \"osc\"\n");
    TomlTable before = store.current;
    // The new name is taken, so the rename is refused before anything changes. Going on would
    // overwrite provider `b`.
    EXPECT_FALSE(store.rename_instance("providers", "a", "b"));
    EXPECT_TRUE(mv_formats::toml_table_eq(store.current, before));
    // Renaming to the same name succeeds without any change. In particular no type key is added,
    // as the comparison two lines below shows.
    EXPECT_TRUE(store.rename_instance("providers", "a", "a"));
    EXPECT_FALSE(store.rename_instance("providers", "missing", "c"));
    EXPECT_TRUE(mv_formats::toml_table_eq(store.current, before));
    EXPECT_TRUE(store.rename_instance("consumers", "osc", "out"));
    // `fusion` refers to providers, so renaming a consumer leaves it alone even though the text is
    // the same as the consumer's old name.
    EXPECT_EQ(*store.get({"fusion", "eye"})->as_string(), "osc");
    // Moving a table onto itself reports whether the table exists: true for `out`, false for
    // `gone`.
    EXPECT_TRUE(store.move_table("consumers", "out", "out"));
    EXPECT_FALSE(store.move_table("consumers", "gone", "gone"));
}

TEST_F(ConfigStoreTest, RemovedInstanceLeavesTheFileWithItsComments) {
    ConfigStore store = load_text("# top\n\n# the headset\n[providers.omnicept]\nenabled = true\n\n[providers.demo]\n");
    // "# the headset" touches the header below it and goes with that table. "# top" is set off by
    // a blank line, so it belongs to the file and stays.
    store.remove({"providers", "omnicept"});
    ASSERT_TRUE(store.save().ok());
    EXPECT_EQ(read_file(dir / "mirava.toml"), "# top\n\n[providers.demo]\n");
}

TEST_F(ConfigStoreTest, PollSeesOnlyForeignChangesOfTheFileTime) {
    ConfigStore store = load_text("[consumers.vrchat]\nport = 9000\n");
    fs::path path = dir / "mirava.toml";
    store.set({"consumers", "vrchat", "port"}, 9001);
    ASSERT_TRUE(store.save().ok());
    // The save itself moved the file's time. The store has to remember the new time, or it would
    // take its own write for a foreign one.
    auto outcome = store.poll();
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(*outcome, PollOutcome::Unchanged);

    // Another program writes the file; its time moves (either way counts).
    write_file(path, "[consumers.vrchat]\nport = 7000\n");
    // One million seconds after the epoch lies in January 1970, far before the time of the save.
    // The poll must therefore look for a different time and not for a later one.
    set_mtime(path, 1'000'000);
    outcome = store.poll();
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(*outcome, PollOutcome::Reloaded);
    EXPECT_EQ(*store.get({"consumers", "vrchat", "port"})->as_integer(), 7000);
    // `applied` still holds the 9000 from the load: neither the set and save of 9001 nor the
    // reload of 7000 touched it. Saved settings and applied settings are thus tracked separately.
    EXPECT_EQ(*store.applied.at("consumers").as_table()->at("vrchat").as_table()->at("port").as_integer(), 9000)
        << "reload leaves the applied values";
    EXPECT_EQ(*store.poll(), PollOutcome::Unchanged);

    // With an edit pending nothing is read.
    store.set({"consumers", "vrchat", "port"}, 1);
    write_file(path, "[consumers.vrchat]\nport = 5\n");
    set_mtime(path, 2'000'000);
    outcome = store.poll();
    ASSERT_TRUE(outcome.ok());
    // The time on disk has moved again, but reading the file would throw away the unsaved 1. The
    // poll reports the pending edit and leaves the memory alone.
    EXPECT_EQ(*outcome, PollOutcome::EditsPending);
    EXPECT_EQ(*store.get({"consumers", "vrchat", "port"})->as_integer(), 1);

}

TEST_F(ConfigStoreTest, AFileCaughtHalfWrittenIsTakenOnlyOnceItReadsTheSameTwice) {
    ConfigStore store = load_text("[consumers.vrchat]\nport = 9000\n");
    const fs::path path = dir / "mirava.toml";
    // Rewritten in place, not renamed over: the first read sees a half that
    // is valid TOML; the writer finishes while the poll waits.
    write_file(path, "[consumers.vrchat]\nport = 70");
    set_mtime(path, 4'000'000);
    int waits = 0;
    // The poll runs settle_wait between its two reads. The first call plays the writer finishing,
    // and later calls do nothing, so that the following poll reads the same text twice.
    store.settle_wait = [&] {
        if (waits++ > 0) return;
        write_file(path, "[consumers.vrchat]\nport = 7000\n");
        set_mtime(path, 5'000'000);
    };
    // The reads give 70 and then 7000, so nothing is taken. The store must not note the file's
    // time as seen here, or the next poll would skip the finished file.
    EXPECT_EQ(*store.poll(), PollOutcome::Unchanged);
    EXPECT_EQ(*store.get({"consumers", "vrchat", "port"})->as_integer(), 9000) << "the half is never taken";
    EXPECT_EQ(*store.poll(), PollOutcome::Reloaded);
    EXPECT_EQ(*store.get({"consumers", "vrchat", "port"})->as_integer(), 7000);
    // One wait for each of the two polls: the reload needs its own pair of equal reads.
    EXPECT_EQ(waits, 2);
}

TEST_F(ConfigStoreTest, ADeletedFileLeavesTheSettingsInForceWithOneWarning) {
    ConfigStore store = load_text("[consumers.vrchat]\nport = 7000\n");
    const fs::path path = dir / "mirava.toml";
    fs::remove(path);
    auto outcome = store.poll();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(text_of(outcome.error()), path.string() + " was deleted; the settings in force stay until it is back");
    EXPECT_EQ(*store.get({"consumers", "vrchat", "port"})->as_integer(), 7000);
    // Clearing `existed` also means that the next save has no old file to copy.
    EXPECT_FALSE(store.existed) << "a save creates the file again, without a backup of nothing";
    // The store remembers that it has reported the loss, so the warning isn't repeated on each
    // poll while the file is gone.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*store.poll(), PollOutcome::Unchanged) << "said once";

    // Back again: read as any change.
    write_file(path, "[consumers.vrchat]\nport = 7001\n");
    EXPECT_EQ(*store.poll(), PollOutcome::Reloaded);
    EXPECT_EQ(*store.get({"consumers", "vrchat", "port"})->as_integer(), 7001);
    EXPECT_TRUE(store.existed);

    // With an edit pending the edit wins, as for any change on disk.
    store.set({"consumers", "vrchat", "port"}, 1);
    fs::remove(path);
    // A pending edit is checked ahead of the deletion, so this returns a normal outcome where the
    // earlier deletion gave an error.
    EXPECT_EQ(*store.poll(), PollOutcome::EditsPending);
    EXPECT_EQ(*store.get({"consumers", "vrchat", "port"})->as_integer(), 1);
}

TEST_F(ConfigStoreTest, ABrokenFileIsReportedOncePerChange) {
    ConfigStore store = load_text("a = 1\n");
    const fs::path path = dir / "mirava.toml";
    write_file(path, "a = = broken\n");
    set_mtime(path, 3'000'000);
    // The failing file's time is remembered although nothing was loaded from it. That is what
    // keeps the following polls quiet.
    ASSERT_FALSE(store.poll().ok());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*store.poll(), PollOutcome::Unchanged) << "said once";
    EXPECT_EQ(*store.get({"a"})->as_integer(), 1);

    // Broken differently: said again, once.
    write_file(path, "a = [\n");
    // The new time, one second on, is what makes this a new change to report.
    set_mtime(path, 3'000'001);
    ASSERT_FALSE(store.poll().ok());
    EXPECT_EQ(*store.poll(), PollOutcome::Unchanged);

    write_file(path, "a = 2\n");
    set_mtime(path, 3'000'002);
    EXPECT_EQ(*store.poll(), PollOutcome::Reloaded);
    EXPECT_EQ(*store.get({"a"})->as_integer(), 2);
}

// What load makes of whatever lies at the path. The defaults are only for a
// file that is not there; anything else that cannot be read is an error
// naming the path and the reason, and nothing blocks or reads without end.
TEST_F(ConfigStoreTest, LoadTakesTheDefaultsOnlyForAFileThatIsNotThere) {
    const fs::path real = dir / "real.toml";
    write_file(real, "[consumers.vrchat]\nport = 9100\n");
    // An ordinary file used as a folder in the case "plain/mirava.toml". That fails with "Not a
    // directory", which must not be mistaken for a missing file.
    write_file(dir / "plain", "");
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain open here
    // would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.toml");
    fs::create_symlink(real, dir / "link.toml");
    // The link exists but its target doesn't. That counts as a missing file and gives the
    // defaults, unlike the two links below that point at each other.
    fs::create_symlink(dir / "nowhere.toml", dir / "dangling.toml");
    fs::create_symlink(dir / "loop-b.toml", dir / "loop-a.toml");
    fs::create_symlink(dir / "loop-a.toml", dir / "loop-b.toml");
    // Reading this device never reaches an end, and it reports no useful size, so a size check
    // alone would not stop the read.
    fs::create_symlink("/dev/zero", dir / "zero.toml");
    {
        // Past the size cap; sparse, so it costs no disk.
        std::ofstream big(dir / "big.toml", std::ios::binary);
        // Seeking to 16 MiB and writing one byte gives 16777217 bytes, exactly one more than the
        // limit in the expected message.
        big.seekp(16 * 1024 * 1024);
        big.put('\n');
    }
    // An even-length UTF-8 file with a NUL: read as UTF-8, so the parser
    // points at the NUL instead of showing text guessed to be UTF-16.
    write_file(dir / "nul.toml", std::string("a = \"\0\"\n", 8));

    // The pairing store is read by the same rules; what it cannot read is a
    // warning and an empty store, never a hang.
    ::chmod(real.c_str(), 0600);
    ::chmod((dir / "nul.toml").c_str(), 0600);
    // One row for each path, loaded both as a pairing store and as a configuration. Rows that
    // leave out the last members get their defaults: the context "reading" and no pairing warning.
    struct Case {
        const char* name;
        const char* error;  // after "{context} {path}: "; null: loads
        const char* context = "reading";
        const char* pairing = nullptr;  // the pairing store's warning; null: none
    };
    const Case cases[] = {
        {"missing.toml", nullptr},
        {"dangling.toml", nullptr},
        {"link.toml", nullptr},
        {"fifo.toml", "not a regular file", "reading", "can't read {}: not a regular file"},
        {"folder.toml", "not a regular file", "reading", "can't read {}: not a regular file"},
        {"zero.toml", "not a regular file", "reading", "can't read {}: not a regular file"},
        {"big.toml", "file too large (16777217 bytes, at most 16777216)", "reading",
         "can't read {}: file too large (16777217 bytes, at most 1048576)"},
        {"loop-a.toml", "Too many levels of symbolic links (os error 40)", "reading",
         "can't read {}: Too many levels of symbolic links (os error 40)"},
        {"plain/mirava.toml", "Not a directory (os error 20)", "reading",
         "can't read {}: Not a directory (os error 20)"},
        {"nul.toml", "TOML parse error at line 1, column 6", "parsing", "ignoring {}: TOML parse error at line 1"},
    };
    for (const Case& c : cases) {
        const fs::path path = dir / c.name;
        {
            // The capture ends with this block, so it holds what the pairing store logged and
            // nothing from the configuration load below.
            mirava_testing::LogCapture log;
            auto pairing = mv_providers::mvruntime::PairingFile::load(path);
            // The pairing store's load succeeds even where its file is unreadable. The trouble
            // shows only in the log, while the configuration load returns an error for the same
            // path.
            ASSERT_TRUE(pairing.ok()) << c.name;
            EXPECT_TRUE(pairing->headsets.empty()) << c.name;
            if (c.pairing)
                EXPECT_NE(log.text().find("mvruntime: " + fmt::format(fmt::runtime(c.pairing), path.string())),
                          std::string::npos)
                    << c.name << ": " << log.text();
            else
                EXPECT_EQ(log.text(), "") << c.name;
        }
        auto store = ConfigStore::load(path, {});
        if (!c.error) {
            ASSERT_TRUE(store.ok()) << c.name << ": " << text_of(store.error());
            continue;
        }
        ASSERT_FALSE(store.ok()) << c.name;
        // For nul.toml the five characters `a = "` come before the NUL, so the parser has to point
        // at column 6. Only the start is compared, since a parse error goes on with the quoted
        // line.
        EXPECT_EQ(text_of(store.error()).rfind(fmt::format("{} {}: {}", c.context, path.string(), c.error), 0), 0u)
            << c.name << ": " << text_of(store.error());
    }
    // Both give the defaults and say that no file existed. The working link yields the 9100 from
    // its target, so links are followed.
    EXPECT_FALSE(ConfigStore::load(dir / "missing.toml", {})->existed);
    EXPECT_FALSE(ConfigStore::load(dir / "dangling.toml", {})->existed);
    EXPECT_EQ(*ConfigStore::load(dir / "link.toml", {})->get({"consumers", "vrchat", "port"})->as_integer(), 9100);
}

TEST_F(ConfigStoreTest, AFileThatCannotBeReachedIsAnErrorNotTheDefaults) {
    // Root passes permission checks, so the two loads below would succeed and the test would prove
    // nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permission bits say";
    const fs::path locked = dir / "locked.toml";
    write_file(locked, "a = 1\n");
    ::chmod(locked.c_str(), 0);
    // Without its search bit the folder hides whether the file inside exists. The bits are given
    // back at the end so that TearDown can empty the folder.
    fs::create_directory(dir / "shut");
    write_file(dir / "shut" / "mirava.toml", "a = 1\n");
    ::chmod((dir / "shut").c_str(), 0);
    for (const fs::path& path : {locked, dir / "shut" / "mirava.toml"}) {
        auto store = ConfigStore::load(path, {});
        ASSERT_FALSE(store.ok()) << path;
        EXPECT_EQ(text_of(store.error()), "reading " + path.string() + ": Permission denied (os error 13)");
    }
    ::chmod((dir / "shut").c_str(), 0700);
}

TEST_F(ConfigStoreTest, AParseErrorQuotesItsLineWithSecretsMasked) {
    // The stray x after the number makes this very line the faulty one, so the error has to quote
    // a line that holds a pairing code.
    write_file(dir / "mirava.toml", "[providers.x]\npair_code = 98765 x\n");
    auto store = ConfigStore::load(dir / "mirava.toml", {});
    ASSERT_FALSE(store.ok());
    const std::string text = text_of(store.error());
    EXPECT_EQ(text.find("98765"), std::string::npos) << text;
    // The key and the line number stay readable, while everything after the equals sign is
    // replaced by the mask, the stray x included.
    EXPECT_NE(text.find("2 | pair_code = ********\n"), std::string::npos) << text;
}

TEST_F(ConfigStoreTest, AFailedReloadKeepsTheOldContents) {
    ConfigStore store = load_text("a = 1\n");
    write_file(dir / "mirava.toml", "a = = broken\n");
    // The time is set by hand so that the poll is sure to see a change, however soon the write
    // follows the load.
    set_mtime(dir / "mirava.toml", 3'000'000);
    auto outcome = store.poll();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(text_of(outcome.error()).rfind("parsing ", 0), 0u);
    EXPECT_EQ(*store.get({"a"})->as_integer(), 1);
}

TEST_F(ConfigStoreTest, AFailedWriteOrRenameLeavesTheFileAsItWas) {
    std::string original = "a = 1\n";
    ConfigStore store = load_text(original);
    store.set({"a"}, 2);
    // The temporary path is taken by a folder: writing fails.
    fs::create_directories(store.temporary_path() / "x");
    auto saved = store.save();
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(text_of(saved.error()).rfind("writing " + store.temporary_path().string() + ": ", 0), 0u)
        << text_of(saved.error());
    EXPECT_EQ(read_file(dir / "mirava.toml"), original);
    // `file_values` stands for what is on disk, so a failed save must leave it at 1. With 2 in it
    // the edit would look saved.
    EXPECT_EQ(*store.file_values.at("a").as_integer(), 1);
    fs::remove_all(store.temporary_path());

    // The path itself is a folder now: the rename fails and the folder stays.
    ConfigStore fresh = ConfigStore::load(dir / "other.toml", {}).release_value();
    // Made after the load, so the store still takes the path for a missing file. Writing the
    // temporary file works this time, and the rename onto a directory is the step that fails.
    fs::create_directories(dir / "other.toml" / "keep");
    saved = fresh.save();
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(text_of(saved.error()).rfind("replacing " + (dir / "other.toml").string() + ": ", 0), 0u)
        << text_of(saved.error());
    EXPECT_TRUE(fs::exists(dir / "other.toml" / "keep"));
    // Nothing was put at the path, so the store must not claim a file of its own there.
    EXPECT_FALSE(fresh.existed);
}

TEST_F(ConfigStoreTest, ErasingAKeyAndAddingASubTableKeepsEveryKeyInItsTable) {
    ConfigStore store = load_text(
        "[providers.vive]\n"
        "type = \"vive\"\n"
        "# The lip model to load.\n"
        "\n"
        "model = \"old.onnx\"\n"
        "eye_smoothing = 0.5\n"
        "enabled = true\n");
    // In TOML a key belongs to the last header above it. If [providers.vive.lip] were put where
    // `model` stood, `eye_smoothing` and `enabled` below it would silently move into `lip`.
    store.remove({"providers", "vive", "model"});
    store.set({"providers", "vive", "lip", "model"}, "new.onnx");
    store.set({"providers", "vive", "zoom"}, 2);
    auto saved = store.save();
    ASSERT_TRUE(saved.ok()) << text_of(saved.error());
    auto back = mv_formats::parse_toml_value(read_file(dir / "mirava.toml"));
    ASSERT_TRUE(back.ok());
    // Comparing whole tables catches a key that landed in the wrong table, which a check of the
    // text for its name would miss.
    EXPECT_TRUE(mv_formats::toml_table_eq(*back, store.current)) << read_file(dir / "mirava.toml");
    const TomlTable& vive = *back->at("providers").as_table()->at("vive").as_table();
    EXPECT_EQ(vive.count("eye_smoothing"), 1u);
    EXPECT_EQ(vive.count("enabled"), 1u);
    EXPECT_EQ(vive.count("zoom"), 1u);
}

TEST_F(ConfigStoreTest, RenamingTheOnlyProviderKeepsItsPlaceInTheFile) {
    ConfigStore store = load_text("[fusion]\neye = \"demo\"\n\n[providers.demo]\nrate = 30\n");
    // The header is renamed where it stands, so `rate` keeps its line. The type that the old name
    // implied is added after the keys already there.
    ASSERT_TRUE(store.rename_instance("providers", "demo", "x"));
    ASSERT_TRUE(store.save().ok());
    EXPECT_EQ(read_file(dir / "mirava.toml"),
              "[fusion]\neye = \"x\"\n\n[providers.x]\nrate = 30\ntype = \"demo\"\n");
}

// Removing the last table of a family leaves nothing behind and moves
// nothing: no parent header that the file did not have, nothing above its
// opening comment, and a header the user wrote stays where it was.
TEST_F(ConfigStoreTest, RemovingTheLastTableOfAFamilyLeavesNoHeaderBehind) {
    // `before` and `after` are whole files, compared byte for byte, so a stray blank line fails a
    // case as surely as a wrong key does.
    struct Case {
        const char* what;
        const char* before;
        KeyPath removed;
        const char* after;
    };
    const Case cases[] = {
        {"the only rule, below an opening comment",
         "# my settings\n[fusion]\neye = \"auto\"\n\n[adjustments.jaw]\ntargets = [\"JawOpen\"]\n",
         {"adjustments", "jaw"}, "# my settings\n[fusion]\neye = \"auto\"\n"},
        {"the only provider", "[fusion]\neye = \"auto\"\n\n[providers.demo]\ntype = \"demo\"\n\n[consumers.console]\n",
         {"providers", "demo"}, "[fusion]\neye = \"auto\"\n\n[consumers.console]\n"},
        {"a parent header the user wrote", "[providers] # inputs\n\n[providers.demo]\ntype = \"demo\"\n",
         {"providers", "demo"}, "[providers] # inputs\n"},
        {"the last key of a dotted table", "[providers.vive]\nlip.model = \"m\"\nrate = 1\n",
         {"providers", "vive", "lip", "model"}, "[providers.vive]\nrate = 1\n"},
    };
    for (const Case& c : cases) {
        // Adds the case's description to any failure below, since the cases share the same lines.
        SCOPED_TRACE(c.what);
        ConfigStore store = load_text(c.before);
        // In the dotted case, removing `lip.model` empties `lip`. The saved text shows no trace of
        // it, neither as a header nor as an empty inline table.
        store.remove(c.removed);
        ASSERT_TRUE(store.save().ok());
        EXPECT_EQ(read_file(dir / "mirava.toml"), c.after);
    }

    // The next rule goes below everything, not to the top.
    ConfigStore store = load_text(cases[0].before);
    store.remove({"adjustments", "jaw"});
    ASSERT_TRUE(store.save().ok());
    // This comes after a save that took the last adjustments table out of the file, so no old
    // place is left to guide the new one. The value is written as 1.0 and stays a float.
    store.set({"adjustments", "adjustment", "multiplier"}, 1.0);
    ASSERT_TRUE(store.save().ok());
    EXPECT_EQ(read_file(dir / "mirava.toml"),
              "# my settings\n[fusion]\neye = \"auto\"\n\n[adjustments.adjustment]\nmultiplier = 1.0\n");
}

TEST_F(ConfigStoreTest, AValueThatCannotBeWrittenFailsTheSaveAndIsNotCountedAsSaved) {
    const std::string original = "[consumers.vrchat]\nhost = \"127.0.0.1\"\n";
    ConfigStore store = load_text(original);
    // 0xC3 opens a two-byte UTF-8 sequence, but "(" is no continuation byte. set takes the text
    // without complaint, and the save is where it is refused.
    store.set({"consumers", "vrchat", "host"}, std::string("\xC3("));
    auto saved = store.save();
    ASSERT_FALSE(saved.ok());
    // The error names the full key path, so the value can be found without searching the whole
    // configuration.
    EXPECT_EQ(text_of(saved.error()), "updating the layout of " + (dir / "mirava.toml").string() +
                                          ": the text at consumers.vrchat.host is not valid UTF-8");
    EXPECT_EQ(read_file(dir / "mirava.toml"), original);
    // The two tables still differ, which marks the edit as unsaved.
    EXPECT_FALSE(mv_formats::toml_table_eq(store.file_values, store.current));
    // Once the value is mended the save goes through.
    store.set({"consumers", "vrchat", "host"}, "127.0.0.2");
    ASSERT_TRUE(store.save().ok());
    EXPECT_EQ(read_file(dir / "mirava.toml"), "[consumers.vrchat]\nhost = \"127.0.0.2\"\n");
}

TEST_F(ConfigStoreTest, ASaveWhoseTextWouldReadBackOtherwiseFailsAndLeavesEverything) {
    const std::string original = "a = 1 # one\n";
    ConfigStore store = load_text(original);
    // "Z" with a nonzero offset: the writer's text reads back as another value.
    mv_formats::TomlDatetime odd;
    odd.date = mv_formats::TomlDate{2024, 1, 2};
    odd.time = mv_formats::TomlTime{3, 4, 5, 0};
    odd.offset = mv_formats::TomlOffset{true, 30};
    // `t` is well formed as a table entry and also has a valid text. Only reading that text back
    // shows that it stands for a different value.
    store.set({"t"}, odd);
    auto saved = store.save();
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(text_of(saved.error()), "updating the layout of " + (dir / "mirava.toml").string() +
                                          ": the edited text would not read back as the settings held; "
                                          "the file is left as it is");
    EXPECT_EQ(read_file(dir / "mirava.toml"), original);
    // The edited layout is dropped along with the failed save. If it were kept, the next save
    // would start from text that holds the refused value.
    EXPECT_EQ(store.document.render(), original);
    // The check comes before the backup is made, so a refused save doesn't use up the one backup
    // of the run.
    EXPECT_FALSE(store.backed_up);

    store.remove({"t"});
    store.set({"a"}, 2);
    ASSERT_TRUE(store.save().ok());
    EXPECT_EQ(read_file(dir / "mirava.toml"), "a = 2 # one\n");
}

TEST_F(ConfigStoreTest, AUtf8ByteOrderMarkIsKept) {
    // The literal is split because a hex escape takes as many hex digits as follow: without the
    // break, the "a" of the key would become part of \xBF.
    ConfigStore store = load_text("\xEF\xBB\xBF" "a = 1 # one\n");
    store.set({"a"}, 2);
    ASSERT_TRUE(store.save().ok());
    EXPECT_EQ(read_file(dir / "mirava.toml"), "\xEF\xBB\xBF" "a = 2 # one\n");
    // Saving again must neither double the mark nor drop it.
    ASSERT_TRUE(store.save().ok());
    EXPECT_EQ(read_file(dir / "mirava.toml"), "\xEF\xBB\xBF" "a = 2 # one\n");
}

TEST_F(ConfigStoreTest, AFileStartingWithTwoByteOrderMarksIsRefusedAndSaysSo) {
    // One mark is accepted, as the test above shows. A second one is invisible in most editors, so
    // the message names it outright.
    write_file(dir / "mirava.toml", "\xEF\xBB\xBF\xEF\xBB\xBF" "a = 1\n");
    auto store = ConfigStore::load(dir / "mirava.toml", {});
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(text_of(store.error()), "parsing " + (dir / "mirava.toml").string() +
                                          ": the file starts with two byte-order marks (U+FEFF); remove one");
}

// Symlinks at the file and at its sibling names: a save replaces the file a
// link points to, and never writes through a link at `.tmp` or `.bak`.
TEST_F(ConfigStoreTest, SymlinksAreFollowedOnlyToTheFileItself) {
    struct Case {
        const char* what;
        bool config_is_link;       // mirava.toml -> real/target.toml
        const char* planted;       // a symlink at this name inside the target's folder, to victim.txt
    };
    const Case cases[] = {
        {"linked file", true, nullptr},
        {"backup name is a link", false, "mirava.toml.bak"},
        {"temporary name is a link", false, "mirava.toml.tmp"},
        {"linked file, its backup name a link", true, "target.toml.bak"},
        {"linked file, its temporary name a link", true, "target.toml.tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty folder, so a link or backup from the case before can't
        // affect it. create_directories brings back `dir` itself along with `real`.
        fs::remove_all(dir);
        fs::create_directories(dir / "real");
        const fs::path config = dir / "mirava.toml";
        // `file` is where the content really lives: the link's target or the configuration path
        // itself. Siblings are expected next to it, not next to the link.
        const fs::path file = c.config_is_link ? dir / "real" / "target.toml" : config;
        write_file(file, "a = 1\n");
        ::chmod(file.c_str(), 0640);
        // A relative target is resolved from the link's own folder, so this leads to
        // real/target.toml under `dir`.
        if (c.config_is_link) fs::create_symlink("real/target.toml", config);
        // Its content and its 0644 mode are checked after each save. A write through a planted
        // link would change the text, and a chmod through it the mode.
        const fs::path victim = dir / "victim.txt";
        write_file(victim, "precious\n");
        ::chmod(victim.c_str(), 0644);
        if (c.planted) fs::create_symlink(victim, file.parent_path() / c.planted);

        auto store = ConfigStore::load(config, {});
        ASSERT_TRUE(store.ok());
        store->set({"a"}, 2);
        auto saved = store->save();
        ASSERT_TRUE(saved.ok()) << text_of(saved.error());

        // Renaming the temporary file onto the link itself would turn the link into a regular file
        // and leave the target with its old content.
        EXPECT_EQ(fs::is_symlink(config), c.config_is_link);
        EXPECT_EQ(read_file(file), "a = 2\n");
        EXPECT_EQ(mode_of(file), 0640u);
        EXPECT_EQ(read_file(victim), "precious\n");
        EXPECT_EQ(mode_of(victim), 0644u);
        const fs::path backup = file.parent_path() / (file.stem().string() + ".toml.bak");
        // A link planted at the backup name is replaced by a regular file holding the old text.
        // Copying through it would have overwritten the victim.
        EXPECT_FALSE(fs::is_symlink(backup));
        EXPECT_EQ(read_file(backup), "a = 1\n");
        EXPECT_EQ(store->backup_path(), backup);
        // symlink_status looks at the name itself without following it, so even a leftover link
        // that leads nowhere would be found.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file.parent_path() / (file.stem().string() + ".toml.tmp"))));

        // The pairing store is saved the same way, always private.
        const mv_providers::mvruntime::PairingFile pairing{"0123456789abcdef", {}};
        // The pairing store replaces the configuration's content at the same path, link included.
        // The mode drops from 0640 to 0600, so here the old bits are not carried over.
        ASSERT_TRUE(pairing.save(config).ok());
        EXPECT_EQ(fs::is_symlink(config), c.config_is_link);
        EXPECT_NE(read_file(file).find("pc_id = \"0123456789abcdef\"\n"), std::string::npos);
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(read_file(victim), "precious\n");
        EXPECT_EQ(mode_of(victim), 0644u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(file.parent_path() / (file.stem().string() + ".toml.tmp"))));
    }
}

TEST_F(ConfigStoreTest, ARelativeConfigNameWithAnotherExtensionGetsTomlSiblings) {
    fs::path path = dir / "sub" / "my.cfg";
    fs::create_directories(path.parent_path());
    write_file(path, "a = 1\n");
    ConfigStore store = ConfigStore::load(path, {}).release_value();
    // The siblings are built from the name without its extension: my.cfg gives my.toml.bak and
    // my.toml.tmp, in the file's own folder.
    EXPECT_EQ(store.backup_path(), dir / "sub" / "my.toml.bak");
    EXPECT_EQ(store.temporary_path(), dir / "sub" / "my.toml.tmp");
    store.set({"a"}, 2);
    ASSERT_TRUE(store.save().ok());
    EXPECT_EQ(read_file(dir / "sub" / "my.toml.bak"), "a = 1\n");
    EXPECT_EQ(read_file(path), "a = 2\n");
    // Only `path` is set, because the backup name is derived from it alone. A name without an
    // extension is used whole.
    ConfigStore bare;
    bare.path = dir / "noext";
    EXPECT_EQ(bare.backup_path(), dir / "noext.toml.bak");
}

TEST_F(ConfigStoreTest, RunTimeOverridesReachTheConfigurationButNeverTheFile) {
    ConfigStore store = load_text("[consumers.vrchat]\nport = 9000\n");
    store.set_override({"consumers", "vrchat", "port"}, 9100);
    // The value is stored as TOML text, so its inner quotes are escaped and the entry can be
    // parsed like one given as text.
    store.set_override({"providers", "hmd", "pair_code"}, "12 \"34\"");
    // A second override of the same path removes the first and goes to the end. The list therefore
    // holds the pair code first and then a single port entry with 9200.
    store.set_override({"consumers", "vrchat", "port"}, 9200);
    EXPECT_EQ(store.overrides.entries,
              (std::vector<std::string>{"providers.hmd.pair_code=\"12 \\\"34\\\"\"", "consumers.vrchat.port=9200"}));
    // The registry is held by `registry_ptr`, which has to stay alive as long as the reference
    // below is used.
    auto registry_ptr = mv_runtime::build_module_registry();
    const mv_core::ModuleRegistry& registry = *registry_ptr;
    auto config = store.current_config(registry);
    ASSERT_TRUE(config.ok()) << text_of(config.error());
    ASSERT_EQ(config->consumers.count("vrchat"), 1u);
    // The override wins over the 9000 in the file. The save that follows must still write nothing
    // of it, since overrides are kept apart from the settings.
    EXPECT_EQ(*config->consumers.at("vrchat").settings.at("port").as_integer(), 9200);
    ASSERT_TRUE(store.save().ok());
    EXPECT_EQ(read_file(dir / "mirava.toml"), "[consumers.vrchat]\nport = 9000\n");

    // An entry without an equals sign can't be split into path and value. It makes the whole
    // configuration fail and is not skipped.
    store.overrides.entries.push_back("nonsense");
    EXPECT_FALSE(store.current_config(registry).ok());
}

}  // namespace
