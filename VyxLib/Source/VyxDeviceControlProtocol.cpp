// The device-control channel's requests, reply readers and property records.

#include "VyxDeviceControlProtocol.h"

#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"
#include "VyxChannel.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Ovrel {
namespace Vyx {

namespace DeviceControl {

// Builds the request messages of the device-control channel and turns its replies into property
// records. A builder picks a header size for the negotiated version, fills a zeroed buffer at
// fixed offsets and hands it over as a send command. On the way in, a MessageReader counts down
// the bytes left in one message; a header reader decodes the fixed part, then a body reader
// consumes the rest, in that order on the same reader. Malformed sizes throw, a failed transfer
// returns false. SortAttributes later derives bounds, default and enum values from the raw
// attributes, and the equality operators serve change detection.
bool PropertyValue::operator==(const PropertyValue& other) const
{
    return value == other.value && valueString == other.valueString && extra == other.extra;
}

bool PropertyAttribute::operator==(const PropertyAttribute& other) const
{
    return attributeType == other.attributeType && value == other.value;
}

// Flags count as well as the value, so a property that turns read-only while its value stays the
// same has a different state.
bool PropertyState::operator==(const PropertyState& other) const
{
    return id == other.id && valueType == other.valueType && flags == other.flags && value == other.value;
}

PropertyDescriptor::PropertyDescriptor() = default;
PropertyDescriptor::PropertyDescriptor(const PropertyDescriptor& other) = default;
PropertyDescriptor::PropertyDescriptor(PropertyDescriptor&& other) noexcept = default;
PropertyDescriptor& PropertyDescriptor::operator=(const PropertyDescriptor& other) = default;
PropertyDescriptor& PropertyDescriptor::operator=(PropertyDescriptor&& other) noexcept = default;
PropertyDescriptor::~PropertyDescriptor() = default;

// displayIndex and auxValue take no part. A different auxValue still shows through attributes,
// from which SortAttributes derives it, but descriptors that differ in displayIndex alone count as
// equal. The derived fields are compared too, so both sides must have gone through SortAttributes,
// or an unchanged descriptor would look different.
bool PropertyDescriptor::operator==(const PropertyDescriptor& other) const
{
    return id == other.id && valueType == other.valueType && flags == other.flags &&
           userLevel == other.userLevel && name == other.name && text2 == other.text2 &&
           group == other.group && unit == other.unit && description == other.description &&
           enumValues == other.enumValues && rangeMin == other.rangeMin && rangeMax == other.rangeMax &&
           defaultValue == other.defaultValue && attributes == other.attributes;
}

bool Property::operator==(const Property& other) const
{
    return id == other.id && valueType == other.valueType && state == other.state &&
           descriptor == other.descriptor;
}

namespace {

// A range bound or default that a later attribute may still fill.
bool IsUntaken(const PropertyValue& slot)
{
    // An invalid value leaves the slot open, so a later attribute of the same kind can replace it.
    return slot.value.GetType() == kValueType_None || slot.value.IsInvalid();
}

} // namespace

// Fills the typed fields from the raw attribute list in one pass and leaves that list as it is.
// valueType must be set beforehand, because bounds, defaults and enum values of another type are
// ignored. The name serves the log line only.
void SortAttributes(PropertyDescriptor& descriptor, const std::string& name)
{
    using namespace DeviceControlProtocol;

    // Clearing first makes a repeated call give the same result: otherwise enum values would
    // double and old bounds would block new ones, since a filled slot is kept.
    descriptor.enumValues.clear();
    descriptor.rangeMin = PropertyValue();
    descriptor.rangeMax = PropertyValue();
    descriptor.defaultValue = PropertyValue();
    descriptor.auxValue = 0;

    const u32 type = descriptor.valueType;
    for (std::size_t i = 0; i < descriptor.attributes.size(); ++i) {
        const PropertyAttribute& attribute = descriptor.attributes[i];
        const PropertyValue& value = attribute.value;
        const bool typeMatches = value.value.GetType() == type;
        bool taken = false;
        switch (attribute.attributeType) {
        case kAttributeType_EnumValue:
            if (typeMatches) {
                // Enum values keep the order of the attributes, and repeated values are kept too.
                descriptor.enumValues.push_back(value);
                taken = true;
            }
            break;
        case kAttributeType_RangeMin:
        case kAttributeType_RangeMax:
        case kAttributeType_DefaultValue: {
            // One reference covers the three kinds, so they share the same rules; writing through
            // it changes the descriptor itself.
            PropertyValue& slot = attribute.attributeType == kAttributeType_RangeMin   ? descriptor.rangeMin
                                  : attribute.attributeType == kAttributeType_RangeMax ? descriptor.rangeMax
                                                                                       : descriptor.defaultValue;
            // The first usable attribute wins. With two range minimums of the right type, 1 and
            // then 5, rangeMin stays 1 and the second goes to the warning below.
            if (typeMatches && IsUntaken(slot)) {
                slot = value;
                taken = true;
            }
            break;
        }
        case kAttributeType_Aux:
            // Zero doubles as the mark for not yet set: of the aux attributes 0, 7 and 9 the first
            // two are taken and the last is ignored, which leaves 7. The type must be u32 here,
            // whatever the descriptor's own type is.
            if (value.value.GetType() == kValueType_U32 && descriptor.auxValue == 0) {
                // A u32 value read off the wire holds at least 4 bytes.
                u32 aux = 0;
                value.value.GetUnsigned(aux);
                descriptor.auxValue = aux;
                taken = true;
            }
            break;
        default:
            break;
        }
        // Reached for unknown kinds, wrong types and repeats. The attribute stays in
        // descriptor.attributes, so it still counts in comparisons.
        if (!taken)
            Universal::LogWarning(L"Vyx ch2 property descriptor (id=%u) ignoring attribute %lu (type=%u). [%hs]",
                                  unsigned(descriptor.id), static_cast<unsigned long>(i),
                                  unsigned(attribute.attributeType), name.c_str());
    }
}

} // namespace DeviceControl

namespace DeviceControlProtocol {

using DeviceControl::PropertyAttribute;
using DeviceControl::PropertyDescriptor;
using DeviceControl::PropertyState;
using DeviceControl::PropertyValue;
using MessageWire::GetU16;
using MessageWire::GetU32;
using MessageWire::PutU16;
using MessageWire::PutU32;
using Platform::EnumIoResult;
using Platform::kIoResult_Success;

namespace {

// ---- Requests ----

template <std::size_t N>
u16 HeaderSizeFor(const HeaderSizeRow (&rows)[N], ProtocolVersion negotiated)
{
    const std::optional<HeaderSizeRow> row = FindVersionedHeaderSize(rows, negotiated);
    // A version without a matching row gets the first row's size instead of an error. A major
    // version of 0 is refused later, in Finish.
    return row ? row->m_headerSize : rows[0].m_headerSize;
}

// A new message of size bytes, zeroed, with its common header written.
std::unique_ptr<u8[]> NewMessage(u8 type, u16 headerSize, u32 size)
{
    std::unique_ptr<u8[]> message = AllocateMessage(size);
    // Header bytes that a builder does not fill go out as zero and not as leftover memory.
    std::memset(message.get(), 0, size);
    WriteCommonHeader(message.get(), kMessageClass_DeviceControl, type, headerSize, size);
    return message;
}

// The version check comes after the message is filled; on refusal the message is freed on the way out.
std::unique_ptr<SendMessageCommand> Finish(ProtocolVersion negotiated, std::unique_ptr<u8[]> message,
                                           const Universal::STR_NoThrow<wchar_t>& description)
{
    if (negotiated.GetMajor() == 0)
        Universal::ThrowError(Universal::ModuleError(kVyxError_FeatureNotSupported, L"Vyx feature not supported!"));
    // Ownership of the buffer moves into the command. A null description is handed on as a null
    // pointer, without calling CStr on it.
    return MakeSendMessageCommand(description.IsNull() ? nullptr : description.CStr(), std::move(message));
}

// Shared by the requests whose one field of their own is a property id. Header size and message
// size are equal since nothing follows the header, and the format must hold exactly one %u for the
// id.
template <std::size_t N>
std::unique_ptr<SendMessageCommand> BuildIdRequest(ProtocolVersion negotiated, const HeaderSizeRow (&rows)[N],
                                                   u8 type, u32 id, const wchar_t* format)
{
    const u16 headerSize = HeaderSizeFor(rows, negotiated);
    std::unique_ptr<u8[]> message = NewMessage(type, headerSize, headerSize);
    // The id takes bytes 16 to 19, so the rows passed in need header sizes of at least 20.
    PutU32(message.get() + 16, id);
    return Finish(negotiated, std::move(message), Universal::Format(format, unsigned(id)));
}

} // namespace

// The request has no fields of its own; header bytes past the common part stay zero.
std::unique_ptr<SendMessageCommand> BuildGetPropList(ProtocolVersion negotiated)
{
    const u16 headerSize = HeaderSizeFor(kGetPropListHeaderSizes, negotiated);
    std::unique_ptr<u8[]> message = NewMessage(kMessageType_GetPropList, headerSize, headerSize);
    return Finish(negotiated, std::move(message), Universal::STR_NoThrow<wchar_t>(L"GetPropList"));
}

std::unique_ptr<SendMessageCommand> BuildGetPropDesc(ProtocolVersion negotiated, u32 id)
{
    return BuildIdRequest(negotiated, kGetPropDescHeaderSizes, kMessageType_GetPropDesc, id, L"GetPropDesc (%u)");
}

std::unique_ptr<SendMessageCommand> BuildGetPropState(ProtocolVersion negotiated, u32 id)
{
    return BuildIdRequest(negotiated, kGetPropStateHeaderSizes, kMessageType_GetPropState, id, L"GetPropState (%u)");
}

// Puts the value's raw bytes straight after the header. Whether the property exists, has this type
// or may be written is not checked here; PropertyTable::SetProperty does that before it queues the
// request.
std::unique_ptr<SendMessageCommand> BuildSetPropValue(ProtocolVersion negotiated, u32 id, const VyxValue& value)
{
    const u64 size = value.GetSize();
    // Checked before the size is narrowed: it ends up in a 16-bit field, so the limit must stay
    // within 65535. The sum below then cannot wrap either.
    if (size > kMaxSetValueSize)
        Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidSize, L"Vyx value is too large."));
    const u16 headerSize = HeaderSizeFor(kSetPropValueHeaderSizes, negotiated);
    // With a header size of 24 and a 4-byte value the message is 28 bytes long and the value
    // starts at offset 24.
    const u32 messageSize = u32(headerSize) + static_cast<u32>(size);
    std::unique_ptr<u8[]> message = NewMessage(kMessageType_SetPropValue, headerSize, messageSize);
    u8* bytes = message.get();
    PutU32(bytes + 16, id);
    // The fixed fields reach up to byte 23, so the header size must be at least 24 or the value
    // would overwrite them.
    PutU16(bytes + 20, static_cast<u16>(size));
    // The wire has one byte for the type, so just the low 8 bits are sent.
    bytes[22] = static_cast<u8>(value.GetType() & 0xFFu);
    bytes[23] = 0;
    // An empty value sends the header alone, with a size field of 0.
    if (size > 0)
        std::memcpy(bytes + headerSize, value.GetData(), static_cast<std::size_t>(size));
    return Finish(negotiated, std::move(message),
                  Universal::Format(L"SetPropValue (%u, type=%u, size=%u)", unsigned(id), unsigned(value.GetType()),
                                    unsigned(size)));
}

std::unique_ptr<SendMessageCommand> BuildRestorePropValue(ProtocolVersion negotiated, u32 id)
{
    return BuildIdRequest(negotiated, kRestorePropValueHeaderSizes, kMessageType_RestorePropValue, id,
                          L"RestorePropValue (%u)");
}

std::unique_ptr<SendMessageCommand> BuildRefreshProp(ProtocolVersion negotiated, u32 id)
{
    return BuildIdRequest(negotiated, kRefreshPropHeaderSizes, kMessageType_RefreshProp, id, L"RefreshProp (%u)");
}

// The three words fill bytes 16 to 27, so the header sizes for this request must be 28 or more.
std::unique_ptr<SendMessageCommand> BuildExecuteCmd(ProtocolVersion negotiated, u32 command, u32 secondWord,
                                                    u32 argument)
{
    const u16 headerSize = HeaderSizeFor(kExecuteCmdHeaderSizes, negotiated);
    std::unique_ptr<u8[]> message = NewMessage(kMessageType_ExecuteCmd, headerSize, headerSize);
    PutU32(message.get() + 16, command);
    PutU32(message.get() + 20, secondWord);
    PutU32(message.get() + 24, argument);
    return Finish(negotiated, std::move(message),
                  Universal::Format(L"ExecuteCmd (%u:%u,0x%x)", unsigned(command), unsigned(secondWord),
                                    unsigned(argument)));
}

// Turns a queued request record into its message, so a queue can hold plain type, id and value.
// The value matters for SetPropValue alone. Types without a case here, among them GetPropList and
// ExecuteCmd, raise an internal error.
std::unique_ptr<SendMessageCommand> BuildPropertyRequest(ProtocolVersion negotiated, const PropertyRequest& request)
{
    switch (request.type) {
    case kMessageType_GetPropDesc:
        return BuildGetPropDesc(negotiated, request.id);
    case kMessageType_GetPropState:
        return BuildGetPropState(negotiated, request.id);
    case kMessageType_SetPropValue:
        return BuildSetPropValue(negotiated, request.id, request.value);
    case kMessageType_RestorePropValue:
        return BuildRestorePropValue(negotiated, request.id);
    case kMessageType_RefreshProp:
        return BuildRefreshProp(negotiated, request.id);
    default:
        OVREL_THROW_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_InvalidParameter),
                                   L"Vyx ch2 no property request of type 0x%02X", unsigned(request.type));
    }
}

// ---- Reading ----

ChannelByteSource::ChannelByteSource(Channel& channel, const Transport::AbortObjects& abortObjects)
    : m_channel(channel), m_abortObjects(abortObjects)
{
}

EnumIoResult ChannelByteSource::ReceiveHeader(u8* destination, u32 destSize, const CommonMessageHeader& received)
{
    return CommonMessageHeader::ReceiveHeader(destination, destSize, destSize, received, m_channel, m_abortObjects);
}

EnumIoResult ChannelByteSource::Read(void* destination, u32 size)
{
    // The read waits without a time limit; the abort objects are handed down so that a wait can be
    // broken off.
    return m_channel.Read(destination, size, m_abortObjects, nullptr, Platform::kInfiniteTimeout);
}

EnumIoResult ChannelByteSource::Skip(u32 count)
{
    return SkipMessageBytes(count, m_channel, m_abortObjects);
}

// The common header has already been taken off the channel when a reader is made, so its bytes do
// not count as left. A messageSize below that size gives 0 instead of wrapping to a huge count,
// and ReceiveHeader then refuses the message.
MessageReader::MessageReader(ByteSource& source, const CommonMessageHeader& received)
    : m_source(source), m_received(received),
      m_remaining(received.messageSize >= CommonMessageHeader::kSize ? received.messageSize - CommonMessageHeader::kSize
                                                                     : 0)
{
}

// Checks both announced sizes before anything is read, then lets the source fill the image. The
// source must consume the message's own header size even when imageSize differs, since the new
// count relies on it.
EnumIoResult MessageReader::ReceiveHeader(u8* image, u32 imageSize)
{
    if (m_received.messageHeaderSize < CommonMessageHeader::kSize)
        Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidData,
                                                     L"Vyx ch2 message header size too small."));
    // Together with the check above, this keeps the subtraction below from wrapping.
    if (m_received.messageSize < m_received.messageHeaderSize)
        Universal::ThrowError(
            Universal::ModuleError(Universal::kGeneralError_InvalidData, L"Vyx ch2 message size too small."));
    const EnumIoResult result = m_source.ReceiveHeader(image, imageSize, m_received);
    // For a messageSize of 40 and a messageHeaderSize of 28, 12 bytes of body are left.
    if (result == kIoResult_Success)
        m_remaining = m_received.messageSize - m_received.messageHeaderSize;
    return result;
}

// Asking for more than is left counts as a caller's mistake and throws an internal error, so the
// body readers first compare wire sizes with the remaining bytes or a budget. Without this limit a
// read would run into the next message.
EnumIoResult MessageReader::Read(void* destination, u32 size)
{
    if (size > m_remaining)
        OVREL_THROW_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_UnexpectedError),
                                   L"Vyx ch2 read of %u bytes with %u left in the message", unsigned(size),
                                   unsigned(m_remaining));
    // An empty read succeeds without touching the source.
    if (size == 0)
        return kIoResult_Success;
    const EnumIoResult result = m_source.Read(destination, size);
    // After a failed transfer the count is left unchanged and may no longer match the position in
    // the channel.
    if (result == kIoResult_Success)
        m_remaining -= size;
    return result;
}

// Keeps the same limit and count as Read, for bytes that nobody needs.
EnumIoResult MessageReader::Skip(u32 count)
{
    if (count > m_remaining)
        OVREL_THROW_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_UnexpectedError),
                                   L"Vyx ch2 skip of %u bytes with %u left in the message", unsigned(count),
                                   unsigned(m_remaining));
    if (count == 0)
        return kIoResult_Success;
    const EnumIoResult result = m_source.Skip(count);
    if (result == kIoResult_Success)
        m_remaining -= count;
    return result;
}

// Leaves the channel at the start of the next message, so trailing data that the readers do not
// know is passed over.
EnumIoResult MessageReader::SkipRest()
{
    return Skip(m_remaining);
}

namespace {

// Being noreturn, it lets the size checks stand as plain ifs with nothing after them. The format
// must have exactly one place for an unsigned value.
[[noreturn]] void Refuse(const wchar_t* extraText, const wchar_t* format, unsigned value)
{
    Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidData, extraText), format, value);
}

// An image of the reply's full header size, zero after the common part, received from the reader.
bool ReceiveImage(MessageReader& reader, std::vector<u8>& image, u32 fullSize)
{
    // Bytes that the source leaves unwritten stay zero, so a field that was not received decodes
    // as 0.
    image.assign(fullSize, 0);
    // The common header was read earlier, so it is put back at the front of the image; offsets
    // such as 16 then count from the start of the message.
    reader.GetCommonHeader().Encode(image.data());
    return reader.ReceiveHeader(image.data(), fullSize) == kIoResult_Success;
}

// A value, its value string and the optional extra word within a budget of the message's bytes;
// whatever the budget holds beyond them is skipped. The budget never exceeds what the reader has left.
bool ReadValueBlock(MessageReader& reader, u32 budget, u16 valueSize, u8 valueType, u8 valueStringSize,
                    const wchar_t* extraText, PropertyValue& out)
{
    // Starting from an empty value keeps old contents from standing in for parts that the message
    // lacks.
    out = PropertyValue();
    // With a valueSize of 0 the announced type is not applied, and out.value stays a default
    // value.
    if (valueSize != 0) {
        const EnumValueType type = static_cast<EnumValueType>(valueType);
        // A value shorter than its type needs is refused, a longer one is accepted and passed on
        // whole. The budget is tested before the buffer is allocated.
        if (valueSize > budget || valueSize < VyxValue::GetTypeSize(type))
            Refuse(extraText, L"valueSize (%u) is invalid.", valueSize);
        std::vector<u8> data(valueSize, 0);
        if (reader.Read(data.data(), valueSize) != kIoResult_Success)
            return false;
        budget -= valueSize;
        out.value = VyxValue(type, data.data(), valueSize);
    }
    if (valueStringSize != 0) {
        if (valueStringSize > budget)
            Refuse(extraText, L"valueStringSize (%u) is too large.", valueStringSize);
        // The spare zero byte ends the text for the assignment from a char pointer; anything after
        // an embedded zero byte is dropped.
        std::vector<char> text(std::size_t(valueStringSize) + 1, '\0');
        if (reader.Read(text.data(), valueStringSize) != kIoResult_Success)
            return false;
        budget -= valueStringSize;
        out.valueString = text.data();
    }
    // For a budget of 14 with a 4-byte value and a 5-byte string, 5 bytes are left: 4 become extra
    // and 1 is skipped. With a budget of 12, 3 are left, extra keeps its default and all 3 are
    // skipped.
    if (budget > 3) {
        u8 word[4];
        if (reader.Read(word, 4) != kIoResult_Success)
            return false;
        budget -= 4;
        out.extra = GetU32(word);
    }
    // The reader has to stop exactly at the end of the budget, because the next attribute record
    // starts there.
    return reader.Skip(budget) == kIoResult_Success;
}

const wchar_t kListText[] = L"Vyx ch2 property list message.";
const wchar_t kStateText[] = L"Vyx ch2 property.";
const wchar_t kAttributeText[] = L"Vyx ch2 property attribute.";
const wchar_t kDescriptorText[] = L"Vyx ch2 property descriptor.";

} // namespace

// Replaces ids with the listed ids in wire order. Zeros and duplicates are kept for
// PropertyTable::UpdatePropertyList to sort out. When this returns false or throws, ids is
// unchanged.
bool ReadPropListMessage(MessageReader& reader, std::vector<u32>& ids)
{
    std::vector<u8> image;
    if (!ReceiveImage(reader, image, kPropListMessageSize))
        return false;
    const u16 count = GetU16(image.data() + 16);
    std::vector<u32> result;
    if (count != 0) {
        const u32 bytes = 4u * count; // at most 262140, no wrap
        // A count that claims more ids than the message holds is refused before the payload buffer
        // is allocated.
        if (bytes > reader.GetRemaining())
            Refuse(kListText, L"propertyCount (%u) is too large.", count);
        std::vector<u8> payload(bytes);
        if (reader.Read(payload.data(), bytes) != kIoResult_Success)
            return false;
        result.reserve(count);
        // A count of 3 gives 12 payload bytes, read as ids at offsets 0, 4 and 8.
        for (u32 i = 0; i < count; ++i)
            result.push_back(GetU32(payload.data() + 4 * i));
    }
    if (reader.SkipRest() != kIoResult_Success)
        return false;
    ids = std::move(result);
    return true;
}

// Decodes the fixed part alone and leaves the reader at the value block, so a caller can look at
// the id before it reads the body.
bool ReceivePropStateHeader(MessageReader& reader, PropStateMessage& header)
{
    std::vector<u8> image;
    if (!ReceiveImage(reader, image, kPropStateMessageSize))
        return false;
    const u8* bytes = image.data();
    header.common = CommonMessageHeader::Decode(bytes);
    header.id = GetU32(bytes + 16);
    header.flags = GetU32(bytes + 20);
    header.valueSize = GetU16(bytes + 24);
    header.valueType = bytes[26];
    header.valueStringSize = bytes[27];
    return true;
}

// Needs the header decoded from this same reader, because its sizes describe the bytes that come
// next.
bool ReadPropStateBody(MessageReader& reader, const PropStateMessage& header, PropertyState& state)
{
    PropertyState result;
    result.id = header.id;
    result.valueType = header.valueType;
    result.flags = header.flags;
    // The whole remainder is the budget, so four or more bytes after the string yield the extra
    // word. The block skips to the end itself, and SkipRest below has nothing left to do.
    if (!ReadValueBlock(reader, reader.GetRemaining(), header.valueSize, header.valueType, header.valueStringSize,
                        kStateText, result.value))
        return false;
    if (reader.SkipRest() != kIoResult_Success)
        return false;
    // Assigned last, so a failed read leaves the caller's state unchanged.
    state = std::move(result);
    return true;
}

bool ReadPropStateMessage(MessageReader& reader, PropertyState& state)
{
    PropStateMessage header;
    return ReceivePropStateHeader(reader, header) && ReadPropStateBody(reader, header, state);
}

// Takes text sizes and offsets as they come; ReadPropDescBody checks them against the message.
bool ReceivePropDescHeader(MessageReader& reader, PropDescMessage& header)
{
    std::vector<u8> image;
    if (!ReceiveImage(reader, image, kPropDescMessageSize))
        return false;
    const u8* bytes = image.data();
    header.common = CommonMessageHeader::Decode(bytes);
    header.id = GetU32(bytes + 16);
    header.flags = GetU32(bytes + 20);
    header.valueType = bytes[24];
    header.userLevel = bytes[25];
    header.attributeCount = GetU16(bytes + 26);
    header.displayIndex = GetU32(bytes + 28);
    // Each text has a 4-byte entry, size first and then offset: index 2 is read from bytes 40 and
    // 42.
    for (std::size_t i = 0; i < kDescriptorTextCount; ++i) {
        header.texts[i].size = GetU16(bytes + 32 + 4 * i);
        header.texts[i].offset = GetU16(bytes + 34 + 4 * i);
    }
    return true;
}

// Works front to back because the reader cannot go back: attributes, then texts, then the unused
// rest. Derived fields such as rangeMin stay empty until SortAttributes runs.
bool ReadPropDescBody(MessageReader& reader, const PropDescMessage& header, PropertyDescriptor& descriptor)
{
    PropertyDescriptor result;

    // Attribute records, back to back after the header.
    for (u32 i = 0; i < header.attributeCount; ++i) {
        // Checked on each round, so an attributeCount larger than the message can hold ends in an
        // error and not in a read past its end.
        if (reader.GetRemaining() < kAttributeHeaderSize)
            Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidData, kAttributeText),
                                  L"Message size is too small.");
        u8 record[kAttributeHeaderSize];
        if (reader.Read(record, kAttributeHeaderSize) != kIoResult_Success)
            return false;
        const u16 attributeSize = GetU16(record);
        // A size below the record header would wrap the budget: refused as too large, whatever remains.
        if (attributeSize < kAttributeHeaderSize ||
            u32(attributeSize) - kAttributeHeaderSize > reader.GetRemaining())
            Refuse(kAttributeText, L"attributeSize (%u) is too large.", attributeSize);
        // attributeSize includes its own record header, so that part is taken off before the value
        // block is read.
        const u32 budget = u32(attributeSize) - kAttributeHeaderSize;
        PropertyAttribute attribute;
        attribute.attributeType = record[2];
        if (!ReadValueBlock(reader, budget, GetU16(record + 4), record[6], record[7], kAttributeText, attribute.value))
            return false;
        result.attributes.push_back(std::move(attribute));
    }

    // Texts: one read spans the lowest start to the highest end. Ends are taken in 32 bits, where an
    // offset and a size of 16 bits each cannot wrap.
    std::string* const targets[kDescriptorTextCount] = {&result.name, &result.text2, &result.group, &result.unit,
                                                        &result.description};
    bool anyText = false;
    u32 low = 0;
    u32 high = 0;
    // Offsets count from the start of the message. Texts at offset 100 with size 5 and at offset
    // 120 with size 10 give low 100 and high 130. An empty text is passed over, whatever its
    // offset says.
    for (const TextReference& text : header.texts) {
        if (text.size == 0)
            continue;
        const u32 start = text.offset;
        const u32 end = u32(text.offset) + u32(text.size);
        low = anyText ? std::min(low, start) : start;
        high = anyText ? std::max(high, end) : end;
        anyText = true;
    }
    if (anyText) {
        // Texts must start after everything read so far, as earlier bytes are gone from the
        // channel. In the example, with 90 bytes consumed, 10 are skipped and 30 are read.
        const u32 consumed = reader.GetConsumed();
        if (low < consumed)
            Refuse(kDescriptorText, L"string offset (%u) too small.", low);
        // The two bounds together keep the skip and the read within what the reader has left.
        if (high > reader.GetMessageSize())
            Refuse(kDescriptorText, L"string offset (%u) too large.", high);
        if (reader.Skip(low - consumed) != kIoResult_Success)
            return false;
        std::vector<char> span(high - low);
        if (reader.Read(span.data(), high - low) != kIoResult_Success)
            return false;
        // The order of the texts in the message does not matter and they may share bytes, since
        // each is copied at its own distance from low: the text at 120 starts at index 20.
        // Explicit sizes make a terminating zero unnecessary.
        for (std::size_t i = 0; i < kDescriptorTextCount; ++i) {
            const TextReference& text = header.texts[i];
            if (text.size != 0)
                targets[i]->assign(span.data() + (text.offset - low), text.size);
        }
    }

    if (reader.SkipRest() != kIoResult_Success)
        return false;

    result.id = header.id;
    result.flags = header.flags;
    result.valueType = header.valueType;
    result.displayIndex = header.displayIndex;
    result.userLevel = header.userLevel;
    descriptor = std::move(result);
    return true;
}

bool ReadPropDescMessage(MessageReader& reader, PropertyDescriptor& descriptor)
{
    PropDescMessage header;
    return ReceivePropDescHeader(reader, header) && ReadPropDescBody(reader, header, descriptor);
}

// Form for a live channel: received must be the common header just read from it. The source is
// declared before the reader that uses it, so it outlives the reader.
bool ReadPropListMessage(const CommonMessageHeader& received, Channel& channel,
                         const Transport::AbortObjects& abortObjects, std::vector<u32>& ids)
{
    ChannelByteSource source(channel, abortObjects);
    MessageReader reader(source, received);
    return ReadPropListMessage(reader, ids);
}

bool ReadPropStateMessage(const CommonMessageHeader& received, Channel& channel,
                          const Transport::AbortObjects& abortObjects, PropertyState& state)
{
    ChannelByteSource source(channel, abortObjects);
    MessageReader reader(source, received);
    return ReadPropStateMessage(reader, state);
}

bool ReadPropDescMessage(const CommonMessageHeader& received, Channel& channel,
                         const Transport::AbortObjects& abortObjects, PropertyDescriptor& descriptor)
{
    ChannelByteSource source(channel, abortObjects);
    MessageReader reader(source, received);
    return ReadPropDescMessage(reader, descriptor);
}

} // namespace DeviceControlProtocol
} // namespace Vyx
} // namespace Ovrel
