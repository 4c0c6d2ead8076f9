#pragma once

// Ctrl+C and the other requests to end (SIGINT, SIGTERM, SIGHUP) run one stop
// action on a thread of their own, "ctrl-c", once per signal.

#include <functional>

#include "mv_base/result.hpp"

namespace mv_platform {

// Installs the handler, once per process. `stop` is owned by the handler from
// then on and runs on the "ctrl-c" thread, never inside the signal handler;
// it must be safe to run more than once (cancelling a token is). Fails with
// an mv_base::ErrorKind::CtrlC error "Ctrl-C error: Ctrl-C signal handler already
// registered" when a handler is installed already (that one stays in force),
// or "Ctrl-C error: Unexpected system error" when a system call fails.
mv_base::Result<void> install_ctrlc_handler(std::function<void()> stop);

}  // namespace mv_platform
