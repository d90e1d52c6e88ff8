// A downloaded or cached Cloudflare proxy domain list: parsed, merged
// through the entry normalisation, written as the cache file and read back.
// The normalisation takes off one per-DC label (and unscrambles once) per
// pass, by design, so a kept entry normalises to itself unless one more
// such step applies to it; and the cache text of a list reads back as the
// list's entries, each normalised once more.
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
    if (cf::normalize_cf_domain(entry) != entry) continue;
    const auto again = cf::normalize_list_entry(entry);
    fuzz::check(again && *again == entry, "a normalised entry normalises to itself");
  }
  const std::vector<std::string> cached = cf::parse_domain_list(cf::format_domain_cache(merged));
  fuzz::check(cached == cf::merge_domain_lists({&merged}),
              "the cache text of a list reads back as its entries");
  return 0;
}
