#pragma once
// A pending browser link: the code the user confirms and where, the secret that proves this
// poller started it, and its own cancellation, which the agent's stop signal does not reach.
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/DateTime.h"
#include "core/api/ApiRecords.h"

namespace Veridane::Agent {

struct LinkSession {
    explicit LinkSession(const Api::LinkStartResponse& answer)
        : Code(answer.Code.value_or("")),
          VerifyUrl(answer.VerifyUrl.value_or("")),
          Secret(answer.Secret.value_or("")),
          Interval(answer.Interval),
          ExpiresAt(answer.ExpiresAt) {}

    // The wait before each poll: the service's interval held to 2..10 s.
    std::chrono::seconds PollWait() const;
    // Copies share one cancellation, so this tells one link from another.
    bool Same(const LinkSession& other) const { return Cancel == other.Cancel; }

    std::string Code;
    std::string VerifyUrl;
    std::string Secret;
    std::stop_source Cancel;
    std::int32_t Interval = 3;
    Base::DateTimeOffset ExpiresAt;
};

}  // namespace Veridane::Agent
