/*
 * Drives the domain list download against a loopback HTTPS server and compares the exact stderr
 * text, the installed domains and the cache file with fixed expectations. The fixture points the
 * shared proxy state at a new cache directory for each test, while the server and its request log
 * live on across tests. Most tests await the refresh task or a single attempt directly; the gate
 * tests go through the scheduling call, whose work happens when the io_context they pass in is
 * run.
 */
#include "cloudflare/domain_refresh.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "cloudflare/domain_list.h"
#include "core/settings.h"
#include "core/log.h"
#include "test_https.h"

namespace zelpor::cf {
namespace {

namespace fs = std::filesystem;
using test::run_awaitable;
using test::TestHttpsServer;

class DomainRefresh : public testing::Test {
 protected:
  static void SetUpTestSuite() { server = &test::shared_test_https_server(); }
  void SetUp() override {
    // The counter gives each test a directory name not yet used in this run, so no test sees
    // another's cache file. The directory is not created here; a test that needs a cached file
    // beforehand creates it.
    cache_dir = server->dir() / ("cache-" + std::to_string(++round));
    core::cf_proxy_state().write([&](core::CfProxyState& s) { s.cache_dir = cache_dir.string(); });
    // With this flag off an attempt returns false without sending a request, so the download tests
    // depend on it.
    core::engine_settings().tls_enabled.store(true);
    core::set_verbose_logging(true);
  }
  void TearDown() override {
    core::set_verbose_logging(false);
    core::engine_settings().tls_enabled.store(false);
    set_domain_list_url_for_tests("");
    core::cf_proxy_state().write([](core::CfProxyState& s) { s.cache_dir.clear(); });
  }
  fs::path cache_file() const { return cache_dir / kDomainCacheFileName; }
  std::string read_cache() const {
    std::ifstream in(cache_file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The 3 is the number of attempts, which is why the failure tests expect the attempt's line
  // three times.
  static DomainRefreshPlan quick_plan(const std::string& path) {
    return DomainRefreshPlan{server->url(path), 3, std::chrono::milliseconds(20)};
  }
  static TestHttpsServer* server;
  static int round;
  fs::path cache_dir;
};
TestHttpsServer* DomainRefresh::server = nullptr;
int DomainRefresh::round = 0;

TEST_F(DomainRefresh, DownloadInstallsAndRewritesCache) {
  // Four lines become two domains: the comment is skipped, "kws2.Fresh-One.test" loses its label
  // and capitals, and "fresh-one.test." loses its final dot and is then a duplicate. The order of
  // first appearance is kept.
  server->set_list("# list\nkws2.Fresh-One.test\nfresh-two.test\nfresh-one.test.\n");
  const auto before = core::snapshot_generations();
  testing::internal::CaptureStderr();
  run_awaitable(refresh_domain_list_task(quick_plan("/list")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), " CF: список доменов обновлен (2 шт.)\n");
  const std::vector<std::string> installed =
      core::cf_proxy_state().read([](const core::CfProxyState& s) { return s.domains; });
  EXPECT_EQ(installed, (std::vector<std::string>{"fresh-one.test", "fresh-two.test"}));
  // The cache holds the cleaned domains joined by newlines, without a final one, and not the
  // downloaded text.
  EXPECT_EQ(read_cache(), "fresh-one.test\nfresh-two.test");
  // Installing the whole list counts as one configuration change, however many domains it brings.
  EXPECT_EQ(core::snapshot_generations().configuration, before.configuration + 1);
  // Searched for, not compared whole, because the log also holds requests of earlier tests.
  EXPECT_NE(server->request_log().find("/list Mozilla/5.0 kestrune-android\n"), std::string::npos);
}

TEST_F(DomainRefresh, FailedAttemptsAreRetriedThenGivenUp) {
  struct Case {
    std::string path;
    std::string list;
    std::string attempt_line;
  };
  // An error status prints a line per attempt. A successful answer without a single domain also
  // counts as a failure but prints nothing itself, leaving just the closing line.
  const Case cases[] = {
      {"/status/404", "", "[DEBUG]  CF: GitHub вернул 404\n"},
      {"/list", "# only comments\n\n", ""},
  };
  for (const auto& c : cases) {
    server->set_list(c.list);
    testing::internal::CaptureStderr();
    run_awaitable(refresh_domain_list_task(quick_plan(c.path)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.attempt_line + c.attempt_line + c.attempt_line +
                  "[DEBUG]  CF: обновить список доменов не удалось, остаюсь на кеше/встроенном "
                  "списке\n")
        << c.path;
    EXPECT_FALSE(fs::exists(cache_file()));
  }
}

// A list host that cannot be reached (as the published one cannot) costs
// three quiet attempts; the user's cached list stays installed and on disk.
TEST_F(DomainRefresh, UnreachableListKeepsTheCachedList) {
  fs::create_directories(cache_dir);
  std::ofstream(cache_file()) << "own.test";
  // Has to follow the write above: it installs own.test from the file, giving the failed refresh
  // something to preserve.
  load_domain_cache();
  const std::string refused = "[DEBUG]  CF: GitHub недоступен: Connection refused (os error 111)\n";
  testing::internal::CaptureStderr();
  const DomainRefreshPlan unreachable{"https://127.0.0.1:1/list", 3, std::chrono::milliseconds(20)};
  run_awaitable(refresh_domain_list_task(unreachable));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            refused + refused + refused +
                "[DEBUG]  CF: обновить список доменов не удалось, остаюсь на кеше/встроенном списке\n");
  EXPECT_EQ(core::cf_proxy_state().read([](const core::CfProxyState& s) { return s.domains; }),
            std::vector<std::string>{"own.test"});
  EXPECT_EQ(read_cache(), "own.test");
}

TEST_F(DomainRefresh, RequestFailureLine) {
  testing::internal::CaptureStderr();
  // A single attempt reports the cause but not the giving-up line, which comes from the task that
  // repeats attempts.
  EXPECT_FALSE(run_awaitable(refresh_domain_list_attempt("https://127.0.0.1:1/list")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[DEBUG]  CF: GitHub недоступен: Connection refused (os error 111)\n");
}

TEST_F(DomainRefresh, TlsOffMeansNoRequest) {
  core::engine_settings().tls_enabled.store(false);
  server->set_list("never.test");
  // The log is cumulative, so an unchanged size shows that no request reached the server.
  const size_t requests_before = server->request_log().size();
  EXPECT_FALSE(run_awaitable(refresh_domain_list_attempt(server->url("/list"))));
  EXPECT_EQ(server->request_log().size(), requests_before);
  testing::internal::CaptureStderr();
  boost::asio::io_context context;
  maybe_refresh_domain_list(context.get_executor());
  context.run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[DEBUG]  CF: TLS выключен, пропускаю HTTPS-обновление списка доменов\n");
}

TEST_F(DomainRefresh, GateSkipsFreshCacheAndRefreshesStaleOne) {
  fs::create_directories(cache_dir);
  // A file written just now has a current modification time, which is what makes the cache count
  // as fresh.
  std::ofstream(cache_file()) << "cached.test";
  server->set_list("gate.test");
  set_domain_list_url_for_tests(server->url("/list"));
  testing::internal::CaptureStderr();
  boost::asio::io_context fresh;
  maybe_refresh_domain_list(fresh.get_executor());
  fresh.run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[DEBUG]  CF: кеш свежий, пропускаю обновление списка\n");
  EXPECT_EQ(read_cache(), "cached.test");

  // Only the modification time moves, back by 12 hours (43200 s); the content stays the same, so
  // the age alone opens the gate.
  fs::last_write_time(cache_file(), fs::file_time_type::clock::now() - std::chrono::seconds(43200));
  testing::internal::CaptureStderr();
  // A second context is used because one that has run out of work is stopped and would need a
  // restart before running again.
  boost::asio::io_context stale;
  maybe_refresh_domain_list(stale.get_executor());
  stale.run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), " CF: список доменов обновлен (1 шт.)\n");
  EXPECT_EQ(read_cache(), "gate.test");
}

}  // namespace
}  // namespace zelpor::cf
