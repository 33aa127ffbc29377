// The virtual camera's data-transfer sender: class-2 messages built and read field by field from the
// message tables, objects sent from their seeds, and the host's answers recorded.
#include "VirtualCameraDataTransfer.h"

#include "CameraBytes.h"

#include <algorithm>
#include <utility>

namespace Ovrel {
namespace Vyx {
namespace Testing {

namespace {

// One hash gives four bytes of the object, so a camera sending hundreds of megabytes spends its time
// on the wire, not on making the bytes.
uint32_t ObjectWord(uint32_t seed, std::size_t wordIndex)
{
    // The seed is spread by an odd multiplier, then both halves of the word index are folded in,
    // so objects larger than 32 bits of words do not repeat. Every step from here on is reversible
    // on 32 bits, so two different seeds give different words at the same index. Seed 0 at index 0
    // stays 0 throughout.
    uint32_t x = seed * 0x9E3779B1u ^ static_cast<uint32_t>(wordIndex) ^ static_cast<uint32_t>(uint64_t(wordIndex) >> 32);
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    return x;
}

} // namespace

// Four consecutive indexes share one hash, least significant byte first. Index 6 is word 1 (6 >>
// 2) shifted by 16 (8 * 2), its third byte.
uint8_t ObjectByte(uint32_t seed, std::size_t index)
{
    return static_cast<uint8_t>(ObjectWord(seed, index >> 2) >> (8 * (index & 3)));
}

// Must give the same bytes as ObjectByte for any offset, since FirstMismatch checks against that
// one. Single bytes lead up to a word boundary of the object, not of the vector. With offset 6 and
// size 9, indexes 6 and 7 go singly, 8 to 11 as one word, and 12 to 14 singly. Size 0 gives an
// empty vector.
std::vector<uint8_t> ObjectBytes(uint32_t seed, std::size_t offset, std::size_t size)
{
    std::vector<uint8_t> bytes(size);
    std::size_t i = 0;
    for (; i < size && ((offset + i) & 3) != 0; ++i)
        bytes[i] = ObjectByte(seed, offset + i);
    // Whole words, least significant byte first, as ObjectByte numbers them.
    for (; i + 4 <= size; i += 4) {
        const uint32_t word = ObjectWord(seed, (offset + i) >> 2);
        bytes[i] = static_cast<uint8_t>(word);
        bytes[i + 1] = static_cast<uint8_t>(word >> 8);
        bytes[i + 2] = static_cast<uint8_t>(word >> 16);
        bytes[i + 3] = static_cast<uint8_t>(word >> 24);
    }
    for (; i < size; ++i)
        bytes[i] = ObjectByte(seed, offset + i);
    return bytes;
}

// One block's bytes: from the object's content when it has one (a step beyond it gets what is left),
// else from its seed.
static std::vector<uint8_t> ContentBlockBytes(const DataObjectSpec& object, const BlockStep& step)
{
    if (!object.content)
        return ObjectBytes(object.seed, step.offset, step.length);
    const std::vector<uint8_t>& content = *object.content;
    // Both ends are clamped to the content, so the range is valid even for a step that starts past
    // the end, which gives an empty block. With 10 bytes of content, a step of 4 bytes from 8
    // gives 2.
    const std::size_t begin = std::min<std::size_t>(step.offset, content.size());
    const std::size_t end = std::min<std::size_t>(begin + step.length, content.size());
    return std::vector<uint8_t>(content.begin() + std::ptrdiff_t(begin), content.begin() + std::ptrdiff_t(end));
}

// Compares from the object's index 0, so data must be the start of the object, not a later piece
// of it. Size 0 gives kNoMismatch without reading data.
std::size_t FirstMismatch(uint32_t seed, const uint8_t* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != ObjectByte(seed, i))
            return i;
    }
    return kNoMismatch;
}

// ---------------------------------------------------------------------------------------------
// Encoders

namespace {

// The buffer starts zeroed, so encoders write only the fields that have a value and gaps go out as
// 0. The size in the header counts the whole message, header included. Body bytes are left for the
// caller to copy in.
std::vector<uint8_t> NewMessage(uint8_t type, uint16_t headerSize, std::size_t bodySize)
{
    std::vector<uint8_t> message(headerSize + bodySize, 0);
    EncodeMessageHeader(kClassDataTransfer, type, headerSize, uint32_t(message.size()), message.data());
    return message;
}

} // namespace

std::vector<uint8_t> EncodeDataBegin(uint32_t dataType, uint32_t dataId, uint64_t maxDataSize,
                                     uint32_t transferTimeout, const std::string& detail)
{
    // The terminating NUL is counted here but never copied: it is the last zeroed byte of the
    // message. "IMG_0001.RAW" has 12 characters, so textSize is 13 and the message 56 + 13 = 69
    // bytes. The size field has 16 bits, which limits the detail to 65534 characters.
    const std::size_t textSize = detail.empty() ? 0 : detail.size() + 1;
    std::vector<uint8_t> message = NewMessage(kDataTypeBegin, kDataBeginLength, textSize);
    uint8_t* p = message.data();
    Put32(p + 16, dataType);
    Put32(p + 20, dataId);
    Put64(p + 24, 0);
    Put64(p + 32, maxDataSize);
    Put32(p + 40, 16777216u);
    Put32(p + 44, transferTimeout);
    Put16(p + 48, uint16_t(textSize));
    // The string's offset equals the header length because the text starts right behind the
    // header.
    Put16(p + 50, kDataBeginLength);
    Put32(p + 52, 0);
    std::copy(detail.begin(), detail.end(), message.begin() + kDataBeginLength);
    return message;
}

std::vector<uint8_t> EncodeDataBlock(uint32_t dataId, const std::vector<uint8_t>& payload,
                                     std::optional<uint32_t> blockSize)
{
    std::vector<uint8_t> message = NewMessage(kDataTypeBlock, kDataBlockLength, payload.size());
    uint8_t* p = message.data();
    Put32(p + 16, dataId);
    Put64(p + 20, 0);
    Put32(p + 28, 0xFFFFFFFFu);
    // Only the field follows blockSize. The message size in the header still counts the bytes
    // really present, so a test can announce 1000 bytes here and supply the remainder later with
    // SendRaw.
    Put32(p + 32, blockSize ? *blockSize : uint32_t(payload.size()));
    std::copy(payload.begin(), payload.end(), message.begin() + kDataBlockLength);
    return message;
}

// The 64-bit size sits at 24, leaving bytes 20 to 23 after the id at zero. EncodeDataSeek has the
// same layout, with the offset in place of the size.
std::vector<uint8_t> EncodeDataEnd(uint32_t dataId, uint64_t endSize)
{
    std::vector<uint8_t> message = NewMessage(kDataTypeEnd, kDataEndLength, 0);
    Put32(message.data() + 16, dataId);
    Put64(message.data() + 24, endSize);
    return message;
}

std::vector<uint8_t> EncodeDataSeek(uint32_t dataId, uint64_t offset)
{
    std::vector<uint8_t> message = NewMessage(kDataTypeSeek, kDataSeekLength, 0);
    Put32(message.data() + 16, dataId);
    Put64(message.data() + 24, offset);
    return message;
}

// The type is written as given and picks only the header length; anything but DataAbort gets the
// acknowledgement's length.
std::vector<uint8_t> EncodeDataIdMessage(uint8_t type, uint32_t dataId)
{
    std::vector<uint8_t> message = NewMessage(type, type == kDataTypeAbort ? kDataAbortLength : kDataAckLength, 0);
    Put32(message.data() + 16, dataId);
    return message;
}

// Unlike the detail of DataBegin, the text goes out without a NUL, so its size field is the
// character count alone. Bytes 22 and 23 stay zero.
std::vector<uint8_t> EncodeDataError(uint32_t errorId, uint8_t sourceClass, uint8_t sourceType, uint32_t dataId,
                                     const std::string& text)
{
    std::vector<uint8_t> message = NewMessage(kDataTypeError, kDataErrorLength, text.size());
    uint8_t* p = message.data();
    Put32(p + 16, errorId);
    p[20] = sourceClass;
    p[21] = sourceType;
    Put16(p + 24, uint16_t(text.size()));
    Put16(p + 26, kDataErrorLength);
    Put32(p + 28, dataId);
    std::copy(text.begin(), text.end(), message.begin() + kDataErrorLength);
    return message;
}

// Separates three cases: nullopt for bytes that are not a class-2 message, a result marked
// malformed for one too short for its type, and a fully read one. A type outside the table needs
// only the common header and is returned with dataId 0, so it still reaches the journal.
std::optional<HostDataMessage> DecodeHostDataMessage(const std::vector<uint8_t>& message, uint8_t subChannel)
{
    if (message.size() < kCommonMessageHeaderLength)
        return std::nullopt;
    const MessageHeader header = DecodeMessageHeader(message.data());
    if (header.messageClass != kClassDataTransfer)
        return std::nullopt;
    HostDataMessage out;
    out.subChannel = subChannel;
    out.type = header.messageType;
    out.headerSize = header.headerSize;
    out.messageSize = header.messageSize;
    std::size_t needed = 0;
    switch (header.messageType) {
    case kDataTypeBegin: needed = kDataBeginLength; break;
    case kDataTypeEnd: needed = kDataEndLength; break;
    case kDataTypeAbort: needed = kDataAbortLength; break;
    case kDataTypeBlock: needed = kDataBlockLength; break;
    case kDataTypeSeek: needed = kDataSeekLength; break;
    case kDataTypeBeginAck:
    case kDataTypeEndAck: needed = kDataAckLength; break;
    case kDataTypeError: needed = kDataErrorLength; break;
    default: needed = kCommonMessageHeaderLength; break;
    }
    // Both lengths are checked because they can disagree: the header's own claim and the bytes
    // that arrived. The fixed-offset reads below rely on this. A malformed result keeps its type
    // and sizes, but its dataId stays 0, so counting by id will not find it under the id it was
    // sent with.
    if (header.headerSize < needed || message.size() < needed) {
        out.malformed = true;
        return out;
    }
    const uint8_t* p = message.data();
    if (header.messageType == kDataTypeError) {
        out.errorId = Get32(p + 16);
        out.sourceClass = p[20];
        out.sourceType = p[21];
        out.stringSize = Get16(p + 24);
        out.stringOffset = Get16(p + 26);
        out.dataId = Get32(p + 28);
    } else if (needed > kCommonMessageHeaderLength) {
        // DataBegin carries the data type at 16, which moves its id to 20; the other types read
        // here have the id at 16.
        out.dataId = Get32(p + (header.messageType == kDataTypeBegin ? 20 : 16));
    }
    // What follows the header, never beyond the message's bytes.
    const std::size_t after = message.size() - std::min<std::size_t>(message.size(), header.headerSize);
    // The body is found from the header size, not from the string offset field. A 69-byte message
    // with a 56-byte header leaves 13 bytes from p + 56; a header size beyond the message leaves
    // none, and body then points at the end.
    const uint8_t* body = p + (message.size() - after);
    if (header.messageType == kDataTypeBegin) {
        out.dataType = Get32(p + 16);
        out.size = Get64(p + 32);
        out.stringSize = Get16(p + 48);
        out.stringOffset = Get16(p + 50);
        // The string size field is the host's claim, so it is cut to the bytes present before the
        // search for a NUL. Text without a NUL is taken up to that length.
        const std::size_t length = std::min<std::size_t>(out.stringSize, after);
        out.text.assign(reinterpret_cast<const char*>(body),
                        reinterpret_cast<const char*>(std::find(body, body + length, uint8_t(0))));
    } else if (header.messageType == kDataTypeEnd || header.messageType == kDataTypeSeek) {
        out.size = Get64(p + 24);
    } else if (header.messageType == kDataTypeBlock) {
        // A block announcing more than its message holds gives just the bytes present, without
        // being marked malformed.
        out.payload.assign(body, body + std::min<std::size_t>(Get32(p + 32), after));
    }
    return out;
}

// Without an id, messages of the type are counted whatever object they concern.
std::size_t DataJournal::CountOf(uint8_t type, std::optional<uint32_t> dataId) const
{
    return std::size_t(std::count_if(messages.begin(), messages.end(), [&](const HostDataMessage& message) {
        return message.type == type && (!dataId || message.dataId == *dataId);
    }));
}

// ---------------------------------------------------------------------------------------------
// The sender

VirtualCameraDataSender::VirtualCameraDataSender(VirtualCamera& camera, uint8_t channel, uint8_t messageSubChannel,
                                                 uint8_t dataSubChannel)
    : m_camera(camera), m_channel(channel), m_messageSub(messageSubChannel), m_dataSub(dataSubChannel),
      m_messageHandler(std::make_shared<SubChannelHandler>(*this, messageSubChannel)),
      m_dataHandler(std::make_shared<SubChannelHandler>(*this, dataSubChannel))
{
}

// A number other than the message sub-channel's selects the data handler; there is no error for an
// unknown one. SendMutex chooses in the same way, so a handler and its lock always belong
// together.
std::shared_ptr<VirtualCameraDataSender::SubChannelHandler> VirtualCameraDataSender::Handler(uint8_t subChannel) const
{
    return subChannel == m_messageSub ? m_messageHandler : m_dataHandler;
}

std::recursive_mutex& VirtualCameraDataSender::SendMutex(uint8_t subChannel)
{
    return subChannel == m_messageSub ? m_messageSendMutex : m_dataSendMutex;
}

// The lock keeps two threads' messages from mixing on one sub-channel. It is recursive because
// OnData holds it while a message is handled, and code called from there may send on the same
// sub-channel.
LinkResult VirtualCameraDataSender::SendOn(uint8_t subChannel, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::recursive_mutex> lock(SendMutex(subChannel));
    return m_camera.SendData(m_channel, subChannel, bytes);
}

LinkResult VirtualCameraDataSender::SendRaw(const std::vector<uint8_t>& bytes, std::optional<uint8_t> subChannel)
{
    return SendOn(Sub(subChannel), bytes);
}

// Uses data type 1 and timeout 0xFFFFFFFF, the defaults of DataObjectSpec. Like the other
// primitives it neither waits for an answer nor marks the object as being sent, so a host abort of
// it is recorded but not answered.
LinkResult VirtualCameraDataSender::SendDataBegin(uint32_t dataId, uint64_t maxDataSize, const std::string& detail,
                                                  std::optional<uint8_t> subChannel)
{
    return SendRaw(EncodeDataBegin(1, dataId, maxDataSize, 0xFFFFFFFFu, detail), subChannel);
}

LinkResult VirtualCameraDataSender::SendDataBlock(uint32_t dataId, const std::vector<uint8_t>& payload,
                                                  std::optional<uint8_t> subChannel)
{
    return SendRaw(EncodeDataBlock(dataId, payload), subChannel);
}

LinkResult VirtualCameraDataSender::SendDataEnd(uint32_t dataId, uint64_t endSize, std::optional<uint8_t> subChannel)
{
    return SendRaw(EncodeDataEnd(dataId, endSize), subChannel);
}

LinkResult VirtualCameraDataSender::SendDataSeek(uint32_t dataId, uint64_t offset, std::optional<uint8_t> subChannel)
{
    return SendRaw(EncodeDataSeek(dataId, offset), subChannel);
}

LinkResult VirtualCameraDataSender::SendDataAbort(uint32_t dataId, std::optional<uint8_t> subChannel)
{
    return SendRaw(EncodeDataIdMessage(kDataTypeAbort, dataId), subChannel);
}

// The error always names DataBlock of class 2 as the message that caused it; another source needs
// EncodeDataError with SendRaw.
LinkResult VirtualCameraDataSender::SendDataError(uint32_t errorId, uint32_t dataId, const std::string& text,
                                                  std::optional<uint8_t> subChannel)
{
    return SendRaw(EncodeDataError(errorId, kClassDataTransfer, kDataTypeBlock, dataId, text), subChannel);
}

// Blocks are dropped on either setting, so switching off also frees the memory. A block that a
// send is still using lives on through its shared pointer.
void VirtualCameraDataSender::SetKeepObjectBytes(bool keep)
{
    std::lock_guard<std::mutex> lock(m_objectBytesMutex);
    m_keepObjectBytes = keep;
    m_keptBlocks.clear();
}

// Keeps blocks of one seed at a time, since the key has only offset and length: without clearing
// on a new seed, an object would get another one's bytes. The same seed sent with another block
// size adds entries beside the old ones.
std::shared_ptr<const std::vector<uint8_t>> VirtualCameraDataSender::BlockBytes(uint32_t seed, uint32_t offset,
                                                                                uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_objectBytesMutex);
    if (!m_keepObjectBytes)
        return std::make_shared<const std::vector<uint8_t>>(ObjectBytes(seed, offset, length));
    if (seed != m_keptSeed) {
        m_keptBlocks.clear();
        m_keptSeed = seed;
    }
    // A missing key is inserted as a null pointer, which the next check fills. The reference stays
    // valid because the lock is held until the return.
    auto& kept = m_keptBlocks[{offset, length}];
    if (!kept)
        kept = std::make_shared<const std::vector<uint8_t>>(ObjectBytes(seed, offset, length));
    return kept;
}

// Applies to messages that arrive from now on; payloads already in the journal stay.
void VirtualCameraDataSender::SetJournalPayloads(bool keep)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_journalPayloads = keep;
}

void VirtualCameraDataSender::SetAnswerAborts(bool answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answerAborts = answer;
}

// The first flag makes later SendObject calls return at once and is not cleared again. The second,
// with the notify, ends a send that is waiting for an acknowledgement or between two blocks. A
// write already in progress is not interrupted.
void VirtualCameraDataSender::CancelSending()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
    m_sendingAborted = true;
    m_changed.notify_all();
}

DataJournal VirtualCameraDataSender::Journal() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_journal;
}

// Call this between sends: SendObject remembers a position in the journal and looks for
// acknowledgements only from there on. If it started at 5 and the journal is emptied, an
// acknowledgement landing at index 0 goes unseen.
void VirtualCameraDataSender::ClearJournal()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_journal = DataJournal();
}

// The condition runs with m_mutex held, so it must look only at the journal it is given; calling
// Journal() or CountOf through the sender's own locking methods would deadlock. A condition
// already true returns without waiting.
bool VirtualCameraDataSender::WaitForHost(const std::function<bool(const DataJournal&)>& condition,
                                          std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return condition(m_journal); });
}

void VirtualCameraDataSender::OnHostMessage(const HostDataMessage& message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_journal.messages.push_back(message);
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity
    // for every block of a long upload.
    if (!m_journalPayloads)
        std::vector<uint8_t>().swap(m_journal.messages.back().payload);
    // Only an abort or error about the object now in SendObject stops it. This thread just sets
    // the flag; SendObject sends the answering DataAbort from its own thread.
    if (m_sending && message.dataId == *m_sending &&
        (message.type == kDataTypeAbort || message.type == kDataTypeError))
        m_sendingAborted = true;
    m_changed.notify_all();
}

std::vector<CommonErrorMessage> VirtualCameraDataSender::HostCommonErrors() const
{
    // The two snapshots are taken one after the other, so the list is ordered by sub-channel, not
    // by arrival across both.
    std::vector<CommonErrorMessage> errors = m_messageHandler->Snapshot().commonErrors;
    const std::vector<CommonErrorMessage> more = m_dataHandler->Snapshot().commonErrors;
    errors.insert(errors.end(), more.begin(), more.end());
    return errors;
}

bool VirtualCameraDataSender::WaitForHostCommonErrors(std::size_t count, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    // Counted once before the wait. For a count of 2 with one error already on the data
    // sub-channel, the wait ends at the first on the message sub-channel. Errors that reach the
    // data sub-channel during the wait are seen only by the recount after it times out.
    const std::size_t onData = m_dataHandler->Snapshot().commonErrors.size();
    // Each handler announces its own CommonErrors; the host sends them on its message sub-channel.
    return m_messageHandler->WaitFor([&](const MessageJournal& j) { return j.commonErrors.size() + onData >= count; },
                                     left()) ||
           HostCommonErrors().size() >= count;
}

// Runs on the caller's thread, while acknowledgements arrive through OnHostMessage on the pipe
// threads. The bound applies to each acknowledgement separately, not to the whole transfer. Only
// one call may run at a time, because m_sending and its abort flag describe a single object.
SendOutcome VirtualCameraDataSender::SendObject(const DataObjectSpec& object, std::chrono::milliseconds bound)
{
    const uint8_t home = object.onMessageSubChannel ? m_messageSub : m_dataSub;
    std::size_t mark = 0;
    bool answerAborts = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_cancelled)
            return SendOutcome::Aborted;
        // The id, the cleared flag and the journal position are set under one lock, before
        // DataBegin goes out. An acknowledgement left from an earlier object with the same id lies
        // before mark and is not taken for this one's.
        m_sending = object.dataId;
        m_sendingAborted = false;
        mark = m_journal.messages.size();
        answerAborts = m_answerAborts;
    }
    // Clears m_sending on every return path, so a late abort of this object is only recorded. It
    // is declared after the locked block above because its destructor takes the same mutex.
    struct Done {
        VirtualCameraDataSender& sender;
        ~Done()
        {
            std::lock_guard<std::mutex> lock(sender.m_mutex);
            sender.m_sending.reset();
        }
    } done{*this};

    const auto aborted = [&] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sendingAborted;
    };
    // The result of this send is ignored: the outcome is Aborted whether or not the host can still
    // be reached.
    const auto answer = [&] {
        if (answerAborts)
            SendOn(home, EncodeDataIdMessage(kDataTypeAbort, object.dataId));
        return SendOutcome::Aborted;
    };
    // Waits for the acknowledgement of the type that came after mark, or for the host's abort.
    const auto waitFor = [&](uint8_t type) {
        // Gives 0 for the acknowledgement, 1 for an abort and 2 when the bound passes. The abort
        // is tested first, so it wins if both have arrived.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, bound, [&] {
            if (m_sendingAborted)
                return true;
            for (std::size_t i = mark; i < m_journal.messages.size(); ++i) {
                if (m_journal.messages[i].type == type && m_journal.messages[i].dataId == object.dataId)
                    return true;
            }
            return false;
        });
        if (m_sendingAborted)
            return 1;
        for (std::size_t i = mark; i < m_journal.messages.size(); ++i) {
            if (m_journal.messages[i].type == type && m_journal.messages[i].dataId == object.dataId)
                return 0;
        }
        return 2;
    };

    const uint64_t maxSize = object.maxDataSize ? *object.maxDataSize : object.size;
    if (SendOn(home, EncodeDataBegin(object.dataType, object.dataId, maxSize, object.transferTimeout, object.detail)) !=
        LinkResult::Ok)
        return SendOutcome::SendFailed;
    switch (waitFor(kDataTypeBeginAck)) {
    case 1: return answer();
    case 2: return SendOutcome::NoBeginAck;
    default: break;
    }

    std::vector<BlockStep> steps = object.steps;
    if (steps.empty()) {
        // A block size of 0 is raised to 1, since the loop would otherwise never advance.
        const uint32_t blockSize = std::max<uint32_t>(object.blockSize, 1);
        // 150000 bytes in blocks of 65536 give steps at 0, 65536 and 131072, the last of 18928.
        // Advancing by no more than what is left makes offset land exactly on size instead of
        // wrapping near the 32-bit limit. Size 0 gives no steps, so only DataBegin and DataEnd go
        // out.
        for (uint32_t offset = 0; offset < object.size; offset += std::min(blockSize, object.size - offset))
            steps.push_back({offset, std::min(blockSize, object.size - offset)});
    }
    uint32_t position = 0;
    bool other = false;
    for (const BlockStep& step : steps) {
        if (aborted())
            return answer();
        // When alternating, the first block goes out on the home sub-channel, the second on the
        // other, and so on. DataBegin and DataEnd stay on home.
        const uint8_t sub = object.alternateSubChannels && other ? (home == m_dataSub ? m_messageSub : m_dataSub) : home;
        other = !other;
        // The seek uses its block's sub-channel, so the host reads it first. No seek goes out for
        // contiguous steps, nor for a first step at 0.
        if (step.offset != position && SendOn(sub, EncodeDataSeek(object.dataId, step.offset)) != LinkResult::Ok)
            return SendOutcome::SendFailed;
        const std::vector<uint8_t> block =
            object.content ? EncodeDataBlock(object.dataId, ContentBlockBytes(object, step))
                           : EncodeDataBlock(object.dataId, *BlockBytes(object.seed, step.offset, step.length));
        if (object.abortInsideBlockAbove && step.length > *object.abortInsideBlockAbove) {
            // The first part holds the header, which announces the full block, and half the
            // payload: for 1000 bytes, 36 + 500 = 536 bytes, then the other 500. The abort has to
            // use the other sub-channel because this one is in the middle of a message.
            const std::size_t half = kDataBlockLength + step.length / 2;
            const uint8_t other = sub == m_dataSub ? m_messageSub : m_dataSub;
            if (SendOn(sub, std::vector<uint8_t>(block.begin(), block.begin() + half)) != LinkResult::Ok ||
                SendOn(other, EncodeDataIdMessage(kDataTypeAbort, object.dataId)) != LinkResult::Ok ||
                SendOn(sub, std::vector<uint8_t>(block.begin() + half, block.end())) != LinkResult::Ok)
                return SendOutcome::SendFailed;
            // Ends here without DataEnd and without waiting for the host.
            return SendOutcome::Aborted;
        }
        if (SendOn(sub, block) != LinkResult::Ok)
            return SendOutcome::SendFailed;
        position = step.offset + step.length;
        // Called with none of the sender's locks held, so it may wait with WaitForHost or send
        // primitives.
        if (object.afterBlock)
            object.afterBlock();
    }
    // Catches an abort that came during the last block, which the check at the top of the loop no
    // longer sees.
    if (aborted())
        return answer();
    if (SendOn(home, EncodeDataEnd(object.dataId, object.endSize ? *object.endSize : object.size)) != LinkResult::Ok)
        return SendOutcome::SendFailed;
    switch (waitFor(kDataTypeEndAck)) {
    case 1: return answer();
    case 2: return SendOutcome::NoEndAck;
    default: return SendOutcome::Acknowledged;
    }
}

// ---------------------------------------------------------------------------------------------
// The sub-channel handlers

void VirtualCameraDataSender::SubChannelHandler::OnData(const ChannelContext& context, const uint8_t* data,
                                                        std::size_t size)
{
    // Held for the whole handling, so answers made there go out between whole messages of other
    // threads. The order is this lock first, then m_mutex in OnHostMessage; sending while holding
    // m_mutex would reverse it and could deadlock.
    std::lock_guard<std::recursive_mutex> lock(m_sender.SendMutex(m_subChannel));
    MessageChannelHandler::OnData(context, data, size);
}

bool VirtualCameraDataSender::SubChannelHandler::HandleMessage(const ChannelContext& context,
                                                               const ReceivedMessage& message)
{
    // A malformed class-2 message also counts as handled and goes into the journal; only other
    // classes pass to the base handler.
    const std::optional<HostDataMessage> decoded = DecodeHostDataMessage(message.bytes, m_subChannel);
    if (!decoded)
        return MessageChannelHandler::HandleMessage(context, message);
    m_sender.OnHostMessage(*decoded);
    return true;
}

std::shared_ptr<VirtualCameraDataSender> InstallDataSender(VirtualCamera& camera, uint8_t channel,
                                                           uint8_t messageSubChannel, uint8_t dataSubChannel)
{
    // The handlers refer to the sender without owning it, so the returned pointer must be kept for
    // as long as the camera can deliver data to them. The sender in turn holds a plain reference
    // to the camera.
    auto sender = std::make_shared<VirtualCameraDataSender>(camera, channel, messageSubChannel, dataSubChannel);
    camera.SetChannelHandler(channel, messageSubChannel, sender->Handler(messageSubChannel));
    camera.SetChannelHandler(channel, dataSubChannel, sender->Handler(dataSubChannel));
    return sender;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
