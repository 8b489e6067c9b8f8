/*
 * Gets the host's key from the secret store and holds start-up back until both the key and the
 * phone record can be read. load_or_make_host_key keeps a stored seed of the right size and makes
 * a new key when none is stored. A wrong-sized or InvalidData record is set aside and replaced;
 * any other store error is returned with the record untouched. load_host_key_and_phones repeats
 * that, then a plain read of the phone record, waiting `interval` between tries. It logs each
 * distinct line once and tells the tray of the first problem and of the recovery.
 */
#include "state/host_key.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/random.h"
#include "base/utf8.h"
#include "state/phones.h"

namespace hoplark::host {

std::string id_label(std::string_view id_text) {
  return std::string(take_chars(id_text, 10));
}

IoResult<link::HostKey> load_or_make_host_key(const SecretStore& store, StartupLog& lines) {
  auto stored = store.get(kHostKeyRecord);
  std::string note;
  bool absent = false;
  // A key is kept only when the store was reached, the record exists and its size equals a seed's.
  // Both the stored bytes and the seed copy are wiped once the key is built.
  if (stored && *stored && (*stored)->size() == Ed25519Seed{}.size()) {
    Ed25519Seed seed{};
    std::copy((*stored)->begin(), (*stored)->end(), reinterpret_cast<char*>(seed.data()));
    secure_wipe(**stored);
    link::HostKey key(seed);
    secure_wipe(seed.data(), seed.size());
    lines.push(fmt::format("host key kept, id {}", id_label(link::endpoint_id_text(key.seed()))));
    return key;
  }
  // An absent record is not an error: nothing is set aside, and the line says "host key made".
  if (stored && !*stored) {
    note = "no host key";
    absent = true;
  } else {
    std::string reason;
    if (stored) {
      reason = fmt::format("host key was {} bytes", (*stored)->size());
      secure_wipe(**stored);
    } else if (stored.error().kind() == IoErrorKind::InvalidData) {
      reason = "host key unreadable (InvalidData)";
    } else {
      lines.push(fmt::format("host key could not be reached ({}): left as it is", describe(stored.error().kind())));
      return std::unexpected(stored.error());
    }
    // No new key is made unless the old record was moved away first.
    if (auto aside = store.set_aside(kHostKeyRecord); !aside) {
      lines.push(fmt::format("{}, could not be set aside ({}): left as it is", reason, describe(aside.error().kind())));
      return std::unexpected(aside.error());
    }
    note = reason + ", set aside";
  }

  auto seed = random_bytes<32>();
  if (!seed) {
    auto error = IoError::with_message(IoErrorKind::Other, seed.error().to_string());
    lines.push(fmt::format("{}, and a new one could not be saved ({})", note, describe(error.kind())));
    return std::unexpected(error);
  }
  link::HostKey key(*seed);
  secure_wipe(seed->data(), seed->size());
  auto saved =
      store.put(kHostKeyRecord, std::string_view(reinterpret_cast<const char*>(key.seed().data()), key.seed().size()));
  if (!saved) {
    lines.push(fmt::format("{}, and a new one could not be saved ({})", note, describe(saved.error().kind())));
    return std::unexpected(saved.error());
  }
  auto id = id_label(link::endpoint_id_text(key.seed()));
  // A replaced key logs, for example, "host key was 31 bytes, set aside, new id" followed by the
  // first 10 characters of the id.
  lines.push(absent ? fmt::format("host key made, id {}", id) : fmt::format("{}, new id {}", note, id));
  return key;
}

std::optional<link::HostKey> load_host_key_and_phones(const SecretStore& store, const LogSink& log,
                                                      std::chrono::seconds interval, const RetryWait& wait,
                                                      StartProblemReport* tray) {
  std::set<std::string, std::less<>> seen;
  bool problem = false;
  bool reported = false;
  // `seen` lives for one call. Each retry produces the same failure lines, so each is logged once
  // however many tries fail.
  auto log_once = [&](std::string_view text) {
    if (seen.emplace(text).second) log(text);
  };
  // False when the wait after the report was cut short by a stop.
  auto report = [&](std::string_view text) {
    log_once(fmt::format("{}: not taking phones until it can be, trying again every {} s", text, interval.count()));
    problem = true;
    if (tray != nullptr && !reported) {
      reported = true;
      tray->cannot_read_phones();
    }
    return wait(interval);
  };

  std::optional<link::HostKey> key;
  while (!key) {
    StartupLog lines;
    auto loaded = load_or_make_host_key(store, lines);
    if (loaded) {
      // The lines of the successful attempt are always logged, even if an earlier try logged the
      // same text.
      for (const auto& line : lines.lines()) log(line);
      key.emplace(*loaded);
      break;
    }
    for (const auto& line : lines.lines()) log_once(line);
    // A false result from `wait` means the host is stopping, so the load ends at once with no key.
    if (!report(fmt::format("the host key could not be had ({})", describe(loaded.error().kind())))) {
      return std::nullopt;
    }
  }

  for (;;) {
    // The bytes are not decoded here: an unopenable or undecodable list is the
    // phone book's to set aside on its first load.
    auto phones = store.get(kPhonesRecord);
    // An absent record, a readable one, or InvalidData is enough to go on. The bytes are only
    // wiped here, never kept.
    if (phones) {
      if (*phones) secure_wipe(**phones);
      break;
    }
    if (phones.error().kind() == IoErrorKind::InvalidData) break;
    if (!report(fmt::format("the phone list could not be read ({})", describe(phones.error().kind())))) {
      return std::nullopt;
    }
  }

  // The recovery line and starting_again come only after a problem. The tray hears starting_again
  // only if it heard cannot_read_phones.
  if (problem) {
    log("the host key and the phone list can be read: taking phones");
    if (tray != nullptr && reported) tray->starting_again();
  }
  return key;
}

}  // namespace hoplark::host
