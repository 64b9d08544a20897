// The Windows build follows the system's proxy settings. Wine keeps them in the binary value
// DefaultConnectionSettings only, which these tests write with reg.exe (and remove again).
#include <process.h>

#include <cstdio>
#include <string>

#include "tests/unit/http/ClientTest.h"

using namespace Veridane::Http;
namespace Os = Veridane::Os;
using Veridane::Testing::ClientTest;

namespace {

const char* const ConnectionsKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

void PutText(std::string& blob, const std::string& text) {
    auto size = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) blob += static_cast<char>((size >> (8 * i)) & 0xFF);
    blob += text;
}

// The value's layout: a version, a counter, the flags (1 direct, 2 named proxy, 4 script,
// 8 auto-detect), then the proxy list, the bypass list and the script's address, each as a
// 32-bit length and its text.
std::string Settings(const std::string& proxy, const std::string& bypass) {
    std::string blob = std::string("\x46\0\0\0\0\0\0\0\x03\0\0\0", 12);
    PutText(blob, proxy);
    PutText(blob, bypass);
    PutText(blob, "");
    blob += std::string(32, '\0');
    return blob;
}

int Reg(std::initializer_list<std::string> args) {
    std::vector<const char*> argv{"reg.exe"};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return static_cast<int>(_spawnv(_P_WAIT, "C:\\windows\\system32\\reg.exe", argv.data()));
}

void SetSystemProxy(const std::string& proxy, const std::string& bypass) {
    std::string hex;
    for (unsigned char c : Settings(proxy, bypass)) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    ASSERT_EQ(Reg({"add", std::string("\"") + ConnectionsKey + "\"", "/v", "DefaultConnectionSettings", "/t", "REG_BINARY", "/d", hex, "/f"}), 0);
}

class SystemProxyTest : public ClientTest {
protected:
    void TearDown() override {
        Reg({"delete", std::string("\"") + ConnectionsKey + "\"", "/v", "DefaultConnectionSettings", "/f"});
    }
};

}  // namespace

TEST_F(SystemProxyTest, DiscoveryReadsTheSettings) {
    SetSystemProxy("http=web.proxy.test:8080;https=secure.proxy.test:8443", "*.corp.test;<local>");
    struct Case {
        const char* url;
        const char* expected;
    };
    for (const auto& c : std::initializer_list<Case>{{"https://api.veridane.test/", "secure.proxy.test:8443"},
                                                      {"http://api.veridane.test/", "web.proxy.test:8080"},
                                                      {"https://intranet.corp.test/", nullptr},
                                                      {"http://printer/", nullptr},
                                                      {"https://127.0.0.1:8443/", nullptr}}) {
        auto proxy = Os::Proxy::ForUrl(c.url);
        if (!c.expected) {
            EXPECT_FALSE(proxy) << c.url;
        } else {
            ASSERT_TRUE(proxy) << c.url;
            EXPECT_EQ(proxy->Host + ":" + std::to_string(proxy->Port), c.expected) << c.url;
        }
    }
}

TEST_F(SystemProxyTest, WithoutSettingsTheConnectionIsDirect) {
    EXPECT_FALSE(Os::Proxy::ForUrl("https://api.veridane.test/"));
}

TEST_F(SystemProxyTest, ClientTunnelsThroughTheSystemProxy) {
    SetSystemProxy("127.0.0.1:" + std::to_string(standIn.Proxy), "");
    HttpClient client;
    // The name is not resolvable here: only the proxy can reach it.
    auto result = client.Send(Get(standIn.HttpsUrl("/echo", "api.veridane.test")));
    ASSERT_TRUE(result.Ok()) << result.Error.Message;
    auto log = standIn.Requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].Method, "CONNECT");
    EXPECT_EQ(log[1].Sni, "api.veridane.test");
}
