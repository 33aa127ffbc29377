// The data-transfer sub-protocol: the class-2 codec and writers, and the receiver's handlers and
// control cycle, shared by the data channels' agents.

#include "VyxDataTransfer.h"

#include "OvrelPlatformGeneral.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace Ovrel {
namespace Vyx {

using MessageWire::GetU16;
using MessageWire::GetU32;
using MessageWire::PutU16;
using MessageWire::PutU32;
using Universal::ModuleError;

namespace {

// Joins two 32-bit halves, the low half first, with GetU32 fixing the byte order inside each half.
// A low half of 0 and a high half of 1 give 4294967296.
u64 GetU64(const u8* bytes)
{
    return static_cast<u64>(GetU32(bytes)) | (static_cast<u64>(GetU32(bytes + 4)) << 32);
}

// Inverse of GetU64: the low half goes to bytes 0 to 3 and the high half to bytes 4 to 7, so a
// value written here reads back unchanged.
void PutU64(u8* bytes, u64 value)
{
    PutU32(bytes, static_cast<u32>(value));
    PutU32(bytes + 4, static_cast<u32>(value >> 32));
}

// Field offsets from the start of the message.
constexpr u32 kOffset_DataId = 16;       // every kind but DataError
// DataBegin holds the data type at offset 16 and its data id at 20, while DataError holds the
// error id at 16 and its data id at 28. Neither can be read or written through kOffset_DataId.
constexpr u32 kBeginOffset_DataType = 16;
constexpr u32 kBeginOffset_DataId = 20;
constexpr u32 kBeginOffset_MaxDataSize = 32;
constexpr u32 kBeginOffset_MaxBlockSize = 40;
constexpr u32 kBeginOffset_TransferTimeout = 44;
constexpr u32 kBeginOffset_DetailStringSize = 48;
constexpr u32 kBeginOffset_DetailStringOffset = 50;
constexpr u32 kBlockOffset_BlockTimeout = 28;
constexpr u32 kBlockOffset_BlockSize = 32;
constexpr u32 kEndOffset_Size = 24;  // DataEnd endSize, DataSeek offset
constexpr u32 kErrorOffset_ErrorId = 16;
constexpr u32 kErrorOffset_SourceClass = 20;
constexpr u32 kErrorOffset_SourceType = 21;
constexpr u32 kErrorOffset_StringSize = 24;
constexpr u32 kErrorOffset_StringOffset = 26;
constexpr u32 kErrorOffset_DataId = 28;

// Sizes the stack buffer in ReceiveDataTransferHeader. It must be at least as large as every size
// GetHeaderSize can return, so a larger header in one of the tables means raising this too.
constexpr u32 kMaxHeaderSize = 56;

// Takes the size from the first row; the encoders use it as the smallest header they may build and
// the receive path as the size to decode.
u32 TableSize(const HeaderSizeRow* rows) { return rows[0].m_headerSize; }

// Maps a message type to its header size table. The null result for any other type is what makes
// GetHeaderSize return 0, which the receive path uses as its test for an unknown kind.
const HeaderSizeRow* FindRows(u8 type)
{
    switch (type) {
    case kDataTransferType_DataBegin: return kDataBeginHeaderSizes;
    case kDataTransferType_DataEnd: return kDataEndHeaderSizes;
    case kDataTransferType_DataAbort: return kDataAbortHeaderSizes;
    case kDataTransferType_DataBlock: return kDataBlockHeaderSizes;
    case kDataTransferType_DataSeek: return kDataSeekHeaderSizes;
    case kDataTransferType_DataBeginAck: return kDataBeginAckHeaderSizes;
    case kDataTransferType_DataEndAck: return kDataEndAckHeaderSizes;
    case kDataTransferType_DataError: return kDataErrorHeaderSizes;
    default: return nullptr;
    }
}

// The header size for the version: every kind has one row, so below it the row's size holds too.
u16 HeaderSizeFor(u8 type, ProtocolVersion version)
{
    const HeaderSizeRow* rows = FindRows(type);
    const std::optional<HeaderSizeRow> row = FindVersionedHeaderSize(rows, 1, version);
    return row ? row->m_headerSize : rows[0].m_headerSize;
}

// Common start of every encoder: checks the sizes, allocates header and body in one block, zeroes
// it and writes the common header. The encoders then fill in only their own fields, and bytes they
// leave alone go out as 0. The caller owns the result.
std::unique_ptr<u8[]> NewMessage(u8 type, u16 headerSize, u32 minimumHeaderSize, u32 bodySize)
{
    // The encoders write at fixed offsets up to the end of the table's header, so a shorter header
    // would let those writes run into the body or past the allocation.
    if (headerSize < minimumHeaderSize)
        OVREL_THROW_INTERNAL_ERROR(ModuleError(Universal::kGeneralError_InvalidParameter),
                                   L"headerSize >= sizeof(message)");
    // Tested by subtraction because the sum itself could wrap. With a 56-byte header the largest
    // body is 4294967239 bytes, which makes a message of exactly 4294967295; one byte more throws.
    if (bodySize > 0xFFFFFFFFu - headerSize)
        Universal::ThrowError(ModuleError(Universal::kGeneralError_InvalidSize, L"Vyx data transfer message"),
                              L"size (%u) is too large.", unsigned(bodySize));
    const u32 size = headerSize + bodySize;
    std::unique_ptr<u8[]> message = AllocateMessage(size);
    // The memset has to come before WriteCommonHeader, or it would wipe the header just written.
    std::memset(message.get(), 0, size);
    WriteCommonHeader(message.get(), kMessageClass_DataTransfer, type, headerSize, size);
    return message;
}

} // namespace

const wchar_t* GetDataStateText(u32 state)
{
    switch (state) {
    case kDataState_Idle: return L"idle";
    case kDataState_Begin: return L"begin";
    case kDataState_Transfer: return L"transfer";
    case kDataState_End: return L"end";
    case kDataState_Abort: return L"abort";
    default: return L"unknown";
    }
}

// ---------------------------------------------------------------------------------------------
// The delivery queue

void ImageReceiveQueue::Push(ImageReceivePackage package)
{
    Platform::ScopedLock lock(m_mutex);
    m_packages.push_back(std::move(package));
    m_notEmptyEvent.Set();
}

// Does not wait: an empty queue gives false and leaves out untouched. A consumer waits on the
// event first and must still accept false, because another caller may have taken the package in
// between.
bool ImageReceiveQueue::Pop(ImageReceivePackage& out)
{
    Platform::ScopedLock lock(m_mutex);
    if (m_packages.empty()) {
        m_notEmptyEvent.Reset();
        return false;
    }
    // Moved out rather than copied, so the reference to the image buffer passes to the caller and
    // the queue keeps none.
    out = std::move(m_packages.front());
    m_packages.pop_front();
    if (m_packages.empty())
        m_notEmptyEvent.Reset();
    return true;
}

void ImageReceiveQueue::Clear()
{
    // Declared before the lock so that it is destroyed after the lock is released. The packages,
    // and the buffers they refer to, are therefore let go outside the mutex.
    std::deque<ImageReceivePackage> dropped;
    Platform::ScopedLock lock(m_mutex);
    dropped.swap(m_packages);
    m_notEmptyEvent.Reset();
}

std::size_t ImageReceiveQueue::GetCount() const
{
    Platform::ScopedLock lock(m_mutex);
    return m_packages.size();
}

// ---------------------------------------------------------------------------------------------
// The codec

namespace DataTransferCodec {

// Returns 0 for a type outside the sub-protocol. HandleDataTransferMessage and
// ReceiveDataTransferHeader both rely on that 0 instead of keeping their own list of types.
u32 GetHeaderSize(u8 type)
{
    const HeaderSizeRow* rows = FindRows(type);
    return rows != nullptr ? TableSize(rows) : 0;
}

// Fills everything after the common header with defaults before the received bytes are laid over
// it, so a field that is not overwritten still decodes to something usable: no timeout rather than
// a timeout of 0, and a text that starts right after the header. The first kSize bytes are not
// touched. The caller provides at least GetHeaderSize(type) bytes.
void PresetHeader(u8 type, u8* bytes)
{
    const u32 size = GetHeaderSize(type);
    // Covers unknown types, whose size is 0; without this return the subtraction below would wrap
    // to a huge length.
    if (size <= CommonMessageHeader::kSize)
        return;
    std::memset(bytes + CommonMessageHeader::kSize, 0, size - CommonMessageHeader::kSize);
    switch (type) {
    case kDataTransferType_DataBegin:
        PutU32(bytes + kBeginOffset_TransferTimeout, kDataTransferNoTimeout);
        PutU16(bytes + kBeginOffset_DetailStringOffset, static_cast<u16>(size));
        break;
    case kDataTransferType_DataBlock:
        PutU32(bytes + kBlockOffset_BlockTimeout, kDataTransferNoTimeout);
        break;
    case kDataTransferType_DataError:
        PutU16(bytes + kErrorOffset_StringOffset, static_cast<u16>(size));
        break;
    default:
        break;
    }
}

// Only the fields that the kind carries are set; the others keep the defaults of
// DataTransferFields. No range is checked here: sizes and offsets are passed on as they arrived,
// and the handlers compare them with the message and the running transfer.
DataTransferFields DecodeHeader(u8 type, const u8* bytes)
{
    DataTransferFields fields;
    switch (type) {
    case kDataTransferType_DataBegin:
        fields.dataType = GetU32(bytes + kBeginOffset_DataType);
        fields.dataId = GetU32(bytes + kBeginOffset_DataId);
        fields.maxDataSize = GetU64(bytes + kBeginOffset_MaxDataSize);
        fields.maxBlockSize = GetU32(bytes + kBeginOffset_MaxBlockSize);
        fields.transferTimeout = GetU32(bytes + kBeginOffset_TransferTimeout);
        fields.stringSize = GetU16(bytes + kBeginOffset_DetailStringSize);
        fields.stringOffset = GetU16(bytes + kBeginOffset_DetailStringOffset);
        break;
    case kDataTransferType_DataBlock:
        fields.dataId = GetU32(bytes + kOffset_DataId);
        fields.blockTimeout = GetU32(bytes + kBlockOffset_BlockTimeout);
        fields.blockSize = GetU32(bytes + kBlockOffset_BlockSize);
        break;
    case kDataTransferType_DataEnd:
    case kDataTransferType_DataSeek:
        fields.dataId = GetU32(bytes + kOffset_DataId);
        // One field serves two meanings: the end size of a DataEnd and the target offset of a
        // DataSeek. It stays 64 bits wide so that the handlers can reject large values before
        // narrowing them.
        fields.size = GetU64(bytes + kEndOffset_Size);
        break;
    case kDataTransferType_DataAbort:
    case kDataTransferType_DataBeginAck:
    case kDataTransferType_DataEndAck:
        fields.dataId = GetU32(bytes + kOffset_DataId);
        break;
    case kDataTransferType_DataError:
        fields.errorId = GetU32(bytes + kErrorOffset_ErrorId);
        fields.sourceClass = bytes[kErrorOffset_SourceClass];
        fields.sourceType = bytes[kErrorOffset_SourceType];
        fields.stringSize = GetU16(bytes + kErrorOffset_StringSize);
        fields.stringOffset = GetU16(bytes + kErrorOffset_StringOffset);
        fields.dataId = GetU32(bytes + kErrorOffset_DataId);
        break;
    default:
        break;
    }
    return fields;
}

// Cuts the text at its first NUL, or takes all of it when there is none, so the other side need
// not terminate it. The four bytes 'a', 'b', NUL, 'c' give "ab".
std::string TakeText(const char* bytes, std::size_t size)
{
    if (bytes == nullptr || size == 0)
        return std::string();
    const void* nul = std::memchr(bytes, 0, size);
    // The search is bounded by size, because building the string from the bare pointer would read
    // on past the end of an unterminated text.
    return std::string(bytes, nul != nullptr ? static_cast<const char*>(nul) - bytes : size);
}

const wchar_t* GetTypeName(u8 type)
{
    switch (type) {
    case kDataTransferType_DataBegin: return L"DataBegin";
    case kDataTransferType_DataEnd: return L"DataEnd";
    case kDataTransferType_DataAbort: return L"DataAbort";
    case kDataTransferType_DataBlock: return L"DataBlock";
    case kDataTransferType_DataSeek: return L"DataSeek";
    case kDataTransferType_DataBeginAck: return L"DataBeginAck";
    case kDataTransferType_DataEndAck: return L"DataEndAck";
    case kDataTransferType_DataError: return L"DataError";
    default: return L"unknown";
    }
}

// Builds the header with the name, if there is one, as the body. The name goes out with its NUL,
// and its offset field is the header size because it starts right after the header.
std::unique_ptr<u8[]> EncodeDataBegin(u16 headerSize, u32 dataId, u32 dataType, u64 maxDataSize, u32 maxBlockSize,
                                      const char* name)
{
    const std::size_t length = name != nullptr ? std::strlen(name) : 0;
    // The size field is 16 bits, its NUL included.
    if (length >= 0xFFFFu)
        Universal::ThrowError(ModuleError(Universal::kGeneralError_InvalidSize, L"Vyx data begin message"),
                              L"name length (%u) is too large.", unsigned(length));
    // A null name and an empty one differ on the wire: null gives size 0 and no body, while ""
    // gives size 1, the NUL alone. The longest name accepted is 65534 characters, whose size of
    // 65535 just fits the field.
    const u32 stringSize = name != nullptr ? static_cast<u32>(length + 1) : 0;
    std::unique_ptr<u8[]> message =
        NewMessage(kDataTransferType_DataBegin, headerSize, TableSize(kDataBeginHeaderSizes), stringSize);
    u8* bytes = message.get();
    PutU32(bytes + kBeginOffset_DataType, dataType);
    PutU32(bytes + kBeginOffset_DataId, dataId);
    PutU64(bytes + kBeginOffset_MaxDataSize, maxDataSize);
    PutU32(bytes + kBeginOffset_MaxBlockSize, maxBlockSize);
    PutU32(bytes + kBeginOffset_TransferTimeout, kDataTransferNoTimeout);
    PutU16(bytes + kBeginOffset_DetailStringSize, static_cast<u16>(stringSize));
    PutU16(bytes + kBeginOffset_DetailStringOffset, headerSize);
    if (stringSize != 0)
        std::memcpy(bytes + headerSize, name, stringSize);
    return message;
}

// Copies the payload into the message, so the caller may reuse its data as soon as this returns.
std::unique_ptr<u8[]> EncodeDataBlock(u16 headerSize, u32 dataId, const void* data, u32 size)
{
    // Must come before NewMessage, so that the allocation, the block size field and the copy all
    // agree on an empty block when there is no data.
    if (data == nullptr)
        size = 0;
    std::unique_ptr<u8[]> message =
        NewMessage(kDataTransferType_DataBlock, headerSize, TableSize(kDataBlockHeaderSizes), size);
    u8* bytes = message.get();
    PutU32(bytes + kOffset_DataId, dataId);
    PutU32(bytes + kBlockOffset_BlockTimeout, kDataTransferNoTimeout);
    PutU32(bytes + kBlockOffset_BlockSize, size);
    if (size != 0)
        std::memcpy(bytes + headerSize, data, size);
    return message;
}

// Has no body. endSize is what the receiver compares with the furthest offset it has written, so
// it stands for the size of the data and not for the sum of the blocks sent when a seek has
// rewound the position.
std::unique_ptr<u8[]> EncodeDataEnd(u16 headerSize, u32 dataId, u64 endSize)
{
    std::unique_ptr<u8[]> message = NewMessage(kDataTransferType_DataEnd, headerSize, TableSize(kDataEndHeaderSizes), 0);
    PutU32(message.get() + kOffset_DataId, dataId);
    PutU64(message.get() + kEndOffset_Size, endSize);
    return message;
}

// Shared by the three kinds that carry nothing but the data id at offset 16. Any other type
// throws, because its remaining fields would silently go out as 0.
std::unique_ptr<u8[]> EncodeDataIdMessage(u8 type, u16 headerSize, u32 dataId)
{
    if (type != kDataTransferType_DataAbort && type != kDataTransferType_DataBeginAck &&
        type != kDataTransferType_DataEndAck)
        OVREL_THROW_INTERNAL_ERROR(ModuleError(Universal::kGeneralError_InvalidParameter), L"type is an id message");
    std::unique_ptr<u8[]> message = NewMessage(type, headerSize, GetHeaderSize(type), 0);
    PutU32(message.get() + kOffset_DataId, dataId);
    return message;
}

// Reports an error about a received message, naming that message by its class and type. No text is
// sent: the string size is 0, and the offset still points just behind the header.
std::unique_ptr<u8[]> EncodeDataError(u16 headerSize, u32 dataId, u32 errorId, const CommonMessageHeader& about)
{
    std::unique_ptr<u8[]> message =
        NewMessage(kDataTransferType_DataError, headerSize, TableSize(kDataErrorHeaderSizes), 0);
    u8* bytes = message.get();
    PutU32(bytes + kErrorOffset_ErrorId, errorId);
    bytes[kErrorOffset_SourceClass] = about.messageClass;
    bytes[kErrorOffset_SourceType] = about.messageType;
    PutU16(bytes + kErrorOffset_StringSize, 0);
    PutU16(bytes + kErrorOffset_StringOffset, headerSize);
    PutU32(bytes + kErrorOffset_DataId, dataId);
    return message;
}

} // namespace DataTransferCodec

Platform::EnumIoResult ReceiveDataTransferHeader(const CommonMessageHeader& header, Channel& channel,
                                                 const Transport::AbortObjects& abortObjects,
                                                 DataTransferFields& fields)
{
    // For an unknown type nothing is read from the channel and success is returned with default
    // fields, so the caller still has all the bytes after the common header to skip.
    const u32 size = DataTransferCodec::GetHeaderSize(header.messageType);
    if (size == 0) {
        fields = DataTransferFields();
        return Platform::kIoResult_Success;
    }
    u8 bytes[kMaxHeaderSize];
    // Has to run before ReceiveHeader, since it sets the starting values of the fields in an
    // otherwise uninitialized array.
    DataTransferCodec::PresetHeader(header.messageType, bytes);
    const Platform::EnumIoResult result =
        CommonMessageHeader::ReceiveHeader(bytes, size, size, header, channel, abortObjects);
    // fields is written only on success; after a failed or aborted receive it keeps what the
    // caller put there.
    if (result == Platform::kIoResult_Success)
        fields = DataTransferCodec::DecodeHeader(header.messageType, bytes);
    return result;
}

// ---------------------------------------------------------------------------------------------
// The writers

DataTransferWriter::Sink DataTransferWriter::QueueSink(SendMessageQueue& queue, Channel& versionChannel,
                                                       std::function<bool()> sendAllowed)
{
    Sink sink;
    sink.sendAllowed = std::move(sendAllowed);
    Channel* channel = &versionChannel;
    sink.version = [channel]() -> std::optional<ProtocolVersion> {
        // A sub-channel that closed is no error of the caller's: the message belongs to an opening
        // that is gone, and the next opening starts afresh.
        if (!channel->IsOpen())
            return std::nullopt;
        // A failure while fetching the version is treated like a closed channel: no version, so
        // the message is dropped and the send method returns false instead of throwing into the
        // receive handlers.
        try {
            return channel->GetNegotiatedVersion();
        } catch (const Universal::UniversalError&) {
            return std::nullopt;
        }
    };
    SendMessageQueue* target = &queue;
    sink.enqueue = [target](std::unique_ptr<SendMessageCommand> command) { target->Enqueue(std::move(command)); };
    sink.clear = [target]() { target->Clear(); };
    sink.commonError = [target](u32 errorId, const CommonMessageHeader& about, ProtocolVersion version) {
        target->SendCommonError(errorId, about, version);
    };
    return sink;
}

DataTransferWriter::DataTransferWriter(Sink sink) : m_sink(std::move(sink)) {}

// The gate that every send method passes first. No value means that the message is to be dropped:
// sending is not allowed now, the sink lacks its version or enqueue callback, or the channel has
// no version. A missing sendAllowed counts as allowed.
std::optional<ProtocolVersion> DataTransferWriter::VersionToSend()
{
    if (m_sink.sendAllowed && !m_sink.sendAllowed())
        return std::nullopt;
    if (!m_sink.version || !m_sink.enqueue)
        return std::nullopt;
    const std::optional<ProtocolVersion> version = m_sink.version();
    // Only a known version with major number 0 throws, so a caller can tell an unsupported peer
    // from a channel that is merely closed.
    if (version && version->GetMajor() == 0)
        Universal::ThrowError(ModuleError(kVyxError_FeatureNotSupported, L"Vyx feature not supported!"));
    return version;
}

// Hands the message over to the sink. The true result means that it was queued, not that it was
// sent. A null description is passed on as a null pointer, so a failed format costs only the text
// and not the message.
bool DataTransferWriter::Queue(std::unique_ptr<u8[]> message, const Universal::STR_NoThrow<wchar_t>& description)
{
    m_sink.enqueue(MakeSendMessageCommand(description.IsNull() ? nullptr : description.CStr(), std::move(message)));
    return true;
}

// Like the other send methods, it asks for the version first, because the version decides the
// header size and with it where the body starts. False means that nothing was queued.
bool DataTransferWriter::SendDataBegin(u32 dataId, u32 dataType, u64 maxDataSize, u32 maxBlockSize, const char* name)
{
    const std::optional<ProtocolVersion> version = VersionToSend();
    if (!version)
        return false;
    return Queue(DataTransferCodec::EncodeDataBegin(HeaderSizeFor(kDataTransferType_DataBegin, *version), dataId,
                                                    dataType, maxDataSize, maxBlockSize, name),
                 Universal::Format(L"DataBegin (type=%u,id=%u,maxDataSize=%llu)", unsigned(dataType), unsigned(dataId),
                                   static_cast<unsigned long long>(maxDataSize)));
}

// Each call makes one message, whatever the size; splitting data into blocks that respect the
// announced maximum is left to the caller.
bool DataTransferWriter::SendDataBlock(u32 dataId, const void* data, u32 size)
{
    const std::optional<ProtocolVersion> version = VersionToSend();
    if (!version)
        return false;
    return Queue(DataTransferCodec::EncodeDataBlock(HeaderSizeFor(kDataTransferType_DataBlock, *version), dataId,
                                                    data, size),
                 Universal::Format(L"DataBlock (id=%u,size=%u)", unsigned(dataId), unsigned(data != nullptr ? size : 0)));
}

bool DataTransferWriter::SendDataEnd(u32 dataId, u64 endSize)
{
    const std::optional<ProtocolVersion> version = VersionToSend();
    if (!version)
        return false;
    return Queue(DataTransferCodec::EncodeDataEnd(HeaderSizeFor(kDataTransferType_DataEnd, *version), dataId, endSize),
                 Universal::Format(L"DataEnd (id=%u,totalSize=%llu)", unsigned(dataId),
                                   static_cast<unsigned long long>(endSize)));
}

bool DataTransferWriter::SendDataBeginAck(u32 dataId)
{
    const std::optional<ProtocolVersion> version = VersionToSend();
    if (!version)
        return false;
    return Queue(DataTransferCodec::EncodeDataIdMessage(kDataTransferType_DataBeginAck,
                                                        HeaderSizeFor(kDataTransferType_DataBeginAck, *version), dataId),
                 Universal::Format(L"DataBeginAck (id=%u)", unsigned(dataId)));
}

bool DataTransferWriter::SendDataEndAck(u32 dataId)
{
    const std::optional<ProtocolVersion> version = VersionToSend();
    if (!version)
        return false;
    return Queue(DataTransferCodec::EncodeDataIdMessage(kDataTransferType_DataEndAck,
                                                        HeaderSizeFor(kDataTransferType_DataEndAck, *version), dataId),
                 Universal::Format(L"DataEndAck (id=%u)", unsigned(dataId)));
}

bool DataTransferWriter::SendDataAbort(u32 dataId)
{
    const std::optional<ProtocolVersion> version = VersionToSend();
    if (!version)
        return false;
    return Queue(DataTransferCodec::EncodeDataIdMessage(kDataTransferType_DataAbort,
                                                        HeaderSizeFor(kDataTransferType_DataAbort, *version), dataId),
                 Universal::Format(L"DataAbort (id=%u)", unsigned(dataId)));
}

// The description splits the error id into its top 8 bits and its low 24 bits, so 0x02000003 shows
// as 2:3.
bool DataTransferWriter::SendDataError(u32 dataId, u32 errorId, const CommonMessageHeader& about)
{
    const std::optional<ProtocolVersion> version = VersionToSend();
    if (!version)
        return false;
    return Queue(DataTransferCodec::EncodeDataError(HeaderSizeFor(kDataTransferType_DataError, *version), dataId,
                                                    errorId, about),
                 Universal::Format(L"DataError (error=%u:%u)", unsigned(errorId >> 24), unsigned(errorId & 0xFFFFFFu)));
}

// Takes a different path from the other sends: the sink's own callback builds and queues the
// message, so neither the codec nor Queue is involved. Without that callback it returns false.
bool DataTransferWriter::SendCommonError(u32 errorId, const CommonMessageHeader& about)
{
    const std::optional<ProtocolVersion> version = VersionToSend();
    if (!version || !m_sink.commonError)
        return false;
    m_sink.commonError(errorId, about, *version);
    return true;
}

void DataTransferWriter::ClearQueued()
{
    if (m_sink.clear)
        m_sink.clear();
}

// ---------------------------------------------------------------------------------------------
// The receiver

void DataTransferContext::Reset()
{
    dataId = 0xFFFFFFFFu;
    maxSize = 0;
    position = 0;
    receivedSize = 0;
    buffer.Reset();
    detailName.clear();
    acknowledgedTick = 0;
    rawBeginTick = 0;
    rawEndTick = 0;
    endTick = 0;
    rawTiming = false;
}

namespace {

// Keeps the low 32 bits of the millisecond clock, which wrap after about 49.7 days. Differences
// taken in u32 stay right across one wrap.
u32 Tick()
{
    return static_cast<u32>(Platform::GetTickCountMs());
}

// Rounds up for the log without adding to size first, which could overflow. 1048576 gives 1,
// 1048577 gives 2, and 0 gives 0.
unsigned long long MiBRoundedUp(u64 size)
{
    return static_cast<unsigned long long>((size >> 20) + ((size & 0xFFFFFu) != 0 ? 1 : 0));
}

// Reads the text of textSize bytes right after the header and skips the rest of the message. A text
// longer than the rest is refused with kGeneralError_InvalidData (extra text `what`). False when a
// read or skip ended early.
bool ReadText(const CommonMessageHeader& header, Channel& channel, const Transport::AbortObjects& abortObjects,
              u32 textSize, const std::wstring& what, const wchar_t* field, std::string& text)
{
    // Relies on messageSize being at least messageHeaderSize, which the receive loop has checked;
    // otherwise this would wrap and the size test would pass.
    const u32 remaining = header.messageSize - header.messageHeaderSize;
    if (textSize > remaining)
        Universal::ThrowError(ModuleError(Universal::kGeneralError_InvalidData, what.c_str()),
                              L"%ls (%u) is too large.", field, unsigned(textSize));
    text.assign(textSize, '\0');
    // The read has no time limit, so a silent peer is waited for until an abort object fires or
    // the channel fails. An empty text skips the read altogether.
    if (textSize != 0 &&
        channel.Read(&text[0], textSize, abortObjects, nullptr, Platform::kInfiniteTimeout) != Platform::kIoResult_Success)
        return false;
    return remaining == textSize ||
           SkipMessageBytes(remaining - textSize, channel, abortObjects) == Platform::kIoResult_Success;
}

} // namespace

DataTransferReceiver::DataTransferReceiver(const DataReceiverSettings& settings, DataReceiverHooks hooks,
                                           BufferPool& pool, DataTransferWriter::Sink writerSink)
    : m_settings(settings), m_hooks(std::move(hooks)), m_pool(pool), m_writer(std::move(writerSink))
{
}

// Sizes the buffer to ask of the pool: exactly maxSize, or 1.5 times that with a floor. With a
// minimum of 1000000, a maxSize of 400000 asks for 1000000 and a maxSize of 4000000 asks for
// 6000000. The result is never below maxSize.
u32 DataTransferReceiver::GetBufferRequest(const DataReceiverSettings& settings, u32 maxSize)
{
    if (settings.exactBufferSize)
        return maxSize;
    // In double, 1.5 times a size above 2863311530 passes 32 bits; converting such a value to u32 is
    // undefined, so it is clamped first. The pool never hands out less than it was asked for.
    const double wanted = std::max(1.5 * static_cast<double>(maxSize), static_cast<double>(settings.minimumBufferSize));
    if (wanted >= 4294967295.0)
        return 0xFFFFFFFFu;
    return static_cast<u32>(wanted);
}

// The one place that changes m_state. It takes m_lock although the handlers and the control cycle
// call it with that lock already held, so m_lock has to be re-entrant. Each real change sets
// m_dataStateEvent, which wakes the control thread; setting the same state again does nothing and
// wakes nobody.
void DataTransferReceiver::SetState(DataState state)
{
    Platform::ScopedLock lock(m_lock);
    const DataState old = m_state.load();
    if (old == state)
        return;
    Universal::LogDebug(L"%ls data state %ls -> %ls", m_settings.logPrefix.c_str(), GetDataStateText(old),
                        GetDataStateText(state));
    m_state.store(state);
    m_dataStateEvent.Set();
}

// The hook runs first, while the context still describes the old transfer, and under the lock so
// that no handler sees it half cleared.
void DataTransferReceiver::ResetContext()
{
    Platform::ScopedLock lock(m_lock);
    if (m_hooks.onContextReset)
        m_hooks.onContextReset();
    m_context.Reset();
}

// Ends the running transfer from this side and tells the sender. When idle or already aborting it
// does nothing, so several errors in one transfer lead to a single DataAbort from here. The
// context keeps its data id, by which later messages of the same transfer are still recognized and
// drained.
void DataTransferReceiver::AbortCurrentTransfer()
{
    Platform::ScopedLock lock(m_lock);
    const DataState state = m_state.load();
    if (state == kDataState_Idle || state == kDataState_Abort)
        return;
    SetState(kDataState_Abort);
    m_writer.SendDataAbort(m_context.dataId);
}

// Puts the receiver back to its starting point. The queue is cleared last and under the same lock,
// so replies that the handlers queued for the old transfer are dropped and none can slip in
// between the steps.
void DataTransferReceiver::ResetTransferState()
{
    Platform::ScopedLock lock(m_lock);
    if (m_hooks.onResetTransferState)
        m_hooks.onResetTransferState();
    SetState(kDataState_Idle);
    ResetContext();
    m_writer.ClearQueued();
}

// Only sends the error; state and context stay as they are. Whether the transfer also ends is up
// to the caller, which follows this with an abort where the case demands it.
void DataTransferReceiver::Reject(const DataTransferFields& fields, u32 errorId, const CommonMessageHeader& header)
{
    m_writer.SendDataError(fields.dataId, errorId, header);
}

// Entry point for one message whose common header has already been read. Whatever the outcome, the
// handlers consume the message to its last byte, because the next header is read from where this
// one ends. False means that a read or skip ended early; a message that was refused but fully
// consumed gives true.
bool DataTransferReceiver::HandleDataTransferMessage(const CommonMessageHeader& header, Channel& channel,
                                                     const Transport::AbortObjects& abortObjects)
{
    // The two acknowledgements belong to the sub-protocol but travel from receiver to sender, so
    // on this side they are treated like an unknown type.
    if (DataTransferCodec::GetHeaderSize(header.messageType) == 0 ||
        header.messageType == kDataTransferType_DataBeginAck || header.messageType == kDataTransferType_DataEndAck)
        return ReceiveUnknown(header, channel, abortObjects);

    DataTransferFields fields;
    if (ReceiveDataTransferHeader(header, channel, abortObjects, fields) != Platform::kIoResult_Success)
        return false;
    // The receive loop has checked messageSize >= messageHeaderSize.
    const u32 remaining = header.messageSize - header.messageHeaderSize;
    switch (header.messageType) {
    case kDataTransferType_DataBegin:
        return ReceiveDataBegin(header, channel, abortObjects, fields);
    case kDataTransferType_DataBlock:
        return ReceiveDataBlock(header, channel, abortObjects, fields);
    case kDataTransferType_DataError:
        return ReceiveDataError(header, channel, abortObjects, fields);
    default:
        break;
    }
    // The kinds left here have no body of interest. It is skipped before the handler runs, so the
    // message is off the channel before m_lock is taken and any answer is queued.
    if (remaining != 0 && SkipMessageBytes(remaining, channel, abortObjects) != Platform::kIoResult_Success)
        return false;
    switch (header.messageType) {
    case kDataTransferType_DataSeek:
        ReceiveDataSeek(header, fields);
        break;
    case kDataTransferType_DataEnd:
        ReceiveDataEnd(header, fields);
        break;
    case kDataTransferType_DataAbort:
        ReceiveDataAbort(header, fields);
        break;
    default:
        break;
    }
    return true;
}

bool DataTransferReceiver::ReceiveUnknown(const CommonMessageHeader& header, Channel& channel,
                                          const Transport::AbortObjects& abortObjects)
{
    Universal::LogError(L"%ls Received unknown message: class = %u type = 0x%02X", m_settings.logPrefix.c_str(),
                        unsigned(header.messageClass), unsigned(header.messageType));
    if (m_settings.answerUnknownTypeWithCommonError)
        m_writer.SendCommonError(kCommonError_UnknownMessage, header);
    // Only the common header has been taken from the channel at this point, so the skip counts
    // from kSize and not from messageHeaderSize; otherwise the rest of the header would be read as
    // the next message.
    return SkipMessageBytes(header.messageSize - CommonMessageHeader::kSize, channel, abortObjects) ==
           Platform::kIoResult_Success;
}

// Opens a transfer. The text is read before the lock is taken, so a slow peer does not hold up the
// control thread. On acceptance only the context and the Begin state are set; the buffer and the
// DataBeginAck come from RunTransferCycle.
bool DataTransferReceiver::ReceiveDataBegin(const CommonMessageHeader& header, Channel& channel,
                                            const Transport::AbortObjects& abortObjects,
                                            const DataTransferFields& fields)
{
    const wchar_t* prefix = m_settings.logPrefix.c_str();
    std::string text;
    if (!ReadText(header, channel, abortObjects, fields.stringSize, m_settings.logPrefix + L" data begin message.",
                  L"detailStringSize", text))
        return false;

    Universal::LogInfo(L"%ls data begin msg (id=%u, maxSize=%llu (%llu MB))", prefix, unsigned(fields.dataId),
                       static_cast<unsigned long long>(fields.maxDataSize), MiBRoundedUp(fields.maxDataSize));

    Platform::ScopedLock lock(m_lock);
    DataState state = m_state.load();
    // The abort state has no timer of its own. A new DataBegin shows that the sender has moved on,
    // so the old transfer is cleared and the message is then handled as if the receiver had been
    // idle.
    if (state == kDataState_Abort) {
        Universal::LogWarning(L"%ls data begin msg received in abort state. Canceling abort state.", prefix);
        SetState(kDataState_Idle);
        ResetContext();
        state = kDataState_Idle;
    }
    if (state != kDataState_Idle) {
        Universal::LogError(L"%ls data begin msg received in the wrong state.", prefix);
        Reject(fields, kDataError_InvalidState, header);
        // With this setting a second begin costs both transfers. The new id gets its own DataAbort
        // only when it differs from the current one, since AbortCurrentTransfer already sends one
        // for the current id.
        if (m_settings.beginDuringTransferAbortsCurrent) {
            if (fields.dataId != m_context.dataId)
                m_writer.SendDataAbort(fields.dataId);
            AbortCurrentTransfer();
        } else if (fields.dataId == m_context.dataId) {
            Universal::LogError(L"%ls data begin msg with same data id as ongoing transfer.", prefix);
            AbortCurrentTransfer();
        } else {
            m_writer.SendDataAbort(fields.dataId);
        }
        return true;
    }

    // Filled in before the refusals below, because messages that arrive in the abort state are
    // still matched against this id.
    m_context.dataId = fields.dataId;
    m_context.maxSize = static_cast<u32>(fields.maxDataSize);
    m_context.detailName = DataTransferCodec::TakeText(text.data(), text.size());
    // Positions and sizes are kept in 32 bits, so 4294967295 is the largest size accepted and
    // 4294967296 is refused.
    if (fields.maxDataSize > 0xFFFFFFFFull) {
        Universal::LogError(L"%ls data begin msg maximum image size is too large.", prefix);
        // Done by hand because the state is still idle here, and AbortCurrentTransfer does nothing
        // when idle.
        SetState(kDataState_Abort);
        m_writer.SendDataAbort(fields.dataId);
        return true;
    }
    if (m_hooks.isTransferEnabled && !m_hooks.isTransferEnabled()) {
        Universal::LogWarning(L"%ls data begin msg received when transfer disabled. Aborting transfer.", prefix);
        SetState(kDataState_Abort);
        m_writer.SendDataAbort(fields.dataId);
        return true;
    }
    // Called with m_lock held and before the state becomes Begin, so the hook is finished before
    // the control thread can act on this transfer.
    if (m_hooks.onAccepted)
        m_hooks.onAccepted(m_context);
    SetState(kDataState_Begin);
    return true;
}

// Reads exactly size bytes in pieces, reporting each finished piece through onChunk. With pieces
// of 65536, a block of 100000 is read as 65536 and then 34464; a setting of 0 means one read for
// the whole block. It runs without m_lock, so onChunk does too.
bool DataTransferReceiver::ReadPayload(Channel& channel, const Transport::AbortObjects& abortObjects, u8* destination,
                                       u32 size)
{
    const u32 piece = m_settings.payloadPieceBytes != 0 ? m_settings.payloadPieceBytes : size;
    u32 done = 0;
    while (done < size) {
        const u32 count = std::min(piece, size - done);
        if (channel.Read(destination + done, count, abortObjects, nullptr, Platform::kInfiniteTimeout) !=
            Platform::kIoResult_Success)
            return false;
        done += count;
        if (m_hooks.onChunk)
            m_hooks.onChunk(count);
    }
    return true;
}

// Works in three steps: check the block under the lock, read the payload without it, then record
// the progress under the lock again. The lock is free during the read so that the control thread
// or a reset can act while data is slow to arrive.
bool DataTransferReceiver::ReceiveDataBlock(const CommonMessageHeader& header, Channel& channel,
                                            const Transport::AbortObjects& abortObjects,
                                            const DataTransferFields& fields)
{
    const wchar_t* prefix = m_settings.logPrefix.c_str();
    const u32 remaining = header.messageSize - header.messageHeaderSize;
    // Every path that refuses or ignores the block returns through this, so its payload is
    // consumed and not taken for the next header. A count of 0 succeeds without touching the
    // channel.
    const auto skip = [&](u32 count) {
        return count == 0 || SkipMessageBytes(count, channel, abortObjects) == Platform::kIoResult_Success;
    };

    BufferPtr buffer;
    u32 position = 0;
    {
        Platform::ScopedLock lock(m_lock);
        const DataState state = m_state.load();
        // The id is compared only while a transfer exists. When idle the block falls through to
        // the wrong-state case below, where AbortCurrentTransfer has no effect and only the error
        // is sent.
        if (state != kDataState_Idle && fields.dataId != m_context.dataId) {
            Universal::LogError(L"%ls data block msg received with unknown data id = %u.", prefix,
                                unsigned(fields.dataId));
            Reject(fields, kDataError_UnknownDataId, header);
            m_writer.SendDataAbort(fields.dataId);
            if (m_settings.unknownIdAbortsCurrent)
                AbortCurrentTransfer();
            return skip(remaining);
        }
        // Begin is refused as well: the buffer is not there until the control thread has sent
        // DataBeginAck, so a sender must wait for that before its first block.
        if (state != kDataState_Transfer && state != kDataState_Abort) {
            Universal::LogError(L"%ls data block msg received in the wrong state.", prefix);
            Reject(fields, kDataError_InvalidState, header);
            AbortCurrentTransfer();
            return skip(remaining);
        }
        if (fields.blockSize == 0)
            return skip(remaining);
        // A block larger than its own message is a malformed stream, not a transfer error, so it
        // throws instead of answering. Reading it would run into the following message.
        if (fields.blockSize > remaining) {
            Universal::ThrowError(
                ModuleError(Universal::kGeneralError_InvalidData, (m_settings.logPrefix + L" data block message.").c_str()),
                L"blockSize (%u) is too large.", unsigned(fields.blockSize));
        }
        // Added in 64 bits, because in 32 bits a position of 4294967000 plus a block of 1000 would
        // wrap to 704 and pass. Ending exactly at maxSize is allowed.
        if (static_cast<u64>(m_context.position) + fields.blockSize > m_context.maxSize) {
            Universal::LogError(L"%ls data block msg received with invalid block size=%u (pos=%u).", prefix,
                                unsigned(fields.blockSize), unsigned(m_context.position));
            Reject(fields, kDataError_InvalidBlockSize, header);
            AbortCurrentTransfer();
            return skip(remaining);
        }
        // Blocks that were already on their way when the transfer was aborted are drained without
        // an error, since the sender has been told or gave up itself.
        if (state == kDataState_Abort || m_context.buffer.IsEmpty())
            return skip(remaining);
        // Raw timing starts at the first block above the threshold, so small leading blocks do not
        // count as image data.
        if (fields.blockSize > m_settings.rawTimingBlockBytes && m_context.rawBeginTick == 0) {
            m_context.rawBeginTick = Tick();
            m_context.rawTiming = true;
        }
        if (m_hooks.onBlock)
            m_hooks.onBlock(fields.blockSize);
        // The payload is read outside the lock into a buffer this reference keeps alive; it counts
        // only if the same transfer still holds that buffer afterwards.
        buffer = m_context.buffer;
        position = m_context.position;
    }

    // If the read ends early the position has not moved, so the partly filled range is never
    // counted as received.
    if (!ReadPayload(channel, abortObjects, buffer.Get() + position, fields.blockSize))
        return false;

    {
        Platform::ScopedLock lock(m_lock);
        if (m_state.load() == kDataState_Transfer && m_context.buffer.Get() == buffer.Get()) {
            // Built from the position taken before the read, where the bytes were really written,
            // so a position changed in the meantime cannot shift the count.
            m_context.position = position + fields.blockSize;
            // The furthest offset reached, not a sum. After 1000 bytes, a seek to 200 and a block
            // of 100, the position is 300 and receivedSize stays 1000, so a DataEnd with 1000
            // matches.
            m_context.receivedSize = std::max(m_context.receivedSize, m_context.position);
            if (m_context.rawTiming) {
                // Each large block moves the end time forward. The first smaller one stops it for
                // the rest of the transfer: rawBeginTick is no longer 0, so timing does not start
                // again before the context is reset.
                if (fields.blockSize > m_settings.rawTimingBlockBytes)
                    m_context.rawEndTick = Tick();
                else
                    m_context.rawTiming = false;
            }
        }
    }
    // Released before the skip, which can wait on the channel, so that this thread does not keep
    // the buffer in use for longer than the payload needed it.
    buffer.Reset();
    return skip(remaining - fields.blockSize);
}

// Moves the write position for the next block and leaves receivedSize alone, so going back to
// rewrite a part does not shorten the image.
void DataTransferReceiver::ReceiveDataSeek(const CommonMessageHeader& header, const DataTransferFields& fields)
{
    const wchar_t* prefix = m_settings.logPrefix.c_str();
    Universal::LogInfo(L"%ls data seek msg (id=%u, offset=%u)", prefix, unsigned(fields.dataId),
                       unsigned(static_cast<u32>(fields.size)));
    Platform::ScopedLock lock(m_lock);
    const DataState state = m_state.load();
    if (state != kDataState_Idle && fields.dataId != m_context.dataId) {
        Universal::LogError(L"%ls data seek msg received with unknown data id = %u.", prefix, unsigned(fields.dataId));
        Reject(fields, kDataError_UnknownDataId, header);
        m_writer.SendDataAbort(fields.dataId);
        if (m_settings.unknownIdAbortsCurrent)
            AbortCurrentTransfer();
        return;
    }
    if (state == kDataState_Transfer || state == kDataState_Abort) {
        // Compared in 64 bits before the narrowing below. An offset equal to maxSize is accepted;
        // a block with data after it would then fail the size check in ReceiveDataBlock.
        if (fields.size > m_context.maxSize) {
            Universal::LogError(L"%ls data seek msg offset is out of range.", prefix);
            Reject(fields, kDataError_SeekOutOfRange, header);
            AbortCurrentTransfer();
        } else {
            m_context.position = static_cast<u32>(fields.size);
        }
        return;
    }
    Universal::LogError(L"%ls data seek msg received in the wrong state.", prefix);
    Reject(fields, kDataError_InvalidState, header);
    AbortCurrentTransfer();
}

void DataTransferReceiver::ReceiveDataEnd(const CommonMessageHeader& header, const DataTransferFields& fields)
{
    const wchar_t* prefix = m_settings.logPrefix.c_str();
    Universal::LogInfo(L"%ls data end msg (id=%u, endSize=%llu (%llu MB))", prefix, unsigned(fields.dataId),
                       static_cast<unsigned long long>(fields.size), MiBRoundedUp(fields.size));
    Platform::ScopedLock lock(m_lock);
    // Called before any check, so the hook also hears of a DataEnd that is then refused; it must
    // not take the call as proof of a complete transfer.
    if (m_hooks.onDataEnd)
        m_hooks.onDataEnd(fields.size);
    const DataState state = m_state.load();
    if (state != kDataState_Idle && fields.dataId != m_context.dataId) {
        Universal::LogError(L"%ls data end msg received with unknown data id = %u.", prefix, unsigned(fields.dataId));
        Reject(fields, kDataError_UnknownDataId, header);
        m_writer.SendDataAbort(fields.dataId);
        if (m_settings.unknownIdAbortsCurrent)
            AbortCurrentTransfer();
        return;
    }
    switch (state) {
    case kDataState_Transfer:
        // Compared in 64 bits: an endSize 2^32 beyond the bytes received is a mismatch, not a match.
        if (fields.size != static_cast<u64>(m_context.receivedSize)) {
            Reject(fields, kDataError_SizeMismatch, header);
            AbortCurrentTransfer();
        } else {
            m_context.endTick = Tick();
            // Only marks the data as complete. The change of state wakes the control thread, which
            // builds the package and sends DataEndAck.
            SetState(kDataState_End);
        }
        break;
    case kDataState_Abort:
        // The sender finished after this side had given up, so it gets the abort once more in
        // place of an acknowledgement. The state stays at Abort.
        m_writer.SendDataAbort(m_context.dataId);
        break;
    default:
        Universal::LogError(L"%ls data end msg received in the wrong state.", prefix);
        Reject(fields, kDataError_InvalidState, header);
        AbortCurrentTransfer();
        break;
    }
}

// The sender withdraws its transfer, and a matching id gets no reply. Depending on
// senderAbortLeadsToAbort the receiver then stays in Abort until a DataBegin or a reset, or goes
// straight back to idle. Without that setting a DataAbort also ends an Abort state begun on this
// side.
void DataTransferReceiver::ReceiveDataAbort(const CommonMessageHeader& header, const DataTransferFields& fields)
{
    const wchar_t* prefix = m_settings.logPrefix.c_str();
    Universal::LogInfo(L"%ls data abort msg (id=%u)", prefix, unsigned(fields.dataId));
    Platform::ScopedLock lock(m_lock);
    const DataState state = m_state.load();
    if (state == kDataState_Idle || (m_settings.senderAbortLeadsToAbort && state == kDataState_Abort))
        return;
    if (fields.dataId != m_context.dataId) {
        Universal::LogError(L"%ls data abort msg received with unknown data id = %u.", prefix, unsigned(fields.dataId));
        if (m_settings.answerUnknownAbortWithError)
            Reject(fields, kDataError_UnknownDataId, header);
        return;
    }
    if (m_settings.senderAbortLeadsToAbort) {
        // The context is kept here, so blocks of this id that still arrive are drained quietly;
        // the idle path below would answer them with an invalid-state error.
        SetState(kDataState_Abort);
        return;
    }
    SetState(kDataState_Idle);
    ResetContext();
}

// Logs what the sender reported and, if it concerns the current transfer, aborts it. The report
// itself is never answered with an error, not even for an unknown id, so two sides cannot keep
// sending errors to each other.
bool DataTransferReceiver::ReceiveDataError(const CommonMessageHeader& header, Channel& channel,
                                            const Transport::AbortObjects& abortObjects,
                                            const DataTransferFields& fields)
{
    const wchar_t* prefix = m_settings.logPrefix.c_str();
    std::string text;
    if (!ReadText(header, channel, abortObjects, fields.stringSize, m_settings.logPrefix + L" data error message.",
                  L"errorStringSize", text))
        return false;
    // Cut at the first NUL before logging, as the received size may include the terminator.
    const std::string shown = DataTransferCodec::TakeText(text.data(), text.size());
    Universal::LogError(L"%ls data error: errorId = 0x%08x dataId = %u", prefix, unsigned(fields.errorId),
                        unsigned(fields.dataId));
    Universal::LogError(L"%ls data error: source class = %u type = 0x%02X", prefix, unsigned(fields.sourceClass),
                        unsigned(fields.sourceType));
    Universal::LogError(L"%ls data error: string = \"%hs\"", prefix, shown.c_str());

    Platform::ScopedLock lock(m_lock);
    if (m_state.load() == kDataState_Idle)
        return true;
    if (fields.dataId == m_context.dataId)
        AbortCurrentTransfer();
    else
        Universal::LogError(L"%ls data error msg received with unknown data id = %u.", prefix, unsigned(fields.dataId));
    return true;
}

// ---------------------------------------------------------------------------------------------
// The control thread's cycle

void DataTransferReceiver::RunTransferCycle(const Transport::AbortObjects& leaveObjects)
{
    std::vector<Platform::BaseWaitObject*> waitObjects(leaveObjects);
    // The state event goes last, so an index below leaveCount always means a leave object.
    waitObjects.push_back(&m_dataStateEvent);
    const u32 leaveCount = static_cast<u32>(leaveObjects.size());
    // Waits until the state leaves `state` (or is `state`, with untilIs); false when a leave object fired.
    const auto waitWhile = [&](const std::function<bool()>& keepWaiting) {
        for (;;) {
            {
                Platform::ScopedLock lock(m_lock);
                // Cleared under the lock, where every change of state sets it: none is missed.
                m_dataStateEvent.Reset();
                if (!keepWaiting())
                    return true;
            }
            // Starts out of range, so a wait that returns without naming an object leads to
            // another look at the state and not to leaving.
            u32 index = 0xFFFFFFFFu;
            Platform::WaitMultiple(&index, static_cast<u32>(waitObjects.size()), waitObjects.data(), false,
                                   Platform::kInfiniteTimeout);
            if (index < leaveCount)
                return false;
        }
    };
    const auto leaving = [&]() {
        for (Platform::BaseWaitObject* object : leaveObjects) {
            if (Platform::WaitSingle(object, 0))
                return true;
        }
        return false;
    };

    // Checked on each round because the continue statements below also come here after the pool's
    // wait was ended by a leave object.
    while (!leaving()) {
        if (!waitWhile([&] { return m_state.load() != kDataState_Begin; }))
            return;

        u32 request = 0;
        {
            Platform::ScopedLock lock(m_lock);
            // The lock was free since the wait above, so the transfer may already have been
            // aborted or reset; then the cycle starts over.
            if (m_state.load() != kDataState_Begin)
                continue;
            request = GetBufferRequest(m_settings, m_context.maxSize);
            // Cleared here, so that only a change of state after this point ends the pool's wait: one
            // left set would end every wait at once and turn a full pool into a spin.
            m_dataStateEvent.Reset();
        }
        // Waits outside the lock, as a full pool can take long. waitObjects lets a leave object or
        // a change of state end the wait with an empty buffer, and the loop then decides anew; if
        // the state is still Begin it simply asks again.
        BufferPtr buffer = m_pool.GetBuffer(request, waitObjects);
        if (buffer.IsEmpty())
            continue;

        u32 dataId = 0;
        {
            Platform::ScopedLock lock(m_lock);
            // The transfer may have been aborted while the pool was waited for. The local
            // reference then drops the buffer at the end of this round, and no acknowledgement
            // goes out.
            if (m_state.load() != kDataState_Begin)
                continue;
            // Buffer, state and acknowledgement change under one lock. A block sent in answer to
            // DataBeginAck therefore finds both the Transfer state and a buffer to write to.
            m_context.buffer = buffer;
            SetState(kDataState_Transfer);
            m_context.acknowledgedTick = Tick();
            dataId = m_context.dataId;
            m_writer.SendDataBeginAck(dataId);
        }

        if (!waitWhile([&] { return m_state.load() == kDataState_Transfer; }))
            return;

        {
            Platform::ScopedLock lock(m_lock);
            // Gives up the cycle's own reference, so that after delivery the buffer belongs to the
            // package alone.
            buffer.Reset();
            // Any state but End means that the transfer was aborted or reset, so nothing is
            // delivered and the loop waits for the next Begin.
            if (m_state.load() != kDataState_End)
                continue;
            // Takes its own reference to the buffer, which keeps the data alive past ResetContext
            // below. Its size is the number of bytes up to the furthest offset written, not the
            // larger capacity the pool may have given.
            ImageReceivePackage package;
            package.dataId = m_context.dataId;
            package.fileName = m_context.detailName;
            package.buffer = m_context.buffer;
            package.size = m_context.receivedSize;
            // Saved now because ResetContext overwrites the id before the acknowledgement is sent.
            dataId = m_context.dataId;
            // Runs with m_lock held and the context still filled in. The receive handlers wait for
            // the lock until it returns, so the hook should hand the package on quickly.
            if (m_hooks.onPackage)
                m_hooks.onPackage(std::move(package), m_context);
            // The ticks are subtracted as u32 before the conversion to double, which keeps the
            // result right across a wrap: from 4294967000 to 704 is 1000 ms, shown as 1.000.
            Universal::LogInfo(L"\n\n%ls transfer time: total = %0.3f raw = %0.3f image = %0.3f seconds\n",
                               m_settings.logPrefix.c_str(),
                               static_cast<double>(m_context.endTick - m_context.acknowledgedTick) / 1000.0,
                               static_cast<double>(m_context.rawEndTick - m_context.rawBeginTick) / 1000.0,
                               static_cast<double>(m_context.endTick - m_context.rawBeginTick) / 1000.0);
            // The receiver is idle again before DataEndAck is queued, so a sender that starts its
            // next transfer on that acknowledgement is not refused for the wrong state.
            SetState(kDataState_Idle);
            ResetContext();
            m_writer.SendDataEndAck(dataId);
        }
    }
}

} // namespace Vyx
} // namespace Ovrel
