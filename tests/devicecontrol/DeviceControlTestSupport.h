// Fixtures of the device-control tests: a byte source over one message held in memory, a recording
// outlet for the property table, a little-endian byte writer for hand-built messages, and the id of a
// thrown module error.
#pragma once

#include "OvrelUniversalError.h"
#include "VyxDeviceControlProtocol.h"
#include "VyxDeviceControlTable.h"
#include "VyxMessage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

using Bytes = std::vector<u8>;

// Appends little-endian fields; for the case tables, next to the literal golden vectors.
class WireBytes {
public:
    WireBytes& U8(u32 value)
    {
        m_bytes.push_back(static_cast<u8>(value));
        return *this;
    }
    WireBytes& U16(u32 value) { return U8(value).U8(value >> 8); }
    WireBytes& U32(u32 value) { return U16(value).U16(value >> 16); }
    WireBytes& Raw(const Bytes& bytes)
    {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    WireBytes& Text(const std::string& text)
    {
        m_bytes.insert(m_bytes.end(), text.begin(), text.end());
        return *this;
    }
    WireBytes& Zeros(std::size_t count)
    {
        m_bytes.insert(m_bytes.end(), count, 0);
        return *this;
    }
    // Common header of class 0x66.
    WireBytes& Common(u8 type, u16 headerSize, u32 messageSize)
    {
        return U32(0x44332211).U8(0x66).U8(type).U16(headerSize).U32(messageSize).U32(0);
    }
    std::size_t Size() const { return m_bytes.size(); }
    const Bytes& Get() const { return m_bytes; }

private:
    Bytes m_bytes;
};

// One message in memory, read the way a channel gives it: the common header first, then what the
// reader asks for. Reading past the bytes held answers kIoResult_Closed (a channel that closed
// mid-message). Every operation is recorded.
class MemoryByteSource : public DeviceControlProtocol::ByteSource {
public:
    struct Step {
        char kind; // 'h' header bytes read, 'r' read, 's' skip
        u32 size;
        bool operator==(const Step& other) const { return kind == other.kind && size == other.size; }
    };

    explicit MemoryByteSource(Bytes bytes) : m_bytes(std::move(bytes)) {}

    // The 16-byte common header, as the receive thread reads it before dispatch.
    CommonMessageHeader TakeCommonHeader()
    {
        u8 raw[CommonMessageHeader::kSize] = {};
        Take(raw, CommonMessageHeader::kSize);
        return CommonMessageHeader::Decode(raw);
    }

    Platform::EnumIoResult ReceiveHeader(u8* destination, u32 destSize, const CommonMessageHeader& received) override
    {
        received.Encode(destination);
        const u32 headerSize = received.messageHeaderSize;
        const u32 wanted = std::min(headerSize, destSize) - CommonMessageHeader::kSize;
        m_steps.push_back({'h', wanted});
        if (!Take(destination + CommonMessageHeader::kSize, wanted))
            return Platform::kIoResult_Closed;
        if (headerSize > destSize && !Take(nullptr, headerSize - destSize))
            return Platform::kIoResult_Closed;
        return Platform::kIoResult_Success;
    }

    Platform::EnumIoResult Read(void* destination, u32 size) override
    {
        m_steps.push_back({'r', size});
        return Take(destination, size) ? Platform::kIoResult_Success : Platform::kIoResult_Closed;
    }

    Platform::EnumIoResult Skip(u32 count) override
    {
        m_steps.push_back({'s', count});
        return Take(nullptr, count) ? Platform::kIoResult_Success : Platform::kIoResult_Closed;
    }

    std::size_t Position() const { return m_position; }
    const std::vector<Step>& Steps() const { return m_steps; }

private:
    bool Take(void* destination, std::size_t size)
    {
        if (size > m_bytes.size() - m_position) {
            m_position = m_bytes.size();
            return false;
        }
        if (destination != nullptr && size > 0)
            std::memcpy(destination, m_bytes.data() + m_position, size);
        m_position += size;
        return true;
    }

    Bytes m_bytes;
    std::size_t m_position = 0;
    std::vector<Step> m_steps;
};

// The table's outlet as the agent will be: requests are built for real with the channel version
// (so building failures come out as they would), queued only while "the send thread runs".
class RecordingOutlet : public DeviceControl::PropertyTableOutlet {
public:
    struct Notification {
        DeviceControl::EnumPropertyNotify code;
        std::vector<u32> ids;
        bool operator==(const Notification& other) const { return code == other.code && ids == other.ids; }
    };

    void PostPropertyNotify(DeviceControl::EnumPropertyNotify code, const std::vector<u32>& ids) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_notifications.push_back({code, ids});
    }

    bool QueuePropertyRequest(const DeviceControlProtocol::PropertyRequest& request) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_sendThreadRunning)
            return false;
        if (m_failType && *m_failType == request.type)
            Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_NotOpen, L"Vyx channel 2.0 not open."));
        const std::unique_ptr<SendMessageCommand> command = DeviceControlProtocol::BuildPropertyRequest(m_version, request);
        m_queued.push_back(request);
        return true;
    }

    void ClearQueuedRequests() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queued.clear();
        ++m_clearCount;
    }

    // Settings.
    void SetSendThreadRunning(bool running)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sendThreadRunning = running;
    }
    void SetVersion(ProtocolVersion version)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_version = version;
    }
    // Requests of this type throw as on a channel that closed meanwhile.
    void FailRequestsOfType(std::optional<DeviceControlProtocol::EnumMessageType> type)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failType = type;
    }

    // What came out.
    std::vector<Notification> Notifications() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notifications;
    }
    std::vector<DeviceControlProtocol::PropertyRequest> Queued() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queued;
    }
    int ClearCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_clearCount;
    }
    void Forget()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_notifications.clear();
        m_queued.clear();
    }

private:
    mutable std::mutex m_mutex;
    bool m_sendThreadRunning = true;
    ProtocolVersion m_version{1, 0};
    std::optional<DeviceControlProtocol::EnumMessageType> m_failType;
    std::vector<Notification> m_notifications;
    std::vector<DeviceControlProtocol::PropertyRequest> m_queued;
    int m_clearCount = 0;
};

// The id of the module error the call throws; 0 when it throws none.
template <class Call>
u32 ThrownId(Call&& call)
{
    try {
        call();
    } catch (const Universal::ModuleError& error) {
        return error.GetModuleErrorId();
    }
    return 0;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
