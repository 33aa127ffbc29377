// The adapter's translation of error objects and I/O results, and the C-level guard that no
// exception passes.
#include "TraceCapture.h"

#include "AmbrelCGuard.h"
#include "VyxLibTransport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using Ovrel::Ambrel::ErrorCode;
using Ovrel::Universal::ModuleError;

namespace {

// Checks that failures in the transport layer end as a public error code plus a text in the
// last-error record. Error objects pass through HandleModuleError or HandleUniversalError and I/O
// results through handleIoResult. GuardedCall catches what a function body throws, lets those
// translators deal with error objects and records other exceptions itself. The tests read the
// outcome back from AmbrelError::mErrorObject, which keeps its value until the next recording.
// They read the trace from a TraceCapture, whose Take also empties it, so a test that reuses one
// must take its lines before the next count.
const char kDefaultText[] = "Internal error in camera transport layer (See log for details).";

// The call returned code and left it with text as the thread's last error.
void ExpectRecorded(ErrorCode returned, ErrorCode code, const std::string& text)
{
    // Returned and recorded code are compared separately, because a translator could return the
    // right code and still leave an older error in the record.
    EXPECT_EQ(returned, code);
    EXPECT_EQ(AmbrelError::mErrorObject.mCode, code);
    EXPECT_EQ(AmbrelError::mErrorObject.mMessage, text);
}

// count trace lines, each a recording under the name that starts prefix.
void ExpectTracedUnder(const std::vector<TraceLine>& lines, std::size_t count, const std::string& prefix)
{
    // A fatal assertion in a helper leaves only the helper, so the calling test goes on with its
    // next case.
    ASSERT_EQ(lines.size(), count);
    for (const TraceLine& line : lines) {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // starts-with test that does not scan the rest of the line.
        EXPECT_EQ(line.text.rfind(prefix, 0), 0u) << line.text;
    }
}

} // namespace

TEST(HandleModuleError, ProtocolRefusalsAndUnsupportedFeaturesHaveTheirOwnCodesAndTexts)
{
    struct Case {
        unsigned id;
        ErrorCode code;
        const char* text;
    };
    // An id packs two numbers: the high 16 bits are the source and the low 16 bits the id within
    // it. 0x015E000F is thus source 350, id 15. Two different ids share FeatureNotAvailable and
    // its text.
    const Case cases[] = {
        {0x015E000F, ErrorCode::ConnectionLimitReached, "Camera rejected connection: Limit of open connections reached."},
        {0x015E0010, ErrorCode::AuthenticationFailed,
         "Camera rejected connection: Authentication code missing or incorrect."},
        {0x015E0018, ErrorCode::FeatureNotAvailable, "Feature not supported on camera firmware."},
        {0x015E001D, ErrorCode::FeatureNotAvailable, "Feature not supported on camera firmware."},
    };
    TraceCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The casts give both list elements one type; a string literal next to a bare nullptr
        // would leave the element type of the braced list undeducible.
        for (const char* message : {static_cast<const char*>("Error occurred while opening USB camera"),
                                    static_cast<const char*>(nullptr)}) {
            // For these ids the fixed text wins over both the caller's message and the error's own
            // L"extra", so passing a message or null must make no difference.
            ExpectRecorded(VyxLibTransport::HandleModuleError(ModuleError(c.id, L"extra"), message), c.code, c.text);
        }
        // Only the recordings' own traces: no internal-error line.
        ExpectTracedUnder(capture.Take(), 2, "HandleModuleError ");
    }
}

TEST(HandleModuleError, AnyOtherIdIsAnInternalErrorWithTheCallersTextOrTheDefault)
{
    TraceCapture capture;
    // At level 0 the lines of the recording itself are not traced, while the InternalError line
    // still is. That leaves one line for each call below and lets the test address them by index.
    AmbrelError::mTraceLevel = 0; // only the translation's own line
    ExpectRecorded(VyxLibTransport::HandleModuleError(ModuleError(0x00650069), "Error while getting property"),
                   ErrorCode::InternalError, "Error while getting property");
    // Same source, 350, as the refusals, but id 5 is not in the table, so it falls through to
    // InternalError. With a null message the default text is recorded; the error's own text goes
    // only to the trace.
    ExpectRecorded(VyxLibTransport::HandleModuleError(ModuleError(0x015E0005, L"Vyx channel 2.0 not open."), nullptr),
                   ErrorCode::InternalError, kDefaultText);
    ExpectRecorded(VyxLibTransport::HandleUniversalError(Ovrel::Universal::StandardError(2), nullptr),
                   ErrorCode::InternalError, kDefaultText);
    // The other kinds of error have no id table, even when they carry a refusal's id.
    ExpectRecorded(VyxLibTransport::HandleUniversalError(ModuleError(0x015E0010), "Internal error while opening"),
                   ErrorCode::InternalError, "Internal error while opening");

    const std::vector<TraceLine> lines = capture.Take();
    ASSERT_EQ(lines.size(), 4u);
    // The expected text is taken from an equal error object rather than spelled out, so the test
    // fixes the layout of the line and not the wording of the message. 0x0065 is 101 and 0x0069 is
    // 105, the source and id printed at its end.
    const std::string notInitialized = Ovrel::Universal::ToUtf8String(ModuleError(0x00650069).GetText(true)).CStr();
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].text, "InternalError: " + notInitialized + " (source=101, id=105)\n");
    const std::string protocolText =
        Ovrel::Universal::ToUtf8String(ModuleError(0x015E0005, L"Vyx channel 2.0 not open.").GetText(true)).CStr();
    EXPECT_EQ(lines[1].text, "InternalError: " + protocolText + " (source=350, id=5)\n");
    // For the standard error only the start of the line and its source and id are fixed; the text
    // between them is left open.
    EXPECT_EQ(lines[2].text.rfind("InternalError: ", 0), 0u);
    EXPECT_NE(lines[2].text.find("(source=2, id=2)\n"), std::string::npos) << lines[2].text;
    const std::string bareText = Ovrel::Universal::ToUtf8String(ModuleError(0x015E0010).GetText(true)).CStr();
    EXPECT_EQ(lines[3].text, "InternalError: " + bareText + " (source=350, id=16)\n");
}

TEST(HandleIoResult, TimeoutsAndDisconnectionsHaveTheirOwnCodesEverythingElseTheCallers)
{
    struct Case {
        Ovrel::Platform::EnumIoResult result;
        ErrorCode code;
        const char* text;
    };
    // Only the timeout and the disconnection override the caller's text and code. Success is in
    // the table too: the function does not treat it specially and records the caller's failure, so
    // callers must test for success before calling it.
    const Case cases[] = {
        {Ovrel::Platform::kIoResult_Timeout, ErrorCode::CameraConnectTimeout, "Timed out while connecting to Camera!"},
        {Ovrel::Platform::kIoResult_Disconnected, ErrorCode::CameraConnectionRefused,
         "Host (camera) actively refused the connection, or intentionally disconnected!"},
        {Ovrel::Platform::kIoResult_Closed, ErrorCode::CameraInitializationFailed, "Camera initialization failed!"},
        {Ovrel::Platform::kIoResult_Aborted, ErrorCode::CameraInitializationFailed, "Camera initialization failed!"},
        {Ovrel::Platform::kIoResult_Success, ErrorCode::CameraInitializationFailed, "Camera initialization failed!"},
    };
    TraceCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.result));
        ExpectRecorded(handleIoResult(c.result, "Camera initialization failed!", ErrorCode::CameraInitializationFailed,
                                      "OpenCameraFromMoniker"),
                       c.code, c.text);
        // The trace carries the name the caller passed in, not that of handleIoResult, and here
        // one call leaves a single line.
        ExpectTracedUnder(capture.Take(), 1, "OpenCameraFromMoniker ");
    }
}

// A stand-in for an exported C-level function whose body throws.
TEST(CLevelGuard, EveryKindOfExceptionBecomesARecordedCode)
{
    struct Case {
        const char* name;
        std::function<void()> raise;
        ErrorCode code;
        std::string message;
        bool underOwnName; // recorded under the function's name rather than a translator's
    };
    // Error objects are recorded by a translator, so their rows have false in the last column. The
    // C++ exceptions are recorded under the guarded function's name with their what() text, and
    // the thrown int, which has none, gets "Unknown exception".
    const std::vector<Case> cases = {
        {"connection limit", [] { throw ModuleError(0x015E000F); }, ErrorCode::ConnectionLimitReached,
         "Camera rejected connection: Limit of open connections reached.", false},
        {"authentication", [] { throw ModuleError(0x015E0010); }, ErrorCode::AuthenticationFailed,
         "Camera rejected connection: Authentication code missing or incorrect.", false},
        {"channel not supported", [] { throw ModuleError(0x015E0018); }, ErrorCode::FeatureNotAvailable,
         "Feature not supported on camera firmware.", false},
        {"feature not supported", [] { throw ModuleError(0x015E001D); }, ErrorCode::FeatureNotAvailable,
         "Feature not supported on camera firmware.", false},
        {"other module error", [] { throw ModuleError(0x006500CA); }, ErrorCode::InternalError, kDefaultText, false},
        {"other error object", [] { throw Ovrel::Universal::StandardError(5); }, ErrorCode::InternalError,
         kDefaultText, false},
        {"nested lock", [] { throw std::logic_error("Only one lock may be held by current thread"); },
         ErrorCode::InternalError, "Only one lock may be held by current thread", true},
        {"no memory", [] { throw std::bad_alloc(); }, ErrorCode::InternalError, std::bad_alloc().what(), true},
        {"anything else", [] { throw 42; }, ErrorCode::InternalError, "Unknown exception", true},
    };
    TraceCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Records a success with an empty text first, so that an error left by the previous case
        // cannot pass for this one; the Take after it discards the trace of this step.
        AmbrelError::Error(ErrorCode::Success, "", "Earlier");
        capture.Take();
        const ErrorCode code = GuardedCall("StandIn", [&] {
            c.raise();
            return ErrorCode::Success;
        });
        ExpectRecorded(code, c.code, c.message);
        const std::vector<TraceLine> lines = capture.Take();
        ASSERT_FALSE(lines.empty());
        const char* expectedName = c.underOwnName ? "StandIn " : "Handle";
        // Only the last line is checked, because an internal error traces its InternalError line
        // before the recording. "Handle" is the common start of both translators' names.
        EXPECT_EQ(lines.back().text.rfind(expectedName, 0), 0u) << lines.back().text;
    }
}

TEST(CLevelGuard, FunctionsReturningRecordsOrFlagsGiveTheirFailureForm)
{
    struct Result {
        ErrorCode code;
        bool hasPayload;
    };
    // When the result is not a plain ErrorCode, a third argument turns the translated code into
    // the function's own return type. The lambda needs its explicit return type, since a body that
    // only throws would otherwise deduce void.
    const Result result = GuardedCall(
        "GetSomething",
        []() -> Result { throw ModuleError(0x015E0010); },
        [](ErrorCode code) { return Result{code, false}; });
    EXPECT_EQ(result.code, ErrorCode::AuthenticationFailed);
    EXPECT_FALSE(result.hasPayload);

    const bool flag = GuardedCall(
        "IsSomething", []() -> bool { throw std::runtime_error("broken"); }, [](ErrorCode) { return false; });
    EXPECT_FALSE(flag);
    EXPECT_EQ(AmbrelError::mErrorObject.mMessage, "broken");

    // A body that succeeds passes its result through and records nothing.
    AmbrelError::Error(ErrorCode::CameraNotOpen, "The camera is not open", "Earlier");
    // The earlier CameraNotOpen error must survive, which shows that a successful call does not
    // clear the record. The record therefore says nothing about whether the latest call succeeded.
    EXPECT_EQ(GuardedCall("Fine", [] { return ErrorCode::Success; }), ErrorCode::Success);
    EXPECT_EQ(AmbrelError::mErrorObject.mMessage, "The camera is not open");
}
