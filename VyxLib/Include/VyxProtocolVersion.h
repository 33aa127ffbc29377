// Message-protocol versions: the 2-byte version value, the per-channel record of the versions the host
// offers and the one negotiated with the camera, the process-wide version registry, and header sizes.
#pragma once

#include "OvrelPlatformSync.h"
#include "OvrelUniversalString.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace Ovrel {
namespace Vyx {

// A message-protocol version. On the wire and in calls it is a 16-bit little-endian word whose LOW
// byte is the major (1.1 is 0x0101, 2.0 is 0x0002). Versions are ordered by major * 256 + minor,
// never by the word. 0.0 means no version.
class ProtocolVersion {
public:
    constexpr ProtocolVersion() : m_major(0), m_minor(0) {}
    constexpr ProtocolVersion(u8 major, u8 minor) : m_major(major), m_minor(minor) {}

    static constexpr ProtocolVersion FromWord(u16 word)
    {
        return ProtocolVersion(static_cast<u8>(word & 0xFFu), static_cast<u8>(word >> 8));
    }
    constexpr u16 ToWord() const { return static_cast<u16>(m_major | (m_minor << 8)); }

    constexpr u8 GetMajor() const { return m_major; }
    constexpr u8 GetMinor() const { return m_minor; }
    // major * 256 + minor: the number versions are compared by.
    constexpr u32 GetOrder() const { return (u32(m_major) << 8) | m_minor; }
    constexpr bool IsNone() const { return m_major == 0 && m_minor == 0; }

    friend constexpr bool operator==(ProtocolVersion a, ProtocolVersion b) { return a.GetOrder() == b.GetOrder(); }
    friend constexpr bool operator!=(ProtocolVersion a, ProtocolVersion b) { return !(a == b); }
    friend constexpr bool operator<(ProtocolVersion a, ProtocolVersion b) { return a.GetOrder() < b.GetOrder(); }
    friend constexpr bool operator>(ProtocolVersion a, ProtocolVersion b) { return b < a; }
    friend constexpr bool operator<=(ProtocolVersion a, ProtocolVersion b) { return !(b < a); }
    friend constexpr bool operator>=(ProtocolVersion a, ProtocolVersion b) { return !(a < b); }

private:
    u8 m_major;
    u8 m_minor;
};

// The process-wide mirror of the version state of every channel.sub-channel. The key carries no
// camera identity, so all cameras of the process share the entry of a channel number. An entry is
// created empty the first time an operation names its key and lives until the process ends.
// Every operation may be called from any thread; all run under the registry's own mutex, and none
// posts a log message while holding it.
class ProtocolVersionRegistry {
public:
    struct Entry {
        std::set<ProtocolVersion> m_cameraVersions; // ordered by major * 256 + minor
        std::set<ProtocolVersion> m_hostVersions;
        ProtocolVersion m_negotiatedVersion;
        bool m_registered = false;
        bool m_open = false;
    };

    // The one registry. It is never destroyed, so channels closing during process exit still find it.
    static ProtocolVersionRegistry& GetInstance();

    void AddHostVersion(u8 channel, u8 subChannel, ProtocolVersion version);
    // The first major and, when it differs, the last major of the camera's range, each as major.0.
    void AddCameraMajors(u8 channel, u8 subChannel, u8 firstMajor, u8 lastMajor);
    // An accepted open reply: the version joins the camera side, becomes the negotiated version,
    // and the entry is registered and open.
    void RegisterOpen(u8 channel, u8 subChannel, ProtocolVersion version);
    void SetClosed(u8 channel, u8 subChannel);
    // A copy of the entry (created when missing).
    Entry GetEntry(u8 channel, u8 subChannel);

    ProtocolVersionRegistry(const ProtocolVersionRegistry&) = delete;
    ProtocolVersionRegistry& operator=(const ProtocolVersionRegistry&) = delete;

private:
    ProtocolVersionRegistry() = default;
    ~ProtocolVersionRegistry() = default;

    // Find or create; the caller holds m_mutex.
    Entry& FindEntry(u8 channel, u8 subChannel);

    Platform::Mutex_Cpp m_mutex;
    std::map<std::pair<u8, u8>, Entry> m_entries; // ordered by channel, then sub-channel
};

// The version record of one channel.sub-channel: the versions the host supports (in the order the
// agent added them), the range of majors the camera's channel list allows, the version the open
// request asks for and the version the camera answered with.
//
// Threads: supported versions, the range and a fixed version are set on the configuring thread
// before the channel opens; the open reply arrives on the channel's state thread; agent threads read
// the negotiated version after the channel reports Open. The channel's open handshake orders these
// steps; the two versions are atomic so that a reader racing a re-open still sees a whole value.
class VyxMessageProtocolInfo {
public:
    // True when the channel is open (state Open and its pipe open). An empty hook counts as never open.
    using IsOpenHook = std::function<bool()>;
    // Throws the channel's "not initialized" or "not open" error when it may not be used.
    using EnsureOpenHook = std::function<void()>;

    VyxMessageProtocolInfo(u8 channel, u8 subChannel, IsOpenHook isOpen, EnsureOpenHook ensureOpen);
    virtual ~VyxMessageProtocolInfo();

    VyxMessageProtocolInfo(const VyxMessageProtocolInfo&) = delete;
    VyxMessageProtocolInfo& operator=(const VyxMessageProtocolInfo&) = delete;

    // Appends a version the host offers (duplicates stay) and records it on the registry's host side.
    void AddSupportedVersion(ProtocolVersion version);
    // range: low byte the lowest major, high byte the highest major the camera allows. Chooses the
    // desired version: the highest supported version whose major is in the range. Without one the
    // desired version stays as it was (a warning is logged). Throws ModuleError 0x0065006C while the
    // channel is open, changing nothing.
    void SetClientMajorVersions(u16 range);
    // Stores a version fixed in advance (legacy channels); the next open reply replaces it.
    void SetNegotiatedVersion(ProtocolVersion version);
    // The negotiated version; throws the ensure-open hook's error unless the channel may be used.
    ProtocolVersion GetNegotiatedVersion() const;
    // Last negotiated version >= major.minor; runs neither hook and never throws.
    bool IsNegotiatedAtLeast(u8 major, u8 minor) const;
    // The last negotiated version, whether or not the channel is open now; never throws.
    ProtocolVersion GetLastNegotiatedVersion() const { return ProtocolVersion::FromWord(m_negotiatedVersion.load()); }
    // The camera's answer to the open request, on the channel's state thread. The version is stored
    // as the negotiated one whatever the outcome; true when it is one of the supported versions (the
    // registry entry is then open), false when the channel must refuse the open.
    bool OnOpenReply(ProtocolVersion version);
    // The channel closed: clears the registry's open flag; the record keeps its versions.
    void OnClosed();

    // The version the open request carries (0.0 until one was chosen).
    ProtocolVersion GetDesiredVersion() const { return ProtocolVersion::FromWord(m_desiredVersion.load()); }
    u8 GetClientMinimumMajor() const { return m_clientMinimumMajor; }
    u8 GetClientMaximumMajor() const { return m_clientMaximumMajor; }
    const std::vector<ProtocolVersion>& GetSupportedVersions() const { return m_supportedVersions; }

    // Records the camera's range of majors for a channel.sub-channel: low byte the first major, high
    // byte the last. Only the two ends are recorded, as first.0 and last.0. Any thread.
    static void AddCameraSupportedMajors(u8 channel, u8 subChannel, u16 majors);
    // A multi-line description of the registry entry, for diagnostics. Any thread.
    static Universal::STR_NoThrow<wchar_t> GetStatusText(u8 channel, u8 subChannel);

private:
    bool IsChannelOpen() const;
    void EnsureChannelOpen() const;
    bool IsSupported(ProtocolVersion version) const;

    std::atomic<u16> m_desiredVersion;    // ProtocolVersion word
    std::atomic<u16> m_negotiatedVersion; // ProtocolVersion word
    u8 m_clientMinimumMajor;
    u8 m_clientMaximumMajor;
    std::vector<ProtocolVersion> m_supportedVersions;
    u8 m_channel;
    u8 m_subChannel;
    IsOpenHook m_isOpen;
    EnsureOpenHook m_ensureOpen;
};

// The version a legacy channel list implies: type 1 and type 2 each have a fixed table of
// {channel, sub-channel, major, minor}; other types, and channels missing from the table, give none.
std::optional<ProtocolVersion> GetLegacyProtocolVersion(u32 legacyType, u8 channel, u8 subChannel);

// One row of a message kind's header-size table: the length in bytes of the message's fixed part
// (the 16-byte common message header included) from that version on. Tables list their rows in
// ascending version order; a message kind that never changed has one row.
struct HeaderSizeRow {
    u8 m_major;
    u8 m_minor;
    u16 m_headerSize;

    constexpr ProtocolVersion GetVersion() const { return ProtocolVersion(m_major, m_minor); }
};

// The highest row whose version is not above the negotiated one, or none (negotiated below the first
// row, 0.0 included, or an empty table).
std::optional<HeaderSizeRow> FindVersionedHeaderSize(const HeaderSizeRow* rows, std::size_t count,
                                                     ProtocolVersion negotiated);

template <std::size_t N>
std::optional<HeaderSizeRow> FindVersionedHeaderSize(const HeaderSizeRow (&rows)[N], ProtocolVersion negotiated)
{
    return FindVersionedHeaderSize(rows, N, negotiated);
}

// The header size of a message kind on a channel: its negotiated version (so the channel's "not
// open" error when it is not open) picks the row; below the first row the first row's size is used.
// An empty table is a defect (internal error).
u32 GetVersionedHeaderSize(const HeaderSizeRow* rows, std::size_t count, const VyxMessageProtocolInfo& channel);

template <std::size_t N>
u32 GetVersionedHeaderSize(const HeaderSizeRow (&rows)[N], const VyxMessageProtocolInfo& channel)
{
    return GetVersionedHeaderSize(rows, N, channel);
}

} // namespace Vyx
} // namespace Ovrel
