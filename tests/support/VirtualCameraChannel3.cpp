// The virtual camera's channel 3: stored images, replies built field by field from the message tables
// and split over messages as configured, image events, subscriptions and the faults the tests ask for.
#include "VirtualCameraChannel3.h"

#include "CameraBytes.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

// Reads of a request that may be shorter than its kind: missing bytes read as 0.
uint32_t Get32At(const std::vector<uint8_t>& bytes, std::size_t offset)
{
    // A field that is only partly present reads as 0 as a whole: in an 18-byte message the field
    // at offset 16 would end at 20, so its two existing bytes are ignored.
    if (offset + 4 > bytes.size())
        return 0;
    return Get32(bytes.data() + offset);
}

uint64_t Get64At(const std::vector<uint8_t>& bytes, std::size_t offset)
{
    // The low word comes first. Each half is checked on its own, so a message that ends between
    // the two still yields the low word.
    return uint64_t(Get32At(bytes, offset)) | (uint64_t(Get32At(bytes, offset + 4)) << 32);
}

float GetF32At(const std::vector<uint8_t>& bytes, std::size_t offset)
{
    const uint32_t bits = Get32At(bytes, offset);
    float v = 0.0f;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Where a reply type keeps its 16-byte block of flags, status, data offset and id. EncodeReply
// fills the block, and Answer patches it again for a failed status, so both must look it up here.
struct ReplyLayout {
    uint16_t headerSize;
    uint32_t assemblyOffset;
};

// Fields specific to a reply type start right after the block. With the block at 16 they start at
// 32, where the list flags and the capabilities go; metadata continues at 36 and the image buffer
// reply at 60.
ReplyLayout LayoutOf(uint8_t replyType)
{
    switch (replyType) {
    case kTypeImageListReply:
        return {kImageListReplyHeaderLength, 16};
    case kTypeBasicImageInfoReply:
        return {kBasicInfoReplyHeaderLength, 16};
    case kTypeMetadataReply:
        return {kMetadataReplyHeaderLength, 20};
    case kTypeImageBufferReply:
        return {kImageBufferReplyHeaderLength, 44};
    case kTypeCapabilitiesReply:
        return {kCapabilitiesReplyHeaderLength, 16};
    case kTypeSubscriptionsReply:
        return {kSubscriptionsReplyHeaderLength, 16};
    default:
        return {uint16_t(kCommonMessageHeaderLength + 16), 16};
    }
}

// The pointer leads into the given vector and is valid only as long as that vector is unchanged.
// The builders pass the configuration copy that Answer holds, so it survives changes made by the
// test meanwhile. The first of several images with the same id wins.
const StoredImage* FindImage(const std::vector<StoredImage>& images, uint32_t id)
{
    for (const StoredImage& image : images)
        if (image.id == id)
            return &image;
    return nullptr;
}

// The pieces of [0, size) in order, each at most perMessage long (one piece for 0 or an empty range).
std::vector<std::pair<std::size_t, std::size_t>> Split(std::size_t size, std::size_t perMessage)
{
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    if (size == 0 || perMessage == 0) {
        // One empty piece instead of none makes an empty list or buffer still produce a reply
        // message, which Answer relies on when it uses messages.back() and messages[0].
        pieces.emplace_back(0, size);
        return pieces;
    }
    // For size 10 and perMessage 4 the pieces are (0, 4), (4, 4) and (8, 2).
    for (std::size_t offset = 0; offset < size; offset += perMessage)
        pieces.emplace_back(offset, std::min(perMessage, size - offset));
    return pieces;
}

// The reply of the type that says the camera has no image with the id.
std::vector<uint8_t> NoSuchImageReply(uint8_t replyType, uint32_t imageId)
{
    Ch3Assembly assembly;
    assembly.id = imageId;
    assembly.status = kCh3StatusNoSuchImage;
    return VirtualCameraChannel3::EncodeReply(replyType, assembly);
}

// A reply of one message carries both flags. Of three messages the first has the first flag, the
// second has neither and the third has the last flag.
uint32_t FlagsOf(std::size_t index, std::size_t count)
{
    uint32_t flags = 0;
    if (index == 0)
        flags |= kCh3FirstMessage;
    if (index + 1 == count)
        flags |= kCh3LastMessage;
    return flags;
}

} // namespace

// Every value that varies is derived from the id, so a test can predict it and tell images apart.
// Id 7 gives rating 1 (7 % 6), ISO 800 (100 << 3), file size 25000007 and capture time 1780000420.
// Fields not set here keep the defaults of StoredImage.
StoredImage MakeStoredImage(uint32_t id, const std::string& name)
{
    StoredImage image;
    image.id = id;
    image.name = name;
    image.date = 0x20260000u + id;
    image.captureTime = 1780000000u + id * 60u;
    image.fileSize = 25000000u + id;
    image.rating = id % 6;
    image.iso = 100u << (id % 4);
    image.metadata.push_back({0x4746, std::vector<uint8_t>{uint8_t(id), 1, 2, 3, 4, 5, 6, 7}});
    image.metadata.push_back({0x9000, std::vector<uint8_t>{'0', '2', '3', '2', uint8_t(id), 0, 0xA0, 0xA1, 0xA2,
                                                           0xA3, 0xA4, 0xA5}});
    return image;
}

VirtualCameraChannel3::VirtualCameraChannel3(VirtualCamera& camera, Channel3Config config)
    : m_camera(camera), m_config(std::move(config))
{
}

// The images are part of the configuration, so this also discards earlier edits, additions and
// removals. Faults, held requests and the subscription stay as they are.
void VirtualCameraChannel3::SetConfig(const Channel3Config& config)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_config = config;
}

Channel3Config VirtualCameraChannel3::GetConfig() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_config;
}

std::vector<StoredImage> VirtualCameraChannel3::Images() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_config.images;
}

// One fault is kept per request type: a second call for the same type replaces the first, together
// with its remaining count.
void VirtualCameraChannel3::SetFault(uint8_t requestType, const Ch3Fault& fault)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_faults[requestType] = fault;
}

void VirtualCameraChannel3::ClearFaults()
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_faults.clear();
}

// While a type is held, its requests are recorded and parked. Releasing it answers them in order
// of arrival. The answers are built at release, so they show the images, configuration and faults
// of that moment, not those of the time the request came in.
void VirtualCameraChannel3::HoldReplies(uint8_t requestType, bool hold)
{
    std::vector<Ch3Request> parked;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_hold[requestType] = hold;
        // The queue is moved out under the lock and answered after it is released, because Answer
        // and SendMessages lock m_stateMutex themselves and it is not recursive.
        if (!hold)
            parked.swap(m_held[requestType]);
    }
    // Held over the whole loop, so that no other message gets between the parked replies.
    // SendMessages takes the same lock again, which a recursive mutex allows.
    std::lock_guard<std::recursive_mutex> sendLock(m_sendMutex);
    for (const Ch3Request& request : parked)
        SendMessages(Answer(request));
}

// Gives 0 for a type that was never held. A test can poll this to know that a request has arrived
// and is parked before it releases it.
std::size_t VirtualCameraChannel3::HeldCount(uint8_t requestType) const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    const auto it = m_held.find(requestType);
    return it == m_held.end() ? 0 : it->second.size();
}

// Uses up one application of the fault. A count of 2 becomes 1 and then 0, at which point the
// entry is erased; a negative count is not decremented and stays until it is replaced or cleared.
Ch3Fault VirtualCameraChannel3::TakeFault(uint8_t type)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    const auto it = m_faults.find(type);
    if (it == m_faults.end() || it->second.count == 0)
        return Ch3Fault();
    // Copied before the count changes, because the erase below destroys the stored fault.
    const Ch3Fault fault = it->second;
    if (it->second.count > 0 && --it->second.count == 0)
        m_faults.erase(it);
    return fault;
}

LinkResult VirtualCameraChannel3::SendMessages(const Messages& messages)
{
    std::size_t maxPayload = 0;
    {
        // m_stateMutex is released again before m_sendMutex is taken. The pipe thread locks them
        // in the order send, then state, so waiting for the send lock while holding the state lock
        // could deadlock.
        std::lock_guard<std::mutex> lock(m_stateMutex);
        maxPayload = m_config.maxPacketPayload;
    }
    std::lock_guard<std::recursive_mutex> sendLock(m_sendMutex);
    return SendMessageStream(m_camera, 3, 0, messages, maxPayload);
}

// The bytes are treated as one message and no size field is corrected, so a test can send
// malformed or partial messages.
LinkResult VirtualCameraChannel3::SendRaw(const std::vector<uint8_t>& bytes)
{
    return SendMessages({bytes});
}

// Builds the header and the common block for any reply type. The rest of the header stays zero,
// and callers write their own fields into the result afterwards. The size covers the payload given
// here; whoever appends bytes later must update it, as Answer does with SetMessageSize.
std::vector<uint8_t> VirtualCameraChannel3::EncodeReply(uint8_t replyType, const Ch3Assembly& assembly,
                                                        const std::vector<uint8_t>& payload)
{
    const ReplyLayout layout = LayoutOf(replyType);
    std::vector<uint8_t> message(layout.headerSize, 0);
    EncodeMessageHeader(kClassImageEnumeration, replyType, layout.headerSize,
                        uint32_t(layout.headerSize + payload.size()), message.data());
    uint8_t* a = message.data() + layout.assemblyOffset;
    Put32(a, assembly.flags);
    Put32(a + 4, assembly.status);
    Put32(a + 8, assembly.dataOffset);
    Put32(a + 12, assembly.id);
    // The length of one item header, placed directly behind the block (20 + 16 = 36); for image
    // buffers below it is 44 + 16 = 60.
    if (replyType == kTypeMetadataReply)
        Put16(message.data() + 36, uint16_t(kMetadataItemHeaderLength));
    if (replyType == kTypeImageBufferReply)
        Put16(message.data() + 60, uint16_t(kImageBufferItemHeaderLength));
    // Appended last, since the insertion may reallocate the message and leave the pointer a
    // dangling.
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

std::vector<uint8_t> VirtualCameraChannel3::EncodeListItem(const StoredImage& image)
{
    std::vector<uint8_t> item(kListItemLength, 0);
    Put32(item.data(), image.id);
    Put32(item.data() + 4, image.date);
    item[8] = image.listByte8;
    // The name field is bytes 9 to 22. A name of 12 characters leaves bytes 21 and 22 zero; one of
    // 14 fills the field without a terminating zero, and a longer one is cut.
    std::memcpy(item.data() + 9, image.name.data(), std::min<std::size_t>(14, image.name.size()));
    item[23] = image.storageDevice;
    return item;
}

// Five floats, ten 32-bit integers and then the name at offset 60. Up to 16 name bytes fit here,
// two more than in a list item, so a long name can differ between the two replies. BuildBasicInfo
// may split the finished record at any byte.
std::vector<uint8_t> VirtualCameraChannel3::EncodeBasicInfoRecord(const StoredImage& image)
{
    std::vector<uint8_t> record(kBasicInfoRecordLength, 0);
    uint8_t* p = record.data();
    PutF32(p, image.aperture);
    PutF32(p + 4, image.shutterSpeed);
    PutF32(p + 8, image.focusPointX);
    PutF32(p + 12, image.focusPointY);
    PutF32(p + 16, image.focalLength);
    Put32(p + 20, image.whiteBalance);
    Put32(p + 24, image.compression);
    Put32(p + 28, image.value28);
    Put32(p + 32, image.orientation);
    Put32(p + 36, image.width);
    Put32(p + 40, image.height);
    Put32(p + 44, image.iso);
    Put32(p + 48, image.rating);
    Put32(p + 52, image.captureTime);
    Put32(p + 56, image.fileSize);
    std::memcpy(p + 60, image.name.data(), std::min<std::size_t>(16, image.name.size()));
    return record;
}

// Serves both the answers to a list request and the unasked image events; they differ in listFlags
// alone. An empty image vector gives a message without payload.
std::vector<uint8_t> VirtualCameraChannel3::EncodeListMessage(const Ch3Assembly& assembly, uint32_t listFlags,
                                                              const std::vector<StoredImage>& images)
{
    std::vector<uint8_t> payload;
    for (const StoredImage& image : images) {
        const std::vector<uint8_t> item = EncodeListItem(image);
        payload.insert(payload.end(), item.begin(), item.end());
    }
    std::vector<uint8_t> message = EncodeReply(kTypeImageListReply, assembly, payload);
    // Offset 32 is inside the header, behind the common block, so it exists even when there are no
    // items.
    Put32(message.data() + 32, listFlags);
    return message;
}

// Only the start marker FF D8 and the end marker FF D9 are those of a JPEG; the bytes between are
// pseudo-random, so the result can be compared but not decoded. The same seed and size give the
// same bytes, which lets a test compute what it expects to receive.
std::vector<uint8_t> VirtualCameraChannel3::SyntheticJpeg(uint32_t seed, std::size_t size)
{
    // At least 4 bytes, so that the two markers do not overlap: size 0 gives exactly FF D8 FF D9.
    std::vector<uint8_t> bytes(std::max<std::size_t>(size, 4), 0);
    uint32_t state = seed * 2654435761u + 1u;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        state = state * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the lowest bits of such a generator repeat after very
        // few steps.
        bytes[i] = uint8_t(state >> 16);
    }
    bytes[0] = 0xFF;
    bytes[1] = 0xD8;
    bytes[bytes.size() - 2] = 0xFF;
    bytes[bytes.size() - 1] = 0xD9;
    return bytes;
}

// Colours depend on the position in the whole image, so a tile equals the same region cut out of a
// full image with the same seed. The first byte of pixel x = 2 in a tile at x0 = 10 is 12 * 7 +
// seed, just as at x = 12 of the full image. Rows follow each other without padding.
std::vector<uint8_t> VirtualCameraChannel3::SyntheticRgb(uint32_t seed, uint32_t width, uint32_t height, uint32_t x0,
                                                         uint32_t y0)
{
    // Widened before multiplying, so that the product is not computed in 32 bits.
    std::vector<uint8_t> bytes(std::size_t(width) * height * 3);
    std::size_t i = 0;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            bytes[i++] = uint8_t((x0 + x) * 7 + seed);
            bytes[i++] = uint8_t((y0 + y) * 5 + seed * 3);
            bytes[i++] = uint8_t((x0 + x) ^ (y0 + y) ^ seed);
        }
    }
    return bytes;
}

Ch3Request VirtualCameraChannel3::DecodeRequest(const std::vector<uint8_t>& message)
{
    Ch3Request request;
    request.bytes = message;
    // Without a full common header nothing but the raw bytes is filled in. Beyond this point a
    // short message is accepted, and its absent fields decode as 0.
    if (message.size() < kCommonMessageHeaderLength)
        return request;
    request.type = message[5];
    switch (request.type) {
    case kTypeGetImageList:
        request.listValue = Get32At(message, 16);
        break;
    case kTypeBasicImageInfo:
        request.imageId = Get32At(message, 16);
        break;
    case kTypeGetMetadata:
        request.imageId = Get32At(message, 16);
        // The ten id slots lie at offsets 24 to 60. Zero slots are skipped wherever they are, so
        // the slots 5, 0, 7 decode to the ids 5 and 7.
        for (std::size_t slot = 0; slot < 10; ++slot) {
            const uint32_t id = Get32At(message, 24 + 4 * slot);
            if (id != 0)
                request.metadataIds.push_back(id);
        }
        break;
    case kTypeGetImageBuffer:
        request.imageId = Get32At(message, 16);
        request.kind = Get32At(message, 20);
        request.destinationWidth = Get32At(message, 24);
        request.destinationHeight = Get32At(message, 28);
        request.sourceX = Get32At(message, 32);
        request.sourceY = Get32At(message, 36);
        request.sourceWidth = Get32At(message, 40);
        request.sourceHeight = Get32At(message, 44);
        request.scale = GetF32At(message, 48);
        request.timeMs = Get64At(message, 56);
        request.format = Get32At(message, 64);
        request.value68 = Get32At(message, 68);
        break;
    case kTypeEditImageMetadata:
        request.imageId = Get32At(message, 16);
        request.operation = Get32At(message, 20);
        request.value = Get32At(message, 24);
        break;
    case kTypeSetSubscription:
        request.subscriptionFlags = Get32At(message, 16);
        request.subscriptionOptions = Get32At(message, 20);
        // A single byte, so it needs its own length check instead of Get32At.
        request.third = message.size() > 24 ? message[24] : 0;
        break;
    default:
        break;
    }
    return request;
}

std::vector<Ch3Request> VirtualCameraChannel3::Requests() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_requests;
}

// Counts what arrived, whether or not it was answered: requests that are parked or meet a NoReply
// fault are included.
std::size_t VirtualCameraChannel3::CountRequests(uint8_t type) const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return std::size_t(std::count_if(m_requests.begin(), m_requests.end(),
                                     [type](const Ch3Request& request) { return request.type == type; }));
}

bool VirtualCameraChannel3::WaitForRequests(uint8_t type, std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    // Requests from before the call count too. HandleMessage notifies before it answers, so a true
    // result does not mean that the reply has already been sent.
    return m_requestsChanged.wait_for(lock, timeout, [&] {
        return std::size_t(std::count_if(m_requests.begin(), m_requests.end(),
                                         [type](const Ch3Request& request) { return request.type == type; })) >=
               count;
    });
}

// These are the flags granted by BuildSubscriptions, which may be fewer than the host asked for. A
// request that is still parked, or that met a NoReply or CommonError fault, has not changed them.
uint32_t VirtualCameraChannel3::GetSubscriptionFlags() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_subscriptionFlags;
}

uint32_t VirtualCameraChannel3::GetSubscriptionOptions() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_subscriptionOptions;
}

void VirtualCameraChannel3::OnData(const ChannelContext& context, const uint8_t* data, std::size_t size)
{
    // Replies to this data go out before anything the test sends meanwhile, never between its packets.
    std::lock_guard<std::recursive_mutex> sendLock(m_sendMutex);
    MessageChannelHandler::OnData(context, data, size);
}

bool VirtualCameraChannel3::HandleMessage(const ChannelContext& context, const ReceivedMessage& message)
{
    if (message.header.messageClass != kClassImageEnumeration)
        return MessageChannelHandler::HandleMessage(context, message);
    const uint8_t type = message.header.messageType;
    // Returning false reports the message as not handled; it is neither recorded nor able to use
    // up a fault.
    if (type < kTypeGetImageList || type > kTypeSetSubscription)
        return false;
    const Ch3Request request = DecodeRequest(message.bytes);
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // Recorded before it is parked or answered, so tests see the request even when no reply
        // follows.
        m_requests.push_back(request);
        m_requestsChanged.notify_all();
        if (m_hold[type]) {
            m_held[type].push_back(request);
            return true;
        }
    }
    // Called after m_stateMutex is released, because Answer locks it again to take the fault and
    // copy the configuration.
    SendMessages(Answer(request));
    return true;
}

// Takes the fault for the request, lets a builder make the regular messages, corrects their sizes
// and then damages the result as the fault demands. Oversized is the exception: it is applied
// while the messages are built, since what grows depends on the reply type.
VirtualCameraChannel3::Messages VirtualCameraChannel3::Answer(const Ch3Request& request)
{
    const Ch3Fault fault = TakeFault(request.type);
    // NoReply and CommonError return before any builder runs, so a refused edit leaves the images
    // unchanged and a refused subscription is not stored.
    if (fault.kind == Ch3FaultKind::NoReply)
        return {};
    // A nonzero sourceType makes the error name a different request type than the one received.
    if (fault.kind == Ch3FaultKind::CommonError)
        return {EncodeCommonError(fault.value, kClassImageEnumeration,
                                  fault.sourceType != 0 ? fault.sourceType : request.type, "refused by the camera")};

    // A copy, so the builders work without the lock and their pointers to images stay valid until
    // the messages are finished.
    const Channel3Config config = GetConfig();
    Messages messages;
    // A reply type is the request type with the top bit set, so 0x05 gives 0x85. Here it selects
    // the layout for the faults below.
    uint8_t replyType = uint8_t(request.type | 0x80);
    switch (request.type) {
    case kTypeGetImageList:
        messages = BuildList(config.fullListFlags, config.images, config.listItemsPerMessage);
        if (fault.kind == Ch3FaultKind::Oversized)
            messages.back().insert(messages.back().end(), fault.value, uint8_t(0xEE));
        break;
    case kTypeBasicImageInfo:
        messages = BuildBasicInfo(request, config, fault);
        break;
    case kTypeGetMetadata:
        messages = BuildMetadata(request, config, fault);
        break;
    case kTypeGetImageBuffer:
        messages = BuildImageBuffer(request, config, fault);
        break;
    case kTypeEditImageMetadata:
        // An edit has no reply of its own, only a possible list event, so the fault steps below do
        // not apply to it.
        return ApplyEdit(request);
    case kTypeGetCapabilities:
        messages = BuildCapabilities(config, fault);
        break;
    case kTypeSetSubscription:
        messages = BuildSubscriptions(request, config, fault);
        break;
    default:
        return {};
    }
    // Builders append the Oversized filler after the header was encoded. With the sizes corrected
    // the message is well framed, and only its content is longer than its kind calls for.
    for (std::vector<uint8_t>& message : messages)
        SetMessageSize(message);

    const ReplyLayout layout = LayoutOf(replyType);
    switch (fault.kind) {
    case Ch3FaultKind::FailedStatus: {
        // Only the first message is kept, and it gets both flags so that it forms a complete
        // reply. Its payload remains in place beside the failed status.
        messages.resize(1);
        Put32(messages[0].data() + layout.assemblyOffset, kCh3FirstMessage | kCh3LastMessage);
        Put32(messages[0].data() + layout.assemblyOffset + 4, fault.value);
        break;
    }
    case Ch3FaultKind::Truncated: {
        std::vector<uint8_t>& last = messages.back();
        // Only payload is removed, never header. With 24 payload bytes a fault of 10 leaves 14 and
        // a fault of 100 leaves none. The size is corrected afterwards, so the framing stays
        // intact while the content is too short.
        const std::size_t payload = last.size() - layout.headerSize;
        last.resize(last.size() - std::min(payload, fault.bytes));
        SetMessageSize(last);
        break;
    }
    case Ch3FaultKind::Cut: {
        // Here the size fields stay as they were, so a header can announce more bytes than follow.
        // The cut counts from the start of the first message and may fall inside any message, even
        // within a header.
        std::vector<uint8_t> stream = JoinMessages(messages);
        stream.resize(std::min(stream.size(), fault.bytes));
        messages.assign(1, stream);
        break;
    }
    default:
        break;
    }
    return messages;
}

// Splits by number of images, not by bytes: five images with perMessage 2 give messages of 2, 2
// and 1. Each carries the same list flags, and the data offset is left at its default.
VirtualCameraChannel3::Messages VirtualCameraChannel3::BuildList(uint32_t flags, const std::vector<StoredImage>& images,
                                                                 std::size_t perMessage) const
{
    Messages messages;
    const auto pieces = Split(images.size(), perMessage);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        Ch3Assembly assembly;
        assembly.flags = FlagsOf(i, pieces.size());
        const std::vector<StoredImage> part(images.begin() + std::ptrdiff_t(pieces[i].first),
                                            images.begin() + std::ptrdiff_t(pieces[i].first + pieces[i].second));
        messages.push_back(EncodeListMessage(assembly, flags, part));
    }
    return messages;
}

VirtualCameraChannel3::Messages VirtualCameraChannel3::BuildBasicInfo(const Ch3Request& request,
                                                                      const Channel3Config& config,
                                                                      const Ch3Fault& fault) const
{
    const StoredImage* image = FindImage(config.images, request.imageId);
    if (image == nullptr)
        return {NoSuchImageReply(kTypeBasicImageInfoReply, request.imageId)};
    Ch3Assembly assembly;
    assembly.id = request.imageId;
    const std::vector<uint8_t> record = EncodeBasicInfoRecord(*image);
    Messages messages;
    const std::size_t first = config.basicInfoFirstBytes;
    // A first part of 0 bytes, or one that would take the whole record, means a single message.
    // Otherwise, with 20 for example, the first message carries bytes 0 to 19 and the second the
    // rest with data offset 20.
    if (first == 0 || first >= record.size()) {
        messages.push_back(EncodeReply(kTypeBasicImageInfoReply, assembly, record));
    } else {
        assembly.flags = kCh3FirstMessage;
        messages.push_back(EncodeReply(kTypeBasicImageInfoReply, assembly,
                                       std::vector<uint8_t>(record.begin(), record.begin() + std::ptrdiff_t(first))));
        assembly.flags = kCh3LastMessage;
        assembly.dataOffset = uint32_t(first);
        messages.push_back(EncodeReply(kTypeBasicImageInfoReply, assembly,
                                       std::vector<uint8_t>(record.begin() + std::ptrdiff_t(first), record.end())));
    }
    if (fault.kind == Ch3FaultKind::Oversized)
        messages.back().insert(messages.back().end(), fault.value, uint8_t(0xEE));
    return messages;
}

// Sends the requested items in the order of the request. An id the image does not have is left out
// without an error, and one requested twice is sent twice. If nothing matches, the single empty
// part still becomes a reply with both the first and the last flag.
VirtualCameraChannel3::Messages VirtualCameraChannel3::BuildMetadata(const Ch3Request& request,
                                                                     const Channel3Config& config,
                                                                     const Ch3Fault& fault) const
{
    const StoredImage* image = FindImage(config.images, request.imageId);
    if (image == nullptr)
        return {NoSuchImageReply(kTypeMetadataReply, request.imageId)};
    Ch3Assembly assembly;
    assembly.id = request.imageId;
    std::vector<const StoredMetadataItem*> items;
    for (uint32_t id : request.metadataIds) {
        for (const StoredMetadataItem& item : image->metadata) {
            if (item.id == id) {
                items.push_back(&item);
                break;
            }
        }
    }

    // Payloads of the messages, each with the flags and data offset of its first item.
    struct Part {
        std::vector<uint8_t> payload;
        // Only the first item of a message can continue an earlier one, so one flag and one offset
        // per message are enough.
        bool continues = false;
        uint32_t dataOffset = 0;
    };
    // The limit counts item headers and data, but not the reply header. It is at least one byte
    // more than an item header; otherwise a message could hold no data and the splitting loop
    // would never advance.
    const std::size_t budget =
        config.metadataBytesPerMessage == 0 ? SIZE_MAX : std::max(config.metadataBytesPerMessage,
                                                                  kMetadataItemHeaderLength + 1);
    std::vector<Part> parts(1);
    auto itemHeader = [](uint32_t id, uint32_t byteCount) {
        std::vector<uint8_t> header(kMetadataItemHeaderLength, 0);
        Put32(header.data(), id);
        Put32(header.data() + 8, byteCount);
        return header;
    };
    for (std::size_t index = 0; index < items.size(); ++index) {
        const StoredMetadataItem& item = *items[index];
        // Oversized falsifies only the byte count in the header of the first item; the data sent
        // keep their real length.
        const uint32_t claimed =
            index == 0 && fault.kind == Ch3FaultKind::Oversized ? fault.value : uint32_t(item.data.size());
        // An item is not started where its header would leave no room for a data byte; it opens a
        // new message instead.
        if (parts.back().payload.size() + kMetadataItemHeaderLength >= budget)
            parts.emplace_back();
        std::size_t sent = 0;
        // With room for 10 data bytes per message, an item of 25 bytes becomes parts of 10, 10 and
        // 5 with data offsets 0, 10 and 20. Each part repeats the item header with the full byte
        // count, not the remainder. An empty item passes once and sends just its header.
        for (;;) {
            Part& part = parts.back();
            const std::vector<uint8_t> header = itemHeader(item.id, claimed);
            part.payload.insert(part.payload.end(), header.begin(), header.end());
            const std::size_t room = budget - part.payload.size();
            const std::size_t count = std::min(room, item.data.size() - sent);
            part.payload.insert(part.payload.end(), item.data.begin() + std::ptrdiff_t(sent),
                                item.data.begin() + std::ptrdiff_t(sent + count));
            sent += count;
            if (sent == item.data.size())
                break;
            Part next;
            next.continues = true;
            next.dataOffset = uint32_t(sent);
            // This may move the vector's elements, so part must not be used afterwards; the next
            // round fetches it again.
            parts.push_back(std::move(next));
        }
    }

    Messages messages;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // A part in the middle of a long item has only the continuation flag, and the final one
        // has it together with the last flag. A later message that opens with a new item has
        // neither the continuation flag nor an offset.
        assembly.flags = FlagsOf(i, parts.size()) | (parts[i].continues ? kCh3ContinuesItem : 0);
        assembly.dataOffset = parts[i].dataOffset;
        messages.push_back(EncodeReply(kTypeMetadataReply, assembly, parts[i].payload));
    }
    return messages;
}

// Repeats the full item header in every message, so each piece describes the whole image; only the
// data offset, the piece length and the piece index change. AddImages uses it as well, for
// previews the host did not request individually.
VirtualCameraChannel3::Messages VirtualCameraChannel3::BuildImageBufferMessages(
    uint32_t imageId, uint32_t kind, uint32_t format, uint32_t destWidth, uint32_t destHeight,
    const Ch3Request& request, const std::vector<uint8_t>& data, std::size_t perMessage, uint32_t claimedSize)
{
    Messages messages;
    const auto pieces = Split(data.size(), perMessage);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        Ch3Assembly assembly;
        assembly.flags = FlagsOf(i, pieces.size());
        assembly.dataOffset = uint32_t(pieces[i].first);
        assembly.id = imageId;
        std::vector<uint8_t> payload(kImageBufferItemHeaderLength, 0);
        uint8_t* h = payload.data();
        Put32(h, kind);
        // May differ from the true size at offset 32 of the reply header: it is 0 for JPEG
        // previews and the fault's value for Oversized.
        Put32(h + 8, claimedSize);
        Put32(h + 12, destWidth);
        Put32(h + 16, destHeight);
        Put32(h + 20, request.sourceX);
        Put32(h + 24, request.sourceY);
        Put32(h + 28, request.sourceWidth);
        Put32(h + 32, request.sourceHeight);
        Put32(h + 36, format);
        PutF32(h + 44, kind == kCh3Tile ? request.scale : 1.0f);
        payload.insert(payload.end(), data.begin() + std::ptrdiff_t(pieces[i].first),
                       data.begin() + std::ptrdiff_t(pieces[i].first + pieces[i].second));
        std::vector<uint8_t> message = EncodeReply(kTypeImageBufferReply, assembly, payload);
        // The kind takes the low 8 bits and the image id the bits above: id 5 with a kind of 2
        // would give 0x502. Widening first keeps the top bits of large ids.
        Put64(message.data() + 16, uint64_t(imageId) << 8 | kind);
        Put32(message.data() + 32, uint32_t(data.size()));
        Put32(message.data() + 36, uint32_t(pieces[i].second));
        Put32(message.data() + 40, uint32_t(i));
        messages.push_back(std::move(message));
    }
    return messages;
}

VirtualCameraChannel3::Messages VirtualCameraChannel3::BuildImageBuffer(const Ch3Request& request,
                                                                        const Channel3Config& config,
                                                                        const Ch3Fault& fault) const
{
    const StoredImage* image = FindImage(config.images, request.imageId);
    if (image == nullptr)
        return {NoSuchImageReply(kTypeImageBufferReply, request.imageId)};
    Ch3Assembly assembly;
    assembly.id = request.imageId;
    std::vector<uint8_t> data;
    uint32_t format = kCh3FormatRgb24;
    uint32_t width = 0;
    uint32_t height = 0;
    bool growing = false;
    if (request.kind == kCh3Tile) {
        width = request.destinationWidth;
        height = request.destinationHeight;
        // Computed in 64 bits, since 65536 x 65536 would wrap to 0 in 32.
        const uint64_t pixels = uint64_t(width) * height;
        // The limit is on the area, not on each side: with dimensions of 2048 and 1024, a tile of
        // 4096 x 512 is still accepted. An empty tile gets the same status as one that is too
        // large.
        if (pixels == 0 ||
            pixels > uint64_t(config.capabilities.tileDimension1) * config.capabilities.tileDimension2) {
            assembly.status = kCh3StatusTileTooLarge;
            return {EncodeReply(kTypeImageBufferReply, assembly)};
        }
        if (request.format == kCh3FormatJpeg) {
            format = kCh3FormatJpeg;
            // The source position goes into the seed so that tiles of one image differ: id 1 at
            // (2, 3) gives 1 ^ 0x200 ^ 3 = 0x202. The length also follows from the request, 456
            // bytes for a width of 256.
            data = SyntheticJpeg(image->id ^ (request.sourceX << 8) ^ request.sourceY, 200 + width);
        } else {
            data = SyntheticRgb(image->id, width, height, request.sourceX, request.sourceY);
        }
    } else {
        // Previews fall back to JPEG for any format but RGB, while tiles fall back to RGB for any
        // but JPEG. The requested destination size is ignored here; the stored preview size is
        // used and reported.
        if (request.format == kCh3FormatRgb24) {
            width = image->previewWidth;
            height = image->previewHeight;
            data = SyntheticRgb(image->id, width, height);
        } else {
            // A JPEG preview's size is not known in advance: the host grows its buffer per message.
            format = kCh3FormatJpeg;
            width = image->previewWidth;
            height = image->previewHeight;
            data = SyntheticJpeg(image->id, image->previewJpegBytes);
            growing = true;
        }
    }
    // Applies to the item header only. The fault below overrides it for tiles and previews alike,
    // without changing the data sent.
    uint32_t claimed = growing ? 0 : uint32_t(data.size());
    if (fault.kind == Ch3FaultKind::Oversized)
        claimed = fault.value;
    return BuildImageBufferMessages(image->id, request.kind == kCh3Tile ? kCh3Tile : kCh3Preview, format, width,
                                    height, request, data, config.imageDataBytesPerMessage, claimed);
}

// The whole reply sits in the header, with no payload unless a fault adds some. The two tile
// dimensions reported here are those BuildImageBuffer enforces.
VirtualCameraChannel3::Messages VirtualCameraChannel3::BuildCapabilities(const Channel3Config& config,
                                                                         const Ch3Fault& fault) const
{
    std::vector<uint8_t> message = EncodeReply(kTypeCapabilitiesReply, Ch3Assembly());
    Put32(message.data() + 32, 5); // the host always reports 1 here
    Put32(message.data() + 36, config.capabilities.tileDimension1);
    Put32(message.data() + 40, config.capabilities.tileDimension2);
    Put32(message.data() + 44, config.capabilities.value3);
    Put32(message.data() + 48, config.capabilities.value4);
    Put32(message.data() + 52, config.capabilities.flags);
    if (fault.kind == Ch3FaultKind::Oversized)
        message.insert(message.end(), fault.value, uint8_t(0xEE));
    return {message};
}

VirtualCameraChannel3::Messages VirtualCameraChannel3::BuildSubscriptions(const Ch3Request& request,
                                                                          const Channel3Config& config,
                                                                          const Ch3Fault& fault)
{
    // Only bit 0 can be granted, and only if the capabilities have it: a request for 3 yields 1
    // with capability flags 1, and 0 with capability flags 0. The options are stored and echoed
    // unfiltered.
    const uint32_t supported = config.capabilities.flags & 1u;
    const uint32_t flags = request.subscriptionFlags & supported;
    {
        // Stored while the reply is being built, so by the time the host can read the reply
        // AddImages already acts on the new subscription.
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_subscriptionFlags = flags;
        m_subscriptionOptions = request.subscriptionOptions;
    }
    std::vector<uint8_t> message = EncodeReply(kTypeSubscriptionsReply, Ch3Assembly());
    Put32(message.data() + 32, flags);
    Put32(message.data() + 36, request.subscriptionOptions);
    if (fault.kind == Ch3FaultKind::Oversized)
        message.insert(message.end(), fault.value, uint8_t(0xEE));
    return {message};
}

// Operation 1 sets the rating and operation 2 deletes the image; any other operation, like an
// unknown image id, changes nothing and sends nothing. The result is at most one list event, and
// none when eventsOnEdit is off.
VirtualCameraChannel3::Messages VirtualCameraChannel3::ApplyEdit(const Ch3Request& request)
{
    StoredImage edited;
    bool found = false;
    bool events = false;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        events = m_config.eventsOnEdit;
        auto it = std::find_if(m_config.images.begin(), m_config.images.end(),
                               [&](const StoredImage& image) { return image.id == request.imageId; });
        if (it != m_config.images.end()) {
            found = true;
            if (request.operation == 1) {
                it->rating = request.value;
                edited = *it;
            } else if (request.operation == 2) {
                // Copied before the erase, because the event still has to describe the deleted
                // image.
                edited = *it;
                m_config.images.erase(it);
            } else {
                found = false;
            }
        }
    }
    if (!found || !events)
        return {};
    Ch3Assembly assembly;
    const uint32_t flags = request.operation == 1 ? kCh3ListChanged : kCh3ListRemoved;
    std::vector<uint8_t> message = EncodeListMessage(assembly, flags, {edited});
    return {message};
}

LinkResult VirtualCameraChannel3::AddImages(const std::vector<StoredImage>& images)
{
    uint32_t subscription = 0;
    uint32_t options = 0;
    std::size_t perMessage = 0;
    {
        // The images are stored and the subscription is read under one lock, so a change of
        // subscription cannot fall between the two. Encoding and sending follow without it.
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_config.images.insert(m_config.images.end(), images.begin(), images.end());
        subscription = m_subscriptionFlags;
        options = m_subscriptionOptions;
        perMessage = m_config.imageDataBytesPerMessage;
    }
    Messages messages{EncodeListMessage(Ch3Assembly(), kCh3ListAdded, images)};
    // Without the subscription only the list event goes out. With it, every added image is
    // followed by its preview, after the event that introduces its id.
    if ((subscription & 1u) != 0) {
        for (const StoredImage& image : images) {
            // No host request exists here; this one mainly supplies the source rectangle fields,
            // which keep their defaults.
            Ch3Request request;
            request.imageId = image.id;
            request.kind = kCh3Preview;
            // Option 2 selects RGB with its real size; any other value gives JPEG with a claimed
            // size of 0, as for a requested JPEG preview.
            if (options == 2) {
                const std::vector<uint8_t> data = SyntheticRgb(image.id, image.previewWidth, image.previewHeight);
                const Messages preview =
                    BuildImageBufferMessages(image.id, kCh3Preview, kCh3FormatRgb24, image.previewWidth,
                                             image.previewHeight, request, data, perMessage, uint32_t(data.size()));
                messages.insert(messages.end(), preview.begin(), preview.end());
            } else {
                const std::vector<uint8_t> data = SyntheticJpeg(image.id, image.previewJpegBytes);
                const Messages preview = BuildImageBufferMessages(image.id, kCh3Preview, kCh3FormatJpeg,
                                                                  image.previewWidth, image.previewHeight, request,
                                                                  data, perMessage, 0);
                messages.insert(messages.end(), preview.begin(), preview.end());
            }
        }
    }
    // Sent as one sequence under the send lock, so no reply comes between the event and its
    // previews.
    return SendMessages(messages);
}

// Replaces every stored image with a matching id. An image whose id is not stored is not added,
// yet the event still lists it, so a test can announce a change to an unknown image.
LinkResult VirtualCameraChannel3::ChangeImages(const std::vector<StoredImage>& images)
{
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        for (const StoredImage& image : images) {
            for (StoredImage& stored : m_config.images)
                if (stored.id == image.id)
                    stored = image;
        }
    }
    return SendMessages({EncodeListMessage(Ch3Assembly(), kCh3ListChanged, images)});
}

LinkResult VirtualCameraChannel3::RemoveImages(const std::vector<uint32_t>& ids)
{
    std::vector<StoredImage> removed;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        for (uint32_t id : ids) {
            auto it = std::find_if(m_config.images.begin(), m_config.images.end(),
                                   [id](const StoredImage& image) { return image.id == id; });
            if (it != m_config.images.end()) {
                removed.push_back(*it);
                m_config.images.erase(it);
            } else {
                // An id that is not stored is still announced, with the other fields at their
                // defaults. For the same reason an id given twice appears twice in the event, the
                // second time without its details.
                StoredImage unknown;
                unknown.id = id;
                removed.push_back(unknown);
            }
        }
    }
    return SendMessages({EncodeListMessage(Ch3Assembly(), kCh3ListRemoved, removed)});
}

// Sends the same messages as the answer to a list request, but uses up no fault and records no
// request.
LinkResult VirtualCameraChannel3::SendFullList()
{
    const Channel3Config config = GetConfig();
    return SendMessages(BuildList(config.fullListFlags, config.images, config.listItemsPerMessage));
}

// The returned pointer and the one handed to the camera share one handler, so the test changes the
// very object that answers the host. The handler sends through the camera, which must therefore
// still exist whenever a sending member is called.
std::shared_ptr<VirtualCameraChannel3> InstallChannel3(VirtualCamera& camera, Channel3Config config)
{
    auto handler = std::make_shared<VirtualCameraChannel3>(camera, std::move(config));
    camera.SetChannelHandler(3, 0, handler);
    return handler;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
