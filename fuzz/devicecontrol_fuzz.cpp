// Fuzz target of the channel-2 replies: the property list, descriptor and state messages, read by the
// reply readers through their byte-source seam and applied to a property table, as the device-control
// agent's receive thread does.
//
// Input: messages back to back, as the channel delivers them. Each is dispatched on its common
// header; one of another kind is skipped. The input ends at the first message that is refused or that
// the stream cannot complete (a closed channel).
//
// Checked besides memory safety: a reader that answers true has consumed exactly its message, and no
// refusal reaches an internal error.

#include "FuzzSupport.h"

#include "VyxDeviceControlProtocol.h"
#include "VyxDeviceControlTable.h"
#include "VyxMessage.h"

#include "OvrelUniversalError.h"

#include <algorithm>
#include <cstring>
#include <list>

namespace Ovrel {
namespace Vyx {
namespace Fuzz {
namespace {

namespace Protocol = DeviceControlProtocol;
using Platform::EnumIoResult;

// The input as the channel's stream; reading past its end fails as a closed channel does.
class StreamSource final : public Protocol::ByteSource {
public:
    StreamSource(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    std::size_t Position() const { return m_position; }
    std::size_t Left() const { return m_size - m_position; }

    bool TakeCommonHeader(CommonMessageHeader& header)
    {
        if (Left() < CommonMessageHeader::kSize)
            return false;
        header = CommonMessageHeader::Decode(m_data + m_position);
        m_position += CommonMessageHeader::kSize;
        return true;
    }

    EnumIoResult ReceiveHeader(u8* destination, u32 destSize, const CommonMessageHeader& received) override
    {
        if (destSize < CommonMessageHeader::kSize || received.messageHeaderSize < CommonMessageHeader::kSize)
            Fail("ReceiveHeader asked for with destSize %u and header size %u", unsigned(destSize),
                 unsigned(received.messageHeaderSize));
        received.Encode(destination);
        const u32 headerSize = received.messageHeaderSize;
        if (!Take(destination + CommonMessageHeader::kSize, std::min(headerSize, destSize) - CommonMessageHeader::kSize))
            return Platform::kIoResult_Closed;
        if (headerSize > destSize && !Take(nullptr, headerSize - destSize))
            return Platform::kIoResult_Closed;
        return Platform::kIoResult_Success;
    }

    EnumIoResult Read(void* destination, u32 size) override
    {
        return Take(destination, size) ? Platform::kIoResult_Success : Platform::kIoResult_Closed;
    }

    EnumIoResult Skip(u32 count) override
    {
        return Take(nullptr, count) ? Platform::kIoResult_Success : Platform::kIoResult_Closed;
    }

private:
    bool Take(void* destination, std::size_t size)
    {
        if (size > Left()) {
            m_position = m_size;
            return false;
        }
        if (destination != nullptr && size != 0)
            std::memcpy(destination, m_data + m_position, size);
        m_position += size;
        return true;
    }

    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
};

// The table's outlet as the agent has it: requests are built for version 1.0 and dropped.
class Outlet final : public DeviceControl::PropertyTableOutlet {
public:
    void PostPropertyNotify(DeviceControl::EnumPropertyNotify code, const std::vector<u32>& ids) override
    {
        (void)code;
        m_notified += ids.size();
    }
    bool QueuePropertyRequest(const Protocol::PropertyRequest& request) override
    {
        const std::unique_ptr<SendMessageCommand> command = Protocol::BuildPropertyRequest(ProtocolVersion(1, 0), request);
        if (command == nullptr || command->GetMessageSize() < CommonMessageHeader::kSize)
            Fail("a property request was built without a message");
        return true;
    }
    void ClearQueuedRequests() override {}

    std::size_t m_notified = 0;
};

// What the application may do with the table once records arrived.
void UseTable(DeviceControl::PropertyTable& table)
{
    for (const DeviceControl::Property& property : table.GetProperties()) {
        DeviceControl::PropertyDescriptor descriptor;
        DeviceControl::PropertyState state;
        if (!table.GetPropertyDescriptor(property.id, descriptor) || !table.GetPropertyState(property.id, state))
            Fail("a listed complete property has no descriptor or state");
        (void)table.GetPropertyName(property.id);
        try {
            table.SetProperty(property.id, state.value.value);
            if (!descriptor.enumValues.empty())
                table.SetProperty(property.id, descriptor.enumValues.back().value);
            table.RefreshProperty(property.id);
        } catch (const Universal::ModuleError&) {
            // A value the camera reported that cannot be sent back: refused, not a defect.
        }
    }
    table.RestorePropertyValue(Protocol::kAllProperties);
    table.GetIdsWithoutDescriptor(nullptr);
}

// One message; false when the input ends here.
bool HandleMessage(StreamSource& source, DeviceControl::PropertyTable& table)
{
    CommonMessageHeader header;
    if (!source.TakeCommonHeader(header))
        return false;
    const std::size_t start = source.Position() - CommonMessageHeader::kSize;
    Protocol::MessageReader reader(source, header);

    bool read = false;
    if (header.messageClass == kMessageClass_DeviceControl &&
        header.messageType == Protocol::kMessageType_PropListMessage) {
        std::vector<u32> ids;
        read = Protocol::ReadPropListMessage(reader, ids);
        if (read)
            table.UpdatePropertyList(std::move(ids));
    } else if (header.messageClass == kMessageClass_DeviceControl &&
               header.messageType == Protocol::kMessageType_PropDescMessage) {
        DeviceControl::PropertyDescriptor descriptor;
        read = Protocol::ReadPropDescMessage(reader, descriptor);
        if (read)
            table.ApplyPropertyDescriptor(descriptor);
    } else if (header.messageClass == kMessageClass_DeviceControl &&
               header.messageType == Protocol::kMessageType_PropStateMessage) {
        DeviceControl::PropertyState state;
        read = Protocol::ReadPropStateMessage(reader, state);
        if (read)
            table.ApplyPropertyState(state);
    } else {
        // Another kind: the receive loop skips it whole once its sizes are sane.
        if (header.messageHeaderSize < CommonMessageHeader::kSize || header.messageSize < header.messageHeaderSize)
            return false;
        return reader.SkipRest() == Platform::kIoResult_Success;
    }
    if (!read)
        return false;
    if (reader.GetRemaining() != 0 || source.Position() - start != header.messageSize)
        Fail("a reader consumed %zu bytes of a message of %u (%u left)", source.Position() - start,
             unsigned(header.messageSize), unsigned(reader.GetRemaining()));
    UseTable(table);
    return true;
}

void Run(const std::uint8_t* data, std::size_t size)
{
    StreamSource source(data, size);
    Outlet outlet;
    DeviceControl::PropertyTable table(outlet);
    table.SetPropertyListActive(true);
    try {
        while (HandleMessage(source, table)) {
        }
    } catch (const Universal::ModuleError&) {
        // Refused content: the agent closes the channel.
    }
    table.SetPropertyListActive(false);
    UseTable(table);
}

} // namespace
} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Ovrel::Vyx::Fuzz::TrapInternalErrors();
    Ovrel::Vyx::Fuzz::Run(data, size);
    return 0;
}
