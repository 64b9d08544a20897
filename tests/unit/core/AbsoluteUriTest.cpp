#include "base/AbsoluteUri.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

namespace Veridane::Base {
namespace {

TEST(AbsoluteUriTest, TheHostOfAnySchemeWithAnAuthority) {
    struct Case {
        const char* text;
        std::optional<std::string> host;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"https://App.Veridane.example:8443/path?q", "app.veridane.example"},
             {"ftp://Files.Example:21/x", "files.example"},
             {"wss://push.example", "push.example"},
             {"svn+ssh://code.example/repo", "code.example"},
             {"https://user:secret@host.example/", "host.example"},
             {"http://host.example?x=1", "host.example"},
             {"http://host.example#top", "host.example"},
             {"http://host.example:", "host.example"},
             {"http://[2001:DB8::5]:8080/", "[2001:db8::5]"},
             {"http://h%41st.example/", "h%41st.example"},
             // Not an absolute URI, or none that names a host.
             {"not a uri", std::nullopt},
             {"", std::nullopt},
             {"/relative/path", std::nullopt},
             {"//host.example/x", std::nullopt},
             {"1http://host.example/", std::nullopt},
             {"mailto:help@example.com", std::nullopt},
             {"urn:isbn:0451450523", std::nullopt},
             {"C:\\Program Files\\Veridane", std::nullopt},
             {"file:///C:/Windows", std::nullopt},
             {"https://", std::nullopt},
             {"https://:443/", std::nullopt},
             {"https://ho st.example/", std::nullopt},
             {"https://host.example\r\n/", std::nullopt},
             {"https://host.example:12a/", std::nullopt},
             {"https://[::1/", std::nullopt},
             {"https://[zz::1]/", std::nullopt},
             {"https://[::1]x/", std::nullopt},
             {"https://h%4/", std::nullopt},
         }) {
        EXPECT_EQ(AbsoluteUri::Host(c.text), c.host) << c.text;
    }
}

}  // namespace
}  // namespace Veridane::Base
