/*
 * Writes a fixed message to stderr and aborts the process, never returning.
 */
#include "mv_providers/settings_record.hpp"

#include <cstdio>
#include <cstdlib>

namespace mv_providers {

void settings_serialize_fault() {
    std::fputs("module settings serialize to a TOML table\n", stderr);
    std::abort();
}

}  // namespace mv_providers
