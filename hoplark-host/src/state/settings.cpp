/*
 * Keeps three boolean switches in the unsealed record "settings.json". Saving renders fixed,
 * indented JSON and writes it atomically. Loading falls back to defaults on every failure, logs
 * each problem once, and moves content that does not parse aside. SettingsReader receives
 * read_strict_json's callbacks and accepts either an object with the named keys or an array of up
 * to three booleans in key order.
 */
#include "state/settings.h"

#include <fmt/format.h>

namespace hoplark::host {

namespace {

constexpr std::string_view kSettingsName = "settings";
constexpr std::string_view kSettingsExtension = "json";

// Reads an object of the three switches (other keys skipped) or an array of
// at most three booleans in key order.
class SettingsReader final : public StrictJsonHandler {
 public:
  // This starts as Settings{}, so any key that is absent or unknown keeps its default.
  Settings settings;

  // Every non-boolean scalar goes through scalar with is_bool false, which rejects it as a known
  // field's value but lets it pass as an unknown key's value.
  bool null() override { return scalar(false, false); }
  bool boolean(bool v) override { return scalar(true, v); }
  bool unsigned_number(std::uint64_t) override { return scalar(false, false); }
  bool negative_number(std::int64_t) override { return scalar(false, false); }
  bool float_number(double) override { return scalar(false, false); }
  bool string(std::string&) override { return scalar(false, false); }

  bool start_object() override { return open(true); }
  bool start_array() override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Keys inside a skipped value are ignored. The known keys map to 0 to 2, the same order set
  // uses, and seen_ holds one bit per key, so a second "keepReachable" finds bit 0 already set and
  // fails the parse.
  bool key(std::string& k) override {
    if (skip_ > 0) return true;
    field_ = k == "keepReachable" ? 0 : k == "openAtLogin" ? 1 : k == "firstPairingShown" ? 2 : kUnknown;
    if (field_ == kUnknown) return true;
    if (seen_ & (1u << field_)) return false;  // a key given twice
    seen_ |= 1u << field_;
    return true;
  }

 private:
  enum class Stage { Top, Object, Array, Done };
  static constexpr int kUnknown = -1;

  // The first container fixes the stage. After that, a nested container is accepted only as an
  // unknown key's value or inside one already being skipped, with the depth counted in skip_. A
  // container inside the array, or one after Done, is rejected.
  bool open(bool object) {
    if (stage_ == Stage::Top) {
      stage_ = object ? Stage::Object : Stage::Array;
      return true;
    }
    if (stage_ == Stage::Object && (skip_ > 0 || field_ == kUnknown)) {
      ++skip_;
      return true;
    }
    return false;
  }

  // When skip_ is zero, the close ends the top-level container; from then on, any further value
  // fails because stage_ is Done.
  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    stage_ = Stage::Done;
    return true;
  }

  // For example, [true,false] sets keep_reachable true and open_at_login false and leaves
  // first_pairing_shown at its default; a fourth element fails the parse.
  bool scalar(bool is_bool, bool value) {
    if (stage_ == Stage::Object) {
      if (skip_ > 0 || field_ == kUnknown) return true;
      if (!is_bool) return false;
      set(field_, value);
      return true;
    }
    if (stage_ == Stage::Array) {
      if (!is_bool || index_ >= 3) return false;
      set(index_++, value);
      return true;
    }
    return false;  // not an object or an array at the top
  }

  void set(int field, bool value) {
    (field == 0 ? settings.keep_reachable : field == 1 ? settings.open_at_login : settings.first_pairing_shown) = value;
  }

  Stage stage_ = Stage::Top;
  int field_ = kUnknown;
  unsigned seen_ = 0;
  std::size_t skip_ = 0;
  int index_ = 0;
};

}  // namespace

// The doubled braces are fmt escapes. The output is the object form that parse_settings reads
// back, ending in one line feed.
std::string render_settings(const Settings& s) {
  return fmt::format("{{\n  \"keepReachable\": {},\n  \"openAtLogin\": {},\n  \"firstPairingShown\": {}\n}}\n",
                     s.keep_reachable, s.open_at_login, s.first_pairing_shown);
}

std::expected<Settings, StoreJsonFault> parse_settings(std::string_view bytes) {
  SettingsReader reader;
  if (auto fault = read_strict_json(bytes, reader, kSettingsMaxDepth)) return std::unexpected(*fault);
  return reader.settings;
}

std::string settings_fault_text(const StoreJsonFault& fault) {
  return store_json_fault_text(fault, "not the settings");
}

IoResult<void> write_settings(const Records& records, const Settings& settings) {
  auto path = records.record_path(kSettingsName, kSettingsExtension);
  if (!path) return std::unexpected(path.error());
  return records.write_atomic(*path, render_settings(settings));
}

// Each failure leads to defaults in its own way. A bad name or a missing file is silent, and a
// read error is logged with the file left in place. Content that does not parse is set aside, and
// the log says whether that move worked.
Settings load_settings(const Records& records, const LogSink& log) {
  auto path = records.record_path(kSettingsName, kSettingsExtension);
  if (!path) return Settings{};
  auto bytes = records.read(*path);
  if (!bytes) {
    log(fmt::format("the settings could not be read ({}): the defaults for now", describe(bytes.error().kind())));
    return Settings{};
  }
  if (!*bytes) return Settings{};
  auto settings = parse_settings(**bytes);
  if (settings) return *settings;
  auto problem = settings_fault_text(settings.error());
  if (auto aside = records.set_aside(kSettingsName, kSettingsExtension); aside) {
    log(fmt::format("the settings could not be read ({}): set aside, the defaults for now", problem));
  } else {
    log(fmt::format("the settings could not be read ({}) or set aside ({}): the defaults for now", problem,
                    describe(aside.error().kind())));
  }
  return Settings{};
}

// A null records pointer means there is no store, and nothing is written. A write failure is only
// logged, never returned.
void save_settings(const Records* records, const Settings& settings, const LogSink& log) {
  if (records == nullptr) return;
  if (auto written = write_settings(*records, settings); !written) {
    log(fmt::format("the settings could not be saved ({})", describe(written.error().kind())));
  }
}

}  // namespace hoplark::host
