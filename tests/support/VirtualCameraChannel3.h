// The virtual camera's channel 3 for tests: a set of stored images (names, sizes, ratings, metadata,
// small synthetic previews and tiles), replies split over several messages, image events, and faults.
//
// Usage:
//
//     Channel3Config config;
//     config.images.push_back(MakeStoredImage(101, "IMG_0101.YLV"));
//     config.listItemsPerMessage = 2;                          // the list comes in messages of 2 items
//     auto channel3 = InstallChannel3(camera, config);
//     channel3->SetFault(kTypeBasicImageInfo, {Ch3FaultKind::CommonError, 0x67000100});
//     channel3->HoldReplies(kTypeBasicImageInfo, true);      // requests are recorded, answered later
//     channel3->AddImages({MakeStoredImage(102, "IMG_0102.YLV")});  // one image-added event
//
// Answers (class 0x67): GetImageList with the whole list (list flags fullListFlags, items in messages
// of listItemsPerMessage); BasicImageInfo with the 76-byte record (split after basicInfoFirstBytes);
// GetMetadata with one item per requested id the image has, in request order (messages of at most
// metadataBytesPerMessage payload bytes, an item cut across messages continues with assembly bit 2);
// GetImageBuffer with a preview (JPEG growing message by message, or RGB24) or an RGB24 or JPEG tile in
// messages of imageDataBytesPerMessage data bytes; EditImageMetadata (no reply) rates or deletes and
// then sends the image-changed or image-removed event; GetCapabilities and SetSubscription with their
// replies. An unknown image id is answered with status kCh3StatusNoSuchImage, a tile larger than the
// capabilities' dimension product with kCh3StatusTileTooLarge. Any other type of class 0x67 is answered
// with CommonError 0x01000001. While preview images are subscribed, an added image is followed by its
// preview in the subscribed format.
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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Requests and replies of class 0x67.
constexpr uint8_t kTypeGetImageList = 0x01;
constexpr uint8_t kTypeBasicImageInfo = 0x02;
constexpr uint8_t kTypeGetMetadata = 0x03;
constexpr uint8_t kTypeGetImageBuffer = 0x04;
constexpr uint8_t kTypeEditImageMetadata = 0x05;
constexpr uint8_t kTypeGetCapabilities = 0x06;
constexpr uint8_t kTypeSetSubscription = 0x07;
constexpr uint8_t kTypeImageListReply = 0x81;
constexpr uint8_t kTypeBasicImageInfoReply = 0x82;
constexpr uint8_t kTypeMetadataReply = 0x83;
constexpr uint8_t kTypeImageBufferReply = 0x84;
constexpr uint8_t kTypeCapabilitiesReply = 0x86;
constexpr uint8_t kTypeSubscriptionsReply = 0x87;

constexpr uint32_t kCh3StatusSuccess = 0x67000001u;
constexpr uint32_t kCh3StatusNoSuchImage = 0x67000002u;
constexpr uint32_t kCh3StatusTileTooLarge = 0x67000004u;

// Assembly flags.
constexpr uint32_t kCh3FirstMessage = 0x1;
constexpr uint32_t kCh3LastMessage = 0x2;
constexpr uint32_t kCh3ContinuesItem = 0x4;

// Image-list flags.
constexpr uint32_t kCh3ListPartOfFull = 0x2;
constexpr uint32_t kCh3ListFull = 0x4;
constexpr uint32_t kCh3ListAdded = 0x20;
constexpr uint32_t kCh3ListRemoved = 0x40;
constexpr uint32_t kCh3ListChanged = 0x100;

// Reply header sizes and where their assembly header sits.
constexpr uint16_t kImageListReplyHeaderLength = 56;
constexpr uint16_t kBasicInfoReplyHeaderLength = 32;
constexpr uint16_t kMetadataReplyHeaderLength = 40;
constexpr uint16_t kImageBufferReplyHeaderLength = 64;
constexpr uint16_t kCapabilitiesReplyHeaderLength = 56;
constexpr uint16_t kSubscriptionsReplyHeaderLength = 40;
constexpr std::size_t kListItemLength = 24;
constexpr std::size_t kBasicInfoRecordLength = 76;
constexpr std::size_t kMetadataItemHeaderLength = 20;
constexpr std::size_t kImageBufferItemHeaderLength = 56;

// Buffer kinds and image format codes of GetImageBuffer.
constexpr uint32_t kCh3Preview = 1;
constexpr uint32_t kCh3Tile = 2;
constexpr uint32_t kCh3FormatJpeg = 2;
constexpr uint32_t kCh3FormatRgb24 = 4;

struct StoredMetadataItem {
    uint32_t id = 0;
    std::vector<uint8_t> data;
};

struct StoredImage {
    uint32_t id = 0;
    uint32_t date = 0;
    std::string name;                 // the list carries its first 13 bytes, basic information 16
    uint8_t listByte8 = 0;
    uint8_t storageDevice = 0x04;
    // Basic information.
    float aperture = 4.0f;
    float shutterSpeed = 7.0f;
    float focusPointX = 0.5f;
    float focusPointY = 0.25f;
    float focalLength = 50.0f;
    uint32_t whiteBalance = 5500;
    uint32_t compression = 1;
    uint32_t value28 = 0;
    uint32_t orientation = 0;
    uint32_t width = 6000;
    uint32_t height = 4000;
    uint32_t iso = 100;
    uint32_t rating = 0;
    uint32_t captureTime = 0;
    uint32_t fileSize = 0;
    std::vector<StoredMetadataItem> metadata;
    // Previews.
    uint32_t previewWidth = 16;
    uint32_t previewHeight = 12;
    std::size_t previewJpegBytes = 700;
};

// An image with plausible fields derived from the id: date, capture time, file size, rating id % 6,
// and the metadata items 0x4746 (8 bytes) and 0x9000 (12 bytes).
StoredImage MakeStoredImage(uint32_t id, const std::string& name);

struct Channel3Capabilities {
    uint32_t tileDimension1 = 64;
    uint32_t tileDimension2 = 48;
    uint32_t value3 = 7;
    uint32_t value4 = 9;
    uint32_t flags = 1;               // bit 0: preview subscriptions supported
};

struct Channel3Config {
    std::vector<StoredImage> images;
    std::size_t listItemsPerMessage = 2;       // 0: the whole list in one message
    uint32_t fullListFlags = kCh3ListPartOfFull | kCh3ListFull;
    std::size_t basicInfoFirstBytes = 0;       // 0: one message; else the first carries this many bytes
    std::size_t metadataBytesPerMessage = 0;   // payload bytes per metadata message; 0: one message
    std::size_t imageDataBytesPerMessage = 1024; // data bytes per image-buffer message; 0: one message
    std::size_t maxPacketPayload = 0;          // Data packets of at most this many bytes; 0: the host's
    bool eventsOnEdit = true;                  // EditImageMetadata is followed by its event
    Channel3Capabilities capabilities;
};

enum class Ch3FaultKind {
    None,
    NoReply,       // the request is recorded and never answered
    CommonError,   // a CommonError with value as error id, naming sourceType (0: the request's type)
    FailedStatus,  // one message, first and last, with value as status and the first message's payload
    Truncated,     // the last message loses its last `bytes` bytes (its sizes stay consistent)
    Cut,           // only the first `bytes` bytes of the reply go out; the stream then stalls
    Oversized,     // image buffer and metadata: the first item claims `value` bytes; others carry
                   // `value` extra payload bytes in their last message
};

struct Ch3Fault {
    Ch3FaultKind kind = Ch3FaultKind::None;
    uint32_t value = 0;
    uint8_t sourceType = 0;
    std::size_t bytes = 0;
    int count = 1;                             // requests affected; -1: all
};

// A request as the camera decoded it (fields of other kinds are 0).
struct Ch3Request {
    uint8_t type = 0;
    uint32_t listValue = 0;                    // GetImageList +16
    uint32_t imageId = 0;
    std::vector<uint32_t> metadataIds;         // the non-zero slots of GetMetadata
    uint32_t kind = 0;                         // GetImageBuffer
    uint32_t destinationWidth = 0;
    uint32_t destinationHeight = 0;
    uint32_t sourceX = 0;
    uint32_t sourceY = 0;
    uint32_t sourceWidth = 0;
    uint32_t sourceHeight = 0;
    float scale = 0.0f;
    uint64_t timeMs = 0;
    uint32_t format = 0;
    uint32_t value68 = 0;
    uint32_t operation = 0;                    // EditImageMetadata
    uint32_t value = 0;
    uint32_t subscriptionFlags = 0;            // SetSubscription
    uint32_t subscriptionOptions = 0;
    uint8_t third = 0;
    std::vector<uint8_t> bytes;                // the whole message
};

// The fields of an assembly header.
struct Ch3Assembly {
    uint32_t flags = kCh3FirstMessage | kCh3LastMessage;
    uint32_t status = kCh3StatusSuccess;
    uint32_t dataOffset = 0;
    uint32_t id = 0;
};

class VirtualCameraChannel3 : public MessageChannelHandler {
public:
    VirtualCameraChannel3(VirtualCamera& camera, Channel3Config config = {});

    void SetConfig(const Channel3Config& config);
    Channel3Config GetConfig() const;
    // The images as they are now (after edits and events).
    std::vector<StoredImage> Images() const;

    // The next request(s) of the type meet the fault.
    void SetFault(uint8_t requestType, const Ch3Fault& fault);
    void ClearFaults();
    // While held, requests of the type are recorded and parked; releasing answers the parked ones in
    // order (faults apply when they are answered).
    void HoldReplies(uint8_t requestType, bool hold);
    std::size_t HeldCount(uint8_t requestType) const;

    // Image events, one message each, all items in it; the images are changed first.
    LinkResult AddImages(const std::vector<StoredImage>& images);
    LinkResult ChangeImages(const std::vector<StoredImage>& images);
    LinkResult RemoveImages(const std::vector<uint32_t>& ids);
    // The whole list, unasked.
    LinkResult SendFullList();
    // Bytes as they are, in Data packets, under the send lock.
    LinkResult SendRaw(const std::vector<uint8_t>& bytes);

    std::vector<Ch3Request> Requests() const;
    std::size_t CountRequests(uint8_t type) const;
    bool WaitForRequests(uint8_t type, std::size_t count, std::chrono::milliseconds timeout) const;
    // The subscription in force (after the last SetSubscription).
    uint32_t GetSubscriptionFlags() const;
    uint32_t GetSubscriptionOptions() const;

    // Encoders.
    static std::vector<uint8_t> EncodeReply(uint8_t replyType, const Ch3Assembly& assembly,
                                            const std::vector<uint8_t>& payload = {});
    static std::vector<uint8_t> EncodeListItem(const StoredImage& image);
    static std::vector<uint8_t> EncodeBasicInfoRecord(const StoredImage& image);
    // A list message: flags at +32, the items.
    static std::vector<uint8_t> EncodeListMessage(const Ch3Assembly& assembly, uint32_t listFlags,
                                                  const std::vector<StoredImage>& images);
    // The synthetic bytes of a JPEG preview (begins FF D8, ends FF D9) and of an RGB24 picture whose
    // pixel (x, y) depends on the seed and on (x0 + x, y0 + y).
    static std::vector<uint8_t> SyntheticJpeg(uint32_t seed, std::size_t size);
    static std::vector<uint8_t> SyntheticRgb(uint32_t seed, uint32_t width, uint32_t height, uint32_t x0 = 0,
                                             uint32_t y0 = 0);
    static Ch3Request DecodeRequest(const std::vector<uint8_t>& message);

    void OnData(const ChannelContext& context, const uint8_t* data, std::size_t size) override;

protected:
    bool HandleMessage(const ChannelContext& context, const ReceivedMessage& message) override;

private:
    using Messages = std::vector<std::vector<uint8_t>>;

    // The reply messages of a request (empty for EditImageMetadata), with the fault applied.
    Messages Answer(const Ch3Request& request);
    Messages BuildList(uint32_t flags, const std::vector<StoredImage>& images, std::size_t perMessage) const;
    Messages BuildBasicInfo(const Ch3Request& request, const Channel3Config& config, const Ch3Fault& fault) const;
    Messages BuildMetadata(const Ch3Request& request, const Channel3Config& config, const Ch3Fault& fault) const;
    Messages BuildImageBuffer(const Ch3Request& request, const Channel3Config& config, const Ch3Fault& fault) const;
    Messages BuildCapabilities(const Channel3Config& config, const Ch3Fault& fault) const;
    Messages BuildSubscriptions(const Ch3Request& request, const Channel3Config& config, const Ch3Fault& fault);
    static Messages BuildImageBufferMessages(uint32_t imageId, uint32_t kind, uint32_t format, uint32_t destWidth,
                                             uint32_t destHeight, const Ch3Request& request,
                                             const std::vector<uint8_t>& data, std::size_t perMessage,
                                             uint32_t claimedSize);
    // Applies Edit operations and gives the event to send.
    Messages ApplyEdit(const Ch3Request& request);
    Ch3Fault TakeFault(uint8_t type);
    LinkResult SendMessages(const Messages& messages);

    VirtualCamera& m_camera;
    // Held while the pipe thread handles received data and while anything is sent.
    std::recursive_mutex m_sendMutex;
    mutable std::mutex m_stateMutex; // guards everything below
    mutable std::condition_variable m_requestsChanged;
    Channel3Config m_config;
    std::map<uint8_t, Ch3Fault> m_faults;
    std::map<uint8_t, bool> m_hold;
    std::map<uint8_t, std::vector<Ch3Request>> m_held;
    std::vector<Ch3Request> m_requests;
    uint32_t m_subscriptionFlags = 0;
    uint32_t m_subscriptionOptions = 0;
};

std::shared_ptr<VirtualCameraChannel3> InstallChannel3(VirtualCamera& camera, Channel3Config config = {});

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
