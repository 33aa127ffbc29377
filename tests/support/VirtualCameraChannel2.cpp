// The virtual camera's channel 2: its property records, the encoders of the list, descriptor and
// state messages written field by field from the message tables, and the answers to the host's requests.
#include "VirtualCameraChannel2.h"

#include "CameraBytes.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

// Plays the camera's side of channel 2 for tests: it decodes host requests, answers them from a
// set of property records, and lets a test push changes of its own or spoil replies. Incoming data
// passes through OnData to HandleMessage, which decodes a request, has Answer update the records
// and encode the replies, applies a queued fault, logs the request and sends. m_stateMutex guards
// the records, faults and log, while m_sendMutex keeps outgoing messages whole and in order. Where
// both are held, m_sendMutex is taken first, and m_stateMutex is released before anything is sent.
template <class T>
std::vector<uint8_t> BytesOf(T value)
{
    // The raw object bytes are copied, so T has to be trivially copyable. uint16_t(200) becomes
    // the two bytes C8 00.
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T)); // the test machines are little-endian, like the wire
    return bytes;
}

// The value string as sent: the text and a terminating zero, at most 255 bytes.
std::vector<uint8_t> ValueStringBytes(const std::string& text)
{
    // An empty text yields no bytes at all, not a lone zero, so the length byte written by the
    // encoders is 0 and the string is absent from the message.
    if (text.empty())
        return {};
    // The cut at 254 leaves room for the zero, so the length still fits the single length byte of
    // the encoders: "ISO 200" gives 8 bytes, and a text of 300 characters gives 255.
    std::vector<uint8_t> bytes(text.begin(), text.begin() + std::ptrdiff_t(std::min<std::size_t>(text.size(), 254)));
    bytes.push_back(0);
    return bytes;
}

// The numeric value of a scalar type, for range checks; false for types without an order.
bool NumericOf(uint8_t type, const std::vector<uint8_t>& data, long double& out)
{
    // The size test keeps the reads below inside the buffer. A size of 0 marks text and undefined
    // types, which have no number to compare.
    if (data.size() < Ch2TypeSize(type) || Ch2TypeSize(type) == 0)
        return false;
    const uint8_t* p = data.data();
    switch (type) {
    // The casts to signed types restore the sign before widening: the byte FB under type 1 becomes
    // -5, under type 2 it stays 251. long double lets CheckSet compare integers and floats through
    // one path.
    case 1: out = int8_t(p[0]); return true;
    case 2: out = p[0]; return true;
    case 3: out = int16_t(Get16(p)); return true;
    case 4: out = Get16(p); return true;
    case 5: out = int32_t(Get32(p)); return true;
    case 6: case 11: case 13: out = Get32(p); return true;
    case 7: out = static_cast<long double>(int64_t(Get64(p))); return true;
    case 8: case 14: out = static_cast<long double>(Get64(p)); return true;
    case 9: {
        // memcpy reads the float without assuming that the bytes are aligned for it.
        float f;
        std::memcpy(&f, p, 4);
        out = f;
        return true;
    }
    case 10: {
        double d;
        std::memcpy(&d, p, 8);
        out = d;
        return true;
    }
    // Type 12 and the structured types end here, so CheckSet applies no range to them even if the
    // property has one.
    default:
        return false;
    }
}

// The common header of a reply of class 0x66; its fields are appended after it.
std::vector<uint8_t> Header(uint8_t type, uint16_t headerSize, uint32_t messageSize)
{
    // The encoders pass 0 as the message size, because the full length is known only after the
    // fields are appended; SetMessageSize then fills it in.
    std::vector<uint8_t> bytes(kCommonMessageHeaderLength);
    EncodeMessageHeader(kClassDeviceControl, type, headerSize, messageSize, bytes.data());
    return bytes;
}

// Value bytes of a fixed-size type: a pattern that differs between properties.
std::vector<uint8_t> Pattern(uint8_t type, uint32_t seed)
{
    // The arithmetic wraps to one byte. For id 0x1020 the first bytes are 225, 232 and 239, and
    // the next id starts 31 higher, modulo 256, so mixed-up values of neighbouring properties show
    // in a comparison.
    std::vector<uint8_t> bytes(Ch2TypeSize(type));
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(seed * 31u + i * 7u + 1u);
    return bytes;
}

} // namespace

// Gives the fixed byte count of a type, or 0 for type 20 and for undefined numbers. CheckSet reads
// 0 as "any length", NumericOf as "not a number", and Pattern then makes an empty value, so a new
// fixed-size type needs an entry here to be checked at all.
std::size_t Ch2TypeSize(uint8_t type)
{
    switch (type) {
    case 1: case 2: case 12: return 1;
    case 3: case 4: return 2;
    case 5: case 6: case 9: case 11: case 13: return 4;
    case 7: case 8: case 10: case 14: return 8;
    case 21: return 32;
    case 22: return 80;
    case 23: return 256;
    case 30: case 31: case 32: case 34: case 35: case 36: return 8;
    case 33: case 37: return 16;
    case 38: case 39: case 40: return 16;
    case 41: return 32;
    case 50: return 3;
    case 51: return 6;
    case 52: case 53: return 12;
    case 54: return 24;
    case 55: return 4;
    case 56: return 8;
    case 57: case 58: return 16;
    case 59: return 32;
    case 70: case 71: case 72: return 8;
    case 73: return 16;
    default: return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Values and properties

Ch2Value Ch2Value::Of(uint8_t type, std::vector<uint8_t> data, std::string text)
{
    Ch2Value value;
    value.type = type;
    value.data = std::move(data);
    value.text = std::move(text);
    return value;
}

// Each of these factories ties a C++ type to one type number, and the width of its argument has to
// equal what Ch2TypeSize returns for that number, or CheckSet would refuse a value encoded the
// same way.
Ch2Value Ch2Value::I8(int8_t v) { return Of(1, BytesOf(v)); }
Ch2Value Ch2Value::U8(uint8_t v) { return Of(2, BytesOf(v)); }
Ch2Value Ch2Value::I16(int16_t v) { return Of(3, BytesOf(v)); }
Ch2Value Ch2Value::U16(uint16_t v) { return Of(4, BytesOf(v)); }
Ch2Value Ch2Value::I32(int32_t v) { return Of(5, BytesOf(v)); }
Ch2Value Ch2Value::U32(uint32_t v) { return Of(6, BytesOf(v)); }
Ch2Value Ch2Value::I64(int64_t v) { return Of(7, BytesOf(v)); }
Ch2Value Ch2Value::U64(uint64_t v) { return Of(8, BytesOf(v)); }
Ch2Value Ch2Value::F32(float v) { return Of(9, BytesOf(v)); }
Ch2Value Ch2Value::F64(double v) { return Of(10, BytesOf(v)); }
Ch2Value Ch2Value::Enum(uint32_t v) { return Of(11, BytesOf(v)); }
// The byte is built by hand because the language does not fix sizeof(bool) at 1, while type 12 is
// one byte wide.
Ch2Value Ch2Value::Bool(bool v) { return Of(12, {uint8_t(v ? 1 : 0)}); }
// The text becomes the value data itself, without a terminating zero; its length travels in the
// value size field. The display text stays empty.
Ch2Value Ch2Value::Text(const std::string& text) { return Of(20, std::vector<uint8_t>(text.begin(), text.end())); }

// Builds a text of fixed width, padded with zeros. For type 21, "Lens A" becomes 6 characters and
// 26 zeros.
Ch2Value Ch2Value::TextField(uint8_t type, const std::string& text)
{
    std::vector<uint8_t> bytes(Ch2TypeSize(type), 0);
    // One byte is held back so that the field always ends in a zero, even when the text is cut. A
    // type of size 0 copies nothing, which also avoids the wrap of 0 - 1.
    std::copy_n(text.begin(), std::min(text.size(), bytes.empty() ? 0 : bytes.size() - 1), bytes.begin());
    return Of(type, std::move(bytes));
}

// The value doubles as the default, so a restore works on every property made here unless the
// caller clears the default. Changing value afterwards leaves the default as it was.
Ch2Property MakeProperty(uint32_t id, const Ch2Value& value, const std::string& name)
{
    Ch2Property property;
    property.id = id;
    property.valueType = value.type;
    property.name = name;
    property.value = value;
    property.defaultValue = value;
    return property;
}

// Builds 44 properties with fixed ids: 0x1001 to 0x100A cover the special features, 0x1010 to
// 0x1017 and 0x1020 to 0x1039 the remaining types. Tests that rely on an id, a value or the list
// order depend on this sequence.
std::vector<Ch2Property> MakeScenarioProperties()
{
    std::vector<Ch2Property> properties;

    // 0x1001: a range with a default, a group and a unit.
    Ch2Property iso = MakeProperty(0x1001, Ch2Value::Of(4, BytesOf(uint16_t(200)), "ISO 200"), "Exposure index");
    // Both bounds are inclusive in CheckSet: a host may set 100 or 6400, while 50 gets OutOfRange.
    iso.rangeMin = Ch2Value::U16(100);
    iso.rangeMax = Ch2Value::U16(6400);
    iso.defaultValue = Ch2Value::Of(4, BytesOf(uint16_t(100)), "ISO 100");
    iso.group = "Exposure";
    iso.unit = "ISO";
    iso.description = "Sensitivity of the sensor";
    properties.push_back(iso);

    // 0x1002: a value list, select only, user level 10.
    Ch2Property wb = MakeProperty(0x1002, Ch2Value::Of(11, BytesOf(uint32_t(2)), "Daylight"), "White balance");
    wb.descriptorFlags = kCh2DescSelectOnly;
    wb.userLevel = 10;
    wb.group = "Colour";
    const char* const wbTexts[] = {"Auto", "Daylight", "Cloudy", "Tungsten"};
    for (uint32_t i = 0; i < 4; ++i)
        wb.enumValues.push_back(Ch2Value::Of(11, BytesOf(uint32_t(i + 1)), wbTexts[i]));
    // The default is a copy of the first entry, text included, so a restore moves the property
    // from 2, "Daylight", to 1, "Auto". A set to 5 is refused as NotInList.
    wb.defaultValue = wb.enumValues[0];
    properties.push_back(wb);

    // 0x1003: a signed range.
    Ch2Property ev = MakeProperty(0x1003, Ch2Value::I32(0), "Exposure compensation");
    ev.rangeMin = Ch2Value::I32(-30);
    ev.rangeMax = Ch2Value::I32(30);
    ev.unit = "1/10 EV";
    ev.group = "Exposure";
    properties.push_back(ev);

    // 0x1004: read-only, user level 11.
    Ch2Property battery = MakeProperty(0x1004, Ch2Value::U8(87), "Battery level");
    // The flags are assigned, not added, so kCh2StateDefined has to be repeated. The read-only bit
    // is what makes CheckSet refuse a set.
    battery.stateFlags = kCh2StateDefined | kCh2StateReadOnly;
    battery.userLevel = 11;
    battery.unit = "%";
    battery.group = "Power";
    properties.push_back(battery);

    // 0x1005: a float range with an extra word on the value.
    Ch2Property aperture = MakeProperty(0x1005, Ch2Value::Of(9, BytesOf(4.0f), "f/4"), "Aperture");
    // The extra word is added after MakeProperty copied the default, so only the present value has
    // it. A restore, or an accepted set, replaces the whole value and the word is gone from the
    // next state message.
    aperture.value.extra = 0x11;
    aperture.rangeMin = Ch2Value::F32(1.4f);
    aperture.rangeMax = Ch2Value::F32(22.0f);
    aperture.unit = "f";
    aperture.group = "Exposure";
    properties.push_back(aperture);

    // 0x1006: a text of any length, user level 20.
    Ch2Property owner = MakeProperty(0x1006, Ch2Value::Text("Test Owner"), "Owner");
    owner.userLevel = 20;
    owner.group = "Setup";
    properties.push_back(owner);

    // 0x1007: disabled.
    Ch2Property flash = MakeProperty(0x1007, Ch2Value::Bool(false), "Flash");
    flash.stateFlags = kCh2StateDefined | kCh2StateDisabled;
    properties.push_back(flash);

    // 0x1008: display as hexadecimal, refresh required, an auxiliary word, both texts.
    Ch2Property reg = MakeProperty(0x1008, Ch2Value::U32(0xDEADBEEFu), "Register");
    reg.descriptorFlags = kCh2DescDisplayAsHex | kCh2DescRefreshRequired;
    reg.aux = 7;
    reg.text2 = "reg";
    reg.description = "A raw register";
    reg.displayIndex = 3;
    properties.push_back(reg);

    // 0x1009: a value the camera reports as not valid.
    Ch2Property clock = MakeProperty(0x1009, Ch2Value::Of(13, BytesOf(uint32_t(1700000000u))), "Clock");
    // CheckSet does not look at the not-valid flag, so unlike a disabled property this one still
    // accepts a set of the right type and size.
    clock.stateFlags = kCh2StateDefined | kCh2StateNotValid;
    properties.push_back(clock);

    // 0x100A: read-only 64-bit counter.
    Ch2Property count = MakeProperty(0x100A, Ch2Value::U64(123456789012ull), "Shutter count");
    count.stateFlags = kCh2StateDefined | kCh2StateReadOnly;
    properties.push_back(count);

    // Every other defined type, from 0x1010 on, with pattern bytes.
    properties.push_back(MakeProperty(0x1010, Ch2Value::I8(-5), "Signed byte"));
    properties.push_back(MakeProperty(0x1011, Ch2Value::I16(-1234), "Signed word"));
    properties.push_back(MakeProperty(0x1012, Ch2Value::I64(-9876543210ll), "Signed long"));
    properties.push_back(MakeProperty(0x1013, Ch2Value::F64(0.125), "Double"));
    properties.push_back(MakeProperty(0x1014, Ch2Value::Of(14, BytesOf(uint64_t(1700000000123ull))), "Clock 64"));
    properties.push_back(MakeProperty(0x1015, Ch2Value::TextField(21, "Lens A"), "Lens name"));
    properties.push_back(MakeProperty(0x1016, Ch2Value::TextField(22, "Copyright holder"), "Copyright"));
    properties.push_back(MakeProperty(0x1017, Ch2Value::TextField(23, "A longer comment"), "Comment"));
    const uint8_t geometryTypes[] = {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41,
                                     50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 70, 71, 72, 73};
    uint32_t id = 0x1020;
    for (const uint8_t type : geometryTypes) {
        // The id serves as the seed, so the bytes depend on the position in geometryTypes.
        // Inserting a type in the middle shifts the ids and patterns of those after it; append new
        // ones at the end.
        properties.push_back(MakeProperty(id, Ch2Value::Of(type, Pattern(type, id)), "Type " + std::to_string(type)));
        ++id;
    }
    return properties;
}

// ---------------------------------------------------------------------------------------------
// Encoders and the decoder

std::vector<uint8_t> VirtualCameraChannel2::EncodePropList(const std::vector<uint32_t>& ids)
{
    std::vector<uint8_t> message = Header(kTypePropListReply, kPropListReplyHeaderLength, 0);
    // The count takes 16 bits and is followed by two zero bytes, then 4 bytes per id. An empty
    // list is still a full message with a count of 0.
    Append16(message, uint32_t(ids.size()));
    Append16(message, 0);
    for (const uint32_t id : ids)
        Append32(message, id);
    // The size field was written as 0 and can be set only now that the message is complete.
    SetMessageSize(message);
    return message;
}

// Writes one attribute record of a descriptor: 8 bytes of fixed fields, the value, its display
// string, the optional extra word and the trailing bytes. The default "ISO 100" of property 0x1001
// takes 8 + 2 + 8 = 18 bytes.
std::vector<uint8_t> VirtualCameraChannel2::EncodeAttribute(uint8_t type, const Ch2Value& value,
                                                            const std::vector<uint8_t>& trailing)
{
    const std::vector<uint8_t> valueString = ValueStringBytes(value.text);
    std::vector<uint8_t> record;
    // The total stands at the front of the record, so it is summed before anything is written.
    // Every part appended below has to be counted here, or a reader stepping from record to record
    // by this size would land in the wrong place.
    const std::size_t size = kAttributeHeaderLength + value.data.size() + valueString.size() +
                             (value.extra ? 4 : 0) + trailing.size();
    Append16(record, uint32_t(size));
    record.push_back(type);
    record.push_back(0);
    Append16(record, uint32_t(value.data.size()));
    record.push_back(value.type);
    // The one-byte length counts the terminating zero and cannot overflow, as ValueStringBytes
    // stops at 255.
    record.push_back(uint8_t(valueString.size()));
    record.insert(record.end(), value.data.begin(), value.data.end());
    record.insert(record.end(), valueString.begin(), valueString.end());
    if (value.extra)
        Append32(record, *value.extra);
    record.insert(record.end(), trailing.begin(), trailing.end());
    return record;
}

// Encodes the attribute records first, because the fixed part of the message needs their number
// and total size before they are appended. The result is the fixed fields, five text length and
// offset pairs, the records, then the texts.
std::vector<uint8_t> VirtualCameraChannel2::EncodeDescriptor(const Ch2Property& property)
{
    std::vector<std::vector<uint8_t>> records;
    for (const Ch2Value& value : property.enumValues)
        records.push_back(EncodeAttribute(kCh2AttrEnumValue, value));
    // Optional parts that are not set produce no record, so the record count in the message varies
    // with the property.
    if (property.rangeMin)
        records.push_back(EncodeAttribute(kCh2AttrRangeMin, *property.rangeMin));
    if (property.rangeMax)
        records.push_back(EncodeAttribute(kCh2AttrRangeMax, *property.rangeMax));
    if (property.defaultValue)
        records.push_back(EncodeAttribute(kCh2AttrDefault, *property.defaultValue));
    if (property.aux)
        records.push_back(EncodeAttribute(kCh2AttrAux, Ch2Value::U32(*property.aux)));
    for (const Ch2Attribute& attribute : property.extraAttributes)
        records.push_back(EncodeAttribute(attribute.type, attribute.value, attribute.trailing));

    std::size_t attributeBytes = 0;
    for (const std::vector<uint8_t>& record : records)
        attributeBytes += record.size();

    std::vector<uint8_t> message = Header(kTypePropDescReply, kPropDescReplyHeaderLength, 0);
    Append32(message, property.id);
    Append32(message, property.descriptorFlags);
    message.push_back(property.valueType);
    message.push_back(property.userLevel);
    Append16(message, uint32_t(records.size()));
    Append32(message, property.displayIndex);
    // Both loops below walk this one array, which keeps the offsets in step with the order in
    // which the texts are appended.
    const std::string* const texts[] = {&property.name, &property.text2, &property.group, &property.unit,
                                        &property.description};
    // Offsets count from the start of the message. Property 0x1001 has records of 10, 10 and 18
    // bytes, so its name starts 38 bytes after the fixed part and its group, 14 characters later,
    // at 52.
    std::size_t offset = kPropDescReplyHeaderLength + attributeBytes;
    for (const std::string* text : texts) {
        Append16(message, uint32_t(text->size()));
        // An empty text gets offset 0 as well as length 0, and since it adds nothing to the
        // running offset the next text is unaffected.
        Append16(message, text->empty() ? 0 : uint32_t(offset));
        offset += text->size();
    }
    for (const std::vector<uint8_t>& record : records)
        message.insert(message.end(), record.begin(), record.end());
    for (const std::string* text : texts)
        message.insert(message.end(), text->begin(), text->end());
    SetMessageSize(message);
    return message;
}

// Encodes the present value with its flags. The order after the fixed part is value, display
// string, extra word: for the initial state of property 0x1005 that is 4 + 4 + 4 bytes.
std::vector<uint8_t> VirtualCameraChannel2::EncodeState(const Ch2Property& property)
{
    const std::vector<uint8_t> valueString = ValueStringBytes(property.value.text);
    std::vector<uint8_t> message = Header(kTypePropStateReply, kPropStateReplyHeaderLength, 0);
    Append32(message, property.id);
    Append32(message, property.stateFlags);
    Append16(message, uint32_t(property.value.data.size()));
    // The type comes from the property, not from its value, so a value put in by ChangeState with
    // another type is still announced under the property's type.
    message.push_back(property.valueType);
    message.push_back(uint8_t(valueString.size()));
    Append32(message, 0);
    message.insert(message.end(), property.value.data.begin(), property.value.data.end());
    message.insert(message.end(), valueString.begin(), valueString.end());
    if (property.value.extra)
        Append32(message, *property.value.extra);
    SetMessageSize(message);
    return message;
}

// Turns the message bytes into a request record and keeps a copy of them. The message must hold at
// least the common header, since that is read before any length is checked. Bad lengths are not
// reported by the return value but by the malformed flag, which stops HandleMessage from
// answering.
Ch2Request VirtualCameraChannel2::DecodeRequest(const std::vector<uint8_t>& message)
{
    Ch2Request request;
    request.bytes = message;
    const MessageHeader header = DecodeMessageHeader(message.data());
    request.type = header.messageType;
    const uint8_t* p = message.data();
    const std::size_t size = message.size();
    switch (request.type) {
    case kTypeGetPropList:
        break;
    case kTypeGetPropDesc:
    case kTypeGetPropState:
    case kTypeRestorePropValue:
    case kTypeRefreshProp:
        // Two lengths are tested: the declared header has to include the id at bytes 16 to 19, and
        // the buffer has to really contain them.
        if (header.headerSize < 20 || size < 20)
            request.malformed = true;
        else
            request.id = Get32(p + 16);
        break;
    case kTypeSetPropValue: {
        if (header.headerSize < 24 || size < 24) {
            request.malformed = true;
            break;
        }
        request.id = Get32(p + 16);
        const std::size_t valueSize = Get16(p + 20);
        request.valueType = p[22];
        // The value begins after the declared header, which may be longer than 24 bytes, and must
        // fill the rest exactly. With a header of 24 and a value size of 2, only a message of 26
        // bytes passes. The id is already stored at this point, so a fault bound to it still
        // applies.
        if (size != std::size_t(header.headerSize) + valueSize) {
            request.malformed = true;
            break;
        }
        request.value.assign(p + header.headerSize, p + size);
        break;
    }
    case kTypeExecuteCmd:
        if (header.headerSize < 28 || size < 28) {
            request.malformed = true;
            break;
        }
        request.id = Get32(p + 16);
        request.secondWord = Get32(p + 20);
        request.argument = Get32(p + 24);
        break;
    default:
        break;
    }
    return request;
}

// ---------------------------------------------------------------------------------------------
// The handler

VirtualCameraChannel2::VirtualCameraChannel2(VirtualCamera& camera, Channel2Config config)
    : m_camera(camera), m_config(std::move(config))
{
}

// Replaces the configuration, properties included, without telling the host; SendPropertyList does
// that. The request log, the queued faults and the shutter count stay.
void VirtualCameraChannel2::SetConfig(const Channel2Config& config)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_config = config;
}

Channel2Config VirtualCameraChannel2::GetConfig() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_config;
}

std::vector<Ch2Property> VirtualCameraChannel2::Properties() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_config.properties;
}

// Returns a copy, so the caller can read it without the lock and does not see later changes.
std::optional<Ch2Property> VirtualCameraChannel2::FindProperty(uint32_t id) const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    for (const Ch2Property& property : m_config.properties) {
        if (property.id == id)
            return property;
    }
    return std::nullopt;
}

// The caller must hold m_stateMutex and use the pointer only under that lock, since adding or
// removing a property may move the vector's elements. It does not lock by itself because the mutex
// is not recursive.
Ch2Property* VirtualCameraChannel2::Find(uint32_t id)
{
    for (Ch2Property& property : m_config.properties) {
        if (property.id == id)
            return &property;
    }
    return nullptr;
}

// Also expects m_stateMutex to be held. Unlisted properties are left out of the list, yet Find
// still reaches them by id.
std::vector<uint32_t> VirtualCameraChannel2::ListedIds() const
{
    std::vector<uint32_t> ids;
    for (const Ch2Property& property : m_config.properties) {
        if (property.listed)
            ids.push_back(property.id);
    }
    return ids;
}

// Faults for a request type queue up in the order they are set, and TakeFault searches them from
// the front.
void VirtualCameraChannel2::SetReplyFault(uint8_t requestType, const Ch2ReplyFault& fault)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_faults[requestType].push_back(fault);
}

void VirtualCameraChannel2::ClearFaults()
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_faults.clear();
}

// Picks the first queued fault for this type whose id is unset or equal to the given one, and uses
// it up by one. A count of 2 spoils two replies and then vanishes; a negative count is not reduced
// and lasts until ClearFaults.
std::optional<Ch2ReplyFault> VirtualCameraChannel2::TakeFault(uint8_t type, uint32_t id)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    auto it = m_faults.find(type);
    if (it == m_faults.end())
        return std::nullopt;
    std::vector<Ch2ReplyFault>& faults = it->second;
    for (auto fault = faults.begin(); fault != faults.end(); ++fault) {
        if (fault->count == 0 || (fault->id && *fault->id != id))
            continue;
        // The copy is made before the count drops, because erasing the entry invalidates the
        // iterator.
        const Ch2ReplyFault taken = *fault;
        if (fault->count > 0 && --fault->count == 0)
            faults.erase(fault);
        return taken;
    }
    return std::nullopt;
}

// Reads the payload limit under m_stateMutex and lets go of it before waiting for m_sendMutex.
// Holding on to it would reverse the lock order of the other methods and could deadlock.
// m_sendMutex is recursive because most callers already hold it.
LinkResult VirtualCameraChannel2::SendMessages(const Messages& messages)
{
    std::size_t maxPayload = 0;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        maxPayload = m_config.maxPacketPayload;
    }
    std::lock_guard<std::recursive_mutex> sendLock(m_sendMutex);
    return SendMessageStream(m_camera, 2, 0, messages, maxPayload);
}

LinkResult VirtualCameraChannel2::SendRaw(const std::vector<uint8_t>& bytes)
{
    return SendMessages({bytes});
}

// Adds a property, or overwrites the one with the same id in place so that the list order stays,
// then sends the new id list.
LinkResult VirtualCameraChannel2::AddProperty(const Ch2Property& property)
{
    // Held from the change to the end of the send, so two threads changing properties cannot send
    // their lists in the opposite order to their changes. The other change and send methods do the
    // same.
    std::lock_guard<std::recursive_mutex> sendLock(m_sendMutex);
    std::vector<uint8_t> list;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (Ch2Property* existing = Find(property.id))
            *existing = property;
        else
            m_config.properties.push_back(property);
        list = EncodePropList(ListedIds());
    }
    return SendMessages({list});
}

// The list goes out even when no property had the id.
LinkResult VirtualCameraChannel2::RemoveProperty(uint32_t id)
{
    std::lock_guard<std::recursive_mutex> sendLock(m_sendMutex);
    std::vector<uint8_t> list;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        auto& properties = m_config.properties;
        properties.erase(std::remove_if(properties.begin(), properties.end(),
                                        [id](const Ch2Property& property) { return property.id == id; }),
                         properties.end());
        list = EncodePropList(ListedIds());
    }
    return SendMessages({list});
}

// Replaces the descriptive part of a property and announces only the descriptor. An unknown id
// sends nothing and returns Closed, the same result the other methods here give for one.
LinkResult VirtualCameraChannel2::ChangeDescriptor(const Ch2Property& property)
{
    std::lock_guard<std::recursive_mutex> sendLock(m_sendMutex);
    std::vector<uint8_t> descriptor;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        Ch2Property* existing = Find(property.id);
        if (existing == nullptr)
            return LinkResult::Closed;
        Ch2Property changed = property;
        // Value, state flags and listing are carried over from the stored record, so whatever the
        // caller's copy has in those fields is ignored.
        changed.value = existing->value;
        changed.stateFlags = existing->stateFlags;
        changed.listed = existing->listed;
        *existing = changed;
        descriptor = EncodeDescriptor(changed);
    }
    return SendMessages({descriptor});
}

// Changes a value from the camera's side, so CheckSet is not consulted: ranges, lists and the
// read-only flag do not apply. Without flags the old ones remain.
LinkResult VirtualCameraChannel2::ChangeState(uint32_t id, const Ch2Value& value, std::optional<uint32_t> flags)
{
    std::lock_guard<std::recursive_mutex> sendLock(m_sendMutex);
    std::vector<uint8_t> state;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        Ch2Property* existing = Find(id);
        if (existing == nullptr)
            return LinkResult::Closed;
        existing->value = value;
        if (flags)
            existing->stateFlags = *flags;
        state = EncodeState(*existing);
    }
    return SendMessages({state});
}

LinkResult VirtualCameraChannel2::SendPropertyList()
{
    std::lock_guard<std::recursive_mutex> sendLock(m_sendMutex);
    std::vector<uint8_t> list;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        list = EncodePropList(ListedIds());
    }
    return SendMessages({list});
}

LinkResult VirtualCameraChannel2::SendDescriptor(uint32_t id)
{
    return SendEncoded(id, &EncodeDescriptor);
}

LinkResult VirtualCameraChannel2::SendState(uint32_t id)
{
    return SendEncoded(id, &EncodeState);
}

// Shared body of SendDescriptor and SendState. The encoder arrives as a plain function pointer,
// which works only because both encoders are static members.
LinkResult VirtualCameraChannel2::SendEncoded(uint32_t id, std::vector<uint8_t> (*encode)(const Ch2Property& property))
{
    std::lock_guard<std::recursive_mutex> sendLock(m_sendMutex);
    std::vector<uint8_t> message;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        const Ch2Property* property = Find(id);
        if (property == nullptr)
            return LinkResult::Closed;
        message = encode(*property);
    }
    return SendMessages({message});
}

std::vector<Ch2Request> VirtualCameraChannel2::Requests() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_requests;
}

std::size_t VirtualCameraChannel2::CountRequests(uint8_t type) const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return std::size_t(std::count_if(m_requests.begin(), m_requests.end(),
                                     [type](const Ch2Request& request) { return request.type == type; }));
}

// Counts requests already logged too, so to wait for one more, pass the earlier count plus one.
// Returns false if the count is not reached in time. A request is logged before its reply is sent,
// so a true result does not mean that the reply is out.
bool VirtualCameraChannel2::WaitForRequests(uint8_t type, std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    return m_requestsChanged.wait_for(lock, timeout, [&] {
        return std::size_t(std::count_if(m_requests.begin(), m_requests.end(),
                                         [type](const Ch2Request& request) { return request.type == type; })) >= count;
    });
}

void VirtualCameraChannel2::SetShutterHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_shutterHook = std::move(hook);
}

std::size_t VirtualCameraChannel2::ShutterReleases() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_shutterReleases;
}

// Runs the checks in a fixed order and reports the first that fails: a read-only property sent a
// value of the wrong type yields WrongType, not ReadOnly.
Ch2SetVerdict VirtualCameraChannel2::CheckSet(const Ch2Property& property, const Ch2Request& request) const
{
    if (request.valueType != property.valueType)
        return Ch2SetVerdict::WrongType;
    const std::size_t fixed = Ch2TypeSize(property.valueType);
    // This comes before the range check. Types without a fixed size, such as text, accept any
    // length.
    if (fixed != 0 && request.value.size() != fixed)
        return Ch2SetVerdict::WrongSize;
    if ((property.stateFlags & kCh2StateDisabled) != 0)
        return Ch2SetVerdict::Disabled;
    if ((property.stateFlags & kCh2StateReadOnly) != 0)
        return Ch2SetVerdict::ReadOnly;
    long double number = 0;
    if (NumericOf(property.valueType, request.value, number)) {
        long double bound = 0;
        if (property.rangeMin && NumericOf(property.rangeMin->type, property.rangeMin->data, bound) && number < bound)
            return Ch2SetVerdict::OutOfRange;
        if (property.rangeMax && NumericOf(property.rangeMax->type, property.rangeMax->data, bound) && number > bound)
            return Ch2SetVerdict::OutOfRange;
    }
    if (!property.enumValues.empty()) {
        // Entries are compared byte by byte with the data alone; their display texts play no part.
        const bool listed = std::any_of(property.enumValues.begin(), property.enumValues.end(),
                                        [&](const Ch2Value& value) { return value.data == request.value; });
        if (!listed)
            return Ch2SetVerdict::NotInList;
    }
    return Ch2SetVerdict::Accepted;
}

// Carries out a well-formed request on the records and returns the replies in sending order,
// without sending them. It also stores the verdict of a set in the request, so HandleMessage has
// to call it before logging. eventsEnabled matters only to the state message after an accepted
// set.
VirtualCameraChannel2::Messages VirtualCameraChannel2::Answer(Ch2Request& request, bool eventsEnabled)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    const auto unknown = [&] {
        return EncodeCommonError(m_config.unknownIdErrorId, kClassDeviceControl, request.type);
    };
    Messages messages;
    switch (request.type) {
    case kTypeGetPropList:
        messages.push_back(EncodePropList(ListedIds()));
        break;
    case kTypeGetPropDesc:
    case kTypeGetPropState: {
        const Ch2Property* property = Find(request.id);
        if (property == nullptr)
            messages.push_back(unknown());
        else
            messages.push_back(request.type == kTypeGetPropDesc ? EncodeDescriptor(*property) : EncodeState(*property));
        break;
    }
    case kTypeSetPropValue: {
        Ch2Property* property = Find(request.id);
        // CheckSet runs only if the property exists, so an Accepted verdict below guarantees that
        // the pointer is not null.
        request.verdict = property == nullptr ? Ch2SetVerdict::UnknownProperty : CheckSet(*property, request);
        if (*request.verdict == Ch2SetVerdict::Accepted) {
            // The new value starts without display text or extra word: after a set to 400,
            // property 0x1001 no longer says "ISO 200". For property 0x1002 the loop below finds
            // "Cloudy" for the value 3.
            Ch2Value value = Ch2Value::Of(request.valueType, request.value);
            // A value of the list carries the list's display text.
            for (const Ch2Value& entry : property->enumValues) {
                if (entry.data == request.value)
                    value.text = entry.text;
            }
            property->value = value;
            if (eventsEnabled)
                messages.push_back(EncodeState(*property));
        } else if (m_config.refusedSetErrorId) {
            messages.push_back(EncodeCommonError(*m_config.refusedSetErrorId, kClassDeviceControl, request.type));
        }
        break;
    }
    case kTypeRestorePropValue:
    case kTypeRefreshProp: {
        std::vector<Ch2Property*> targets;
        // The all-properties id reaches listed properties only, while a single id also works for
        // an unlisted one. The collected pointers hold because the lock is kept and the vector
        // does not change size.
        if (request.id == kCh2AllProperties) {
            for (Ch2Property& property : m_config.properties) {
                if (property.listed)
                    targets.push_back(&property);
            }
        } else if (Ch2Property* property = Find(request.id)) {
            targets.push_back(property);
        } else {
            messages.push_back(unknown());
        }
        for (Ch2Property* property : targets) {
            // A restore sends one state message per property, even if there was no default to
            // return to. A refresh changes nothing and sends the descriptor before the state.
            if (request.type == kTypeRestorePropValue) {
                if (property->defaultValue)
                    property->value = *property->defaultValue;
            } else {
                messages.push_back(EncodeDescriptor(*property));
            }
            messages.push_back(EncodeState(*property));
        }
        break;
    }
    case kTypeExecuteCmd:
        if (request.id == kCh2CommandReleaseShutter) {
            ++m_shutterReleases;
            // The hook runs with m_stateMutex held, so it must not call methods of this object
            // that lock it, such as ShutterReleases or SendMessages. It can signal another thread
            // to do so.
            if (m_shutterHook)
                m_shutterHook();
        }
        break;
    default:
        break;
    }
    return messages;
}

// The lock spans the handling of all messages in this data. SendMessages takes it again on the
// same thread, which is why the mutex has to be recursive.
void VirtualCameraChannel2::OnData(const ChannelContext& context, const uint8_t* data, std::size_t size)
{
    // Replies to this data go out before anything the test sends meanwhile, never between its packets.
    std::lock_guard<std::recursive_mutex> sendLock(m_sendMutex);
    MessageChannelHandler::OnData(context, data, size);
}

// Other message classes go to the base handler, and device-control types outside the host's
// requests return false. Once a request is taken on, the result is true, whether or not sending
// succeeds.
bool VirtualCameraChannel2::HandleMessage(const ChannelContext& context, const ReceivedMessage& message)
{
    if (message.header.messageClass != kClassDeviceControl)
        return MessageChannelHandler::HandleMessage(context, message);
    const uint8_t type = message.header.messageType;
    if (type < kTypeGetPropList || (type > kTypeRefreshProp && type != kTypeExecuteCmd))
        return false;
    Ch2Request request = DecodeRequest(message.bytes);
    Messages messages;
    // A malformed request gets no answer and changes no property, but it is still logged and can
    // still trigger a fault.
    if (!request.malformed)
        messages = Answer(request, Snapshot().EventsEnabled());
    // The fault is taken after Answer has run, so it alters only what is sent: a set whose reply
    // is suppressed has still changed the property.
    const std::optional<Ch2ReplyFault> fault = TakeFault(type, request.id);
    {
        // Logged with its verdict and before sending, so a test woken by WaitForRequests already
        // finds the properties updated.
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_requests.push_back(request);
        m_requestsChanged.notify_all();
    }
    if (fault) {
        switch (fault->kind) {
        case Ch2FaultKind::None:
            break;
        case Ch2FaultKind::NoReply:
            messages.clear();
            break;
        case Ch2FaultKind::Replace:
            // Replaces whatever Answer returned, so the given bytes are sent even where there
            // would have been no reply.
            messages = {fault->bytes};
            break;
        case Ch2FaultKind::Cut: {
            std::vector<uint8_t> stream = JoinMessages(messages);
            // The smaller of the two lengths is used because resize would otherwise pad with
            // zeros. With 40 bytes of replies, cutAfter 10 sends the first 10, and cutAfter 100
            // sends all 40.
            stream.resize(std::min(stream.size(), fault->cutAfter));
            messages = {stream};
            break;
        }
        }
    }
    SendMessages(messages);
    return true;
}

// Registers the handler under the pair 2, 0, which has to match the pair SendMessages sends with.
// The camera and the caller share ownership, so the test can keep using the returned pointer to
// drive the channel.
std::shared_ptr<VirtualCameraChannel2> InstallChannel2(VirtualCamera& camera, Channel2Config config)
{
    auto handler = std::make_shared<VirtualCameraChannel2>(camera, std::move(config));
    camera.SetChannelHandler(2, 0, handler);
    return handler;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
