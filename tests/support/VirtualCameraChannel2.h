// The virtual camera's channel 2 for tests: a scenario's properties (every value type, ranges, value
// lists, flags, groups, units, user levels), the replies to list, descriptor and state requests, set,
// restore, refresh and commands, property events on request of the test, and reply faults.
//
// Usage:
//
//     Channel2Config config;
//     config.properties = MakeScenarioProperties();          // one property of every value type
//     auto channel2 = InstallChannel2(camera, config);
//     ... the host's device-control agent loads the table ...
//     channel2->AddProperty(MakeProperty(900, Ch2Value::U32(5), "Added"));  // a new list goes out
//     channel2->SetReplyFault(kTypeGetPropState, {Ch2FaultKind::Replace, bytes, 0, 0x1001});
//     EXPECT_EQ(channel2->ShutterReleases(), 1u);
//
// Answers (class 0x66): GetPropList with the ids of the listed properties in order; GetPropDesc and
// GetPropState with the property's descriptor or state (an unknown id with a CommonError naming the
// request); SetPropValue is checked against the descriptor (known id, same value type, a size that
// fits the type, neither read-only nor disabled, within the range, one of the value list when there
// is one): an accepted value is stored and its state goes out unasked as an event (while the host has
// events enabled), a refused one is recorded with its reason and answered as refusedSetErrorId says.
// RestorePropValue puts the default value back and sends the state; RefreshProp sends descriptor and
// state again; both take 0xFFFFFFFF for every property. ExecuteCmd is recorded; command 1 counts as a
// shutter release. Every other type is answered with CommonError 0x01000001.
//
// Everything here is encoded from the message tables and shares nothing with the host's classes.
// Threads: the handler's hooks run on the camera's pipe thread; the other members on any thread. Every
// send goes through one lock, so that messages of the pipe thread and of the test never interleave.
#pragma once

#include "VirtualCamera.h"
#include "VirtualCameraMessages.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Requests and replies of class 0x66.
constexpr uint8_t kTypeGetPropList = 0x02;
constexpr uint8_t kTypeGetPropDesc = 0x03;
constexpr uint8_t kTypeGetPropState = 0x04;
constexpr uint8_t kTypeSetPropValue = 0x05;
constexpr uint8_t kTypeRestorePropValue = 0x06;
constexpr uint8_t kTypeRefreshProp = 0x07;
constexpr uint8_t kTypeExecuteCmd = 0x0A;
constexpr uint8_t kTypePropListReply = 0x82;
constexpr uint8_t kTypePropDescReply = 0x83;
constexpr uint8_t kTypePropStateReply = 0x84;

constexpr uint16_t kPropListReplyHeaderLength = 20;
constexpr uint16_t kPropDescReplyHeaderLength = 52;
constexpr uint16_t kPropStateReplyHeaderLength = 32;
constexpr std::size_t kAttributeHeaderLength = 8;
constexpr uint32_t kCh2AllProperties = 0xFFFFFFFFu;

// State flags, descriptor flags, attribute types, commands.
constexpr uint32_t kCh2StateNotValid = 0x1;
constexpr uint32_t kCh2StateReadOnly = 0x2;
constexpr uint32_t kCh2StateDisabled = 0x4;
constexpr uint32_t kCh2StateDefined = 0x8;
constexpr uint32_t kCh2DescSelectOnly = 0x1;
constexpr uint32_t kCh2DescDisplayAsHex = 0x2;
constexpr uint32_t kCh2DescRefreshRequired = 0x4;
constexpr uint8_t kCh2AttrEnumValue = 1;
constexpr uint8_t kCh2AttrRangeMin = 2;
constexpr uint8_t kCh2AttrRangeMax = 3;
constexpr uint8_t kCh2AttrDefault = 4;
constexpr uint8_t kCh2AttrAux = 5;
constexpr uint32_t kCh2CommandReleaseShutter = 1;
constexpr uint32_t kCh2Command2 = 2;

// The fixed size of a value type (0: any length, or an undefined id).
std::size_t Ch2TypeSize(uint8_t type);

// A value as the camera sends it: type, bytes, its display text and the optional extra word.
struct Ch2Value {
    uint8_t type = 0;
    std::vector<uint8_t> data;
    std::string text;             // sent with a terminating zero byte; empty: no value string
    std::optional<uint32_t> extra;

    static Ch2Value Of(uint8_t type, std::vector<uint8_t> data, std::string text = std::string());
    static Ch2Value I8(int8_t v);
    static Ch2Value U8(uint8_t v);
    static Ch2Value I16(int16_t v);
    static Ch2Value U16(uint16_t v);
    static Ch2Value I32(int32_t v);
    static Ch2Value U32(uint32_t v);
    static Ch2Value I64(int64_t v);
    static Ch2Value U64(uint64_t v);
    static Ch2Value F32(float v);
    static Ch2Value F64(double v);
    static Ch2Value Enum(uint32_t v);
    static Ch2Value Bool(bool v);
    static Ch2Value Text(const std::string& text); // type 20, the bytes without a terminating zero
    // A NUL-padded text field of type 21, 22 or 23.
    static Ch2Value TextField(uint8_t type, const std::string& text);

    bool operator==(const Ch2Value& other) const
    {
        return type == other.type && data == other.data && text == other.text && extra == other.extra;
    }
    bool operator!=(const Ch2Value& other) const { return !(*this == other); }
};

// An attribute record beyond those the property's fields make, sent as it stands (after them).
struct Ch2Attribute {
    uint8_t type = 0;
    Ch2Value value;
    std::vector<uint8_t> trailing; // bytes after value, value string and extra word, inside the record
};

struct Ch2Property {
    uint32_t id = 0;
    uint8_t valueType = 0;
    // Descriptor.
    uint32_t descriptorFlags = 0;
    uint8_t userLevel = 0;
    uint32_t displayIndex = 0;
    std::string name;
    std::string text2;
    std::string group;
    std::string unit;
    std::string description;
    std::vector<Ch2Value> enumValues;   // attribute records of type 1, in order
    std::optional<Ch2Value> rangeMin;   // type 2
    std::optional<Ch2Value> rangeMax;   // type 3
    std::optional<Ch2Value> defaultValue; // type 4; what RestorePropValue puts back
    std::optional<uint32_t> aux;        // type 5, a u32
    std::vector<Ch2Attribute> extraAttributes;
    // State.
    uint32_t stateFlags = kCh2StateDefined;
    Ch2Value value;
    // Listed in the property list (a property not listed is still answered when asked).
    bool listed = true;
};

// A property with the value as its value, its default and its type; the name as given.
Ch2Property MakeProperty(uint32_t id, const Ch2Value& value, const std::string& name);

// One property of every defined value type, with ranges, value lists, every flag, groups, units and
// the four user levels among them. Ids from 0x1001 on; the first few are documented in the source.
std::vector<Ch2Property> MakeScenarioProperties();

struct Channel2Config {
    std::vector<Ch2Property> properties;
    // A refused SetPropValue: none sends nothing (the host learns from its GetPropState); a value sends
    // a CommonError with this error id naming the SetPropValue.
    std::optional<uint32_t> refusedSetErrorId;
    // The error id of the CommonError that answers a request for an unknown id.
    uint32_t unknownIdErrorId = 0x66000002u;
    std::size_t maxPacketPayload = 0; // Data packets of at most this many bytes; 0: the host's
};

enum class Ch2FaultKind {
    None,
    NoReply,  // the request is recorded and not answered
    Replace,  // bytes go out instead of the reply
    Cut,      // only the first cutAfter bytes of the reply go out; the stream then stalls
};

struct Ch2ReplyFault {
    Ch2FaultKind kind = Ch2FaultKind::None;
    std::vector<uint8_t> bytes;
    std::size_t cutAfter = 0;
    std::optional<uint32_t> id; // only requests about this id; none: any
    int count = 1;              // requests affected; -1: all
};

enum class Ch2SetVerdict {
    Accepted,
    UnknownProperty,
    WrongType,
    WrongSize,
    ReadOnly,
    Disabled,
    OutOfRange,
    NotInList,
};

// A request as the camera decoded it (fields of other kinds are 0).
struct Ch2Request {
    uint8_t type = 0;
    uint32_t id = 0;              // the property, or the command of ExecuteCmd
    uint8_t valueType = 0;        // SetPropValue
    std::vector<uint8_t> value;   // SetPropValue
    uint32_t secondWord = 0;      // ExecuteCmd
    uint32_t argument = 0;        // ExecuteCmd
    std::optional<Ch2SetVerdict> verdict; // SetPropValue
    bool malformed = false;       // sizes that do not fit the kind
    std::vector<uint8_t> bytes;   // the whole message
};

class VirtualCameraChannel2 : public MessageChannelHandler {
public:
    VirtualCameraChannel2(VirtualCamera& camera, Channel2Config config = {});

    void SetConfig(const Channel2Config& config);
    Channel2Config GetConfig() const;
    // The properties as they are now (after sets, restores and the test's changes).
    std::vector<Ch2Property> Properties() const;
    std::optional<Ch2Property> FindProperty(uint32_t id) const;

    // The next request(s) of the type meet the fault.
    void SetReplyFault(uint8_t requestType, const Ch2ReplyFault& fault);
    void ClearFaults();

    // Changes on request of the test, each followed by its event: the new property list for an added
    // (or replaced) and a removed property, the descriptor for a changed descriptor (the state stays),
    // the state for a changed value or changed flags.
    LinkResult AddProperty(const Ch2Property& property);
    LinkResult RemoveProperty(uint32_t id);
    LinkResult ChangeDescriptor(const Ch2Property& property);
    LinkResult ChangeState(uint32_t id, const Ch2Value& value, std::optional<uint32_t> flags = std::nullopt);
    // Unasked messages of the current table.
    LinkResult SendPropertyList();
    LinkResult SendDescriptor(uint32_t id);
    LinkResult SendState(uint32_t id);
    // Bytes as they are, in Data packets, under the send lock.
    LinkResult SendRaw(const std::vector<uint8_t>& bytes);

    std::vector<Ch2Request> Requests() const;
    std::size_t CountRequests(uint8_t type) const;
    bool WaitForRequests(uint8_t type, std::size_t count, std::chrono::milliseconds timeout) const;
    std::size_t ShutterReleases() const;
    // Called on the pipe thread after each shutter release (under the channel's state lock: it must
    // not call this channel).
    void SetShutterHook(std::function<void()> hook);

    // Encoders.
    static std::vector<uint8_t> EncodePropList(const std::vector<uint32_t>& ids);
    static std::vector<uint8_t> EncodeDescriptor(const Ch2Property& property);
    static std::vector<uint8_t> EncodeState(const Ch2Property& property);
    // An attribute record: 8-byte header, value, value string, extra word, trailing bytes.
    static std::vector<uint8_t> EncodeAttribute(uint8_t type, const Ch2Value& value,
                                                const std::vector<uint8_t>& trailing = {});
    static Ch2Request DecodeRequest(const std::vector<uint8_t>& message);

    void OnData(const ChannelContext& context, const uint8_t* data, std::size_t size) override;

protected:
    bool HandleMessage(const ChannelContext& context, const ReceivedMessage& message) override;

private:
    using Messages = std::vector<std::vector<uint8_t>>;

    // The messages that answer a request (state under m_stateMutex is changed here), before faults.
    Messages Answer(Ch2Request& request, bool eventsEnabled);
    Ch2SetVerdict CheckSet(const Ch2Property& property, const Ch2Request& request) const;
    Ch2Property* Find(uint32_t id);
    std::vector<uint32_t> ListedIds() const;
    std::optional<Ch2ReplyFault> TakeFault(uint8_t type, uint32_t id);
    LinkResult SendMessages(const Messages& messages);
    // Sends what encode makes of the property with the id; Closed when there is none.
    LinkResult SendEncoded(uint32_t id, std::vector<uint8_t> (*encode)(const Ch2Property& property));

    VirtualCamera& m_camera;
    // Held while the pipe thread handles received data and while anything is sent.
    std::recursive_mutex m_sendMutex;
    mutable std::mutex m_stateMutex; // guards everything below
    mutable std::condition_variable m_requestsChanged;
    Channel2Config m_config;
    std::map<uint8_t, std::vector<Ch2ReplyFault>> m_faults;
    std::vector<Ch2Request> m_requests;
    std::size_t m_shutterReleases = 0;
    std::function<void()> m_shutterHook;
};

std::shared_ptr<VirtualCameraChannel2> InstallChannel2(VirtualCamera& camera, Channel2Config config = {});

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
