// The device-control channel's wire protocol: the requests the library sends, the property list,
// descriptor and state replies it reads, and the records in which it keeps a camera property.
#pragma once

#include "OvrelPlatformSync.h"
#include "OvrelUniversalString.h"
#include "VyxMessage.h"
#include "VyxProtocolVersion.h"
#include "VyxTransport.h"
#include "VyxValue.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {

// ---------------------------------------------------------------------------------------------
// Records. Plain value types, copied deep; each owns its texts and vectors.
// ---------------------------------------------------------------------------------------------
namespace DeviceControl {

// One value as the camera reports it.
struct PropertyValue {
    VyxValue value;          // type 0 and empty when the message carried no value bytes
    std::string valueString; // the camera's display text of the value; empty when none was sent
    u32 extra = 0;           // the optional extra word; 0 when absent

    bool operator==(const PropertyValue& other) const;
    bool operator!=(const PropertyValue& other) const { return !(*this == other); }
};

// One attribute record of a descriptor, as received.
struct PropertyAttribute {
    u32 attributeType = 0; // DeviceControlProtocol::EnumAttributeType
    PropertyValue value;

    bool operator==(const PropertyAttribute& other) const;
    bool operator!=(const PropertyAttribute& other) const { return !(*this == other); }
};

struct PropertyState {
    u32 id = 0;
    u32 valueType = 0; // EnumValueType, from the state message also when it carried no value bytes
    u32 flags = 0;     // DeviceControlProtocol::EnumPropertyStateFlags
    PropertyValue value; // its invalid flag mirrors state flag 0x1 once the table has applied it

    bool operator==(const PropertyState& other) const;
    bool operator!=(const PropertyState& other) const { return !(*this == other); }
};

struct PropertyDescriptor {
    u32 id = 0;
    u32 valueType = 0;    // EnumValueType
    u32 flags = 0;        // DeviceControlProtocol::EnumPropertyDescriptorFlags
    u32 displayIndex = 0; // the table replaces 0 by the id
    u32 userLevel = 0;    // DeviceControlProtocol::EnumPropertyUserLevel
    std::string name;     // used in log texts
    std::string text2;    // carried and compared, no other use
    std::string group;
    std::string unit;
    std::string description;
    // Derived from attributes by SortAttributes; empty in a descriptor fresh from the reader.
    std::vector<PropertyValue> enumValues; // the allowed values, in attribute order
    PropertyValue rangeMin;                // type 0 and empty when the camera sent none
    PropertyValue rangeMax;
    PropertyValue defaultValue;
    u32 auxValue = 0; // the auxiliary 32-bit word; 0 when none
    // Every attribute record of the message, in message order, also those the sorting ignored.
    std::vector<PropertyAttribute> attributes;

    PropertyDescriptor();
    PropertyDescriptor(const PropertyDescriptor& other);
    PropertyDescriptor(PropertyDescriptor&& other) noexcept;
    PropertyDescriptor& operator=(const PropertyDescriptor& other);
    PropertyDescriptor& operator=(PropertyDescriptor&& other) noexcept;
    ~PropertyDescriptor();

    // displayIndex and auxValue take no part in the comparison.
    bool operator==(const PropertyDescriptor& other) const;
    bool operator!=(const PropertyDescriptor& other) const { return !(*this == other); }
};

// One entry of the device-control agent's property table.
struct Property {
    u32 id = 0;
    // 0 while the property is incomplete; set once, to the common type, when a state and a
    // descriptor of the same value type have both arrived.
    u32 valueType = 0;
    PropertyState state;           // all zero until the first state arrives
    PropertyDescriptor descriptor; // empty until the first descriptor arrives

    bool operator==(const Property& other) const;
    bool operator!=(const Property& other) const { return !(*this == other); }
};

// Fills enumValues, rangeMin, rangeMax, defaultValue and auxValue from attributes (derived fields
// are emptied first). The first matching range bound and default win; every enumeration value of
// the descriptor's type goes into enumValues. Each attribute that nothing takes is logged as a
// warning naming its index and the property name. Any thread; the descriptor is the caller's.
void SortAttributes(PropertyDescriptor& descriptor, const std::string& name);

} // namespace DeviceControl

// ---------------------------------------------------------------------------------------------
// Protocol enumerations and message kinds.
// ---------------------------------------------------------------------------------------------
namespace DeviceControlProtocol {

// Message types of class 0x66. A reply's type is its request's with bit 0x80 set; only the three
// reply types below are known messages.
enum EnumMessageType : u8 {
    kMessageType_GetPropList = 0x02,
    kMessageType_GetPropDesc = 0x03,
    kMessageType_GetPropState = 0x04,
    kMessageType_SetPropValue = 0x05,
    kMessageType_RestorePropValue = 0x06,
    kMessageType_RefreshProp = 0x07,
    kMessageType_ExecuteCmd = 0x0A,
    kMessageType_PropListMessage = 0x82,
    kMessageType_PropDescMessage = 0x83,
    kMessageType_PropStateMessage = 0x84
};

enum EnumPropertyStateFlags : u32 {
    kPropertyState_NotValid = 0x1, // the value's invalid flag is set from it
    kPropertyState_ReadOnly = 0x2,
    kPropertyState_Disabled = 0x4,
    kPropertyState_Defined = 0x8 // without effect in the library
};
constexpr u32 kPropertyState_KnownFlags = 0xF;

enum EnumPropertyDescriptorFlags : u32 {
    kPropertyDescriptor_SelectOnly = 0x1,
    kPropertyDescriptor_DisplayAsHex = 0x2,
    kPropertyDescriptor_RefreshRequired = 0x4
};
constexpr u32 kPropertyDescriptor_KnownFlags = 0x7;

enum EnumAttributeType : u32 {
    kAttributeType_EnumValue = 1,
    kAttributeType_RangeMin = 2,
    kAttributeType_RangeMax = 3,
    kAttributeType_DefaultValue = 4,
    kAttributeType_Aux = 5 // an auxiliary 32-bit word
};

// User levels the camera defines; the library gives them no meaning and stores any other value.
enum EnumPropertyUserLevel : u32 {
    kPropertyUserLevel_0 = 0,
    kPropertyUserLevel_10 = 10,
    kPropertyUserLevel_11 = 11,
    kPropertyUserLevel_20 = 20
};
constexpr bool IsDefinedUserLevel(u32 level)
{
    return level == kPropertyUserLevel_0 || level == kPropertyUserLevel_10 ||
           level == kPropertyUserLevel_11 || level == kPropertyUserLevel_20;
}

// Commands of ExecuteCmd.
enum EnumCommand : u32 {
    kCommand_ReleaseShutter = 1, // second word 0, argument 0
    kCommand_2 = 2               // a 32-bit argument, second word 0
};

// The property id that addresses every property in RestorePropValue and RefreshProp.
constexpr u32 kAllProperties = 0xFFFFFFFFu;

// Header-size tables (one row, version 1.0, which is also the default size).
constexpr HeaderSizeRow kGetPropListHeaderSizes[] = {{1, 0, 16}};
constexpr HeaderSizeRow kGetPropDescHeaderSizes[] = {{1, 0, 20}};
constexpr HeaderSizeRow kGetPropStateHeaderSizes[] = {{1, 0, 20}};
constexpr HeaderSizeRow kSetPropValueHeaderSizes[] = {{1, 0, 24}};
constexpr HeaderSizeRow kRestorePropValueHeaderSizes[] = {{1, 0, 20}};
constexpr HeaderSizeRow kRefreshPropHeaderSizes[] = {{1, 0, 20}};
constexpr HeaderSizeRow kExecuteCmdHeaderSizes[] = {{1, 0, 28}};
constexpr HeaderSizeRow kPropListMessageHeaderSizes[] = {{1, 0, 20}};
constexpr HeaderSizeRow kPropDescMessageHeaderSizes[] = {{1, 0, 52}};
constexpr HeaderSizeRow kPropStateMessageHeaderSizes[] = {{1, 0, 32}};

// The largest value a SetPropValue can carry (its size field is 16 bits).
constexpr u64 kMaxSetValueSize = 0xFFFF;

// Full header sizes of the three replies, the size of an attribute record's header, and the
// number of texts a descriptor references.
constexpr u32 kPropListMessageSize = 20;
constexpr u32 kPropDescMessageSize = 52;
constexpr u32 kPropStateMessageSize = 32;
constexpr u32 kAttributeHeaderSize = 8;
constexpr std::size_t kDescriptorTextCount = 5;

// ---------------------------------------------------------------------------------------------
// Requests. Each builder fills a message of its own with the header size that the negotiated
// version of channel 2 gives, then checks the version: a major of 0 (nothing negotiated) throws
// ModuleError 0x015E001D "Vyx feature not supported!" and the message is freed. The command owns
// the buffer, carries the log description and no send time-out. Any thread.
// ---------------------------------------------------------------------------------------------
std::unique_ptr<SendMessageCommand> BuildGetPropList(ProtocolVersion negotiated);
std::unique_ptr<SendMessageCommand> BuildGetPropDesc(ProtocolVersion negotiated, u32 id);
std::unique_ptr<SendMessageCommand> BuildGetPropState(ProtocolVersion negotiated, u32 id);
// A value of more than 0xFFFF bytes throws ModuleError 0x00650005 "Vyx value is too large.".
std::unique_ptr<SendMessageCommand> BuildSetPropValue(ProtocolVersion negotiated, u32 id, const VyxValue& value);
// id kAllProperties addresses every property.
std::unique_ptr<SendMessageCommand> BuildRestorePropValue(ProtocolVersion negotiated, u32 id);
std::unique_ptr<SendMessageCommand> BuildRefreshProp(ProtocolVersion negotiated, u32 id);
std::unique_ptr<SendMessageCommand> BuildExecuteCmd(ProtocolVersion negotiated, u32 command, u32 secondWord,
                                                    u32 argument);

// A request about one property, as the property table asks the agent to send it: type is one of
// GetPropDesc, GetPropState, SetPropValue (with value), RestorePropValue and RefreshProp.
struct PropertyRequest {
    EnumMessageType type = kMessageType_GetPropDesc;
    u32 id = 0;
    VyxValue value; // SetPropValue only

    bool operator==(const PropertyRequest& other) const
    {
        return type == other.type && id == other.id && value == other.value;
    }
};

// The builder of the request's type; any other type is a defect (internal error, thrown).
std::unique_ptr<SendMessageCommand> BuildPropertyRequest(ProtocolVersion negotiated, const PropertyRequest& request);

// ---------------------------------------------------------------------------------------------
// Replies.
// ---------------------------------------------------------------------------------------------

// Where a reply reader takes the bytes of a message whose 16-byte common header has already been
// read. Each call answers kIoResult_Success when it moved all its bytes, else the result that ended
// it early (the stream is then out of step).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The rest of the header after the common header, as CommonMessageHeader::ReceiveHeader does it:
    // the received 16 bytes are written over the start of destination, then min(received header
    // size, destSize) - 16 bytes follow; a longer header's excess is dropped; a shorter one leaves the
    // rest of destination as preset.
    virtual Platform::EnumIoResult ReceiveHeader(u8* destination, u32 destSize,
                                                 const CommonMessageHeader& received) = 0;
    virtual Platform::EnumIoResult Read(void* destination, u32 size) = 0;
    virtual Platform::EnumIoResult Skip(u32 count) = 0;
};

// The bytes of a channel: reads without time-out, ended early by the abort objects (borrowed; they
// must outlive the source). Used on the thread that reads the channel.
class ChannelByteSource final : public ByteSource {
public:
    ChannelByteSource(Channel& channel, const Transport::AbortObjects& abortObjects);

    Platform::EnumIoResult ReceiveHeader(u8* destination, u32 destSize, const CommonMessageHeader& received) override;
    Platform::EnumIoResult Read(void* destination, u32 size) override;
    Platform::EnumIoResult Skip(u32 count) override;

private:
    Channel& m_channel;
    const Transport::AbortObjects& m_abortObjects;
};

// One received message being read: every read and skip is counted against the bytes of the
// message still unread, from its messageSize. Not shared between threads.
class MessageReader {
public:
    // received: the common header just read (16 bytes of the message consumed).
    MessageReader(ByteSource& source, const CommonMessageHeader& received);

    const CommonMessageHeader& GetCommonHeader() const { return m_received; }
    u32 GetMessageSize() const { return m_received.messageSize; }
    // Bytes of the message not yet read.
    u32 GetRemaining() const { return m_remaining; }
    // Bytes of the message read so far.
    u32 GetConsumed() const { return m_received.messageSize - m_remaining; }

    // Receives the header into a preset image of imageSize bytes; afterwards the remaining bytes are
    // messageSize - messageHeaderSize. A messageHeaderSize below 16 or above messageSize is refused
    // with ModuleError 0x00650003 before anything is read.
    Platform::EnumIoResult ReceiveHeader(u8* image, u32 imageSize);
    // Reads or skips bytes of the message; asking for more than remains is a defect of the caller
    // (internal error, thrown), since every count from the camera is checked first.
    Platform::EnumIoResult Read(void* destination, u32 size);
    Platform::EnumIoResult Skip(u32 count);
    // Skips whatever is left of the message.
    Platform::EnumIoResult SkipRest();

private:
    ByteSource& m_source;
    CommonMessageHeader m_received;
    u32 m_remaining;
};

// A text reference of a descriptor reply: size and offset from the start of the message.
struct TextReference {
    u16 size = 0;
    u16 offset = 0;
};

// The decoded fixed parts of the three replies (fields the sender's shorter header lacks are 0).
struct PropListMessage {
    CommonMessageHeader common;
    u16 propertyCount = 0;
};

struct PropStateMessage {
    CommonMessageHeader common;
    u32 id = 0;
    u32 flags = 0;
    u16 valueSize = 0;
    u8 valueType = 0;
    u8 valueStringSize = 0;
};

struct PropDescMessage {
    CommonMessageHeader common;
    u32 id = 0;
    u32 flags = 0;
    u8 valueType = 0;
    u8 userLevel = 0;
    u16 attributeCount = 0;
    u32 displayIndex = 0;
    // name, text2, group, unit, description, in that order.
    TextReference texts[kDescriptorTextCount];
};

// Reply readers. Each reads what its name says from the reader's message and answers true when
// that part has been consumed, false (no record) as soon as a read or skip ends early. Malformed
// content is refused with ModuleError 0x00650003 (logged with a detail text, then thrown); the reader
// stops at once and leaves the rest of the message unread. Called on the thread that reads the
// channel.

// The whole property-list reply: the ids in message order; the rest of the message is skipped.
bool ReadPropListMessage(MessageReader& reader, std::vector<u32>& ids);

// The header of a state reply, then its body (value, value string, optional extra word, the rest
// skipped); ReadPropStateMessage does both.
bool ReceivePropStateHeader(MessageReader& reader, PropStateMessage& header);
bool ReadPropStateBody(MessageReader& reader, const PropStateMessage& header, DeviceControl::PropertyState& state);
bool ReadPropStateMessage(MessageReader& reader, DeviceControl::PropertyState& state);

// The header of a descriptor reply, then its body (attribute records, texts, the rest skipped): the
// descriptor holds the header fields, the five texts and attributes; displayIndex as sent and the
// derived fields empty. ReadPropDescMessage does both.
bool ReceivePropDescHeader(MessageReader& reader, PropDescMessage& header);
bool ReadPropDescBody(MessageReader& reader, const PropDescMessage& header, DeviceControl::PropertyDescriptor& descriptor);
bool ReadPropDescMessage(MessageReader& reader, DeviceControl::PropertyDescriptor& descriptor);

// The same readers on a channel whose common header has just been read, with the receive thread's
// abort objects; every read is without time-out.
bool ReadPropListMessage(const CommonMessageHeader& received, Channel& channel,
                         const Transport::AbortObjects& abortObjects, std::vector<u32>& ids);
bool ReadPropStateMessage(const CommonMessageHeader& received, Channel& channel,
                          const Transport::AbortObjects& abortObjects, DeviceControl::PropertyState& state);
bool ReadPropDescMessage(const CommonMessageHeader& received, Channel& channel,
                         const Transport::AbortObjects& abortObjects, DeviceControl::PropertyDescriptor& descriptor);

} // namespace DeviceControlProtocol
} // namespace Vyx
} // namespace Ovrel
