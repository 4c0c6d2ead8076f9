// test-labels: unit tsan
#include "mv_base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirava_testing/support.hpp"

namespace mv_base::log {
namespace {

using mirava_testing::read_file;

using ::testing::HasSubstr;
using ::testing::Not;

// One row of the filter table: the directive string to parse, the target and level of a record,
// and whether that record gets through.
struct FilterCase {
    const char* directives;
    const char* target;
    Level level;
    bool enabled;
};

// Each row parses its own filter, so no row can affect another. Prefixes match by whole "::"
// segments: under "warn,mirava::runtime=debug" the target mirava::runtime::x takes debug, while
// mirava::runtimex falls back to the warn base, and so does the shorter mirava.
TEST(LogFilter, DecidesByLongestTargetPrefix) {
    // Off works as a threshold, not as a level a record can have, so a record at Off stays
    // disabled even under "trace". A skipped directive leaves the base alone: "mirava=loud" still
    // means info, so Debug is off.
    const FilterCase cases[] = {
        {"info", "mirava", Level::Info, true},
        {"info", "mirava", Level::Debug, false},
        {"", "mirava::runtime", Level::Info, true},
        {"", "mirava::runtime", Level::Debug, false},
        {"warn,mirava::runtime=debug", "mirava::runtime", Level::Debug, true},
        {"warn,mirava::runtime=debug", "mirava::runtime", Level::Trace, false},
        {"warn,mirava::runtime=debug", "mirava::store", Level::Info, false},
        {"warn,mirava::runtime=debug", "mirava::store", Level::Warn, true},
        {"warn,mirava::runtime=debug", "mirava::runtime::x", Level::Debug, true},
        {"warn,mirava::runtime=debug", "mirava::runtimex", Level::Debug, false},
        {"warn,mirava::runtime=debug", "mirava", Level::Info, false},
        // the longest prefix wins whatever the order of the directives
        {"mirava::timing::win=off,mirava=trace", "mirava::timing::win", Level::Error, false},
        {"mirava=trace,mirava::timing::win=off", "mirava::timing", Level::Trace, true},
        {"mirava=trace,mirava::timing::win=off", "mirava::timing::win", Level::Error, false},
        // without a bare level the base stays info
        {"mirava::runtime=debug", "mv_core::fusion", Level::Info, true},
        {"mirava::runtime=debug", "mv_core::fusion", Level::Debug, false},
        // a target alone means every level
        {"mv_core::fusion", "mv_core::fusion", Level::Trace, true},
        // later directives for one target replace earlier ones; so does a later base
        {"mirava=debug,mirava=error", "mirava", Level::Warn, false},
        {"debug,off", "mirava", Level::Error, false},
        // levels in any case, "warning" as warn, blanks around pieces
        {" WARN , mirava::store = Debug ", "mirava::store", Level::Debug, true},
        {"warning", "mirava", Level::Warn, true},
        {"warning", "mirava", Level::Info, false},
        {"off", "mirava", Level::Error, false},
        {"trace", "mirava", Level::Off, false},
        // bad directives are skipped, the good ones around them hold
        {"debug,mirava=loud", "mirava", Level::Debug, true},
        {"mirava=loud", "mirava", Level::Debug, false},
        {"=debug,error", "mirava", Level::Warn, false},
        {"mirava:runtime=trace", "mirava:runtime", Level::Trace, false},
        {"a=b=c", "a", Level::Debug, false},
    };
    for (const auto& c : cases) {
        const Filter f = Filter::parse(c.directives);
        EXPECT_EQ(f.enabled(c.target, c.level), c.enabled)
            << "directives '" << c.directives << "', target " << c.target << ", level " << int(c.level);
    }
}

TEST(LogFilter, BadDirectivesGiveOneNoteEach) {
    // The string splits at commas into eight pieces. The empty one is passed over without a note
    // and good=debug is accepted, which leaves six notes in the order of the pieces.
    std::vector<std::string> notes;
    const Filter f = Filter::parse("mirava=loud,,=debug,::x,a::,good=debug,x y,\xff", &notes);
    // This has to be an ASSERT, because the lines below index up to notes[5].
    ASSERT_EQ(notes.size(), 6u);
    EXPECT_EQ(notes[0], "ignoring log directive 'mirava=loud': 'loud' is not a level "
                        "(off, error, warn, info, debug, trace)");
    EXPECT_EQ(notes[1], "ignoring log directive '=debug': '' is not a target name");
    EXPECT_EQ(notes[2], "ignoring log directive '::x': not a level or a target name");
    // The byte FF is not valid UTF-8, so the note shows U+FFFD (EF BF BD) in its place and stays
    // printable text.
    EXPECT_EQ(notes[5], "ignoring log directive '\xEF\xBF\xBD': not a level or a target name");
    ASSERT_EQ(f.directives().size(), 1u);
    EXPECT_EQ(f.directives()[0].target, "good");
    // With no bare level the base is info, so the Debug found here comes from good=debug.
    EXPECT_EQ(f.max_level(), Level::Debug);
}

// Words are matched in any case. An unknown word or an empty value falls back to Auto and is not
// an error.
TEST(LogFilter, ColorStyleValues) {
    EXPECT_EQ(parse_color_style("always"), ColorStyle::Always);
    EXPECT_EQ(parse_color_style("NEVER"), ColorStyle::Never);
    EXPECT_EQ(parse_color_style("auto"), ColorStyle::Auto);
    EXPECT_EQ(parse_color_style("yes"), ColorStyle::Auto);
    EXPECT_EQ(parse_color_style(""), ColorStyle::Auto);
}

// Only the folder of the configuration path counts, and its file name is replaced. A bare name
// such as custom.toml therefore gives a log path relative to the working directory.
TEST(LogFilter, LogFileLiesNextToTheConfiguration) {
    EXPECT_EQ(log_file_path("/a/b/mirava.toml"), std::filesystem::path("/a/b/mirava.log"));
    EXPECT_EQ(log_file_path("custom.toml"), std::filesystem::path("mirava.log"));
}

// "2025-01-02T03:04:05.678" followed by `rest`.
bool stamped(std::string_view line, std::string_view rest) {
    // A 'd' stands for one digit and any other character must match itself. The stamp is 23 bytes
    // long, the offset used again in the thread test below.
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddd";
    // Comparing lengths first keeps line[i] and substr() within bounds, and also rejects a line
    // with extra text at its end.
    if (line.size() != shape.size() + rest.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        // isdigit() is undefined for negative values, which a plain char may hold for bytes above
        // 7F, hence the cast.
        const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        if (!ok) return false;
    }
    return line.substr(shape.size()) == rest;
}

// getline() drops the newline and gives no empty entry after a final one: "a\nb\n" yields two
// lines. A blank line in the middle would be counted.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}


// Sends fd 2 into a pipe for the life of the object.
class StderrCapture {
public:
    // Text already buffered is flushed first so that it does not land in the pipe. The spare write
    // end is closed after dup2(), which leaves fd 2 as this process's only writer. Nothing reads
    // before finish(), so captured output must fit in the pipe's buffer or the writing thread
    // blocks.
    StderrCapture() {
        std::fflush(stderr);
        EXPECT_EQ(::pipe(m_pipe), 0);
        m_saved = ::dup(2);
        ::dup2(m_pipe[1], 2);
        ::close(m_pipe[1]);
    }
    // Brings standard error back even when a failed ASSERT leaves the test before finish() is
    // reached.
    ~StderrCapture() { restore(); }
    // restore() must come first: it closes the last write end, and only then can read() return 0
    // and end the loop. Reading earlier would wait forever.
    std::string finish() {
        restore();
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(m_pipe[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    void restore() {
        // Makes a second call do nothing, since the destructor runs restore() again after
        // finish().
        if (m_saved < 0) return;
        // Flushed while fd 2 still leads to the pipe, so buffered output belongs to the capture.
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
    }
    int m_pipe[2] = {-1, -1};
    int m_saved = -1;
};

// Gives each test a fresh folder under /tmp. The logger that init() sets up is shared by the whole
// process, so a test must leave it in a neutral state for the next one.
class LogOutput : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() overwrites the six X characters in place, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/mirava-log-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        // Default settings move the logger off the file in this folder before the folder is
        // deleted.
        init(Settings{});
        std::filesystem::remove_all(m_dir);
    }
    // has_console = false is what directs records to a file, and that file is mirava.log in the
    // folder of config_file. No mirava.toml has to exist there.
    Settings file_settings(std::string filter = "info") {
        Settings s;
        s.filter = std::move(filter);
        s.has_console = false;
        s.config_file = m_dir / "mirava.toml";
        return s;
    }
    std::filesystem::path m_dir;
};

TEST_F(LogOutput, WithoutConsoleRecordsGoToTruncatedLogFile) {
    const auto log_path = m_dir / "mirava.log";
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before init() opens the file.
    std::ofstream(log_path) << "old content of an earlier run\n";

    ASSERT_EQ(init(file_settings("warn,mirava::runtime=debug")), Output::File);
    // The base for mirava::store is warn, so this record is dropped, while the debug record below
    // passes through the directive for mirava::runtime.
    info("mirava::store", "hidden {}", 1);
    debug("mirava::runtime", "shown {}", 2);
    // Whatever a caller forgot to escape is escaped here, line by line.
    warn("mirava", "first line \x1b[2J\xc2\x9b\nsecond\r line\n");
    EXPECT_TRUE(enabled("mirava::runtime::plan", Level::Debug));
    EXPECT_FALSE(enabled("mirava::runtimex", Level::Debug));

    // The file is read while the logger still has it in use, so records must have reached it by
    // the time the logging calls return.
    const std::string text = read_file(log_path);
    EXPECT_THAT(text, Not(HasSubstr("old content")));
    EXPECT_THAT(text, Not(HasSubstr("hidden")));
    EXPECT_EQ(text.back(), '\n');
    const auto lines = lines_of(text);
    // Two records give three lines: the warning contains an inner newline, and its final newline
    // adds no empty line.
    ASSERT_EQ(lines.size(), 3u) << text;
    // Levels are right-aligned to five characters, hence one blank before DEBUG and two before
    // WARN.
    EXPECT_TRUE(stamped(lines[0], " DEBUG mirava::runtime: shown 2")) << lines[0];
    EXPECT_TRUE(stamped(lines[1], "  WARN mirava: first line \\x1b[2J\\u{9b}")) << lines[1];
    // A continuation line has no stamp, only an indent of four blanks, which tells it apart from a
    // new record.
    EXPECT_EQ(lines[2], "    second\\x0d line");
}

// init() neither creates the missing folder nor mentions the log file it could not open. Its
// return value is how the caller learns of the fallback.
TEST_F(LogOutput, UnopenableLogFileFallsBackToStderrSilently) {
    Settings s = file_settings();
    s.config_file = m_dir / "missing" / "mirava.toml";
    StderrCapture cap;
    EXPECT_EQ(init(s), Output::Stderr);
    info("mirava", "still here");
    const std::string err = cap.finish();
    EXPECT_THAT(err, HasSubstr("mirava: still here"));
    EXPECT_THAT(err, Not(HasSubstr("mirava.log")));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "missing"));
}

TEST_F(LogOutput, TheLogFileIsPrivateAndNeverReachedThroughALink) {
    const auto log_path = m_dir / "mirava.log";
    ASSERT_EQ(init(file_settings()), Output::File);
    struct stat st {};
    ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
    // The mask 07777 also covers the set-id and sticky bits, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // An older log that others could read becomes private.
    init(Settings{});
    ::chmod(log_path.c_str(), 0644);
    // The mode passed to open() applies only to a file being created, so an existing log needs its
    // permissions changed explicitly.
    ASSERT_EQ(init(file_settings()), Output::File);
    ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A link or a FIFO at the log's name: records go to standard error, and
    // the file the link points at keeps its content and its mode.
    init(Settings{});
    const auto victim = m_dir / "victim";
    std::ofstream(victim) << "precious\n";
    ::chmod(victim.c_str(), 0644);
    // create_symlink() fails if the name is taken, so the real log goes first.
    std::filesystem::remove(log_path);
    std::filesystem::create_symlink(victim, log_path);
    {
        StderrCapture cap;
        EXPECT_EQ(init(file_settings()), Output::Stderr);
        info("mirava", "not through the link");
        EXPECT_THAT(cap.finish(), HasSubstr("not through the link"));
    }
    EXPECT_EQ(read_file(victim), "precious\n");
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    // The mode was 0644 before, so this shows that tightening the log's permissions did not reach
    // through the link.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    init(Settings{});
    std::filesystem::remove(log_path);
    // Opening a FIFO for writing normally waits for a reader. Without blocking, the open fails at
    // once, and that leads to the fallback.
    ASSERT_EQ(::mkfifo(log_path.c_str(), 0600), 0);
    StderrCapture cap;
    EXPECT_EQ(init(file_settings()), Output::Stderr) << "no reader: the open neither blocks nor succeeds";
    cap.finish();
}

// With a console, config_file is set but unused for output: the old log is neither truncated nor
// appended to.
TEST_F(LogOutput, ConsoleRunLeavesAnOlderLogFileAlone) {
    std::ofstream(m_dir / "mirava.log") << "kept\n";
    Settings s = file_settings();
    s.has_console = true;
    StderrCapture cap;
    EXPECT_EQ(init(s), Output::Stderr);
    info("mirava", "to stderr");
    EXPECT_THAT(cap.finish(), HasSubstr("to stderr"));
    EXPECT_EQ(read_file(m_dir / "mirava.log"), "kept\n");
}

TEST_F(LogOutput, ColourStyleDecidesAnsiCodesInAPipe) {
    const std::pair<ColorStyle, bool> cases[] = {
        {ColorStyle::Always, true}, {ColorStyle::Never, false}, {ColorStyle::Auto, false}};
    for (const auto& [style, coloured] : cases) {
        Settings s;
        s.style = style;
        // The capture starts before init(), so fd 2 is already a pipe and not a terminal when Auto
        // is decided.
        StderrCapture cap;
        init(s);
        error("mirava", "boom");
        const std::string err = cap.finish();
        // Must hold for the coloured case too, so no colour code may come between the target and
        // the message.
        EXPECT_THAT(err, HasSubstr("mirava: boom"));
        EXPECT_EQ(err.find("\x1b[") != std::string::npos, coloured) << err;
    }
}

TEST_F(LogOutput, BadDirectivesAreNotedNotFatal) {
    ASSERT_EQ(init(file_settings("nonsense=loud,error")), Output::File);
    const std::string text = read_file(m_dir / "mirava.log");
    // The note is a WARN, yet the remaining directive sets the base to error. It is written all
    // the same, so notes about directives bypass the filter.
    EXPECT_THAT(text, HasSubstr("WARN mv_base::log: ignoring log directive 'nonsense=loud'"));
    EXPECT_FALSE(enabled("mirava", Level::Warn));
}

// A colour style that means nothing is said once, like a bad directive;
// the words the variable takes are not.
TEST_F(LogOutput, AnUnknownColourStyleIsNoted) {
    const std::pair<const char*, bool> cases[] = {{"yes", true}, {"Always", false}, {"auto", false}, {"", false}};
    for (const auto& [value, noted] : cases) {
        ::setenv(kStyleVariable, value, 1);
        // The variable matters only during this call, so it can be unset before init() runs.
        Settings s = settings_from_env(false, m_dir / "mirava.toml");
        ::unsetenv(kStyleVariable);
        ASSERT_EQ(init(s), Output::File);
        // Each init() truncates the log, so the note from the "yes" row cannot show up in the rows
        // after it.
        const std::string text = read_file(m_dir / "mirava.log");
        EXPECT_EQ(text.find(fmt::format("WARN mv_base::log: ignoring MIRAVA_LOG_STYLE='{}': not always, never or "
                                        "auto; colour stays automatic\n",
                                        value)) != std::string::npos,
                  noted)
            << value << ": " << text;
        // Broader than the check above: it also catches a note about the variable in some other
        // wording.
        EXPECT_EQ(text.find("MIRAVA_LOG_STYLE") != std::string::npos, noted) << value;
    }
}

TEST_F(LogOutput, RecordsFromManyThreadsStayWhole) {
    ASSERT_EQ(init(file_settings()), Output::File);
    constexpr int kThreads = 8, kRecords = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // The hundred trailing x characters make the records longer, so a record torn or mixed
            // with another would show in its line.
            for (int i = 0; i < kRecords; ++i) info("mirava::runtime", "thread {} record {} {}", t, i, std::string(100, 'x'));
        });
    // All writers must be done before the file is read and counted.
    for (auto& th : threads) th.join();

    const auto lines = lines_of(read_file(m_dir / "mirava.log"));
    ASSERT_EQ(lines.size(), size_t{kThreads} * kRecords);
    std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kRecords));
    for (const auto& line : lines) {
        int t = -1, i = -1;
        // Ensures that there is text behind the 23-byte stamp before sscanf() is pointed at it.
        ASSERT_GT(line.size(), 23u) << line;
        // A blank in a sscanf() format matches any run of white space, so this only extracts the
        // two numbers. The exact comparison is left to stamped() below.
        ASSERT_EQ(std::sscanf(line.c_str() + 23, "  INFO mirava::runtime: thread %d record %d", &t, &i), 2) << line;
        // The numbers come from the file, so they are checked before they index seen.
        ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kRecords) << line;
        ASSERT_TRUE(stamped(line, fmt::format("  INFO mirava::runtime: thread {} record {} {}", t, i, std::string(100, 'x'))))
            << line;
        seen[t][i] = true;
    }
    // There are exactly 8 * 200 = 1600 lines, so if each pair was seen at least once, none can
    // occur twice.
    for (const auto& per_thread : seen) EXPECT_EQ(std::count(per_thread.begin(), per_thread.end(), false), 0);
}

TEST_F(LogOutput, EscapedExceptionIsLoggedForTheThread) {
    ASSERT_EQ(init(file_settings()), Output::File);
    std::thread([] {
        try {
            throw std::runtime_error("device vanished");
        } catch (...) {
            // current_exception() gives the exception only inside the handler, so the call belongs
            // in the catch block.
            log_escaped_exception("provider:demo", std::current_exception());
        }
    }).join();
    EXPECT_THAT(read_file(m_dir / "mirava.log"),
                HasSubstr("ERROR mirava: thread 'provider:demo' ended by an uncaught exception: device vanished"));
    // An int carries no what(), so a fixed phrase stands in for the message.
    EXPECT_EQ(describe_exception(std::make_exception_ptr(42)), "an exception that is not a std::exception");
}

#if !defined(__SANITIZE_THREAD__)
TEST_F(LogOutput, TerminateLogsIntoTheFileThenRunsThePreviousHandler) {
    // Forked without re-running the fixture, so the child writes into this folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    const Settings s = file_settings();
    // The statement runs in the forked child, so the parent's logger stays as it was. The expected
    // text is what the standard library's own terminate handler prints, which shows that it still
    // ran after the logging one.
    EXPECT_DEATH(
        {
            init(s);
            std::thread([] {
                // The record names the thread by its OS name, so the name must be set before the
                // throw.
                pthread_setname_np(pthread_self(), "worker");
                throw std::logic_error("escaped");
            }).join();
        },
        "terminate called after throwing an instance of 'std::logic_error'");
    // The child shares the file system with the parent, so its last record can be read here after
    // its death.
    EXPECT_THAT(read_file(m_dir / "mirava.log"),
                HasSubstr("ERROR mirava: thread 'worker' ended the program with an uncaught exception: escaped"));
}
#endif

}  // namespace
}  // namespace mv_base::log
