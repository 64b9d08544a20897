// The client's rules that need no service: construction, result flags, the check address, the
// answer's charset and the connect step's fallback, the last with a TCP connect that fails as
// the test says.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/api/AnswerText.h"
#include "core/api/ApiClient.h"

namespace Veridane::Api {
namespace {

using namespace std::chrono_literals;

// Tests ApiClient rules that need no running service: how the constructor normalizes and rejects
// base URLs, how ApiResult derives its flags and compares, how CheckAddress escapes the nonce, how
// AnswerText converts a body by its charset, and when the connect step retries the pinned address.
// For the fallback cases the client is given FailingConnect, which records every host:port it is
// asked for and never connects, so the list of attempts and the final error sentence are the whole
// observable result.
TEST(ApiClientRules, TheBaseUrlIsTrimmedLosesEveryTrailingSlashAndMustBeAbsolute) {
    EXPECT_EQ(ApiClient("https://api.example//", std::nullopt, std::nullopt, std::nullopt).BaseUrl(),
              "https://api.example");
    for (const char* padded : {" https://api.example", "https://api.example/ ", "\thttps://api.example\r\n"})
        EXPECT_EQ(ApiClient(padded, std::nullopt, std::nullopt, std::nullopt).BaseUrl(), "https://api.example")
            << padded;
    // Only trailing slashes are removed, and a path before them stays.
    EXPECT_EQ(ApiClient("https://api.example/base/", std::nullopt, std::nullopt, std::nullopt).BaseUrl(),
              "https://api.example/base");
    EXPECT_EQ(ApiClient("http://127.0.0.1:8080", std::nullopt, std::nullopt, std::nullopt).BaseUrl(),
              "http://127.0.0.1:8080");
    // Each of these throws invalid_argument: empty or blank input, a relative path, a missing
    // scheme, a scheme other than http or https, an empty host, or a host containing a space.
    for (const char* bad :
         {"", " ", "/", "api.example", "/api/device", "https://", "ftp://api.example", "https:///x", "https://a b.example"}) {
        EXPECT_THROW(ApiClient(bad, std::nullopt, std::nullopt, std::nullopt), std::invalid_argument) << bad;
    }
}

TEST(ApiClientRules, TheTokenIsKeptAsGivenEvenWhenEmpty) {
    // Token is optional: an empty string stays present and differs from nullopt, which is how a
    // client without a token is told apart.
    EXPECT_EQ(ApiClient("https://a.example", std::string(), std::nullopt, std::nullopt).Token(), "");
    EXPECT_FALSE(ApiClient("https://a.example", std::nullopt, std::nullopt, std::nullopt).Token());
    EXPECT_FALSE(ApiClient("https://a.example", std::nullopt, std::nullopt, std::nullopt).ClockSkew());
}

TEST(ApiClientRules, ResultFlagsFollowTheStatusAndTheValue) {
    struct Case {
        std::int32_t status;
        bool value;
        bool ok, unauthorized, notFound, offline;
    };
    // Ok needs both a status from 200 to 299 and a value, so 204 without a value and 199 or 300
    // with one are not ok. Unauthorized is set only by 401, NotFound only by 404 and Offline only
    // by status 0, and 500 sets none of them.
    const Case cases[] = {
        {200, true, true, false, false, false},   {299, true, true, false, false, false},
        {200, false, false, false, false, false}, {204, false, false, false, false, false},
        {199, true, false, false, false, false},  {300, true, false, false, false, false},
        {401, false, false, true, false, false},  {404, false, false, false, true, false},
        {0, false, false, false, false, true},    {500, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        ApiResult<ErrorResponse> result(c.status, c.value ? std::optional<ErrorResponse>(ErrorResponse{})
                                                          : std::nullopt,
                                        std::nullopt);
        EXPECT_EQ(result.Ok(), c.ok) << c.status;
        EXPECT_EQ(result.Unauthorized(), c.unauthorized) << c.status;
        EXPECT_EQ(result.NotFound(), c.notFound) << c.status;
        EXPECT_EQ(result.Offline(), c.offline) << c.status;
    }
}

TEST(ApiClientRules, ResultsCompareByTheirThreeMembers) {
    using R = ApiResult<int>;
    // Equality covers status, value and error, so two offline results that differ only in their
    // error sentence are unequal.
    EXPECT_EQ(R(200, 1, std::nullopt), R(200, 1, std::nullopt));
    EXPECT_NE(R(200, 1, std::nullopt), R(201, 1, std::nullopt));
    EXPECT_NE(R(200, 1, std::nullopt), R(200, 2, std::nullopt));
    EXPECT_NE(R(200, 1, std::nullopt), R(200, std::nullopt, std::nullopt));
    EXPECT_NE(R(0, std::nullopt, "a"), R(0, std::nullopt, "b"));
}

TEST(ApiClientRules, TheCheckAddressEscapesTheNonceAsUriData) {
    struct Case {
        const char* origin;
        const char* nonce;
        const char* expected;
    };
    // Trailing slashes on the origin are dropped before /api/check?nonce= is added. Letters,
    // digits and -._~ pass unchanged, and every other byte becomes %XX in upper case: for example,
    // "a b" gives a%20b. Multi-byte and control bytes are escaped byte by byte, and an empty nonce
    // leaves an empty value.
    const Case cases[] = {
        {"http://check.example", "abc123", "http://check.example/api/check?nonce=abc123"},
        {"http://check.example/", "a b", "http://check.example/api/check?nonce=a%20b"},
        {"http://check.example///", "x", "http://check.example/api/check?nonce=x"},
        {"https://c.example:8443", "AZaz09-._~", "https://c.example:8443/api/check?nonce=AZaz09-._~"},
        {"http://c.example", "a/b?c=d&e+f#g%", "http://c.example/api/check?nonce=a%2Fb%3Fc%3Dd%26e%2Bf%23g%25"},
        {"http://c.example", "\xC3\xA9", "http://c.example/api/check?nonce=%C3%A9"},
        {"http://c.example", "\n\x7F", "http://c.example/api/check?nonce=%0A%7F"},
        {"http://c.example", "", "http://c.example/api/check?nonce="},
    };
    for (const auto& c : cases) EXPECT_EQ(ApiClient::CheckAddress(c.origin, c.nonce), c.expected) << c.nonce;
}

TEST(ApiClientRules, AnswerTextFollowsTheCharsetOfTheContentType) {
    struct Case {
        std::optional<std::string> contentType;
        std::string body;
        std::string expected;
    };
    // Without a content type, the body passes unchanged. For JSON without a charset or with utf-8,
    // the three leading bytes in those cases are dropped. With ISO-8859-1 or a quoted latin1, each
    // byte becomes two UTF-8 bytes, as \xE9 gives \xC3\xA9. The parameter name is matched in any
    // case, with spaces around it, after other parameters. An unknown or valueless charset leaves
    // the bytes as they are.
    const Case cases[] = {
        {std::nullopt, "{\"a\":\"\xC3\xA9\"}", "{\"a\":\"\xC3\xA9\"}"},
        {"application/json", "\xEF\xBB\xBF{}", "{}"},
        {"application/json; charset=utf-8", "\xEF\xBB\xBF{}", "{}"},
        {"application/json; charset=ISO-8859-1", "\xE9", "\xC3\xA9"},
        {"application/json;charset=\"latin1\"", "\xE9", "\xC3\xA9"},
        {"text/plain; format=flowed; Charset = iso-8859-1 ", "\xFF", "\xC3\xBF"},
        {"application/json; charset=us-ascii", "abc", "abc"},
        {"application/json; charset=unknown-thing", "\xC3\xA9", "\xC3\xA9"},
        {"application/json; charset", "x", "x"},
        {std::nullopt, "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(AnswerText(c.contentType, c.body), c.expected) << c.contentType.value_or("");
}

// A TCP connect that never succeeds and records where it was asked to go.
class FailingConnect {
public:
    // first_ is the error kind given to the first attempt only, and every later attempt is
    // refused.
    explicit FailingConnect(Os::NetErrorKind first) : first_(first) {}

    Http::ConnectStep Step() {
        // The lambda captures this, so the FailingConnect must outlive every client that uses its
        // step.
        return [this](const std::string& host, std::uint16_t port, const Base::Deadline&) {
            bool isFirst;
            {
                // The mutex keeps recording in the step and copying in Attempts from running at
                // the same time.
                std::lock_guard lock(mutex_);
                isFirst = attempts_.empty();
                attempts_.push_back(host + ":" + std::to_string(port));
            }
            Os::ConnectResult result;
            // The kind of the last failed attempt decides the sentence. HostNotFound gives "could
            // not be found", and any other kind gives "Could not reach", which is why every
            // fallback case ends with the latter.
            result.Error = {isFirst ? first_ : Os::NetErrorKind::Refused, "refused"};
            return result;
        };
    }

    std::vector<std::string> Attempts() {
        std::lock_guard lock(mutex_);
        // A copy is returned under the lock, so callers never see the vector while it is being
        // changed.
        return attempts_;
    }

private:
    Os::NetErrorKind first_;
    std::mutex mutex_;
    std::vector<std::string> attempts_;
};

TEST(ApiClientRules, TheConnectStepFallsBackToThePinnedAddressOnlyForTheBaseHost) {
    using Kind = Os::NetErrorKind;
    struct Case {
        const char* baseUrl;
        Core::Text pinned;
        Kind first;
        std::vector<std::string> attempts;
        const char* error;
    };
    // The fallback reuses the base URL's port: 443 for https, 80 for http, or an explicit 8443.
    // The host is tried in lower case, and a pinned IPv6 address appears unbracketed only because
    // the test joins host and port with a colon. There is no fallback when the pinned address is
    // absent, empty or not an address; fallback happens after HostNotFound, Refused and
    // Unreachable alike.
    const Case cases[] = {
        {"https://api.veridane.test", "127.0.0.1", Kind::HostNotFound, {"api.veridane.test:443", "127.0.0.1:443"},
         "Could not reach api.veridane.test."},
        {"https://api.veridane.test:8443/", "127.0.0.1", Kind::Refused, {"api.veridane.test:8443", "127.0.0.1:8443"},
         "Could not reach api.veridane.test."},
        {"https://API.Veridane.Test", "127.0.0.1", Kind::HostNotFound, {"api.veridane.test:443", "127.0.0.1:443"},
         "Could not reach api.veridane.test."},
        {"https://api.veridane.test", "2001:db8::5", Kind::HostNotFound, {"api.veridane.test:443", "2001:db8::5:443"},
         "Could not reach api.veridane.test."},
        {"https://api.veridane.test", std::nullopt, Kind::HostNotFound, {"api.veridane.test:443"},
         "api.veridane.test could not be found. Check the internet connection."},
        {"https://api.veridane.test", "", Kind::HostNotFound, {"api.veridane.test:443"},
         "api.veridane.test could not be found. Check the internet connection."},
        {"https://api.veridane.test", "not an address", Kind::Refused, {"api.veridane.test:443"},
         "Could not reach api.veridane.test."},
        {"http://api.veridane.test", "10.0.0.1", Kind::Unreachable, {"api.veridane.test:80", "10.0.0.1:80"},
         "Could not reach api.veridane.test."},
    };
    for (const auto& c : cases) {
        FailingConnect connect(c.first);
        // The connect step is injected in place of the system's TCP connect, with a 5 s time-out.
        ApiClient client(c.baseUrl, std::nullopt, c.pinned, 5s, connect.Step());
        // MonitoredApps serves only as a request to the base host, and no answer can arrive.
        auto result = client.MonitoredApps({});
        EXPECT_EQ(connect.Attempts(), c.attempts) << c.baseUrl << " " << c.pinned.value_or("none");
        // Status 0 with no value is the offline shape every case must produce.
        EXPECT_EQ(result.Status, 0) << c.baseUrl;
        EXPECT_FALSE(result.Value) << c.baseUrl;
        EXPECT_EQ(result.Error, c.error) << c.baseUrl;
    }
}

TEST(ApiClientRules, AnotherHostNeverFallsBackAndFailuresNameTheBaseHost) {
    FailingConnect connect(Os::NetErrorKind::HostNotFound);
    ApiClient client("https://api.veridane.test", "token", "127.0.0.1", 5s, connect.Step());
    // Check goes to an origin other than the base host, so the pinned address is never tried. Port
    // 80 follows from its http scheme.
    auto result = client.Check("http://check.other.test/", "n", {});
    EXPECT_EQ(connect.Attempts(), std::vector<std::string>{"check.other.test:80"});
    // The sentence names the base host even though the failed attempt was for check.other.test.
    EXPECT_EQ(result.Error, "api.veridane.test could not be found. Check the internet connection.");
}

}  // namespace
}  // namespace Veridane::Api
