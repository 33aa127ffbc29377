// Tests of message-protocol versions: version words and ordering, the choice of the desired version,
// acceptance of the open reply, the process-wide registry, the legacy tables and header sizes.

#include "VyxProtocolVersion.h"

#include "LogCapture.h"
#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Vyx {

// Declared next to ProtocolVersion and outside the unnamed namespace, because gtest finds printers
// by argument-dependent lookup, which does not look into an unnamed namespace. The casts to
// unsigned make the numbers print as digits; a u8 would be streamed as a character.
void PrintTo(ProtocolVersion version, std::ostream* os)
{
    *os << unsigned(version.GetMajor()) << "." << unsigned(version.GetMinor());
}

namespace {

// What a channel gives its version record: an open state and the errors of a channel not open.
class FakeChannel {
public:
    // Both hooks capture this, so they read the flag of this very object at the moment the record
    // calls them. The atomic member makes the class non-copyable, which keeps that pointer from
    // ending up in a copy.
    FakeChannel(u8 channel, u8 subChannel)
        : m_channel(channel),
          m_subChannel(subChannel),
          m_info(channel, subChannel, [this] { return m_open.load(); }, [this] { EnsureOpen(); })
    {
    }

    // Serves as the record's ensure-open hook. Its exact text comes back through ThrownId, so a
    // test can tell that an error came from this hook and not from the record itself.
    void EnsureOpen() const
    {
        if (!m_open.load()) {
            const Universal::STR_NoThrow<wchar_t> text =
                Universal::Format(L"Vyx channel %u.%u not open.", unsigned(m_channel), unsigned(m_subChannel));
            throw Universal::ModuleError(Universal::kGeneralError_NotOpen, text.CStr());
        }
    }

    u8 m_channel;
    u8 m_subChannel;
    // Set by hand in the tests. Accepting an open reply does not change it, so a test that wants
    // the negotiated version must set it after OnOpenReply.
    std::atomic<bool> m_open{false};
    // Declared after the flag, so m_open is initialized before the record that gets hooks reading
    // it, and is destroyed after that record.
    VyxMessageProtocolInfo m_info;
};

// Packs a range of majors as the record takes it, minimum in the low byte and maximum in the high
// byte: Range(1, 2) is 0x0201. Nothing is checked here, so tests can also build inverted ranges
// such as Range(2, 1), which is 0x0102.
constexpr u16 Range(u8 minimum, u8 maximum) { return u16(minimum | (maximum << 8)); }

// The module error id an action throws, 0 when it throws none.
template <class Action>
u32 ThrownId(Action action, std::wstring* extraText = nullptr)
{
    // Only ModuleError becomes a return value. Another exception type passes through to the test,
    // and extraText stays as it was when nothing is thrown.
    try {
        action();
    } catch (const Universal::ModuleError& error) {
        if (extraText != nullptr)
            *extraText = error.GetExtraText().CStr();
        return error.GetModuleErrorId();
    }
    return 0;
}

// Number of captured lines that are exactly this text after the line's stamp.
std::size_t CountLines(const LogCapture& log, const std::wstring& text)
{
    // The separator in front and the newline behind anchor the text at both ends. Without the
    // newline, a comparison line that goes on with "and our best-so-far" would also be counted for
    // its shorter form.
    return log.Count(L"| " + text + L"\n");
}

// ---------------------------------------------------------------------------------------------

TEST(ProtocolVersionTest, WordHasTheMajorInTheLowByteAndOrderIgnoresTheWord)
{
    struct Case {
        u8 major;
        u8 minor;
        u16 word;
    };
    // The rows 1.0 and 2.1 fix the byte order: 1.0 is 0x0001 and 2.1 is 0x0102. Rows with equal
    // bytes, such as 1.1 and 255.255, would pass with the bytes swapped too.
    const Case cases[] = {{0, 0, 0x0000}, {1, 0, 0x0001}, {1, 1, 0x0101}, {2, 0, 0x0002}, {2, 1, 0x0102}, {255, 255, 0xFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << unsigned(c.major) << "." << unsigned(c.minor));
        const ProtocolVersion version(c.major, c.minor);
        EXPECT_EQ(version.ToWord(), c.word);
        EXPECT_EQ(ProtocolVersion::FromWord(c.word), version);
        EXPECT_EQ(ProtocolVersion::FromWord(c.word).GetMajor(), c.major);
        EXPECT_EQ(ProtocolVersion::FromWord(c.word).GetMinor(), c.minor);
        // The order puts the major in the high part, the reverse of the word. For 2.1 it is 2 *
        // 256 + 1 = 513, while the word is 0x0102 = 258.
        EXPECT_EQ(version.GetOrder(), c.major * 256u + c.minor);
    }
    // 1.255 is word 0xFF01, above 2.0's 0x0002, yet the older version.
    EXPECT_LT(ProtocolVersion(1, 255), ProtocolVersion(2, 0));
    EXPECT_LT(ProtocolVersion(1, 0), ProtocolVersion(1, 1));
    EXPECT_GE(ProtocolVersion(2, 1), ProtocolVersion(2, 1));
    // None means that both numbers are zero. A zero major alone is not enough, as 0.1 on the next
    // line shows.
    EXPECT_TRUE(ProtocolVersion().IsNone());
    EXPECT_FALSE(ProtocolVersion(0, 1).IsNone());
}

TEST(ProtocolVersionTest, ClientRangePicksTheHighestSupportedVersionWithinIt)
{
    struct Case {
        std::vector<ProtocolVersion> supported;
        u16 range;
        ProtocolVersion expected; // desired version afterwards; 0.0 when nothing matched
        bool warned;
    };
    // With these three versions the result has to come from the range: 1.0 is the sole candidate
    // of major 1, and major 2 has two minors to choose between.
    const std::vector<ProtocolVersion> v10_20_21 = {{1, 0}, {2, 0}, {2, 1}};
    const Case cases[] = {
        {v10_20_21, Range(1, 2), {2, 1}, false},
        {v10_20_21, Range(1, 1), {1, 0}, false},
        {v10_20_21, Range(2, 2), {2, 1}, false},
        {v10_20_21, Range(2, 9), {2, 1}, false},
        {v10_20_21, Range(3, 3), {0, 0}, true},
        {v10_20_21, Range(0, 0), {0, 0}, true}, // a channel without a descriptor
        {v10_20_21, Range(2, 1), {0, 0}, true}, // minimum above maximum matches nothing
        {{{2, 1}, {2, 0}}, Range(2, 2), {2, 1}, false}, // the order of adding does not matter
        {{{2, 0}, {2, 1}, {2, 0}}, Range(2, 2), {2, 1}, false},
        {{{1, 255}, {2, 0}}, Range(1, 2), {2, 0}, false}, // compared by number, not by word
        {{}, Range(1, 2), {0, 0}, true},
    };
    // Each case gets its own channel because the registry keeps entries for the life of the
    // process. The eleven cases take 10 to 20, and the last one adds no version, so it leaves no
    // host version on 20.0, where a later test compares the exact set. Keep this in mind when
    // adding rows.
    u8 channel = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "range 0x" << std::hex << c.range);
        LogCapture log;
        FakeChannel fake(channel++, 0);
        for (const ProtocolVersion& v : c.supported)
            fake.m_info.AddSupportedVersion(v);
        // The choice is made inside this call from the versions added so far, so the versions have
        // to be added first.
        fake.m_info.SetClientMajorVersions(c.range);
        EXPECT_EQ(fake.m_info.GetDesiredVersion(), c.expected);
        // The range is stored also when nothing matched, which is why these two checks do not
        // depend on the expected version.
        EXPECT_EQ(fake.m_info.GetClientMinimumMajor(), c.range & 0xFF);
        EXPECT_EQ(fake.m_info.GetClientMaximumMajor(), c.range >> 8);
        // The two messages exclude each other: a call logs either the warning or the desired
        // version.
        EXPECT_EQ(log.Count(L"(VyxMessageProtocolInfo)no matching protocol version."), c.warned ? 1u : 0u);
        EXPECT_EQ(log.Count(L"Desired protocol-version"), c.warned ? 0u : 1u);
        // There is one debug line per list entry, including entries outside the range and
        // duplicates: the list 2.0, 2.1, 2.0 gives three. The message with the chosen version must
        // therefore be of another type.
        EXPECT_EQ(log.CountType(Universal::kLogMsgType_Debug), c.supported.size());
    }
}

TEST(ProtocolVersionTest, ChoiceIsLoggedEntryByEntry)
{
    // Capturing starts before the versions are added, so the total at the end also shows that
    // adding them logs nothing.
    LogCapture log;
    FakeChannel fake(3, 0);
    fake.m_info.AddSupportedVersion({1, 0});
    fake.m_info.AddSupportedVersion({2, 0});
    fake.m_info.AddSupportedVersion({2, 1});
    fake.m_info.SetClientMajorVersions(Range(2, 2));

    // 1.0 is no candidate, so 2.0 is still compared without a best-so-far.
    EXPECT_EQ(CountLines(log, L"SetClientMajorVersions, ch. 3.0: Comparing Agent's V1(.0) against clients V[2;2].x"), 1u);
    EXPECT_EQ(CountLines(log, L"SetClientMajorVersions, ch. 3.0: Comparing Agent's V2(.0) against clients V[2;2].x"), 1u);
    // 2.0 became the best so far in the step before, so it is named here. 2.1 has the higher
    // order, 513 against 512, and replaces it.
    EXPECT_EQ(CountLines(log, L"SetClientMajorVersions, ch. 3.0: Comparing Agent's V2(.1) against clients V[2;2].x "
                              L"and our best-so-far V2.0"),
              1u);
    EXPECT_EQ(CountLines(log, L"SetClientMajorVersions, ch. 3.0: Desired protocol-version: 2.1"), 1u);
    // Three comparisons and one result. An additional line in the record's choice would break this
    // count.
    EXPECT_EQ(log.Lines().size(), 4u) << log.Dump();
}

TEST(ProtocolVersionTest, NoMatchKeepsThePreviousDesiredVersion)
{
    LogCapture log;
    FakeChannel fake(4, 1);
    fake.m_info.AddSupportedVersion({1, 0});
    fake.m_info.AddSupportedVersion({1, 1});
    fake.m_info.SetClientMajorVersions(Range(1, 1));
    ASSERT_EQ(fake.m_info.GetDesiredVersion(), ProtocolVersion(1, 1));

    // No supported version has major 3, so this call finds no candidate.
    fake.m_info.SetClientMajorVersions(Range(3, 3));
    // The earlier choice survives while the stored range moves on to 3. A desired version outside
    // the current range is therefore possible, and it cannot serve as a sign that the last range
    // matched.
    EXPECT_EQ(fake.m_info.GetDesiredVersion(), ProtocolVersion(1, 1));
    EXPECT_EQ(fake.m_info.GetClientMinimumMajor(), 3);
    EXPECT_EQ(CountLines(log, L"Warning: Vyx channel 4.1 (VyxMessageProtocolInfo)no matching protocol version."), 1u);
}

TEST(ProtocolVersionTest, RangeOnAnOpenChannelIsRefusedAndChangesNothing)
{
    LogCapture log;
    FakeChannel fake(7, 1);
    fake.m_info.AddSupportedVersion({1, 0});
    fake.m_info.AddSupportedVersion({2, 0});
    // Taken while the channel is still closed, so that there is a known state which the refused
    // call could damage.
    fake.m_info.SetClientMajorVersions(Range(1, 1));
    fake.m_open = true;

    std::wstring extra;
    // On a closed channel this range would select 2.0. Finding 1.0 and the range 1 to 1 afterwards
    // shows that the open check comes before anything is stored.
    EXPECT_EQ(ThrownId([&] { fake.m_info.SetClientMajorVersions(Range(2, 2)); }, &extra),
              Universal::kGeneralError_AlreadyOpen);
    EXPECT_EQ(extra, L"Vyx channel 7.1 (VyxMessageProtocolInfo)already open.");
    EXPECT_EQ(fake.m_info.GetDesiredVersion(), ProtocolVersion(1, 0));
    EXPECT_EQ(fake.m_info.GetClientMinimumMajor(), 1);
    EXPECT_EQ(fake.m_info.GetClientMaximumMajor(), 1);
    // The refusal is logged as well as thrown, and just once.
    EXPECT_EQ(log.CountType(Universal::kLogMsgType_Error), 1u) << log.Dump();
}

TEST(ProtocolVersionTest, FixedVersionIsNegotiatedUntilTheOpenReply)
{
    FakeChannel fake(5, 1);
    fake.m_info.AddSupportedVersion({1, 0});
    fake.m_info.AddSupportedVersion({1, 1});
    fake.m_info.AddSupportedVersion({2, 0});
    // The legacy path: the fixed version, then its major as the whole range.
    const ProtocolVersion fixed(1, 0);
    // Sets a negotiated version before any reply has arrived, so that version checks already work
    // while the channel is being opened.
    fake.m_info.SetNegotiatedVersion(fixed);
    fake.m_info.SetClientMajorVersions(Range(fixed.GetMajor(), fixed.GetMajor()));
    // The range covers the whole major 1, so the highest supported minor wins and the desired
    // version is 1.1, although the fixed one is 1.0. The two values are kept apart: the next
    // checks still compare with 1.0.
    EXPECT_EQ(fake.m_info.GetDesiredVersion(), ProtocolVersion(1, 1));
    EXPECT_TRUE(fake.m_info.IsNegotiatedAtLeast(1, 0));
    EXPECT_FALSE(fake.m_info.IsNegotiatedAtLeast(1, 1));

    // The reply replaces the fixed version with what the camera answered.
    EXPECT_TRUE(fake.m_info.OnOpenReply({1, 1}));
    fake.m_open = true;
    // Reading the version goes through the ensure-open hook, so the flag has to be set before this
    // line.
    EXPECT_EQ(fake.m_info.GetNegotiatedVersion(), ProtocolVersion(1, 1));
}

TEST(ProtocolVersionTest, SupportedOpenReplyIsAcceptedAndRegistered)
{
    LogCapture log;
    FakeChannel fake(20, 0);
    fake.m_info.AddSupportedVersion({2, 0});
    fake.m_info.AddSupportedVersion({2, 1});
    fake.m_info.SetClientMajorVersions(Range(2, 2));
    ASSERT_EQ(fake.m_info.GetDesiredVersion(), ProtocolVersion(2, 1));

    // The camera answers 2.0 to a request for 2.1: supported, so accepted.
    EXPECT_TRUE(fake.m_info.OnOpenReply({2, 0}));
    fake.m_open = true;
    EXPECT_EQ(fake.m_info.GetNegotiatedVersion(), ProtocolVersion(2, 0));
    EXPECT_EQ(CountLines(log, L"Vyx channel 20.0 (VyxMessageProtocolInfo)got open-reply with protocol V2.0"), 1u);

    // This is a copy of the entry. Later changes in the registry do not show in it, so it is
    // fetched again after closing.
    ProtocolVersionRegistry::Entry entry = ProtocolVersionRegistry::GetInstance().GetEntry(20, 0);
    EXPECT_TRUE(entry.m_open);
    EXPECT_TRUE(entry.m_registered);
    EXPECT_EQ(entry.m_negotiatedVersion, ProtocolVersion(2, 0));
    // The accepted reply is what enters the camera's set. The requested 2.1 does not, because the
    // camera has not named it.
    EXPECT_EQ(entry.m_cameraVersions, (std::set<ProtocolVersion>{{2, 0}}));
    EXPECT_EQ(entry.m_hostVersions, (std::set<ProtocolVersion>{{2, 0}, {2, 1}}));

    // Closing clears only the registry's open flag; the record keeps its version.
    fake.m_open = false;
    fake.m_info.OnClosed();
    entry = ProtocolVersionRegistry::GetInstance().GetEntry(20, 0);
    EXPECT_FALSE(entry.m_open);
    EXPECT_TRUE(entry.m_registered);
    EXPECT_EQ(entry.m_negotiatedVersion, ProtocolVersion(2, 0));
    // This comparison runs no hook, so it still answers from the kept version after closing, while
    // GetNegotiatedVersion below throws through the ensure-open hook.
    EXPECT_TRUE(fake.m_info.IsNegotiatedAtLeast(2, 0));
    EXPECT_EQ(fake.m_info.GetDesiredVersion(), ProtocolVersion(2, 1));
    EXPECT_EQ(ThrownId([&] { fake.m_info.GetNegotiatedVersion(); }), Universal::kGeneralError_NotOpen);
}

TEST(ProtocolVersionTest, UnsupportedOpenReplyIsRefusedAndLeavesTheRegistryAlone)
{
    LogCapture log;
    FakeChannel fake(21, 0);
    fake.m_info.AddSupportedVersion({1, 0});
    fake.m_info.AddSupportedVersion({1, 1});
    fake.m_info.SetClientMajorVersions(Range(1, 1));

    // 1.5 lies within the client range of major 1 but is not in the supported list, so being in
    // range is not sufficient.
    EXPECT_FALSE(fake.m_info.OnOpenReply({1, 5}));
    EXPECT_EQ(CountLines(log, L"Error: Vyx channel 21.0 (VyxMessageProtocolInfo)invalid message protocol version 1.5"),
              1u)
        << log.Dump();
    // The refused version is what the record holds, but the channel never became usable.
    EXPECT_TRUE(fake.m_info.IsNegotiatedAtLeast(1, 5));
    std::wstring extra;
    // The flag was not set, so the hook throws before the refused 1.5 can be handed out. The text
    // on the next line is the fake's own, which shows where the error came from.
    EXPECT_EQ(ThrownId([&] { fake.m_info.GetNegotiatedVersion(); }, &extra), Universal::kGeneralError_NotOpen);
    EXPECT_EQ(extra, L"Vyx channel 21.0 not open.");

    const ProtocolVersionRegistry::Entry entry = ProtocolVersionRegistry::GetInstance().GetEntry(21, 0);
    EXPECT_FALSE(entry.m_open);
    EXPECT_FALSE(entry.m_registered);
    // The record stores the refused version but the registry does not, so the two can differ after
    // a refusal.
    EXPECT_TRUE(entry.m_negotiatedVersion.IsNone());
    EXPECT_TRUE(entry.m_cameraVersions.empty());

    // A minor that differs is no match either: versions must be equal, not merely of the same major.
    EXPECT_FALSE(fake.m_info.OnOpenReply({1, 2}));
    // Earlier refusals do not block the record: a supported reply is still accepted afterwards.
    EXPECT_TRUE(fake.m_info.OnOpenReply({1, 1}));
}

TEST(ProtocolVersionTest, NegotiatedAtLeastComparesWithoutHooks)
{
    struct Case {
        u8 major;
        u8 minor;
        bool expected;
    };
    // A record without hooks: IsNegotiatedAtLeast must run neither.
    VyxMessageProtocolInfo info(22, 0, nullptr, nullptr);
    // A new record holds 0.0, so it is below 1.0 but does satisfy a request for at least 0.0.
    EXPECT_FALSE(info.IsNegotiatedAtLeast(1, 0));
    EXPECT_TRUE(info.IsNegotiatedAtLeast(0, 0));

    info.AddSupportedVersion({1, 1});
    // Accepting a reply needs no hooks either, so this record can get its version without them.
    ASSERT_TRUE(info.OnOpenReply({1, 1}));
    // With 1.1 negotiated, the order is 257. 0.255 has order 255 and is satisfied although its
    // minor is larger, while 1.2 with 258 is not. Comparing the minors separately would get the
    // former wrong.
    const Case cases[] = {{0, 0, true}, {1, 0, true}, {1, 1, true}, {1, 2, false}, {2, 0, false}, {0, 255, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << unsigned(c.major) << "." << unsigned(c.minor));
        EXPECT_EQ(info.IsNegotiatedAtLeast(c.major, c.minor), c.expected);
    }
}

TEST(ProtocolVersionTest, MissingHooksAreDefectsNotCalls)
{
    LogCapture log;
    // The two hooks are treated differently when null: without the first the record behaves as
    // closed, without the second it refuses to give out the version.
    VyxMessageProtocolInfo info(23, 2, nullptr, nullptr);
    info.AddSupportedVersion({1, 0});
    // No is-open hook: counts as not open, so the range is taken.
    info.SetClientMajorVersions(Range(1, 1));
    EXPECT_EQ(info.GetDesiredVersion(), ProtocolVersion(1, 0));
    // No ensure-open hook: the version is not handed out.
    std::wstring extra;
    EXPECT_EQ(ThrownId([&] { info.GetNegotiatedVersion(); }, &extra), Universal::kGeneralError_NotInitialized);
    EXPECT_EQ(extra, L"Vyx channel 23.2 not initialized.");
    // One internal error in total, so choosing a version without the is-open hook logged none.
    EXPECT_EQ(log.CountType(Universal::kLogMsgType_InternalError), 1u) << log.Dump();
}

TEST(ProtocolVersionTest, HostVersionsAreAnOrderedSetWhileTheListKeepsOrderAndDuplicates)
{
    FakeChannel fake(30, 1);
    // 2.1 is added twice and out of order, so that the list and the set must give different
    // results.
    fake.m_info.AddSupportedVersion({2, 1});
    fake.m_info.AddSupportedVersion({1, 0});
    fake.m_info.AddSupportedVersion({2, 1});
    fake.m_info.AddSupportedVersion({1, 255});

    EXPECT_EQ(fake.m_info.GetSupportedVersions(),
              (std::vector<ProtocolVersion>{{2, 1}, {1, 0}, {2, 1}, {1, 255}}));
    const ProtocolVersionRegistry::Entry entry = ProtocolVersionRegistry::GetInstance().GetEntry(30, 1);
    const std::vector<ProtocolVersion> host(entry.m_hostVersions.begin(), entry.m_hostVersions.end());
    // Sorted by order: 1.0 is 256, 1.255 is 511 and 2.1 is 513. Sorted by word, 1.255 would come
    // last, since 0xFF01 is above 0x0102.
    EXPECT_EQ(host, (std::vector<ProtocolVersion>{{1, 0}, {1, 255}, {2, 1}}));
    EXPECT_TRUE(entry.m_cameraVersions.empty());
    EXPECT_FALSE(entry.m_registered);
    // Same numbers, other sub-channel: its own entry.
    EXPECT_TRUE(ProtocolVersionRegistry::GetInstance().GetEntry(30, 2).m_hostVersions.empty());
}

TEST(ProtocolVersionTest, CameraMajorsRecordOnlyTheEndsOfTheRange)
{
    struct Case {
        u8 channel;
        u16 majors;
        std::vector<ProtocolVersion> expected;
    };
    // Both ends are recorded with minor 0, and equal ends collapse into one entry. An inverted
    // range still records its two ends here, whereas the same range given to
    // SetClientMajorVersions matches nothing.
    const Case cases[] = {
        {40, Range(1, 1), {{1, 0}}},
        {41, Range(1, 3), {{1, 0}, {3, 0}}}, // 2.0 is not inserted
        {42, Range(2, 1), {{1, 0}, {2, 0}}},
        {43, Range(0, 0), {{0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "majors 0x" << std::hex << c.majors);
        // A static call on the registry entry, so the camera's majors can be reported before any
        // channel record exists.
        VyxMessageProtocolInfo::AddCameraSupportedMajors(c.channel, 0, c.majors);
        const ProtocolVersionRegistry::Entry entry = ProtocolVersionRegistry::GetInstance().GetEntry(c.channel, 0);
        EXPECT_EQ(std::vector<ProtocolVersion>(entry.m_cameraVersions.begin(), entry.m_cameraVersions.end()),
                  c.expected);
        // Knowing what the camera supports does not count as registration; that takes an accepted
        // open reply.
        EXPECT_FALSE(entry.m_registered);
        EXPECT_FALSE(entry.m_open);
    }
    // A second report adds to the set.
    VyxMessageProtocolInfo::AddCameraSupportedMajors(40, 0, Range(2, 2));
    // 1.0 from the table and 2.0 from the second report.
    EXPECT_EQ(ProtocolVersionRegistry::GetInstance().GetEntry(40, 0).m_cameraVersions.size(), 2u);
}

TEST(ProtocolVersionTest, StatusTextDescribesTheEntry)
{
    // No other test uses 50.3. The text is complete even for a channel nobody has touched, with
    // empty lists and a note in place of the negotiated version.
    EXPECT_STREQ(VyxMessageProtocolInfo::GetStatusText(50, 3).CStr(),
                 L"Ch 50.3\n"
                 L"Status: Closed\n"
                 L"  Supported on Camera Side:\n"
                 L"  Supported on SDK Side:\n"
                 L"  Negotiated:\n"
                 L"    Not registered yet\n");

    FakeChannel fake(51, 0);
    fake.m_info.AddSupportedVersion({2, 1});
    fake.m_info.AddSupportedVersion({1, 0});
    // Gives 1.0 and 3.0 for the camera side. The 2.1 listed between them below comes from the open
    // reply.
    VyxMessageProtocolInfo::AddCameraSupportedMajors(51, 0, Range(1, 3));
    ASSERT_TRUE(fake.m_info.OnOpenReply({2, 1}));
    // The status comes from the registry, not from the channel: the fake's own flag stays false
    // throughout this test.
    EXPECT_STREQ(VyxMessageProtocolInfo::GetStatusText(51, 0).CStr(),
                 L"Ch 51.0\n"
                 L"Status: Open\n"
                 L"  Supported on Camera Side:\n"
                 L"    1.0\n"
                 L"    2.1\n"
                 L"    3.0\n"
                 L"  Supported on SDK Side:\n"
                 L"    1.0\n"
                 L"    2.1\n"
                 L"  Negotiated:\n"
                 L"    2.1\n");
    fake.m_info.OnClosed();
    EXPECT_NE(std::wstring(VyxMessageProtocolInfo::GetStatusText(51, 0).CStr()).find(L"Status: Closed\n"),
              std::wstring::npos);
}

TEST(ProtocolVersionTest, LegacyTablesGiveTheFixedVersionPerChannel)
{
    struct Case {
        u32 type;
        u8 channel;
        u8 subChannel;
        std::optional<ProtocolVersion> expected;
    };
    // The two types differ in one place, channel 0.0, with 2.0 for type 1 and 2.1 for type 2. The
    // other channels are listed for both types so that a change in one table does not go
    // unnoticed.
    const Case cases[] = {
        {1, 0, 0, ProtocolVersion(2, 0)},   {2, 0, 0, ProtocolVersion(2, 1)},
        {1, 1, 0, ProtocolVersion(2, 0)},   {2, 1, 0, ProtocolVersion(2, 0)},
        {1, 2, 0, ProtocolVersion(1, 1)},   {2, 2, 0, ProtocolVersion(1, 1)},
        {1, 3, 0, ProtocolVersion(1, 0)},   {2, 3, 0, ProtocolVersion(1, 0)},
        {1, 4, 1, ProtocolVersion(1, 0)},   {2, 4, 1, ProtocolVersion(1, 0)},
        {1, 4, 2, ProtocolVersion(1, 0)},   {2, 4, 2, ProtocolVersion(1, 0)},
        {1, 5, 1, ProtocolVersion(1, 1)},   {2, 5, 1, ProtocolVersion(1, 1)},
        {1, 5, 2, ProtocolVersion(1, 0)},   {2, 5, 2, ProtocolVersion(1, 0)},
        {1, 255, 0, ProtocolVersion(1, 0)}, {2, 255, 0, ProtocolVersion(1, 0)},
        // Misses: other legacy types, unknown channels, a known channel with another sub-channel.
        {0, 0, 0, std::nullopt},            {3, 0, 0, std::nullopt},
        {0xFFFFFFFF, 2, 0, std::nullopt},   {2, 6, 0, std::nullopt},
        {1, 4, 0, std::nullopt},            {2, 0, 1, std::nullopt},
        {1, 255, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << unsigned(c.channel) << "."
                                        << unsigned(c.subChannel));
        // Comparing the optionals tells a miss from a version; a miss is not reported as 0.0.
        EXPECT_EQ(GetLegacyProtocolVersion(c.type, c.channel, c.subChannel), c.expected);
    }
}

TEST(ProtocolVersionTest, HeaderSizeIsTheHighestRowNotAboveTheNegotiatedVersion)
{
    // The step from 1.0 to 1.2 leaves a gap, so a lookup for 1.1 must fall back to a row below it
    // instead of finding an equal one.
    static constexpr HeaderSizeRow kTwoRows[] = {{1, 0, 24}, {1, 2, 32}};
    static constexpr HeaderSizeRow kOneRow[] = {{2, 0, 288}};
    static constexpr HeaderSizeRow kFiveRows[] = {{1, 0, 40}, {1, 1, 44}, {1, 2, 48}, {1, 3, 52}, {1, 4, 56}};
    struct Case {
        const HeaderSizeRow* rows;
        std::size_t count;
        ProtocolVersion negotiated;
        int expected; // -1: no row
    };
    // Rows are compared by full version and not per major. 2.0 and 3.0 are above 1.2 and get 32,
    // while 0.255 is below 1.0 and gets no row. A count of 0 gives no row either, with or without
    // a table pointer.
    const Case cases[] = {
        {kTwoRows, 2, {0, 0}, -1},     {kTwoRows, 2, {1, 0}, 24},   {kTwoRows, 2, {1, 1}, 24},
        {kTwoRows, 2, {1, 2}, 32},     {kTwoRows, 2, {3, 0}, 32},   {kTwoRows, 2, {2, 0}, 32},
        {kTwoRows, 2, {0, 255}, -1},   {kOneRow, 1, {1, 9}, -1},    {kOneRow, 1, {2, 0}, 288},
        {kOneRow, 1, {2, 1}, 288},     {kFiveRows, 5, {1, 3}, 52},  {kFiveRows, 5, {1, 255}, 56},
        {kTwoRows, 0, {1, 2}, -1},     {nullptr, 0, {1, 0}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rows " << c.count << ", negotiated " << unsigned(c.negotiated.GetMajor())
                                        << "." << unsigned(c.negotiated.GetMinor()));
        const std::optional<HeaderSizeRow> row = FindVersionedHeaderSize(c.rows, c.count, c.negotiated);
        if (c.expected < 0) {
            EXPECT_FALSE(row.has_value());
        } else {
            // ASSERT ends the test here, so the optional is not dereferenced when it is empty.
            ASSERT_TRUE(row.has_value());
            EXPECT_EQ(row->m_headerSize, c.expected);
        }
    }
    // This overload takes the array without a count. 1.2 is above 1.1, so the row of 1.0 applies
    // and gives 24.
    EXPECT_EQ(FindVersionedHeaderSize(kTwoRows, ProtocolVersion(1, 1))->m_headerSize, 24);
}

TEST(ProtocolVersionTest, ChannelHeaderSizeFallsBackToTheFirstRowAndNeedsAnOpenChannel)
{
    // Starts at 1.1 so that a supported version, 1.0, lies below the first row.
    static constexpr HeaderSizeRow kRows[] = {{1, 1, 24}, {1, 2, 32}};
    FakeChannel fake(60, 0);
    fake.m_info.AddSupportedVersion({1, 0});
    fake.m_info.AddSupportedVersion({1, 2});

    // The negotiated version is read through the ensure-open hook, so a closed channel is an error
    // and does not get the first row's size.
    EXPECT_EQ(ThrownId([&] { GetVersionedHeaderSize(kRows, fake.m_info); }), Universal::kGeneralError_NotOpen);

    ASSERT_TRUE(fake.m_info.OnOpenReply({1, 0}));
    fake.m_open = true;
    // Here the result differs from FindVersionedHeaderSize, which gives no row for a version below
    // the first one.
    EXPECT_EQ(GetVersionedHeaderSize(kRows, fake.m_info), 24u); // below the first row: the first row
    ASSERT_TRUE(fake.m_info.OnOpenReply({1, 2}));
    EXPECT_EQ(GetVersionedHeaderSize(kRows, fake.m_info), 32u);

    LogCapture log;
    // The channel is open by now, so the error can only be about the row count of 0: there is no
    // first row to fall back to.
    EXPECT_EQ(ThrownId([&] { GetVersionedHeaderSize(kRows, 0, fake.m_info); }),
              Universal::kGeneralError_InvalidParameter);
    EXPECT_EQ(log.CountType(Universal::kLogMsgType_InternalError), 1u);
}

TEST(ProtocolVersionTest, RegistryStaysConsistentWithTwoCamerasOnTheSameChannels)
{
    constexpr int kRounds = 200;
    // Plays one camera. Its two records are local to the thread, so the threads share nothing but
    // the registry entries of 70.0 and 71.1, which they open, read and close in competition.
    auto camera = [](u8 minor) {
        FakeChannel ch2(70, 0);
        FakeChannel ch5(71, 1);
        ch2.m_info.AddSupportedVersion({1, minor});
        ch5.m_info.AddSupportedVersion({1, minor});
        for (int i = 0; i < kRounds; ++i) {
            VyxMessageProtocolInfo::AddCameraSupportedMajors(70, 0, Range(1, 2));
            EXPECT_TRUE(ch2.m_info.OnOpenReply({1, minor}));
            EXPECT_TRUE(ch5.m_info.OnOpenReply({1, minor}));
            (void)VyxMessageProtocolInfo::GetStatusText(70, 0);
            // Each round ends with both channels closed, which makes the final open flag
            // predictable however the threads interleave.
            ch2.m_info.OnClosed();
            ch5.m_info.OnClosed();
        }
    };
    {
        LogCapture log; // handlers see lines from both threads
        std::thread first(camera, u8(0));
        std::thread second(camera, u8(1));
        // Both threads must have ended before the capture goes out of scope, since they log
        // through it.
        first.join();
        second.join();
    }

    for (const std::pair<u8, u8>& key : {std::make_pair(u8(70), u8(0)), std::make_pair(u8(71), u8(1))}) {
        const ProtocolVersionRegistry::Entry entry = ProtocolVersionRegistry::GetInstance().GetEntry(key.first, key.second);
        // The last change to either entry comes from a thread's final round, after its last open
        // reply, so it is a close.
        EXPECT_FALSE(entry.m_open);
        EXPECT_TRUE(entry.m_registered);
        EXPECT_EQ(entry.m_hostVersions, (std::set<ProtocolVersion>{{1, 0}, {1, 1}}));
        // The version comes from whichever thread was accepted last. Either one is right, but a
        // mixture of the two is not.
        EXPECT_TRUE(entry.m_negotiatedVersion == ProtocolVersion(1, 0) ||
                    entry.m_negotiatedVersion == ProtocolVersion(1, 1));
    }
    // 1.0 and 2.0 are the ends of the reported range, and 1.0 and 1.1 are the accepted replies.
    // The set merges the repeats of 400 rounds into three versions.
    EXPECT_EQ(ProtocolVersionRegistry::GetInstance().GetEntry(70, 0).m_cameraVersions,
              (std::set<ProtocolVersion>{{1, 0}, {1, 1}, {2, 0}}));
}

} // namespace
} // namespace Vyx
} // namespace Ovrel
