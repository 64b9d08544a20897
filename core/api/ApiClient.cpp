#include "core/api/ApiClient.h"

#include <stdexcept>

#include "base/HttpUrl.h"
#include "base/UnicodeText.h"
#include "base/Utf8.h"
#include "base/Version.h"
#include "core/ServiceText.h"
#include "core/api/AnswerText.h"
#include "core/api/OperationCancelled.h"
#include "core/http/HttpDate.h"
#include "os/Clock.h"
#include "os/Tcp.h"

namespace Veridane::Core {

namespace {

// A blank or line break around an address typed into the registry or the environment is no
// part of it.
std::string Trimmed(const std::string& text) {
    std::string trimmed(UnicodeText::Trim(text));
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    return trimmed;
}

}  // namespace

ApiClient::ApiClient(std::string baseUrl, Text token, Text pinnedIp, std::optional<std::chrono::milliseconds> timeout)
    : ApiClient(std::move(baseUrl), std::move(token), std::move(pinnedIp), timeout, {}) {}

ApiClient::ApiClient(std::string baseUrl, Text token, Text pinnedIp, std::optional<std::chrono::milliseconds> timeout,
                     Core::ConnectStep connect)
    : baseUrl_(Trimmed(baseUrl)),
      token_(std::move(token)),
      connect_(connect ? std::move(connect) : Core::ConnectStep(&Platform::Tcp::Connect)) {
    auto url = HttpUrl::Parse(baseUrl_);
    if (!url) throw std::invalid_argument("The service address is not an absolute URL: " + baseUrl_);
    baseHost_ = url->Host;
    if (pinnedIp) pinned_ = Platform::IpAddress::Parse(*pinnedIp);

    HttpClientOptions options;
    options.ConnectTimeout = ConnectTimeout;
    options.RequestTimeout = timeout.value_or(DefaultTimeout);
    options.ConnectionLifetime = ConnectionLifetime;
    options.Connect = [this](const std::string& host, std::uint16_t port, const Deadline& deadline) {
        return ConnectWithFallback(host, port, deadline);
    };
    options.DefaultHeaders.Set("User-Agent", "Veridane-Windows/" + std::string(ProgramVersion));
    http_ = std::make_unique<HttpClient>(std::move(options));
}

ApiClient::~ApiClient() = default;

std::optional<Ticks> ApiClient::ClockSkew() const {
    std::int64_t skew = clockSkew_.load();
    if (skew == NoSkew) return std::nullopt;
    return Ticks(skew);
}

void ApiClient::Dispose() { http_->Shutdown(); }

// The pinned address stands in for the name lookup of the service host only: a connect that
// ran out of time, a proxy and any other host never fall back to it.
Platform::ConnectResult ApiClient::ConnectWithFallback(const std::string& host, std::uint16_t port,
                                                       const Deadline& deadline) const {
    auto first = connect_(host, port, deadline);
    if (first.Ok() || deadline.Over() || !pinned_ || !Utf8::EqualsIgnoreCaseAscii(host, baseHost_)) return first;
    return connect_(pinned_->ToString(), port, deadline);
}

HttpRequest ApiClient::Request(std::string method, std::string_view path, std::optional<std::string> body) const {
    HttpRequest request;
    request.Method = std::move(method);
    request.Url = baseUrl_ + std::string(path);
    if (body) {
        request.Body = std::move(body);
        request.Headers.Set("Content-Type", "application/json; charset=utf-8");
    }
    if (token_) request.Headers.Set("Authorization", "Bearer " + *token_);
    return request;
}

ApiClient::Outcome ApiClient::Perform(HttpRequest request, std::stop_token stop) {
    auto result = http_->Send(request, stop);
    if (!result.Ok()) {
        if (stop.stop_requested()) throw OperationCancelled();
        switch (result.Error.Kind) {
            case HttpErrorKind::TimedOut:
            case HttpErrorKind::Cancelled:
                return {0, {}, std::string(NoAnswerInTime)};
            case HttpErrorKind::HostNotFound:
                return {0, {}, baseHost_ + " could not be found. Check the internet connection."};
            case HttpErrorKind::InvalidRequest:
                throw std::invalid_argument(result.Error.Message);
            default:
                return {0, {}, "Could not reach " + baseHost_ + "."};
        }
    }
    const HttpResponse& response = *result.Value;
    NoteDate(response.Headers);
    return {response.Status, AnswerText(response.Headers.Get("Content-Type"), response.Body), std::nullopt};
}

void ApiClient::NoteDate(const HttpHeaders& headers) {
    auto header = headers.Get("Date");
    if (!header) return;
    auto date = ParseHttpDate(*header);
    if (!date) return;
    clockSkew_.store((*date - Platform::Clock::UtcNow()).count());
}

std::string ApiClient::ErrorText(const Outcome& outcome) {
    auto decoded = ApiJson::Decode<ErrorResponse>(outcome.Text);
    // The sentence is shown and logged: a service cannot make it outgrow the status.
    if (decoded.Value && decoded.Value->Error) return *ServiceText::Bound(decoded.Value->Error);
    return "The server answered HTTP " + std::to_string(outcome.Status) + ".";
}

}  // namespace Veridane::Core
