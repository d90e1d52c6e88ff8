/*
 * Reads, normalises, installs and writes the profile that describes the device's current network.
 * JSON text passes a duplicate-key check, then table-driven field readers fill a profile that
 * starts from defaults. Normalisation is a separate step that makes the texts, flags and ranges
 * agree. Installing compares the profile with the one in core state, replaces it if anything
 * differs, and advances the network and routing generations only for differences that matter to
 * running work. The remaining functions answer questions from the installed profile or derive
 * candidates from a copy of it.
 */
#include "core/network_profile.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/core_state.h"
#include "core/generations.h"
#include "core/json_text.h"
#include "core/state.h"
#include "core/text.h"

namespace zelpor::core {

namespace {

using json = nlohmann::json;
using ReadError = std::optional<std::string>;

constexpr std::string_view kInvalidProfile = "invalid network profile: {}";
// Position of transport_sli in the positional (array) form.
constexpr size_t kTransportSliIndex = 15;

// The installed profile sits in core state behind its own guard; the readers and the install below
// reach it through this reference.
Guarded<NetworkProfile>& installed_profile() { return core_state().network_profile; }

// ---- Duplicate keys (SAX pass over the document) ----

// Refuses a key given twice in the profile object or in its transport_sli
// object. Values of other keys are only checked for being well-formed.
class DuplicateKeyCheck final : public nlohmann::json_sax<json> {
 public:
  const std::string& error() const { return error_; }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  // The object's frame was pushed by start_object, so back() is the object this key belongs to.
  // Returning false stops the parse, which leaves error_ as the text for the caller. Unchecked
  // objects store no keys in the set, so repeats inside them pass.
  bool key(string_t& key) override {
    Frame& frame = frames_.back();
    if (frame.checked && !frame.keys.insert(key).second) {
      error_ = fmt::format("duplicate key `{}`", key);
      return false;
    }
    frame.current_key = key;
    return true;
  }
  // Keeps the library's message but drops its bracketed exception tag, so syntax errors and
  // duplicate keys both reach the caller as plain descriptions.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = reader_description(ex.what());
    return false;
  }

 private:
  // One open object or array. The set of keys fills only in checked objects; count is the index of
  // the next value and matters only in the top-level array; current_key names the member whose
  // value comes next.
  struct Frame {
    bool is_object;
    bool checked;
    bool top_level;
    size_t count = 0;
    std::string current_key;
    std::set<std::string> keys;
  };

  // Whether the value that starts now is checked for duplicate keys.
  bool value_is_checked() {
    // The document itself is checked, and below it only transport_sli, found by key in the object
    // form or by position in the array form. With 15 values already read, count is 15, so an
    // object starting now is checked and count becomes 16.
    if (frames_.empty()) return true;
    Frame& parent = frames_.back();
    if (!parent.checked || !parent.top_level) return false;
    if (parent.is_object) return parent.current_key == "transport_sli";
    return parent.count++ == kTransportSliIndex;
  }
  bool scalar() {
    // Scalars advance the array position here, while nested containers advance it in
    // value_is_checked. Missing either would shift the index at which transport_sli is recognised.
    if (!frames_.empty() && !frames_.back().is_object) frames_.back().count++;
    return true;
  }
  bool open(bool is_object) {
    // Both answers depend on the parent, so they must be taken before the new frame is pushed and
    // becomes back().
    const bool top_level = frames_.empty();
    const bool checked = value_is_checked();
    frames_.push_back(Frame{is_object, checked, top_level, 0, {}, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  static std::string reader_description(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (!what.empty() && what.front() == '[') {
      const auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
  }

  std::vector<Frame> frames_;
  std::string error_;
};

// ---- Typed field readers ----

std::string found(const json& v) {
  // The parser stores an integer too large for 64 bits as a float, so 18446744073709551616 gets
  // this wording just as 1.5 does. The library also counts unsigned values as integers, hence the
  // exclusion in the next test.
  if (v.is_number_float()) return "a fractional or out-of-range number";
  if (v.is_number_integer() && !v.is_number_unsigned()) return fmt::format("{}", v.get<int64_t>());
  if (v.is_number_unsigned()) return fmt::format("{}", v.get<uint64_t>());
  return v.type_name();
}

template <class Unsigned>
ReadError read_unsigned(const json& v, Unsigned& out, uint64_t max) {
  // The parser stores "-0" as a signed integer with value 0; it is accepted as 0, while -1 is
  // refused.
  const bool negative_zero = v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() == 0;
  if (!v.is_number_unsigned() && !negative_zero) {
    return fmt::format("expected an integer in 0..{}, found {}", max, found(v));
  }
  const auto value = negative_zero ? uint64_t{0} : v.get<uint64_t>();
  // The range is tested before the narrowing cast: with a max of 255, a value of 256 is refused
  // instead of being stored as 0.
  if (value > max) return fmt::format("expected an integer in 0..{}, found {}", max, value);
  out = static_cast<Unsigned>(value);
  return std::nullopt;
}

ReadError read_into(const json& v, uint64_t& out) { return read_unsigned(v, out, UINT64_MAX); }
ReadError read_into(const json& v, uint32_t& out) { return read_unsigned(v, out, UINT32_MAX); }
ReadError read_into(const json& v, uint8_t& out) { return read_unsigned(v, out, UINT8_MAX); }

// The parser gives non-negative integers as unsigned, so both kinds are handled.
// 9223372036854775808 is one above the signed maximum and is refused rather than wrapped to a
// negative number.
ReadError read_into(const json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    const auto value = v.get<uint64_t>();
    if (value > static_cast<uint64_t>(INT64_MAX)) {
      return fmt::format("expected a signed 64-bit integer, found {}", value);
    }
    out = static_cast<int64_t>(value);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return std::nullopt;
  }
  return fmt::format("expected a signed 64-bit integer, found {}", found(v));
}

ReadError read_into(const json& v, bool& out) {
  if (!v.is_boolean()) return fmt::format("expected true or false, found {}", found(v));
  out = v.get<bool>();
  return std::nullopt;
}

ReadError read_into(const json& v, std::string& out) {
  if (!v.is_string()) return fmt::format("expected a string, found {}", found(v));
  out = v.get<std::string>();
  return std::nullopt;
}

// Declared ahead so that read_member can use it for the nested record; the definition needs
// read_record and the field tables, which come later.
ReadError read_into(const json& v, TransportSli& out);

template <class Record>
struct FieldDef {
  std::string_view name;
  ReadError (*read)(const json&, Record&);
};

// Turns a member pointer into a plain function, so a table entry needs no state. The member's type
// selects the read_into overload, and with it the accepted JSON type and range.
template <class Record, auto Member>
ReadError read_member(const json& v, Record& record) {
  return read_into(v, record.*Member);
}

// The JSON key is the member's own spelling, so renaming a member also renames its key in the
// accepted input.
#define ZELPOR_FIELD(Record, name) \
  FieldDef<Record> { #name, &read_member < Record, &Record::name> }

// The order is part of the input format: the array form assigns values by position.
constexpr FieldDef<TransportSli> kTransportSliFields[] = {
    ZELPOR_FIELD(TransportSli, measured_at_ms), ZELPOR_FIELD(TransportSli, smoothed_rtt_ms),
    ZELPOR_FIELD(TransportSli, jitter_ms),      ZELPOR_FIELD(TransportSli, success_rate_percent),
    ZELPOR_FIELD(TransportSli, downstream_bps), ZELPOR_FIELD(TransportSli, upstream_bps),
    ZELPOR_FIELD(TransportSli, bufferbloat_ms),
};

// Order is significant here too. A new field also needs a line in write_network_profile and a
// comparison in significant_change or profiles_identical, or it is not written and a change to it
// alone is not installed.
constexpr FieldDef<NetworkProfile> kProfileFields[] = {
    ZELPOR_FIELD(NetworkProfile, schema_version),
    ZELPOR_FIELD(NetworkProfile, generation),
    ZELPOR_FIELD(NetworkProfile, validated),
    ZELPOR_FIELD(NetworkProfile, suspended),
    ZELPOR_FIELD(NetworkProfile, metered),
    ZELPOR_FIELD(NetworkProfile, roaming),
    ZELPOR_FIELD(NetworkProfile, congested),
    ZELPOR_FIELD(NetworkProfile, transport),
    ZELPOR_FIELD(NetworkProfile, cellular),
    ZELPOR_FIELD(NetworkProfile, wifi),
    ZELPOR_FIELD(NetworkProfile, estimated_down_kbps),
    ZELPOR_FIELD(NetworkProfile, estimated_up_kbps),
    ZELPOR_FIELD(NetworkProfile, screen_on),
    ZELPOR_FIELD(NetworkProfile, power_save_mode),
    ZELPOR_FIELD(NetworkProfile, power_mode),
    ZELPOR_FIELD(NetworkProfile, transport_sli),
    ZELPOR_FIELD(NetworkProfile, happy_eyeballs_delay_ms),
    ZELPOR_FIELD(NetworkProfile, ip_family_preference),
    ZELPOR_FIELD(NetworkProfile, websocket_keep_alive_seconds),
};

#undef ZELPOR_FIELD

static_assert(std::size(kProfileFields) == 19);
// Ties the index used by DuplicateKeyCheck to this table; without it, a reordering would make the
// check watch the wrong array position.
static_assert(kProfileFields[kTransportSliIndex].name == "transport_sli");

// A record from an object (known keys, others skipped) or from an array
// (values in declared order, at most one per field).
template <class Record, size_t N>
ReadError read_record(const json& v, Record& out, const FieldDef<Record> (&fields)[N]) {
  // Prefixes the field name at each level, so a nested failure reads "field `transport_sli`: field
  // `jitter_ms`: expected ...". Fields read before the failure stay written in out, so a caller
  // must discard the record on error.
  auto read_field = [&](const FieldDef<Record>& field, const json& value) -> ReadError {
    if (auto e = field.read(value, out)) return fmt::format("field `{}`: {}", field.name, *e);
    return std::nullopt;
  };
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      const auto it = std::find_if(std::begin(fields), std::end(fields),
                                   [&](const FieldDef<Record>& f) { return f.name == key; });
      // An unknown key is skipped with its value unread; fields with no key in the document keep
      // what out already held.
      if (it == std::end(fields)) continue;
      if (auto e = read_field(*it, value)) return e;
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    // A shorter array is accepted and leaves the later fields untouched, whereas surplus values
    // have no field to go to and are refused.
    if (v.size() > N) return fmt::format("expected at most {} values, found {}", N, v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      if (auto e = read_field(fields[i], v[i])) return e;
    }
    return std::nullopt;
  }
  return fmt::format("expected an object or an array, found {}", found(v));
}

ReadError read_into(const json& v, TransportSli& out) {
  // Metrics absent from the given object or array take the defaults of TransportSli, whatever the
  // record held before.
  out = TransportSli{};
  return read_record(v, out, kTransportSliFields);
}

// ---- Normalisation and install ----

// "NONE", "WIFI", "CELLULAR", "ETHERNET", "VPN" or "OTHER", with the two
// flags agreeing. A set cellular flag wins over a set wifi flag.
void normalize_transport(NetworkProfile& p) {
  // The flags outrank the text: "VPN" with the wifi flag set becomes "WIFI". With both flags
  // clear, the text decides and a known name sets its flag, while an unknown one such as
  // "SATELLITE" becomes "OTHER".
  std::string upper = ascii_upper(trim_white_space(p.transport));
  if (p.cellular) {
    upper = "CELLULAR";
  } else if (p.wifi) {
    upper = "WIFI";
  } else if (upper != "CELLULAR" && upper != "WIFI" && upper != "NONE" && upper != "ETHERNET" &&
             upper != "VPN" && upper != "OTHER") {
    upper = "OTHER";
  }
  p.cellular = upper == "CELLULAR";
  p.wifi = upper == "WIFI";
  p.transport = std::move(upper);
}

void normalize_ip_family(NetworkProfile& p) {
  std::string upper = ascii_upper(trim_white_space(p.ip_family_preference));
  // Any other preference becomes DUAL_STACK, which order_addresses_by_family leaves in the given
  // order.
  if (upper != "IPV4_ONLY" && upper != "IPV6_FIRST") upper = "DUAL_STACK";
  p.ip_family_preference = std::move(upper);
}

// Differences listed here make install_network_profile move the generations, which outdates
// snapshots held by running work. Congestion, bandwidth estimates and transport_sli are left out,
// so frequent measurements do not disturb it. Screen and power-save flags count only through
// power_mode: after normalisation, a screen change during power saving is not significant.
bool significant_change(const NetworkProfile& a, const NetworkProfile& b) {
  return a.generation != b.generation || a.validated != b.validated || a.suspended != b.suspended ||
         a.transport != b.transport || a.metered != b.metered || a.roaming != b.roaming ||
         a.power_mode != b.power_mode || a.happy_eyeballs_delay_ms != b.happy_eyeballs_delay_ms ||
         a.ip_family_preference != b.ip_family_preference ||
         a.websocket_keep_alive_seconds != b.websocket_keep_alive_seconds;
}

// Together with significant_change this covers every field in kProfileFields. A field left out
// would make a profile differing only there look identical, and the install would drop it.
bool profiles_identical(const NetworkProfile& a, const NetworkProfile& b) {
  return a.schema_version == b.schema_version && !significant_change(a, b) && a.congested == b.congested &&
         a.cellular == b.cellular && a.wifi == b.wifi && a.estimated_down_kbps == b.estimated_down_kbps &&
         a.estimated_up_kbps == b.estimated_up_kbps && a.screen_on == b.screen_on &&
         a.power_save_mode == b.power_save_mode && transport_config_equal(a.transport_sli, b.transport_sli);
}

// ordered_json keeps insertion order, where the plain json type would sort the keys.
nlohmann::ordered_json sli_to_json(const TransportSli& s) {
  nlohmann::ordered_json j;
  j["measured_at_ms"] = s.measured_at_ms;
  j["smoothed_rtt_ms"] = s.smoothed_rtt_ms;
  j["jitter_ms"] = s.jitter_ms;
  j["success_rate_percent"] = s.success_rate_percent;
  j["downstream_bps"] = s.downstream_bps;
  j["upstream_bps"] = s.upstream_bps;
  j["bufferbloat_ms"] = s.bufferbloat_ms;
  return j;
}

}  // namespace

NetworkProfile default_network_profile() { return NetworkProfile{}; }

bool transport_config_equal(const TransportSli& a, const TransportSli& b) noexcept { return a == b; }

NetworkProfile network_profile_snapshot() { return installed_profile().get(); }

// Returns only the generation number of the installed profile; network_profile_snapshot gives the
// whole profile.
uint64_t network_profile_get() {
  return installed_profile().read([](const NetworkProfile& p) { return p.generation; });
}

// Reads a separate atomic without the profile's guard. The install stores it after replacing the
// profile, so it can briefly lag behind; a caller needing both to agree should take metered and
// cellular from one snapshot.
bool is_mobile() noexcept { return core_state().is_mobile.load(std::memory_order_relaxed); }

// Returns the values as read, not normalised: a success rate of 150 fits its type and passes here,
// and normalize_network_profile later cuts it to 100.
rt::Result<NetworkProfile, std::string> read_network_profile(std::string_view json_text) {
  auto refuse = [](std::string_view description) {
    return rt::err(fmt::format(fmt::runtime(kInvalidProfile), description));
  };
  DuplicateKeyCheck check;
  // This pass must come first, because json::parse accepts repeated keys and keeps one value
  // without telling. It also reports syntax errors, so the second parse sees only text that was
  // already accepted.
  if (!json::sax_parse(json_text, &check)) return refuse(check.error());
  const json document = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object() && !document.is_array()) {
    return refuse(fmt::format("expected an object or an array, found {}", found(document)));
  }
  // Starting from the defaults is what makes every field optional: an empty object yields the
  // default profile.
  NetworkProfile profile = default_network_profile();
  if (auto e = read_record(document, profile, kProfileFields)) return refuse(*e);
  return profile;
}

std::string write_network_profile() { return write_network_profile(network_profile_snapshot()); }

// Writes the keys in the order of kProfileFields, and read_network_profile accepts them again. If
// building the text throws, the result is "{}", still a valid document but one that reads back as
// the defaults.
std::string write_network_profile(const NetworkProfile& p) {
  try {
    nlohmann::ordered_json j;
    j["schema_version"] = p.schema_version;
    j["generation"] = p.generation;
    j["validated"] = p.validated;
    j["suspended"] = p.suspended;
    j["metered"] = p.metered;
    j["roaming"] = p.roaming;
    j["congested"] = p.congested;
    j["transport"] = p.transport;
    j["cellular"] = p.cellular;
    j["wifi"] = p.wifi;
    j["estimated_down_kbps"] = p.estimated_down_kbps;
    j["estimated_up_kbps"] = p.estimated_up_kbps;
    j["screen_on"] = p.screen_on;
    j["power_save_mode"] = p.power_save_mode;
    j["power_mode"] = p.power_mode;
    j["transport_sli"] = sli_to_json(p.transport_sli);
    j["happy_eyeballs_delay_ms"] = p.happy_eyeballs_delay_ms;
    j["ip_family_preference"] = p.ip_family_preference;
    j["websocket_keep_alive_seconds"] = p.websocket_keep_alive_seconds;
    return compact_json_text(j);
  } catch (...) {
    return "{}";
  }
}

NetworkProfile normalize_network_profile(NetworkProfile p) {
  p.schema_version = 1;
  // Generations start at 1, so 0 is raised to the lowest value in use.
  if (p.generation == 0) p.generation = 1;
  normalize_transport(p);
  p.transport_sli.success_rate_percent = std::min<uint8_t>(p.transport_sli.success_rate_percent, 100);
  // The incoming power_mode text is discarded and derived from the flags, with power saving
  // winning over the screen state.
  p.power_mode = p.power_save_mode ? "POWER_SAVE" : p.screen_on ? "ACTIVE" : "SCREEN_OFF";
  normalize_ip_family(p);
  // Values outside 15 to 60 move to the nearer end: 0 becomes 15 and 300 becomes 60.
  p.websocket_keep_alive_seconds = std::clamp<uint64_t>(p.websocket_keep_alive_seconds, 15, 60);
  return p;
}

// Takes no engine lock itself: the caller passes generations it may modify, such as those
// with_write_lock hands out. The profile is stored as given, so normalise it beforehand.
ProfileInstall install_network_profile(GenerationSnapshot& generations, NetworkProfile profile) {
  ProfileInstall outcome;
  // Only an older generation is turned away, and the caller gets the profile that stays installed.
  // With network at 7, a profile of generation 6 is refused, while another of generation 7 may
  // still update the fields.
  if (profile.generation < generations.network) {
    outcome.in_force = network_profile_snapshot();
    return outcome;
  }
  bool significant = false;
  // Comparing and replacing happen in one write call, so no other writer can change the installed
  // profile between them. An identical profile leaves the flag and both generations as they were.
  const bool identical = installed_profile().write([&](NetworkProfile& installed) {
    if (profiles_identical(installed, profile)) return true;
    outcome.generation_changed = installed.generation != profile.generation;
    significant = significant_change(installed, profile);
    // Copied, not moved, because the profile is still needed for the mobile flag and for in_force.
    installed = profile;
    return false;
  });
  if (!identical) {
    // A metered network counts as mobile even when it is Wi-Fi.
    core_state().is_mobile.store(profile.metered || profile.cellular, std::memory_order_relaxed);
    if (significant) {
      // With network 7 and routing 3, a generation 7 profile that differs in metered leaves
      // network at 7 and moves routing to 4, so older snapshots still stop matching. A change in
      // congested alone moves neither.
      generations.network = profile.generation;
      generations.routing = saturating_increment(generations.routing);
    }
  }
  outcome.in_force = std::move(profile);
  return outcome;
}

// Changes only a copy; nothing takes effect until the result is installed.
NetworkProfile profile_with_generation(uint64_t generation) {
  NetworkProfile profile = network_profile_snapshot();
  profile.generation = generation;
  return profile;
}

NetworkProfile profile_with_cellular(bool cellular) {
  NetworkProfile profile = network_profile_snapshot();
  profile.cellular = cellular;
  // All three fields move together. If only cellular were cleared, a transport text of "CELLULAR"
  // would make normalize_transport set the flag again. The metered field is kept, so is_mobile can
  // stay true after a switch to Wi-Fi.
  profile.wifi = !cellular;
  profile.transport = cellular ? "CELLULAR" : "WIFI";
  return profile;
}

std::vector<boost::asio::ip::address> order_addresses_by_family(
    std::vector<boost::asio::ip::address> addresses) {
  const std::string preference =
      installed_profile().read([](const NetworkProfile& p) { return p.ip_family_preference; });
  if (preference == "IPV4_ONLY") {
    // This can leave the list empty when no IPv4 address was given, so callers must handle having
    // nothing to dial.
    std::erase_if(addresses, [](const boost::asio::ip::address& a) { return !a.is_v4(); });
  } else if (preference == "IPV6_FIRST") {
    // Stable, so the given order survives within each family: v4a, v6a, v4b, v6b becomes v6a, v6b,
    // v4a, v4b.
    std::stable_partition(addresses.begin(), addresses.end(),
                          [](const boost::asio::ip::address& a) { return a.is_v6(); });
  }
  return addresses;
}

}  // namespace zelpor::core
