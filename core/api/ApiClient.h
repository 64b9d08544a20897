#pragma once
// The agent's client of the service: the device API, the check endpoint and the release
// download. Every exchange ends in a result; only the caller's own cancellation throws
// (Base::Cancelled). It has no thread, writes no log and retries nothing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/DateTime.h"
#include "core/AgentRecords.h"
#include "core/api/ApiJson.h"
#include "core/api/ApiRecords.h"
#include "core/api/ApiResult.h"
#include "core/http/HttpClient.h"
#include "os/Resolver.h"

namespace Veridane::Api {

class ApiClient {
public:
    static constexpr std::chrono::milliseconds ConnectTimeout{8'000};
    static constexpr std::chrono::milliseconds DefaultTimeout{15'000};
    static constexpr std::chrono::milliseconds ConnectionLifetime{5 * 60'000};
    static constexpr std::chrono::milliseconds DownloadBound{10 * 60'000};
    static constexpr std::size_t DownloadBlock = 81'920;
    static constexpr std::string_view NotUnderstood = "The server sent an answer this app does not understand.";
    static constexpr std::string_view NoAnswerInTime = "The server did not answer in time.";

    // Throws std::invalid_argument when the base URL, without its trailing "/", is not an
    // absolute http(s) URL. A pinned IP that is not an address counts as none.
    ApiClient(std::string baseUrl, Core::Text token, Core::Text pinnedIp,
              std::optional<std::chrono::milliseconds> timeout);
    // The same with the TCP connect under the connect step replaced, so that tests can watch
    // or fail its attempts.
    ApiClient(std::string baseUrl, Core::Text token, Core::Text pinnedIp, std::optional<std::chrono::milliseconds> timeout,
              Http::ConnectStep connect);
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    const std::string& BaseUrl() const { return baseUrl_; }
    const Core::Text& Token() const { return token_; }
    // The server's clock minus the local UTC clock, from the latest answer with a Date header.
    std::optional<Base::Ticks> ClockSkew() const;

    // Ends every request still running (as "The server did not answer in time.") and closes the
    // connections. Later requests end the same way.
    void Dispose();

    // `path` begins with "/"; a body is JSON text in UTF-8. Carries the bearer token when the
    // client has one.
    template <ApiJson::Contract Answer>
    [[nodiscard]] ApiResult<Answer> Send(std::string method, std::string_view path, std::optional<std::string> body,
                                         std::stop_token stop) {
        return Decode<Answer>(Perform(Request(std::move(method), path, std::move(body)), stop));
    }

    template <ApiJson::Contract Answer, ApiJson::Contract Body>
    [[nodiscard]] ApiResult<Answer> Post(std::string_view path, const Body& body, std::stop_token stop) {
        return Send<Answer>("POST", path, ApiJson::Encode(body), stop);
    }

    // Sends the request as it is: no bearer token unless the request carries one.
    template <ApiJson::Contract Answer>
    [[nodiscard]] ApiResult<Answer> SendAbsolute(Http::HttpRequest request, std::stop_token stop) {
        return Decode<Answer>(Perform(std::move(request), stop));
    }

    // The device API.
    [[nodiscard]] ApiResult<Core::AgentPolicy> Heartbeat(std::stop_token stop);
    [[nodiscard]] ApiResult<Core::AgentPolicy> LegacyPolicy(std::stop_token stop);
    [[nodiscard]] ApiResult<MonitoringResponse> SetMonitoring(bool enabled, std::string reason, std::stop_token stop);
    [[nodiscard]] ApiResult<ErrorResponse> RequestTrustedNetwork(std::string kind, std::string key, std::string label,
                                                                 std::stop_token stop);
    [[nodiscard]] ApiResult<ErrorResponse> Latency(const LatencySample& sample, std::stop_token stop);
    [[nodiscard]] ApiResult<MonitoredAppsResponse> MonitoredApps(std::stop_token stop);
    [[nodiscard]] ApiResult<AppSessionsResponse> AppSessions(const Core::List<AppSessionUpload>& sessions,
                                                             std::stop_token stop);
    [[nodiscard]] ApiResult<LinkStartResponse> LinkStart(std::string deviceName, std::stop_token stop);
    [[nodiscard]] ApiResult<LinkPollResponse> LinkPoll(std::string secret, std::stop_token stop);
    [[nodiscard]] ApiResult<Core::Enrollment> Exchange(std::string code, std::stop_token stop);

    // Asks the check origin whether a lookup with this nonce reached the service; never with
    // the device token.
    [[nodiscard]] ApiResult<CheckResponse> Check(std::string_view origin, std::string_view nonce,
                                                 std::stop_token stop);
    // The origin without its trailing "/", then "/api/check?nonce=" and the nonce as URI data.
    static std::string CheckAddress(std::string_view origin, std::string_view nonce);

    // Streams the file at `url` to `path`, all of it within `bound`. None on success, else the
    // reason: a lower-case one without a period, or a file-system error's own text (access
    // denied included). Throws Base::Cancelled when `stop` fires, std::invalid_argument for a
    // URL that is not absolute. A file left after a failure is the caller's to delete.
    [[nodiscard]] std::optional<std::string> Download(const std::string& url, const std::string& path,
                                                      std::int64_t limit, std::stop_token stop,
                                                      std::chrono::milliseconds bound = DownloadBound);

private:
    // What came back from one exchange: an answer's status and text, or the sentence for
    // having no answer.
    struct Outcome {
        std::int32_t Status = 0;
        std::string Text;
        std::optional<std::string> Failure;
    };

    Http::HttpRequest Request(std::string method, std::string_view path, std::optional<std::string> body) const;
    // Throws Base::Cancelled when `stop` fired.
    Outcome Perform(Http::HttpRequest request, std::stop_token stop);
    Os::ConnectResult ConnectWithFallback(const std::string& host, std::uint16_t port,
                                                const Base::Deadline& deadline) const;
    void NoteDate(const Http::HttpHeaders& headers);
    static std::string ErrorText(const Outcome& outcome);

    template <class T>
    static ApiResult<T> Decode(Outcome outcome) {
        if (outcome.Failure) return {0, std::nullopt, std::move(outcome.Failure)};
        if (outcome.Status < 200 || outcome.Status > 299) return {outcome.Status, std::nullopt, ErrorText(outcome)};
        auto decoded = ApiJson::Decode<T>(outcome.Text);
        if (!decoded.Ok()) return {outcome.Status, std::nullopt, std::string(NotUnderstood)};
        return {outcome.Status, std::move(decoded.Value), std::nullopt};
    }

    std::string baseUrl_;
    Core::Text token_;
    std::string baseHost_;
    std::optional<Os::IpAddress> pinned_;
    Http::ConnectStep connect_;
    // Ticks of the skew; NoSkew until an answer carried a usable Date header.
    static constexpr std::int64_t NoSkew = INT64_MIN;
    std::atomic<std::int64_t> clockSkew_{NoSkew};
    std::unique_ptr<Http::HttpClient> http_;
};

}  // namespace Veridane::Api
