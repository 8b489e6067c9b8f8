// The phone book: the paired phones that a host process accepts, kept as the
// sealed record "phones". The book keeps no copy in memory: every operation
// reads the record under the book's lock, acts, and saves it back, so the file
// is always the truth. A list that will never open or does not decode is set
// aside and the book starts empty; one that cannot be reached for now is left
// alone. Each kind of problem is logged once.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "state/records.h"
#include "state/store_json.h"

namespace hoplark::host {

struct Phone {
  std::string id;                    // the phone's endpoint id text; the key of the book
  std::string name;                  // as stored at pairing, at most 64 grapheme clusters
  std::uint64_t added = 0;           // seconds since 1970
  std::optional<std::string> owner;  // the user who asked for the pairing code
  friend bool operator==(const Phone&, const Phone&) = default;
};

inline constexpr std::string_view kPhonesRecord = "phones";
inline constexpr std::size_t kPhoneListMaxDepth = 128;

// The record's content: a compact JSON array, keys id, name, added and owner
// (only when there is one), no final line feed.
std::string write_phone_list(const std::vector<Phone>& phones);
// Strict about shape, lenient about extra keys; phones in stored order.
std::expected<std::vector<Phone>, StoreJsonFault> parse_phone_list(std::string_view bytes);
// "not a list of phones at line 1 column 2" and the like.
std::string phone_list_error_text(const StoreJsonFault& fault);

// The first 64 extended grapheme clusters of a phone's name.
std::string limit_phone_name(std::string_view name);

// The book's last problem report; it decides only which lines are logged.
struct ListHealth {
  enum class State { Readable, Unreachable, Stuck };
  State state = State::Readable;
  IoErrorKind kind = IoErrorKind::Other;  // of the last read (Unreachable) or set-aside (Stuck) failure
  friend bool operator==(const ListHealth&, const ListHealth&) = default;
};

// Whose book: the service's refuses every access on a thread that acts for a
// control-pipe client.
enum class BookOwner { App, Service };

class PhoneBook {
 public:
  PhoneBook(Records records, LogSink log, BookOwner owner);

  // Oldest first; empty when the list cannot be read (already logged).
  std::vector<Phone> list();
  IoResult<std::optional<Phone>> find(std::string_view id);
  // Replaces any phone with the same id; the phone goes to the end of the record.
  IoResult<void> add_or_update(Phone phone);
  // Saves even when no phone had that id.
  IoResult<void> remove(std::string_view id);

  ListHealth health() const;

 private:
  IoResult<std::vector<Phone>> load();
  IoResult<void> save(const std::vector<Phone>& phones);

  Records records_;
  LogSink log_;
  BookOwner owner_;
  mutable std::mutex mutex_;
  ListHealth health_;
};

}  // namespace hoplark::host
