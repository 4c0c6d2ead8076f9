// test-labels: peer
// The desktop portal's file chooser against a python3-dbus fake on a
// private session bus made by dbus-run-session.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mirava_testing/peers.hpp"
#include "mv_ui/picker.hpp"

namespace mv_ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One fake portal on its own bus, answering as `answers` says.
struct FakePortal {
    fs::path dir;
    std::unique_ptr<mirava_testing::Child> child;
    // Stays -1 until the fake has reported its own process id; ready() and the destructor both go
    // by that.
    int pid = -1;
    std::string address;

    explicit FakePortal(const std::string& answers) {
        // Tells apart the folders of several portals in one process: the first gets a name ending
        // in -1, the second in -2.
        static int n = 0;
        dir = fs::temp_directory_path() / ("mirava-portal-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
        fs::create_directories(dir);
        // The unnamed stream is closed at the end of this statement, so the answers are wholly on
        // disk before the child starts.
        std::ofstream(dir / "answers.json") << answers;
        child = std::make_unique<mirava_testing::Child>(std::vector<std::string>{
            "dbus-run-session", "--", "/usr/bin/python3", std::string(MIRAVA_TEST_DATA) + "/fake_portal.py",
            (dir / "answers.json").string(), (dir / "calls.jsonl").string()});
        // The child's first line carries a word, which is dropped, then the process id and the
        // address of the private bus. Waiting for it keeps a test from connecting too early.
        auto line = child->line(20s);
        // Leaving here keeps the id at -1 and the address empty, so ready() is false and the test
        // stops at its first assertion.
        if (!line) return;
        std::istringstream in(*line);
        std::string word;
        in >> word >> pid >> address;
    }
    ~FakePortal() {
        // The guard matters: kill with -1 would signal every process this user may signal.
        if (pid > 0) ::kill(pid, SIGTERM);
        // Waits for the child to end before the folder it was given is removed.
        child->wait();
        fs::remove_all(dir);
    }
    bool ready() const { return pid > 0 && !address.empty(); }
    // Reads the file afresh on each call, so a later call can return more records than an earlier
    // one.
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir / "calls.jsonl");
        for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
        return out;
    }
};

TEST(Portal, PercentEncodedBlanksAndNonAsciiNamesComeBackAsPaths) {
    FakePortal portal(R"([{"response": 0, "uris": ["file:///home/user/My%20Files/Caf%C3%A9%20menu.txt",
                                                    "file:///tmp/%E6%97%A5%E6%9C%AC"]}])");
    ASSERT_TRUE(portal.ready());
    PortalDialog dialog(portal.address);
    auto r = dialog.pick({"Choose a model", false, true}, mv_base::CancelToken());
    ASSERT_TRUE(r) << mv_base::format_error_chain(r.error());
    EXPECT_FALSE(r->cancelled);
    // Each three escaped bytes make one character: %E6%97%A5 is 日 and %E6%9C%AC is 本. The paths
    // keep the order of the URIs.
    EXPECT_EQ(r->paths, (std::vector<fs::path>{"/home/user/My Files/Café menu.txt", "/tmp/日本"}));

    const auto calls = portal.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["title"], "Choose a model");
    EXPECT_EQ(calls[0]["options"]["multiple"], true);
    EXPECT_EQ(calls[0]["options"]["directory"], false);
}

TEST(Portal, FoldersCancelAndRefusedAnswers) {
    // The script is used up in order, one entry per pick, so the picks below must stay in the same
    // order as these four entries.
    FakePortal portal(R"([{"response": 1},
                          {"response": 0, "uris": ["https://example.org/x"]},
                          {"response": 0, "uris": ["file:///tmp/a%00b"]},
                          {"response": 2}])");
    ASSERT_TRUE(portal.ready());
    PortalDialog dialog(portal.address);

    auto cancelled = dialog.pick({"Choose a folder", true, false}, mv_base::CancelToken());
    ASSERT_TRUE(cancelled) << mv_base::format_error_chain(cancelled.error());
    EXPECT_TRUE(cancelled->cancelled);
    EXPECT_EQ(portal.calls()[0]["options"]["directory"], true);

    // Response 0 means the user chose something, yet a URI that names no local file still turns
    // the whole pick into an error.
    auto not_file = dialog.pick({"p", false, false}, mv_base::CancelToken());
    ASSERT_FALSE(not_file);
    EXPECT_NE(not_file.error().message().find("\"https://example.org/x\", which is not a file:// URI"), std::string::npos);

    auto nul = dialog.pick({"p", false, false}, mv_base::CancelToken());
    ASSERT_FALSE(nul);
    EXPECT_NE(nul.error().message().find("holding a NUL byte"), std::string::npos);

    auto ended = dialog.pick({"p", false, false}, mv_base::CancelToken());
    ASSERT_FALSE(ended);
    // Response 1 is the user's cancel and gives a result; response 2 is reported as an error with
    // its number.
    EXPECT_EQ(ended.error().message(), "the desktop portal ended the file chooser (response 2)");
}

TEST(Portal, QuitWhileTheDialogIsOpenClosesTheRequest) {
    FakePortal portal(R"([{"hold": true}])");
    ASSERT_TRUE(portal.ready());
    // Goes through SystemDialog to check that a cancelled portal dialog is the final answer and
    // not a reason to try zenity.
    SystemDialog dialog{PortalDialog(portal.address)};
    mv_base::CancelToken cancel;
    std::thread quit([cancel] {
        std::this_thread::sleep_for(200ms);
        cancel.cancel();
    });
    auto r = dialog.pick({"p", false, false}, cancel);
    quit.join();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->cancelled);
    // The Close reaches the fake a moment later.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    std::vector<nlohmann::json> calls;
    // Reads the record again on each turn until it holds two entries, the opening call and its
    // Close, or the five seconds are over.
    while ((calls = portal.calls()).size() < 2 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(calls.size(), 2u);
    // The Close must name the very request the first call opened.
    EXPECT_EQ(calls[1]["closed"], calls[0]["handle"]);
}

}  // namespace
}  // namespace mv_ui
