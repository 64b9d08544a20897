#include "tests/unit/http/ClientTest.h"

using namespace Veridane::Core;
using Veridane::Testing::ClientTest;
using Veridane::Testing::ConnectToLoopback;

TEST_F(ClientTest, TrustedCertificateForTheRightNameIsAccepted) {
    HttpClient client;
    for (const char* host : {"localhost", "127.0.0.1"}) {
        auto result = client.Send(Get(standIn.HttpsUrl("/echo", host)));
        ASSERT_TRUE(result.Ok()) << host << ": " << result.Error.Message;
        EXPECT_EQ(result.Value->Status, 200) << host;
    }
}

TEST_F(ClientTest, NameOfTheUrlIsUsedWhateverTheConnectStepReached) {
    HttpClientOptions options;
    options.Connect = ConnectToLoopback;
    HttpClient client(options);
    auto result = client.Send(Get(standIn.HttpsUrl("/echo", "api.veridane.test")));
    ASSERT_TRUE(result.Ok()) << result.Error.Message;
    auto log = standIn.Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Sni, "api.veridane.test");
    EXPECT_EQ(log[0].Header("Host"), "api.veridane.test:" + std::to_string(standIn.Https));
}

TEST_F(ClientTest, CertificateForAnotherNameIsRefused) {
    HttpClientOptions options;
    options.Connect = ConnectToLoopback;
    HttpClient client(options);
    for (const char* host : {"wrong.veridane.test", "veridane.test", "api.veridane.test.evil.test", "127.0.0.2", "[::2]"}) {
        auto result = client.Send(Get(standIn.HttpsUrl("/echo", host)));
        ASSERT_FALSE(result.Ok()) << host;
        EXPECT_EQ(result.Error.Kind, HttpErrorKind::CertificateRejected) << host << ": " << result.Error.Message;
    }
    EXPECT_TRUE(standIn.Requests().empty());
    EXPECT_EQ(client.PooledConnections(), 0u);
}

TEST_F(ClientTest, CertificateFromAnUntrustedAuthorityIsRefused) {
    HttpClient client;
    for (const char* host : {"localhost", "127.0.0.1"}) {
        auto result = client.Send(Get("https://" + std::string(host) + ":" + std::to_string(standIn.Untrusted) + "/echo"));
        ASSERT_FALSE(result.Ok()) << host;
        EXPECT_EQ(result.Error.Kind, HttpErrorKind::CertificateRejected) << host << ": " << result.Error.Message;
    }
    EXPECT_TRUE(standIn.Requests().empty());
}

TEST_F(ClientTest, PlainHttpServerOnATlsUrlFails) {
    HttpClient client;
    auto result = client.Send(Get("https://127.0.0.1:" + std::to_string(standIn.Http) + "/echo"));
    ASSERT_FALSE(result.Ok());
    EXPECT_EQ(result.Error.Kind, HttpErrorKind::TlsFailed) << result.Error.Message;
}
