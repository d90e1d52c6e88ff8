#include "cloudflare/host_class.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"

namespace zelpor::cf {
namespace {

class CloudflareHost : public ::testing::Test {
 protected:
  void SetUp() override {
    core::cf_proxy_state().write([](core::CfProxyState& s) {
      s.custom_worker = "  My-Relay.Someone.Example  ";
      s.domains = {"proxy-one.example", "proxy-two.example"};
    });
  }
  void TearDown() override {
    core::cf_proxy_state().write([](core::CfProxyState& s) {
      s.custom_worker.clear();
      s.domains.clear();
    });
  }
};

TEST_F(CloudflareHost, Table) {
  struct Case {
    std::string host;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"   ", false},
      // Cloudflare's own domains: by themselves and with subdomains.
      {"workers.dev", true},
      {"relay.someone.workers.dev", true},
      {"RELAY.SOMEONE.WORKERS.DEV", true},
      {"pages.dev", true},
      {"site.pages.dev", true},
      {"cloudflare.com", true},
      {"www.cloudflare.com", true},
      // Client, quick-tunnel and Access domains only with a subdomain.
      {"cloudflareclient.com", false},
      {"engage.cloudflareclient.com", true},
      {"trycloudflare.com", false},
      {"quick-words.trycloudflare.com", true},
      {"cloudflareaccess.com", false},
      {"team.cloudflareaccess.com", true},
      // Look-alikes are not Cloudflare.
      {"notworkers.dev", false},
      {"workers.dev.example.org", false},
      {"evilcloudflare.com", false},
      // The Worker host, compared by its domain key.
      {"my-relay.someone.example", true},
      {"https://MY-RELAY.someone.example:443/path", true},
      {"other.someone.example", false},
      // The active proxy domains; the per-DC "kws" label is dropped first.
      {"proxy-one.example", true},
      {"kws2.proxy-one.example", true},
      {"kws4-1.PROXY-TWO.example", true},
      {"sub.proxy-one.example", false},
      // Address literals have no domain key.
      {"104.16.0.1", false},
      {"[2606:4700::1]", false},
      // Unicode lower-casing: the Kelvin sign is a "k".
      {"relay.wor\u212Aers.dev", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cloudflare_host(c.host), c.expected) << "'" << c.host << "'";
}

TEST_F(CloudflareHost, AddressWorkerDoesNotMatchOtherAddresses) {
  core::cf_proxy_state().write([](core::CfProxyState& s) { s.custom_worker = "198.51.100.7"; });
  EXPECT_FALSE(is_cloudflare_host("203.0.113.9"));
  EXPECT_FALSE(is_cloudflare_host("198.51.100.7"));
}

TEST(HostInList, NormalisesEveryEntry) {
  const std::vector<std::string> list = {"HTTPS://Proxy-One.Example/", "kws3.proxy-two.example:443"};
  EXPECT_TRUE(host_in_list(list, "proxy-one.example"));
  EXPECT_TRUE(host_in_list(list, "proxy-two.example"));
  EXPECT_FALSE(host_in_list(list, "proxy-three.example"));
  EXPECT_FALSE(host_in_list({}, "proxy-one.example"));
}

TEST(UnicodeLower, LettersOfEveryScript) {
  EXPECT_EQ(unicode_lower("ABC.Example"), "abc.example");
  EXPECT_EQ(unicode_lower("ПРИМЕР.РФ"), "пример.рф");
  EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");
  EXPECT_EQ(unicode_lower("\u212A"), "k");
  EXPECT_EQ(unicode_lower(std::string("A\xFF"
                                      "B")),
            std::string("a\xFF"
                        "b"));  // invalid bytes stay
}

}  // namespace
}  // namespace zelpor::cf
