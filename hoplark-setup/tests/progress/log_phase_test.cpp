/*
 * Checks three things: that log_phase tells how far a Windows Installer update has got from the
 * verbose log text written so far; that decode_log turns UTF-16 with a byte-order mark, UTF-8 and
 * damaged bytes into UTF-8 text; and that find_from searches onward from a cursor. The growing-log
 * test cuts the sample log before each marker. It checks the phase on that text and again on the
 * same text after utf16_file encodes it and decode_log decodes it, so both paths must agree. The
 * order tests show that each milestone is searched for only after the point where the previous one
 * was found.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "base_testing/bytes.h"
#include "progress/log_phase.h"

namespace hoplark::setup {
namespace {

// The shape of Windows Installer's verbose log of an update over 0.4.2: the
// immediate actions name every action once, then the script runs them as
// "Executing op:" lines. The user's folder holds a non-ASCII letter.
constexpr std::string_view kUpdateLog =
    R"(=== Verbose logging started: 6/2/2025  12:00:00  Build type: SHIP UNICODE 5.00.10011.00  Calling process: C:\Windows\system32\msiexec.exe ===
MSI (c) (1C:20) [12:00:00:101]: Resetting cached policy values
MSI (c) (1C:20) [12:00:00:102]: ******* RunEngine:
           ******* Product: C:\Users\Zoë\AppData\Local\Temp\Hoplark-Setup-0001ABCD\Hoplark-0.4.3.msi
           ******* Action: 
           ******* CommandLine: **********
MSI (s) (A4:B8) [12:00:01:001]: Doing action: FindRelatedProducts
Action start 12:00:01: FindRelatedProducts.
FindRelatedProducts: Found application: {11111111-1111-1111-1111-111111111111}
MSI (s) (A4:B8) [12:00:01:002]: PROPERTY CHANGE: Adding WIX_UPGRADE_DETECTED property. Its value is '{11111111-1111-1111-1111-111111111111}'.
Action ended 12:00:01: FindRelatedProducts. Return value 1.
MSI (s) (A4:B8) [12:00:01:100]: Doing action: InstallInitialize
Action start 12:00:01: InstallInitialize.
Action ended 12:00:01: InstallInitialize. Return value 1.
MSI (s) (A4:B8) [12:00:01:200]: Doing action: RemoveExistingProducts
Action start 12:00:01: RemoveExistingProducts.
MSI (s) (A4:B8) [12:00:01:201]: Note: 1: 2235 2:  3: ExtendedType 4: SELECT `Action`,`Type`,`Source`,`Target`, NULL, `ExtendedType` FROM `CustomAction` WHERE `Action` = 'ForgetEverything'
MSI (s) (A4:B8) [12:00:01:210]: Skipping action: ForgetEverything (condition is false)
Action ended 12:00:02: RemoveExistingProducts. Return value 1.
MSI (s) (A4:B8) [12:00:02:001]: Doing action: InstallFiles
Action start 12:00:02: InstallFiles.
Action ended 12:00:02: InstallFiles. Return value 1.
MSI (s) (A4:B8) [12:00:02:010]: Doing action: StartServices
Action start 12:00:02: StartServices.
Action ended 12:00:02: StartServices. Return value 1.
MSI (s) (A4:B8) [12:00:02:020]: Doing action: RegisterProduct
Action start 12:00:02: RegisterProduct.
Action ended 12:00:02: RegisterProduct. Return value 1.
MSI (s) (A4:B8) [12:00:02:100]: Doing action: InstallFinalize
Action start 12:00:02: InstallFinalize.
MSI (s) (A4:B8) [12:00:02:101]: Running Script: C:\Windows\Installer\MSI51F2.tmp
MSI (s) (A4:B8) [12:00:02:102]: Executing op: Header(Signature=1397708873,Version=500,LangId=1033,Platform=589824,ScriptType=1,ScriptMajorVersion=21,ScriptMinorVersion=4,ScriptAttributes=1)
MSI (s) (A4:B8) [12:00:02:110]: Executing op: ActionStart(Name=InstallFiles,Description=Copying new files,Template=File: [1],  Directory: [9],  Size: [6])
MSI (s) (A4:B8) [12:00:02:111]: Executing op: SetTargetFolder(Folder=C:\Program Files\Hoplark\)
MSI (s) (A4:B8) [12:00:02:112]: Executing op: FileCopy(SourceName=Hoplark.exe,SourceCabKey=HoplarkExe,DestName=Hoplark.exe,Attributes=512,FileSize=15346176,PerTick=65536,,VerifyMedia=1,,,,,CheckCRC=0,,,InstallMode=58982400,HashOptions=0,HashPart1=617409537,HashPart2=-2119369917,HashPart3=-770509035,HashPart4=-201103104,,)
MSI (s) (A4:B8) [12:00:02:500]: Executing op: ActionStart(Name=InstallServices,Description=Installing new services,Template=Service: [2])
MSI (s) (A4:B8) [12:00:02:501]: Executing op: ServiceInstall(Name=Hoplark,DisplayName=Hoplark,ImagePath="C:\Program Files\Hoplark\Hoplark.exe" --service,ServiceType=16,StartType=2,ErrorControl=32769,,,StartName=LocalSystem,,,)
MSI (s) (A4:B8) [12:00:02:600]: Executing op: ActionStart(Name=StartServices,Description=Starting services,Template=Service: [1])
MSI (s) (A4:B8) [12:00:02:601]: Executing op: ServiceControl(,Name=Hoplark,Action=1,Wait=1,)
MSI (s) (A4:B8) [12:00:03:000]: Executing op: ActionStart(Name=RegisterProduct,Description=Registering product,Template=[1])
MSI (s) (A4:B8) [12:00:03:001]: Executing op: ChangeMedia(,MediaPrompt=Please insert the disk: ,MediaCabinet=#Hoplark.cab,BytesPerTick=0,CopierType=1)
MSI (s) (A4:B8) [12:00:03:100]: Executing op: ActionStart(Name=PublishProduct,Description=Publishing product information,)
MSI (s) (A4:B8) [12:00:03:200]: Executing op: End(Checksum=0,ProgressTotalHDWord=0,ProgressTotalLDWord=15346176)
Action ended 12:00:03: InstallFinalize. Return value 1.
=== Logging stopped: 6/2/2025  12:00:03 ===
MSI (c) (1C:20) [12:00:03:500]: Product: Hoplark -- Installation completed successfully.
)";

using hoplark::base_testing::bytes_of;

// UTF-16 little-endian with a byte-order mark, as msiexec writes /l*v logs.
std::vector<std::uint8_t> utf16_file(std::string_view text) {
  // 0xFF 0xFE is the little-endian byte-order mark. Bytes without it are read as UTF-8, as the
  // other tests show.
  std::vector<std::uint8_t> out = {0xFF, 0xFE};
  for (char16_t unit : utf16_from_utf8(text)) {
    // Each UTF-16 unit goes out low byte first, so 'h' (0x0068) becomes 0x68 0x00 and the
    // surrogate 0xD83D becomes 0x3D 0xD8.
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return out;
}

// The log as far as it had been written when `marker` appeared (exclusive).
std::string_view log_up_to(std::string_view marker) {
  std::size_t at = kUpdateLog.find(marker);
  // A marker missing from the log fails the test but goes on. find then gives npos, and substr(0,
  // npos) returns the whole log.
  EXPECT_NE(at, std::string_view::npos) << marker;
  // The cut is exclusive, so a milestone named in the marker itself does not yet count.
  return kUpdateLog.substr(0, at);
}

// Removal counts from the first mention of RemoveExistingProducts. Cutting before its "Action
// start" line already gives RemovingOld because the "Doing action" line precedes it. Copying
// counts only from the script's first "Executing op: FileCopy(" line, so the immediate actions'
// names never move the phase.
TEST(LogPhaseTest, FollowsTheScriptAsTheLogGrows) {
  struct Case {
    std::string_view written_before;
    InstallPhase phase;
  };
  const Case cases[] = {
      {"MSI (c) (1C:20) [12:00:00:101]", InstallPhase::Preparing},
      {"Doing action: RemoveExistingProducts", InstallPhase::Preparing},
      {"Action start 12:00:01: RemoveExistingProducts.", InstallPhase::RemovingOld},
      {"Action start 12:00:02: InstallFiles.", InstallPhase::RemovingOld},
      // The immediate actions name StartServices and RegisterProduct long
      // before the script copies anything: they do not count.
      {"Action start 12:00:02: InstallFinalize.", InstallPhase::RemovingOld},
      {"Executing op: FileCopy(", InstallPhase::RemovingOld},
      {"Executing op: ActionStart(Name=InstallServices", InstallPhase::CopyingFiles},
      {"Executing op: ServiceControl(", InstallPhase::StartingService},
      {"Executing op: ChangeMedia(", InstallPhase::Registering},
  };
  for (const auto& c : cases) {
    auto text = log_up_to(c.written_before);
    EXPECT_EQ(log_phase(text), c.phase) << c.written_before;
    // The file as msiexec writes it, UTF-16 with a mark, must yield the same phase as the plain
    // text.
    EXPECT_EQ(log_phase(decode_log(utf16_file(text))), c.phase) << c.written_before;
  }
  // The whole log ends on Registering, and the PublishProduct step after RegisterProduct leaves it
  // there.
  EXPECT_EQ(log_phase(kUpdateLog), InstallPhase::Registering);
}

TEST(LogPhaseTest, ReadsUtf16WithByteOrderMarkAndUtf8) {
  // Both encodings of the same text must decode to the identical UTF-8 string, byte for byte.
  EXPECT_EQ(decode_log(utf16_file(kUpdateLog)), kUpdateLog);
  EXPECT_EQ(decode_log(bytes_of(kUpdateLog)), kUpdateLog);
  EXPECT_EQ(log_phase(decode_log(utf16_file(kUpdateLog))), InstallPhase::Registering);
  EXPECT_EQ(log_phase(decode_log(bytes_of(kUpdateLog))), InstallPhase::Registering);

  // An ANSI log: the Latin-1 letter does not decode, the milestones still do.
  std::size_t umlaut = kUpdateLog.find("\xc3\xab");
  // The folder letter's two UTF-8 bytes are swapped for its single Latin-1 byte 0xEB, which is not
  // valid UTF-8.
  std::string ansi = std::string(kUpdateLog.substr(0, umlaut)) + "\xeb" + std::string(kUpdateLog.substr(umlaut + 2));
  // With no byte-order mark the bytes are read as UTF-8. The stray byte becomes U+FFFD (EF BF BD)
  // just before the backslash, and the rest survives.
  EXPECT_NE(decode_log(bytes_of(ansi)).find("Zo\xef\xbf\xbd\\"), std::string::npos);
  EXPECT_EQ(log_phase(decode_log(bytes_of(ansi))), InstallPhase::Registering);
}

TEST(LogPhaseTest, DecodesDamagedText) {
  // An odd last byte (a write cut in half) is dropped; an unpaired surrogate
  // becomes U+FFFD.
  EXPECT_EQ(decode_log(std::vector<std::uint8_t>{0xFF, 0xFE, 'h', 0, 'i', 0, 'x'}), "hi");
  // 0xD800 is a high surrogate followed by 'a' rather than a low one, so it yields one replacement
  // character and 'a' is kept.
  EXPECT_EQ(decode_log(std::vector<std::uint8_t>{0xFF, 0xFE, 0x00, 0xD8, 'a', 0}),
            "\xef\xbf\xbd"
            "a");
  // A proper pair, 0xD83D then 0xDE00, combines into the single code point U+1F600, written as
  // four UTF-8 bytes.
  EXPECT_EQ(decode_log(std::vector<std::uint8_t>{0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), "\xf0\x9f\x98\x80");
  EXPECT_EQ(decode_log(std::vector<std::uint8_t>{0xFF, 0xFE}), "");
  // A lone 0xFF is too short to be the mark, so it is read as UTF-8, where it is invalid and
  // becomes one replacement character.
  EXPECT_EQ(decode_log(std::vector<std::uint8_t>{0xFF}), "\xef\xbf\xbd");
  EXPECT_EQ(decode_log(std::vector<std::uint8_t>{}), "");
  // 0xC3 opens a two-byte sequence that the text ends inside, so the cut sequence is replaced.
  EXPECT_EQ(decode_log(bytes_of("a\xc3")), "a\xef\xbf\xbd");
}

// Once RemoveExistingProducts is found, the FileCopy search starts after it, so a copy line
// written before the removal no longer counts and the phase stays RemovingOld. With no removal,
// the copy search starts at the top.
TEST(LogPhaseTest, MilestonesCountOnlyInOrder) {
  struct Case {
    std::string_view text;
    InstallPhase phase;
  };
  // Matching is case-sensitive and needs the whole pattern. The near misses show this: FileCopy
  // without its parenthesis, or an ActionStart lacking "Executing op: " and naming StartService,
  // finds nothing.
  const Case cases[] = {
      {"", InstallPhase::Preparing},
      // A first installation may never mention the removal of an old product.
      {"Executing op: FileCopy(SourceName=Hoplark.exe", InstallPhase::CopyingFiles},
      {"Executing op: FileCopy(\nExecuting op: ActionStart(Name=StartServices,", InstallPhase::StartingService},
      {"Executing op: FileCopy(\nExecuting op: ActionStart(Name=StartServices,\n"
       "Executing op: ActionStart(Name=PublishProduct,",
       InstallPhase::Registering},
      {"Executing op: FileCopy(\nExecuting op: ActionStart(Name=StartServices,\n"
       "Executing op: ActionStart(Name=RegisterProduct,",
       InstallPhase::Registering},
      // Later milestones written before an earlier one do not count.
      {"Executing op: ActionStart(Name=StartServices,\nExecuting op: FileCopy(", InstallPhase::CopyingFiles},
      {"Executing op: ActionStart(Name=RegisterProduct,\nExecuting op: FileCopy(\n"
       "Executing op: ActionStart(Name=StartServices,",
       InstallPhase::StartingService},
      {"Executing op: FileCopy(\nRemoveExistingProducts", InstallPhase::RemovingOld},
      {"RemoveExistingProducts\nExecuting op: FileCopy(", InstallPhase::CopyingFiles},
      // Near misses.
      {"Executing op: FileCopy", InstallPhase::Preparing},
      {"executing op: filecopy(", InstallPhase::Preparing},
      {"Executing op: FileCopy(\nActionStart(Name=StartService,", InstallPhase::CopyingFiles},
  };
  // The case's text is streamed on failure, naming which snippet gave the wrong phase.
  for (const auto& c : cases) EXPECT_EQ(log_phase(c.text), c.phase) << c.text;
}

TEST(LogPhaseTest, FindFromCountsFromTheCursor) {
  // find_from returns the match's distance from the cursor, not from the start. From cursor 1, the
  // second "abc" at 3 gives 2.
  EXPECT_EQ(find_from("abcabc", 0, "abc"), 0u);
  EXPECT_EQ(find_from("abcabc", 1, "abc"), 2u);
  EXPECT_EQ(find_from("abcabc", 4, "abc"), std::nullopt);
  // An empty needle matches at the cursor, even when the cursor sits at the end.
  EXPECT_EQ(find_from("abc", 3, ""), 0u);
  // A cursor past the end finds nothing, even for a needle present earlier.
  EXPECT_EQ(find_from("abc", 4, "a"), std::nullopt);
}

}  // namespace
}  // namespace hoplark::setup
