// Message-protocol versions: version choice and acceptance per channel, the process-wide registry,
// the legacy version tables and the header-size rule.

#include "VyxProtocolVersion.h"

#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

namespace Ovrel {
namespace Vyx {

using Universal::STR_NoThrow;

// ---------------------------------------------------------------------------------------------
// Registry

ProtocolVersionRegistry& ProtocolVersionRegistry::GetInstance()
{
    // Deliberately never destroyed: agents and channels may still close while the process exits.
    static ProtocolVersionRegistry* const instance = new ProtocolVersionRegistry();
    return *instance;
}

// The caller must hold m_mutex, and keep it for as long as it uses the returned reference. The
// lookup creates a missing entry, so even a query or a close for a channel that nobody announced
// leaves an empty entry behind.
ProtocolVersionRegistry::Entry& ProtocolVersionRegistry::FindEntry(u8 channel, u8 subChannel)
{
    return m_entries[std::make_pair(channel, subChannel)];
}

void ProtocolVersionRegistry::AddHostVersion(u8 channel, u8 subChannel, ProtocolVersion version)
{
    Platform::ScopedLock lock(m_mutex);
    FindEntry(channel, subChannel).m_hostVersions.insert(version);
}

// Only the two ends of the range are recorded, each with minor 0: majors 1 to 3 give 1.0 and 3.0,
// and nothing for 2. Equal ends give one entry.
void ProtocolVersionRegistry::AddCameraMajors(u8 channel, u8 subChannel, u8 firstMajor, u8 lastMajor)
{
    Platform::ScopedLock lock(m_mutex);
    Entry& entry = FindEntry(channel, subChannel);
    entry.m_cameraVersions.insert(ProtocolVersion(firstMajor, 0));
    if (lastMajor != firstMajor)
        entry.m_cameraVersions.insert(ProtocolVersion(lastMajor, 0));
}

void ProtocolVersionRegistry::RegisterOpen(u8 channel, u8 subChannel, ProtocolVersion version)
{
    Platform::ScopedLock lock(m_mutex);
    Entry& entry = FindEntry(channel, subChannel);
    // The camera has just answered with this version, so it joins the camera's set even when
    // AddCameraMajors never ran for the channel.
    entry.m_cameraVersions.insert(version);
    entry.m_negotiatedVersion = version;
    entry.m_registered = true;
    entry.m_open = true;
}

// Clears the open flag alone. The negotiated version stays, so the status text of a closed channel
// still shows what was last agreed.
void ProtocolVersionRegistry::SetClosed(u8 channel, u8 subChannel)
{
    Platform::ScopedLock lock(m_mutex);
    FindEntry(channel, subChannel).m_open = false;
}

ProtocolVersionRegistry::Entry ProtocolVersionRegistry::GetEntry(u8 channel, u8 subChannel)
{
    Platform::ScopedLock lock(m_mutex);
    // The returned copy is complete before the lock is released, so a later insert cannot disturb
    // a caller that walks the version sets.
    return FindEntry(channel, subChannel);
}

// ---------------------------------------------------------------------------------------------
// Per-channel record

VyxMessageProtocolInfo::VyxMessageProtocolInfo(u8 channel, u8 subChannel, IsOpenHook isOpen,
                                               EnsureOpenHook ensureOpen)
    : m_desiredVersion(0),
      m_negotiatedVersion(0),
      m_clientMinimumMajor(0),
      m_clientMaximumMajor(0),
      m_channel(channel),
      m_subChannel(subChannel),
      m_isOpen(std::move(isOpen)),
      m_ensureOpen(std::move(ensureOpen))
{
}

VyxMessageProtocolInfo::~VyxMessageProtocolInfo() = default;

// Without a hook the channel counts as closed, which lets SetClientMajorVersions go ahead;
// EnsureChannelOpen treats the same gap as an error.
bool VyxMessageProtocolInfo::IsChannelOpen() const
{
    return m_isOpen ? m_isOpen() : false;
}

void VyxMessageProtocolInfo::EnsureChannelOpen() const
{
    if (!m_ensureOpen) {
        // The owner never said how to check its channel: a defect, and no reason to hand out a
        // version that may belong to no open channel.
        const STR_NoThrow<wchar_t> text = Universal::Format(L"Vyx channel %u.%u not initialized.",
                                                            unsigned(m_channel), unsigned(m_subChannel));
        OVREL_THROW_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_NotInitialized, text.CStr()),
                                   L"VyxMessageProtocolInfo without an ensure-open hook");
    }
    // Nothing the hook returns is looked at, so it can refuse a closed channel only by throwing.
    m_ensureOpen();
}

// Tests for equality, not for order: if 2.0 is the one supported version, 2.1 is refused.
bool VyxMessageProtocolInfo::IsSupported(ProtocolVersion version) const
{
    for (const ProtocolVersion& supported : m_supportedVersions) {
        if (supported == version)
            return true;
    }
    return false;
}

// Versions must be added before SetClientMajorVersions and OnOpenReply run, because both search
// this list. A version added twice stands twice in the list, which does not change the choice; the
// registry's set keeps it once.
void VyxMessageProtocolInfo::AddSupportedVersion(ProtocolVersion version)
{
    m_supportedVersions.push_back(version);
    ProtocolVersionRegistry::GetInstance().AddHostVersion(m_channel, m_subChannel, version);
}

// Picks the highest supported version whose major lies in the client's range, both ends included.
// For example, range 0x0201 means majors 1 to 2; with 1.0, 2.0, 2.1 and 3.0 supported, 3.0 falls
// outside and 2.1 is chosen.
void VyxMessageProtocolInfo::SetClientMajorVersions(u16 range)
{
    const unsigned channel = m_channel;
    const unsigned subChannel = m_subChannel;
    // An open channel is refused before anything is stored, so the earlier range and desired
    // version stay in force.
    if (IsChannelOpen()) {
        const STR_NoThrow<wchar_t> text =
            Universal::Format(L"Vyx channel %u.%u (VyxMessageProtocolInfo)already open.", channel, subChannel);
        Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_AlreadyOpen, text.CStr()));
    }

    // The low byte is the smallest major and the high byte the largest. A minimum above the
    // maximum matches nothing.
    m_clientMinimumMajor = static_cast<u8>(range & 0xFFu);
    m_clientMaximumMajor = static_cast<u8>(range >> 8);
    const unsigned minimum = m_clientMinimumMajor;
    const unsigned maximum = m_clientMaximumMajor;

    std::optional<ProtocolVersion> best;
    for (const ProtocolVersion& entry : m_supportedVersions) {
        if (!best) {
            Universal::LogDebug(
                L"SetClientMajorVersions, ch. %u.%u: Comparing Agent's V%u(.%u) against clients V[%u;%u].x", channel,
                subChannel, unsigned(entry.GetMajor()), unsigned(entry.GetMinor()), minimum, maximum);
        } else {
            Universal::LogDebug(L"SetClientMajorVersions, ch. %u.%u: Comparing Agent's V%u(.%u) against clients "
                                L"V[%u;%u].x and our best-so-far V%u.%u",
                                channel, subChannel, unsigned(entry.GetMajor()), unsigned(entry.GetMinor()), minimum,
                                maximum, unsigned(best->GetMajor()), unsigned(best->GetMinor()));
        }
        const bool candidate = minimum <= entry.GetMajor() && entry.GetMajor() <= maximum;
        // The empty test must come before the comparison, since an empty optional may not be
        // dereferenced. As each candidate is compared with the best so far, the list needs no
        // particular order.
        if (candidate && (!best || entry > *best))
            best = entry;
    }

    if (best) {
        m_desiredVersion.store(best->ToWord());
        Universal::LogInfo(L"SetClientMajorVersions, ch. %u.%u: Desired protocol-version: %u.%u", channel,
                           subChannel, unsigned(best->GetMajor()), unsigned(best->GetMinor()));
    } else {
        // Finding no match is only logged: m_desiredVersion keeps the value it had before the
        // call.
        Universal::LogWarning(L"Vyx channel %u.%u (VyxMessageProtocolInfo)no matching protocol version.", channel,
                              subChannel);
    }
}

// Stores the version without checking it against the supported list and without telling the
// registry; OnOpenReply does both.
void VyxMessageProtocolInfo::SetNegotiatedVersion(ProtocolVersion version)
{
    m_negotiatedVersion.store(version.ToWord());
}

ProtocolVersion VyxMessageProtocolInfo::GetNegotiatedVersion() const
{
    // The check comes first because OnClosed leaves m_negotiatedVersion alone: without it, a
    // closed channel would hand out the version of its last connection.
    EnsureChannelOpen();
    return ProtocolVersion::FromWord(m_negotiatedVersion.load());
}

// Skips the open check that GetNegotiatedVersion makes, so on a closed channel it answers from the
// last version stored instead of failing.
bool VyxMessageProtocolInfo::IsNegotiatedAtLeast(u8 major, u8 minor) const
{
    return ProtocolVersion::FromWord(m_negotiatedVersion.load()) >= ProtocolVersion(major, minor);
}

// Returns false when the camera chose a version that was never added as supported; the caller has
// to act on that, as nothing is closed here.
bool VyxMessageProtocolInfo::OnOpenReply(ProtocolVersion version)
{
    const unsigned channel = m_channel;
    const unsigned subChannel = m_subChannel;
    const unsigned major = version.GetMajor();
    const unsigned minor = version.GetMinor();
    Universal::LogInfo(L"Vyx channel %u.%u (VyxMessageProtocolInfo)got open-reply with protocol V%u.%u", channel,
                       subChannel, major, minor);
    // Stored before the check, so a refused version can also be read back from this object. The
    // registry learns of accepted ones only.
    m_negotiatedVersion.store(version.ToWord());
    if (!IsSupported(version)) {
        Universal::LogError(L"Vyx channel %u.%u (VyxMessageProtocolInfo)invalid message protocol version %u.%u",
                            channel, subChannel, major, minor);
        return false;
    }
    ProtocolVersionRegistry::GetInstance().RegisterOpen(m_channel, m_subChannel, version);
    return true;
}

void VyxMessageProtocolInfo::OnClosed()
{
    ProtocolVersionRegistry::GetInstance().SetClosed(m_channel, m_subChannel);
}

// Uses the same packing as SetClientMajorVersions: 0x0301 gives first major 1 and last major 3.
void VyxMessageProtocolInfo::AddCameraSupportedMajors(u8 channel, u8 subChannel, u16 majors)
{
    ProtocolVersionRegistry::GetInstance().AddCameraMajors(channel, subChannel, static_cast<u8>(majors & 0xFFu),
                                                           static_cast<u8>(majors >> 8));
}

namespace {

// The set yields its versions in ascending order without duplicates. An empty set adds no line,
// which leaves the heading above it bare.
void AppendVersionLines(STR_NoThrow<wchar_t>& text, const std::set<ProtocolVersion>& versions)
{
    for (const ProtocolVersion& version : versions)
        text += Universal::Format(L"    %u.%u\n", unsigned(version.GetMajor()), unsigned(version.GetMinor()));
}

} // namespace

STR_NoThrow<wchar_t> VyxMessageProtocolInfo::GetStatusText(u8 channel, u8 subChannel)
{
    // A copy, so that the text is built without the registry's lock.
    const ProtocolVersionRegistry::Entry entry = ProtocolVersionRegistry::GetInstance().GetEntry(channel, subChannel);

    STR_NoThrow<wchar_t> text = Universal::Format(L"Ch %u.%u\n", unsigned(channel), unsigned(subChannel));
    text += entry.m_open ? L"Status: Open\n" : L"Status: Closed\n";
    text += L"  Supported on Camera Side:\n";
    AppendVersionLines(text, entry.m_cameraVersions);
    text += L"  Supported on SDK Side:\n";
    AppendVersionLines(text, entry.m_hostVersions);
    text += L"  Negotiated:\n";
    // The version decides here, not m_registered. A channel known only through AddHostVersion or
    // AddCameraMajors has no negotiated version and takes this branch.
    if (entry.m_negotiatedVersion.IsNone()) {
        text += L"    Not registered yet\n";
    } else {
        text += Universal::Format(L"    %u.%u\n", unsigned(entry.m_negotiatedVersion.GetMajor()),
                                  unsigned(entry.m_negotiatedVersion.GetMinor()));
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Legacy version tables

namespace {

struct LegacyVersionRow {
    u8 m_channel;
    u8 m_subChannel;
    u8 m_major;
    u8 m_minor;
};

constexpr LegacyVersionRow kLegacyVersionsType1[] = {
    {0, 0, 2, 0}, {1, 0, 2, 0}, {2, 0, 1, 1}, {3, 0, 1, 0},   {4, 1, 1, 0},
    {4, 2, 1, 0}, {5, 1, 1, 1}, {5, 2, 1, 0}, {255, 0, 1, 0},
};

// Differs from the type 1 table in channel 0.0 alone, which has 2.1 here instead of 2.0.
constexpr LegacyVersionRow kLegacyVersionsType2[] = {
    {0, 0, 2, 1}, {1, 0, 2, 0}, {2, 0, 1, 1}, {3, 0, 1, 0},   {4, 1, 1, 0},
    {4, 2, 1, 0}, {5, 1, 1, 1}, {5, 2, 1, 0}, {255, 0, 1, 0},
};

// N is deduced from the table, so rows can be added without keeping a count. The first matching
// row wins; both tables list a channel pair once.
template <std::size_t N>
std::optional<ProtocolVersion> FindLegacyVersion(const LegacyVersionRow (&rows)[N], u8 channel, u8 subChannel)
{
    for (const LegacyVersionRow& row : rows) {
        if (row.m_channel == channel && row.m_subChannel == subChannel)
            return ProtocolVersion(row.m_major, row.m_minor);
    }
    return std::nullopt;
}

} // namespace

// For example, type 2 with channel 5.1 gives 1.1. Channel 4.0 has no row and yields no value, just
// as an unknown type does.
std::optional<ProtocolVersion> GetLegacyProtocolVersion(u32 legacyType, u8 channel, u8 subChannel)
{
    switch (legacyType) {
    case 1:
        return FindLegacyVersion(kLegacyVersionsType1, channel, subChannel);
    case 2:
        return FindLegacyVersion(kLegacyVersionsType2, channel, subChannel);
    default:
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------
// Header sizes

std::optional<HeaderSizeRow> FindVersionedHeaderSize(const HeaderSizeRow* rows, std::size_t count,
                                                     ProtocolVersion negotiated)
{
    if (rows == nullptr)
        return std::nullopt;
    // Walks from the last row down, so the rows must be sorted by ascending version. With rows for
    // 1.0, 1.1 and 2.0 and a negotiated 1.2, 2.0 is too high and the 1.1 row is returned. Counting
    // i from count and reading i - 1 keeps the unsigned index from wrapping below zero, and a
    // count of 0 skips the loop.
    for (std::size_t i = count; i > 0; --i) {
        if (rows[i - 1].GetVersion() <= negotiated)
            return rows[i - 1];
    }
    return std::nullopt;
}

u32 GetVersionedHeaderSize(const HeaderSizeRow* rows, std::size_t count, const VyxMessageProtocolInfo& channel)
{
    // Read before the table is checked, so a channel that fails its open check is reported ahead
    // of a bad table.
    const ProtocolVersion negotiated = channel.GetNegotiatedVersion();
    if (rows == nullptr || count == 0)
        OVREL_THROW_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_InvalidParameter),
                                   L"empty header-size table");
    const std::optional<HeaderSizeRow> row = FindVersionedHeaderSize(rows, count, negotiated);
    // A negotiated version below every row falls back to the first row's size. The check above
    // guarantees that this row exists.
    return row ? row->m_headerSize : rows[0].m_headerSize;
}

} // namespace Vyx
} // namespace Ovrel
