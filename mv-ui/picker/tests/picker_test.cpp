// test-labels: unit tsan
// Reading answers (file:// URIs, zenity's output), zenity through a fake on
// the PATH, the scripted fake on the executors, and no chooser at all.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mv_ui/picker.hpp"

namespace mv_ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A row with a path must decode to exactly that path; a row with a null path must be refused with
// an error containing the given text. The error is matched in part, so the wording around it may
// change.
TEST(FileUri, DecodesLocalUrisAndRefusesTheRestNamingThem) {
    struct Case {
        const char* uri;
        const char* path;   // expected path, or null for an error
        const char* error;  // a part of the error text
    };
    // In the accepted rows the two bytes %C3%A9 become the one UTF-8 letter é, a plus sign stays a
    // plus sign, hex digits count in either case, and so does the scheme. The host may be empty or
    // localhost, and is no part of the path.
    const Case cases[] = {
        {"file:///home/user/My%20Files/Caf%C3%A9%20menu.txt", "/home/user/My Files/Café menu.txt", nullptr},
        {"file://localhost/tmp/a+b%2fc", "/tmp/a+b/c", nullptr},
        {"FILE:///tmp/%e2%82%AC", "/tmp/€", nullptr},
        {"file:///", "/", nullptr},
        {"https://example.org/a", nullptr, "\"https://example.org/a\", which is not a file:// URI"},
        {"file://server/share/a", nullptr, "which names no local file"},
        {"file://", nullptr, "which names no local file"},
        {"file:///tmp/a%00b", nullptr, "\"file:///tmp/a%00b\", which decodes to a path holding a NUL byte"},
        {"file:///tmp/50%", nullptr, "broken % escape"},
        {"file:///tmp/%zz", nullptr, "broken % escape"},
        {"", nullptr, "not a file:// URI"},
    };
    for (const Case& c : cases) {
        auto r = file_uri_to_path(c.uri);
        // Each row fills exactly one of the two pointers: a row with neither would hand a null
        // pointer to find below.
        if (c.path) {
            ASSERT_TRUE(r) << c.uri << ": " << mv_base::format_error_chain(r.error());
            EXPECT_EQ(r->string(), c.path);
        } else {
            ASSERT_FALSE(r) << c.uri;
            EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
        }
    }
    // Control bytes in a refused URI are shown escaped.
    auto bad = file_uri_to_path(std::string("ftp://\x1b[2J", 10));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("ftp://\\x1b[2J"), std::string::npos);
}

TEST(ZenityOutput, WholeOutputLessTheFinalLineBreak) {
    auto one = read_zenity_output("/tmp/a b \n", false);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->paths.size(), 1u);
    EXPECT_EQ(one->paths[0], "/tmp/a b ") << "blanks are part of the name";
    // The final line break is optional, so output that ends without one loses no character of the
    // name.
    auto no_break = read_zenity_output("/tmp/x", false);
    ASSERT_TRUE(no_break);
    EXPECT_EQ(no_break->paths[0], "/tmp/x");
    // With the second argument true the output splits at line breaks. The last break ends "/b c"
    // and starts no third, empty path.
    auto several = read_zenity_output("/a\n/b c\n", true);
    ASSERT_TRUE(several);
    EXPECT_EQ(several->paths, (std::vector<fs::path>{"/a", "/b c"}));
    // An empty path is an error, whether it is the whole answer or, as in the next line, one entry
    // between two good ones.
    EXPECT_FALSE(read_zenity_output("\n", false));
    EXPECT_FALSE(read_zenity_output("/a\n\n/b\n", true));
    // The explicit length 5 keeps the NUL and what follows it; built from the bare literal, the
    // string would stop after "/a" and the case would test nothing.
    EXPECT_FALSE(read_zenity_output(std::string("/a\0b\n", 5), false));
}

// A folder holding the fake zenity, first on the PATH for the test's life.
struct FakeZenity : ::testing::Test {
    fs::path dir;
    std::string old_path;
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        dir = fs::temp_directory_path() / ("mirava-zenity-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // The copy is named zenity because the dialog is found by that name on the PATH.
        // Overwriting copes with a folder left behind under the same process id.
        fs::copy_file(fs::path(MIRAVA_TEST_DATA) / "fake_zenity", dir / "zenity", fs::copy_options::overwrite_existing);
        // getenv gives null for an unset variable, and a std::string must not be built from null.
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
        setenv("FAKE_ZENITY_ARGS", (dir / "args").c_str(), 1);
    }
    void TearDown() override {
        // This also undoes the test that replaces the whole PATH, so the next one starts from the
        // original value.
        setenv("PATH", old_path.c_str(), 1);
        fs::remove_all(dir);
    }
    // Gives one entry per line of the file, so an argument that itself holds a line break comes
    // back as two entries.
    std::vector<std::string> recorded_args() const {
        std::ifstream in(dir / "args");
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    mv_base::Result<Picked> run(const char* mode, const PickRequest& request,
                                const mv_base::CancelToken& cancel = mv_base::CancelToken()) {
        // The mode travels in the environment, so it has to be set before pick starts the program.
        setenv("FAKE_ZENITY_MODE", mode, 1);
        ZenityDialog zenity;
        return zenity.pick(request, cancel);
    }
};

TEST_F(FakeZenity, PathChosenWithTheArgumentVectorAsGiven) {
    // Shell syntax in the prompt stays text: no shell ever sees it.
    auto r = run("pick", {"Choose; rm -rf $HOME `x`", false, false});
    ASSERT_TRUE(r) << mv_base::format_error_chain(r.error());
    EXPECT_FALSE(r->cancelled);
    EXPECT_EQ(r->paths, (std::vector<fs::path>{"/home/user/My Files/Café menu.txt"}));
    EXPECT_EQ(recorded_args(), (std::vector<std::string>{"--file-selection", "--title=Choose; rm -rf $HOME `x`"}));

    // The first flag of the request asks for folders and the second for several answers; they add
    // --directory, and --multiple with its separator.
    auto folders = run("several", {"Pick folders", true, true});
    ASSERT_TRUE(folders) << mv_base::format_error_chain(folders.error());
    EXPECT_EQ(folders->paths, (std::vector<fs::path>{"/a b", "/c"}));
    // The separator is a line break: the recorded arguments split on it.
    EXPECT_EQ(recorded_args(), (std::vector<std::string>{"--file-selection", "--title=Pick folders", "--directory",
                                                         "--multiple", "--separator=", ""}));
}

// Cancelling is a successful result with the flag set and no paths, so callers must look at the
// flag before they read paths[0].
TEST_F(FakeZenity, ExitOneIsCancelledAndAnyOtherFailureAnErrorWithStatusAndOutput) {
    auto cancelled = run("cancel", {"p", false, false});
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->cancelled);
    EXPECT_TRUE(cancelled->paths.empty());

    auto failed = run("fail", {"p", false, false});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "zenity failed with exit status 5: cannot open display: :0");
}

TEST_F(FakeZenity, CancellingStopsARunningDialog) {
    mv_base::CancelToken cancel;
    // The thread holds a copy of the token, so this also relies on copies sharing one cancelled
    // state.
    std::thread quit([cancel] {
        std::this_thread::sleep_for(100ms);
        cancel.cancel();
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run("hang", {"p", false, false}, cancel);
    // Joined before the first assertion: a failing ASSERT returns at once, and destroying a thread
    // that is still joinable ends the process.
    quit.join();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->cancelled);
    // The bound is far above the 100 ms delay to leave room for slow, instrumented runs.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(FakeZenity, WithNeitherPortalNorZenityTheErrorSaysSo) {
    // Replaces the PATH instead of extending it, so neither the fake nor an installed zenity can
    // be found.
    setenv("PATH", "/nonexistent-mirava", 1);
    SystemDialog dialog{PortalDialog("unix:path=/nonexistent-mirava/bus")};
    auto r = dialog.pick({"p", false, false}, mv_base::CancelToken());
    ASSERT_FALSE(r);
    const std::string text = r.error().message();
    // A search backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(text.rfind("no file chooser is available: the desktop portal did not answer (", 0), 0u) << text;
    EXPECT_NE(text.find("and zenity could not be started (starting \"zenity\": "), std::string::npos) << text;
}

TEST_F(FakeZenity, WithoutAPortalZenityAnswers) {
    // Set by hand because run() goes straight to ZenityDialog, while this test needs SystemDialog
    // to fall back to it after the portal fails.
    setenv("FAKE_ZENITY_MODE", "pick", 1);
    SystemDialog dialog{PortalDialog("unix:path=/nonexistent-mirava/bus")};
    auto r = dialog.pick({"p", false, false}, mv_base::CancelToken());
    ASSERT_TRUE(r) << mv_base::format_error_chain(r.error());
    EXPECT_EQ(r->paths.size(), 1u);
}

TEST(OpenDialog, TheAnswerComesBackOnTheUiThread) {
    auto waker = std::make_shared<CondvarWaker>();
    UiExecutor ui(waker);
    // With one worker the jobs run one after another, so the answers arrive in the order of the
    // calls.
    BackgroundExecutor pool(1);
    // Two answers are scripted for three calls; the third, finding the script used up, comes back
    // as cancelled.
    auto fake = std::make_shared<ScriptedDialog>();
    fake->push(Picked{false, {"/tmp/x.onnx"}});
    fake->push(mv_base::Error::message("broken"));

    std::vector<std::string> answers;
    std::vector<std::thread::id> threads;
    // Writes to the vectors without a lock, which holds only while each callback runs on this
    // thread, inside run_pending; the thread ids collected here check that.
    auto record = [&](mv_base::Result<Picked> r) {
        threads.push_back(std::this_thread::get_id());
        if (!r) answers.push_back("error: " + r.error().message());
        else if (r->cancelled) answers.push_back("cancelled");
        else answers.push_back(r->paths[0].string());
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(open_dialog(pool, ui.poster(), fake, {"Model", false, false}, record));
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    // The callbacks run only when run_pending is called here. Each wait is short so the deadline
    // is looked at again, and a lost answer fails the comparison below instead of hanging the
    // test.
    while (answers.size() < 3 && std::chrono::steady_clock::now() < give_up) {
        waker->wait(50ms);
        ui.run_pending();
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"/tmp/x.onnx", "error: broken", "cancelled"}));
    for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(fake->requests().size(), 3u);
    EXPECT_EQ(fake->requests()[0].prompt, "Model");
}

}  // namespace
}  // namespace mv_ui
