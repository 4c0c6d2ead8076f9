#include "mirava/app.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "mirava/args.hpp"

namespace mirava {

int run_main(int argc, char** argv) {
    const std::vector<std::string> arg_list(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    auto parsed = parse_args(arg_list);
    if (!parsed.ok()) {
        std::fputs(("Error: " + mv_core::format_error_report(parsed.error()) + "\n").c_str(), stderr);
        return 1;
    }
    if (std::holds_alternative<ShowHelp>(*parsed)) {
        std::fwrite(kHelpText.data(), 1, kHelpText.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    std::fputs("Error: nothing to run yet (see --help)\n", stderr);
    return 1;
}

}  // namespace mirava
