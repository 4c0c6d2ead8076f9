/*
 * Runs zenity as a child process and turns its exit status and output into a pick. An attempt
 * makes two pipes, spawns the program with them as standard output and error, closes its own write
 * ends, and lets wait_for collect both streams and reap the child. The status is then read in a
 * fixed order: our own cancel and the size limit come before the exit code, since both end the
 * child with a signal. Failing to make the pipes or to start the program reports reached as false;
 * once it runs, every outcome counts as reached.
 */
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mv_base/log.hpp"
#include "mv_platform/wait_ready.hpp"
#include "mv_ui/picker.hpp"
#include "shown.hpp"

extern char** environ;

namespace mv_ui {

namespace {

constexpr std::string_view kLogTarget = "mv_ui::picker";
// More than any list of chosen paths; a program that writes more is not zenity.
constexpr std::size_t kMaxOutput = 1 << 20;

// Owns one descriptor, with -1 for none. Declaring the moves removes the copies, so two objects
// cannot close the same number.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    // Can be called repeatedly. The -1 it leaves behind also tells wait_for that a stream has
    // ended.
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read, write;
};

mv_base::Result<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec keeps these ends out of children started elsewhere in the process; a stray
    // copy of a write end would hold back the end of file that wait_for waits for.
    if (::pipe2(fds, O_CLOEXEC) != 0) return mv_base::Error::from_errno(errno).context("making a pipe for zenity");
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

struct Finished {
    int status = 0;
    std::string out, err;
    bool cancelled = false;
    bool too_long = false;
};

// Reads both pipes to their end (or until cancelled, when the child is
// asked to stop), then reaps the child.
Finished wait_for(pid_t pid, Fd out, Fd err, const mv_base::CancelToken& cancel) {
    Finished f;
    bool signalled = false;
    // Both pipes are read in one loop, because a child blocked on a full error pipe would never
    // finish its output.
    while (out.fd >= 0 || err.fd >= 0) {
        // The loop goes on after the signal until the child's ends close; signalled keeps SIGTERM
        // from being sent again on each pass.
        if (cancel.is_cancelled() && !signalled) {
            ::kill(pid, SIGTERM);
            signalled = true;
            f.cancelled = true;
        }
        mv_platform::WatchedFd fds[2] = {{out.fd}, {err.fd}};
        if (!mv_platform::wait_ready(fds, std::chrono::milliseconds(100))) break;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].ready) continue;
            char buf[4096];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            // Zero is the end of the stream; a read error other than EINTR is treated the same
            // way.
            if (got <= 0) {
                (i == 0 ? out : err).reset();
                continue;
            }
            std::string& into = i == 0 ? f.out : f.err;
            // The limit holds for each stream separately: with 1046000 bytes held, a read of 4096
            // would make 1050096, over 1048576. The bytes are dropped but reading continues, so
            // the child cannot hang on a full pipe while it stops.
            if (into.size() + std::size_t(got) > kMaxOutput) {
                f.too_long = true;
                if (!signalled) {
                    ::kill(pid, SIGTERM);
                    signalled = true;
                }
                continue;
            }
            into.append(buf, std::size_t(got));
        }
    }
    // Collects the exit status, without which the child would remain as a zombie; a signal
    // arriving here just restarts the wait.
    while (::waitpid(pid, &f.status, 0) < 0 && errno == EINTR) {
    }
    return f;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

std::vector<std::string> ZenityDialog::arguments(const PickRequest& request) const {
    // Title and prompt form one argument, so a prompt that begins with "-" is not taken for an
    // option.
    std::vector<std::string> args = {m_program, "--file-selection", "--title=" + request.prompt};
    if (request.folders) args.emplace_back("--directory");
    if (request.multiple) {
        args.emplace_back("--multiple");
        // zenity separates paths with "|" by default; a line break matches how read_zenity_output
        // splits them.
        args.emplace_back("--separator=\n");
    }
    return args;
}

PickAttempt ZenityDialog::attempt(const PickRequest& request, const mv_base::CancelToken& cancel) {
    auto out = make_pipe();
    if (!out) return {false, out.release_error()};
    auto err = make_pipe();
    if (!err) return {false, err.release_error()};

    const std::vector<std::string> args = arguments(request);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive and unchanged until the spawn
    // returns.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicates made by dup2 lack close-on-exec, so the child keeps 1 and 2 while the
    // original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, out->write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err->write.fd, 2);
    // We ignore SIGPIPE; zenity gets the default back.
    posix_spawnattr_t attrs;
    posix_spawnattr_init(&attrs);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attrs, &defaults);
    // The signal set above has no effect without this flag.
    posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // An argument vector and no shell: the prompt is one argument whatever it holds.
    const int rc = ::posix_spawnp(&pid, m_program.c_str(), &actions, &attrs, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attrs);
    // posix_spawnp returns the error number instead of setting errno, so rc is what gets reported.
    if (rc != 0) {
        return {false, mv_base::Error::from_errno(rc).context(fmt::format("starting \"{}\"", shown_text(m_program)))};
    }
    // While we hold a write end open, reading the pipes never reaches end of file, so both are
    // closed before waiting.
    out->write.reset();
    err->write.reset();

    Finished f = wait_for(pid, std::move(out->read), std::move(err->read), cancel);
    if (f.cancelled) return {true, Picked::cancel()};
    if (f.too_long) return {true, mv_base::Error::message("zenity wrote more than 1 MiB; its answer was refused")};
    if (WIFEXITED(f.status)) {
        const int code = WEXITSTATUS(f.status);
        if (code == 0) return {true, read_zenity_output(f.out, request.multiple)};
        // zenity exits with 1 when the user cancels or closes the dialog, so this is no error.
        if (code == 1) return {true, Picked::cancel()};
        const std::string why = trimmed(f.err);
        mv_base::log::debug(kLogTarget, "zenity exited with status {}", code);
        if (why.empty()) return {true, mv_base::Error::format("zenity failed with exit status {}", code)};
        return {true, mv_base::Error::format("zenity failed with exit status {}: {}", code, shown_text(why))};
    }
    if (WIFSIGNALED(f.status)) {
        return {true, mv_base::Error::format("zenity was ended by signal {}", WTERMSIG(f.status))};
    }
    return {true, mv_base::Error::message("zenity ended in an unknown way")};
}

mv_base::Result<Picked> ZenityDialog::pick(const PickRequest& request, const mv_base::CancelToken& cancel) {
    return attempt(request, cancel).result;
}

}  // namespace mv_ui
