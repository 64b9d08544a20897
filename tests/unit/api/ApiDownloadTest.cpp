// The streamed release download against the stand-in: the size limit at and past its edge, the
// time bound, the reasons and what is left on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/Sync.h"
#include "core/api/ApiClient.h"
#include "os/FileWriter.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"

namespace Veridane::Api {
namespace {

using namespace std::chrono_literals;
using Testing::StandIn;

// The stand-in's "pattern" body: byte i is i * 7 % 251.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    return bytes;
}

class ApiDownload : public ::testing::Test {
protected:
    // Resetting here keeps Requests() to this test's own calls, which the single-request check in
    // the first test relies on.
    void SetUp() override { StandIn::Get().Reset(); }
    static std::string Url(std::string_view path) { return StandIn::Get().HttpsUrl(path); }

    // dir must stay declared above file: members are built in declaration order, and file is made
    // from dir.
    Testing::TempDir dir;
    std::string file = dir / "update.msi";
    // The update client: no token, the agent's pinned address, the default time-out.
    ApiClient client{StandIn::Get().HttpsUrl(""), std::nullopt, std::string("127.0.0.1"), std::nullopt};
};

// The limit is three whole download blocks plus 1000 bytes, so it does not fall on a multiple of
// three blocks.
constexpr std::int64_t Limit = 3 * ApiClient::DownloadBlock + 1000;

// A body of exactly Limit bytes is accepted; an empty reason means success. The client was built
// without a token, so the single GET must carry no Authorization header.
TEST_F(ApiDownload, ABodyOfExactlyTheLimitArrivesWhole) {
    auto reason = client.Download(Url("/download/" + std::to_string(Limit)), file, Limit, {});
    // The streamed message dereferences reason only when the expectation fails, that is, when a
    // reason is present.
    EXPECT_FALSE(reason) << *reason;
    EXPECT_EQ(Testing::ReadFile(file), Pattern(Limit));
    auto requests = StandIn::Get().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_FALSE(requests[0].Header("Authorization"));
    EXPECT_EQ(requests[0].Header("User-Agent"), "Veridane-Windows/1.0.1");
}

// Chunked framing declares no length, so the limit can only be caught while streaming. The kept
// file must be a correct prefix no longer than Limit and less than one block short of it: writing
// stopped at the block that would have crossed.
TEST_F(ApiDownload, AnUndeclaredBodyOneByteOverStopsBeforeTheBlockThatCrossedTheLimit) {
    StandIn::Get().Script(R"({"path":"/big.msi","answers":[{"pattern":)" + std::to_string(Limit + 1) +
                          R"(,"framing":"chunked","chunkSize":30000}]})");
    auto reason = client.Download(Url("/big.msi"), file, Limit, {});
    EXPECT_EQ(reason, "the file is far larger than an installer");
    std::string kept = Testing::ReadFile(file);
    EXPECT_LE(kept.size(), static_cast<std::size_t>(Limit));
    EXPECT_GT(kept.size() + ApiClient::DownloadBlock, static_cast<std::size_t>(Limit));
    EXPECT_EQ(kept, Pattern(kept.size()));
}

// A declared length above Limit is refused before anything is written, so a file already at the
// path keeps its content.
TEST_F(ApiDownload, ADeclaredLengthOverTheLimitLeavesAnOlderFileAsItWas) {
    Testing::WriteFile(file, "older");
    auto reason = client.Download(Url("/download/" + std::to_string(Limit + 1)), file, Limit, {});
    EXPECT_EQ(reason, "the file is far larger than an installer");
    EXPECT_EQ(Testing::ReadFile(file), "older");
}

// A 404 fails before the target is opened, so no empty file is left behind.
TEST_F(ApiDownload, AnErrorStatusCreatesNoFile) {
    auto reason = client.Download(Url("/missing.msi"), file, Limit, {});
    EXPECT_EQ(reason, "the server answered HTTP 404");
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Both a name that does not resolve and a refused port on a literal address are reported by the
// download URL's own host.
TEST_F(ApiDownload, AnUnreachableHostIsNamedByTheDownloadsOwnHost) {
    auto reason = client.Download("https://nothing.veridane.test/x.msi", file, Limit, {});
    EXPECT_EQ(reason, "could not reach nothing.veridane.test");
    auto refused = client.Download("http://127.0.0.1:1/x.msi", file, Limit, {});
    EXPECT_EQ(refused, "could not reach 127.0.0.1");
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ApiDownload, TheBaseHostFallsBackToThePinnedAddress) {
    ApiClient update(StandIn::Get().HttpsUrl("", "api.veridane.test"), std::nullopt, std::string("127.0.0.1"),
                     std::nullopt);
    auto reason = update.Download(StandIn::Get().HttpsUrl("/download/5000", "api.veridane.test"), file, Limit, {});
    EXPECT_FALSE(reason) << *reason;
    EXPECT_EQ(Testing::ReadFile(file), Pattern(5000));
}

TEST_F(ApiDownload, ABodyStillStreamingWhenTheBoundPassesTimesOutAndKeepsItsPart) {
    StandIn::Get().Script(R"({"path":"/slow.msi","answers":[{"pattern":200000,"stallMs":5000}]})");
    auto reason = client.Download(Url("/slow.msi"), file, Limit, {}, 1500ms);
    EXPECT_EQ(reason, "the download timed out");
    std::string kept = Testing::ReadFile(file);
    EXPECT_GT(kept.size(), 0u);
    EXPECT_EQ(kept, Pattern(kept.size()));
}

// Here the headers arrive 3000 ms late, past this client's 500 ms time-out, so the failure comes
// before any file is created.
TEST_F(ApiDownload, AnswerHeadersLaterThanTheTimeOutTimeOut) {
    StandIn::Get().Script(R"({"path":"/late.msi","answers":[{"pattern":10,"delayMs":3000}]})");
    ApiClient quick(StandIn::Get().HttpsUrl(""), std::nullopt, std::nullopt, 500ms);
    EXPECT_EQ(quick.Download(Url("/late.msi"), file, Limit, {}), "the download timed out");
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Cancelling is not a reason: the stop requested 500 ms in comes back as a Base::Cancelled
// exception. The jthread joins when it leaves scope.
TEST_F(ApiDownload, TheCallerCancellingMidBodyGetsNoResult) {
    StandIn::Get().Script(R"({"path":"/slow.msi","answers":[{"pattern":200000,"stallMs":5000}]})");
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(500ms);
        stop.request_stop();
    });
    EXPECT_THROW((void)client.Download(Url("/slow.msi"), file, Limit, stop.get_token()), Base::Cancelled);
}

// Both paths fail in the file system, one under a folder that does not exist and one where a
// directory stands; each failure is returned as a reason that contains the path, not thrown.
TEST_F(ApiDownload, AFileSystemFailureIsReportedInItsOwnWords) {
    // A folder standing at the path is refused access, which is reported like any other failure.
    std::filesystem::create_directories(dir / "a-folder.msi");
    for (const std::string& path : {dir / "missing-folder/update.msi", dir / "a-folder.msi"}) {
        std::optional<std::string> reason;
        EXPECT_NO_THROW(reason = client.Download(Url("/download/100"), path, Limit, {})) << path;
        ASSERT_TRUE(reason) << path;
        EXPECT_NE(reason->find(path), std::string::npos) << *reason;
    }
}

// A relative URL is a caller error, so it is thrown as std::invalid_argument instead of being
// returned as a reason.
TEST_F(ApiDownload, AUrlThatIsNotAbsolutePassesToTheCaller) {
    EXPECT_THROW((void)client.Download("/download/100", file, Limit, {}), std::invalid_argument);
}

TEST_F(ApiDownload, AContentCodedBodyIsWrittenDecoded) {
    StandIn::Get().Script(R"({"path":"/coded.msi","answers":[{"pattern":100000,"encoding":"gzip"}]})");
    auto reason = client.Download(Url("/coded.msi"), file, Limit, {});
    EXPECT_FALSE(reason) << *reason;
    EXPECT_EQ(Testing::ReadFile(file), Pattern(100000));
}

}  // namespace
}  // namespace Veridane::Api
