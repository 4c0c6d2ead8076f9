/*
 * Makes writes to a closed pipe or socket fail with EPIPE, process-wide, instead of killing the
 * process.
 */
#include "mv_platform/signals.hpp"

#include <csignal>

namespace mv_platform {

void ignore_sigpipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace mv_platform
