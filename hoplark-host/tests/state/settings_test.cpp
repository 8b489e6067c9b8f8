/*
 * Tests the settings file. render_settings writes a fixed text, parse_settings reads it back and
 * names each fault by class and place, and load_settings and save_settings connect both to the
 * record store. Loading falls back to the defaults and logs one line per problem, and it sets an
 * unreadable file aside. Saving logs a failed write and leaves the old file in place.
 */
#include <gtest/gtest.h>

#include "host_testing/store_fakes.h"
#include "state/settings.h"

namespace hoplark::host {
namespace {

using namespace host_testing;

// Settings{} is keepReachable true and the other two false. The fields are written in the order
// keepReachable, openAtLogin, firstPairingShown, and all eight combinations round-trip.
TEST(SettingsFileTest, WrittenByteForByte) {
  EXPECT_EQ(render_settings(Settings{}),
            "{\n  \"keepReachable\": true,\n  \"openAtLogin\": false,\n  \"firstPairingShown\": false\n}\n");
  EXPECT_EQ(render_settings(Settings{false, true, true}),
            "{\n  \"keepReachable\": false,\n  \"openAtLogin\": true,\n  \"firstPairingShown\": true\n}\n");
  for (int bits = 0; bits < 8; ++bits) {
    Settings s{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
    EXPECT_EQ(parse_settings(render_settings(s)), s) << bits;
  }
}

// Keys missing from an object keep their defaults, and unknown keys are skipped whatever their
// values. An array gives the fields in order, up to three, and leaves the missing ones at their
// defaults.
TEST(SettingsFileTest, ReadsObjectsAndShortArrays) {
  struct Case {
    std::string text;
    Settings settings;
  };
  const Case cases[] = {
      {"{}", Settings{}},
      {"{\"openAtLogin\":true}", Settings{true, true, false}},
      {" \r\n\t{\"firstPairingShown\" : true , \"keepReachable\":false}\n\n  ", Settings{false, false, true}},
      {R"({"other":{"a":[1,2.5,-3,null,"x"]},"keepReachable":false,"more":"true"})", Settings{false, false, false}},
      {"[]", Settings{}},
      {"[false]", Settings{false, false, false}},
      {"[true,true,true]", Settings{true, true, true}},
  };
  for (const auto& c : cases) {
    auto r = parse_settings(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.settings) << c.text;
  }
}

// Text that ends early is cut short. Invalid JSON (a byte order mark, trailing data, a trailing
// comma, a missing colon, a leading zero) is not JSON. Valid JSON of the wrong shape (null, a
// number, a string, a repeated key, four items, a bare value) is not the settings.
TEST(SettingsFileTest, FaultsNameTheirClassAndPlace) {
  struct Case {
    std::string text;
    std::string problem;
  };
  const Case cases[] = {
      {"", "cut short at line 1 column 0"},
      {"{\"keepReachable\": tr", "cut short at line 1 column 20"},
      {"{\n  \"openAtLogin\": true,\n", "cut short at line 3 column 0"},
      {"{\"keepReachable\": null}", "not the settings at line 1 column 22"},
      {"{\"keepReachable\": 1}", "not the settings at line 1 column 20"},
      {"{\"keepReachable\": \"true\"}", "not the settings at line 1 column 24"},
      {"{\"openAtLogin\": true, \"openAtLogin\": true}", "not the settings at line 1 column 35"},
      {"[true,true,true,true]", "not the settings at line 1 column 20"},
      {"[1]", "not the settings at line 1 column 3"},
      {"true", "not the settings at line 1 column 4"},
      {"\"settings\"", "not the settings at line 1 column 10"},
      {"\xEF\xBB\xBF{}", "not JSON at line 1 column 1"},
      {"{} {}", "not JSON at line 1 column 4"},
      {"{\"keepReachable\": true,}", "not JSON at line 1 column 24"},
      {"{\"keepReachable\" true}", "not JSON at line 1 column 21"},
      {"{\n  \"a\": 01\n}", "not JSON at line 2 column 9"},
  };
  for (const auto& c : cases) {
    auto r = parse_settings(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(settings_fault_text(r.error()), c.problem) << c.text;
  }
}

// nest(n) builds an object that holds n-1 nested arrays, n levels in all: 127 levels parse and 128
// are refused as not JSON.
TEST(SettingsFileTest, NestingBeyond127IsNotJson) {
  auto nest = [](std::size_t levels) {
    return "{\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(parse_settings(nest(127)));
  auto r = parse_settings(nest(128));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreJsonFault::Class::NotJson);
}

// The store is rooted at a Hoplark folder, so file() is its settings.json, and log collects the
// lines that loading and saving report.
struct Folder {
  TempDir dir;
  std::shared_ptr<FaultyFiles> files = std::make_shared<FaultyFiles>();
  SleepLog sleeps;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(std::chrono::seconds(1'700'000'000));
  Records records{dir.path() / "Hoplark", std::make_shared<FakeSealer>(), files, sleeps.hook(), clock};
  LogLines log;
  fs::path file() const { return dir.path() / "Hoplark" / "settings.json"; }
};

// A missing settings file is the normal first run, so nothing is logged.
TEST(SettingsLoadTest, MissingFileGivesTheDefaultsSilently) {
  Folder f;
  EXPECT_EQ(load_settings(f.records, f.log.sink()), Settings{});
  EXPECT_TRUE(f.log.take().empty());
}

TEST(SettingsLoadTest, SavedSettingsLoadBack) {
  Folder f;
  Settings s{false, true, false};
  save_settings(&f.records, s, f.log.sink());
  EXPECT_EQ(read_file(f.file()), render_settings(s));
  EXPECT_EQ(load_settings(f.records, f.log.sink()), s);
  EXPECT_TRUE(f.log.take().empty());
}

// A parse fault renames the file, unchanged, to settings.unreadable-<seconds>.json and logs one
// line that carries the fault text.
TEST(SettingsLoadTest, ABadFileIsSetAsideWithOneLine) {
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"", "the settings could not be read (cut short at line 1 column 0): set aside, the defaults for now"},
      {"\xEF\xBB\xBF{}",
       "the settings could not be read (not JSON at line 1 column 1): set aside, the defaults for now"},
      {"{\"keepReachable\": false, \"keepReachable\": false}",
       "the settings could not be read (not the settings at line 1 column 40): set aside, the defaults for now"},
  };
  for (const auto& c : cases) {
    Folder f;
    fs::create_directories(f.file().parent_path());
    write_file(f.file(), c.text);
    EXPECT_EQ(load_settings(f.records, f.log.sink()), Settings{});
    EXPECT_EQ(f.log.take(), std::vector<std::string>{c.line});
    EXPECT_EQ(names_in(f.file().parent_path()), std::vector<std::string>{"settings.unreadable-1700000000.json"});
    EXPECT_EQ(read_file(f.file().parent_path() / "settings.unreadable-1700000000.json"), c.text);
  }
}

// A read failure logs its kind and keeps the file. A parse fault whose set-aside move fails (code
// 19, uncategorized) logs both problems and also keeps the file.
TEST(SettingsLoadTest, FailuresToReadOrSetAsideLeaveTheFile) {
  Folder f;
  fs::create_directories(f.file().parent_path());
  write_file(f.file(), "{\"openAtLogin\": true}");
  f.files->fail(Op::Read, {5});
  EXPECT_EQ(load_settings(f.records, f.log.sink()), Settings{});
  EXPECT_EQ(f.log.take(),
            std::vector<std::string>{"the settings could not be read (permission denied): the defaults for now"});

  write_file(f.file(), "nonsense");
  f.files->fail(Op::Move, {19});
  EXPECT_EQ(load_settings(f.records, f.log.sink()), Settings{});
  EXPECT_EQ(f.log.take(),
            std::vector<std::string>{
                "the settings could not be read (not JSON at line 1 column 2) or set aside (uncategorized "
                "error): the defaults for now"});
  EXPECT_EQ(read_file(f.file()), "nonsense");
}

// A null records pointer makes saving do nothing, with no file calls. After a good save, a failing
// flush logs one line, and the file keeps the earlier text.
TEST(SettingsSaveTest, NoFolderDoesNothingAndAFailedWriteIsLogged) {
  Folder f;
  save_settings(nullptr, Settings{}, f.log.sink());
  EXPECT_TRUE(f.log.take().empty());
  EXPECT_EQ(f.files->total_calls(), 0);

  save_settings(&f.records, Settings{}, f.log.sink());
  f.files->fail(Op::Flush, {112});
  save_settings(&f.records, Settings{false, false, false}, f.log.sink());
  EXPECT_EQ(f.log.take(), std::vector<std::string>{"the settings could not be saved (uncategorized error)"});
  EXPECT_EQ(read_file(f.file()), render_settings(Settings{}));
}

}  // namespace
}  // namespace hoplark::host
