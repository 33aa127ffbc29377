// Error objects, the module-name and error-text tables, and the log-and-throw helpers.

#include "OvrelUniversalError.h"

#include "OvrelPlatformGeneral.h"
#include "OvrelUniversalLogMsg.h"

#include <cerrno>
#include <exception>

namespace Ovrel {
namespace Universal {

// Turns failures of three kinds (errno codes, caught std::exception objects and packed module ids)
// into error objects that can be printed and thrown in one way. Each object answers for its source
// number, source name, code and text, and FormatErrorText joins those answers with a lead and the
// extra text into one line. ThrowError formats the caller's message, logs the line and then throws
// a copy of the error, while ReportInternalError logs and returns. The two tables are read from
// the top until a row with number 0, so that row has to stay last.
const ModuleNameRow ModuleNameTable[] = {
    {kErrorModule_General, L"General error"},
    {kErrorModule_UniversalLibrary, L"Universal library error"},
    {kErrorModule_PlatformLibrary, L"Platform library error"},
    {kErrorModule_Snapforge, L"Snapforge error"},
    {kErrorModule_CorvaneCamera, L"Corvane camera error"},
    {kErrorModule_CorvaneCameraDriver, L"Corvane camera driver error"},
    {kErrorModule_CorvaneDownloadCommand, L"Corvane camera download command error"},
    {kErrorModule_CorvaneStreamingCommand, L"Corvane camera streaming command error"},
    {kErrorModule_CorvaneFirewire, L"Corvane camera firewire error"},
    {0, nullptr}};

// Modules 200 and 300 to 304 belong to legacy camera families that this system never raises;
// their rows keep the ids known and give each a short status text.
const ModuleErrorTextRow ModuleErrorTextTable[] = {
    {kGeneralError_InvalidParameter, L"The parameter is incorrect or not supported."},
    {kGeneralError_InvalidDataType, L"The data type is incorrect or not supported."},
    {kGeneralError_InvalidData, L"The data is invalid."},
    {kGeneralError_OutOfRange, L"The value is out of range."},
    {kGeneralError_InvalidSize, L"The size or length is incorrect."},
    {kGeneralError_InvalidIndex, L"The index or identifier is incorrect."},
    {kGeneralError_InvalidSyntax, L"The syntax is incorrect."},
    {kGeneralError_NotImplemented, L"The functionality is not implemented."},
    {kGeneralError_InvalidRequest, L"The request is invalid."},
    {kGeneralError_InvalidState, L"The current state is incorrect."},
    {kGeneralError_NotSupported, L"The resource or request is not supported."},
    {kGeneralError_NotAvailable, L"The resource or request is currently not available."},
    {kGeneralError_NotInitialized, L"The resource is not initialized."},
    {kGeneralError_AlreadyInitialized, L"The resource is already initialized."},
    {kGeneralError_NotOpen, L"The resource is not open."},
    {kGeneralError_AlreadyOpen, L"The resource is already opened."},
    {kGeneralError_AccessDenied, L"Access is denied. The resource or request is not available."},
    {kGeneralError_AccessDeniedWrite, L"Access is denied. The value or resource cannot be set or written to."},
    {kGeneralError_AccessDeniedRead, L"Access is denied. The value or resource cannot be retrieved or read from."},
    {kGeneralError_NotConnected, L"The resource is not connected."},
    {kGeneralError_OutOfMemory, L"Not enough memory is available."},
    {kGeneralError_UnexpectedError, L"An unexpected error occurred."},
    {kGeneralError_UnexpectedException, L"An unexpected exception occurred."},
    {kGeneralError_UnexpectedResult, L"An unexpected result occurred."},
    {kGeneralError_LimitExceeded, L"A limit is exceeded."},
    {kGeneralError_NotFound, L"The name, item, or resource is not found."},
    {kGeneralError_Timeout, L"The request did not complete within the specified timeout period."},
    {0x00670065, L"A thread failed to start in the requested time."},
    {0x00C803E8, L"Snapforge status 1000."},
    {0x00C803F2, L"Snapforge status 1010."},
    {0x00C803F3, L"Snapforge status 1011."},
    {0x00C803F4, L"Snapforge status 1012."},
    {0x00C803F5, L"Snapforge status 1013."},
    {0x00C803F6, L"Snapforge status 1014."},
    {0x00C807DA, L"Snapforge status 2010."},
    {0x00C807DB, L"Snapforge status 2011."},
    {0x012C0001, L"Corvane camera status 1."},
    {0x012C0002, L"Corvane camera status 2."},
    {0x012C0003, L"Corvane camera status 3."},
    {0x012C0004, L"Corvane camera status 4."},
    {0x012C0005, L"Corvane camera status 5."},
    {0x012C0006, L"Corvane camera status 6."},
    {0x012C0007, L"Corvane camera status 7."},
    {0x012C0008, L"Corvane camera status 8."},
    {0x012C0009, L"Corvane camera status 9."},
    {0x012C000A, L"Corvane camera status 10."},
    {0x01300001, L"Corvane firewire transfer status 1."},
    {0x01300002, L"Corvane firewire transfer status 2."},
    {0x01300003, L"Corvane firewire transfer status 3."},
    {0x01300004, L"Corvane firewire transfer status 4."},
    {0x01300005, L"Corvane firewire transfer status 5."},
    {0x01300006, L"Corvane firewire transfer status 6."},
    {0x01300007, L"Corvane firewire transfer status 7."},
    {0x01300008, L"Corvane firewire transfer status 8."},
    {0x01300009, L"Corvane firewire transfer status 9."},
    {0x0130000A, L"Corvane firewire transfer status 10."},
    {0x0130000B, L"Corvane firewire transfer status 11."},
    {0x012D0000, L"Corvane camera driver status 0."},
    {0x012D0001, L"Corvane camera driver status 1."},
    {0x012D0002, L"Corvane camera driver status 2."},
    {0x012D0003, L"Corvane camera driver status 3."},
    {0x012D0004, L"Corvane camera driver status 4."},
    {0x012D0005, L"Corvane camera driver status 5."},
    {0x012D0006, L"Corvane camera driver status 6."},
    {0x012D0007, L"Corvane camera driver status 7."},
    {0x012D0008, L"Corvane camera driver status 8."},
    {0x012D0009, L"Corvane camera driver status 9."},
    {0x012D000A, L"Corvane camera driver status 10."},
    {0x012D000B, L"Corvane camera driver status 11."},
    {0x012D000C, L"Corvane camera driver status 12."},
    {0x012D000D, L"Corvane camera driver status 13."},
    {0x012D000E, L"Corvane camera driver status 14."},
    {0x012D000F, L"Corvane camera driver status 15."},
    {0x012D0010, L"Corvane camera driver status 16."},
    {0x012D0011, L"Corvane camera driver status 17."},
    {0x012D0012, L"Corvane camera driver status 18."},
    {0x012D0013, L"Corvane camera driver status 19."},
    {0x012D0014, L"Corvane camera driver status 20."},
    {0x012D0015, L"Corvane camera driver status 21."},
    {0x012D0016, L"Corvane camera driver status 22."},
    {0x012D0017, L"Corvane camera driver status 23."},
    {0x012D0018, L"Corvane camera driver status 24."},
    {0x012D0019, L"Corvane camera driver status 25."},
    {0x012D001A, L"Corvane camera driver status 26."},
    {0x012D001B, L"Corvane camera driver status 27."},
    {0x012D001C, L"Corvane camera driver status 28."},
    {0x012D001D, L"Corvane camera driver status 29."},
    {0x012D0064, L"Corvane camera driver status 100."},
    {0x012E0000, L"Corvane download command status 0x0000."},
    {0x012E0001, L"Corvane download command status 0x0001."},
    {0x012EA000, L"Corvane download command status 0xA000."},
    {0x012EA400, L"Corvane download command status 0xA400."},
    {0x012EB000, L"Corvane download command status 0xB000."},
    {0x012EB004, L"Corvane download command status 0xB004."},
    {0x012EB005, L"Corvane download command status 0xB005."},
    {0x012EB006, L"Corvane download command status 0xB006."},
    {0x012EB007, L"Corvane download command status 0xB007."},
    {0x012EB008, L"Corvane download command status 0xB008."},
    {0x012EB009, L"Corvane download command status 0xB009."},
    {0x012EB00A, L"Corvane download command status 0xB00A."},
    {0x012EB00B, L"Corvane download command status 0xB00B."},
    {0x012EB00C, L"Corvane download command status 0xB00C."},
    {0x012EB00D, L"Corvane download command status 0xB00D."},
    {0x012EB00E, L"Corvane download command status 0xB00E."},
    {0x012EB00F, L"Corvane download command status 0xB00F."},
    {0x012EB010, L"Corvane download command status 0xB010."},
    {0x012EB012, L"Corvane download command status 0xB012."},
    {0x012EB015, L"Corvane download command status 0xB015."},
    {0x012EB016, L"Corvane download command status 0xB016."},
    {0x012EB017, L"Corvane download command status 0xB017."},
    {0x012EB018, L"Corvane download command status 0xB018."},
    {0x012EB019, L"Corvane download command status 0xB019."},
    {0x012EB020, L"Corvane download command status 0xB020."},
    {0x012EB022, L"Corvane download command status 0xB022."},
    {0x012EB023, L"Corvane download command status 0xB023."},
    {0x012EB024, L"Corvane download command status 0xB024."},
    {0x012EB025, L"Corvane download command status 0xB025."},
    {0x012EB026, L"Corvane download command status 0xB026."},
    {0x012EB035, L"Corvane download command status 0xB035."},
    {0x012EB036, L"Corvane download command status 0xB036."},
    {0x012EB037, L"Corvane download command status 0xB037."},
    {0x012EB038, L"Corvane download command status 0xB038."},
    {0x012EB039, L"Corvane download command status 0xB039."},
    {0x012EB03A, L"Corvane download command status 0xB03A."},
    {0x012EB03B, L"Corvane download command status 0xB03B."},
    {0x012EB03C, L"Corvane download command status 0xB03C."},
    {0x012EB03D, L"Corvane download command status 0xB03D."},
    {0x012EB03E, L"Corvane download command status 0xB03E."},
    {0x012EB040, L"Corvane download command status 0xB040."},
    {0x012EB041, L"Corvane download command status 0xB041."},
    {0x012EB042, L"Corvane download command status 0xB042."},
    {0x012EB043, L"Corvane download command status 0xB043."},
    {0x012EB044, L"Corvane download command status 0xB044."},
    {0x012EB045, L"Corvane download command status 0xB045."},
    {0x012EB046, L"Corvane download command status 0xB046."},
    {0x012EB047, L"Corvane download command status 0xB047."},
    {0x012EB048, L"Corvane download command status 0xB048."},
    {0x012EB049, L"Corvane download command status 0xB049."},
    {0x012EB04A, L"Corvane download command status 0xB04A."},
    {0x012EB04B, L"Corvane download command status 0xB04B."},
    {0x012EB04C, L"Corvane download command status 0xB04C."},
    {0x012EB04D, L"Corvane download command status 0xB04D."},
    {0x012EB04E, L"Corvane download command status 0xB04E."},
    {0x012EB04F, L"Corvane download command status 0xB04F."},
    {0x012EB050, L"Corvane download command status 0xB050."},
    {0x012EB051, L"Corvane download command status 0xB051."},
    {0x012EB052, L"Corvane download command status 0xB052."},
    {0x012EB053, L"Corvane download command status 0xB053."},
    {0x012EB054, L"Corvane download command status 0xB054."},
    {0x012EB055, L"Corvane download command status 0xB055."},
    {0x012EB056, L"Corvane download command status 0xB056."},
    {0x012EB057, L"Corvane download command status 0xB057."},
    {0x012EB058, L"Corvane download command status 0xB058."},
    {0x012EB059, L"Corvane download command status 0xB059."},
    {0x012EB060, L"Corvane download command status 0xB060."},
    {0x012EB061, L"Corvane download command status 0xB061."},
    {0x012EB062, L"Corvane download command status 0xB062."},
    {0x012EB063, L"Corvane download command status 0xB063."},
    {0x012EB064, L"Corvane download command status 0xB064."},
    {0x012EB065, L"Corvane download command status 0xB065."},
    {0x012EB066, L"Corvane download command status 0xB066."},
    {0x012EB067, L"Corvane download command status 0xB067."},
    {0x012EB068, L"Corvane download command status 0xB068."},
    {0x012EB069, L"Corvane download command status 0xB069."},
    {0x012EB06A, L"Corvane download command status 0xB06A."},
    {0x012EB06B, L"Corvane download command status 0xB06B."},
    {0x012EB06C, L"Corvane download command status 0xB06C."},
    {0x012EB06D, L"Corvane download command status 0xB06D."},
    {0x012EB06E, L"Corvane download command status 0xB06E."},
    {0x012EB06F, L"Corvane download command status 0xB06F."},
    {0x012F0000, L"Corvane streaming command status 0x0000."},
    {0x012F0001, L"Corvane streaming command status 0x0001."},
    {0x012F0008, L"Corvane streaming command status 0x0008."},
    {0x012FFFFF, L"Corvane streaming command status 0xFFFF."},
    {0x012FFFFE, L"Corvane streaming command status 0xFFFE."},
    {0x012FFFFD, L"Corvane streaming command status 0xFFFD."},
    {0x012FFFFC, L"Corvane streaming command status 0xFFFC."},
    {0x012FFFFB, L"Corvane streaming command status 0xFFFB."},
    {0x012FFFFA, L"Corvane streaming command status 0xFFFA."},
    {0x012FFFF9, L"Corvane streaming command status 0xFFF9."},
    {0x012FFFF8, L"Corvane streaming command status 0xFFF8."},
    {0, nullptr}};

// Adding or dropping a row without changing kModuleErrorTextRowCount stops the build. The extra 1
// is the closing {0, nullptr} row, which ends the loop in LookupModuleErrorText. Only the number
// of rows is checked, so a duplicate id would still compile.
static_assert(sizeof(ModuleErrorTextTable) / sizeof(ModuleErrorTextTable[0]) == kModuleErrorTextRowCount + 1,
              "the error-text table has one row per known id and the end row");

// ---- UniversalError ----

UniversalError::UniversalError(const wchar_t* extraText) : m_extraText(extraText)
{
}

UniversalError::~UniversalError() = default;

STR_NoThrow<wchar_t> UniversalError::GetExtraText() const
{
    // Returned by value, so the result does not depend on how long the error object lives.
    // FormatErrorText drops the extra part when this is empty.
    return m_extraText;
}

// ---- StandardError ----

StandardError::StandardError(const wchar_t* extraText) : StandardError(errno, extraText)
{
}

// Takes the code from the caller instead of reading errno. The other constructor delegates here,
// so errno is read before the base class stores the extra text, and work done for that string
// cannot change the code that is kept.
StandardError::StandardError(int code, const wchar_t* extraText) : UniversalError(extraText), m_code(code)
{
}

// The text is looked up on each call from the stored code, not from the current errno, so calls
// that change errno after construction do not affect it. The bool parameter has no effect here.
STR_NoThrow<wchar_t> StandardError::GetText(bool) const
{
    STR_NoThrow<wchar_t> text;
    Platform::GetErrnoText(text, m_code);
    return text;
}

unsigned StandardError::GetSource() const
{
    // Fixed source number, printed before the # sign by FormatErrorText: a StandardError with code
    // 13 shows as (2#13).
    return 2;
}

STR_NoThrow<wchar_t> StandardError::GetSourceName() const
{
    return STR_NoThrow<wchar_t>(L"Standard error");
}

unsigned StandardError::GetCode() const
{
    // The cast wraps a negative code: with a 32-bit unsigned, -1 is reported as 4294967295.
    return static_cast<unsigned>(m_code);
}

// ---- StdExceptionError ----

StdExceptionError::StdExceptionError(const std::exception& exception, const wchar_t* extraText)
    : UniversalError(extraText)
{
    // The pointer from what() is tied to the exception object, which may be gone when the text is
    // wanted, so the constructor turns it into m_text at once and keeps no reference to the
    // exception.
    const char* what = exception.what();
    // A null what() gets a fixed text, so nothing null reaches Format. Otherwise the text is
    // passed as an argument and not as the format, which keeps a percent sign in it from being
    // read as a conversion; %hs marks a narrow string inside the wide format.
    if (what == nullptr)
        m_text = L"Unknown exception";
    else
        m_text = Format(L"%hs", what);
}

STR_NoThrow<wchar_t> StdExceptionError::GetText(bool) const
{
    // The text was fixed at construction; this holds even if the original exception has been
    // destroyed.
    return m_text;
}

unsigned StdExceptionError::GetSource() const
{
    return 3;
}

STR_NoThrow<wchar_t> StdExceptionError::GetSourceName() const
{
    return STR_NoThrow<wchar_t>(L"Standard exception");
}

unsigned StdExceptionError::GetCode() const
{
    // std::exception offers no number, so the code is constant and the printed line starts with
    // (3#0). What went wrong can be told only from the text.
    return 0;
}

// ---- ModuleError ----

ModuleError::ModuleError() : UniversalError(nullptr), m_id(0)
{
}

// The id packs two numbers, the module in the upper 16 bits and the module's own code in the lower
// 16. Nothing is checked here: an id without a table row is accepted and shows up later as
// "Unknown error".
ModuleError::ModuleError(unsigned id, const wchar_t* extraText) : UniversalError(extraText), m_id(id)
{
}

STR_NoThrow<wchar_t> ModuleError::GetText(bool) const
{
    // The text depends on the whole id, because the same low code occurs under several modules:
    // code 1 has one row under 0x012C and another under 0x0130.
    return LookupModuleErrorText(m_id);
}

unsigned ModuleError::GetSource() const
{
    // For id 0x012EB004 the shift leaves 0x012E, which is module 302. The low half, 0xB004, is
    // what GetCode returns.
    return m_id >> 16;
}

STR_NoThrow<wchar_t> ModuleError::GetSourceName() const
{
    const unsigned module = GetSource();
    // The loop stops at module 0 before comparing it, so an error with module 0, such as a
    // default-constructed one, cannot match a row and gets the fallback name.
    for (const ModuleNameRow* row = ModuleNameTable; row->module != 0; ++row) {
        if (row->module == module)
            return STR_NoThrow<wchar_t>(row->name);
    }
    // An unlisted module is not a failure here. Its number still appears in the formatted line
    // through GetSource, so the origin is not lost with the generic name.
    return STR_NoThrow<wchar_t>(L"Module error");
}

unsigned ModuleError::GetCode() const
{
    // The low half is returned as an unsigned value with no sign extension: id 0x012FFFF8 gives
    // 0xFFF8, which prints as 65528.
    return m_id & 0xFFFFu;
}

ModuleErrorId ModuleError::GetModuleErrorId() const
{
    // The packed form, equal to the source shifted left by 16 and combined with the code. Compare
    // this value to tell errors apart, since the code alone repeats between modules.
    return m_id;
}

// ---- Texts ----

STR_NoThrow<wchar_t> LookupModuleErrorText(ModuleErrorId id)
{
    // A plain scan is needed because the rows are not in id order: the 0x0130 rows stand before
    // the 0x012D rows. If an id were listed twice, the first row would win.
    for (const ModuleErrorTextRow* row = ModuleErrorTextTable; row->id != 0; ++row) {
        if (row->id == id)
            return STR_NoThrow<wchar_t>(row->text);
    }
    // Reached for ids without a row and for id 0, since the end row stops the loop before its null
    // text could be used.
    return STR_NoThrow<wchar_t>(L"Unknown error");
}

// Builds the line that both logging and internal reports use. With lead "Load", extra text "retry"
// and a StdExceptionError whose what() is "bad", the result is: Load - (3#0) Standard exception:
// bad - retry. Without lead and extra text it is just: (3#0) Standard exception: bad.
STR_NoThrow<wchar_t> FormatErrorText(const UniversalError& error, const wchar_t* lead)
{
    STR_NoThrow<wchar_t> text;
    // Null and empty leads are treated alike, so callers without a message do not leave a stray
    // dash at the front.
    if (lead != nullptr && *lead != L'\0') {
        text += lead;
        text += L" - ";
    }
    // Source and code are printed as separate numbers. Id 0x00C803E8 therefore appears as
    // (200#1000), which can be turned back into the id by hand.
    text += Format(L"(%u#%u) ", error.GetSource(), error.GetCode());
    text += error.GetSourceName();
    text += L": ";
    text += error.GetText(false);
    // Held in a local so that the virtual getter runs once for both the test and the append.
    const STR_NoThrow<wchar_t> extra = error.GetExtraText();
    if (!extra.IsEmpty()) {
        text += L" - ";
        text += extra;
    }
    return text;
}

// ---- Throwing ----

namespace Detail {
namespace ThrowError {

// The copy is thrown through a virtual call, so the helpers below can work with any ErrorCopy
// without being templates themselves. Code placed after a call to this function does not run.
void ThrowCopy(const ErrorCopy& copy)
{
    copy.Throw();
    std::terminate(); // Throw never returns; the compiler cannot see that through the virtual call
}

void LogAndThrow(const ErrorCopy& copy, const wchar_t* message)
{
    // The message was formatted by the caller already, so it goes through "%ls" as data; used as
    // the format, a percent sign in it would be expanded a second time. With no message the format
    // is null and LogErrorV writes the error without a lead.
    LogError(copy.GetError(), (message != nullptr && *message != L'\0') ? L"%ls" : nullptr, message);
    ThrowCopy(copy);
}

// Logs an internal error with its source location and then throws. The try block covers the throw
// as well as the logging, so the handler below also sees an error thrown by ThrowCopy if its type
// derives from std::exception.
void ReportAndThrowInternal(const ErrorCopy& copy, const wchar_t* message, const SourceLocation& location)
{
    try {
        // The temporary string lives until the end of this full expression, so the pointer from
        // CStr stays valid for the whole call.
        LogInternalError(FormatErrorText(copy.GetError(), message).CStr(), location);
        ThrowCopy(copy);
    } catch (const std::exception& exception) {
        // A std::exception leaving the block is replaced by a StdExceptionError that carries its
        // text. This second error is logged at the same location, and the caller catches it
        // instead of the first. Other exception types pass through unchanged.
        const StdExceptionError error(exception);
        LogInternalError(FormatErrorText(error, nullptr).CStr(), location);
        throw error;
    }
}

STR_NoThrow<wchar_t> FormatSiteMessage(const wchar_t* format, va_list args)
{
    // A null or empty format means the throw site gave no message. The empty result lets the
    // callers pass null on, and args is then left unread.
    if (format == nullptr || *format == L'\0')
        return STR_NoThrow<wchar_t>();
    return FormatV(format, args);
}

} // namespace ThrowError
} // namespace Detail

// Does not return normally: it logs the error with the optional message in front and throws a
// copy. The format arguments have to match the format, as with printf.
void ThrowError(const ModuleError& error, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const STR_NoThrow<wchar_t> lead = Detail::ThrowError::FormatSiteMessage(format, args);
    // The argument list is closed before LogAndThrow, because control never comes back to this
    // function after it.
    va_end(args);
    // The template argument names the type to copy, which is why each error class that can be
    // thrown this way has its own overload.
    Detail::ThrowError::LogAndThrow(Detail::ThrowError::ErrorCopyTemplate<ModuleError>(error),
                                    lead.IsEmpty() ? nullptr : lead.CStr());
}

// The error argument is built before this body runs, so its code is already fixed and formatting
// the message cannot disturb it through errno.
void ThrowError(const StandardError& error, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const STR_NoThrow<wchar_t> lead = Detail::ThrowError::FormatSiteMessage(format, args);
    va_end(args);
    Detail::ThrowError::LogAndThrow(Detail::ThrowError::ErrorCopyTemplate<StandardError>(error),
                                    lead.IsEmpty() ? nullptr : lead.CStr());
}

// For failures that must be recorded but not passed on: unlike ThrowError, it returns to its
// caller after logging. The location ends up at the end of the line, after the error text.
void ReportInternalError(const UniversalError& error, const SourceLocation& location, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const STR_NoThrow<wchar_t> message = Detail::ThrowError::FormatSiteMessage(format, args);
    va_end(args);
    // The message becomes the lead of the error line. The inner and outer temporaries both last
    // until LogInternalError returns.
    LogInternalError(FormatErrorText(error, message.IsEmpty() ? nullptr : message.CStr()).CStr(), location);
}

} // namespace Universal
} // namespace Ovrel
