/*
 * Times one DNS-over-HTTPS query. It POSTs a wire-format query through the shared HttpClient and
 * returns the elapsed milliseconds only when the answer is a 2xx response whose body is a DNS
 * response.
 */
#include "core/http/DnsWireDoh.h"

#include <chrono>
#include <span>
#include <string>

namespace Veridane::Http {

std::optional<std::int32_t> DnsWire::TimeDoh(HttpClient& client, std::string_view url, std::string_view name,
                                             std::stop_token token) {
    auto query = Core::DnsWire::Query(name, 0);
    // The clock starts before Send, so the time includes connecting, TLS, any redirects and
    // reading the whole body.
    auto start = std::chrono::steady_clock::now();
    HttpRequest request;
    request.Method = "POST";
    request.Url = std::string(url);
    request.Headers.Set("Content-Type", "application/dns-message");
    request.Body = std::string(query.begin(), query.end());
    auto result = client.Send(request, std::move(token));
    if (!result.Ok()) return std::nullopt;
    const HttpResponse& response = *result.Value;
    auto body = std::span(reinterpret_cast<const std::uint8_t*>(response.Body.data()), response.Body.size());
    // The body is checked with the same id that Query was given.
    if (response.Status < 200 || response.Status > 299 || !Core::DnsWire::IsResponse(body, 0)) return std::nullopt;
    return Core::DnsWire::ElapsedMilliseconds(start);
}

}  // namespace Veridane::Http
