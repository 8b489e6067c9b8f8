/*
 * Keeps the paired phones as one sealed JSON record. write_phone_list writes the list, and
 * PhoneListReader reads it back as events from read_strict_json through a small stage machine.
 * PhoneBook's list, find, add_or_update and remove each lock mutex_, reload the record through
 * load, and write any change back whole through save. load keeps the list's health, logs only
 * changes of state, and sets aside a record that cannot be decoded, so the book then starts empty.
 */
#include "state/phones.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "pipes/pipe_client.h"

namespace hoplark::host {

namespace {

// Reads the record's events: one array of phones, each an object (keys in
// any order, unknown ones skipped) or an array of id, name, added and owner.
class PhoneListReader final : public StrictJsonHandler {
 public:
  // A phone is appended only when its object or array closes with every required field.
  std::vector<Phone> phones;

  // Only strings and unsigned numbers can fill a field, and null can only clear the owner.
  // Booleans, negative numbers and floats fail the parse unless they sit under an unknown key.
  bool null() override { return scalar(Scalar::Null); }
  bool boolean(bool) override { return scalar(Scalar::Other); }
  bool unsigned_number(std::uint64_t v) override {
    number_ = v;
    return scalar(Scalar::Unsigned);
  }
  bool negative_number(std::int64_t) override { return scalar(Scalar::Other); }
  bool float_number(double) override { return scalar(Scalar::Other); }
  bool string(std::string& v) override {
    text_ = std::move(v);
    return scalar(Scalar::String);
  }

  bool start_object() override { return open(/*object=*/true); }
  bool start_array() override { return open(/*object=*/false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Inside the value of an unknown key, keys are ignored and are not checked for duplicates. keys_
  // covers one phone object, so "id" given twice in one phone fails the parse.
  bool key(std::string& k) override {
    if (skip_ > 0) return true;
    if (!keys_.insert(k).second) return false;  // a key given twice
    field_ = k == "id"      ? Field::Id
             : k == "name"  ? Field::Name
             : k == "added" ? Field::Added
             : k == "owner" ? Field::Owner
                            : Field::Unknown;
    return true;
  }

 private:
  // Top is before the outer array, List is between phones, PhoneObject and PhoneArray are inside
  // one phone, and Done is after the outer array closes. Any value after Done is refused.
  enum class Stage { Top, List, PhoneObject, PhoneArray, Done };
  enum class Field { Id, Name, Added, Owner, Unknown };
  enum class Scalar { Null, Unsigned, String, Other };

  // Owner has no bit because it is optional.
  static constexpr unsigned kHasId = 1, kHasName = 2, kHasAdded = 4;

  bool open(bool object) {
    switch (stage_) {
      case Stage::Top:
        if (object) return false;  // the record is a list
        stage_ = Stage::List;
        return true;
      case Stage::List:
        current_ = Phone{};
        have_ = 0;
        keys_.clear();
        index_ = 0;
        stage_ = object ? Stage::PhoneObject : Stage::PhoneArray;
        return true;
      case Stage::PhoneObject:
        // Nested values are allowed only under an unknown key, and skip_ counts their depth. For
        // example, {"x":{"a":[1]}} raises skip_ to 2 and closes back to 0. Any other nesting
        // inside a phone fails.
        if (skip_ > 0 || field_ == Field::Unknown) {
          ++skip_;
          return true;
        }
        return false;
      case Stage::PhoneArray:
      case Stage::Done:
        return false;
    }
    return false;
  }

  bool close() {
    switch (stage_) {
      case Stage::List:
        stage_ = Stage::Done;
        return true;
      case Stage::PhoneObject:
        if (skip_ > 0) {
          --skip_;
          return true;
        }
        // id, name and added are all required, and owner may be left out.
        if (have_ != (kHasId | kHasName | kHasAdded)) return false;  // a field is missing
        phones.push_back(std::move(current_));
        stage_ = Stage::List;
        return true;
      case Stage::PhoneArray:
        // The array form needs at least id, name and added. A fourth element is the owner, and a
        // fifth is refused in scalar.
        if (index_ < 3) return false;  // too short
        phones.push_back(std::move(current_));
        stage_ = Stage::List;
        return true;
      case Stage::Top:
      case Stage::Done:
        return false;
    }
    return false;
  }

  // A scalar at the top, between phones or after the list fails the parse, so a bare number in the
  // list is refused.
  bool scalar(Scalar kind) {
    switch (stage_) {
      case Stage::PhoneObject:
        if (skip_ > 0) return true;
        return take(field_, kind);
      case Stage::PhoneArray: {
        static constexpr Field kOrder[] = {Field::Id, Field::Name, Field::Added, Field::Owner};
        if (index_ >= std::size(kOrder)) return false;  // too long
        return take(kOrder[index_++], kind);
      }
      default:
        return false;
    }
  }

  bool take(Field field, Scalar kind) {
    switch (field) {
      case Field::Id:
        if (kind != Scalar::String) return false;
        current_.id = std::move(text_);
        have_ |= kHasId;
        return true;
      case Field::Name:
        if (kind != Scalar::String) return false;
        current_.name = std::move(text_);
        have_ |= kHasName;
        return true;
      case Field::Added:
        if (kind != Scalar::Unsigned) return false;
        current_.added = number_;
        have_ |= kHasAdded;
        return true;
      case Field::Owner:
        if (kind == Scalar::Null) {
          current_.owner.reset();
          return true;
        }
        if (kind != Scalar::String) return false;
        current_.owner = std::move(text_);
        return true;
      case Field::Unknown:
        return true;
    }
    return false;
  }

  Stage stage_ = Stage::Top;
  Field field_ = Field::Unknown;
  std::size_t skip_ = 0;
  Phone current_;
  unsigned have_ = 0;
  std::set<std::string> keys_;
  std::size_t index_ = 0;
  std::string text_;
  std::uint64_t number_ = 0;
};

}  // namespace

// Each phone is written as an object with keys in the order id, name, added, owner. The owner is
// left out when absent, which reads back as absent. The array form is only ever read, never
// written.
std::string write_phone_list(const std::vector<Phone>& phones) {
  OrderedJson list = OrderedJson::array();
  for (const auto& p : phones) {
    OrderedJson o = OrderedJson::object();
    o["id"] = p.id;
    o["name"] = p.name;
    o["added"] = p.added;
    if (p.owner) o["owner"] = *p.owner;
    list.push_back(std::move(o));
  }
  return to_compact(list);
}

std::expected<std::vector<Phone>, StoreJsonFault> parse_phone_list(std::string_view bytes) {
  PhoneListReader reader;
  if (auto fault = read_strict_json(bytes, reader, kPhoneListMaxDepth)) return std::unexpected(*fault);
  return std::move(reader.phones);
}

std::string phone_list_error_text(const StoreJsonFault& fault) {
  return store_json_fault_text(fault, "not a list of phones");
}

// Cuts to 64 grapheme clusters, with no ellipsis and no sanitizing.
std::string limit_phone_name(std::string_view name) {
  constexpr std::size_t kMaxClusters = 64;
  return std::string(take_graphemes(name, kMaxClusters));
}

PhoneBook::PhoneBook(Records records, LogSink log, BookOwner owner)
    : records_(std::move(records)), log_(std::move(log)), owner_(owner) {}

ListHealth PhoneBook::health() const {
  std::lock_guard lock(mutex_);
  return health_;
}

IoResult<std::vector<Phone>> PhoneBook::load() {
  // A service that is acting as a pipe client gets a refusal without the records being read. The
  // refusal then takes the same path as a failed read.
  IoResult<std::optional<std::string>> read = owner_ == BookOwner::Service && acting_as_pipe_client()
                                                  ? std::unexpected(pipe_client_refusal())
                                                  : records_.read_sealed(kPhonesRecord);
  // Any good read resets the health. The recovery is logged only when the previous state was
  // Unreachable.
  auto reached = [this] {
    if (health_.state == ListHealth::State::Unreachable) log_("the phone list can be reached again");
    health_ = ListHealth{};
  };

  std::string reason;
  if (!read) {
    auto kind = read.error().kind();
    // An error other than InvalidData leaves the record in place. It marks the list Unreachable
    // with that kind, and logs only when the state or the kind changed since the last load.
    if (kind != IoErrorKind::InvalidData) {
      ListHealth now{ListHealth::State::Unreachable, kind};
      if (health_ != now) log_(fmt::format("the phone list could not be reached ({}): left as it is", describe(kind)));
      health_ = now;
      return std::unexpected(read.error());
    }
    reason = "the store cannot read it";
  } else if (!*read) {
    reached();
    return std::vector<Phone>{};
  } else {
    auto phones = parse_phone_list(**read);
    if (phones) {
      reached();
      // The sort is stable, so phones with equal `added` keep their stored order.
      std::stable_sort(phones->begin(), phones->end(),
                       [](const Phone& a, const Phone& b) { return a.added < b.added; });
      return std::move(*phones);
    }
    reason = phone_list_error_text(phones.error());
  }

  // A record the store cannot open or the parser rejects is moved aside under the sealed
  // extension. The book starts empty and the health counts as good, and the next save writes a
  // fresh record.
  auto moved = records_.set_aside(kPhonesRecord, kSealedExtension);
  if (moved) {
    health_ = ListHealth{};
    log_(fmt::format("the phone list could not be read ({}): set aside, the book starts empty", reason));
    return std::vector<Phone>{};
  }
  // Stuck carries the kind of the failed set-aside, and is logged once per change like
  // Unreachable.
  ListHealth now{ListHealth::State::Stuck, moved.error().kind()};
  if (health_ != now) {
    log_(fmt::format("the phone list could not be read ({}) or set aside ({}): left as it is", reason,
                     describe(now.kind)));
  }
  health_ = now;
  return std::unexpected(moved.error());
}

IoResult<void> PhoneBook::save(const std::vector<Phone>& phones) {
  return records_.write_sealed(kPhonesRecord, write_phone_list(phones));
}

// load reads and writes health_ without a lock of its own, so each caller takes mutex_ first. Here
// any failure shows as an empty list.
std::vector<Phone> PhoneBook::list() {
  std::lock_guard lock(mutex_);
  return load().value_or(std::vector<Phone>{});
}

// An empty optional means the list was read and the id is not in it. An error means the list could
// not be had.
IoResult<std::optional<Phone>> PhoneBook::find(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto phones = load();
  if (!phones) return std::unexpected(phones.error());
  auto it = std::find_if(phones->begin(), phones->end(), [&](const Phone& p) { return p.id == id; });
  if (it == phones->end()) return std::optional<Phone>();
  return std::optional<Phone>(std::move(*it));
}

IoResult<void> PhoneBook::add_or_update(Phone phone) {
  std::lock_guard lock(mutex_);
  auto phones = load();
  if (!phones) return std::unexpected(phones.error());
  // Every phone with the same id is dropped before the new one is appended. It is written last,
  // but load sorts by `added` when reading.
  std::erase_if(*phones, [&](const Phone& p) { return p.id == phone.id; });
  phones->push_back(std::move(phone));
  return save(*phones);
}

IoResult<void> PhoneBook::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto phones = load();
  if (!phones) return std::unexpected(phones.error());
  // An id that is not in the list still rewrites the record unchanged.
  std::erase_if(*phones, [&](const Phone& p) { return p.id == id; });
  return save(*phones);
}

}  // namespace hoplark::host
