#include "tests/unit/http/ClientTest.h"

#include <cstdio>

#include "os/Tls.h"

using namespace Veridane::Http;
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

// Every new client pays no full handshake once one client reached the server: the session is
// kept for the process and resumed. Wine's Schannel resumes nothing; under Wine the test checks
// only that every connection still succeeds, and says so.
TEST_F(ClientTest, AFreshClientResumesTheSessionOfAnEarlierOne) {
    for (int i = 0; i < 3; ++i) {
        HttpClient client;
        auto result = client.Send(Get(standIn.HttpsUrl("/echo")));
        ASSERT_TRUE(result.Ok()) << i << ": " << result.Error.Message;
    }
    auto log = standIn.Requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[1].Connection, log[2].Connection) << "each client opens its own connection";
    std::string path = "offered " + Veridane::Os::Tls::Offered() + ", negotiated " + log[2].Tls.value_or("?");
    if (Veridane::Testing::UnderWine()) {
        path += ", Wine's Schannel (resumes no session)";
        RecordProperty("tls_path", path);
        std::printf("TLS path: %s\n", path.c_str());
        EXPECT_EQ(log[2].Tls, "TLSv1.2");
        return;
    }
    path += ", resumed";
    RecordProperty("tls_path", path);
    std::printf("TLS path: %s\n", path.c_str());
    EXPECT_TRUE(log[1].Resumed);
    EXPECT_TRUE(log[2].Resumed);
}

// A session kept for a name is offered to whatever server answers for that name next; one that
// does not know it (here: another listener, with a certificate from an untrusted authority)
// does a full handshake, and its certificate is checked and refused.
TEST_F(ClientTest, AKeptSessionNeverLetsAnotherCertificateThrough) {
    {
        HttpClient client;
        ASSERT_TRUE(client.Send(Get(standIn.HttpsUrl("/echo"))).Ok());
    }
    for (int i = 0; i < 2; ++i) {
        HttpClient client;
        auto result = client.Send(Get("https://localhost:" + std::to_string(standIn.Untrusted) + "/echo"));
        ASSERT_FALSE(result.Ok()) << i;
        EXPECT_EQ(result.Error.Kind, HttpErrorKind::CertificateRejected) << i << ": " << result.Error.Message;
    }
    // And the kept session for the trusted server still serves.
    HttpClient client;
    EXPECT_TRUE(client.Send(Get(standIn.HttpsUrl("/echo"))).Ok());
    EXPECT_EQ(standIn.Requests().size(), 2u);
}

// A session is kept per name: reaching the same server under a name its certificate does not
// carry is a full handshake and a refusal, even right after a resumable session for another name.
TEST_F(ClientTest, ASessionIsNeverResumedForAnotherName) {
    HttpClientOptions options;
    options.Connect = ConnectToLoopback;
    {
        HttpClient client(options);
        ASSERT_TRUE(client.Send(Get(standIn.HttpsUrl("/echo", "api.veridane.test"))).Ok());
    }
    HttpClient client(options);
    auto result = client.Send(Get(standIn.HttpsUrl("/echo", "wrong.veridane.test")));
    ASSERT_FALSE(result.Ok());
    EXPECT_EQ(result.Error.Kind, HttpErrorKind::CertificateRejected) << result.Error.Message;
}
