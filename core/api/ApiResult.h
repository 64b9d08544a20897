#pragma once
// The outcome of one request to the service: its status, the decoded answer and, on failure,
// one sentence for the user.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/AgentRecords.h"

namespace Veridane::Api {

template <class T>
struct ApiResult {
    // 0 when no answer was received.
    std::int32_t Status = 0;
    // Present only for a 2xx status whose body decoded to a record.
    std::optional<T> Value;
    // None on success.
    Core::Text Error;

    ApiResult(std::int32_t status, std::optional<T> value, Core::Text error)
        : Status(status), Value(std::move(value)), Error(std::move(error)) {}

    bool Ok() const { return Status >= 200 && Status <= 299 && Value.has_value(); }
    bool Unauthorized() const { return Status == 401; }
    bool NotFound() const { return Status == 404; }
    bool Offline() const { return Status == 0; }

    // Defined only for answer records that compare by value themselves.
    friend bool operator==(const ApiResult&, const ApiResult&) = default;
};

}  // namespace Veridane::Api
