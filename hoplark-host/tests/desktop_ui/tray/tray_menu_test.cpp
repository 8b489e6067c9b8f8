/*
 * Tests that tray menus are built as plain item lists and then turned into native popup menus
 * through a recording fake of the menu API. tray_menu takes an optional connected phone, a start
 * state, the paired phones, a keep-reachable flag and a login state, and returns items whose
 * labels still hold raw ampersands. service_tray_menu does the same from an optional StatusView.
 * build_popup_menu later escapes those labels, numbers commands from 1 and fills the action list
 * that chosen_action reads back. The helpers below build the expected items so that each test can
 * compare whole menus with one EXPECT_EQ.
 */
#include "tray/tray_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tray/popup_menu.h"

namespace hoplark::host {
namespace {

using Action = TrayAction::Kind;
using Item = MenuItem;

// Longer than the shortened form, so every place that shows a phone name must cut it.
const std::string kLong = "A phone with a name far too long for a menu entry, really";
// The shortened form keeps the first 39 characters and adds one ellipsis character, so it is 40
// characters long; the status line and the Phones submenu both use it.
const std::string kLongShown = std::string(kLong.substr(0, 39)) + "\u2026";

Phone phone(std::string id, std::string name) {
  Phone p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}
PhoneView view(std::string id, std::string name, bool mine) {
  return PhoneView{.id = std::move(id), .name = std::move(name), .mine = mine};
}

// Each phone gets an enabled submenu with a single Remove command; the enabled flag only greys
// that command, never the submenu.
Item remove_menu(std::string label, std::string id, bool enabled) {
  return Item::submenu(true, std::move(label), {Item::command(enabled, TrayAction::remove(std::move(id)), "Remove")});
}

const Item kSeparator = Item::separator();
const Item kLidNote = Item::note("A sleeping PC or a closed lid can't be reached.");
const Item kQuit = Item::command(true, TrayAction::of(Action::Quit), "Quit Hoplark");
const Item kHide = Item::command(true, TrayAction::of(Action::HideIcon), "Hide Hoplark's icon");

Item pair(bool enabled) {
  return Item::command(enabled, TrayAction::of(Action::PairPhone), "Pair a phone");
}
Item keep(bool on) {
  return Item::checkbox(on, TrayAction::of(Action::KeepReachable), "Keep this PC reachable");
}
Item login(bool on, std::string label = "Open at login") {
  return Item::checkbox(on, TrayAction::of(Action::OpenAtLogin), std::move(label));
}
Item disconnect(std::string label) {
  return Item::command(true, TrayAction::of(Action::Disconnect), std::move(label));
}

TEST(TrayMenu, ConnectedPhoneWithTwoPaired) {
  const std::vector<Phone> phones{phone("aaa", "Ann & Bo's iPhone"), phone("bbb", kLong)};
  // Arguments are the connected phone, start state 1, both phones, keep reachable on and login
  // state 1, which gives a checked "Open at login".
  const auto items = tray_menu(phones[0], 1, phones, true, 1);
  const std::vector<Item> expected{
      Item::note("Connected: Ann & Bo's iPhone"),
      disconnect("Disconnect Ann & Bo's iPhone"),
      kSeparator,
      pair(true),
      Item::submenu(true, "Phones",
                    {remove_menu("Ann & Bo's iPhone", "aaa", true), remove_menu(kLongShown, "bbb", true)}),
      kSeparator,
      keep(true),
      login(true),
      kLidNote,
      kSeparator,
      kQuit};
  EXPECT_EQ(items, expected);
}

// The status line and the Pair entry depend only on the start state: 0 and 1 wait, but only 1
// allows pairing, 2 is a failed start, and 3 and 7 both show the unreadable-list message, so
// values above 3 share it.
TEST(TrayMenu, StatusLineAndPairingFollowTheStartState) {
  struct Case {
    std::uint8_t start;
    std::string status;
    bool pairing;
  };
  const Case cases[] = {
      {0, "Waiting for your phone", false},
      {1, "Waiting for your phone", true},
      {2, "Hoplark could not start. Quit and open it again.", false},
      {3, "Hoplark can't read its paired phones right now", false},
      {7, "Hoplark can't read its paired phones right now", false},
  };
  for (const auto& c : cases) {
    const auto items = tray_menu(std::nullopt, c.start, {}, false, 0);
    // With no connected phone there is no Disconnect entry, so the menu has 10 items and Pair sits
    // at index 2.
    ASSERT_EQ(items.size(), 10u);
    EXPECT_EQ(items[0], Item::note(c.status)) << int{c.start};
    EXPECT_EQ(items[2], pair(c.pairing)) << int{c.start};
  }
}

TEST(TrayMenu, FailedStartAndUnreadablePhoneListMenus) {
  for (auto [start, status] :
       {std::pair<std::uint8_t, std::string>{2, "Hoplark could not start. Quit and open it again."},
        std::pair<std::uint8_t, std::string>{3, "Hoplark can't read its paired phones right now"}}) {
    // In both failure states Pair and the Phones submenu are greyed and login is unchecked. The
    // keep-reachable checkbox simply follows the flag passed in, which is why it is checked only
    // in the case where start is 3.
    const std::vector<Item> expected{Item::note(status), kSeparator,
                                     pair(false),        Item::submenu(false, "Phones", {}),
                                     kSeparator,         keep(start == 3),
                                     login(false),       kLidNote,
                                     kSeparator,         kQuit};
    EXPECT_EQ(tray_menu(std::nullopt, start, {}, start == 3, 0), expected) << int{start};
  }
}

// The last argument picks the login entry: 0 unchecked, 1 checked, 2 checked with the Task Manager
// note. The service menu has no keep checkbox when it has no status, so login moves from index 6
// to index 5.
TEST(TrayMenu, OpenAtLoginStates) {
  EXPECT_EQ(tray_menu(std::nullopt, 1, {}, true, 0)[6], login(false));
  EXPECT_EQ(tray_menu(std::nullopt, 1, {}, true, 1)[6], login(true));
  EXPECT_EQ(tray_menu(std::nullopt, 1, {}, true, 2)[6], login(true, "Open at login (Off in Task Manager)"));
  EXPECT_EQ(service_tray_menu(std::nullopt, 2)[5], login(true, "Open at login (Off in Task Manager)"));
}

// The Remove command is enabled only for phones whose mine flag is set, here Ann & Bo's but not
// Carl's. The service menu ends with "Hide Hoplark's icon" instead of Quit.
TEST(ServiceTrayMenu, ConnectedPhoneAndSeveralPhonesOfTwoUsers) {
  StatusView status{.connected = view("aaa", "Ann & Bo's iPhone", true),
                    .in_session = true,
                    .phones = {view("aaa", "Ann & Bo's iPhone", true), view("ccc", "Carl's", false)},
                    .keep_reachable = false,
                    .pairing = false};
  const std::vector<Item> expected{
      Item::note("Connected: Ann & Bo's iPhone"),
      disconnect("Disconnect Ann & Bo's iPhone"),
      kSeparator,
      pair(true),
      Item::submenu(true, "Phones",
                    {remove_menu("Ann & Bo's iPhone", "aaa", true), remove_menu("Carl's", "ccc", false)}),
      kSeparator,
      keep(false),
      login(false),
      kLidNote,
      kSeparator,
      kHide};
  EXPECT_EQ(service_tray_menu(status, 0), expected);
}

// A default StatusView with only keep_reachable set still gives an enabled Pair entry, and Phones
// is greyed because the list is empty.
TEST(ServiceTrayMenu, WaitingWithNoPhones) {
  const std::vector<Item> expected{Item::note("Waiting for your phone"),
                                   kSeparator,
                                   pair(true),
                                   Item::submenu(false, "Phones", {}),
                                   kSeparator,
                                   keep(true),
                                   login(true),
                                   kLidNote,
                                   kSeparator,
                                   kHide};
  StatusView status;
  status.keep_reachable = true;
  EXPECT_EQ(service_tray_menu(status, 1), expected);
}

// No StatusView means the service is not running: Pair and Phones are greyed and the
// keep-reachable checkbox is left out, giving 9 items.
TEST(ServiceTrayMenu, ServiceNotRunning) {
  const std::vector<Item> expected{Item::note("Hoplark's service is not running."),
                                   kSeparator,
                                   pair(false),
                                   Item::submenu(false, "Phones", {}),
                                   kSeparator,
                                   login(false),
                                   kLidNote,
                                   kSeparator,
                                   kHide};
  EXPECT_EQ(service_tray_menu(std::nullopt, 0), expected);
}

// Both status-text functions shorten the connected name in the same way.
TEST(TrayStatusText, ConnectedNamesAreShortened) {
  EXPECT_EQ(tray_status_text(phone("x", kLong), 1), "Connected: " + kLongShown);
  StatusView status;
  status.connected = view("x", kLong, false);
  EXPECT_EQ(service_tray_status_text(status), "Connected: " + kLongShown);
}

TEST(CopyStatusView, CopiesWhatTheSlotHolds) {
  StatusSlot slot;
  // An empty slot gives no view; a filled slot gives an equal copy.
  EXPECT_EQ(copy_status_view(slot), std::nullopt);
  slot.view = StatusView{.connected = view("a", "b", true),
                         .in_session = true,
                         .phones = {view("a", "b", true)},
                         .keep_reachable = true,
                         .pairing = true};
  EXPECT_EQ(copy_status_view(slot), slot.view);
}

TEST(EscapeMenuText, DoublesEveryAmpersand) {
  EXPECT_EQ(escape_menu_text("Ann & Bo"), "Ann && Bo");
  // Ampersands are doubled even when they already stand in pairs, so "&&" becomes "&&&&".
  EXPECT_EQ(escape_menu_text("&&x&"), "&&&&x&&");
  EXPECT_EQ(escape_menu_text("plain"), "plain");
}

// Records the Windows menu calls: menus are numbered from 1 in creation order.
struct RecordingMenus final : PopupMenuApi {
  struct Append {
    Menu menu;
    std::uint32_t flags;
    std::uintptr_t id;
    std::optional<std::string> label;
    friend bool operator==(const Append&, const Append&) = default;
  };
  std::vector<Append> appends;
  std::vector<Menu> destroyed;
  Menu made = 0;
  int fail_create_at = 0;  // 0: never
  // Same numbering as fail_create_at, but it counts successful appends: the append made when this
  // many minus one have already succeeded is the one that fails; 0 never fails.
  int fail_append_at = 0;

  std::optional<Menu> create_popup_menu() override {
    // Handles are 1, 2, 3 … in creation order, so fail_create_at = n fails the nth creation.
    if (fail_create_at != 0 && static_cast<int>(made) + 1 == fail_create_at) return std::nullopt;
    return ++made;
  }
  bool append_menu(Menu menu, std::uint32_t flags, std::uintptr_t id,
                   const std::optional<std::string>& label) override {
    if (fail_append_at != 0 && static_cast<int>(appends.size()) + 1 == fail_append_at) return false;
    appends.push_back({menu, flags, id, label});
    return true;
  }
  void destroy_menu(Menu menu) override { destroyed.push_back(menu); }
};

TEST(BuildPopupMenu, StandaloneMenuItemByItemWithIdsDepthFirst) {
  const std::vector<Phone> phones{phone("aaa", "Ann & Bo"), phone("bbb", "Carl")};
  // Carl is connected and login state 2 is used, so this one menu covers the Disconnect,
  // checked-login and escaping paths at once.
  const auto items = tray_menu(phones[1], 1, phones, false, 2);
  RecordingMenus menus;
  std::vector<TrayAction> actions;
  // The return value is the root menu handle, which is 1 because the root is created first.
  ASSERT_EQ(build_popup_menu(menus, items, actions), 1u);
  using A = RecordingMenus::Append;
  // Notes are grey strings with id 0 and take no action slot. A submenu is created and filled
  // before its popup entry is added to the parent, so Remove under menu 3 comes before "Ann &&
  // Bo". Popup entries carry the submenu handle as their id. Only command ids count up, 1 to 7.
  const std::vector<A> expected{
      {1, kMfString | kMfGrayed, 0, "Connected: Carl"},
      {1, kMfString, 1, "Disconnect Carl"},
      {1, kMfSeparator, 0, std::nullopt},
      {1, kMfString, 2, "Pair a phone"},
      {3, kMfString, 3, "Remove"},
      {2, kMfPopup, 3, "Ann && Bo"},
      {4, kMfString, 4, "Remove"},
      {2, kMfPopup, 4, "Carl"},
      {1, kMfPopup, 2, "Phones"},
      {1, kMfSeparator, 0, std::nullopt},
      {1, kMfString, 5, "Keep this PC reachable"},
      {1, kMfString | kMfChecked, 6, "Open at login (Off in Task Manager)"},
      {1, kMfString | kMfGrayed, 0, "A sleeping PC or a closed lid can't be reached."},
      {1, kMfSeparator, 0, std::nullopt},
      {1, kMfString, 7, "Quit Hoplark"},
  };
  EXPECT_EQ(menus.appends, expected);
  const std::vector<TrayAction> expected_actions{
      TrayAction::of(Action::Disconnect), TrayAction::of(Action::PairPhone),     TrayAction::remove("aaa"),
      TrayAction::remove("bbb"),          TrayAction::of(Action::KeepReachable), TrayAction::of(Action::OpenAtLogin),
      TrayAction::of(Action::Quit)};
  EXPECT_EQ(actions, expected_actions);
  EXPECT_TRUE(menus.destroyed.empty());
  // Command id n maps to actions[n-1]. Id 0 and ids past the end, here 8, give nothing.
  EXPECT_EQ(chosen_action(3, actions), TrayAction::remove("aaa"));
  EXPECT_EQ(chosen_action(7, actions), TrayAction::of(Action::Quit));
  EXPECT_EQ(chosen_action(0, actions), std::nullopt);
  EXPECT_EQ(chosen_action(8, actions), std::nullopt);
}

TEST(BuildPopupMenu, GreyEntriesStillTakeTheirPlace) {
  // The service not running: "Pair a phone" is grey but is command 1.
  RecordingMenus menus;
  std::vector<TrayAction> actions;
  // The service-not-running menu has no Disconnect, so Pair is the first command.
  ASSERT_TRUE(build_popup_menu(menus, service_tray_menu(std::nullopt, 0), actions));
  // A grey command still uses an id and an action slot, so the ids of later commands do not
  // change.
  EXPECT_EQ(menus.appends[2], (RecordingMenus::Append{1, kMfString | kMfGrayed, 1, "Pair a phone"}));
  // The grey Phones submenu is still created and added, with the popup and grey flags together.
  EXPECT_EQ(menus.appends[3], (RecordingMenus::Append{1, kMfPopup | kMfGrayed, 2, "Phones"}));
  EXPECT_EQ(actions, (std::vector<TrayAction>{TrayAction::of(Action::PairPhone), TrayAction::of(Action::OpenAtLogin),
                                              TrayAction::of(Action::HideIcon)}));
}

TEST(BuildPopupMenu, AFailedCallGivesNothingAndDestroysWhatWasMade) {
  const std::vector<Phone> phones{phone("aaa", "Ann")};
  const auto items = tray_menu(std::nullopt, 1, phones, false, 0);
  {
    RecordingMenus menus;
    // Appends 1 to 3 are the note, the separator and Pair on the root. By the 4th, menus 1 to 3
    // exist, so all of them are destroyed, newest first.
    menus.fail_append_at = 4;  // the child's "Remove"
    std::vector<TrayAction> actions;
    EXPECT_EQ(build_popup_menu(menus, items, actions), std::nullopt);
    EXPECT_EQ(menus.destroyed, (std::vector<PopupMenuApi::Menu>{3, 2, 1}));
  }
  {
    RecordingMenus menus;
    // The failure comes after the child is filled, when it is attached to Phones. The same three
    // menus are destroyed, in the same order.
    menus.fail_append_at = 5;  // attaching the phone's submenu to "Phones"
    std::vector<TrayAction> actions;
    EXPECT_EQ(build_popup_menu(menus, items, actions), std::nullopt);
    EXPECT_EQ(menus.destroyed, (std::vector<PopupMenuApi::Menu>{3, 2, 1}));
  }
  {
    RecordingMenus menus;
    // The root is the first menu created, so when it fails, no item is appended at all.
    menus.fail_create_at = 1;
    std::vector<TrayAction> actions;
    EXPECT_EQ(build_popup_menu(menus, items, actions), std::nullopt);
    EXPECT_TRUE(menus.appends.empty());
  }
}

}  // namespace
}  // namespace hoplark::host
