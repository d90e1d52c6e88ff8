/*
 * Checks the lookups that turn a host name or an IP literal into a data centre number with a media
 * flag, and the separate question whether a host belongs to Telegram at all. Fixed tables cover
 * names, IPv4 and IPv6 text, while one test walks whole /24 ranges to count the exceptions in
 * them. Another feeds the engine's own main and media addresses back into the classifier, so that
 * the two directions cannot drift apart. The tests share no state and can run in any order.
 */
#include "frontend/dc_tables.h"

#include <gtest/gtest.h>

namespace zelpor::frontend {
namespace {

// A nullopt in expected means that the host maps to no data centre, which is a normal answer and
// not an error.
struct HostCase {
  const char* host;
  std::optional<DcTarget> expected;
};

TEST(TelegramDcForHost, Table) {
  const HostCase cases[] = {
      {"[2001:67c:4e8:f002::a]", DcTarget{2, false}},
      {"2001:67c:4e8:f002::a", DcTarget{2, false}},
      {" [2001:67c:4e8:f004::b] ", DcTarget{4, false}},
      {"2001:67c:4e8:1234::1", DcTarget{2, false}},
      {"2001:b28:f23d:f001::a", DcTarget{1, false}},
      {"2001:b28:f23f:1::a", DcTarget{5, false}},
      {"2001:b28:f23c:1::a", DcTarget{2, false}},
      {"2001:b28:f240::1", std::nullopt},
      {"2a0a:f280:3::1", DcTarget{3, false}},
      {"2a0a:f287:cb::1", DcTarget{203, false}},
      {"2a0a:f280:203::1", DcTarget{203, false}},
      {"2a0a:f280:9:f005::1", DcTarget{5, false}},
      {"2a0a:f280:9::1", DcTarget{2, false}},
      {"2a0a:f288::1", std::nullopt},
      {"zws2-1.example.org", std::nullopt},
      {"kws2-1.example.org", DcTarget{2, true}},
      {"KWS2-1.EXAMPLE.ORG", DcTarget{2, true}},
      {"kws4.example.org", DcTarget{4, false}},
      {"venus-1.kws3.example", DcTarget{2, false}},
      {"pluto.kws3.example", DcTarget{1, false}},
      {"FLORA.web.example", DcTarget{5, false}},
      {"91.108.56.1", DcTarget{5, false}},
      {"91.108.56.180", DcTarget{5, true}},
      {"149.154.160.1", DcTarget{4, false}},
      {"149.154.161.255", DcTarget{4, false}},
      {"149.154.176.0", std::nullopt},
      {"91.108.20.1", DcTarget{2, false}},
      {"91.108.0.1", std::nullopt},
      {"91.105.193.7", DcTarget{203, false}},
      {"149.154.167.50", DcTarget{2, false}},
      {"149.154.167.91", DcTarget{4, false}},
      {"149.154.175.50", DcTarget{1, false}},
      {"149.154.175.100", DcTarget{3, false}},
      {"185.76.151.9", DcTarget{2, false}},
      {"8.8.8.8", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(telegram_dc_for_host(c.host), c.expected) << c.host;
}

TEST(TelegramDcForIp, ExceptionCountsPerRange) {
  // The published media endpoints and other-DC addresses inside each /24.
  struct Expect {
    // Ends with the dot, so that appending 0 to 255 gives each address of the /24.
    const char* prefix;
    int dc;
    bool media;
    int count;
  } expects[] = {
      {"91.108.56.", 5, true, 5},   {"149.154.162.", 2, true, 1},  {"149.154.164.", 4, true, 1},
      {"149.154.165.", 4, true, 1}, {"149.154.166.", 4, true, 2},  {"149.154.167.", 2, true, 5},
      {"149.154.167.", 4, true, 2}, {"149.154.167.", 4, false, 4}, {"149.154.175.", 1, true, 2},
      {"149.154.175.", 3, true, 2}, {"149.154.175.", 3, false, 1},
  };
  for (const auto& e : expects) {
    int found = 0;
    for (int last = 0; last < 256; ++last) {
      auto dc = telegram_dc_for_ip_literal(std::string(e.prefix) + std::to_string(last));
      // Only an exact match of number and flag counts. In 149.154.167.x that gives 5 media
      // addresses for 2, then 2 media and 4 plain ones for 4; the plain addresses of 2 have no
      // row.
      if (dc && dc->dc == e.dc && dc->media == e.media) ++found;
    }
    EXPECT_EQ(found, e.count) << e.prefix << " dc " << e.dc << " media " << e.media;
  }
}

TEST(TelegramDcForIpLiteral, NamesAreNotAddresses) {
  EXPECT_EQ(telegram_dc_for_ip_literal("venus.example"), std::nullopt);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(telegram_dc_for_ip_literal("[149.154.167.50]"), (DcTarget{2, false}));
}

TEST(TelegramDcAddresses, TablesAgreeWithTheClassifier) {
  for (int dc : {1, 2, 3, 4, 5, 203}) {
    auto main = telegram_dc_for_ip_literal(telegram_dc_main_address(dc));
    // The fatal check must come before the dereferences below, since an address that the
    // classifier does not know yields an empty optional.
    ASSERT_TRUE(main) << dc;
    EXPECT_EQ(main->dc, dc);
    EXPECT_FALSE(main->media);
  }
  for (int dc : {1, 2, 3, 4, 5}) {
    auto media = telegram_dc_for_ip_literal(telegram_dc_media_address(dc));
    ASSERT_TRUE(media) << dc;
    EXPECT_EQ(media->dc, dc);
    EXPECT_TRUE(media->media);
  }
  // An unknown number falls back to the main address of 2. 203 has no media address of its own and
  // gets its main one, and 9 takes the fallback for media too.
  EXPECT_EQ(telegram_dc_main_address(7), telegram_dc_main_address(2));
  EXPECT_EQ(telegram_dc_media_address(203), telegram_dc_main_address(203));
  EXPECT_EQ(telegram_dc_media_address(9), telegram_dc_main_address(2));
}

TEST(TelegramTargets, DomainsAndRanges) {
  struct Case {
    // A view with a length keeps the row with the embedded NUL whole: 15 address characters, NUL,
    // CR, LF and 15 more make 33. A C string would end at the NUL and look like a valid address.
    std::string_view host;
    bool telegram;
  } cases[] = {
      {"149.154.167.51", true},
      {"[2001:67c:4e8:f002::a]", true},
      {"2001:67c:4e8:f002::a", true},
      {"91.108.0.1", true},
      {"91.109.0.1", false},
      {"T.ME", true},
      {"web.telegram.org", true},
      {"notelegram.org", false},
      {"", false},
      {"example.org", false},
      {"127.0.0.1", false},
      {"2a0a:f281::1", true},
      // An IPv4-mapped address is its IPv4 address.
      {"::ffff:149.154.167.51", true},
      {"[::FFFF:91.108.56.130]", true},
      {"::ffff:127.0.0.1", false},
      // Text that only starts with an address is no address.
      {std::string_view("149.154.167.151\0\r\nX-Injected: yes", 33), false},
      {"149.154.167.151 x", false},
      {"149.154.167.151%eth0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_telegram_target(c.host), c.telegram) << c.host;
}

}  // namespace
}  // namespace zelpor::frontend
