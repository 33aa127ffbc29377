// Error objects thrown by value below the SDK layer (module errors by 32-bit id, errno codes, caught
// standard exceptions), the module-name and error-text tables, and the log-and-throw helpers.
#pragma once

#include "OvrelUniversalLogMsg.h"
#include "OvrelUniversalString.h"

#include <cstdarg>
#include <exception>

namespace Ovrel {
namespace Universal {

// Module number in the high 16 bits, code in the low 16 bits.
using ModuleErrorId = u32;

constexpr ModuleErrorId MakeModuleErrorId(u32 module, u32 code)
{
    return (module << 16) | (code & 0xFFFFu);
}

// Module numbers.
constexpr u32 kErrorModule_General = 101;
constexpr u32 kErrorModule_UniversalLibrary = 102;
constexpr u32 kErrorModule_PlatformLibrary = 103;
constexpr u32 kErrorModule_Snapforge = 200;
constexpr u32 kErrorModule_CorvaneCamera = 300;
constexpr u32 kErrorModule_CorvaneCameraDriver = 301;
constexpr u32 kErrorModule_CorvaneDownloadCommand = 302;
constexpr u32 kErrorModule_CorvaneStreamingCommand = 303;
constexpr u32 kErrorModule_CorvaneFirewire = 304;
constexpr u32 kErrorModule_Vyx = 350; // the camera protocol's own errors: no table rows

// General errors (module 101).
constexpr ModuleErrorId kGeneralError_InvalidParameter = 0x00650001;
constexpr ModuleErrorId kGeneralError_InvalidDataType = 0x00650002;
constexpr ModuleErrorId kGeneralError_InvalidData = 0x00650003;
constexpr ModuleErrorId kGeneralError_OutOfRange = 0x00650004;
constexpr ModuleErrorId kGeneralError_InvalidSize = 0x00650005;
constexpr ModuleErrorId kGeneralError_InvalidIndex = 0x00650006;
constexpr ModuleErrorId kGeneralError_InvalidSyntax = 0x00650007;
constexpr ModuleErrorId kGeneralError_NotImplemented = 0x00650064;
constexpr ModuleErrorId kGeneralError_InvalidRequest = 0x00650065;
constexpr ModuleErrorId kGeneralError_InvalidState = 0x00650066;
constexpr ModuleErrorId kGeneralError_NotSupported = 0x00650067;
constexpr ModuleErrorId kGeneralError_NotAvailable = 0x00650068;
constexpr ModuleErrorId kGeneralError_NotInitialized = 0x00650069;
constexpr ModuleErrorId kGeneralError_AlreadyInitialized = 0x0065006A;
constexpr ModuleErrorId kGeneralError_NotOpen = 0x0065006B;
constexpr ModuleErrorId kGeneralError_AlreadyOpen = 0x0065006C;
constexpr ModuleErrorId kGeneralError_AccessDenied = 0x0065006D;
constexpr ModuleErrorId kGeneralError_AccessDeniedWrite = 0x0065006E;
constexpr ModuleErrorId kGeneralError_AccessDeniedRead = 0x0065006F;
constexpr ModuleErrorId kGeneralError_NotConnected = 0x00650070;
constexpr ModuleErrorId kGeneralError_OutOfMemory = 0x006500C9;
constexpr ModuleErrorId kGeneralError_UnexpectedError = 0x006500CA;
constexpr ModuleErrorId kGeneralError_UnexpectedException = 0x006500CB;
constexpr ModuleErrorId kGeneralError_UnexpectedResult = 0x006500CC;
constexpr ModuleErrorId kGeneralError_LimitExceeded = 0x006500CD;
constexpr ModuleErrorId kGeneralError_NotFound = 0x006500CE;
constexpr ModuleErrorId kGeneralError_Timeout = 0x006500CF;

// Module-name table: one row per named module, ended by a row with module 0.
struct ModuleNameRow {
    u32 module;
    const wchar_t* name;
};
extern const ModuleNameRow ModuleNameTable[];

// Error-text table: 181 rows keyed by the full id, grouped by module, ended by a row with id 0.
struct ModuleErrorTextRow {
    ModuleErrorId id;
    const wchar_t* text;
};
extern const ModuleErrorTextRow ModuleErrorTextTable[];
constexpr unsigned kModuleErrorTextRowCount = 181;

// Abstract base of every error object. Errors are values, copied on every throw, not shared
// between threads; every operation may run on any thread and none throws.
class UniversalError {
public:
    // Copies the extra text (null or empty stays null).
    explicit UniversalError(const wchar_t* extraText = nullptr);
    UniversalError(const UniversalError& other) = default;
    UniversalError& operator=(const UniversalError& other) = default;
    virtual ~UniversalError();

    // The message text; the flag is not read by the classes of this library.
    virtual STR_NoThrow<wchar_t> GetText(bool forDisplay) const = 0;
    virtual unsigned GetSource() const = 0;
    virtual STR_NoThrow<wchar_t> GetSourceName() const = 0;
    virtual unsigned GetCode() const = 0;
    // A copy of the extra text given at construction.
    virtual STR_NoThrow<wchar_t> GetExtraText() const;

private:
    STR_NoThrow<wchar_t> m_extraText;
};

// An errno-style code: source 2, "Standard error", the C library's text for the code.
class StandardError : public UniversalError {
public:
    // Takes the value of errno at the moment it is built.
    explicit StandardError(const wchar_t* extraText = nullptr);
    explicit StandardError(int code, const wchar_t* extraText = nullptr);

    STR_NoThrow<wchar_t> GetText(bool forDisplay) const override;
    unsigned GetSource() const override;
    STR_NoThrow<wchar_t> GetSourceName() const override;
    unsigned GetCode() const override;

    int GetErrorNumber() const { return m_code; }

private:
    int m_code;
};

// A caught standard exception: source 3, "Standard exception", code 0, the text of what().
class StdExceptionError : public UniversalError {
public:
    // The text is what() read as UTF-8 ("Unknown exception" when what() is null).
    explicit StdExceptionError(const std::exception& exception, const wchar_t* extraText = nullptr);

    STR_NoThrow<wchar_t> GetText(bool forDisplay) const override;
    unsigned GetSource() const override;
    STR_NoThrow<wchar_t> GetSourceName() const override;
    unsigned GetCode() const override;

private:
    STR_NoThrow<wchar_t> m_text;
};

// An error identified by a ModuleErrorId: source = module number, code = low 16 bits, source name
// from ModuleNameTable ("Module error" when the module has no row), text from ModuleErrorTextTable
// ("Unknown error" when the id has no row).
class ModuleError : public UniversalError {
public:
    // Id 0 and no extra text (for standard containers).
    ModuleError();
    explicit ModuleError(unsigned id, const wchar_t* extraText = nullptr);

    STR_NoThrow<wchar_t> GetText(bool forDisplay) const override;
    unsigned GetSource() const override;
    STR_NoThrow<wchar_t> GetSourceName() const override;
    unsigned GetCode() const override;
    virtual ModuleErrorId GetModuleErrorId() const;

private:
    ModuleErrorId m_id;
};

// The id's text from ModuleErrorTextTable, "Unknown error" when it has no row (id 0 included).
STR_NoThrow<wchar_t> LookupModuleErrorText(ModuleErrorId id);

// The one-line text of an error: "lead - " (when lead is not empty), "(source#code) ", the source
// name, ": ", the text, and " - extra" when the extra text is not empty.
STR_NoThrow<wchar_t> FormatErrorText(const UniversalError& error, const wchar_t* lead);

namespace Detail {
namespace ThrowError {

// A copy of an error that is about to be thrown; it lives on the stack only.
class ErrorCopy {
public:
    virtual const UniversalError& GetError() const = 0;
    virtual UniversalError& GetError() = 0;
    // Throws a new copy of the held error, of its concrete class.
    [[noreturn]] virtual void Throw() const = 0;

protected:
    ErrorCopy() = default;
    ErrorCopy(const ErrorCopy&) = default;
    ~ErrorCopy() = default;
};

template <class T>
class ErrorCopyTemplate final : public ErrorCopy {
public:
    explicit ErrorCopyTemplate(const T& error) : m_error(error) {}
    const UniversalError& GetError() const override { return m_error; }
    UniversalError& GetError() override { return m_error; }
    [[noreturn]] void Throw() const override { throw T(m_error); }

private:
    T m_error;
};

[[noreturn]] void ThrowCopy(const ErrorCopy& copy);

// Posts "Error: " + FormatErrorText(error, message), then throws the copy. message may be null.
[[noreturn]] void LogAndThrow(const ErrorCopy& copy, const wchar_t* message);

// The internal-error report (FormatErrorText(error, message) with the location), then the throw of
// the copy; should the throw itself raise a standard exception, that one is reported the same way
// and thrown as a StdExceptionError instead.
[[noreturn]] void ReportAndThrowInternal(const ErrorCopy& copy, const wchar_t* message,
                                         const SourceLocation& location);

// The formatted message of an internal-error site, null for a null or empty format.
STR_NoThrow<wchar_t> FormatSiteMessage(const wchar_t* format, va_list args);

} // namespace ThrowError
} // namespace Detail

// Posts the error as an error line (with the formatted message as lead when format is neither null
// nor empty), then throws a copy of it.
[[noreturn]] void ThrowError(const ModuleError& error, const wchar_t* format = nullptr, ...);
[[noreturn]] void ThrowError(const StandardError& error, const wchar_t* format = nullptr, ...);

// Posts FormatErrorText(error, formatted message or null) as an internal error with the location;
// throws nothing. Used where a defect is reported and the operation goes on.
void ReportInternalError(const UniversalError& error, const SourceLocation& location,
                         const wchar_t* format = nullptr, ...);

// The internal-error report and throw of a copy of the error (a ModuleError or a
// StdExceptionError of a caught exception), with an optional printf-style message. Sites use
// OVREL_THROW_INTERNAL_ERROR, which supplies the location.
template <class T>
[[noreturn]] void ThrowInternalError(const T& error, const SourceLocation& location,
                                     const wchar_t* format = nullptr, ...)
{
    Detail::ThrowError::ErrorCopyTemplate<T> copy(error);
    STR_NoThrow<wchar_t> message;
    if (format != nullptr && *format != L'\0') {
        va_list args;
        va_start(args, format);
        message = Detail::ThrowError::FormatSiteMessage(format, args);
        va_end(args);
    }
    Detail::ThrowError::ReportAndThrowInternal(copy, message.IsEmpty() ? nullptr : message.CStr(),
                                               location);
}

} // namespace Universal
} // namespace Ovrel

// Internal-error report and throw at this site: OVREL_THROW_INTERNAL_ERROR(error, message, ...)
// where message is null, a plain text or a format followed by its arguments.
#define OVREL_THROW_INTERNAL_ERROR(error, ...) \
    ::Ovrel::Universal::ThrowInternalError((error), OVREL_SOURCE_LOCATION(), __VA_ARGS__)

// Internal-error report at this site without a throw.
#define OVREL_REPORT_INTERNAL_ERROR(error, ...) \
    ::Ovrel::Universal::ReportInternalError((error), OVREL_SOURCE_LOCATION(), __VA_ARGS__)
