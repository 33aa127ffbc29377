// Error ids, the module-name and error-text tables, the error classes and the throwing helpers.

#include "LogCapture.h"
#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

namespace Ovrel {
namespace Universal {
namespace {

// Follows an error from its packed id to the line in the log. An id holds the module in its upper
// 16 bits and the code in the lower 16, and the tables turn these into a module name and a text.
// FormatErrorText joins both with an optional lead and extra text, and the throwing helpers log
// that line before they throw. Text copies library strings into std::wstring so that comparisons
// go by content, not by pointer.
std::wstring Text(const STR_NoThrow<wchar_t>& s) {
  return s.CStr();
}

TEST(ErrorTableTest, RowsAreGroupedByModuleWithTheirCounts) {
  std::vector<std::pair<u32, unsigned>> groups; // module, rows, in table order
  // Used twice: to detect duplicate ids during the walk and to look up the sample ids at the end.
  std::set<ModuleErrorId> ids;
  unsigned rows = 0;
  // The table ends with a row whose id is 0, so 0 can't be used for a real error.
  for (const ModuleErrorTextRow* row = ModuleErrorTextTable; row->id != 0; ++row, ++rows) {
    // ASSERT leaves the test on a null text, since the next line reads through the pointer.
    ASSERT_NE(nullptr, row->text);
    EXPECT_NE(L'\0', row->text[0]);
    EXPECT_TRUE(ids.insert(row->id).second) << std::hex << row->id;
    const u32 module = row->id >> 16;
    // A new group starts whenever the module differs from the previous row's. A module whose rows
    // were split by another module would therefore appear twice and fail the comparison, even with
    // the right total.
    if (groups.empty() || groups.back().first != module)
      groups.emplace_back(module, 0);
    ++groups.back().second;
  }
  EXPECT_EQ(kModuleErrorTextRowCount, rows);
  // The order is that of the table, with 304 ahead of 301. The counts add up to 181 rows, so a new
  // row means changing its group here.
  const std::vector<std::pair<u32, unsigned>> expected = {
      {101, 27}, {103, 1}, {200, 8}, {300, 10}, {304, 11}, {301, 31}, {302, 82}, {303, 11}};
  EXPECT_EQ(expected, groups);
  // A sample of the legacy ids.
  for (ModuleErrorId id : {0x00C803E8u, 0x00C807DBu, 0x012D0064u, 0x012EB04Fu, 0x012EB06Fu, 0x012FFFF8u, 0x01300001u})
    EXPECT_EQ(1u, ids.count(id)) << std::hex << id;
}

TEST(ErrorTableTest, GeneralTexts) {
  // The ids written in hex split into module and code: 0x00670065 is 103#101, 0x015E000F is 350#15
  // and 0x00650008 is 101#8. An id without a row gives the fallback text, not a null string.
  const std::map<ModuleErrorId, const wchar_t*> texts = {
      {kGeneralError_InvalidParameter, L"The parameter is incorrect or not supported."},
      {kGeneralError_InvalidSyntax, L"The syntax is incorrect."},
      {kGeneralError_NotImplemented, L"The functionality is not implemented."},
      {kGeneralError_NotInitialized, L"The resource is not initialized."},
      {kGeneralError_AlreadyOpen, L"The resource is already opened."},
      {kGeneralError_AccessDeniedRead, L"Access is denied. The value or resource cannot be retrieved or read from."},
      {kGeneralError_NotConnected, L"The resource is not connected."},
      {kGeneralError_OutOfMemory, L"Not enough memory is available."},
      {kGeneralError_UnexpectedException, L"An unexpected exception occurred."},
      {kGeneralError_NotFound, L"The name, item, or resource is not found."},
      {kGeneralError_Timeout, L"The request did not complete within the specified timeout period."},
      {0x00670065, L"A thread failed to start in the requested time."},
      // No rows: the protocol's own ids, id 0, a code between the general groups, an unknown module.
      {0x015E000F, L"Unknown error"},
      {0x015E001D, L"Unknown error"},
      {0, L"Unknown error"},
      {0x00650008, L"Unknown error"},
      {0x03E70001, L"Unknown error"},
  };
  for (const auto& entry : texts) {
    // The direct lookup and the error object must agree, including on the fallback.
    EXPECT_EQ(entry.second, Text(LookupModuleErrorText(entry.first))) << std::hex << entry.first;
    EXPECT_EQ(entry.second, Text(ModuleError(entry.first).GetText(false))) << std::hex << entry.first;
  }
}

TEST(ErrorTableTest, ModuleNames) {
  // The last three entries have no row of their own and get the fallback name. The nine names
  // before them account for all nine rows counted below.
  const std::map<u32, const wchar_t*> names = {
      {kErrorModule_General, L"General error"},
      {kErrorModule_UniversalLibrary, L"Universal library error"},
      {kErrorModule_PlatformLibrary, L"Platform library error"},
      {kErrorModule_Snapforge, L"Snapforge error"},
      {kErrorModule_CorvaneCamera, L"Corvane camera error"},
      {kErrorModule_CorvaneCameraDriver, L"Corvane camera driver error"},
      {kErrorModule_CorvaneDownloadCommand, L"Corvane camera download command error"},
      {kErrorModule_CorvaneStreamingCommand, L"Corvane camera streaming command error"},
      {kErrorModule_CorvaneFirewire, L"Corvane camera firewire error"},
      {kErrorModule_Vyx, L"Module error"},
      {0, L"Module error"},
      {999, L"Module error"},
  };
  for (const auto& entry : names)
    EXPECT_EQ(entry.second, Text(ModuleError(MakeModuleErrorId(entry.first, 1)).GetSourceName())) << entry.first;
  unsigned rows = 0;
  // Module 0 ends this table, which is why an error of module 0 can only have the fallback name.
  for (const ModuleNameRow* row = ModuleNameTable; row->module != 0; ++row)
    ++rows;
  EXPECT_EQ(9u, rows);
}

TEST(ModuleErrorTest, IdParts) {
  // 0x015E is 350 and 0x001D is 29. Without an extra text argument the extra text is null, not
  // empty.
  const ModuleError protocol(0x015E001D);
  EXPECT_EQ(350u, protocol.GetSource());
  EXPECT_EQ(29u, protocol.GetCode());
  EXPECT_EQ(0x015E001Du, protocol.GetModuleErrorId());
  EXPECT_TRUE(protocol.GetExtraText().IsNull());

  // A default error has id 0, yet its name and text are still usable strings.
  const ModuleError none;
  EXPECT_EQ(0u, none.GetSource());
  EXPECT_EQ(0u, none.GetCode());
  EXPECT_EQ(L"Module error", Text(none.GetSourceName()));
  EXPECT_EQ(L"Unknown error", Text(none.GetText(true)));
  // 101 is 0x65 and goes into the upper half, 203 is 0xCB and goes into the lower half.
  EXPECT_EQ(0x006500CBu, MakeModuleErrorId(101, 203));
}

TEST(FormatErrorTextTest, Examples) {
  struct Case {
    const char* name;
    ModuleError error;
    const wchar_t* lead;
    const wchar_t* expected;
  };
  // The full layout is lead, id, module name, text, extra text. Lead and extra text bring their
  // own " - " separator, and it disappears with them, whether they are null or empty.
  const Case cases[] = {
      {"plain", ModuleError(kGeneralError_Timeout), nullptr,
       L"(101#207) General error: The request did not complete within the specified timeout period."},
      {"lead and extra", ModuleError(kGeneralError_Timeout, L"E"), L"L",
       L"L - (101#207) General error: The request did not complete within the specified timeout period. - E"},
      {"empty lead and extra", ModuleError(kGeneralError_Timeout, L""), L"",
       L"(101#207) General error: The request did not complete within the specified timeout period."},
      {"extra text", ModuleError(kGeneralError_NotInitialized, L"Vyx channel 2.1 not initialized."), nullptr,
       L"(101#105) General error: The resource is not initialized. - Vyx channel 2.1 not initialized."},
      {"protocol id", ModuleError(0x015E001D), nullptr, L"(350#29) Module error: Unknown error"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, Text(FormatErrorText(c.error, c.lead))) << c.name;
}

TEST(StandardErrorTest, CodesAndTexts) {
  // The constructor without arguments takes its code from errno, so no call that could change
  // errno may come between these two lines.
  errno = ENOENT;
  const StandardError current;
  EXPECT_EQ(static_cast<unsigned>(ENOENT), current.GetCode());
  EXPECT_EQ(2u, current.GetSource());
  EXPECT_EQ(L"Standard error", Text(current.GetSourceName()));
  // The wording of strerror depends on the platform, so the expected text is built from the same
  // call and read as UTF-8.
  const std::wstring expectedText = ToWideString(std::strerror(ENOENT), kTextEncoding_Utf8).CStr();
  EXPECT_EQ(expectedText, Text(current.GetText(false)));

  // An explicit number is used as given, and the second argument becomes the extra text.
  const StandardError given(EACCES, L"opening the log");
  EXPECT_EQ(static_cast<unsigned>(EACCES), given.GetCode());
  EXPECT_EQ(L"opening the log", Text(given.GetExtraText()));
}

TEST(StdExceptionErrorTest, CarriesTheTextOfWhat) {
  // The logic_error is a temporary that is gone after this statement, so the error must keep its
  // own copy of the text.
  const StdExceptionError error(std::logic_error("plain text"), L"extra");
  EXPECT_EQ(3u, error.GetSource());
  EXPECT_EQ(0u, error.GetCode());
  EXPECT_EQ(L"Standard exception", Text(error.GetSourceName()));
  EXPECT_EQ(L"plain text", Text(error.GetText(false)));
  // A copy has to carry both texts along, since throwing an error by value may copy it.
  const StdExceptionError copy(error);
  EXPECT_EQ(L"plain text", Text(copy.GetText(false)));
  EXPECT_EQ(L"extra", Text(copy.GetExtraText()));
}

TEST(ThrowErrorTest, LogsAnErrorLineAndThrowsACopy) {
  LogCapture capture;
  const ModuleError error(kGeneralError_NotOpen, L"Vyx channel 1.2 not open.");
  try {
    ThrowError(error);
    // Reached only if nothing was thrown. FAIL then records the failure and leaves the test.
    FAIL() << "not thrown";
  } catch (const ModuleError& thrown) {
    // Catching as ModuleError shows that the thrown object keeps its concrete type and is not cut
    // down to UniversalError.
    EXPECT_EQ(kGeneralError_NotOpen, thrown.GetModuleErrorId());
    EXPECT_EQ(L"Vyx channel 1.2 not open.", Text(thrown.GetExtraText()));
  }
  EXPECT_EQ(1u, capture.Count(L"| Error: (101#107) General error: The resource is not open. - Vyx channel 1.2 "
                              L"not open.\n"))
      << capture.Dump();

  try {
    // The format and its arguments make the lead: "reading %hs %u" with "record" and 7 becomes
    // "reading record 7". This error has no extra text, so the line ends after the error's own
    // text.
    ThrowError(ModuleError(kGeneralError_InvalidData), L"reading %hs %u", "record", 7u);
    FAIL() << "not thrown";
  } catch (const UniversalError& thrown) {
    EXPECT_EQ(101u, thrown.GetSource());
    EXPECT_EQ(3u, thrown.GetCode());
  }
  EXPECT_EQ(1u, capture.Count(L"| Error: reading record 7 - (101#3) General error: The data is invalid.\n"));

  try {
    // An empty format adds no lead, so the line starts directly with the id.
    ThrowError(StandardError(EPIPE, nullptr), L"");
    FAIL() << "not thrown";
  } catch (const StandardError& thrown) {
    EXPECT_EQ(EPIPE, thrown.GetErrorNumber());
  }
  // Only the start of the line is compared, because the rest is the system's wording. The 32 is
  // the value of EPIPE.
  EXPECT_EQ(1u, capture.Count(L"| Error: (2#32) Standard error: "));
  // One line for each of the three throws: the capture collects over the whole test.
  EXPECT_EQ(3u, capture.CountType(kLogMsgType_Error));
}

TEST(ThrowInternalErrorTest, ReportsWithTheSiteAndThrows) {
  LogCapture capture;
  unsigned line = 0;
  try {
    // Stores the line number of the macro call, so the two statements must stay on adjacent lines.
    line = __LINE__ + 1;
    OVREL_THROW_INTERNAL_ERROR(ModuleError(kGeneralError_InvalidParameter, L"Invalid USB pipe ID."), nullptr);
  } catch (const ModuleError& thrown) {
    EXPECT_EQ(kGeneralError_InvalidParameter, thrown.GetModuleErrorId());
  }
  // The site follows the error text at the end of the line. It contains this file's path, so
  // moving or renaming the file changes the expected text.
  const std::wstring site = L" [ File=\"...\\tests/universal/ErrorTest.cpp\" Line=" + std::to_wstring(line) + L" ]\n";
  EXPECT_EQ(1u, capture.Count(L"| Internal Error: (101#1) General error: The parameter is incorrect or not "
                              L"supported. - Invalid USB pipe ID." + site))
      << capture.Dump();

  // A caught standard exception, with a formatted message.
  try {
    // The macro throws from inside a handler, and a try block doesn't catch what its own handlers
    // throw. The outer try is there to receive it.
    try {
      throw std::out_of_range("index 9");
    } catch (const std::exception& e) {
      line = __LINE__ + 1;
      // The wide argument ends in a space, so the lead reads "Vyx ch4 buffer not present in pool."
      OVREL_THROW_INTERNAL_ERROR(StdExceptionError(e), L"%lsbuffer not present in pool.", L"Vyx ch4 ");
    }
  } catch (const StdExceptionError& thrown) {
    // The text of the original exception survives in the error that replaced it.
    EXPECT_EQ(L"index 9", Text(thrown.GetText(false)));
  }
  EXPECT_EQ(1u, capture.Count(L"| Internal Error: Vyx ch4 buffer not present in pool. - (3#0) Standard exception: "
                              L"index 9 [ File=\"...\\tests/universal/ErrorTest.cpp\" Line=" +
                              std::to_wstring(line) + L" ]\n"))
      << capture.Dump();
  EXPECT_EQ(2u, capture.CountType(kLogMsgType_InternalError));
}

TEST(ThrowInternalErrorTest, ReportWithoutThrow) {
  LogCapture capture;
  // Logs the same kind of line as the throwing macro, but control continues with the next
  // statement. The check stops after the file name, so no line number has to be tracked.
  OVREL_REPORT_INTERNAL_ERROR(ModuleError(kGeneralError_UnexpectedException), L"Ignoring error from std::new.");
  EXPECT_EQ(1u, capture.Count(L"| Internal Error: Ignoring error from std::new. - (101#203) General error: An "
                              L"unexpected exception occurred. [ File=\"...\\tests/universal/ErrorTest.cpp\""));
}

} // namespace
} // namespace Universal
} // namespace Ovrel
