// A downloaded or cached Cloudflare proxy domain list: parsed, merged
// through the entry normalisation, written as the cache file and read back.
// The normalisation of a kept entry keeps it as it is, and the cache text
// of a merged list merges back to the same list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloudflare/domain_list.h"
#include "fuzz_check.h"

using namespace zelpor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> parsed = cf::parse_domain_list(text);
  const std::vector<std::string> merged = cf::merge_domain_lists({&parsed});
  for (const auto& entry : merged) {
    const auto again = cf::normalize_list_entry(entry);
    fuzz::check(again && *again == entry, "a normalised entry normalises to itself");
  }
  const std::vector<std::string> cached = cf::parse_domain_list(cf::format_domain_cache(merged));
  fuzz::check(cf::merge_domain_lists({&cached}) == merged, "the cache text of a list reads back as the list");
  return 0;
}
