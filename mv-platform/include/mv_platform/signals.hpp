#pragma once

namespace mv_platform {

// A closed socket or standard output must give EPIPE, not end the process.
// Process-wide; called once at start-up.
void ignore_sigpipe();

}  // namespace mv_platform
