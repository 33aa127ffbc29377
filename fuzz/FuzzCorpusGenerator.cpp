// Writes the seed corpus of every fuzz target from the virtual camera's own encoders, in the input
// format each target documents at its top:
//
//     fuzz_corpus_generator fuzz/corpus
//
// Existing seed files of the same names are overwritten; inputs the fuzzer added are left alone.

#include "FuzzSupport.h"

#include "CameraWire.h"
#include "VirtualCameraChannel0.h"
#include "VirtualCameraChannel1.h"
#include "VirtualCameraChannel2.h"
#include "VirtualCameraChannel255.h"
#include "VirtualCameraChannel3.h"
#include "VirtualCameraChannel4.h"
#include "VirtualCameraDataTransfer.h"
#include "VirtualCameraLiveView.h"
#include "VirtualCameraMessages.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace Ovrel {
namespace Vyx {
namespace Fuzz {
namespace {

namespace T = Testing;
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

// Shared sink for the seeds: main makes one instance and passes it by reference to every Write
// function, so a single count covers the whole run. A seed's place is root/target/name, where the
// target string is the folder name of the fuzz target that reads it.
class CorpusWriter {
public:
    explicit CorpusWriter(std::filesystem::path root) : m_root(std::move(root)) {}

    // Creates the target's folder on demand, so a new target needs no setup beyond its first call.
    // The name becomes a path component unchanged. Truncation matters when a seed gets shorter
    // between runs: without it the old tail would stay behind the new bytes.
    void Write(const std::string& target, const std::string& name, const Bytes& bytes)
    {
        const std::filesystem::path folder = m_root / target;
        std::filesystem::create_directories(folder);
        std::ofstream file(folder / name, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // A stream that failed to open keeps its fail state through the write, so this one test
        // also covers the open.
        if (!file)
            Fail("cannot write %s/%s", target.c_str(), name.c_str());
        ++m_count;
    }

    // Counts Write calls, not distinct files: two seeds with the same target and name leave one
    // file but count as two.
    std::size_t Count() const { return m_count; }

private:
    std::filesystem::path m_root;
    std::size_t m_count = 0;
};

// Appends the parts in list order with nothing between them, so a reader can find the boundaries
// only from the lengths inside the messages themselves. An empty part adds nothing. The result is
// built in a buffer of its own, which lets callers write x = Join({x, more}).
Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Puts raw control bytes in front of encoded camera bytes. The prefix belongs to the fuzz target's
// input format, not to the protocol, so its length and values must agree with what the target
// reads first. Prefixed({4, 4}, m) gives the two bytes 4 and 4, then m.
Bytes Prefixed(std::initializer_list<u8> prefix, const Bytes& rest)
{
    Bytes all(prefix);
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// ---- Packets ----

Bytes OpenReply(u8 channel, u8 status, u8 alignment, u16 maxPayload)
{
    // Only channel, status, alignment and payload limit vary between seeds; the timeout of 5000
    // and version 1.1 are the same in every open reply written here.
    T::OpenReplyPacket reply;
    reply.channel = channel;
    reply.maxPayloadLength = maxPayload;
    reply.alignment = alignment;
    reply.timeoutMs = 5000;
    reply.protocolVersion = T::VersionWord(1, 1);
    reply.status = status;
    return T::EncodeOpenReply(reply);
}

// The exponent is left at 0 for plain packets; the seeds with aligned packets pass 5, here as in
// Data.
Bytes Ping(u8 channel, u8 token, u8 exponent = 0)
{
    T::PingPacket ping;
    ping.channel = channel;
    ping.token = token;
    return T::EncodePingRequest(ping, exponent);
}

Bytes ErrorReply(u8 channel, u8 code)
{
    T::ErrorReplyPacket error;
    error.channel = channel;
    error.code = code;
    return T::EncodeErrorReply(error);
}

// The request and the reply are filled from the same packet structure, so only the choice of
// encoder tells the two directions apart.
Bytes Close(u8 channel, bool reply)
{
    T::ClosePacket close;
    close.channel = channel;
    return reply ? T::EncodeCloseReply(close) : T::EncodeCloseRequest(close);
}

// Passes the string's own characters and its size(), so no terminating zero gets into the payload:
// "abc" becomes three payload bytes.
Bytes Data(u8 channel, const std::string& text, u8 exponent = 0)
{
    return T::EncodeData(channel, 0, reinterpret_cast<const u8*>(text.data()), text.size(), exponent);
}

// Feeds two targets. The "packet" seeds are one bare packet each. The "channel" seeds start with a
// control byte: 0 in front of ordinary traffic, 1 in front of an answer to an open, which must
// then be the first packet.
void WritePackets(CorpusWriter& out)
{
    out.Write("packet", "open-reply", OpenReply(2, 0, 0, 16384));
    out.Write("packet", "open-reply-refused", OpenReply(2, 6, 0, 16384));
    out.Write("packet", "error-reply", ErrorReply(2, 4));
    out.Write("packet", "ping-request", Ping(2, 0x5A));
    out.Write("packet", "ping-request-aligned", Ping(2, 0x5A, 5));
    out.Write("packet", "data", Data(2, "payload bytes"));
    out.Write("packet", "null", T::EncodeNull(2, 0, 8));
    out.Write("packet", "close-request", Close(2, false));

    out.Write("channel", "traffic", Prefixed({0}, Join({Ping(2, 1), Data(2, "abc"), T::EncodeNull(2, 0, 4), Ping(2, 2)})));
    out.Write("channel", "close-request", Prefixed({0}, Close(2, false)));
    out.Write("channel", "close-reply", Prefixed({0}, Close(2, true)));
    out.Write("channel", "error-reply", Prefixed({0}, ErrorReply(2, 3)));
    // Packets for channels 9 and 0 surround the way to the one for channel 2, the channel the
    // other seeds use, so a reader has to pass over foreign traffic before it reaches its own.
    out.Write("channel", "other-channels", Prefixed({0}, Join({Data(9, "elsewhere"), Ping(0, 3), Data(2, "here")})));
    out.Write("channel", "open-accepted", Prefixed({1}, OpenReply(2, 0, 0, 16384)));
    // The order matters: the reply that announces the alignment comes first, and only then the
    // ping and data packets encoded with exponent 5. This is also the seed with a payload limit of
    // 4096 instead of 16384.
    out.Write("channel", "open-aligned", Prefixed({1}, Join({OpenReply(2, 0, 0x45, 4096), Ping(2, 4, 5), Data(2, "x", 5)})));
    out.Write("channel", "open-refused", Prefixed({1}, OpenReply(2, 5, 0, 16384)));
    out.Write("channel", "open-error-reply", Prefixed({1}, ErrorReply(2, 4)));
    out.Write("channel", "open-small-payload", Prefixed({1}, OpenReply(2, 0, 0, 100)));
}

// ---- Messages and channel 0 ----

T::DeviceInfoRecord DeviceInfo()
{
    // Sets four fields and leaves the others at the record's defaults, so the device-info seeds
    // differ only in the size argument given to the encoder.
    T::DeviceInfoRecord info;
    info.enumerationMajorFrom = 1;
    info.enumerationMajorTo = 2;
    info.modelName = "Virtual camera";
    info.serialNumber = "VC0000001";
    return info;
}

// Describes the channels as a scenario and lets the virtual camera derive the descriptors, which
// keeps the seeds in step with what that camera would list. Callers pass transport type 1 for the
// USB list and 2 for the TCP list.
std::vector<T::Channel0Descriptor> ChannelList(u8 transportType)
{
    T::Scenario scenario;
    const std::pair<u8, u8> channels[] = {{0, 0}, {2, 0}, {3, 0}, {4, 1}, {4, 2}, {255, 0}};
    for (const auto& channel : channels) {
        T::ChannelConfig config;
        config.channel = channel.first;
        config.subChannel = channel.second;
        // Channel 4 is configured twice, and only its sub-channel 2 gets pipe 2: {4, 1} yields 1,
        // {4, 2} yields 2, and {2, 0} yields 1.
        config.pipeId = channel.first == 4 && channel.second == 2 ? 2 : 1;
        config.maxVersion = T::VersionWord(1, 1);
        scenario.channels.push_back(config);
    }
    return T::VirtualCameraChannel0::DefaultChannelList(scenario, transportType);
}

void WriteChannel0(CorpusWriter& out)
{
    using T::VirtualCameraChannel0;
    // Prefix 0 goes with device-info replies and prefix 1 with channel lists. The same record is
    // encoded three times, with 288, 48 and 300 as the size, to cover a usual, a shorter and a
    // longer reply.
    out.Write("enumeration", "device-info", Prefixed({0}, VirtualCameraChannel0::EncodeDeviceInfoReply(DeviceInfo(), 288)));
    out.Write("enumeration", "device-info-old", Prefixed({0}, VirtualCameraChannel0::EncodeDeviceInfoReply(DeviceInfo(), 48)));
    out.Write("enumeration", "device-info-longer", Prefixed({0}, VirtualCameraChannel0::EncodeDeviceInfoReply(DeviceInfo(), 300)));
    out.Write("enumeration", "channel-list-usb",
              Prefixed({1}, VirtualCameraChannel0::EncodeChannelListReply(ChannelList(1), 20, std::nullopt)));
    out.Write("enumeration", "channel-list-tcp",
              Prefixed({1}, VirtualCameraChannel0::EncodeChannelListReply(ChannelList(2), 20, std::nullopt)));
    // Starts from a regular list and bends single descriptors. Entries up to index 4 are changed,
    // so the list must keep at least five; ChannelList configures six channels.
    std::vector<T::Channel0Descriptor> odd = ChannelList(1);
    odd[1].majorFrom = 0;
    odd[1].majorTo = 11; // the legacy majors
    odd[2].descriptorSize = 12;
    odd[3].descriptorSize = 24;
    odd[4].transportType = 7;
    out.Write("enumeration", "channel-list-odd",
              Prefixed({1}, VirtualCameraChannel0::EncodeChannelListReply(odd, 24, std::nullopt)));
    // Built from the same list as "channel-list-usb"; the explicit 9 in place of std::nullopt is
    // all that sets it apart, against six configured channels.
    out.Write("enumeration", "channel-list-count",
              Prefixed({1}, VirtualCameraChannel0::EncodeChannelListReply(ChannelList(1), 20, u8(9))));
    // A common error under prefix 0, where the other seeds with that prefix carry a device-info
    // reply.
    out.Write("enumeration", "wrong-kind", Prefixed({0}, T::EncodeCommonError(0x01000001, 0x64, 0x01, "unknown")));

    // Inputs of the "message" target take two control bytes, where those of "enumeration" take
    // one.
    out.Write("message", "enable-events", Prefixed({4, 4}, T::EncodeEnableEvents(true)));
    out.Write("message", "common-error", Prefixed({12, 12}, T::EncodeCommonError(0x01000001, 0x66, 0x42, "not known")));
    out.Write("message", "device-info", Prefixed({63, 0}, VirtualCameraChannel0::EncodeDeviceInfoReply(DeviceInfo(), 288)));
    out.Write("message", "development-long-header",
              Prefixed({0, 0}, T::VirtualCameraChannel255::EncodeDevelopmentMessage(0x11, {1, 2, 3}, 40)));
    T::Ch3Assembly assembly;
    out.Write("message", "image-list", Prefixed({40, 20}, T::VirtualCameraChannel3::EncodeListMessage(
                                                               assembly, T::kCh3ListFull, {T::MakeStoredImage(1, "IMG_0001.YLV")})));
}

// ---- Channel 2 ----

void WriteChannel2(CorpusWriter& out)
{
    using T::VirtualCameraChannel2;
    // The seeds below use indexes 0, 1 and 5 and the last entry, so the scenario must supply at
    // least six properties. Reordering it changes which properties the seeds hold, among them the
    // one written as "geometry".
    const std::vector<T::Ch2Property> all = T::MakeScenarioProperties();
    std::vector<u32> ids;
    for (const T::Ch2Property& property : all)
        ids.push_back(property.id);

    // A table load: the list, then descriptor and state of a few properties of different kinds.
    Bytes load = VirtualCameraChannel2::EncodePropList({all[0].id, all[1].id, all[5].id});
    // These indexes repeat the ones in the list just encoded; change both together, or the
    // descriptors and states no longer belong to the listed ids.
    for (std::size_t index : {0u, 1u, 5u}) {
        load = Join({load, VirtualCameraChannel2::EncodeDescriptor(all[index]), VirtualCameraChannel2::EncodeState(all[index])});
    }
    out.Write("devicecontrol", "table-load", load);
    out.Write("devicecontrol", "list-all", VirtualCameraChannel2::EncodePropList(ids));

    // The value and both limits are of the same type, with -5 lying inside -10 to 10, so this seed
    // shows a consistent range together with all the descriptive texts.
    T::Ch2Property ranged = T::MakeProperty(0x2001, T::Ch2Value::I32(-5), "Exposure");
    ranged.rangeMin = T::Ch2Value::I32(-10);
    ranged.rangeMax = T::Ch2Value::I32(10);
    ranged.unit = "EV";
    ranged.group = "Exposure";
    ranged.description = "Exposure compensation";
    ranged.aux = 3;
    out.Write("devicecontrol", "ranged", Join({VirtualCameraChannel2::EncodePropList({0x2001}),
                                              VirtualCameraChannel2::EncodeDescriptor(ranged),
                                              VirtualCameraChannel2::EncodeState(ranged)}));

    T::Ch2Property listed = T::MakeProperty(0x2002, T::Ch2Value::Enum(2), "Mode");
    // The current value 2 is one of the three entries, so the list and the state agree with each
    // other.
    listed.enumValues = {T::Ch2Value::Enum(1), T::Ch2Value::Enum(2), T::Ch2Value::Enum(3)};
    listed.descriptorFlags = T::kCh2DescSelectOnly;
    listed.stateFlags = T::kCh2StateDefined | T::kCh2StateReadOnly;
    // An additional attribute on top of the regular ones, with two extra bytes behind its value,
    // leads a reader into the path where it must skip by length instead of by the value's size.
    T::Ch2Attribute extra;
    extra.type = 9;
    extra.value = T::Ch2Value::U16(7);
    extra.trailing = {0xEE, 0xEE};
    listed.extraAttributes.push_back(extra);
    // The list comes last here, the reverse of the table load: descriptor and state of 0x2002
    // arrive before the id has been listed in this input.
    out.Write("devicecontrol", "listed", Join({VirtualCameraChannel2::EncodeDescriptor(listed),
                                              VirtualCameraChannel2::EncodeState(listed),
                                              VirtualCameraChannel2::EncodePropList({0x2002})}));

    T::Ch2Property text = T::MakeProperty(0x2003, T::Ch2Value::Text("Owner name"), "Owner");
    text.stateFlags = T::kCh2StateNotValid;
    // State before descriptor, no property list at all, and a common error at the end.
    out.Write("devicecontrol", "text", Join({VirtualCameraChannel2::EncodeState(text),
                                            VirtualCameraChannel2::EncodeDescriptor(text),
                                            T::EncodeCommonError(0x01000001, 0x66, 0x05)}));
    out.Write("devicecontrol", "geometry", Join({VirtualCameraChannel2::EncodeDescriptor(all.back()),
                                                VirtualCameraChannel2::EncodeState(all.back())}));

    // Values as the camera carries them, for the value target: type, sub-range, bytes.
    const T::Ch2Value values[] = {T::Ch2Value::I8(-3),      T::Ch2Value::U16(0xBEEF), T::Ch2Value::I32(-123456),
                                  T::Ch2Value::U64(1ull << 40), T::Ch2Value::F32(1.5f), T::Ch2Value::F64(-2.25),
                                  T::Ch2Value::Bool(true), T::Ch2Value::Text("text value"),
                                  T::Ch2Value::TextField(21, "Lens A"), all.back().value};
    // The type byte is taken from the value itself, so tag and data always fit together. The name
    // carries the type as a decimal number; if two entries of the array shared a type, the later
    // one would replace the earlier file.
    for (const T::Ch2Value& value : values)
        out.Write("value", "type-" + std::to_string(value.type), Prefixed({value.type, 0x31}, value.data));
    // Prefixed leaves no mark where the prefix ends, so only the leading 0xFF and 0x10 take the
    // places of type and sub-range; the other four prefix bytes run straight into the nine that
    // follow, 13 bytes of data in all.
    out.Write("value", "undefined-type", Prefixed({0xFF, 0x10, 0x00, 0x00, 0x01, 0x52}, {1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // Property values for the conversion target: minimum, maximum (type, size, bytes each), flags,
    // the target type of the set back, and the camera's text.
    auto conversion = [](const T::Ch2Value& min, const T::Ch2Value& max, u8 flags, u8 target, const std::string& text) {
        // The size is a single byte, so a value may have at most 255 bytes; a longer one would
        // wrap and shift everything behind it. With the 16-byte rect as minimum and maximum the
        // input is 38, 16 and sixteen bytes, the same again, then flags 0 and target 38: 38 bytes
        // in total.
        Bytes all = Prefixed({min.type, u8(min.data.size())}, min.data);
        all = Join({all, Prefixed({max.type, u8(max.data.size())}, max.data), {flags, target}});
        // The text has no length of its own and must stay last: it reaches to the end of the
        // input, and an empty text adds nothing.
        all.insert(all.end(), text.begin(), text.end());
        return all;
    };
    const Bytes rect = {10, 0, 0, 0, 20, 0, 0, 0, 0x2C, 0x01, 0, 0, 0xC8, 0, 0, 0};
    const Bytes twelve = {7, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
    out.Write("conversion", "int-range", conversion(T::Ch2Value::I32(-5), T::Ch2Value::I32(5), 0, 5, ""));
    out.Write("conversion", "float-on-f32", conversion(T::Ch2Value::F64(0.5), T::Ch2Value::F64(2.0), 0, 9, ""));
    out.Write("conversion", "enum-with-text", conversion(T::Ch2Value::Enum(2), T::Ch2Value::Enum(3), 0, 11, "Mode B"));
    // The maximum is untyped and empty, so it shrinks to a type byte 0 and a size byte 0 with no
    // data behind them.
    out.Write("conversion", "enum-of-twelve-bytes",
              conversion(T::Ch2Value::Of(11, twelve), T::Ch2Value::Of(0, {}), 0, 38, ""));
    out.Write("conversion", "rect", conversion(T::Ch2Value::Of(38, rect), T::Ch2Value::Of(38, rect), 0, 38, ""));
    out.Write("conversion", "text-field", conversion(T::Ch2Value::TextField(21, "ISO"), T::Ch2Value::Text("x"), 1, 23, ""));
    // Parentheses matter here: Bytes(12, 0x3F) is twelve bytes of 0x3F, while braces would make
    // just the two bytes 12 and 0x3F.
    out.Write("conversion", "colour", conversion(T::Ch2Value::Of(53, Bytes(12, 0x3F)), T::Ch2Value::Of(54, Bytes(24, 1)), 0, 59, ""));
    out.Write("conversion", "ranges", conversion(T::Ch2Value::Of(70, Bytes(8, 0xFF)), T::Ch2Value::Of(73, Bytes(16, 0x40)), 0, 72, ""));
    out.Write("conversion", "untyped", conversion(T::Ch2Value::Of(0, {}), T::Ch2Value::I32(1), 1, 0, ""));
    out.Write("conversion", "unreadable", conversion(T::Ch2Value::Of(37, Bytes(16, 0)), T::Ch2Value::Of(58, Bytes(16, 0)), 0, 37, ""));
}

// ---- Channel 3 ----

Bytes MetadataReply(const T::StoredImage& image)
{
    // Lays the items end to end without padding. Each has a fixed-length header, zero apart from
    // the id at offset 0 and the data length at offset 8, followed by its data. An image without
    // metadata gives a reply with an empty payload.
    Bytes payload;
    for (const T::StoredMetadataItem& item : image.metadata) {
        Bytes header(T::kMetadataItemHeaderLength, 0);
        StoreU32(header.data(), item.id);
        // Counts the data alone. The next item therefore starts kMetadataItemHeaderLength plus
        // this length further on.
        StoreU32(header.data() + 8, u32(item.data.size()));
        payload = Join({payload, header, item.data});
    }
    T::Ch3Assembly assembly;
    assembly.id = image.id;
    return T::VirtualCameraChannel3::EncodeReply(T::kTypeMetadataReply, assembly, payload);
}

// One image buffer in two messages, the second continuing at its data offset.
Bytes ImageBufferReplies(u32 imageId, u32 kind, u32 format, const Bytes& data)
{
    Bytes all;
    // Rounds down, so an odd size puts the extra byte in the second message: 101 bytes are split
    // into 50 and 51.
    const std::size_t half = data.size() / 2;
    for (int part = 0; part < 2; ++part) {
        T::Ch3Assembly assembly;
        assembly.flags = part == 0 ? T::kCh3FirstMessage : T::kCh3LastMessage;
        // The offset counts image bytes only; the item header, which is repeated in both messages,
        // is not included.
        assembly.dataOffset = part == 0 ? 0 : u32(half);
        assembly.id = imageId;
        Bytes header(T::kImageBufferItemHeaderLength, 0);
        StoreU32(header.data(), kind);
        // Both headers state the size of the whole buffer, not of the piece that follows, so a
        // reader can tell from the first message how much is to come.
        StoreU32(header.data() + 8, u32(data.size()));
        // The 16 here and the 12 below are constants, not derived from the data, so the preview
        // and the tile seeds carry the same two values.
        StoreU32(header.data() + 12, 16);
        StoreU32(header.data() + 16, 12);
        StoreU32(header.data() + 36, format);
        const float scale = 1.0f;
        // Copying the bytes avoids storing a float through a pointer that may not be aligned for
        // it. The field ends at offset 48, so the item header must be at least that long.
        std::memcpy(header.data() + 44, &scale, 4);
        // The two ranges meet at half without gap or overlap: the first piece stops before that
        // byte and the second begins with it.
        const Bytes piece(data.begin() + (part == 0 ? 0 : std::ptrdiff_t(half)),
                          part == 0 ? data.begin() + std::ptrdiff_t(half) : data.end());
        all = Join({all, T::VirtualCameraChannel3::EncodeReply(T::kTypeImageBufferReply, assembly, Join({header, piece}))});
    }
    return all;
}

void WriteChannel3(CorpusWriter& out)
{
    using T::VirtualCameraChannel3;
    const T::StoredImage first = T::MakeStoredImage(101, "IMG_0101.YLV");
    const T::StoredImage second = T::MakeStoredImage(102, "IMG_0102.YLV");

    // Two assemblies mark the first and the last message of a list that is split in two; the
    // default-constructed one further down stands for a list that fits in one message.
    T::Ch3Assembly start;
    start.flags = T::kCh3FirstMessage;
    T::Ch3Assembly last;
    last.flags = T::kCh3LastMessage;
    out.Write("imageenumeration", "full-list",
              Prefixed({0}, Join({VirtualCameraChannel3::EncodeListMessage(start, T::kCh3ListPartOfFull | T::kCh3ListFull, {first}),
                                  VirtualCameraChannel3::EncodeListMessage(last, T::kCh3ListPartOfFull, {second})})));
    T::Ch3Assembly whole;
    // Keeps the id of the second image and changes only its name. In "list-events" image 101 is
    // added and later removed, while the change concerns 102, which this input has not added.
    T::StoredImage changed = second;
    changed.name = "IMG_0102.NEW";
    out.Write("imageenumeration", "list-events",
              Prefixed({0}, Join({VirtualCameraChannel3::EncodeListMessage(whole, T::kCh3ListAdded, {first}),
                                  VirtualCameraChannel3::EncodeListMessage(whole, T::kCh3ListChanged, {changed}),
                                  VirtualCameraChannel3::EncodeListMessage(whole, T::kCh3ListRemoved, {first})})));
    T::Ch3Assembly info;
    // The reply names its image through the assembly's id, so it must be set before encoding.
    info.id = first.id;
    out.Write("imageenumeration", "basic-info",
              Prefixed({0}, VirtualCameraChannel3::EncodeReply(T::kTypeBasicImageInfoReply, info,
                                                                VirtualCameraChannel3::EncodeBasicInfoRecord(first))));
    out.Write("imageenumeration", "metadata", Prefixed({1}, MetadataReply(first)));
    out.Write("imageenumeration", "preview-jpeg",
              Prefixed({0}, ImageBufferReplies(first.id, T::kCh3Preview, T::kCh3FormatJpeg,
                                               VirtualCameraChannel3::SyntheticJpeg(first.id, 200))));
    out.Write("imageenumeration", "tile-rgb",
              Prefixed({2}, ImageBufferReplies(first.id, T::kCh3Tile, T::kCh3FormatRgb24,
                                               VirtualCameraChannel3::SyntheticRgb(first.id, 8, 6))));
    // The header fields as the camera fills them: tile dimensions, two values and flags; the
    // subscription flags and options in force.
    Bytes capabilities = VirtualCameraChannel3::EncodeReply(T::kTypeCapabilitiesReply, T::Ch3Assembly());
    // A const object can be left without an initializer only because the type supplies its own
    // defaults, so the seed carries the values the virtual camera's header declares.
    const T::Channel3Capabilities fields;
    // The reply is encoded without a payload and its header patched in place. The five words fill
    // offsets 36 to 55, so the encoded header must be at least 56 bytes long.
    StoreU32(capabilities.data() + 36, fields.tileDimension1);
    StoreU32(capabilities.data() + 40, fields.tileDimension2);
    StoreU32(capabilities.data() + 44, fields.value3);
    StoreU32(capabilities.data() + 48, fields.value4);
    StoreU32(capabilities.data() + 52, fields.flags);
    out.Write("imageenumeration", "capabilities", Prefixed({0}, capabilities));
    Bytes subscriptions = VirtualCameraChannel3::EncodeReply(T::kTypeSubscriptionsReply, T::Ch3Assembly());
    StoreU32(subscriptions.data() + 32, 1);
    StoreU32(subscriptions.data() + 36, 2);
    out.Write("imageenumeration", "subscriptions", Prefixed({0}, subscriptions));
    T::Ch3Assembly failed;
    failed.status = T::kCh3StatusNoSuchImage;
    failed.id = 999;
    // A refused reply for image 999, then a common error about a metadata request and an event
    // message, so failures arrive in two different forms within one input.
    out.Write("imageenumeration", "failures",
              Prefixed({1}, Join({VirtualCameraChannel3::EncodeReply(T::kTypeBasicImageInfoReply, failed),
                                  T::EncodeCommonError(0x67000080, 0x67, T::kTypeGetMetadata, "busy"),
                                  T::EncodeEnableEvents(true)})));
}

// ---- Channel 255 ----

void WriteChannel255(CorpusWriter& out)
{
    using T::VirtualCameraChannel255;
    // An empty payload sits between two filled ones, and the last message alone passes a third
    // argument, 24.
    out.Write("development", "messages",
              Prefixed({0}, Join({VirtualCameraChannel255::EncodeDevelopmentMessage(0x01, {1, 2, 3}),
                                  VirtualCameraChannel255::EncodeDevelopmentMessage(0x81, {}),
                                  VirtualCameraChannel255::EncodeDevelopmentMessage(0x42, {9, 8, 7, 6}, 24)})));
    out.Write("development", "common-error",
              Prefixed({0}, Join({VirtualCameraChannel255::EncodeDevelopmentMessage(0x02, {5}),
                                  T::EncodeCommonError(0x01000001, 0xFF, 0x02, "refused")})));
    // Two messages of other kinds come first, so a reader must get past them to reach the
    // development message at the end.
    out.Write("development", "other-kinds",
              Prefixed({0}, Join({T::EncodeEnableEvents(false),
                                  T::VirtualCameraChannel2::EncodePropList({1, 2}),
                                  VirtualCameraChannel255::EncodeDevelopmentMessage(0x03, {0xAB})})));
    out.Write("development", "large-payload",
              Prefixed({0}, VirtualCameraChannel255::EncodeDevelopmentMessage(0x04, Bytes(4200, 0x11))));
}

// ---- Channel 1 ----

void WriteChannel1(CorpusWriter& out)
{
    // Prefix: direction (0 disabled, 1 receiving, 2 sending), data state (0 idle ... 4 abort).
    out.Write("programming", "log",
              Prefixed({1, 0}, Join({T::EncodeGetLogAck(2, 0, 7), T::EncodeDataBegin(0, 7, 40, 5000, "device.log")})));
    // Transfer 7 receives 30 bytes, goes back to 0 and overwrites the first 5. It ends with 30,
    // the furthest position reached, and not with the 35 bytes sent or the position 5 where the
    // last block stopped.
    out.Write("programming", "blocks",
              Prefixed({1, 2}, Join({T::EncodeDataBlock(7, Bytes(30, 0x11)), T::EncodeDataSeek(7, 0),
                                     T::EncodeDataBlock(7, Bytes(5, 0x22)), T::EncodeDataEnd(7, 30)})));
    out.Write("programming", "upload-acks",
              Prefixed({2, 1}, Join({T::EncodeDataIdMessage(T::kDataTypeBeginAck, 7),
                                     T::EncodeDataError(0x02000004, 2, 4, 7, "full"),
                                     T::EncodeDataIdMessage(T::kDataTypeEndAck, 7)})));
    // The announced size 0x100000000 is 4294967296, one more than 32 bits can hold. The end
    // message names transfer 7, although this input began only transfer 9.
    out.Write("programming", "refusals",
              Prefixed({0, 2}, Join({T::EncodeDataBegin(0, 9, 0x100000000ull, 0xFFFFFFFFu, ""),
                                     T::EncodeDataBlock(9, Bytes(3, 1)), T::EncodeDataIdMessage(T::kDataTypeAbort, 9),
                                     T::EncodeDataEnd(7, 1), T::BuildMessage(0x02, 0x06, {1, 2, 3, 4})})));
    // The block carries 4 bytes but is encoded with 400 as its length, so a reader has to compare
    // the field with the bytes really present.
    out.Write("programming", "oversized-fields",
              Prefixed({1, 2}, Join({T::EncodeDataBlock(7, Bytes(4, 1), 400), T::EncodeGetLogAck(1, 1, 1)})));
    out.Write("programming", "common-error",
              Prefixed({1, 2}, Join({T::EncodeCommonError(0x01000001, 0x65, 0x01, "busy"),
                                     T::EncodeDataIdMessage(T::kDataTypeAbort, 7)})));
}

// ---- The data-transfer messages ----

void WriteDataTransfer(CorpusWriter& out)
{
    // A complete transfer whose numbers agree: blocks of 200 and 100 bytes, the second generated
    // from offset 200 on, make up the 300 that both the begin and the end message state.
    out.Write("datatransfer", "object",
              Prefixed({0}, Join({T::EncodeDataBegin(1, 7, 300, 0xFFFFFFFFu, "IMG_0007.RAW"),
                                  T::EncodeDataBlock(7, T::ObjectBytes(7, 0, 200)),
                                  T::EncodeDataBlock(7, T::ObjectBytes(7, 200, 100)), T::EncodeDataEnd(7, 300)})));
    // After 32 bytes the seek returns to 0 and one block of 64 bytes covers the whole object, so
    // the first 32 bytes are received twice while the end still states 64.
    out.Write("datatransfer", "object-both-sub-channels",
              Prefixed({1}, Join({T::EncodeDataBegin(1, 8, 64, 0xFFFFFFFFu, "a"), T::EncodeDataBlock(8, Bytes(32, 1)),
                                  T::EncodeDataSeek(8, 0), T::EncodeDataBlock(8, Bytes(64, 2)),
                                  T::EncodeDataEnd(8, 64)})));
    // Object 9 has 100 bytes, so the seek and the end at 101 lie one past its size. Object 10
    // begins while 9 is still open, and the abort for 11 concerns a transfer this input never
    // began; the last abort then names 9 itself.
    out.Write("datatransfer", "rejections",
              Prefixed({2}, Join({T::EncodeDataBegin(1, 9, 100, 0xFFFFFFFFu, ""), T::EncodeDataBegin(1, 10, 50, 0, "x"),
                                  T::EncodeDataBlock(10, Bytes(8, 3)), T::EncodeDataSeek(9, 101),
                                  T::EncodeDataEnd(9, 101), T::EncodeDataIdMessage(T::kDataTypeAbort, 11),
                                  T::EncodeDataError(0x02000002u, 2, 1, 9, "busy"),
                                  T::EncodeDataIdMessage(T::kDataTypeAbort, 9)})));
    // The size is again one more than 32 bits can hold. The abort comes after the end message for
    // the same id, so it meets a transfer that has already been ended.
    out.Write("datatransfer", "huge-and-unknown",
              Prefixed({0}, Join({T::EncodeDataBegin(1, 12, 0x100000000ull, 0xFFFFFFFFu, "huge"),
                                  T::EncodeDataIdMessage(T::kDataTypeBeginAck, 12),
                                  T::EncodeCommonError(0x01000001u, 2, 0x81), T::EncodeDataEnd(12, 0),
                                  T::EncodeDataIdMessage(T::kDataTypeAbort, 12)})));
    // The smallest possible overrun: ten bytes of data with eleven stated.
    out.Write("datatransfer", "block-beyond-message",
              Prefixed({0}, Join({T::EncodeDataBegin(1, 13, 100, 0xFFFFFFFFu, "b"),
                                  T::EncodeDataBlock(13, Bytes(10, 4), 11)})));
}

// ---- Channel 4 ----

void WriteChannel4(CorpusWriter& out)
{
    out.Write("imagetransfer", "status-and-replies",
              Prefixed({0}, Join({T::EncodeTransferStatus(3, 1024, true), T::EncodeImageRequestReply(7, 1),
                                  T::EncodeTransferStatus(0, 0, false), T::EncodeImageRequestReply(8, 0)})));
    // The buffer is resized first and the header patched afterwards: the word at offset 8 repeats
    // the new total length, 40 here and 20 for the short reply. Change the two together, or the
    // message boundaries inside the joined input shift.
    Bytes longStatus = T::EncodeTransferStatus(1, 2, true);
    longStatus.resize(40, 0xEE);
    StoreU16(longStatus.data() + 6, 36);
    StoreU32(longStatus.data() + 8, 40);
    Bytes shortReply = T::EncodeImageRequestReply(9, 1);
    shortReply.resize(20);
    StoreU16(shortReply.data() + 6, 20);
    StoreU32(shortReply.data() + 8, 20);
    out.Write("imagetransfer", "other-sizes-both-sub-channels", Prefixed({1}, Join({longStatus, shortReply})));
    // The unknown message stands in front because it keeps its valid lengths and can be stepped
    // over; the malformed one, with 15 in the 16-bit field at offset 6, comes last so that the
    // first is still read.
    Bytes unknown = T::EncodeTransferStatus(0, 0, false);
    unknown[5] = 0x42;
    Bytes malformed = T::EncodeTransferStatus(0, 0, false);
    StoreU16(malformed.data() + 6, 15);
    out.Write("imagetransfer", "unknown-then-malformed", Prefixed({0}, Join({unknown, malformed})));
}

// ---- Live view: LVIM files and class-105 reports ----

void WriteLiveView(CorpusWriter& out)
{
    // The last column is the size of the compressed data and is 0 for the other formats, whose
    // shapes are given by width and height alone.
    const struct {
        const char* name;
        u32 format;
        u32 width;
        u32 height;
        u32 compressedBytes;
    } shapes[] = {{"rgb24", T::kLvimRgb24, 6, 4, 0},
                  {"rgb32", T::kLvimRgb32, 5, 3, 0},
                  {"mono8", T::kLvimMono8, 9, 2, 0},
                  {"compressed", T::kLvimCompressed, 16, 16, 300},
                  {"unknown-format", 0x20, 7, 3, 0}};
    for (const auto& shape : shapes) {
        // Five shapes in minor versions 0 to 4 give 25 files, named from "rgb24-1.0" to
        // "unknown-format-1.4".
        for (u8 minor = 0; minor <= 4; ++minor) {
            T::LvimFile file = T::MakeLvimFile(shape.format, shape.width, shape.height, minor, shape.compressedBytes);
            // Only the 1.2 files get a status text, so the other versions show the layout without
            // one.
            if (minor == 2)
                T::AppendLvimStatus(file, "status text");
            out.Write("liveviewimage", std::string(shape.name) + "-1." + std::to_string(minor), T::EncodeLvim(file));
        }
    }
    T::LvimFile past = T::MakeLvimFile(T::kLvimCompressed, 16, 16, 4, 300);
    // States 5000 bytes for an image made with 300. The size stays in force for the next seed,
    // which therefore has both the size and the offset past the end of the file.
    past.imageSize = 5000;
    out.Write("liveviewimage", "compressed-size-past-file", T::EncodeLvim(past));
    past.imageOffset = 100000;
    out.Write("liveviewimage", "compressed-offset-past-file", T::EncodeLvim(past));
    // Runs through the enumeration by number, both ends included, so a fault placed after
    // RequestedCropTooHigh needs a new bound. The files are named by that number; renumbering the
    // enumeration changes what an existing name stands for.
    for (int fault = int(T::LvimFault::FileTooShort); fault <= int(T::LvimFault::RequestedCropTooHigh); ++fault) {
        // These two faults concern compressed images and need such a file as their base; the
        // others start from a small RGB image of version 1.3.
        const bool compressed =
            fault == int(T::LvimFault::CompressedLineSize) || fault == int(T::LvimFault::CompressedPixelSize);
        T::LvimFile file = compressed ? T::MakeLvimFile(T::kLvimCompressed, 8, 8, 4, 100)
                                      : T::MakeLvimFile(T::kLvimRgb24, 4, 3, 3);
        // The status is appended before the fault is applied, so the fault is the last change made
        // to the file before it is encoded.
        T::AppendLvimStatus(file, "st");
        T::ApplyLvimFault(file, T::LvimFault(fault));
        out.Write("liveviewimage", "fault-" + std::to_string(fault), T::EncodeLvim(file));
    }

    T::CameraLiveViewCapabilities capabilities;
    T::CameraLiveViewConfig config;
    config.configId = 7;
    // The prefix byte is the same minor version the reports are encoded with, so these three
    // inputs are read under the version they were written for.
    for (u8 minor = 0; minor <= 2; ++minor) {
        const T::LiveViewVersion version{1, minor};
        out.Write("liveview", "reports-1." + std::to_string(minor),
                  Prefixed({minor}, Join({T::EncodeCapabilitiesMessage(capabilities, version),
                                          T::EncodeConfigMessage(config, version), T::EncodeControlMessage(1),
                                          T::EncodeControlMessage(3), T::EncodeTimeMessage(0x1234)})));
    }
    // A 1.0 configuration read under 1.2, a 1.2 one under 1.0, and reports of other classes between.
    out.Write("liveview", "mixed-versions",
              Prefixed({2}, Join({T::EncodeConfigMessage(config, {1, 0}), T::EncodeEnableEvents(true),
                                  T::EncodeCapabilitiesMessage(capabilities, {1, 0})})));
    out.Write("liveview", "newer-under-older",
              Prefixed({0}, Join({T::EncodeConfigMessage(config, {1, 2}),
                                  T::EncodeCapabilitiesMessage(capabilities, {1, 2})})));
}

// ---- Property group texts ----

Bytes Text(const std::string& text)
{
    // Copies by length, without a terminating zero. The group-name seeds have no control bytes:
    // the whole input is the text.
    return Bytes(text.begin(), text.end());
}

void WriteGroupName(CorpusWriter& out)
{
    out.Write("groupname", "plain", Text("Image"));
    // The doubled backslash is one character in the seed, the separator between the two levels;
    // the "between-text" seed below has two in a row.
    out.Write("groupname", "two-levels", Text("{1}Exposure\\{12}Metering Mode"));
    out.Write("groupname", "name-characters", Text("{3}a-b/c_d 9\t{4}Next"));
    out.Write("groupname", "unfinished", Text("{1}Exposure{2}{}{x}Name{9"));
    out.Write("groupname", "between-text", Text("before {7}Name. after\\\\{8}Other"));
    // The longest group text a camera can send, in one name and in many short ones.
    out.Write("groupname", "longest-one", Text("{1}" + std::string(65532, 'n')));
    std::string many;
    // Each piece is 6 characters long, so the loop stops at 65532, which is 10922 pieces: one more
    // would make 65538 and pass the limit of 65535. The single long name reaches the limit
    // exactly, with 3 characters of tag and 65532 of name.
    while (many.size() + 6 <= 65535)
        many += "{9}ab\\";
    out.Write("groupname", "longest-many", Text(many));
}

} // namespace
} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel

// Needs the corpus folder as its one argument and returns 2 without it, before anything is
// written.
int main(int argc, char** argv)
{
    using namespace Ovrel::Vyx::Fuzz;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <fuzz/corpus>\n", argv[0]);
        return 2;
    }
    CorpusWriter out(argv[1]);
    // The writers share nothing but the CorpusWriter and fill different target folders, so their
    // order is free; a new one only has to be called before the count is printed.
    WritePackets(out);
    WriteChannel0(out);
    WriteChannel1(out);
    WriteChannel2(out);
    WriteChannel3(out);
    WriteChannel255(out);
    WriteDataTransfer(out);
    WriteChannel4(out);
    WriteLiveView(out);
    WriteGroupName(out);
    std::printf("%zu seed inputs written to %s\n", out.Count(), argv[1]);
    return 0;
}
