// The list of Cloudflare proxy domains of the anycast CDN route: the
// built-in entries, the downloaded list, the cache file that carries the
// last download across restarts, the entry normalisation that turns every
// entry of any source into a host name, and the installation of a list into
// `CfProxyState` and the domain balancer.
//
// The built-in list is empty: the anycast route dials only the domains the
// user puts in the cache file (or a download installs).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain_key.h"
#include "core/generations.h"

namespace zelpor::cf {

// An entry in the scrambled form ends with the scramble suffix and yields
// a host name ending with the domain suffix.
inline constexpr std::string_view kDomainSuffix = ".cdn.example";
inline constexpr std::string_view kScrambleSuffix = ".invalid";
inline constexpr std::string_view kDomainCacheFileName = "cfproxy-domains-cache.txt";
inline constexpr std::chrono::seconds kDomainCacheFreshFor{43200};

// A list entry (scrambled, or any host name, which passes) -> host name;
// may be empty.
std::string normalize_cf_domain(std::string_view entry);

// The stored form of a host stem: its letters rotated forward by the
// stem's own rotation, followed by the scramble suffix.
std::string scramble_domain_stem(std::string_view stem);

// The list keeps only host names of the engine-wide form.
using core::is_valid_host_name;

// One entry through the whole normalisation: `normalize_cf_domain`, trim,
// trailing dots removed, lower case, and only valid host names kept.
std::optional<std::string> normalize_list_entry(std::string_view entry);

// Empty (see above); the race and the warm-pool fills fall back to it.
std::vector<std::string> builtin_domain_list();
// Downloaded text: line feeds split lines, lines trimmed, blank lines and
// lines starting with "#" ignored, first occurrence wins.
std::vector<std::string> parse_domain_list(std::string_view text);
// The lists in order through the entry normalisation; first occurrence
// across all of them wins.
std::vector<std::string> merge_domain_lists(std::initializer_list<const std::vector<std::string>*> lists);

// The cache file's text: host names joined by line feeds, no final one.
std::string format_domain_cache(const std::vector<std::string>& list);
// The cache file's host names, or nullopt when the file cannot be read or
// is not UTF-8.
std::optional<std::vector<std::string>> read_domain_cache(const std::filesystem::path& path);
// Writes the text to a temporary file beside `path` and renames it over
// `path`, so a crash leaves the old list or the new one, never a torn one.
// Returns the error's display text on failure.
std::optional<std::string> write_file_atomically(const std::filesystem::path& path, std::string_view text);

// The cache file in `CfProxyState`'s cache directory; none without one.
std::optional<std::filesystem::path> domain_cache_path();

// True when the file's modification time lies less than 12 hours (whole
// seconds) before `now`; false when missing, older, or in the future.
bool domain_cache_fresh(const std::filesystem::path& path, std::filesystem::file_time_type now);

// Installs the cached list merged with the built-in one (or the built-in
// list alone) into `CfProxyState` and the balancer, moving the
// configuration generation.
void load_domain_cache();
// Writes the list to the cache file (nothing without a cache directory or
// for an empty list).
void save_domain_cache(const std::vector<std::string>& list);
// Installs a downloaded list while the generations still equal the
// snapshot; false when refused.
bool install_domain_list(const core::GenerationSnapshot& snapshot, const std::vector<std::string>& list,
                         size_t downloaded_count);

}  // namespace zelpor::cf
