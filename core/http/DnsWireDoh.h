#pragma once
// The DNS probe's timing over DNS over HTTPS, which needs the HTTP client.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/DnsWire.h"
#include "core/http/HttpClient.h"

namespace Veridane::Http::DnsWire {

// Milliseconds until the DNS-over-HTTPS server at url answered a POSTed query for the name
// with a success status and a DNS response, body included; none for any other answer, a
// request failure, the client's time-out or a cancellation. The url comes from the policy,
// so one the client cannot use is no answer too. Throws ArgumentError for a name Query refuses.
[[nodiscard]] std::optional<std::int32_t> TimeDoh(HttpClient& client, std::string_view url, std::string_view name,
                                                 std::stop_token token);

}  // namespace Veridane::Http::DnsWire
