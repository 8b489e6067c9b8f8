/*
 * Checks the text format of the phone list, the length limit on phone names, and the PhoneBook
 * that keeps the list in a sealed record. The format tests cover writing compact objects, reading
 * both the object form and the short array form, and the class and line and column that each fault
 * reports. Book puts a temporary folder, a file layer that can be told to fail, a fake sealer and
 * a manual clock behind Records and an app-owned PhoneBook. Its store and stored helpers plant and
 * read the sealed plain text directly, so a test sees exactly what the book wrote. The book tests
 * follow how an undecodable, unreachable or stuck list is logged once per kind and then set aside
 * or left alone, and how the service's book refuses to work while its thread acts as a pipe
 * client.
 */
#include <gtest/gtest.h>

#include "host_testing/store_fakes.h"
#include "pipes/pipe_client.h"
#include "state/phones.h"

namespace hoplark::host {
namespace {

using namespace host_testing;

// The arguments come in the order id, added, owner, name, while Phone's fields are id, name,
// added, owner. Owner and name have defaults.
Phone phone(std::string id, std::uint64_t added, std::optional<std::string> owner = std::nullopt,
            std::string name = "iPhone") {
  return Phone{std::move(id), std::move(name), added, std::move(owner)};
}

TEST(PhoneListFormatTest, WritesCompactKeysInOrderAndOwnerOnlyWhenThere) {
  // The quotes and the newline in the first name must come out escaped. Keys are written in a
  // fixed order, and owner is written only when it is set.
  std::vector<Phone> phones = {phone("aa", 5, "S-1-5-21-1-2-3-1001", "Anna's \"phone\"\n"), phone("bb", 7)};
  EXPECT_EQ(write_phone_list(phones),
            "[{\"id\":\"aa\",\"name\":\"Anna's \\\"phone\\\"\\n\",\"added\":5,\"owner\":\"S-1-5-21-1-2-3-1001\"},"
            "{\"id\":\"bb\",\"name\":\"iPhone\",\"added\":7}]");
  EXPECT_EQ(write_phone_list({}), "[]");
  // Whatever is written parses back to the same phones.
  EXPECT_EQ(*parse_phone_list(write_phone_list(phones)), phones);
}

TEST(PhoneListFormatTest, ReadsBothElementFormsAndSkipsExtras) {
  struct Case {
    std::string text;
    std::vector<Phone> phones;
  };
  // Object keys may come in any order. A null owner is the same as none. Unknown keys are skipped
  // whatever they hold. An array element holds id, name, added and, optionally, an owner that may
  // be null. Added reaches the largest 64-bit unsigned value. Escaped characters, surrogate pairs
  // included, become their UTF-8 bytes.
  const Case cases[] = {
      {" \t\r\n[]\n", {}},
      {R"([{"added":3,"name":"n","id":"x"}])", {phone("x", 3, std::nullopt, "n")}},
      {R"([{"id":"x","name":"n","added":3,"owner":null}])", {phone("x", 3, std::nullopt, "n")}},
      {R"([{"id":"x","name":"n","added":3,"owner":"S-1"}])", {phone("x", 3, "S-1", "n")}},
      {R"([{"id":"x","extra":{"deep":[1,{"a":null}]},"name":"n","added":3,"more":[]}])",
       {phone("x", 3, std::nullopt, "n")}},
      {R"([["x","n",3],["y","m",18446744073709551615,"S-2"],["z","o",0,null]])",
       {phone("x", 3, std::nullopt, "n"), phone("y", 18446744073709551615ull, "S-2", "m"),
        phone("z", 0, std::nullopt, "o")}},
      {"[{\"id\":\"\xF0\x9F\x93\xB1\",\"name\":\"\\u00e9\\ud83d\\ude00\",\"added\":1}]",
       {phone("\xF0\x9F\x93\xB1", 1, std::nullopt, "\xC3\xA9\xF0\x9F\x98\x80")}},
  };
  for (const auto& c : cases) {
    auto r = parse_phone_list(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.phones) << c.text;
  }
}

// The column is that of the last character read when the fault was found. In
// [{"id":"x","name":"n"}] the closing brace at column 22 shows that added is missing. A number is
// only known to be over at the character after it, so -1 is reported at its following brace,
// column 33, while the string "1" is reported at its closing quote, also column 33. Empty text is
// cut short at column 0.
TEST(PhoneListFormatTest, FaultsNameTheirClassAndPlace) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"", "cut short at line 1 column 0"},
      {"[{\"id\":\"x\"", "cut short at line 1 column 10"},
      {"[\n{\"id\":", "cut short at line 2 column 6"},
      {"{}", "not a list of phones at line 1 column 1"},
      {"[1]", "not a list of phones at line 1 column 3"},
      {R"([{"id":"x","name":"n"}])", "not a list of phones at line 1 column 22"},
      {R"([{"id":"x","name":"n","added":-1}])", "not a list of phones at line 1 column 33"},
      {R"([{"id":"x","name":"n","added":1.5}])", "not a list of phones at line 1 column 34"},
      {R"([{"id":"x","name":"n","added":"1"}])", "not a list of phones at line 1 column 33"},
      {R"([{"id":"x","name":"n","added":18446744073709551616}])", "not a list of phones at line 1 column 51"},
      {R"([{"id":"x","id":"y","name":"n","added":1}])", "not a list of phones at line 1 column 15"},
      {R"([{"id":"x","x":1,"x":2,"name":"n","added":1}])", "not a list of phones at line 1 column 20"},
      {R"([{"id":"x","name":"n","added":1,"owner":5}])", "not a list of phones at line 1 column 42"},
      {R"([["x","n"]])", "not a list of phones at line 1 column 10"},
      {R"([["x","n",1,"o","extra"]])", "not a list of phones at line 1 column 23"},
      {R"([["x","n",1],[]])", "not a list of phones at line 1 column 15"},
      {"[] x", "not JSON at line 1 column 4"},
      {"[,]", "not JSON at line 1 column 2"},
      {"[1,]", "not a list of phones at line 1 column 3"},
      {"[{\"id\":\"x\",}]", "not JSON at line 1 column 12"},
      {"\xEF\xBB\xBF[]", "not JSON at line 1 column 1"},
      {"[\"\\ud800\"]", "not JSON at line 1 column 9"},
      {"[\"a\nb\"]", "not JSON at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = parse_phone_list(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(phone_list_error_text(r.error()), c.reason) << c.text;
  }
}

// The list counts as one level and the phone as another, so nest(n) builds exactly n levels.
TEST(PhoneListFormatTest, NestingDeeperThan128IsNotJson) {
  auto nest = [](std::size_t levels) {
    // An unknown key holds levels - 2 arrays inside the list and the phone.
    std::string inner = std::string(levels - 2, '[') + std::string(levels - 2, ']');
    return "[{\"id\":\"x\",\"name\":\"n\",\"added\":1,\"deep\":" + inner + "}]";
  };
  EXPECT_TRUE(parse_phone_list(nest(128)));
  auto r = parse_phone_list(nest(129));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreJsonFault::Class::NotJson);
  // A huge depth is refused without recursion.
  auto huge = parse_phone_list("[{\"deep\":" + std::string(1'000'000, '['));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, StoreJsonFault::Class::NotJson);
}

// Names are capped at 64 grapheme clusters, with no ellipsis added. 70 flags keep 64. The joined
// family sequence and the accented letter each count as one cluster, so 30 pairs (60 clusters) are
// kept whole and 60 pairs are cut to 32.
TEST(PhoneNameTest, LimitKeepsWholeClusters) {
  std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // a flag: two code points, one cluster
  std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  std::string accented = "e\xCC\x81\xCC\x82";
  std::string flags, mixed;
  for (int i = 0; i < 70; ++i) flags += flag;
  for (int i = 0; i < 30; ++i) mixed += family + accented;
  std::string expected_flags, expected_mixed;
  for (int i = 0; i < 64; ++i) expected_flags += flag;
  for (int i = 0; i < 32; ++i) expected_mixed += family + accented;
  EXPECT_EQ(limit_phone_name(flags), expected_flags);
  EXPECT_EQ(limit_phone_name(mixed), mixed);  // 60 clusters: kept whole
  EXPECT_EQ(limit_phone_name(mixed + mixed), expected_mixed);
  EXPECT_EQ(limit_phone_name("Anna's iPhone"), "Anna's iPhone");
  EXPECT_EQ(limit_phone_name(""), "");
}

// The members are declared in this order so that each one exists before records and book are built
// from them.
struct Book {
  TempDir dir;
  std::shared_ptr<FaultyFiles> files = std::make_shared<FaultyFiles>();
  std::shared_ptr<FakeSealer> sealer = std::make_shared<FakeSealer>();
  SleepLog sleeps;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(std::chrono::seconds(1'700'000'000));
  Records records{dir.path(), sealer, files, sleeps.hook(), clock};
  LogLines log;
  PhoneBook book{records, log.sink(), BookOwner::App};

  // Writes and reads the sealed plain text directly, without going through the book.
  void store(std::string_view plain) const { write_file(dir.path() / "phones.dpapi", *sealer->seal(plain)); }
  std::string stored() const { return *sealer->open(read_file(dir.path() / "phones.dpapi")); }
};

// With no record, the lookup succeeds with no phone, the list is empty, and the first add writes a
// new record. None of this is an error, so nothing is logged.
TEST(PhoneBookTest, NoRecordYet) {
  Book b;
  EXPECT_TRUE(b.book.list().empty());
  EXPECT_EQ(*b.book.find("x"), std::nullopt);
  ASSERT_TRUE(b.book.add_or_update(phone("x", 10)));
  EXPECT_EQ(b.stored(), R"([{"id":"x","name":"iPhone","added":10}])");
  EXPECT_TRUE(b.log.take().empty());
}

// Phones are sorted by added, ascending. t1 and t2 share 20 and keep the order they were stored
// in.
TEST(PhoneBookTest, ListsByAddedKeepingTheStoredOrderOfTies) {
  Book b;
  b.store(R"([["c","",30],["a","",10],["t1","",20],["t2","",20],["b","",5]])");
  std::vector<std::string> ids;
  for (const auto& p : b.book.list()) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "t1", "t2", "c"}));
}

// The whole list is written fresh from the parsed phones, so a known id replaces the old entry and
// moves it to the end, and whatever the parser skipped is not kept.
TEST(PhoneBookTest, AddingAKnownIdReplacesItAndMovesItToTheEnd) {
  Book b;
  b.store(R"([{"id":"a","name":"old","added":1,"owner":null,"extra":true},{"id":"b","name":"b","added":2}])");
  ASSERT_TRUE(b.book.add_or_update(Phone{"a", "new", 3, "S-1-5-21-9-1001"}));
  // One "a" only, at the end; the extra key and the null owner are gone.
  EXPECT_EQ(b.stored(),
            R"([{"id":"b","name":"b","added":2},{"id":"a","name":"new","added":3,"owner":"S-1-5-21-9-1001"}])");
  EXPECT_EQ(**b.book.find("a"), (Phone{"a", "new", 3, "S-1-5-21-9-1001"}));

  // A record holding the same id twice keeps one copy after the next change.
  b.store(R"([["d","first",1],["d","second",2]])");
  EXPECT_EQ(b.book.find("d")->value().name, "first");
  ASSERT_TRUE(b.book.add_or_update(phone("d", 4, std::nullopt, "third")));
  EXPECT_EQ(b.stored(), R"([{"id":"d","name":"third","added":4}])");
}

// Every change is written through a move into place, so one more move shows that the record was
// rewritten. The array form read in comes back in object form, with the null owner left out.
TEST(PhoneBookTest, RemovingAnUnknownIdStillRewritesTheRecord) {
  Book b;
  b.store(R"([["a","",1,null]])");
  int moves = b.files->count(Op::Move);
  ASSERT_TRUE(b.book.remove("zz"));
  EXPECT_EQ(b.files->count(Op::Move), moves + 1);
  EXPECT_EQ(b.stored(), R"([{"id":"a","name":"","added":1}])");
  ASSERT_TRUE(b.book.remove("a"));
  EXPECT_EQ(b.stored(), "[]");
}

// Each stored text fails to decode. The record is renamed with the clock's seconds, one line gives
// the fault, and the book starts empty. The next add writes a new record without logging again.
TEST(PhoneBookTest, AListThatDoesNotDecodeIsSetAsideOnce) {
  struct Case {
    std::string stored;
    std::string line;
  };
  const Case cases[] = {
      {"{\"id\":\"x\"}",
       "the phone list could not be read (not a list of phones at line 1 column 1): set aside, the book starts empty"},
      {"", "the phone list could not be read (cut short at line 1 column 0): set aside, the book starts empty"},
      {R"([{"id":"x","name":"n","added":1,"added":2}])",
       "the phone list could not be read (not a list of phones at line 1 column 39): set aside, the book starts empty"},
  };
  for (const auto& c : cases) {
    Book b;
    b.store(c.stored);
    EXPECT_TRUE(b.book.list().empty());
    EXPECT_EQ(b.log.take(), std::vector<std::string>{c.line});
    // Listing alone leaves only the set-aside copy and writes no empty record.
    EXPECT_EQ(names_in(b.dir.path()), std::vector<std::string>{"phones.unreadable-1700000000.dpapi"});
    // Never read again; the next pairing writes a new record.
    ASSERT_TRUE(b.book.add_or_update(phone("n", 1)));
    EXPECT_EQ(b.book.list().size(), 1u);
    EXPECT_TRUE(b.log.take().empty());
  }
}

// A blob that this store's sealer cannot open is treated like an undecodable list and set aside.
TEST(PhoneBookTest, AListForAnotherAccountIsSetAside) {
  Book b;
  write_file(b.dir.path() / "phones.dpapi", *FakeSealer("another account").seal("[]"));
  EXPECT_TRUE(b.book.list().empty());
  EXPECT_EQ(b.log.take(),
            std::vector<std::string>{
                "the phone list could not be read (the store cannot read it): set aside, the book starts empty"});
}

// Reads fail with code 5. Over three rounds, lookups and adds return permission denied and the
// list reads as empty, yet only one line is logged and the file stays as it was. An add fails too,
// because it must read the list before writing it.
TEST(PhoneBookTest, AnUnreachableListIsLeftAndLoggedOncePerKind) {
  Book b;
  b.store(R"([["a","",1]])");
  b.files->fail_always(Op::Read, 5);
  for (int i = 0; i < 3; ++i) {
    auto r = b.book.find("a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::PermissionDenied);
    EXPECT_TRUE(b.book.list().empty());
    EXPECT_EQ(b.book.add_or_update(phone("b", 2)).error().kind(), IoErrorKind::PermissionDenied);
  }
  // health reports the unreachable state together with the kind of the last failure.
  EXPECT_EQ(b.book.health(), (ListHealth{ListHealth::State::Unreachable, IoErrorKind::PermissionDenied}));
  // Another kind is a new problem.
  b.files->fail_always(Op::Read, 1117);
  (void)b.book.list();
  (void)b.book.list();
  b.files = nullptr;
  EXPECT_EQ(b.log.take(),
            (std::vector<std::string>{"the phone list could not be reached (permission denied): left as it is",
                                      "the phone list could not be reached (uncategorized error): left as it is"}));
  EXPECT_EQ(names_in(b.dir.path()), std::vector<std::string>{"phones.dpapi"});
  EXPECT_EQ(b.stored(), R"([["a","",1]])");  // untouched
}

// The four queued read failures are used up by the first four listings. After that the list reads
// again, and recovery is logged once even though two listings succeed.
TEST(PhoneBookTest, ReachingTheListAgainIsLoggedOnce) {
  Book b;
  b.store(R"([["a","",1]])");
  b.files->fail(Op::Read, {5, 5, 5, 5});
  for (int i = 0; i < 4; ++i) (void)b.book.list();
  EXPECT_EQ(b.book.list().size(), 1u);
  EXPECT_EQ(b.book.list().size(), 1u);
  EXPECT_EQ(b.log.take(),
            (std::vector<std::string>{"the phone list could not be reached (permission denied): left as it is",
                                      "the phone list can be reached again"}));
}

// "not json" fails to parse at column 2, and every move fails with 19, so the list can be neither
// read nor set aside. Each lookup returns the move's error, health reports the list as stuck, one
// line is logged, and the file stays in place.
TEST(PhoneBookTest, ASetAsideThatFailsLeavesTheListAndLogsOnce) {
  Book b;
  b.store("not json");
  b.files->fail_always(Op::Move, 19);
  for (int i = 0; i < 3; ++i) {
    auto r = b.book.find("a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().windows_code(), 19u);
  }
  EXPECT_EQ(b.book.health(), (ListHealth{ListHealth::State::Stuck, IoErrorKind::Uncategorized}));
  EXPECT_EQ(b.log.take(),
            std::vector<std::string>{"the phone list could not be read (not JSON at line 1 column 2) or set aside "
                                     "(uncategorized error): left as it is"});
  EXPECT_EQ(names_in(b.dir.path()), std::vector<std::string>{"phones.dpapi"});
}

// While a PipeClientMark is in scope, every call on the service's book fails or comes back empty
// without touching a file, and the app's book works as usual. The refusal is logged once as
// unreachable. After the mark ends, the service lists again and logs recovery.
TEST(PhoneBookTest, TheServicesBookRefusesAPipeClientsThread) {
  Book b;
  b.store(R"([["a","",1]])");
  PhoneBook service(b.records, b.log.sink(), BookOwner::Service);
  // store wrote with write_file, so no file layer calls are counted yet.
  int calls = b.files->total_calls();
  {
    PipeClientMark mark;
    auto found = service.find("a");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), IoErrorKind::PermissionDenied);
    EXPECT_EQ(found.error().message(),
              "the service's records are never read or written while it acts as a pipe client");
    EXPECT_FALSE(service.add_or_update(phone("b", 2)));
    EXPECT_FALSE(service.remove("a"));
    EXPECT_TRUE(service.list().empty());
    // The app's book has no such rule.
    EXPECT_EQ(b.book.list().size(), 1u);
    // The only reads so far are the app book's, so adding them leaves the service's share of calls
    // at zero.
    calls += b.files->count(Op::Read);
  }
  EXPECT_EQ(b.files->total_calls(), calls);
  EXPECT_EQ(b.log.take(),
            std::vector<std::string>{"the phone list could not be reached (permission denied): left as it is"});
  EXPECT_EQ(service.list().size(), 1u);
  EXPECT_EQ(b.log.take(), std::vector<std::string>{"the phone list can be reached again"});
}

}  // namespace
}  // namespace hoplark::host
