// The virtual camera's side of the data-transfer sub-protocol (class 2) for tests: a sender that
// announces objects, sends their bytes in blocks and waits for the host's acknowledgements, with
// primitives for every message and fault, and a journal of every class-2 message the host sends.
//
// Usage:
//
//     auto sender = InstallDataSender(camera, 4, 1, 2);       // host messages on 4.1, objects on 4.2
//     DataObjectSpec object;                                   // id 1, bytes from seed 1
//     object.size = 300000;
//     object.detail = "IMG_0001.RAW";
//     ASSERT_EQ(sender->SendObject(object), SendOutcome::Acknowledged);
//     EXPECT_EQ(FirstMismatch(object.seed, package.buffer.Get(), package.size), kNoMismatch);
//     sender->SendDataEnd(2, 7, 5);                            // a primitive: DataEnd on 4.2
//     ASSERT_TRUE(sender->WaitForHost([](const auto& m) { return CountOf(m, kDataTypeError) == 1; }));
//
// An object's bytes come from its seed (ObjectByte), so a test checks every byte without a copy.
// The sender answers the host's DataAbort of the object SendObject is sending, and a DataError about
// it, by stopping and sending DataAbort of its own (from SendObject's thread); other host messages are
// only recorded.
//
// The encoder and decoder here are written from the message tables and share nothing with the host's
// classes. Threads: the handlers run on the camera's pipe threads; everything else on any thread.
// Sends of one sub-channel go out one message at a time under that sub-channel's lock.
#pragma once

#include "TestWaits.h"
#include "VirtualCamera.h"
#include "VirtualCameraMessages.h"

#include <array>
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

constexpr uint8_t kClassDataTransfer = 0x02;
constexpr uint8_t kDataTypeBegin = 0x01;
constexpr uint8_t kDataTypeEnd = 0x02;
constexpr uint8_t kDataTypeAbort = 0x03;
constexpr uint8_t kDataTypeBlock = 0x04;
constexpr uint8_t kDataTypeSeek = 0x05;
constexpr uint8_t kDataTypeBeginAck = 0x81;
constexpr uint8_t kDataTypeEndAck = 0x82;
constexpr uint8_t kDataTypeError = 0xFF;

constexpr uint16_t kDataBeginLength = 56;
constexpr uint16_t kDataEndLength = 32;
constexpr uint16_t kDataAbortLength = 24;
constexpr uint16_t kDataBlockLength = 36;
constexpr uint16_t kDataSeekLength = 32;
constexpr uint16_t kDataAckLength = 24;
constexpr uint16_t kDataErrorLength = 32;

constexpr uint32_t kErrInvalidState = 0x02000002u;
constexpr uint32_t kErrUnknownDataId = 0x02000003u;
constexpr uint32_t kErrInvalidBlockSize = 0x02000004u;
constexpr uint32_t kErrSeekOutOfRange = 0x02000005u;
constexpr uint32_t kErrSizeMismatch = 0x02000006u;

// Byte index of an object made from seed.
uint8_t ObjectByte(uint32_t seed, std::size_t index);
std::vector<uint8_t> ObjectBytes(uint32_t seed, std::size_t offset, std::size_t size);
constexpr std::size_t kNoMismatch = static_cast<std::size_t>(-1);
// The first index at which data differs from the object's bytes, or kNoMismatch.
std::size_t FirstMismatch(uint32_t seed, const uint8_t* data, std::size_t size);

// Encoders (whole messages). The detail string goes out with its NUL unless it is empty.
std::vector<uint8_t> EncodeDataBegin(uint32_t dataType, uint32_t dataId, uint64_t maxDataSize,
                                     uint32_t transferTimeout, const std::string& detail);
// blockSize is the field as sent; the payload may be shorter (a block larger than its message).
std::vector<uint8_t> EncodeDataBlock(uint32_t dataId, const std::vector<uint8_t>& payload,
                                     std::optional<uint32_t> blockSize = std::nullopt);
std::vector<uint8_t> EncodeDataEnd(uint32_t dataId, uint64_t endSize);
std::vector<uint8_t> EncodeDataSeek(uint32_t dataId, uint64_t offset);
// DataAbort, DataBeginAck or DataEndAck.
std::vector<uint8_t> EncodeDataIdMessage(uint8_t type, uint32_t dataId);
std::vector<uint8_t> EncodeDataError(uint32_t errorId, uint8_t sourceClass, uint8_t sourceType, uint32_t dataId,
                                     const std::string& text = std::string());

// A class-2 message of the host as the camera decoded it.
struct HostDataMessage {
    uint8_t subChannel = 0;
    uint8_t type = 0;
    uint16_t headerSize = 0;
    uint32_t messageSize = 0;
    uint32_t dataId = 0;
    uint32_t errorId = 0;    // DataError
    uint8_t sourceClass = 0; // DataError
    uint8_t sourceType = 0;  // DataError
    bool malformed = false;  // shorter than its kind
    // What a receiving camera takes of the host's objects (uploads).
    uint32_t dataType = 0;        // DataBegin
    uint64_t size = 0;            // DataBegin maxDataSize, DataEnd endSize, DataSeek offset
    uint16_t stringSize = 0;      // DataBegin detailStringSize, DataError errorStringSize
    uint16_t stringOffset = 0;    // DataBegin detailStringOffset, DataError errorStringOffset
    std::string text;             // DataBegin's detail string after the header, up to its first NUL
    std::vector<uint8_t> payload; // DataBlock's payload after the header, as far as the message holds it
};

// Decodes one whole message of class 2; nullopt for another class.
std::optional<HostDataMessage> DecodeHostDataMessage(const std::vector<uint8_t>& message, uint8_t subChannel);

// What the host sent: its class-2 messages, in order of arrival.
struct DataJournal {
    std::vector<HostDataMessage> messages;
    std::size_t CountOf(uint8_t type, std::optional<uint32_t> dataId = std::nullopt) const;
};

// One block of an object: length bytes from offset (a seek goes out first when offset is not where
// the previous block ended).
struct BlockStep {
    uint32_t offset = 0;
    uint32_t length = 0;
};

struct DataObjectSpec {
    uint32_t dataType = 1;
    uint32_t dataId = 1;
    uint32_t size = 0;                    // bytes sent, from the seed
    std::optional<uint64_t> maxDataSize;  // announced; default size
    std::optional<uint64_t> endSize;      // in DataEnd; default size
    uint32_t transferTimeout = 0xFFFFFFFFu;
    std::string detail;
    uint32_t seed = 1;
    // Set: the object's bytes (size must not exceed them), in place of those made from the seed.
    std::shared_ptr<const std::vector<uint8_t>> content;
    uint32_t blockSize = 65536;           // payload per DataBlock
    std::vector<BlockStep> steps;         // empty: contiguous blocks of blockSize from 0
    // Blocks alternate between the data and the message sub-channel. The host reads each sub-channel on
    // a thread of its own, so the order of blocks is kept only when afterBlock waits until the host
    // has taken each block.
    bool alternateSubChannels = false;
    std::function<void()> afterBlock;     // called after each block (and its seek) went out
    bool onMessageSubChannel = false;     // everything on the message sub-channel
    // The first block above this many bytes goes out half, then DataAbort of the object on the other
    // sub-channel, then its second half; SendObject then answers Aborted.
    std::optional<uint32_t> abortInsideBlockAbove;
};

enum class SendOutcome {
    Acknowledged, // DataEndAck came
    Aborted,      // the host aborted the object (DataAbort or DataError about it)
    NoBeginAck,   // no DataBeginAck within the bound
    NoEndAck,     // no DataEndAck within the bound
    SendFailed,   // the link refused a write
};

class VirtualCameraDataSender {
public:
    // Objects and primitives go out on dataSubChannel unless told otherwise.
    VirtualCameraDataSender(VirtualCamera& camera, uint8_t channel, uint8_t messageSubChannel, uint8_t dataSubChannel);

    // Announces the object, waits for DataBeginAck, sends the blocks and DataEnd, waits for DataEndAck.
    SendOutcome SendObject(const DataObjectSpec& object, std::chrono::milliseconds bound = kBound);

    // Primitives, on the data sub-channel unless subChannel is given.
    LinkResult SendDataBegin(uint32_t dataId, uint64_t maxDataSize, const std::string& detail = std::string(),
                             std::optional<uint8_t> subChannel = std::nullopt);
    LinkResult SendDataBlock(uint32_t dataId, const std::vector<uint8_t>& payload,
                             std::optional<uint8_t> subChannel = std::nullopt);
    LinkResult SendDataEnd(uint32_t dataId, uint64_t endSize, std::optional<uint8_t> subChannel = std::nullopt);
    LinkResult SendDataSeek(uint32_t dataId, uint64_t offset, std::optional<uint8_t> subChannel = std::nullopt);
    LinkResult SendDataAbort(uint32_t dataId, std::optional<uint8_t> subChannel = std::nullopt);
    LinkResult SendDataError(uint32_t errorId, uint32_t dataId, const std::string& text = std::string(),
                             std::optional<uint8_t> subChannel = std::nullopt);
    // Bytes as they are, under the sub-channel's lock (a stalled block: its header and part of its
    // payload now, the rest later).
    LinkResult SendRaw(const std::vector<uint8_t>& bytes, std::optional<uint8_t> subChannel = std::nullopt);

    // Off: the journal keeps the host's DataBlocks without their payload (long uploads; default on).
    void SetJournalPayloads(bool keep);
    // On: the blocks' bytes of the last seed sent are kept, so that objects sent again with that
    // seed are not made again (a sender as fast as its link, for benchmarks; default off).
    void SetKeepObjectBytes(bool keep);
    // Answering the host's DataAbort and DataError about the object in SendObject (default on).
    void SetAnswerAborts(bool answer);
    // SendObject ends now and from now on at once with Aborted (the camera is going away).
    void CancelSending();

    DataJournal Journal() const;
    // Forgets what the host sent so far.
    void ClearJournal();
    bool WaitForHost(const std::function<bool(const DataJournal&)>& condition,
                     std::chrono::milliseconds timeout = kBound) const;
    // The CommonErrors the host sent on both sub-channels (message sub-channel first). Class-2
    // messages that came before one on the same sub-channel are in the journal by the time it shows.
    std::vector<CommonErrorMessage> HostCommonErrors() const;
    bool WaitForHostCommonErrors(std::size_t count, std::chrono::milliseconds timeout = kBound) const;

    uint8_t MessageSubChannel() const { return m_messageSub; }
    uint8_t DataSubChannel() const { return m_dataSub; }

    // The handler of one sub-channel; installed by InstallDataSender. Messages of other classes go
    // to the function of MessageChannelHandler::SetMessageFunction (CommonError 0x01000001 without one).
    class SubChannelHandler : public MessageChannelHandler {
    public:
        SubChannelHandler(VirtualCameraDataSender& sender, uint8_t subChannel) : m_sender(sender), m_subChannel(subChannel) {}
        void OnData(const ChannelContext& context, const uint8_t* data, std::size_t size) override;

    protected:
        bool HandleMessage(const ChannelContext& context, const ReceivedMessage& message) override;

    private:
        VirtualCameraDataSender& m_sender;
        const uint8_t m_subChannel;
    };
    std::shared_ptr<SubChannelHandler> Handler(uint8_t subChannel) const;

private:
    friend class SubChannelHandler;
    void OnHostMessage(const HostDataMessage& message);
    uint8_t Sub(std::optional<uint8_t> subChannel) const { return subChannel ? *subChannel : m_dataSub; }
    std::recursive_mutex& SendMutex(uint8_t subChannel);
    LinkResult SendOn(uint8_t subChannel, const std::vector<uint8_t>& bytes);

    VirtualCamera& m_camera;
    const uint8_t m_channel;
    const uint8_t m_messageSub;
    const uint8_t m_dataSub;
    std::shared_ptr<SubChannelHandler> m_messageHandler;
    std::shared_ptr<SubChannelHandler> m_dataHandler;
    // Held while a sub-channel's received data are handled (its unknown-message answers) and while
    // anything is sent on it.
    std::recursive_mutex m_messageSendMutex;
    std::recursive_mutex m_dataSendMutex;

    mutable std::mutex m_mutex; // guards the members below
    mutable std::condition_variable m_changed;
    DataJournal m_journal;
    std::optional<uint32_t> m_sending; // the object SendObject is sending
    bool m_sendingAborted = false;
    bool m_answerAborts = true;
    bool m_journalPayloads = true;

    std::mutex m_objectBytesMutex; // guards the members below
    bool m_keepObjectBytes = false;
    uint32_t m_keptSeed = 0;
    std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<const std::vector<uint8_t>>> m_keptBlocks; // (offset, length)
    std::shared_ptr<const std::vector<uint8_t>> BlockBytes(uint32_t seed, uint32_t offset, uint32_t length);
    bool m_cancelled = false;
};

// Installs the two sub-channels' handlers on the camera.
std::shared_ptr<VirtualCameraDataSender> InstallDataSender(VirtualCamera& camera, uint8_t channel,
                                                           uint8_t messageSubChannel, uint8_t dataSubChannel);

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
