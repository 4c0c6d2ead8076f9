#pragma once

// Host names to socket addresses, through the system's resolver.

#include <cstdint>
#include <string_view>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_platform/socket_endpoint.hpp"

namespace mv_platform {

// The same addresses with the IPv4 ones first; each family keeps its order.
std::vector<SocketEndpoint> ipv4_first(std::vector<SocketEndpoint> addresses);

// The stream (TCP) addresses of `host` at `port`, IPv4 first, duplicates
// dropped. A literal address gives itself without asking a name server.
// Blocks for as long as the system's resolver takes.
mv_base::Result<std::vector<SocketEndpoint>> lookup_host(std::string_view host, uint16_t port);

}  // namespace mv_platform
