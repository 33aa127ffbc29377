// The per-thread last error, its C-level readers and the trace of every recording.
#include "TraceCapture.h"

#include "Ambrel/AmbrelError.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using Ovrel::Ambrel::ErrorCode;
namespace AmbrelC = Ovrel::AmbrelC;

// The record belongs to the thread, and gtest runs the tests of a process on one thread, so this
// test needs that nothing has recorded an error on it before.
TEST(LastError, AThreadThatRecordedNothingReadsCodeZeroAndAnEmptyText)
{
    // Both outputs start with values that differ from the expected ones, so a call that left them
    // alone would fail the checks below.
    ErrorCode code = ErrorCode::PropertyReadOnly;
    char buffer[8] = "xxxxxxx";
    EXPECT_EQ(AmbrelC::GetLastError(code, buffer, sizeof buffer), ErrorCode::Success);
    EXPECT_EQ(code, ErrorCode::Success);
    EXPECT_STREQ(buffer, "");
    EXPECT_STREQ(AmbrelC::GetErrorMessage(), "");
    EXPECT_EQ(AmbrelC::GetErrorCode(), ErrorCode::Success);
}

// The size counts the terminator. "TestError" has 9 characters, so 10 is the smallest size that
// holds it whole: 9 yields "TestErro", and 1 leaves room for the terminator alone.
TEST(LastError, GetLastErrorCopiesAtMostSizeMinusOneBytesAndNeverWritesForASizeOfZeroOrBelow)
{
    // Every read below depends on this one record, hence the ASSERT. Reading does not clear it, as
    // each round expects InternalError again.
    ASSERT_EQ(AmbrelC::Test(1), ErrorCode::InternalError);
    struct Case {
        int size;
        const char* expected; // null: the buffer stays as it was
    };
    const Case cases[] = {
        {64, "TestError"}, {10, "TestError"}, {9, "TestErro"}, {5, "Test"}, {1, ""}, {0, nullptr}, {-1, nullptr},
        {-100, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // A guard zone after the first 64 bytes catches a write past the size the caller gave.
        char buffer[128];
        std::memset(buffer, '#', sizeof buffer);
        ErrorCode code = ErrorCode::Success;
        EXPECT_EQ(AmbrelC::GetLastError(code, buffer, c.size), ErrorCode::InternalError);
        EXPECT_EQ(code, ErrorCode::InternalError);
        if (c.expected == nullptr) {
            EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '#'));
        } else {
            EXPECT_STREQ(buffer, c.expected);
            // Counts the terminator as well: for size 5, "Test" uses 5 bytes and the other 123
            // must still hold '#'.
            const std::size_t used = std::strlen(c.expected) + 1;
            EXPECT_EQ(std::string(buffer + used, sizeof buffer - used), std::string(sizeof buffer - used, '#'));
        }
    }
    ErrorCode code = ErrorCode::Success;
    // With no buffer to fill, the code still arrives both as the return value and through the
    // reference.
    EXPECT_EQ(AmbrelC::GetLastError(code, nullptr, 64), ErrorCode::InternalError);
    EXPECT_EQ(code, ErrorCode::InternalError);
}

TEST(LastError, EachThreadSeesOnlyItsOwnRecord)
{
    AmbrelError::Error(ErrorCode::PropertyReadOnly, "Property is marked as read-only", "SetPropertyValue");
    // Start values that differ from the expected ones show up a thread that never stored its
    // readings.
    ErrorCode otherCode = ErrorCode::InternalError;
    std::string otherMessage = "unset";
    std::thread other([&] {
        otherCode = AmbrelC::GetErrorCode();
        otherMessage = AmbrelC::GetErrorMessage();
        // Recorded after the thread's own reads, so that the checks after the join can tell
        // whether it replaced the first thread's record.
        AmbrelError::Error(ErrorCode::CameraNotOpen, "The camera is not open", "GetCamera");
    });
    other.join();
    EXPECT_EQ(otherCode, ErrorCode::Success);
    EXPECT_EQ(otherMessage, "");
    EXPECT_EQ(AmbrelC::GetErrorCode(), ErrorCode::PropertyReadOnly);
    EXPECT_STREQ(AmbrelC::GetErrorMessage(), "Property is marked as read-only");
}

TEST(LastErrorTrace, RecordingsTraceFailuresAtLevelTwoAndSuccessesOnlyAtTraceLevelTwo)
{
    TraceCapture capture;
    // The name is padded to 32 columns before the colon, and the line break is part of the traced
    // text.
    const std::string failure = "Test                            : ErrorCode=-1 \"TestError\"\n";
    const std::string success = "Test                            : ErrorCode=0 \"TestErrorOk\"\n";
    struct Case {
        int traceLevel;
        std::vector<TraceLine> expected; // of Test(1), then Test(0)
    };
    // Level 7 traces the failure but not the success, so success needs exactly 2, while the
    // failure appears at each listed level but 0.
    const Case cases[] = {
        {0, {}},
        {1, {{2, failure}}},
        {2, {{2, failure}, {5, success}}},
        {7, {{2, failure}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.traceLevel);
        AmbrelError::mTraceLevel = c.traceLevel;
        EXPECT_EQ(AmbrelC::Test(1), ErrorCode::InternalError);
        EXPECT_STREQ(AmbrelC::GetErrorMessage(), "TestError");
        EXPECT_EQ(AmbrelC::Test(0), ErrorCode::Success);
        // A success replaces the failure recorded just before it, text included, whatever the
        // trace level.
        EXPECT_STREQ(AmbrelC::GetErrorMessage(), "TestErrorOk");
        EXPECT_EQ(capture.Take(), c.expected);
    }
}

TEST(LastErrorTrace, TheOneArgumentFormReportsThePresentRecordAgainUnderANewName)
{
    TraceCapture capture;
    AmbrelC::Test(1);
    // Drops the line that Test(1) traced, leaving just the two repeated reports for the
    // comparison.
    capture.Take();
    EXPECT_EQ(AmbrelError::Error("GetCameraList"), ErrorCode::InternalError);
    // A null name is traced as "?", padded like any other, and the recorded code still comes back.
    EXPECT_EQ(AmbrelError::Error(nullptr), ErrorCode::InternalError);
    EXPECT_STREQ(AmbrelC::GetErrorMessage(), "TestError");
    const std::vector<TraceLine> expected = {
        {2, "GetCameraList                   : ErrorCode=-1 \"TestError\"\n"},
        {2, "?                               : ErrorCode=-1 \"TestError\"\n"},
    };
    EXPECT_EQ(capture.Take(), expected);
}

TEST(LastErrorTrace, LevelsAboveFiveBecomeFiveOnlyWhileThePg13FlagIsOn)
{
    TraceCapture capture;
    for (bool pg13 : {false, true}) {
        AmbrelTrace::SetPg13(pg13);
        for (int level : {1, 2, 4, 5, 6, 9}) {
            ovrel_ambrel_trace(level, "line %d", level);
        }
        // Levels 6 and 9 both arrive as 5 with the flag on and unchanged with it off; levels 1 to
        // 5 are the same either way.
        const int high = pg13 ? 5 : 6;
        const int higher = pg13 ? 5 : 9;
        const std::vector<TraceLine> expected = {{1, "line 1"}, {2, "line 2"}, {4, "line 4"},
                                                 {5, "line 5"}, {high, "line 6"}, {higher, "line 9"}};
        EXPECT_EQ(capture.Take(), expected) << "PG13 " << pg13;
    }
}

TEST(LastErrorTrace, ANullPrinterSilencesTheTraceAndRecordingStillWorks)
{
    TraceCapture capture;
    AmbrelTrace::SetPrinter(nullptr);
    ovrel_ambrel_trace(1, "%s", "nothing");
    // With no printer to call, the code and the text must still be stored for the readers.
    EXPECT_EQ(AmbrelC::Test(1), ErrorCode::InternalError);
    EXPECT_STREQ(AmbrelC::GetErrorMessage(), "TestError");
    EXPECT_TRUE(capture.Take().empty());
}
