/*
 * Tests the rules for who may do what through the control core. Each test builds a caller with
 * `who`, turns it into an `Asker` with `asker_for`, and runs `handle_control_request` against a
 * `FakeCore` that holds phones, a connected phone and a pairing offer. `outcome` reduces the
 * `ControlAnswer` to a short word or the refusal's reason, so one table can compare five callers
 * across nine requests. Other tests follow the `RefusalRecord` that the calls share, the core
 * calls that `FakeCore` records, and the lines it writes to its shared log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/utf8.h"
#include "control/control_core.h"
#include "host_testing/control_fakes.h"

namespace hoplark::host {
namespace {

using host_testing::FakeCore;
using host_testing::kOtherSid;
using host_testing::kOwnImage;
using host_testing::kUserSid;
using ::testing::ElementsAre;

// Who asks, as the pipe server would make it from the client's token.
struct Who {
  std::string label;
  PipeCaller caller;
  // Every asker reports `kOwnImage` as its executable unless a test changes or clears this field.
  std::optional<std::string> image{std::string(kOwnImage)};
};

// Only the SID, the session and `elevated` vary here; the fourth `PipeCaller` field is always
// true.
Who who(std::string label, std::string_view sid, std::uint32_t session, bool elevated = true) {
  return Who{std::move(label), PipeCaller{std::string(sid), session, elevated, true}};
}
Who console_approved() {
  // Session 1 is the console session for a default `FakeCore`: the table answers "not at the PC"
  // to callers in session 2 for every request that changes anything.
  return who("console user, approved", kUserSid, 1);
}
Who console_unapproved() {
  // Differs from the approved caller only in `elevated`; the table shows this matters for `pair`
  // and for removing another user's phone.
  return who("console user, not approved", kUserSid, 1, false);
}
Who other_user() {
  return who("another user in the console session", kOtherSid, 1);
}
Who local_system() {
  // S-1-5-18 is the well-known SID of LocalSystem, which `asker_for` flags as `local_system`.
  return who("LocalSystem in the console session", "S-1-5-18", 1);
}
Who elsewhere() {
  return who("anyone in another session", kUserSid, 2);
}

Phone mine_phone() {
  // The two ids share their first ten characters, and those ten are all that the remove test's log
  // lines show.
  return Phone{"0123456789mine", "My phone", 1, std::string(kUserSid)};
}
Phone their_phone() {
  return Phone{"0123456789theirs", "Their phone", 2, std::string(kOtherSid)};
}

Asker asker_of(const Who& who, const Request& request) {
  // The image is passed as a function, so `asker_for` reads it only when it needs it.
  return asker_for(who.caller, request, [&] { return who.image; });
}

// The answer in a few words: "full status", "reduced status", "code", "done"
// or the refusal's reason.
std::string outcome(const ControlAnswer& answer) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Response::Status>) {
          // A full status with no phones would also read as "reduced"; `ask` always sets two
          // phones, so the table's full answers are never empty.
          return r.view.phones.empty() ? "reduced status" : "full status";
        } else if constexpr (std::is_same_v<T, Response::Code>) {
          return "code";
        } else if constexpr (std::is_same_v<T, Response::Done>) {
          return "done";
        } else {
          // Every other alternative is taken to be a refusal and carries a reason.
          return r.reason;
        }
      },
      answer.response.value);
}

std::string ask(const Who& who, const Request& request, std::optional<Phone> connected = std::nullopt) {
  // A fresh core and a fresh record on each call, so no refusal count, log line or core call
  // carries over from one cell to the next.
  FakeCore core;
  core.set_phones({mine_phone(), their_phone()});
  core.set_connected(std::move(connected));
  RefusalRecord record;
  return outcome(handle_control_request(core, request, asker_of(who, request), record));
}

TEST(ControlCoreTest, TheAnswerTable) {
  // The order of the callers matches the order of the five answer columns in each row.
  const Who askers[] = {console_approved(), console_unapproved(), other_user(), local_system(), elsewhere()};
  struct Row {
    Request request;
    std::string what;
    std::array<std::string, 5> answers;
  };
  const std::string at_pc = "not at the PC";
  const std::string user = "not the signed-in user";
  const Row rows[] = {
      {{Request::Status{}},
       "status",
       {"full status", "full status", "reduced status", "full status", "reduced status"}},
      {{Request::Watch{}}, "watch", {"full status", "full status", "reduced status", "full status", "reduced status"}},
      {{Request::Pair{}}, "pair", {"code", "not Hoplark", user, "code", at_pc}},
      {{Request::CancelPair{}}, "cancel_pair", {"done", "done", user, "done", at_pc}},
      {{Request::Disconnect{}}, "disconnect", {"done", "done", user, "done", at_pc}},
      {{Request::KeepReachable{false}}, "keep_reachable", {"done", "done", user, "done", at_pc}},
      {{Request::Remove{mine_phone().id}}, "remove own", {"done", "done", user, "done", at_pc}},
      {{Request::Remove{their_phone().id}}, "remove other's", {"done", "not your phone", user, "done", at_pc}},
      {{Request::Remove{"unknown"}},
       "remove unknown",
       {"no such phone", "no such phone", user, "no such phone", at_pc}},
  };
  // Every request is asked by every caller, and each failure names both the request and the
  // caller.
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(ask(askers[i], row.request), row.answers[i]) << row.what << " from " << askers[i].label;
    }
  }
}

TEST(ControlCoreTest, CellsThatDependOnMore) {
  const Request pair{Request::Pair{}};
  // A connected phone blocks pairing even for the approved console user.
  EXPECT_EQ(ask(console_approved(), pair, mine_phone()), "Disconnect your phone first, then pair a new one.");
  // Another executable, or none readable.
  Who other_exe = console_approved();
  // A different path to a file with the same name is still another executable.
  other_exe.image = R"(\Device\HarddiskVolume3\Temp\Hoplark.exe)";
  EXPECT_EQ(ask(other_exe, pair), "not Hoplark");
  Who no_image = console_approved();
  no_image.image.reset();
  // With no path readable, the check fails closed just as it does for a wrong path.
  EXPECT_EQ(ask(no_image, pair), "not Hoplark");
  // The same path in another case of ASCII letters is the same file.
  Who upper = console_approved();
  upper.image = R"(\DEVICE\HARDDISKVOLUME3\PROGRAM FILES\HOPLARK\HOPLARK.EXE)";
  EXPECT_EQ(ask(upper, pair), "code");
  // Elevated without being an administrator is not approved.
  Who elevated_only = console_approved();
  elevated_only.caller.administrator = false;
  // The fourth `PipeCaller` field is `administrator`; elevated alone does not give approval.
  EXPECT_EQ(ask(elevated_only, pair), "not Hoplark");
  // LocalSystem not approved: as the console user without approval.
  Who system_unapproved = local_system();
  system_unapproved.caller.elevated = false;
  EXPECT_EQ(ask(system_unapproved, pair), "not Hoplark");
  // LocalSystem owns no phone, so even the phone owned by kUserSid is refused to it when it is not
  // approved.
  EXPECT_EQ(ask(system_unapproved, Request{Request::Remove{their_phone().id}}), "not your phone");
  EXPECT_EQ(ask(system_unapproved, Request{Request::Remove{mine_phone().id}}), "not your phone");
}

TEST(ControlCoreTest, NobodyToPairFor) {
  FakeCore core;
  // Nobody is signed in, but session 1 still counts as the console, so LocalSystem passes the "at
  // the PC" check.
  core.set_console(ConsoleSession{ConsoleUser::nobody(), 1, 0});
  RefusalRecord record;
  Request pair{Request::Pair{}};
  // LocalSystem passes the console check with nobody signed in, but a code
  // is always made for a signed-in user.
  EXPECT_EQ(outcome(handle_control_request(core, pair, asker_of(local_system(), pair), record)),
            "not the signed-in user");
  Request cancel{Request::CancelPair{}};
  EXPECT_EQ(outcome(handle_control_request(core, cancel, asker_of(local_system(), cancel), record)), "done");
  // With no console session at all, even LocalSystem is "not at the PC".
  core.set_console(ConsoleSession{ConsoleUser::signed_in(std::string(kUserSid)), std::nullopt, 0});
  EXPECT_EQ(outcome(handle_control_request(core, cancel, asker_of(local_system(), cancel), record)), "not at the PC");
  // Only the first cancel reached the core; the refused pair and the refused second cancel made no
  // call.
  EXPECT_THAT(core.calls(), ElementsAre("cancel_pairing"));
}

TEST(ControlCoreTest, ImagePathsThatAreNotTextMatchNothing) {
  // The same bytes are set on the core and on the caller, so only invalid UTF-8 can make the
  // comparison fail.
  std::string broken = std::string(kOwnImage) + "\xED\xA0\x80";  // an unpaired surrogate kept
  FakeCore core;
  core.set_image(broken);
  Who asker = console_approved();
  asker.image = broken;
  Request pair{Request::Pair{}};
  RefusalRecord record;
  EXPECT_EQ(outcome(handle_control_request(core, pair, asker_of(asker, pair), record)), "not Hoplark");
  // Equal but empty paths on both sides also match nothing.
  core.set_image("");
  asker.image = "";
  EXPECT_EQ(outcome(handle_control_request(core, pair, asker_of(asker, pair), record)), "not Hoplark");
}

TEST(ControlCoreTest, ImagePathTextKeepsEveryUnit) {
  struct Case {
    std::u16string path;
    std::string text;
    bool valid;
  };
  // `image_path_text` turns UTF-16 into UTF-8 bytes and keeps a lone surrogate as its own three
  // bytes. For example, 0xD800 becomes ED A0 80, which `is_valid_utf8` rejects, while the pair for
  // U+1F600 is joined into one four-byte sequence.
  const Case cases[] = {
      {u"C:\\a.exe", "C:\\a.exe", true},
      {u"\u00e9\u4e2d", "\xC3\xA9\xE4\xB8\xAD", true},
      {u"\U0001F600", "\xF0\x9F\x98\x80", true},
      {std::u16string{u'a', char16_t(0xD800), u'b'},
       "a\xED\xA0\x80"
       "b",
       false},
      {std::u16string{char16_t(0xDC01)}, "\xED\xB0\x81", false},
      {std::u16string{char16_t(0xDBFF)}, "\xED\xAF\xBF", false},
  };
  for (const auto& c : cases) {
    auto text = image_path_text(c.path);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(is_valid_utf8(text), c.valid) << text;
  }
}

TEST(ControlCoreTest, AskerTakesTheImageOnlyForAnApprovedPair) {
  int reads = 0;
  auto image = [&]() -> std::optional<std::string> {
    ++reads;
    return std::string(kOwnImage);
  };
  // Only this call, an approved caller asking to pair, reads the image, so `reads` ends at 1 after
  // three calls.
  auto pair = asker_for(console_approved().caller, Request{Request::Pair{}}, image);
  EXPECT_EQ(pair.image_path, std::string(kOwnImage));
  EXPECT_TRUE(pair.approved);
  EXPECT_FALSE(pair.local_system);
  EXPECT_FALSE(asker_for(console_unapproved().caller, Request{Request::Pair{}}, image).image_path);
  EXPECT_FALSE(asker_for(console_approved().caller, Request{Request::Status{}}, image).image_path);
  EXPECT_EQ(reads, 1);
  // The LocalSystem flag is set whatever the request is.
  EXPECT_TRUE(asker_for(local_system().caller, Request{Request::Status{}}, image).local_system);
}

TEST(ControlCoreTest, StatusInFullAndReduced) {
  FakeCore core;
  // The third phone has no owner, so it is never `mine` for anyone.
  core.set_phones({mine_phone(), their_phone(), Phone{"nobodys", "Old phone", 3, std::nullopt}});
  core.set_connected(their_phone());
  // An offer that expires 30 s from now makes `pairing` true in the full view.
  core.set_offer(wire::OfferCopy{"k", "s", "n", core.now() + std::chrono::seconds(30)});
  core.set_keep_reachable(false);

  auto full = status_answer(core, asker_of(console_approved(), Request{Request::Status{}}));
  // The fields are, in order: the connected phone with its `mine` flag, whether a session runs,
  // the phones, `keep_reachable`, and `pairing`.
  StatusView want_full{PhoneView{their_phone().id, their_phone().name, false},
                       true,
                       {{mine_phone().id, mine_phone().name, true},
                        {their_phone().id, their_phone().name, false},
                        {"nobodys", "Old phone", false}},
                       false,
                       true};
  EXPECT_EQ(full, Response{Response::Status{want_full}});

  // Another session sees only that a session runs and the switch.
  auto reduced = status_answer(core, asker_of(elsewhere(), Request{Request::Status{}}));
  // The reduced view keeps only "a session runs" and the switch; `pairing` is false even though an
  // offer is live.
  EXPECT_EQ(reduced, (Response{Response::Status{StatusView{std::nullopt, true, {}, false, false}}}));

  // LocalSystem in the console session sees everything, owning nothing.
  auto system = status_answer(core, asker_of(local_system(), Request{Request::Status{}}));
  const auto& view = std::get<Response::Status>(system.value).view;
  EXPECT_EQ(view.phones.size(), 3u);
  EXPECT_FALSE(view.phones[0].mine);
  EXPECT_TRUE(view.pairing);
  // Answering a status writes nothing to the log.
  EXPECT_TRUE(core.shared_log().lines().empty());
}

TEST(ControlCoreTest, RefusalsAreCountedAndLoggedOncePerKind) {
  FakeCore core;
  RefusalRecord record;
  Request pair{Request::Pair{}};
  Request cancel{Request::CancelPair{}};
  auto asker = asker_of(elsewhere(), pair);
  auto first = handle_control_request(core, pair, asker, record);
  auto second = handle_control_request(core, pair, asker, record);
  // Successful answers in between change nothing.
  handle_control_request(core, Request{Request::Status{}}, asker, record);
  auto third = handle_control_request(core, cancel, asker_of(elsewhere(), cancel), record);
  EXPECT_FALSE(first.last);
  EXPECT_FALSE(second.last);
  // `last` turns true on the third refusal in a record, here a cancel after two refused pairs.
  EXPECT_TRUE(third.last);
  EXPECT_EQ(outcome(third), "not at the PC");
  EXPECT_EQ(record.count, 3u);
  // One line per kind of request, however often it is refused. The user is shown only by the last
  // part of the SID.
  EXPECT_THAT(core.shared_log().lines(),
              ElementsAre("control: pair refused for user ...-1001 in session 2: not at the PC",
                          "control: cancel_pair refused for user ...-1001 in session 2: not at the PC"));

  RefusalRecord full;
  full.count = std::numeric_limits<std::uint32_t>::max() - 1;
  // Counting from max-1 reaches max, and the next refusal stays at max instead of wrapping to 0;
  // `last` stays true for both.
  EXPECT_TRUE(handle_control_request(core, pair, asker, full).last);
  EXPECT_TRUE(handle_control_request(core, pair, asker, full).last);
  EXPECT_EQ(full.count, std::numeric_limits<std::uint32_t>::max());
}

TEST(ControlCoreTest, ACoreStillActingAsTheClientRefuses) {
  FakeCore core;
  core.set_phones({mine_phone()});
  RefusalRecord record;
  std::vector<std::string> answers;
  {
    // While this mark lives, the core refuses every request, without calling into the core.
    PipeClientMark acting;
    for (const Request& r : {Request{Request::Status{}}, Request{Request::Remove{mine_phone().id}}}) {
      answers.push_back(outcome(handle_control_request(core, r, asker_of(console_approved(), r), record)));
    }
  }
  EXPECT_THAT(answers, ElementsAre("who asked could not be read", "who asked could not be read"));
  EXPECT_TRUE(core.calls().empty());
  // These refusals are counted like any other.
  EXPECT_EQ(record.count, 2u);
  EXPECT_EQ(
      core.shared_log().count_containing("control: a request reached the core while acting as the client: refused"), 2);
  EXPECT_EQ(core.shared_log().count_containing(": who asked could not be read"), 2);
}

TEST(ControlCoreTest, PairingLifetimeComesFromTheOffer) {
  struct Case {
    std::chrono::nanoseconds lifetime;
    bool replaced;
    std::uint64_t ms;
  };
  const Case cases[] = {
      {std::chrono::seconds(120), false, 120'000},
      {std::chrono::milliseconds(45'500) + std::chrono::microseconds(999), false, 45'500},
      {-std::chrono::seconds(1), false, 0},
      // Another code replaced this one at once: the full lifetime.
      {std::chrono::seconds(3), true, 120'000},
  };
  for (const auto& c : cases) {
    FakeCore core;
    core.set_offer_lifetime(c.lifetime);
    core.set_offer_replaced_after_start(c.replaced);
    RefusalRecord record;
    Request pair{Request::Pair{}};
    auto answer = handle_control_request(core, pair, asker_of(console_approved(), pair), record);
    ASSERT_EQ(outcome(answer), "code");
    EXPECT_EQ(std::get<Response::Code>(answer.response.value).expires_in_ms, c.ms);
  }
}

TEST(ControlCoreTest, EachPairMakesANewCodeForTheConsoleUser) {
  FakeCore core;
  RefusalRecord record;
  Request pair{Request::Pair{}};
  auto first = handle_control_request(core, pair, asker_of(local_system(), pair), record);
  auto second = handle_control_request(core, pair, asker_of(console_approved(), pair), record);
  const auto& a = std::get<Response::Code>(first.response.value);
  const auto& b = std::get<Response::Code>(second.response.value);
  // Each pair gives a new URL, even though the same user asked in between.
  EXPECT_NE(a.url, b.url);
  EXPECT_THAT(a.url, ::testing::StartsWith("hoplark://pair?k=hostid&s="));
  EXPECT_LE(b.expires_in_ms, 120'000u);
  // The code is for the console's user, whoever asked.
  EXPECT_THAT(core.calls(), ElementsAre("start_pairing S-1-5-21-1-2-3-1001", "start_pairing S-1-5-21-1-2-3-1001"));
  auto lines = core.shared_log().all();
  EXPECT_EQ(core.shared_log().count_containing("control: a pairing code for user ...-1001"), 2);
  // The pairing URL never reaches the log.
  EXPECT_EQ(lines.find("hoplark://"), std::string::npos);
}

TEST(ControlCoreTest, RemoveEndsTheSessionAndTouchesWhateverTheBookSays) {
  for (bool saved : {true, false}) {
    FakeCore core;
    core.set_phones({mine_phone(), their_phone()});
    core.set_connected(mine_phone());
    // Windows error 5, which the log line shows as "permission denied", makes the saving of the
    // remove fail.
    if (!saved) core.set_remove_error(IoError::from_windows(5));
    RefusalRecord record;
    Request remove{Request::Remove{mine_phone().id}};
    auto answer = handle_control_request(core, remove, asker_of(console_unapproved(), remove), record);
    // The same three calls in this order whether or not the save worked: the session is ended and
    // the status touched even after a failed save.
    EXPECT_THAT(core.calls(), ElementsAre("remove_phone 0123456789mine", "end_session removed", "touch"));
    EXPECT_FALSE(answer.last);
    // A failed remove is an answer, not a refusal, so it is neither counted nor `last`.
    EXPECT_EQ(record.count, 0u);
    if (saved) {
      EXPECT_EQ(outcome(answer), "done");
      EXPECT_THAT(core.shared_log().lines(), ElementsAre("control: removed the phone 0123456789 for user ...-1001"));
    } else {
      EXPECT_EQ(outcome(answer), "Hoplark couldn't remove that phone. Try again.");
      EXPECT_THAT(core.shared_log().lines(),
                  ElementsAre("control: could not remove the phone 0123456789 (permission denied)"));
    }
  }
}

TEST(ControlCoreTest, KeepReachableIsDoneEvenWhenTheFileIsNotWritten) {
  for (bool written : {true, false}) {
    FakeCore core;
    // The same Windows error 5 makes the settings write fail.
    if (!written) core.set_write_error(IoError::from_windows(5));
    RefusalRecord record;
    Request off{Request::KeepReachable{false}};
    auto answer = handle_control_request(core, off, asker_of(console_unapproved(), off), record);
    EXPECT_EQ(outcome(answer), "done");
    // The switch in memory follows the request even when the file was not written.
    EXPECT_FALSE(core.keep());
    EXPECT_THAT(core.calls(), ElementsAre("write_settings false", "touch"));
    std::vector<std::string> want;
    // The save failure is logged before the line that records the change.
    if (!written) want.push_back("the settings could not be saved (permission denied)");
    want.push_back("control: keep this PC reachable off for user ...-1001");
    EXPECT_EQ(core.shared_log().lines(), want);
  }
}

TEST(ControlCoreTest, DisconnectAndCancelLogWhoAsked) {
  FakeCore core;
  RefusalRecord record;
  for (const Request& r : {Request{Request::Disconnect{}}, Request{Request::CancelPair{}}}) {
    EXPECT_EQ(outcome(handle_control_request(core, r, asker_of(console_unapproved(), r), record)), "done");
  }
  EXPECT_THAT(core.calls(), ElementsAre("disconnect", "cancel_pairing"));
  EXPECT_THAT(core.shared_log().lines(), ElementsAre("control: disconnect for user ...-1001",
                                                     "control: the pairing code cancelled for user ...-1001"));
}

}  // namespace
}  // namespace hoplark::host
