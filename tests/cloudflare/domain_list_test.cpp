/*
 * Checks the path of the proxy domain list from raw text to the running engine. Entries are
 * cleaned, filtered as host names and freed of repeats; the result goes into the shared proxy
 * state and the balancer, and a copy is kept in a cache file. Loading replaces the current list
 * with what the cache holds, even when that is nothing. Installing a new list needs a generation
 * snapshot that is still current. The file tests share a fixture that points the process-wide
 * cache setting at a directory of their own.
 */
#include "cloudflare/domain_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "cloudflare/balancer.h"
#include "core/settings.h"
#include "core/log.h"

namespace zelpor::cf {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Outer spaces, trailing dots and a numbered kws label are removed before a scrambled name is
// turned back, so "kws3-1." in front and ".." behind don't matter. Letter case is kept, unlike in
// cooldown keys, and names in plain form pass through.
TEST(NormalizeCfDomain, Table) {
  const std::string stored = scramble_domain_stem("Ash-Edge");
  const std::pair<std::string, std::string> cases[] = {
      {"edge-relay", "edge-relay"},                          // a bare name passes
      {"Edge-Relay.CDN.example", "Edge-Relay.CDN.example"},  // so does the domain suffix
      {stored, "Ash-Edge.cdn.example"},                      // scrambled, case kept
      {"kws3-1." + stored + "..", "Ash-Edge.cdn.example"},
      {"other.cdn.example", "other.cdn.example"},  // plain form passes
      {"Relay.Host.Test", "Relay.Host.Test"},      // any other host passes
      {"  ...  ", ""},
      {"kws.host.test", "kws.host.test"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_cf_domain(in), out) << in;
  // Guards the table: if scrambling changed nothing, the scrambled cases would prove nothing.
  EXPECT_NE(stored.substr(0, 8), "Ash-Edge");
}

TEST(HostNameFilter, Table) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a label of 61 make 189 + 3 + 61 = 253, the longest name
  // allowed. One more character makes 254 while the last label, then 62, is still within its
  // limit, so the total alone causes the refusal.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::pair<std::string, bool> cases[] = {
      {"relay.test", true},         {"a-b.c1.test", true},    {label63 + ".test", true},
      {label63 + "a.test", false},  {name253, true},          {name253 + "c", false},
      {"a..test", false},           {".test", false},         {"", false},
      {"host.test\r\nX: y", false}, {"host test", false},     {"h\xC3\xA9.test", false},
      {"host.test/path", false},    {"host.test:443", false}, {"a#b.test", false},
  };
  for (const auto& [host, valid] : cases) EXPECT_EQ(is_valid_host_name(host), valid) << host;
}

// With nothing built in, the domains must come from the cache or from an installed list.
TEST(BuiltinList, ShipsNoDomain) { EXPECT_TRUE(builtin_domain_list().empty()); }

TEST(ParseDomainList, LinesCommentsAndRepeats) {
  // The three forms of one.test collapse into one entry. A hash starts a comment only at the
  // beginning of a line, after optional spaces, so the two.test line is taken whole and fails the
  // host name filter. The last line counts without a line break.
  const std::string text =
      "# proxy domains\r\n"
      "\n"
      "  kws2.One.Test.  \r\n"
      "   # indented comment\n"
      "one.test\n"
      "kws4-1.one.test\n"
      "two.test # a later hash is part of the entry\n"
      "bad_name.test\n"
      "three.test\xFF\n"
      "edge-relay\n"
      "four.test";
  EXPECT_EQ(parse_domain_list(text), (Strings{"one.test", "edge-relay", "four.test"}));
  EXPECT_TRUE(parse_domain_list("# only\n\n   \n#x").empty());
}

TEST(MergeDomainLists, FirstOccurrenceAcrossLists) {
  const Strings a{"b.test", "A.test."};
  const Strings b{"a.test", "c.test", " kws1.b.test"};
  // The order is that of first appearance, and names are compared after cleaning: "A.test." takes
  // its place as a.test, and both a.test and " kws1.b.test" in the second list are repeats.
  EXPECT_EQ(merge_domain_lists({&a, &b}), (Strings{"b.test", "a.test", "c.test"}));
}

class CacheDir : public testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps test processes running at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("cf-cache-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    set_cache_dir(dir.string());
  }
  void TearDown() override {
    // The setting outlives the test, so it is emptied before the directory it names is removed.
    set_cache_dir("");
    core::set_verbose_logging(false);
    fs::remove_all(dir);
  }
  static void set_cache_dir(std::string d) {
    core::cf_proxy_state().write([&](core::CfProxyState& s) { s.cache_dir = d; });
  }
  fs::path cache_file() const { return dir / kDomainCacheFileName; }
  // Binary mode keeps the bytes as given, and the temporary stream closes the file before the
  // function returns, so a read right after it sees the full text.
  void write_cache(const std::string& text) const { std::ofstream(cache_file(), std::ios::binary) << text; }
  std::string read_cache() const {
    std::ifstream in(cache_file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static Strings installed() {
    return core::cf_proxy_state().read([](const core::CfProxyState& s) { return s.domains; });
  }
  // The balancer holds its own copy of the list, so tests check it separately from the shared
  // state.
  static Strings balancer_domains() {
    return domain_balancer().read([](const DomainBalancer& b) { return b.domains(); });
  }
  fs::path dir;
};

// Lines that are no host name are skipped, and an empty file is a successful read of an empty
// list. An IPv4 literal passes the filter.
TEST_F(CacheDir, ReadCacheTable) {
  const std::pair<std::string, Strings> cases[] = {
      {"", {}},
      {"\n", {}},
      {"a.test\nb.test", {"a.test", "b.test"}},
      {"A.test\r\nkws2.a.test\n\nb.test.\n", {"a.test", "b.test"}},
      {"192.0.2.1\nx y.test\nc.test", {"192.0.2.1", "c.test"}},
  };
  for (const auto& [text, hosts] : cases) {
    write_cache(text);
    const auto read = read_domain_cache(cache_file());
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, hosts) << text;
  }
  // Invalid UTF-8 rejects the whole file, including the good first line, whereas parse_domain_list
  // drops just the bad line.
  write_cache("a.test\n\xC3(");
  EXPECT_FALSE(read_domain_cache(cache_file()));
  EXPECT_FALSE(read_domain_cache(dir / "missing.txt"));
}

TEST_F(CacheDir, LoadInstallsTheCachedListAlone) {
  // The first two lines are the same host after cleaning, hence 3 in the log line.
  write_cache("kws2.zeta.test\nZeta.test\nmid.test\nalpha.test");
  const auto before = core::snapshot_generations();
  testing::internal::CaptureStderr();
  load_domain_cache();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), " CF: кеш доменов загружен (3 шт.)\n");
  EXPECT_EQ(installed(), (Strings{"zeta.test", "mid.test", "alpha.test"}));
  EXPECT_EQ(core::snapshot_generations().configuration, before.configuration + 1);
  // The state keeps the order of the file, while the balancer reports its domains sorted.
  EXPECT_EQ(balancer_domains(), (Strings{"alpha.test", "mid.test", "zeta.test"}));
}

// Without a usable cache the engine has no domain at all: a list loaded
// before is replaced by nothing, in the state and in the balancer.
TEST_F(CacheDir, LoadWithoutUsableCacheInstallsNoDomainSilently) {
  // The empty string stands for a missing file; see the removal below.
  const std::string unusable[] = {"\n", "bad name\n192.0.2.300 x", "\xFF\xFE", ""};
  for (const std::string& text : unusable) {
    // A good list is loaded before each case, so that an empty result shows it was replaced and
    // not that it was never there.
    write_cache("kept.test");
    load_domain_cache();
    ASSERT_EQ(installed(), Strings{"kept.test"});
    if (text.empty())
      fs::remove(cache_file());
    else
      write_cache(text);
    testing::internal::CaptureStderr();
    load_domain_cache();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << text;
    EXPECT_TRUE(installed().empty()) << text;
    EXPECT_TRUE(balancer_domains().empty()) << text;
  }
  set_cache_dir("   ");
  load_domain_cache();
  EXPECT_TRUE(installed().empty());
}

TEST_F(CacheDir, SaveWritesJoinedListAtomically) {
  write_cache("old.test");
  save_domain_cache({"a.test", "b.test"});
  EXPECT_EQ(read_cache(), "a.test\nb.test");
  // Saving nothing must not wipe the last good list on disk.
  save_domain_cache({});
  EXPECT_EQ(read_cache(), "a.test\nb.test");  // an empty list leaves the file alone
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

TEST_F(CacheDir, SaveCreatesMissingDirectories) {
  set_cache_dir((dir / "x" / "y").string());
  save_domain_cache({"a.test"});
  std::ifstream in(dir / "x" / "y" / kDomainCacheFileName);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, "a.test");
}

TEST_F(CacheDir, SaveFailuresAreDebugLinesAndLeaveNoTemporary) {
  core::set_verbose_logging(true);
  // Gives the save a target it can't replace with a file, which doesn't depend on the user's
  // access rights.
  fs::create_directories(cache_file());  // a directory where the file should be
  testing::internal::CaptureStderr();
  save_domain_cache({"a.test"});
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(written.starts_with("[DEBUG]  CF: кеш сохранить не удалось: ")) << written;
  EXPECT_NE(written.find("(os error "), std::string::npos) << written;
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++files;
  // The one entry is the directory made above, so the failed save has cleaned up after itself.
  EXPECT_EQ(files, 1u);

  // A plain file in the middle of the path makes creating the directory fail, which has a message
  // of its own.
  std::ofstream(dir / "plain-file") << "x";
  set_cache_dir((dir / "plain-file" / "sub").string());
  testing::internal::CaptureStderr();
  save_domain_cache({"a.test"});
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("[DEBUG]  CF: кеш создать не удалось: "));
}

TEST_F(CacheDir, InstallRefusedAfterGenerationMoved) {
  const auto stale = core::snapshot_generations();
  core::bump_routing_generation();
  // The snapshot was taken before the routing generation moved, so the list is refused, and the
  // refusal must come before anything is written to the cache.
  EXPECT_FALSE(install_domain_list(stale, {"new.test"}, 1));
  EXPECT_FALSE(fs::exists(cache_file()));

  const auto snapshot = core::snapshot_generations();
  const Strings list{"new.test", "other.test"};
  testing::internal::CaptureStderr();
  // The last argument is the number shown in the log line. A successful install updates the state,
  // writes the cache and raises the configuration generation by one.
  EXPECT_TRUE(install_domain_list(snapshot, list, list.size()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), " CF: список доменов обновлен (2 шт.)\n");
  EXPECT_EQ(installed(), list);
  EXPECT_EQ(read_cache(), "new.test\nother.test");
  EXPECT_EQ(core::snapshot_generations().configuration, snapshot.configuration + 1);
}

TEST_F(CacheDir, Freshness) {
  write_cache("a.test");
  const auto now = fs::file_time_type::clock::now();
  // A file is fresh from age 0 up to, but not including, 43200 s, which is 12 hours. A time in the
  // future is not fresh, so a clock that was set back can't keep an old list in use.
  const std::pair<std::chrono::seconds, bool> cases[] = {
      {std::chrono::seconds(0), true},      {std::chrono::seconds(43199), true},
      {std::chrono::seconds(43200), false}, {std::chrono::seconds(90000), false},
      {std::chrono::seconds(-60), false},  // modified in the future
  };
  for (const auto& [age, fresh] : cases) {
    // The same fixed now sets the file time and is passed to the check, so the ages on both sides
    // of the limit are exact however slowly the test runs.
    fs::last_write_time(cache_file(), now - age);
    EXPECT_EQ(domain_cache_fresh(cache_file(), now), fresh) << age.count();
  }
  EXPECT_FALSE(domain_cache_fresh(dir / "missing", now));
}

}  // namespace
}  // namespace zelpor::cf
