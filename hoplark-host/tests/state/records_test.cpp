/*
 * Tests the record store against fake files, a fake sealer, a recorded sleep hook and a manual
 * clock, so each Windows error and each wait can be scripted and checked. The Store fixture builds
 * these per test and gives them to one Records rooted at a records folder in a temporary
 * directory. The fakes are held by shared pointers, so a test can script failures after the store
 * exists. The tests cover error kinds, name checks, retry schedules, set-aside naming, sealing and
 * the diagnosis of failed opens. They also cover the pipe-client refusal of SystemRecords and the
 * check of a run value against the executable.
 */
#include <gtest/gtest.h>

#include <thread>

#include "host_testing/store_fakes.h"
#include "pipes/pipe_client.h"
#include "state/records.h"

namespace hoplark::host {
namespace {

using namespace host_testing;
using namespace std::chrono_literals;

// Member order matters: records is initialised last, from the directory, sealer, files, sleep hook
// and clock declared above it.
struct Store {
  TempDir dir;
  std::shared_ptr<FaultyFiles> files = std::make_shared<FaultyFiles>();
  std::shared_ptr<FakeSealer> sealer = std::make_shared<FakeSealer>();
  SleepLog sleeps;
  // The clock starts at 1,700,000,000 seconds, and the set-aside names below carry that number as
  // their stamp.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(std::chrono::seconds(1'700'000'000));
  Records records{dir.path() / "records", sealer, files, sleeps.hook(), clock};

  fs::path folder() const { return dir.path() / "records"; }
};

// Raw codes map to kinds, and the raw code stays readable through windows_code. Only 32 and 33
// count as sharing violations; both of them are Uncategorized by kind.
TEST(IoErrorKindTest, EachWindowsCodeHasItsKind) {
  struct Case {
    std::uint32_t code;
    IoErrorKind kind;
  };
  const Case cases[] = {
      {2, IoErrorKind::NotFound},       {3, IoErrorKind::NotFound},        {15, IoErrorKind::NotFound},
      {53, IoErrorKind::NotFound},      {67, IoErrorKind::NotFound},       {5, IoErrorKind::PermissionDenied},
      {80, IoErrorKind::AlreadyExists}, {183, IoErrorKind::AlreadyExists}, {32, IoErrorKind::Uncategorized},
      {33, IoErrorKind::Uncategorized}, {87, IoErrorKind::Uncategorized},  {1920, IoErrorKind::Uncategorized},
  };
  for (const auto& c : cases) {
    auto e = IoError::from_windows(c.code);
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.windows_code(), c.code);
    EXPECT_EQ(is_sharing_violation(e), c.code == 32 || c.code == 33) << c.code;
  }
  EXPECT_EQ(describe(IoErrorKind::Uncategorized), "uncategorized error");
}

TEST(RecordPathTest, OnlyPlainNamesAreTakenBeforeAnyFileIsTouched) {
  Store s;
  // Each bad name is refused with InvalidInput by record_path and by the three calls built on it.
  // The last name keeps an embedded NUL because its length is given as 3.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
        std::string_view("a\\b"), std::string_view("c:x"), std::string_view("a\0b", 3)}) {
    auto p = s.records.record_path(bad, "json");
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(p.error().message(), "a record name is one plain file name");
    EXPECT_EQ(s.records.read_sealed(bad).error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(s.records.write_sealed(bad, "x").error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(s.records.set_aside(bad, "json").error().kind(), IoErrorKind::InvalidInput);
  }
  // No file call was made for any bad name, so the name check comes before any file work.
  EXPECT_EQ(s.files->total_calls(), 0);
  // Leading dots, spaces, inner dots and a name made only of three dots all pass. The extension is
  // added after a dot, in the store's folder.
  for (std::string_view good : {".hidden", "my phones", "a.b", "...", "phones"}) {
    auto p = s.records.record_path(good, "dpapi");
    ASSERT_TRUE(p) << good;
    EXPECT_EQ(p->filename().string(), std::string(good) + ".dpapi");
    EXPECT_EQ(p->parent_path(), s.folder());
  }
}

// A missing folder is not an error: read succeeds with an empty optional. write_atomic creates the
// folder, and an empty content reads back as an empty string, which differs from absent.
TEST(RecordsTest, MissingFolderReadsAbsentAndWritingMakesIt) {
  Store s;
  auto path = *s.records.record_path("settings", "json");
  auto r = s.records.read(path);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  ASSERT_TRUE(s.records.write_atomic(path, "hello"));
  EXPECT_EQ(read_file(path), "hello");
  EXPECT_EQ(names_in(s.folder()), std::vector<std::string>{"settings.json"});  // no side file left
  ASSERT_TRUE(s.records.write_atomic(path, ""));
  EXPECT_EQ(*s.records.read(path), std::optional<std::string>(""));
  EXPECT_TRUE(s.sleeps.waits->empty());
}

// Waits start at 20 ms and double, stopping after five, so six sharing violations in a row return
// the sixth. Any other code stops at once, after the waits that came before it. A not-found code
// (3) on read is a success with no value.
TEST(RecordsTest, ReadRetriesOnlySharingAndLockViolations) {
  struct Case {
    std::vector<std::uint32_t> failures;
    bool reads;
    std::vector<std::chrono::nanoseconds> waits;
    IoErrorKind kind;
  };
  const Case cases[] = {
      {{32}, true, waits_ms({20}), {}},
      {{33, 32, 33, 32, 33}, true, waits_ms({20, 40, 80, 160, 320}), {}},
      {{32, 32, 32, 32, 32, 32}, false, waits_ms({20, 40, 80, 160, 320}), IoErrorKind::Uncategorized},
      {{5}, false, {}, IoErrorKind::PermissionDenied},
      {{32, 5}, false, waits_ms({20}), IoErrorKind::PermissionDenied},
      {{3}, true /* absent */, {}, {}},
  };
  for (const auto& c : cases) {
    Store s;
    auto path = *s.records.record_path("r", "json");
    ASSERT_TRUE(s.records.write_atomic(path, "content"));
    s.files->fail(Op::Read, c.failures);
    auto r = s.records.read(path);
    EXPECT_EQ(*s.sleeps.waits, c.waits) << c.failures.size();
    if (c.reads) {
      ASSERT_TRUE(r);
      // Only the not-found case reads as absent; the sharing cases read the content written just
      // before.
      EXPECT_EQ(r->has_value(), c.failures.back() != 3);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().windows_code(), c.failures.back());
    }
  }
}

TEST(RecordsTest, WriteRetriesTheSideFileOnSharingViolations) {
  // A sharing violation in the create, the write or the flush starts again
  // with the create.
  for (Op op : {Op::Create, Op::Write, Op::Flush}) {
    Store s;
    auto path = *s.records.record_path("r", "json");
    s.files->fail(op, {32, 33});
    ASSERT_TRUE(s.records.write_atomic(path, "new"));
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(*s.sleeps.waits, waits_ms({20, 40}));
    // Two failures and one success mean three creates, whichever step failed. The side file ends
    // renamed, so only r.json remains.
    EXPECT_EQ(s.files->count(Op::Create), 3);
    EXPECT_EQ(names_in(s.folder()), std::vector<std::string>{"r.json"});
  }
}

// A flush failure with a code that isn't a sharing violation returns at once without waiting, and
// the old record stays as it was.
TEST(RecordsTest, AnotherWriteFailureStopsAndKeepsTheRecord) {
  Store s;
  auto path = *s.records.record_path("r", "json");
  ASSERT_TRUE(s.records.write_atomic(path, "old"));
  s.files->fail(Op::Flush, {112});
  auto r = s.records.write_atomic(path, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().windows_code(), 112u);
  EXPECT_TRUE(s.sleeps.waits->empty());
  EXPECT_EQ(read_file(path), "old");
  // The side file stays; the next write truncates and reuses it.
  EXPECT_EQ(names_in(s.folder()), (std::vector<std::string>{"r.json", "r.json.saving"}));
  ASSERT_TRUE(s.records.write_atomic(path, "newer"));
  EXPECT_EQ(read_file(path), "newer");
  EXPECT_EQ(names_in(s.folder()), std::vector<std::string>{"r.json"});

  // Six sharing violations: the sixth stands.
  s.files->fail(Op::Create, {32, 32, 32, 32, 32, 32});
  // Five waits, then the sixth sharing violation from the create is returned, and the record still
  // holds the last good write.
  r = s.records.write_atomic(path, "lost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().windows_code(), 32u);
  EXPECT_EQ(read_file(path), "newer");
}

// The final move also retries access denied. With access denied on every try, it moves six times
// (one try plus five retries), returns PermissionDenied and deletes the side file. An unrelated
// code such as 87 gets a single move.
TEST(RecordsTest, MoveRetriesAccessDeniedAndCleansUpWhenItGivesUp) {
  {
    Store s;
    auto path = *s.records.record_path("r", "json");
    s.files->fail(Op::Move, {5, 32, 33});
    ASSERT_TRUE(s.records.write_atomic(path, "new"));
    EXPECT_EQ(*s.sleeps.waits, waits_ms({20, 40, 80}));
    EXPECT_EQ(read_file(path), "new");
  }
  {
    Store s;
    auto path = *s.records.record_path("r", "json");
    ASSERT_TRUE(s.records.write_atomic(path, "old"));
    s.files->fail_always(Op::Move, 5);
    int moves_before = s.files->count(Op::Move);
    auto r = s.records.write_atomic(path, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::PermissionDenied);
    EXPECT_EQ(s.files->count(Op::Move) - moves_before, 6);
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(names_in(s.folder()), std::vector<std::string>{"r.json"});  // the side file was deleted
  }
  {
    Store s;
    auto path = *s.records.record_path("r", "json");
    s.files->fail(Op::Move, {87});
    EXPECT_EQ(s.records.write_atomic(path, "new").error().windows_code(), 87u);
    EXPECT_EQ(s.files->count(Op::Move), 1);
  }
}

// Within one second, the first set-aside name has no counter and each later one adds -1, -2. The
// record file is gone after each move, and advancing the clock by a second drops the counter
// again.
TEST(SetAsideTest, NamesCountUpWithinOneSecond) {
  Store s;
  fs::create_directories(s.folder());
  auto path = *s.records.record_path("phones", "dpapi");
  const std::vector<std::string> expected = {"phones.unreadable-1700000000.dpapi",
                                             "phones.unreadable-1700000000-1.dpapi",
                                             "phones.unreadable-1700000000-2.dpapi"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    write_file(path, "copy " + std::to_string(i));
    auto moved = s.records.set_aside("phones", "dpapi");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->filename().string(), expected[i]);
    EXPECT_EQ(read_file(*moved), "copy " + std::to_string(i));
  }
  EXPECT_FALSE(fs::exists(path));
  // The next second starts without a number again.
  s.clock->advance(1s);
  write_file(path, "later");
  EXPECT_EQ(s.records.set_aside("phones", "dpapi")->filename().string(), "phones.unreadable-1700000001.dpapi");
}

TEST(SetAsideTest, NamesAndStampsFollowTheirPattern) {
  // The name is the stem, unreadable- and the seconds, then -counter only when the counter is
  // nonzero, then the extension.
  EXPECT_EQ(set_aside_file_name("settings", 17, 0, "json"), "settings.unreadable-17.json");
  EXPECT_EQ(set_aside_file_name("host-key", 17, 999, "dpapi"), "host-key.unreadable-17-999.dpapi");
  Store s;
  // A wall clock five seconds before the epoch is stamped as 0.
  s.clock->set_wall(-std::chrono::seconds(5));
  fs::create_directories(s.folder());
  write_file(*s.records.record_path("x", "json"), "x");
  EXPECT_EQ(s.records.set_aside("x", "json")->filename().string(), "x.unreadable-0.json");
}

TEST(SetAsideTest, MissingRecordAndTakenNames) {
  Store s;
  auto missing = s.records.set_aside("nothing", "json");
  ASSERT_FALSE(missing);
  // A missing record gives NotFound with no Windows code attached.
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  EXPECT_FALSE(missing.error().windows_code());

  // Unreadable attributes count as missing too, whatever the reason.
  fs::create_directories(s.folder());
  // Each set-aside moves the record away, so it is written again before each use.
  write_file(*s.records.record_path("r", "json"), "x");
  s.files->fail(Op::Attributes, {5});
  EXPECT_EQ(s.records.set_aside("r", "json").error().kind(), IoErrorKind::NotFound);

  // Access denied and sharing violations retry the same candidate.
  s.files->fail(Op::Move, {5, 32});
  auto moved = s.records.set_aside("r", "json");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->filename().string(), "r.unreadable-1700000000.json");
  EXPECT_EQ(*s.sleeps.waits, waits_ms({20, 40}));

  // Every candidate taken.
  write_file(*s.records.record_path("r", "json"), "y");
  s.files->fail_always(Op::Move, 183);
  auto full = s.records.set_aside("r", "json");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(full.error().message(), "every set-aside name for this second is taken");
  // Two failed moves and one good move happened earlier. Then come 1000 candidates (the plain name
  // and counters 1 to 999), each refused with 183.
  EXPECT_EQ(s.files->count(Op::Move), 2 + 1 + 1000);
}

// A move failure with another code (19) is returned unchanged, and the record stays in place.
TEST(SetAsideTest, AnotherMoveFailureIsReturned) {
  Store s;
  fs::create_directories(s.folder());
  write_file(*s.records.record_path("r", "json"), "x");
  s.files->fail(Op::Move, {19});
  auto r = s.records.set_aside("r", "json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().windows_code(), 19u);
  EXPECT_TRUE(fs::exists(*s.records.record_path("r", "json")));
}

// write_sealed stores the sealer's output as name.dpapi, and a missing sealed record reads as a
// success with no value. A seal failure becomes Other with its code in hex, and the earlier record
// stays readable.
TEST(SealedRecordsTest, RoundTripAndSealFailure) {
  Store s;
  ASSERT_TRUE(s.records.write_sealed("host-key", "secret"));
  EXPECT_EQ(read_file(s.folder() / "host-key.dpapi"), "sealed for me:secret");
  EXPECT_EQ(**s.records.read_sealed("host-key"), "secret");
  EXPECT_FALSE(*s.records.read_sealed("phones"));

  s.sealer->fail_seals({0x80070057});
  auto r = s.records.write_sealed("host-key", "other");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(r.error().message(), "it could not be sealed (0x80070057)");
  EXPECT_EQ(**s.records.read_sealed("host-key"), "secret");
}

// Scripted results for successive calls (0 lets the call through to the real
// fake), so one case can fail the first open, pass the self-test and fail again.
class ScriptedSealer final : public Sealer {
 public:
  // opens and seals are scripts of codes, one per call, in call order.
  ScriptedSealer(std::vector<std::uint32_t> opens, std::vector<std::uint32_t> seals)
      : opens_(std::move(opens)), seals_(std::move(seals)) {}
  // A nonzero scripted code fails the call. Zero, or a script already used up, lets the inner
  // FakeSealer do the work.
  std::expected<std::string, std::uint32_t> seal(std::string_view b) const override {
    if (auto code = next(seals_, seal_calls_)) return std::unexpected(code);
    return inner_.seal(b);
  }
  std::expected<std::string, std::uint32_t> open(std::string_view b) const override {
    if (auto code = next(opens_, open_calls_)) return std::unexpected(code);
    return inner_.open(b);
  }

 private:
  // The counter is post-incremented, so call n reads script[n-1]. Past the end of the script it
  // returns 0.
  static std::uint32_t next(const std::vector<std::uint32_t>& script, std::size_t& calls) {
    auto i = calls++;
    return i < script.size() ? script[i] : 0;
  }
  FakeSealer inner_{"me"};
  std::vector<std::uint32_t> opens_, seals_;
  // The counters are mutable because seal and open are const overrides.
  mutable std::size_t open_calls_ = 0, seal_calls_ = 0;
};

// Some first-open codes count as passing trouble and give Other at once. Any other code makes
// open_sealed try the sealer on its own probe. If that fails, both failures are named as Other; if
// it works, the record is opened again: success, a passing code as Other, or InvalidData.
TEST(OpenSealedTest, TheKindSaysWhetherItWillEverOpen) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> opens;  // the record's open, the self-test's, the second try
    std::vector<std::uint32_t> seals;  // the self-test's seal
    bool foreign;                      // sealed for another account
    std::optional<IoErrorKind> kind;
    std::string message;
  };
  const Case cases[] = {
      {"opens", {}, {}, false, std::nullopt, ""},
      {"not now", {0x800706BA}, {}, false, IoErrorKind::Other, "it could not be opened now (0x800706ba)"},
      {"out of memory", {0x8007000E}, {}, false, IoErrorKind::Other, "it could not be opened now (0x8007000e)"},
      {"second try opens", {0x8009000B}, {}, false, std::nullopt, ""},
      {"another account", {}, {}, true, IoErrorKind::InvalidData, "this user can never open it (0x8007000d)"},
      {"self-test cannot seal",
       {0x8009000B},
       {0x80070005},
       false,
       IoErrorKind::Other,
       "it could not be opened (0x8009000b), and sealing does not work for this user now: sealing failed (0x80070005)"},
      {"self-test cannot open",
       {0x8009000B, 0x80090005},
       {},
       false,
       IoErrorKind::Other,
       "it could not be opened (0x8009000b), and sealing does not work for this user now: opening failed (0x80090005)"},
      {"second try not now",
       {0x8009000B, 0, 0x800705B4},
       {},
       false,
       IoErrorKind::Other,
       "it could not be opened now (0x800705b4)"},
      {"second try fails",
       {0x8009000B, 0, 0x80090005},
       {},
       false,
       IoErrorKind::InvalidData,
       "this user can never open it (0x80090005)"},
  };
  for (const auto& c : cases) {
    ScriptedSealer sealer(c.opens, c.seals);
    // The record is sealed by a plain FakeSealer, either for the scripted sealer's own account or
    // for another one.
    auto sealed = *FakeSealer(c.foreign ? "someone else" : "me").seal("plain");
    auto r = open_sealed(sealer, sealed);
    if (!c.kind) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(*r, "plain") << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind(), *c.kind) << c.what;
      EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
  }
}

// sealing_self_test gives nullopt when sealing and opening round-trip. Otherwise it gives a text
// naming the failing step: a seal error with its code, or an open that returns different bytes.
TEST(OpenSealedTest, SelfTestTexts) {
  FakeSealer fine;
  EXPECT_EQ(sealing_self_test(fine), std::nullopt);
  FakeSealer garbling;
  garbling.garble_opens(true);
  EXPECT_EQ(sealing_self_test(garbling), "opening gave back other bytes");
  FakeSealer no_seal;
  no_seal.fail_seals({0x80090016});
  EXPECT_EQ(sealing_self_test(no_seal), "sealing failed (0x80090016)");
}

// A record sealed for another account is InvalidData through read_sealed and also through the
// SecretStore interface. That interface's set_aside moves the .dpapi record.
TEST(SealedRecordsTest, AForeignRecordReadsAsInvalidData) {
  Store s;
  fs::create_directories(s.folder());
  write_file(s.folder() / "phones.dpapi", *FakeSealer("another account").seal("[]"));
  auto r = s.records.read_sealed("phones");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  // Through the app's secret store interface as well.
  const SecretStore& store = s.records;
  EXPECT_EQ(store.get("phones").error().kind(), IoErrorKind::InvalidData);
  ASSERT_TRUE(store.set_aside("phones"));
  EXPECT_EQ(names_in(s.folder()), std::vector<std::string>{"phones.unreadable-1700000000.dpapi"});
}

// While this thread holds a PipeClientMark, get, put and set_aside all fail with PermissionDenied
// and one shared text, and no file call is made. The mark is per thread, so a second thread reads
// normally with a single file call.
TEST(SystemRecordsTest, RefusesEverythingWhileActingAsAPipeClient) {
  Store s;
  SystemRecords system(s.records);
  ASSERT_TRUE(system.put("host-key", "key"));
  auto before = names_in(s.folder());
  int calls_before = s.files->total_calls();

  {
    PipeClientMark mark;
    const std::string refusal = "the service's records are never read or written while it acts as a pipe client";
    auto g = system.get("host-key");
    auto p = system.put("host-key", "replaced");
    auto a = system.set_aside("host-key");
    for (const IoError& e : {g.error(), p.error(), a.error()}) {
      EXPECT_EQ(e.kind(), IoErrorKind::PermissionDenied);
      EXPECT_EQ(e.message(), refusal);
    }
    // Another thread of the service is not acting as a client.
    std::thread other([&] { EXPECT_EQ(**system.get("host-key"), "key"); });
    other.join();
    EXPECT_EQ(s.files->total_calls(), calls_before + 1);  // the other thread's one read
  }
  // The folder and the record are unchanged once the mark is gone.
  EXPECT_EQ(names_in(s.folder()), before);
  EXPECT_EQ(read_file(s.folder() / "host-key.dpapi"), "sealed for me:key");
  EXPECT_EQ(**system.get("host-key"), "key");
}

// Marks nest: an inner mark restores the value it found, so the outer one stays marked until its
// own end. A new thread starts unmarked.
TEST(PipeClientMarkTest, SetsAndRestoresPerThread) {
  EXPECT_FALSE(acting_as_pipe_client());
  {
    PipeClientMark outer;
    EXPECT_TRUE(acting_as_pipe_client());
    {
      PipeClientMark inner;
      EXPECT_TRUE(acting_as_pipe_client());
    }
    EXPECT_TRUE(acting_as_pipe_client());  // restored to what it was, not cleared
    bool seen_on_new_thread = true;
    std::thread([&] { seen_on_new_thread = acting_as_pipe_client(); }).join();
    EXPECT_FALSE(seen_on_new_thread);
  }
  EXPECT_FALSE(acting_as_pipe_client());
}

// A value matches when, after trimming spaces and tabs and removing one pair of surrounding
// quotes, it equals the executable path ignoring case. An unclosed quote, empty quotes, blank
// text, extra arguments or another folder do not match.
TEST(RunValueTest, NamesThisExecutable) {
  const std::string exe = "C:\\Program Files\\Hoplark\\Hoplark.exe";
  struct Case {
    std::string value;
    bool same;
  };
  const Case cases[] = {
      {exe, true},
      {"\"" + exe + "\"", true},
      {"  \t\"" + exe + "\"  ", true},
      {"c:\\program files\\HOPLARK\\hoplark.EXE", true},
      {"\"\"", false},
      {"   ", false},
      {"", false},
      {"\"" + exe, false},
      {exe + " --service", false},
      {"C:\\Other\\Hoplark.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(run_value_is_this_exe(c.value, exe), c.same) << c.value;
  // Full lower-casing: capital dotted I and a word-final capital sigma.
  EXPECT_TRUE(
      run_value_is_this_exe("C:\\\xC4\xB0X\\\xCE\xA3\xCE\xA3\\a.exe", "c:\\i\xCC\x87x\\\xCF\x83\xCF\x82\\a.exe"));
  EXPECT_FALSE(run_value_is_this_exe("C:\\ix.exe", "C:\\\xC4\xB0x.exe"));
  // The executable path itself is neither trimmed nor unquoted.
  EXPECT_FALSE(run_value_is_this_exe(exe, " " + exe));
}

}  // namespace
}  // namespace hoplark::host
