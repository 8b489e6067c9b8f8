// The crash checks' reading of Error Reporting's Application Error event, on
// each form Windows writes it in: Windows 10 and Server 2022 write the
// classic event, whose values are unnamed and stand by position; Windows 11
// writes it through a newer provider that names each value.
#include "host_testing/application_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace hoplark::host::host_testing {

// gtest finds this overload by argument-dependent lookup and uses it to print a FaultReport when
// an EXPECT_EQ below fails. All three fields are printed in hex so they can be set beside the hex
// text of the event, e.g. fault 0xc0000374 next to `<Data>c0000374</Data>`.
void PrintTo(const FaultReport& report, std::ostream* out) {
  *out << std::hex << "{fault 0x" << report.fault_code << ", process 0x" << report.process_id << " created 0x"
       << report.process_created << "}";
}

namespace {

// A heap corruption in ntdll.dll on Windows 10 2004 (build 19041), as the
// event log API renders the event's XML.
constexpr std::string_view kWindows10 =
    "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
    "<Provider Name='Application Error'/><EventID Qualifiers='0'>1000</EventID><Version>0</Version>"
    "<Level>2</Level><Task>100</Task><Opcode>0</Opcode><Keywords>0x80000000000000</Keywords>"
    "<TimeCreated SystemTime='2019-08-31T09:14:03.5169421Z'/><EventRecordID>48213</EventRecordID>"
    "<Correlation/><Execution ProcessID='0' ThreadID='0'/><Channel>Application</Channel>"
    "<Computer>DESKTOP-K7Q2M4R</Computer><Security/></System><EventData>"
    "<Data>hoplark_crash_probe.exe</Data>"
    "<Data>0.0.0.0</Data>"
    "<Data>5d6a2f10</Data>"
    "<Data>ntdll.dll</Data>"
    "<Data>10.0.19041.1023</Data>"
    "<Data>b1d2c3e4</Data>"
    "<Data>c0000374</Data>"
    "<Data>00000000000f92e9</Data>"
    "<Data>20c8</Data>"
    "<Data>01d55fe566b769b2</Data>"
    "<Data>C:\\HoplarkCheck\\hoplark_crash_probe.exe</Data>"
    "<Data>C:\\Windows\\SYSTEM32\\ntdll.dll</Data>"
    "<Data>3e0b9f57-5c1d-4a8e-9d62-7f4b21a0c8d3</Data>"
    "<Data></Data>"
    "<Data></Data>"
    "</EventData></Event>";

// An access violation in the probe on Windows 11 23H2, as the event log API
// renders the event's XML.
constexpr std::string_view kWindows11 =
    "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
    "<Provider Name='Application Error' Guid='{a0e9b465-b939-57d7-b27d-95d8e925ff57}'/>"
    "<EventID>1000</EventID><Version>0</Version><Level>2</Level><Task>100</Task><Opcode>0</Opcode>"
    "<Keywords>0x8000000000000000</Keywords><TimeCreated SystemTime='2024-03-05T14:22:10.4417068Z'/>"
    "<EventRecordID>91827</EventRecordID><Correlation/><Execution ProcessID='11280' ThreadID='7744'/>"
    "<Channel>Application</Channel><Computer>DESKTOP-5HN3QTA</Computer>"
    "<Security UserID='S-1-5-21-3623811015-3361044348-30300820-1013'/></System><EventData>"
    "<Data Name='AppName'>hoplark_crash_probe.exe</Data>"
    "<Data Name='AppVersion'>0.0.0.0</Data>"
    "<Data Name='AppTimeStamp'>65e72a10</Data>"
    "<Data Name='ModuleName'>hoplark_crash_probe.exe</Data>"
    "<Data Name='ModuleVersion'>0.0.0.0</Data>"
    "<Data Name='ModuleTimeStamp'>65e72a10</Data>"
    "<Data Name='ExceptionCode'>c0000005</Data>"
    "<Data Name='FaultingOffset'>0x0000000000001a2b</Data>"
    "<Data Name='ProcessId'>0x2c34</Data>"
    "<Data Name='ProcessCreationTime'>0x1da6f0c3e5d1a7b</Data>"
    "<Data Name='AppPath'>C:\\HoplarkCheck\\hoplark_crash_probe.exe</Data>"
    "<Data Name='ModulePath'>C:\\HoplarkCheck\\hoplark_crash_probe.exe</Data>"
    "<Data Name='IntegratorReportId'>8c41f0d2-6a7e-4b39-a1d5-2e9f03b7c614</Data>"
    "<Data Name='PackageFullName'></Data>"
    "<Data Name='PackageRelativeAppId'></Data>"
    "</EventData></Event>";

// The event up to `marker`, its items after that left out.
std::string cut_at(std::string_view xml, std::string_view marker) {
  // A marker missing from the event fails the case here and names the marker, instead of passing
  // unnoticed.
  const auto at = xml.find(marker);
  EXPECT_NE(at, std::string_view::npos) << marker;
  // The closing tags are put back so the cut event is still whole XML. Cutting kWindows10 at its
  // creation time leaves nine unnamed values: the name through the process id 20c8, but no tenth.
  return std::string(xml.substr(0, at)) + "</EventData></Event>";
}

// Only the first occurrence of `from` is replaced. If `from` is missing, the expectation fails and
// the event comes back unchanged, so the case then runs on the untouched text.
std::string replaced(std::string_view xml, std::string_view from, std::string_view to) {
  std::string text(xml);
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Each case pairs an event's XML with the FaultReport that fault_report_of is expected to give:
// the exception code, the process id and the process creation time. nullopt means the event is
// expected to be refused. The Windows 10 values are bare hex (20c8), while the Windows 11 ones
// carry 0x (0x2c34), and both are expected to read as numbers.
TEST(ApplicationErrorTest, EachFormOfTheEventNamesTheFaultAndItsProcess) {
  struct Case {
    const char* what;
    std::string xml;
    std::optional<FaultReport> report;
  };
  // The third case takes ProcessId out and puts it back before AppName, so reading by position
  // would pick the wrong values. The fifth only changes the case of one letter (ProcessID), and
  // the event is then expected to be refused rather than read by position. The sixth adds a
  // trailing h, so the value is expected to be refused and not read in part.
  const Case cases[] = {
      {"Windows 10's classic event, its values by position", std::string(kWindows10),
       FaultReport{0xc0000374, 0x20c8, 0x01d55fe566b769b2}},
      {"Windows 11's event, its values by name", std::string(kWindows11),
       FaultReport{0xc0000005, 0x2c34, 0x1da6f0c3e5d1a7b}},
      {"named values read by their names wherever they stand",
       replaced(replaced(kWindows11, "<Data Name='ProcessId'>0x2c34</Data>", ""), "<Data Name='AppName'>",
                "<Data Name='ProcessId'>0x2c34</Data><Data Name='AppName'>"),
       FaultReport{0xc0000005, 0x2c34, 0x1da6f0c3e5d1a7b}},
      {"a classic event that ends before the creation time", cut_at(kWindows10, "<Data>01d55fe566b769b2</Data>"),
       std::nullopt},
      {"a named event without a value named ProcessId: never read by position",
       replaced(kWindows11, "<Data Name='ProcessId'>", "<Data Name='ProcessID'>"), std::nullopt},
      {"a value that is no number", replaced(kWindows10, "<Data>20c8</Data>", "<Data>20c8h</Data>"), std::nullopt},
  };
  // The XML alone would not tell the cases apart in a failure message, so SCOPED_TRACE adds each
  // case's description to any failure in its turn of the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fault_report_of(c.xml), c.report);
  }
}

}  // namespace
}  // namespace hoplark::host::host_testing
