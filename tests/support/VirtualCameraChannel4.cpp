// The virtual camera's channel 4: the class-104 status and switches built and read field by field,
// and a worker that sends captured and requested images through the data sender.
#include "VirtualCameraChannel4.h"

#include "CameraBytes.h"

#include <algorithm>
#include <utility>

namespace Ovrel {
namespace Vyx {
namespace Testing {

namespace {

// Test code that plays the camera's side of channel 4. Host requests come in through OnMessage on
// the camera's threads, are recorded, and either change a switch, draw a status or queue a reply.
// A worker thread sends the queued replies, then requested images, then captured ones while
// transfer is enabled. State shared between the threads sits behind m_mutex, and m_changed wakes
// both the worker and the waiting tests. The lock is given up around sends, so state read before a
// send may be stale after it.
constexpr uint16_t kImageRequestReplyLength = 32;
constexpr uint16_t kTransferStatusLength = 28;

// The length covers the whole message; the callers write their fields from byte 16 on. Bytes they
// leave alone stay zero.
std::vector<uint8_t> NewMessage(uint8_t type, uint16_t length)
{
    std::vector<uint8_t> message(length, 0);
    EncodeMessageHeader(kClassImageTransfer, type, length, length, message.data());
    return message;
}

} // namespace

// Image id at bytes 16 to 19, status at 20 to 23; bytes 24 to 31 stay zero.
std::vector<uint8_t> EncodeImageRequestReply(uint32_t imageId, uint32_t requestStatus)
{
    std::vector<uint8_t> message = NewMessage(kCh4TypeImageRequestReply, kImageRequestReplyLength);
    Put32(message.data() + 16, imageId);
    Put32(message.data() + 20, requestStatus);
    return message;
}

// The flag takes the single byte 24, so bytes 25 to 27 of the 28 stay zero.
std::vector<uint8_t> EncodeTransferStatus(uint32_t pending, uint32_t storageMB, bool enabled)
{
    std::vector<uint8_t> message = NewMessage(kCh4TypeTransferStatus, kTransferStatusLength);
    Put32(message.data() + 16, pending);
    Put32(message.data() + 20, storageMB);
    message[24] = enabled ? 1 : 0;
    return message;
}

VirtualCameraChannel4::VirtualCameraChannel4(VirtualCamera& camera, Channel4Config config)
    : m_camera(camera), m_sender(InstallDataSender(camera, 4, 1, 2)), m_config(std::move(config))
{
    const auto function = [this](const ChannelContext& context, const ReceivedMessage& message) {
        return OnMessage(context, message);
    };
    m_sender->Handler(1)->SetMessageFunction(function);
    m_sender->Handler(2)->SetMessageFunction(function);
    // Started last, because the worker uses the sender, the configuration and the queues at once.
    m_worker = std::thread([this] { RunWorker(); });
}

// The order matters: m_stop is set before CancelSending, so when the current send returns the loop
// ends instead of taking the next image. The handler functions capture this and are cleared before
// the members go away.
VirtualCameraChannel4::~VirtualCameraChannel4()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_changed.notify_all();
    }
    m_sender->CancelSending();
    m_worker.join();
    m_sender->Handler(1)->SetMessageFunction(nullptr);
    m_sender->Handler(2)->SetMessageFunction(nullptr);
}

// Replaces the whole set. Replies already queued keep their due time, id and status, and an image
// being sent keeps the copy of the faults it started with.
void VirtualCameraChannel4::SetFaults(const Ch4Faults& faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
}

// The caller must hold m_mutex, since m_faults is read here; taking the lock again would deadlock.
uint8_t VirtualCameraChannel4::Home() const
{
    return m_faults.everythingOnMessageSubChannel ? m_sender->MessageSubChannel() : m_sender->DataSubChannel();
}

// Queues the image whether or not transfer is enabled; while it is disabled the image just waits
// and counts as pending. The status sent from here already includes it.
Ch4Image VirtualCameraChannel4::Capture(std::optional<uint32_t> size, std::optional<uint32_t> blockSize)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Ch4Image image;
    image.dataId = m_nextCaptureId++;
    image.fileName = m_config.captureFileName ? *m_config.captureFileName
                                              : "CAP_" + std::to_string(image.dataId) + m_config.captureExtension;
    image.size = size ? *size : m_config.captureSize;
    // Content sets the upper limit: with 1000 bytes of content, a wanted size of 5000 gives 1000,
    // 400 gives 400, and no size gives 1000.
    if (m_config.content)
        image.size = size ? std::min(*size, uint32_t(m_config.content->size())) : uint32_t(m_config.content->size());
    image.blockSize = blockSize ? *blockSize : m_config.blockSize;
    image.seed = m_config.captureSeed.value_or(image.dataId);
    m_captured.push_back(image);
    m_changed.notify_all();
    SendStatusLocked(lock);
    return image;
}

// The hook holds a plain this, so channel 2 must not release the shutter once this object is gone.
void VirtualCameraChannel4::ConnectShutter(VirtualCameraChannel2& channel2)
{
    channel2.SetShutterHook([this] { Capture(); });
}

LinkResult VirtualCameraChannel4::SendStatus()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return SendStatusLocked(lock);
}

// Expects the lock held and returns with it held, but frees it during the send so that handlers
// and tests aren't blocked. Callers must not rely on state they read before the call. With
// noStatus set it returns Ok without sending or unlocking.
LinkResult VirtualCameraChannel4::SendStatusLocked(std::unique_lock<std::mutex>& lock)
{
    if (m_faults.noStatus)
        return LinkResult::Ok;
    const std::vector<uint8_t> status =
        EncodeTransferStatus(uint32_t(m_captured.size()), m_config.storageMB, m_enabled);
    const uint8_t home = Home();
    lock.unlock();
    const LinkResult result = m_sender->SendRaw(status, home);
    lock.lock();
    return result;
}

bool VirtualCameraChannel4::OnMessage(const ChannelContext& /*context*/, const ReceivedMessage& message)
{
    if (message.header.messageClass != kClassImageTransfer)
        return false;
    const uint8_t type = message.header.messageType;
    if (type < kCh4TypeGetStatus || type > kCh4TypeRequestImage)
        return false;
    // A message too short for its field leaves the value at 0, so an EnableTransfer of 16 bytes
    // counts as disable.
    Ch4Request request;
    request.type = type;
    if (type == kCh4TypeEnableTransfer && message.bytes.size() >= 17)
        request.value = message.bytes[16];
    else if (type != kCh4TypeGetStatus && message.bytes.size() >= 20)
        request.value = Get32(message.bytes.data() + 16);

    // The lock is held from recording the request until its switch is set. A test that has seen an
    // EnableTransfer through WaitForRequests therefore reads the new value from Enabled().
    std::unique_lock<std::mutex> lock(m_mutex);
    m_requests.push_back(request);
    m_changed.notify_all();
    switch (type) {
    case kCh4TypeGetStatus:
        SendStatusLocked(lock);
        break;
    case kCh4TypeEnableTransfer: {
        const bool enabled = request.value != 0;
        // Repeating the current setting is recorded as a request but sends no status.
        const bool changed = enabled != m_enabled;
        m_enabled = enabled;
        m_changed.notify_all();
        if (changed && !m_faults.noStatusAfterEnable)
            SendStatusLocked(lock);
        break;
    }
    case kCh4TypeSetHostStorageSize:
        m_hostStorageMB = request.value;
        break;
    case kCh4TypeRequestImage:
    default: {
        // The search uses the id the host asked for, even when the reply will name another: a
        // request for stored image 7 with replyNamesOtherImage is answered for 8, and image 7
        // follows.
        const auto stored = std::find_if(m_config.storedImages.begin(), m_config.storedImages.end(),
                                         [&](const Ch4Image& image) { return image.dataId == request.value; });
        Reply reply;
        reply.due = std::chrono::steady_clock::now() + m_faults.replyDelay;
        reply.imageId = m_faults.replyNamesOtherImage ? request.value + 1 : request.value;
        reply.status = stored != m_config.storedImages.end() && !m_faults.refuseRequests ? 1 : 0;
        if (reply.status == 1)
            reply.image = *stored;
        // Only queued here; the worker sends it once due, and the image travels inside the reply
        // so it can't overtake it.
        m_replies.push_back(reply);
        m_changed.notify_all();
        break;
    }
    }
    return true;
}

// Called without m_mutex, as a send can take long; the faults and content therefore come in as the
// worker's copies instead of being read from the members.
SendOutcome VirtualCameraChannel4::SendImage(const Ch4Image& image, const Ch4Faults& faults,
                                             const std::shared_ptr<const std::vector<uint8_t>>& content)
{
    DataObjectSpec object;
    object.dataId = image.dataId;
    object.size = image.size;
    object.seed = image.seed;
    object.content = content;
    object.blockSize = image.blockSize;
    object.detail = image.fileName;
    object.onMessageSubChannel = faults.everythingOnMessageSubChannel;
    object.abortInsideBlockAbove = faults.abortInsideBlockAbove;
    return m_sender->SendObject(object);
}

// Each round does one thing and then starts over, so m_stop and newly due replies are looked at
// between any two sends.
void VirtualCameraChannel4::RunWorker()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        const auto now = std::chrono::steady_clock::now();
        auto due = std::find_if(m_replies.begin(), m_replies.end(), [&](const Reply& reply) { return reply.due <= now; });
        if (due != m_replies.end()) {
            const Reply reply = *due;
            m_replies.erase(due);
            const uint8_t home = Home();
            lock.unlock();
            m_sender->SendRaw(EncodeImageRequestReply(reply.imageId, reply.status), home);
            lock.lock();
            // The image joins the queue only now, after its reply has gone out.
            if (reply.image)
                m_requested.push_back(*reply.image);
            continue;
        }
        std::optional<Ch4Image> next;
        bool captured = false;
        if (!m_requested.empty()) {
            next = m_requested.front();
            m_requested.pop_front();
        } else if (m_enabled && !m_captured.empty()) {
            // The image stays at the front while it is being sent, so Waiting() and any status
            // sent meanwhile still count it.
            next = m_captured.front();
            captured = true;
        }
        if (next) {
            const Ch4Faults faults = m_faults;
            const std::shared_ptr<const std::vector<uint8_t>> content = m_config.content;
            lock.unlock();
            const SendOutcome outcome = SendImage(*next, faults, content);
            lock.lock();
            if (captured) {
                // Removed by id, whatever the outcome of the send. Captures may have been added
                // while the lock was free.
                m_captured.erase(std::remove_if(m_captured.begin(), m_captured.end(),
                                                [&](const Ch4Image& image) { return image.dataId == next->dataId; }),
                                 m_captured.end());
                SendStatusLocked(lock);
            }
            // Recorded after the status, so once WaitForSent sees a captured image, the status
            // with the lower count has already been passed to the sender.
            m_sent.emplace_back(*next, outcome);
            m_changed.notify_all();
            continue;
        }
        // No predicate is needed: the loop checks everything again after a wakeup. With a reply
        // due in 50 ms the wait ends then at the latest, or sooner on a notification.
        if (m_replies.empty()) {
            m_changed.wait(lock);
        } else {
            // A copy: the list may grow while this thread waits.
            const std::chrono::steady_clock::time_point earliest =
                std::min_element(m_replies.begin(), m_replies.end(),
                                 [](const Reply& a, const Reply& b) { return a.due < b.due; })
                    ->due;
            m_changed.wait_until(lock, earliest);
        }
    }
}

bool VirtualCameraChannel4::Enabled() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_enabled;
}

uint32_t VirtualCameraChannel4::HostStorageMB() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hostStorageMB;
}

std::size_t VirtualCameraChannel4::Waiting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_captured.size();
}

std::vector<Ch4Request> VirtualCameraChannel4::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::size_t VirtualCameraChannel4::CountRequests(uint8_t type) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::size_t(std::count_if(m_requests.begin(), m_requests.end(),
                                     [type](const Ch4Request& request) { return request.type == type; }));
}

// Counts from construction on, including requests that came before the call: to wait for a second
// GetStatus, pass 2.
bool VirtualCameraChannel4::WaitForRequests(uint8_t type, std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return std::size_t(std::count_if(m_requests.begin(), m_requests.end(),
                                         [type](const Ch4Request& request) { return request.type == type; })) >= count;
    });
}

std::vector<std::pair<Ch4Image, SendOutcome>> VirtualCameraChannel4::Sent() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
}

// Captured and requested images count alike, as do sends that failed; check the outcomes in
// Sent().
bool VirtualCameraChannel4::WaitForSent(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_sent.size() >= count; });
}

// The handlers don't share ownership, so dropping the last returned pointer stops the worker and
// detaches channel 4.
std::shared_ptr<VirtualCameraChannel4> InstallChannel4(VirtualCamera& camera, Channel4Config config)
{
    return std::make_shared<VirtualCameraChannel4>(camera, std::move(config));
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
