#include "tests/unit/http/ClientTest.h"

using namespace Veridane::Base;
using namespace Veridane::Http;
namespace Os = Veridane::Os;
using Veridane::Testing::ClientTest;

namespace {

HttpClientOptions ThroughStandInProxy(std::uint16_t port) {
    HttpClientOptions options;
    // Ignores its argument, so every URL, whatever its host, goes through the proxy.
    options.FindProxy = [port](const std::string&) { return Os::ProxyEndpoint{"127.0.0.1", port}; };
    return options;
}

}  // namespace

TEST_F(ClientTest, HttpsGoesThroughAConnectTunnel) {
    HttpClient client(ThroughStandInProxy(standIn.Proxy));
    for (int i = 0; i < 2; ++i) {
        auto result = client.Send(Get(standIn.HttpsUrl("/echo", "api.veridane.test")));
        ASSERT_TRUE(result.Ok()) << result.Error.Message;
    }
    auto log = standIn.Requests();
    // One CONNECT and then two requests through the same tunnel; the second request made no new
    // CONNECT.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].Listener, "proxy");
    EXPECT_EQ(log[0].Method, "CONNECT");
    // The CONNECT target is the URL's host and port, not the proxy's.
    EXPECT_EQ(log[0].Target, "api.veridane.test:" + std::to_string(standIn.Https));
    // TLS ran end to end with the URL's name, and the tunnel was pooled.
    EXPECT_EQ(log[1].Listener, "https");
    EXPECT_EQ(log[1].Sni, "api.veridane.test");
    EXPECT_EQ(log[1].Header("Host"), "api.veridane.test:" + std::to_string(standIn.Https));
    EXPECT_EQ(log[2].Connection, log[1].Connection);
}

TEST_F(ClientTest, PlainHttpGoesToTheProxyInAbsoluteForm) {
    HttpClient client(ThroughStandInProxy(standIn.Proxy));
    auto result = client.Send(Get(standIn.HttpUrl("/echo?q=1", "api.veridane.test")));
    ASSERT_TRUE(result.Ok()) << result.Error.Message;
    auto log = standIn.Requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].Listener, "proxy");
    EXPECT_EQ(log[0].Target, standIn.HttpUrl("/echo?q=1", "api.veridane.test"));
    // The proxy passes the request to the origin, which logs only the path, without the query.
    EXPECT_EQ(log[1].Path, "/echo");
}

TEST_F(ClientTest, ARefusedTunnelIsAConnectFailure) {
    // The proxy refuses every CONNECT with 407 from now on.
    standIn.SetState(R"({"proxyStatus":407})");
    HttpClient client(ThroughStandInProxy(standIn.Proxy));
    auto result = client.Send(Get(standIn.HttpsUrl("/echo", "api.veridane.test")));
    ASSERT_FALSE(result.Ok());
    EXPECT_EQ(result.Error.Kind, HttpErrorKind::ConnectFailed);
    EXPECT_NE(result.Error.Message.find("407"), std::string::npos) << result.Error.Message;
}

TEST_F(ClientTest, TheProxyIsConnectedToThroughTheConnectStep) {
    std::vector<std::string> reached;
    auto options = ThroughStandInProxy(standIn.Proxy);
    options.Connect = [&](const std::string& host, std::uint16_t port, const Deadline& deadline) {
        reached.push_back(host + ":" + std::to_string(port));
        return Os::Tcp::Connect(host, port, deadline);
    };
    HttpClient client(options);
    ASSERT_TRUE(client.Send(Get(standIn.HttpsUrl("/echo", "api.veridane.test"))).Ok());
    // Exactly one connection is made, to the proxy's address, never to the URL's host.
    EXPECT_EQ(reached, (std::vector<std::string>{"127.0.0.1:" + std::to_string(standIn.Proxy)}));
}
