/*
 * Builds the service client around one HttpClient. The constructor trims and parses the base
 * address, keeps its host, and routes every TCP connect through ConnectWithFallback. Request puts
 * a path under the base address and adds the JSON content type and bearer token. Perform sends it,
 * turns a transport failure into one sentence with status 0, notes the clock skew from the Date
 * header and hands the body's text to Decode. ErrorText supplies the sentence for a non-2xx
 * answer.
 */
#include "core/api/ApiClient.h"

#include <stdexcept>

#include "base/HttpUrl.h"
#include "base/Sync.h"
#include "base/UnicodeText.h"
#include "base/Utf8.h"
#include "base/Version.h"
#include "core/ServiceText.h"
#include "core/api/AnswerText.h"
#include "core/http/HttpDate.h"
#include "os/Clock.h"
#include "os/Tcp.h"

namespace Veridane::Api {

namespace {

// A blank or line break around an address typed into the registry or the environment is no
// part of it.
std::string Trimmed(const std::string& text) {
    std::string trimmed(Base::UnicodeText::Trim(text));
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    return trimmed;
}

}  // namespace

ApiClient::ApiClient(std::string baseUrl, Core::Text token, Core::Text pinnedIp,
                     std::optional<std::chrono::milliseconds> timeout)
    : ApiClient(std::move(baseUrl), std::move(token), std::move(pinnedIp), timeout, {}) {}

ApiClient::ApiClient(std::string baseUrl, Core::Text token, Core::Text pinnedIp, std::optional<std::chrono::milliseconds> timeout,
                     Http::ConnectStep connect)
    : baseUrl_(Trimmed(baseUrl)),
      token_(std::move(token)),
      connect_(connect ? std::move(connect) : Http::ConnectStep(&Os::Tcp::Connect)) {
    auto url = Base::HttpUrl::Parse(baseUrl_);
    if (!url) throw std::invalid_argument("The service address is not an absolute URL: " + baseUrl_);
    // Kept so that ConnectWithFallback can tell the service host from any other, and so that
    // Perform's failure sentences can name it.
    baseHost_ = url->Host;
    if (pinnedIp) pinned_ = Os::IpAddress::Parse(*pinnedIp);

    Http::HttpClientOptions options;
    options.ConnectTimeout = ConnectTimeout;
    options.RequestTimeout = timeout.value_or(DefaultTimeout);
    options.ConnectionLifetime = ConnectionLifetime;
    // The lambda captures this, so the HttpClient must not outlive the client; http_ is declared
    // last and is therefore destroyed first.
    options.Connect = [this](const std::string& host, std::uint16_t port, const Base::Deadline& deadline) {
        return ConnectWithFallback(host, port, deadline);
    };
    options.DefaultHeaders.Set("User-Agent", "Veridane-Windows/" + std::string(Base::ProgramVersion));
    http_ = std::make_unique<Http::HttpClient>(std::move(options));
}

ApiClient::~ApiClient() = default;

std::optional<Base::Ticks> ApiClient::ClockSkew() const {
    std::int64_t skew = clockSkew_.load();
    if (skew == NoSkew) return std::nullopt;
    return Base::Ticks(skew);
}

void ApiClient::Dispose() { http_->Shutdown(); }

// The pinned address stands in for the name lookup of the service host only: a connect that
// ran out of time, a proxy and any other host never fall back to it.
Os::ConnectResult ApiClient::ConnectWithFallback(const std::string& host, std::uint16_t port,
                                                       const Base::Deadline& deadline) const {
    auto first = connect_(host, port, deadline);
    // The host comparison ignores ASCII case. The retry runs under the same deadline, so it gets
    // only the time the first attempt left.
    if (first.Ok() || deadline.Over() || !pinned_ || !Base::Utf8::EqualsIgnoreCaseAscii(host, baseHost_)) return first;
    return connect_(pinned_->ToString(), port, deadline);
}

Http::HttpRequest ApiClient::Request(std::string method, std::string_view path, std::optional<std::string> body) const {
    Http::HttpRequest request;
    request.Method = std::move(method);
    // Plain concatenation: path must begin with "/", because the base has lost its trailing
    // slashes.
    request.Url = baseUrl_ + std::string(path);
    if (body) {
        request.Body = std::move(body);
        request.Headers.Set("Content-Type", "application/json; charset=utf-8");
    }
    if (token_) request.Headers.Set("Authorization", "Bearer " + *token_);
    return request;
}

ApiClient::Outcome ApiClient::Perform(Http::HttpRequest request, std::stop_token stop) {
    auto result = http_->Send(request, stop);
    if (!result.Ok()) {
        // Checked before the error kind, so that the caller's own stop throws Base::Cancelled and
        // does not read as a timeout sentence.
        if (stop.stop_requested()) throw Base::Cancelled();
        switch (result.Error.Kind) {
            case Http::HttpErrorKind::TimedOut:
            case Http::HttpErrorKind::Cancelled:
                return {0, {}, std::string(NoAnswerInTime)};
            case Http::HttpErrorKind::HostNotFound:
                return {0, {}, baseHost_ + " could not be found. Check the internet connection."};
            case Http::HttpErrorKind::InvalidRequest:
                // A malformed request throws instead of turning into a sentence for the user.
                throw std::invalid_argument(result.Error.Message);
            default:
                return {0, {}, "Could not reach " + baseHost_ + "."};
        }
    }
    const Http::HttpResponse& response = *result.Value;
    // Noted for every status, since a 4xx or 5xx answer still carries the server's clock.
    NoteDate(response.Headers);
    return {response.Status, AnswerText(response.Headers.Get("Content-Type"), response.Body), std::nullopt};
}

void ApiClient::NoteDate(const Http::HttpHeaders& headers) {
    auto header = headers.Get("Date");
    if (!header) return;
    auto date = Http::ParseHttpDate(*header);
    if (!date) return;
    // Positive when the server is ahead: a Date 30 s later than local UTC stores 30 s of ticks.
    // Each usable answer overwrites the last value.
    clockSkew_.store((*date - Os::Clock::UtcNow()).count());
}

std::string ApiClient::ErrorText(const Outcome& outcome) {
    // Only a body that decodes with an Error text gives that text. Any other body, JSON or not,
    // gets the status sentence: a 503 with an HTML page reads "The server answered HTTP 503."
    auto decoded = ApiJson::Decode<ErrorResponse>(outcome.Text);
    // The sentence is shown and logged: a service cannot make it outgrow the status.
    if (decoded.Value && decoded.Value->Error) return *Core::ServiceText::Bound(decoded.Value->Error);
    return "The server answered HTTP " + std::to_string(outcome.Status) + ".";
}

}  // namespace Veridane::Api
