/*
 * Maintains the proxy domain list: it normalises entries, reads and writes a cache file, and
 * installs the result in the proxy state and the domain balancer. Parsed, cached and merged lists
 * pass through one collector, which yields lower-case, valid host names without repeats, in order
 * of first appearance. Loading and installing update state and balancer under the generations'
 * write lock and raise the configuration generation, so snapshots taken earlier no longer match.
 * Saving goes through a temporary file that is renamed into place.
 */
#include "cloudflare/domain_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_set>

#include <fmt/format.h>

#include "cloudflare/balancer.h"
#include "core/settings.h"
#include "core/domain_key.h"
#include "core/log.h"
#include "core/text.h"
#include "runtime/io_error.h"

namespace zelpor::cf {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A first label "kws" + digits/"-" (longer than 3 bytes) and its dot go.
std::string_view strip_per_dc_label(std::string_view text) noexcept {
  const size_t dot = text.find('.');
  // A dot at position 3 means a bare "kws" label, which stays; "kws2.example.com" has it at 4 and
  // gives "example.com".
  if (dot == std::string_view::npos || dot <= 3 || text.substr(0, 3) != "kws") return text;
  for (char c : text.substr(3, dot - 3))
    if (!((c >= '0' && c <= '9') || c == '-')) return text;
  return text.substr(dot + 1);
}

// The stored form's letter rotation: derived from the stem's length, which
// the rotation itself leaves unchanged.
int stem_rotation(size_t stem_length) noexcept { return 1 + static_cast<int>(stem_length % 25); }

// Adding 26 keeps the left side of % non-negative for amounts down to -25: 'a' by -4 is (0 - 4 +
// 26) % 26 = 22, so 'w'. Digits, dots and hyphens pass unchanged.
char rotate_letter(char c, int amount) noexcept {
  if (c >= 'a' && c <= 'z') return static_cast<char>('a' + (c - 'a' + amount + 26) % 26);
  if (c >= 'A' && c <= 'Z') return static_cast<char>('A' + (c - 'A' + amount + 26) % 26);
  return c;
}

// Collects entries in order, dropping empty ones and repeats.
class DomainCollector {
 public:
  // Entries are compared after normalising, so "Example.com." and "example.com" count as one;
  // those that are not valid host names are dropped.
  void add(std::string_view entry) {
    auto host = normalize_list_entry(entry);
    if (host && taken_.insert(*host).second) hosts_.push_back(std::move(*host));
  }
  std::vector<std::string> take() && { return std::move(hosts_); }

 private:
  std::unordered_set<std::string> taken_;
  std::vector<std::string> hosts_;
};

std::string os_error_text(int code) { return rt::IoError::from_os(code).to_string(); }

// A single write may take only part of the text, so the loop goes on with the rest. Returns the
// error text, or nothing on success.
std::optional<std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return std::nullopt;
}

std::filesystem::path temporary_path_beside(const std::filesystem::path& path) {
  static std::atomic<uint64_t> sequence{0};
  std::filesystem::path temporary = path;
  // Staying in the target's directory keeps the later rename on one file system. The process id
  // separates processes and the counter separates calls within one, as in "list.tmp-41-0".
  temporary += fmt::format(".tmp-{}-{}", ::getpid(), sequence.fetch_add(1));
  return temporary;
}

// Makes the rename itself survive a crash. Failures are ignored, because the new file is already
// in place by then.
void sync_directory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void install_into_state(const std::vector<std::string>& domains) {
  core::cf_proxy_state().write([&](core::CfProxyState& state) { state.domains = domains; });
}

}  // namespace

std::string normalize_cf_domain(std::string_view entry) {
  const std::string_view trimmed = core::strip_trailing_dots(core::trim_white_space(entry));
  if (trimmed.empty()) return {};
  // The per-DC label goes before unscrambling, since its characters would change the stem length
  // and with it the rotation.
  const std::string_view text = strip_per_dc_label(trimmed);
  if (!ends_with(core::ascii_lower(text), kScrambleSuffix)) return std::string(text);

  const std::string_view scrambled = text.substr(0, text.size() - kScrambleSuffix.size());
  // The stem length gives a rotation from 1 to 25. For three letters it is 1 + 3 = 4, so a stored
  // "efg" turns back into "abc".
  const int amount = stem_rotation(scrambled.size());
  std::string host;
  host.reserve(scrambled.size() + kDomainSuffix.size());
  for (char c : scrambled) host.push_back(rotate_letter(c, -amount));
  host += kDomainSuffix;
  return host;
}

// Inverse of the unscrambling in normalize_cf_domain; expects the stem without its domain suffix.
// "abc" is stored as "efg" plus the scramble suffix.
std::string scramble_domain_stem(std::string_view stem) {
  const int amount = stem_rotation(stem.size());
  std::string stored;
  stored.reserve(stem.size() + kScrambleSuffix.size());
  for (char c : stem) stored.push_back(rotate_letter(c, amount));
  stored += kScrambleSuffix;
  return stored;
}

std::optional<std::string> normalize_list_entry(std::string_view entry) {
  const std::string host = normalize_cf_domain(entry);
  // normalize_cf_domain keeps the case of its input, so lowering here is what makes repeats
  // comparable.
  std::string lower = core::ascii_lower(core::strip_trailing_dots(core::trim_white_space(host)));
  if (!is_valid_host_name(lower)) return std::nullopt;
  return lower;
}

// Empty: the engine ships no proxy domain it cannot vouch for. The user's
// list in the cache file (or a downloaded one) is the anycast route's only
// source of domains.
std::vector<std::string> builtin_domain_list() { return {}; }

std::vector<std::string> parse_domain_list(std::string_view text) {
  DomainCollector collector;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = core::trim_white_space(text.substr(0, end));
    // A last line without a newline leaves the text empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    collector.add(line);
  }
  return std::move(collector).take();
}

// Earlier lists take precedence in the order: {a, b} and {b, c} give a, b, c.
std::vector<std::string> merge_domain_lists(std::initializer_list<const std::vector<std::string>*> lists) {
  DomainCollector collector;
  for (const auto* list : lists)
    for (const auto& entry : *list) collector.add(entry);
  return std::move(collector).take();
}

std::string format_domain_cache(const std::vector<std::string>& list) {
  std::string text;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) text.push_back('\n');
    text += list[i];
  }
  return text;
}

std::optional<std::vector<std::string>> read_domain_cache(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // One invalid UTF-8 sequence rejects the whole file. Nothing returned means unreadable, whereas
  // a readable file without usable entries gives an empty list.
  if (file.bad() || !core::is_valid_utf8(text)) return std::nullopt;
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (true) {
    const size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return merge_domain_lists({&lines});
}

std::optional<std::string> write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path temporary = temporary_path_beside(path);
  // O_EXCL makes the open fail if the name already exists, so another writer's temporary file is
  // never overwritten.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return os_error_text(errno);
  std::optional<std::string> failure = write_all(fd, text);
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (!failure && ::fsync(fd) != 0) failure = os_error_text(errno);
  // close can report a late write error, which also prevents the rename; an earlier failure keeps
  // its own text.
  if (::close(fd) != 0 && !failure) failure = os_error_text(errno);
  if (!failure && ::rename(temporary.c_str(), path.c_str()) != 0) failure = os_error_text(errno);
  if (failure) {
    ::unlink(temporary.c_str());
    return failure;
  }
  sync_directory(path.parent_path());
  return std::nullopt;
}

std::optional<std::filesystem::path> domain_cache_path() {
  const std::string directory = core::cf_proxy_state().read(
      [](const core::CfProxyState& s) { return std::string(core::trim_white_space(s.cache_dir)); });
  if (directory.empty()) return std::nullopt;
  return std::filesystem::path(directory) / kDomainCacheFileName;
}

bool domain_cache_fresh(const std::filesystem::path& path, std::filesystem::file_time_type now) {
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(path, ec);
  // A modification time in the future counts as stale; otherwise a clock set back could keep an
  // old file fresh for long.
  if (ec || modified > now) return false;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - modified);
  return age < kDomainCacheFreshFor;
}

void load_domain_cache() {
  // The lists are gathered before the write lock is taken, so reading the disk does not hold up
  // users of the generations.
  const std::vector<std::string> builtin = builtin_domain_list();
  std::vector<std::string> cached;
  if (const auto path = domain_cache_path()) {
    if (auto read = read_domain_cache(*path)) cached = std::move(*read);
  }

  core::engine_generations().with_write_lock([&](core::GenerationSnapshot& generations) {
    generations.configuration = core::saturating_increment(generations.configuration);
    core::cf_proxy_state().write([&](core::CfProxyState& state) {
      // Cached domains come first and built-in ones follow without repeats; with no usable cache
      // the built-in list stands alone.
      state.domains = cached.empty() ? builtin : merge_domain_lists({&cached, &builtin});
      domain_balancer().write([&](DomainBalancer& balancer) { balancer.set_domains(state.domains); });
      if (!cached.empty()) core::log_line(" CF: кеш доменов загружен ({} шт.)", cached.size());
    });
  });
}

void save_domain_cache(const std::vector<std::string>& list) {
  const auto path = domain_cache_path();
  // An empty list is not written, so an existing cache file keeps its contents.
  if (!path || list.empty()) return;
  const std::filesystem::path directory = path->parent_path();
  if (!directory.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
      core::log_debug(" CF: кеш создать не удалось: {}", os_error_text(ec.value()));
      return;
    }
  }
  if (auto failure = write_file_atomically(*path, format_domain_cache(list)))
    core::log_debug(" CF: кеш сохранить не удалось: {}", *failure);
}

bool install_domain_list(const core::GenerationSnapshot& snapshot, const std::vector<std::string>& list,
                         size_t downloaded_count) {
  return core::engine_generations().with_write_lock([&](core::GenerationSnapshot& generations) {
    // The list belongs to the generations in snapshot. If any of them has changed since, nothing
    // is touched and the caller gets false.
    if (!(generations == snapshot)) return false;
    generations.configuration = core::saturating_increment(generations.configuration);
    install_into_state(list);
    domain_balancer().write([&](DomainBalancer& balancer) { balancer.set_domains(list); });
    // Saved while the write lock is held, so competing installs cannot leave an older list in the
    // file. A failed save is only logged and the install still returns true.
    save_domain_cache(list);
    core::log_line(" CF: список доменов обновлен ({} шт.)", downloaded_count);
    return true;
  });
}

}  // namespace zelpor::cf
