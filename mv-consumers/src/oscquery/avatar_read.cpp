// Reading the avatar VRChat wears over OSCQuery: its id, its parameters and
// whether it uses VRChat's own full face tracking, guarded against an avatar
// switch in the middle of the read.

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "mv_base/log.hpp"
#include "mv_base/log_text.hpp"
#include "mv_consumers/layout.hpp"
#include "mv_consumers/oscquery/documents.hpp"
#include "mv_consumers/oscquery/service.hpp"

namespace mv_consumers::oscquery {

namespace log = mv_base::log;
using mv_base::Error;
using mv_base::log_text;
using mv_base::Result;

namespace {

constexpr std::string_view kTarget = "mv_consumers::oscquery";
constexpr std::string_view kParametersPrefix = "/avatar/parameters/";

std::optional<ParamType> param_type_of(const std::optional<std::string>& type) {
    if (!type || type->empty()) return std::nullopt;
    switch (type->front()) {
        case 'f': return ParamType::Float;
        case 'i': return ParamType::Int;
        case 'T':
        case 'F': return ParamType::Bool;
        default: return std::nullopt;
    }
}

struct AvatarRead {
    std::optional<std::string> avatar_id;
    std::optional<OscQueryNode> parameters;
    bool full_face_tracking = false;
    bool unchanged = false;  // a check found the avatar read last
};

// What the worker hands back to the loop.
struct AvatarReadOutcome {
    Result<AvatarRead> read = AvatarRead{};
    bool unreachable = false;
};

std::optional<OscQueryNode> parse_quietly(const std::optional<std::string>& body, std::string_view path) {
    if (!body) return std::nullopt;
    auto node = parse_oscquery_node(*body, path);
    if (!node) return std::nullopt;
    return node.release_value();
}

std::optional<bool> full_face_flag(const std::optional<OscQueryNode>& node) {
    if (!node || !node->value || node->value->empty()) return std::nullopt;
    if (const bool* flag = node->value->front().as_bool()) return *flag;
    return std::nullopt;
}

// Every failure of a GET is one of reaching VRChat (`oscquery_get` turns
// everything else into "nothing") and sets `unreachable`; the consistency
// checks do not.
// `known` (for a check) is the avatar read last: when VRChat still wears it,
// nothing more is read.
Result<AvatarRead> read_avatar_documents(const OscQueryGetter& get, const SocketAddress& address,
                                         const std::optional<std::string>& expected_avatar_id,
                                         const std::optional<std::string>& known, bool& unreachable_out) {
    const auto unreachable = [&](Error e) {
        unreachable_out = true;
        return e;
    };
    AvatarRead read;

    auto before = read_current_avatar_id(get, address);
    if (!before) return unreachable(before.release_error());
    if (known && before.value() == known) {
        read.avatar_id = known;
        read.unchanged = true;
        return read;
    }

    auto parameters_body = get(address, "/avatar/parameters");
    if (!parameters_body) return unreachable(parameters_body.release_error());
    if (auto node = parse_quietly(parameters_body.value(), "/avatar/parameters"); node && node->contents) {
        read.parameters = std::move(node);
    } else {
        auto avatar_body = get(address, "/avatar");
        if (!avatar_body) return unreachable(avatar_body.release_error());
        if (auto avatar = parse_quietly(avatar_body.value(), "/avatar"); avatar && avatar->contents) {
            if (auto it = avatar->contents->find("parameters"); it != avatar->contents->end())
                read.parameters = std::move(it->second);
        }
    }

    auto face_body = get(address, "/avatar/avatarfullfacetracking");
    if (!face_body) return unreachable(face_body.release_error());
    if (face_body.value()) {
        const auto flag = full_face_flag(parse_quietly(face_body.value(), "/avatar/avatarfullfacetracking"));
        if (flag)
            read.full_face_tracking = *flag;
        else
            log::debug(kTarget, "vrchat: ignoring an unexpected avatarfullfacetracking node: {}",
                       log_text(*face_body.value()));
    }

    auto after = read_current_avatar_id(get, address);
    if (!after) return unreachable(after.release_error());

    const auto& id_before = before.value();
    const auto& id_after = after.value();
    if (id_before && id_after && *id_before != *id_after)
        return Error::format("avatar changed while reading ({} \u2192 {})", log_text(*id_before), log_text(*id_after));
    if (id_after && expected_avatar_id && *id_after != *expected_avatar_id)
        return Error::format("VRChat still reports {}, expected {}", log_text(*id_after),
                             log_text(*expected_avatar_id));
    read.avatar_id = id_after ? id_after : id_before;
    return read;
}

}  // namespace

Result<std::optional<std::string>> read_current_avatar_id(const OscQueryGetter& get,
                                                          const SocketAddress& http_address) {
    auto body = MV_TRY(get(http_address, "/avatar/change"));
    const auto node = parse_quietly(body, "/avatar/change");
    if (!node || !node->value || node->value->empty()) return std::optional<std::string>{};
    const std::string* id = node->value->front().as_string();
    if (!id || id->empty()) return std::optional<std::string>{};
    return std::optional<std::string>(*id);
}

AvatarConfig collect_avatar_parameters(const OscQueryNode& parameters) {
    AvatarConfig config;
    // Depth first, children in the map's order, like a recursive walk, but
    // on a stack of our own.
    std::vector<const OscQueryNode*> stack{&parameters};
    while (!stack.empty()) {
        const OscQueryNode* node = stack.back();
        stack.pop_back();
        if (node->contents) {
            for (auto it = node->contents->rbegin(); it != node->contents->rend(); ++it) stack.push_back(&it->second);
            continue;
        }
        const auto type = param_type_of(node->type);
        if (!type) continue;
        const std::string_view path = node->full_path;
        if (!path.starts_with(kParametersPrefix)) continue;
        config.parameters.insert_or_assign(std::string(path.substr(kParametersPrefix.size())), *type);
    }
    return config;
}

namespace {

// A retry of a failed read. A read asked for while it ran (an avatar change, a
// HOST_INFO request) is newer: a full one stays as it is, and a check gives
// way to the retry but keeps it from being later than itself.
void schedule_retry(OscQueryService& service, PendingAvatarRead retry) {
    auto& pending = service.pending_read;
    if (pending && !pending->check_only) return;
    if (pending) retry.due = std::min(retry.due, pending->due);
    pending = std::move(retry);
}

// The line about a read avatar, logged only when it differs from the last
// one logged for this target: rereads of the same avatar stay quiet.
void log_layout_once(OscQueryService& service, std::string line) {
    if (line == service.logged_layout) return;
    log::info(kTarget, "{}", line);
    service.logged_layout = std::move(line);
}

void confirm_sender(OscQueryService& service, const PendingAvatarRead& request,
                    const std::optional<std::string>& avatar_id) {
    if (!avatar_id) return;
    if (request.announced_by && request.expected_avatar_id == avatar_id) service.followed_sender = request.announced_by;
    if (service.last_change && service.last_change->second == *avatar_id)
        service.followed_sender = service.last_change->first;
}

void apply_avatar_read(OscQueryService& service, PendingAvatarRead request, AvatarReadOutcome outcome) {
    OscQueryTarget target = *service.current;
    auto& read = outcome.read;
    if (!read) {
        const Error error = read.release_error();
        if (request.attempts > 1) {
            log::debug(kTarget, "vrchat: {}; retrying", error);
            PendingAvatarRead retry = request;
            retry.due = service.now() + kAvatarReadRetryGap;
            retry.attempts = static_cast<uint8_t>(request.attempts - 1);
            schedule_retry(service, std::move(retry));
            return;
        }
        if (outcome.unreachable) {
            log::warn(kTarget, "vrchat: lost OSCQuery at {}: {}; waiting for it to come back", target.http_address,
                      error);
            end_target(service, service.now());
            return;
        }
        // A change from a sender never seen to speak for the VRChat we follow
        // (another VRChat on this machine) is not waited for: its avatar will
        // not show in our VRChat's tree however long we read.
        if (request.announced_by && request.announced_by != service.followed_sender) {
            uint64_t held_back = 0;
            if (service.ignored_change_lines.allow(service.now(), held_back))
                log::info(kTarget, "vrchat: {}; ignoring that change: it came from {}, which {} was never seen to "
                          "send from{}", error, *request.announced_by, log_text(target.name),
                          held_back ? fmt::format(" ({} more not logged)", held_back) : std::string());
            return;
        }
        // VRChat answers but its tree lags behind the avatar it wears (or keeps
        // changing): the old layout stays in use and the read is tried again,
        // less often each time, until the tree matches.
        const auto lag_gap = request.lag_gap;
        const std::chrono::milliseconds gap =
            lag_gap.count() == 0 ? kAvatarLagFirstGap : std::min(kAvatarLagMaxGap, lag_gap * 3 / 2);
        if (lag_gap.count() == 0) {
            log::info(kTarget,
                      "vrchat: {}; keeping the avatar read so far and reading it again after 1 s, then less often "
                      "(at most every 30 s), until it matches",
                      error);
            publish_oscquery_target(service, service.current);
        } else {
            log::debug(kTarget, "vrchat: {}; reading again in {} ms", error, gap.count());
        }
        PendingAvatarRead again = request;
        again.due = service.now() + gap;
        again.attempts = 1;
        again.lag_gap = gap;
        schedule_retry(service, std::move(again));
        return;
    }

    AvatarRead& got = read.value();
    confirm_sender(service, request, got.avatar_id);
    if (got.unchanged) return;
    target.avatar_id = got.avatar_id;
    target.native_full_face_tracking = got.full_face_tracking;
    if (got.parameters) {
        AvatarConfig config = collect_avatar_parameters(*got.parameters);
        config.id = got.avatar_id;
        config.full_face_tracking = got.full_face_tracking;
        auto layout = std::make_shared<const AvatarLayout>(build_layout_from_avatar(config));
        log_layout_once(service, fmt::format("vrchat: {}", describe_layout(*layout)));
        target.avatar_config = std::move(config);
        target.layout = std::move(layout);
    } else {
        log_layout_once(service,
                        fmt::format("vrchat: {} serves no avatar parameters; sending every parameter under the prefix",
                                    log_text(target.name)));
        target.avatar_config.reset();
        target.layout.reset();
    }
    service.current = std::move(target);
    publish_oscquery_target(service, service.current);
}

}  // namespace

void read_avatar_over_oscquery(OscQueryService& service, PendingAvatarRead request) {
    if (!service.current) return;
    const SocketAddress address = service.current->http_address;
    // A check needs something to compare with: an avatar read before.
    const std::optional<std::string> known = request.check_only ? service.current->avatar_id : std::nullopt;
    if (request.check_only && !known) request.check_only = false;
    const uint64_t generation = service.target_generation;
    start_vrchat_work(service, [address, known, request, generation](const OscQueryGetter& get) -> LoopStep {
        auto outcome = std::make_shared<AvatarReadOutcome>();
        outcome->read = read_avatar_documents(get, address, request.expected_avatar_id, known, outcome->unreachable);
        return [outcome, request, generation](OscQueryService& s) {
            // The target this read was for is gone or replaced.
            if (s.target_generation != generation || !s.current) return;
            apply_avatar_read(s, request, std::move(*outcome));
        };
    });
}

void read_avatar_over_oscquery(OscQueryService& service, std::optional<std::string> expected_avatar_id,
                               uint8_t attempts, std::chrono::milliseconds lag_gap) {
    PendingAvatarRead request;
    request.expected_avatar_id = std::move(expected_avatar_id);
    request.attempts = attempts;
    request.lag_gap = lag_gap;
    read_avatar_over_oscquery(service, std::move(request));
}

}  // namespace mv_consumers::oscquery
