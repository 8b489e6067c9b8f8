/*
 * Checks how the host key is loaded, made, set aside and reported, and how the startup load keeps
 * retrying until both the host key and the phone list can be read before taking phones. Each test
 * builds a KeyStore, whose records use a file layer that can be told to fail, a fake sealer and a
 * manual clock fixed at 1700000000 seconds, which is why a set-aside key is named
 * host-key.unreadable-1700000000.dpapi. Log lines and tray reports are gathered and compared in
 * order. RetryWait lambdas stand in for the interval sleep: they count the waits, change the
 * injected failures between attempts and say whether to go on.
 */
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "host_testing/store_fakes.h"
#include "state/host_key.h"
#include "state/phones.h"

namespace hoplark::host {
namespace {

using namespace host_testing;

// The members are declared in this order so that the folder, file layer, sealer, sleep hook and
// clock already exist when records is built from them.
struct KeyStore {
  TempDir dir;
  std::shared_ptr<FaultyFiles> files = std::make_shared<FaultyFiles>();
  std::shared_ptr<FakeSealer> sealer = std::make_shared<FakeSealer>();
  SleepLog store_sleeps;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(std::chrono::seconds(1'700'000'000));
  Records records{dir.path(), sealer, files, store_sleeps.hook(), clock};
  LogLines log;

  // Writes the sealed blob straight to the file, bypassing Records, so a test can plant a key of
  // any length.
  void store_key(std::string_view plain) const { write_file(dir.path() / "host-key.dpapi", *sealer->seal(plain)); }
  // Opens the blob with this store's own sealer, so the file must exist and must have been sealed
  // by it.
  std::string stored_key() const { return *sealer->open(read_file(dir.path() / "host-key.dpapi")); }
  // Derives, from the key now on disk, the id that the log lines should show: the first ten
  // characters of its public key text.
  std::string stored_id() const {
    Ed25519Seed seed{};
    auto k = stored_key();
    std::copy(k.begin(), k.end(), reinterpret_cast<char*>(seed.data()));
    return link::endpoint_id_text(seed).substr(0, 10);
  }
};

// A fixed seed must give this exact public key as lower-case hex, and id_label keeps its first ten
// characters.
TEST(EndpointIdTest, IsTheRfc8032PublicKeyInLowerCaseHex) {
  auto seed = parse_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  Ed25519Seed key{};
  std::copy(seed->begin(), seed->end(), key.begin());
  EXPECT_EQ(link::endpoint_id_text(key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(id_label(link::endpoint_id_text(key)), "d75a980182");
}

// The first load finds no file and makes a 32-byte key. The second load reads the same seed back
// and says kept. Only the one record file remains, with no side or set-aside copies.
TEST(HostKeyTest, MadeOnceThenKept) {
  KeyStore s;
  StartupLog first;
  auto made = load_or_make_host_key(s.records, first);
  ASSERT_TRUE(made);
  EXPECT_EQ(first.lines(), std::vector<std::string>{"host key made, id " + s.stored_id()});
  EXPECT_EQ(s.stored_key().size(), 32u);

  StartupLog second;
  auto kept = load_or_make_host_key(s.records, second);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->seed(), made->seed());
  EXPECT_EQ(second.lines(), std::vector<std::string>{"host key kept, id " + s.stored_id()});
  EXPECT_EQ(names_in(s.dir.path()), std::vector<std::string>{"host-key.dpapi"});
}

// Keys of 16, 0 and 33 bytes are the wrong size. A blob sealed by a FakeSealer made for another
// owner cannot be opened by this store's sealer and reads as InvalidData. Each one is renamed with
// the clock's seconds, and a fresh key is written under the usual name.
TEST(HostKeyTest, AnUnusableKeyIsSetAsideAndReplaced) {
  struct Case {
    const char* what;
    bool foreign;
    std::string stored;
    std::string line_start;
  };
  const Case cases[] = {
      {"16 bytes", false, std::string(16, 'k'), "host key was 16 bytes, set aside, new id "},
      {"empty", false, "", "host key was 0 bytes, set aside, new id "},
      {"33 bytes", false, std::string(33, 'k'), "host key was 33 bytes, set aside, new id "},
      {"another account's", true, std::string(32, 'k'), "host key unreadable (InvalidData), set aside, new id "},
  };
  for (const auto& c : cases) {
    KeyStore s;
    if (c.foreign) {
      write_file(s.dir.path() / "host-key.dpapi", *FakeSealer("someone else").seal(c.stored));
    } else {
      s.store_key(c.stored);
    }
    StartupLog lines;
    auto key = load_or_make_host_key(s.records, lines);
    ASSERT_TRUE(key) << c.what;
    EXPECT_EQ(lines.lines(), std::vector<std::string>{c.line_start + s.stored_id()}) << c.what;
    // Two files remain: the new key under the usual name and the old blob under its set-aside
    // name.
    EXPECT_EQ(names_in(s.dir.path()),
              (std::vector<std::string>{"host-key.dpapi", "host-key.unreadable-1700000000.dpapi"}))
        << c.what;
  }
}

// Each case makes one kind of file operation fail with a system code and expects no key, one log
// line naming the problem and matching error kind, and the listed files left. For example, with 16
// bytes stored and every move failing with 19, the bad key cannot be set aside, so it stays
// unchanged and the error is Uncategorized.
TEST(HostKeyTest, FailuresLeaveTheRecordAndSayWhy) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    Op op;
    std::uint32_t code;
    std::string line;
    IoErrorKind kind;
    std::vector<std::string> files_after;
  };
  const Case cases[] = {
      {"cannot be reached",
       std::string(32, 'k'),
       Op::Read,
       5,
       "host key could not be reached (permission denied): left as it is",
       IoErrorKind::PermissionDenied,
       {"host-key.dpapi"}},
      {"cannot be set aside",
       std::string(16, 'k'),
       Op::Move,
       19,
       "host key was 16 bytes, could not be set aside (uncategorized error): left as it is",
       IoErrorKind::Uncategorized,
       {"host-key.dpapi"}},
      {"new one not saved",
       std::nullopt,
       Op::Create,
       112,
       "no host key, and a new one could not be saved (uncategorized error)",
       IoErrorKind::Uncategorized,
       {}},
      {"set aside, new one not saved",
       std::string(16, 'k'),
       Op::Create,
       5,
       "host key was 16 bytes, set aside, and a new one could not be saved (permission denied)",
       IoErrorKind::PermissionDenied,
       {"host-key.unreadable-1700000000.dpapi"}},
  };
  for (const auto& c : cases) {
    KeyStore s;
    if (c.stored) s.store_key(*c.stored);
    std::string before = c.stored ? read_file(s.dir.path() / "host-key.dpapi") : "";
    // fail_always fails every call of that operation until stop_failing lifts it.
    s.files->fail_always(c.op, c.code);
    StartupLog lines;
    auto key = load_or_make_host_key(s.records, lines);
    ASSERT_FALSE(key) << c.what;
    EXPECT_EQ(key.error().kind(), c.kind) << c.what;
    EXPECT_EQ(lines.lines(), std::vector<std::string>{c.line}) << c.what;
    s.files->stop_failing(c.op);
    auto names = names_in(s.dir.path());
    // Side files ending in .saving are dropped from the listing, so the check covers only the
    // record and its set-aside copy.
    std::erase_if(names, [](const std::string& n) { return n.ends_with(".saving"); });
    EXPECT_EQ(names, c.files_after) << c.what;
    // Where the record should still be in place, its bytes must also be unchanged.
    if (c.files_after == std::vector<std::string>{"host-key.dpapi"}) {
      EXPECT_EQ(read_file(s.dir.path() / "host-key.dpapi"), before) << c.what;
    }
  }
}

// Counts what the tray was told.
struct TrayLog final : StartProblemReport {
  // Each report appends its own word, so the order can be compared. A load that had to wait gives
  // "cannot read phones" and then "starting", and a load stopped while waiting gives only the
  // first.
  std::vector<std::string> told;
  void cannot_read_phones() override { told.push_back("cannot read phones"); }
  void starting_again() override { told.push_back("starting"); }
};

TEST(StartupLoadTest, FirstStartMakesTheKeyWithoutWaiting) {
  KeyStore s;
  SleepLog waits;
  TrayLog tray;
  // No tray report and no recorded wait are expected, because the key is made and saved on the
  // first attempt.
  auto key = load_host_key_and_phones(s.records, s.log.sink(), kStartRetryInterval, waits.retry_wait(), &tray);
  ASSERT_TRUE(key);
  EXPECT_EQ(s.log.take(), std::vector<std::string>{"host key made, id " + s.stored_id()});
  EXPECT_TRUE(waits.waits->empty());
  EXPECT_TRUE(tray.told.empty());
  // The returned seed is the same 32 bytes as the saved one.
  EXPECT_EQ(s.stored_key(), std::string(reinterpret_cast<const char*>(key->seed().data()), key->seed().size()));
}

// The folder denies reads with code 5, which surfaces as permission denied. Attempts 2 to 4 fail
// the same way but add no lines: only the first failure, the waiting notice, the recovery and the
// start are logged.
TEST(StartupLoadTest, ADeniedFolderIsLoggedOnceAndItsEndOnce) {
  KeyStore s;
  ASSERT_TRUE(s.records.write_sealed("host-key", std::string(32, 'k')));
  s.files->fail_always(Op::Read, 5);
  int sleeps = 0;
  TrayLog tray;
  // The interval passed in must be the 10 s that the log line names. Returning true lets the load
  // try again.
  RetryWait interval_wait = [&](std::chrono::nanoseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(10));
    // After the fourth wait, reads are let through, so the fifth attempt succeeds.
    if (++sleeps == 4) s.files->stop_failing(Op::Read);
    return true;
  };
  EXPECT_TRUE(load_host_key_and_phones(s.records, s.log.sink(), kStartRetryInterval, interval_wait, &tray));
  EXPECT_EQ(sleeps, 4);
  EXPECT_EQ(s.log.take(),
            (std::vector<std::string>{
                "host key could not be reached (permission denied): left as it is",
                "the host key could not be had (permission denied): not taking phones until it can be, trying again "
                "every 10 s",
                "host key kept, id " + s.stored_id(),
                "the host key and the phone list can be read: taking phones",
            }));
  EXPECT_EQ(tray.told, (std::vector<std::string>{"cannot read phones", "starting"}));
}

// The attempts go denied (logged), denied, sharing violation (logged), denied (already seen, so
// not logged again), denied, and then readable after the fifth wait. The host key is made on the
// first attempt, and the later attempts add no host key line.
TEST(StartupLoadTest, EachDistinctProblemIsLoggedOnceAndThePhoneListIsWaitedFor) {
  KeyStore s;
  ASSERT_TRUE(s.records.write_sealed("phones", "[]"));
  // The phone list: first denied, then a sharing violation that outlasts the
  // store's own retries, then denied again (already logged), then readable.
  s.files->fail_always(Op::Read, 5, "phones.dpapi");
  int sleeps = 0;
  TrayLog tray;
  RetryWait interval_wait = [&](std::chrono::nanoseconds) {
    ++sleeps;
    // Code 32 is a sharing violation. The store retries it by itself, and when those retries run
    // out it reaches the load as uncategorized.
    if (sleeps == 2) s.files->fail_always(Op::Read, 32, "phones.dpapi");
    if (sleeps == 3) s.files->fail_always(Op::Read, 5, "phones.dpapi");
    if (sleeps == 5) s.files->stop_failing(Op::Read);
    return true;
  };
  // A 7 s interval shows that the log line quotes the interval it was given.
  EXPECT_TRUE(load_host_key_and_phones(s.records, s.log.sink(), std::chrono::seconds(7), interval_wait, &tray));
  EXPECT_EQ(sleeps, 5);
  EXPECT_EQ(s.log.take(),
            (std::vector<std::string>{
                "host key made, id " + s.stored_id(),
                "the phone list could not be read (permission denied): not taking phones until it can be, trying "
                "again every 7 s",
                "the phone list could not be read (uncategorized error): not taking phones until it can be, trying "
                "again every 7 s",
                "the host key and the phone list can be read: taking phones",
            }));
  EXPECT_EQ(tray.told, (std::vector<std::string>{"cannot read phones", "starting"}));
}

TEST(StartupLoadTest, APhoneListForAnotherAccountDoesNotDelayTheStart) {
  KeyStore s;
  write_file(s.dir.path() / "phones.dpapi", *FakeSealer("someone else").seal("[]"));
  SleepLog waits;
  // The load runs without a tray report. A list that cannot be opened does not count as a reason
  // to wait, so the only line logged is the one for the new host key.
  EXPECT_TRUE(load_host_key_and_phones(s.records, s.log.sink(), kStartRetryInterval, waits.retry_wait()));
  EXPECT_TRUE(waits.waits->empty());
  EXPECT_EQ(s.log.take().size(), 1u);
  // Left for the phone book to set aside.
  EXPECT_TRUE(fs::exists(s.dir.path() / "phones.dpapi"));
}

// The next two creates fail with 112, which surfaces as uncategorized. The first two attempts each
// fail to save a new key, and the third saves one. The problem and the waiting notice are logged
// once each.
TEST(StartupLoadTest, ANewKeyThatCannotBeSavedIsMadeAgainNextTime) {
  KeyStore s;
  s.files->fail(Op::Create, {112, 112});
  int sleeps = 0;
  // Counts the waits and always goes on.
  RetryWait interval_wait = [&](std::chrono::nanoseconds) { return ++sleeps > 0; };
  auto key = load_host_key_and_phones(s.records, s.log.sink(), kStartRetryInterval, interval_wait);
  EXPECT_EQ(sleeps, 2);
  EXPECT_EQ(s.log.take(),
            (std::vector<std::string>{
                "no host key, and a new one could not be saved (uncategorized error)",
                "the host key could not be had (uncategorized error): not taking phones until it can be, trying "
                "again every 10 s",
                "host key made, id " + s.stored_id(),
                "the host key and the phone list can be read: taking phones",
            }));
  ASSERT_TRUE(key);
  // The saved key is the one returned, made on the attempt that could save it.
  EXPECT_EQ(s.stored_key(), std::string(reinterpret_cast<const char*>(key->seed().data()), 32));
}

// The wait returns false on its first call, so the load ends with nothing after exactly one wait.
// Its last log line is the waiting notice.
TEST(StartupLoadTest, AStopDuringTheWaitEndsTheLoadWithNothing) {
  // For the host key and for the phone list: the wait says the host is
  // stopping, and the load gives up without another attempt.
  for (const char* record : {"host-key.dpapi", "phones.dpapi"}) {
    SCOPED_TRACE(record);
    KeyStore s;
    ASSERT_TRUE(s.records.write_sealed("phones", "[]"));
    // Only the record named by the loop fails to read, so each pass stops on a different record.
    s.files->fail_always(Op::Read, 5, record);
    int waits = 0;
    TrayLog tray;
    RetryWait stopping = [&](std::chrono::nanoseconds) { return ++waits < 0; };
    EXPECT_FALSE(load_host_key_and_phones(s.records, s.log.sink(), kStartRetryInterval, stopping, &tray));
    EXPECT_EQ(waits, 1);
    auto lines = s.log.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("not taking phones until it can be"), std::string::npos) << lines.back();
    // Stopped before the records could be read: the tray is not told "starting".
    EXPECT_EQ(tray.told, std::vector<std::string>{"cannot read phones"});
  }
}

}  // namespace
}  // namespace hoplark::host
