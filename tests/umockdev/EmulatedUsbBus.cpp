// The emulated USB bus: umockdev testbed, usbdevfs handler and the camera's links.

#include "EmulatedUsbBus.h"

#include "HostBytesQueue.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

#ifdef OVREL_HAVE_UMOCKDEV

#include <umockdev.h>

#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#endif

namespace Ovrel {
namespace Vyx {
namespace Testing {

#ifdef OVREL_HAVE_UMOCKDEV

// What the host sent on one OUT endpoint and the state of the link that reads it.
struct EmulatedLinkState : HostBytesQueue {
};

namespace {

// The camera's end of one bulk pair. Writes go to the camera's IN endpoint through the bus.
class EmulatedUsbLink final : public CameraLink {
public:
    using Sender = std::function<bool(const uint8_t*, std::size_t)>;

    // The state is shared with the camera's links map, the sender is the closure made in Link.
    // ServeOut appends to the state what Read hands out; the sender leads to QueueIn.
    EmulatedUsbLink(std::shared_ptr<EmulatedLinkState> state, Sender sender)
        : m_state(std::move(state)), m_sender(std::move(sender))
    {
    }

    LinkResult Read(uint8_t* destination, std::size_t size, std::size_t& got,
                    std::chrono::milliseconds timeout) override
    {
        return m_state->Read(destination, size, got, timeout);
    }

    // Sends all of the source or nothing: written stays 0 on each failure. The link's own state is
    // asked first, so that a closed link reports its own result and not the sender's plain false.
    LinkResult Write(const uint8_t* source, std::size_t size, std::size_t& written,
                     std::chrono::milliseconds /*timeout*/) override
    {
        written = 0;
        const LinkResult state = m_state->WriteState();
        if (state != LinkResult::Ok)
            return state;
        // An empty write ends here. Passed on, it would make QueueIn add an empty packet when
        // zeroLengthPackets is set, since 0 is a multiple of the packet size, and that would end a
        // host read.
        if (size == 0)
            return LinkResult::Ok;
        // The device keeps what the camera sends; the host's URBs take it at their pace.
        if (!m_sender(source, size))
            return LinkResult::Disconnected;
        written = size;
        return LinkResult::Ok;
    }

    void Close() override { m_state->Close(); }
    bool IsOpen() const override { return m_state->IsOpen(); }

private:
    std::shared_ptr<EmulatedLinkState> m_state;
    Sender m_sender;
};

} // namespace

namespace {

// The direction bit of an endpoint address: pipe 1 is OUT 0x01 and IN 0x81. An OUT address
// therefore equals its pipe number, which ServeOut relies on.
constexpr uint8_t kEndpointIn = 0x80;
// As a scatter-gather host controller reports them: libusb then submits every transfer as one URB.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER;
// How much of an IN URB's buffer the handler mirrors. Every mirrored byte crosses umockdev's socket
// twice, and the host queues megabyte reads; an IN URB whose mirror is full completes as if it were
// full, which a byte stream cannot tell from a host controller's completion.
constexpr int kInMirrorBytes = 64 * 1024;
// Both the capacity asked for the FIFO and the size of the scratch block in UpdateFifo, so that
// one block fills an empty FIFO.
constexpr int kFifoSize = 4096;

// Four lower-case digits with leading zeros, as sysfs shows idVendor and idProduct: 0x2A gives
// "002a".
std::string Hex4(uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

// USB descriptors are little-endian: 0x0200 is stored as 00 02.
void Put16(std::vector<uint8_t>& bytes, uint16_t value)
{
    bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// Device descriptor, then the one configuration: interface 0 of vendor class with the bulk pairs.
std::vector<uint8_t> Descriptors(const EmulatedUsbCameraSpec& spec)
{
    // The first two bytes of each descriptor are its length and its type: 18 bytes, type 1 for a
    // device. The USB version 2.00 follows.
    std::vector<uint8_t> bytes = {18, 1};
    Put16(bytes, 0x0200);
    // Class 0 leaves the class to the interface; 64 is the packet size of endpoint zero.
    bytes.insert(bytes.end(), {0, 0, 0, 64});
    Put16(bytes, spec.vendorId);
    Put16(bytes, spec.productId);
    Put16(bytes, 0x0100);
    // String indices 1, 2 and 3 must match those that StringDescriptor answers; the last 1 is the
    // number of configurations.
    bytes.insert(bytes.end(), {1, 2, 3, 1});

    // The total covers the configuration (9), the interface (9) and two endpoints of 7 bytes for
    // each pipe: 3 pipes give 18 + 42 = 60. It must equal the bytes appended below, because a host
    // reads and parses the configuration by this length.
    const uint16_t total = static_cast<uint16_t>(9 + 9 + 7 * 2 * spec.pipes);
    bytes.insert(bytes.end(), {9, 2});
    Put16(bytes, total);
    // One interface, configuration value 1 (the same as bConfigurationValue in Connect), no name
    // string, bus powered, 250 units of 2 mA.
    bytes.insert(bytes.end(), {1, 1, 0, 0x80, 250});
    bytes.insert(bytes.end(), {9, 4, 0, 0, static_cast<uint8_t>(2 * spec.pipes), 0xFF, 0, 0, 0});
    for (uint8_t pipe = 1; pipe <= spec.pipes; ++pipe) {
        // OUT comes before IN, so pipe 2 yields 0x02 and then 0x82. Attribute 2 makes the endpoint
        // bulk.
        for (uint8_t address : {pipe, static_cast<uint8_t>(kEndpointIn | pipe)}) {
            bytes.insert(bytes.end(), {7, 5, address, 2});
            Put16(bytes, spec.maxPacketSize);
            bytes.push_back(0);
        }
    }
    return bytes;
}

// A string descriptor: the language list for index 0, else UTF-16LE of an ASCII text.
std::vector<uint8_t> StringDescriptor(const EmulatedUsbCameraSpec& spec, uint8_t index)
{
    // The list holds one language, 0x0409 (US English).
    if (index == 0)
        return {4, 3, 0x09, 0x04};
    const std::string* text = index == 1 ? &spec.manufacturer : index == 2 ? &spec.product
                              : index == 3 ? &spec.serialNumber : nullptr;
    // An empty result makes Control stall the request, as a device does for a string it does not
    // have.
    if (text == nullptr)
        return {};
    // The length field is one byte: 126 characters give 2 + 252 = 254, while 127 would give 256
    // and wrap to 0.
    const std::size_t length = std::min<std::size_t>(text->size(), 126); // what a descriptor can hold
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(2 + 2 * length), 3};
    for (std::size_t i = 0; i < length; ++i)
        Put16(bytes, static_cast<uint8_t>((*text)[i]));
    return bytes;
}

// One URB the host submitted, with its memory mirrored from the client.
struct Urb {
    uintptr_t client = 0;              // the URB's address in the client, as DISCARDURB names it
    // This and the two pointers below are references owned by the URB and released in its
    // destructor. Any of them can be null, since Submit may give up halfway and a URB of length 0
    // has no buffer.
    UMockdevIoctlData* urbData = nullptr;
    UMockdevIoctlData* bufferData = nullptr;
    UMockdevIoctlData* reapTarget = nullptr; // the host's pointer that the reap sets to this URB
    uint8_t endpoint = 0;
    // The bytes this URB can take. For bulk IN it can be smaller than the host's buffer, see
    // Submit.
    int length = 0;
    // Bytes moved so far; Complete reports it as actual_length.
    int filled = 0;

    // Points into the mirrored memory, so status and length written here reach the host only when
    // an ioctl is completed.
    usbdevfs_urb* Get() const { return reinterpret_cast<usbdevfs_urb*>(urbData->data); }
    uint8_t* Buffer() const { return bufferData != nullptr ? bufferData->data : nullptr; }
    ~Urb()
    {
        if (reapTarget != nullptr)
            g_object_unref(reapTarget);
        if (bufferData != nullptr)
            g_object_unref(bufferData);
        if (urbData != nullptr)
            g_object_unref(urbData);
    }
};

} // namespace

// One connection of a camera, from plug to unplug. Host ioctls arrive on umockdev's thread, camera
// data through QueueIn and test controls through EmulatedUsbBus; all meet in the queues under the
// mutex. A URB goes from Submit to pending, is served or failed, moves to reapable by Complete and
// leaves by Reap.
struct EmulatedUsbCamera {
    int id = 0;
    EmulatedUsbCameraSpec spec;
    std::string port;
    std::string syspath;
    std::string devnode;
    uint8_t address = 0;
    UMockdevIoctlBase* handler = nullptr;
    int fifo = -1;
    // Must be joined before it is reused and before the camera is destroyed, because its function
    // refers to this object.
    std::thread unplugger; // finishes an unplug that the handler began

    std::mutex mutex; // guards everything below
    std::condition_variable changed;
    bool plugged = false;
    // True at first because a new FIFO is empty. Connect calls UpdateFifo before anything is
    // reapable, which fills it.
    bool fifoWritable = true;
    // Works once: the next claim clears it and fails.
    bool unplugOnClaim = false;
    std::map<uint8_t, std::deque<std::unique_ptr<Urb>>> pending; // by endpoint address
    // In order of completion, which is the order the host reaps them in.
    std::deque<std::unique_ptr<Urb>> reapable;
    std::map<uint8_t, std::deque<std::vector<uint8_t>>> inPackets; // by pipe
    std::map<uint8_t, StallMode> stalls;                           // by pipe
    std::map<uint8_t, bool> held;                                  // by endpoint address
    // OUT bytes still accepted before the camera unplugs itself; a pipe without an entry has no
    // limit.
    std::map<uint8_t, std::size_t> outBudget;                      // by pipe
    // Also tells the current link from an old one: QueueIn compares the sender's state with the
    // entry here.
    std::map<uint8_t, std::shared_ptr<EmulatedLinkState>> links;   // by pipe, this connection's
    std::map<uint8_t, std::shared_ptr<CameraLink>> linkObjects;
    EmulatedUsbCameraStats stats;
    // Set by Connect and called after Disconnect with the mutex released, since it works on the
    // testbed and not on the queues.
    std::function<void()> finishUnplug; // removes the node, sends the uevent, removes the sysfs entry

    // --- under mutex ---

    // The node is writable (libusb's poll sees POLLOUT) exactly while a URB waits to be reaped.
    void UpdateFifo()
    {
        // The FIFO is touched only when the answer changes. Both loops end because the descriptor
        // is non-blocking: read fails once the FIFO is empty, write once it is full.
        const bool want = !reapable.empty();
        if (want == fifoWritable || fifo < 0)
            return;
        char scratch[kFifoSize];
        if (want) {
            while (read(fifo, scratch, sizeof scratch) > 0) {
            }
        } else {
            std::memset(scratch, 0, sizeof scratch);
            while (write(fifo, scratch, sizeof scratch) > 0) {
            }
        }
        fifoWritable = want;
    }

    // The one way for a URB into reapable. The status is 0 or a negative errno, and filled is
    // reported even on failure, so the host learns how much moved before a stall, discard or
    // unplug.
    void Complete(std::unique_ptr<Urb> urb, int status)
    {
        urb->Get()->status = status;
        urb->Get()->actual_length = urb->filled;
        reapable.push_back(std::move(urb));
        UpdateFifo();
        changed.notify_all();
    }

    // Created on first use from either side, so bytes that the host sends before the test asks for
    // the link are kept for it.
    std::shared_ptr<EmulatedLinkState> LinkStateOf(uint8_t pipe)
    {
        auto found = links.find(pipe);
        if (found != links.end())
            return found->second;
        std::shared_ptr<EmulatedLinkState> state = std::make_shared<EmulatedLinkState>();
        links[pipe] = state;
        return state;
    }

    // Pairs the camera's queued packets with the host's waiting IN URBs until one side runs out.
    // It must be called after each change that could let a URB move on: new data, a new URB, a
    // stall set or cleared, a hold released.
    void ServeIn(uint8_t pipe)
    {
        const uint8_t endpoint = static_cast<uint8_t>(kEndpointIn | pipe);
        std::deque<std::unique_ptr<Urb>>& queue = pending[endpoint];
        std::deque<std::vector<uint8_t>>& packets = inPackets[pipe];
        while (plugged && !queue.empty() && !held[endpoint]) {
            auto stall = stalls.find(pipe);
            if (stall != stalls.end()) {
                // Once fails a single URB and is gone. Otherwise the entry stays, and the loop
                // fails each waiting URB until ClearStall or the host's CLEAR_HALT removes it.
                if (stall->second == StallMode::Once)
                    stalls.erase(stall);
                ++stats.stalls;
                // What the URB took before the stall stays in it, as a host controller reports it.
                std::unique_ptr<Urb> urb = std::move(queue.front());
                queue.pop_front();
                Complete(std::move(urb), -EPIPE);
                continue;
            }
            Urb& urb = *queue.front();
            bool done = false;
            while (!packets.empty() && !done) {
                const std::vector<uint8_t>& packet = packets.front();
                // A packet is taken whole or stays queued, as packets on the bus are not split
                // between URBs.
                if (urb.filled + static_cast<int>(packet.size()) > urb.length)
                    break;
                std::copy(packet.begin(), packet.end(), urb.Buffer() + urb.filled);
                urb.filled += static_cast<int>(packet.size());
                // A short packet ends the transfer even if the buffer has room. With packets of
                // 512, a write of 1300 arrives as 512, 512 and 276, and the 276 completes a larger
                // URB with 1300 bytes.
                done = packet.size() < spec.maxPacketSize || urb.filled == urb.length;
                packets.pop_front();
            }
            // The URB stays at the front with its bytes and its filled count, and the next call
            // goes on from there. A URB holding 1024 bytes in two full packets waits here for more
            // data.
            if (!done)
                return;
            std::unique_ptr<Urb> finished = std::move(queue.front());
            queue.pop_front();
            Complete(std::move(finished), 0);
        }
    }

    // Returns true when the camera is to be unplugged now (a write budget ran out).
    bool ServeOut(uint8_t pipe)
    {
        // Held and pending are keyed by endpoint address; for OUT that is the pipe number itself.
        std::deque<std::unique_ptr<Urb>>& queue = pending[pipe];
        while (plugged && !queue.empty() && !held[pipe]) {
            std::unique_ptr<Urb> urb = std::move(queue.front());
            queue.pop_front();
            std::size_t take = static_cast<std::size_t>(urb->length);
            auto budget = outBudget.find(pipe);
            bool cut = false;
            if (budget != outBudget.end()) {
                // With a budget of 1000, a first URB of 600 passes whole and leaves 400. A second
                // one of 600 gives the link 400 bytes, fails with -ESHUTDOWN and reports 400. If
                // the budget ends exactly with a URB, that URB succeeds and the unplug still
                // follows.
                take = std::min(take, budget->second);
                budget->second -= take;
                cut = budget->second == 0;
                if (cut)
                    outBudget.erase(budget);
            }
            if (take > 0)
                LinkStateOf(pipe)->Append(urb->Buffer(), take);
            urb->filled = static_cast<int>(take);
            const bool whole = take == static_cast<std::size_t>(urb->length);
            Complete(std::move(urb), whole ? 0 : -ESHUTDOWN);
            // Further URBs stay in pending; the caller must call Disconnect, which fails them.
            if (cut)
                return true;
        }
        return false;
    }

    // The electrical part of an unplug: what the host's URBs and the camera's links see.
    void Disconnect()
    {
        // Makes a second call do nothing, so the bus destructor can call it for cameras already
        // unplugged.
        if (!plugged)
            return;
        plugged = false;
        // Waiting URBs fail but still have to be reaped. Those already in reapable keep their own
        // status, as Disconnect leaves that queue alone.
        for (auto& entry : pending) {
            while (!entry.second.empty()) {
                std::unique_ptr<Urb> urb = std::move(entry.second.front());
                entry.second.pop_front();
                Complete(std::move(urb), -ESHUTDOWN);
            }
        }
        inPackets.clear();
        stalls.clear();
        held.clear();
        outBudget.clear();
        for (auto& entry : links)
            entry.second->Disconnect();
        // Links that a test still holds now have a disconnected state and no entry here, so their
        // writes are refused.
        links.clear();
        linkObjects.clear();
        changed.notify_all();
    }

    // Called by a link's sender on the camera's thread, and takes the mutex itself. It fails when
    // the camera is unplugged or when the link belongs to a state that is no longer the pipe's
    // current one.
    bool QueueIn(const std::shared_ptr<EmulatedLinkState>& from, uint8_t pipe, const uint8_t* data, std::size_t size)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto current = links.find(pipe);
        if (!plugged || current == links.end() || current->second != from)
            return false;
        std::deque<std::vector<uint8_t>>& packets = inPackets[pipe];
        // Cuts the data into bus packets: 1300 bytes at a packet size of 512 become 512, 512 and
        // 276.
        for (std::size_t offset = 0; offset < size; offset += spec.maxPacketSize) {
            const std::size_t length = std::min<std::size_t>(spec.maxPacketSize, size - offset);
            packets.emplace_back(data + offset, data + offset + length);
        }
        // Without a short packet the host cannot see where the data ends: 1024 bytes become 512,
        // 512 and an empty packet, which completes the URB.
        if (spec.zeroLengthPackets && size % spec.maxPacketSize == 0)
            packets.emplace_back();
        ServeIn(pipe);
        return true;
    }

    // --- the handler, on umockdev's worker thread ---

    static gboolean OnIoctl(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* client, gpointer user)
    {
        // TRUE tells umockdev that the request has been handled. HandleIoctl keeps that promise by
        // completing each request once, unknown ones included.
        static_cast<EmulatedUsbCamera*>(user)->HandleIoctl(client);
        return TRUE;
    }

    void HandleIoctl(UMockdevIoctlClient* client)
    {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        // Set under the lock but finished after the answer, because finishUnplug must not run with
        // the mutex held.
        bool unplugNow = false;
        long result = 0;
        int error = 0;
        std::unique_ptr<Urb> reaped; // its memory stays until the reap has been answered
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++stats.ioctls;
            switch (request) {
            case USBDEVFS_SUBMITURB:
                unplugNow = Submit(arg, result, error);
                break;
            case USBDEVFS_REAPURBNDELAY:
            // Both reap requests are answered at once: with nothing to reap the host gets an error
            // instead of waiting, so the worker thread is never blocked here.
            case USBDEVFS_REAPURB:
                ++stats.reaps;
                reaped = Reap(arg, result, error);
                break;
            case USBDEVFS_DISCARDURB:
                Discard(arg, result, error);
                break;
            case USBDEVFS_GET_CAPABILITIES:
                if (!plugged) {
                    result = -1;
                    error = ENODEV;
                } else if (!WriteArg(arg, kCapabilities)) {
                    result = -1;
                    error = EFAULT;
                }
                break;
            case USBDEVFS_CLAIMINTERFACE:
                // The claim itself fails with ENODEV, as if the device had vanished between the
                // host's open and its claim.
                if (unplugOnClaim) {
                    unplugOnClaim = false;
                    unplugNow = true;
                    result = -1;
                    error = ENODEV;
                } else if (!plugged) {
                    result = -1;
                    error = ENODEV;
                } else {
                    // A balance of claims and releases; a release after an unplug fails and does
                    // not change it.
                    ++stats.claimed;
                }
                break;
            case USBDEVFS_RELEASEINTERFACE:
                if (!plugged) {
                    result = -1;
                    error = ENODEV;
                } else {
                    --stats.claimed;
                }
                break;
            case USBDEVFS_CLEAR_HALT: {
                unsigned int endpoint = 0;
                // Stalls are keyed by pipe, so the direction bit is dropped: 0x81 clears pipe 1.
                // The entry goes whatever its mode.
                if (ReadArg(arg, endpoint))
                    stalls.erase(static_cast<uint8_t>(endpoint & 0x0F));
                break;
            }
            default:
                // Recorded so that a test can see which requests the emulation does not answer.
                stats.unknownRequests.push_back(request);
                result = -1;
                error = ENOTTY;
                break;
            }
            // Before the completion below, so that by the time the host has its answer its
            // remaining URBs have already failed and can be reaped.
            if (unplugNow)
                Disconnect();
            // Completing copies the mirrored memory (URBs included) back to the host: under the lock,
            // so that a camera thread completing a URB does not write it meanwhile.
            umockdev_ioctl_client_complete(client, result, error);
        }
        if (unplugNow)
            StartFinishUnplug();
    }

    void StartFinishUnplug()
    {
        // The testbed's side of the unplug runs off the worker thread, which must keep answering.
        if (unplugger.joinable())
            unplugger.join();
        // Assigning to a std::thread that is still joinable terminates the process, hence the join
        // above.
        unplugger = std::thread(finishUnplug);
    }

    // The ioctl's argument is a pointer in the client. Resolving it at offset 0 fetches the memory
    // it points to; false means that this failed. The reference is released after the copy.
    template <class T>
    static bool ReadArg(UMockdevIoctlData* arg, T& value)
    {
        GError* error = nullptr;
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof value, &error);
        if (data == nullptr) {
            g_clear_error(&error);
            return false;
        }
        std::memcpy(&value, data->data, sizeof value);
        g_object_unref(data);
        return true;
    }

    // Changes only the mirror of the client's memory; the host sees the value once HandleIoctl
    // completes the ioctl.
    template <class T>
    static bool WriteArg(UMockdevIoctlData* arg, T value)
    {
        GError* error = nullptr;
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof value, &error);
        if (data == nullptr) {
            g_clear_error(&error);
            return false;
        }
        std::memcpy(data->data, &value, sizeof value);
        g_object_unref(data);
        return true;
    }

    // Returns true only when this URB used up a write budget and the camera must be unplugged. An
    // error code here means the URB was not accepted; a failed transfer is a success here and
    // shows in the reaped status.
    bool Submit(UMockdevIoctlData* arg, long& result, int& error)
    {
        if (!plugged) {
            result = -1;
            error = ENODEV;
            return false;
        }
        GError* gerror = nullptr;
        std::unique_ptr<Urb> urb(new Urb);
        urb->urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &gerror);
        if (urb->urbData == nullptr) {
            g_clear_error(&gerror);
            result = -1;
            error = EFAULT;
            return false;
        }
        // Kept because Discard gets nothing but this address to name the URB.
        urb->client = static_cast<uintptr_t>(urb->urbData->client_addr);
        usbdevfs_urb* raw = urb->Get();
        urb->endpoint = raw->endpoint;
        urb->length = raw->buffer_length;
        if (urb->length < 0 || (raw->type != USBDEVFS_URB_TYPE_BULK && raw->type != USBDEVFS_URB_TYPE_CONTROL)) {
            result = -1;
            error = EINVAL;
            return false;
        }
        // Rounded down to whole packets so that full packets fill the URB exactly: 65536 at a
        // packet size of 512 or 1024, but 65000 at 1000. A read of 1 MiB thus completes after
        // 65536 bytes.
        if ((urb->endpoint & kEndpointIn) != 0 && raw->type == USBDEVFS_URB_TYPE_BULK)
            urb->length = std::min(urb->length, kInMirrorBytes - kInMirrorBytes % spec.maxPacketSize);
        if (urb->length > 0) {
            urb->bufferData = umockdev_ioctl_data_resolve(urb->urbData, offsetof(usbdevfs_urb, buffer),
                                                          static_cast<gsize>(urb->length), &gerror);
            if (urb->bufferData == nullptr) {
                g_clear_error(&gerror);
                result = -1;
                error = EFAULT;
                return false;
            }
        }
        // Counts URBs whose memory could be mirrored: control transfers too, and bulk ones that
        // are then refused for a wrong endpoint.
        ++stats.submitted;
        if (raw->type == USBDEVFS_URB_TYPE_CONTROL) {
            Control(std::move(urb));
            return false;
        }
        // Endpoint zero takes control transfers only, and bulk pipes are numbered from 1.
        const uint8_t pipe = urb->endpoint & 0x0F;
        if (pipe == 0 || pipe > spec.pipes) {
            result = -1;
            error = ENOENT;
            return false;
        }
        // Copied because the URB is moved into the queue on the next line.
        const uint8_t endpoint = urb->endpoint;
        pending[endpoint].push_back(std::move(urb));
        // The mutex is still held, so a waiter in WaitPending looks only after the serving below
        // and counts what is left in the queue.
        changed.notify_all();
        if (endpoint & kEndpointIn) {
            ServeIn(pipe);
            return false;
        }
        return ServeOut(pipe);
    }

    // Control transfers answer the string descriptors; anything else stalls.
    void Control(std::unique_ptr<Urb> urb)
    {
        uint8_t* buffer = urb->Buffer();
        // A control buffer begins with the 8 setup bytes; a shorter one holds no request.
        if (urb->length < 8) {
            Complete(std::move(urb), -EPIPE);
            return;
        }
        const uint8_t requestType = buffer[0];
        const uint8_t request = buffer[1];
        // Setup fields are little-endian. For a string request the high byte of value is the type
        // and the low byte the index: 0x0302 asks for string 2, the product.
        const uint16_t value = static_cast<uint16_t>(buffer[2] | (buffer[3] << 8));
        const uint16_t length = static_cast<uint16_t>(buffer[6] | (buffer[7] << 8));
        std::vector<uint8_t> answer;
        // 0x80 is a standard request from device to host, 6 is GET_DESCRIPTOR and type 3 a string.
        if (requestType == 0x80 && request == 6 && (value >> 8) == 3)
            answer = StringDescriptor(spec, static_cast<uint8_t>(value & 0xFF));
        if (answer.empty()) {
            Complete(std::move(urb), -EPIPE);
            return;
        }
        // Limited by the answer, by the length the host asks for and by the room behind the setup
        // bytes. For an answer of 12 bytes, a request for 255 gets 12 and a request for 4 gets 4.
        const std::size_t n = std::min<std::size_t>({answer.size(), length, static_cast<std::size_t>(urb->length - 8)});
        std::copy_n(answer.begin(), n, buffer + 8);
        // The setup bytes are not counted: actual_length covers the data stage alone.
        urb->filled = static_cast<int>(n);
        Complete(std::move(urb), 0);
    }

    std::unique_ptr<Urb> Reap(UMockdevIoctlData* arg, long& result, int& error)
    {
        // After an unplug the host can still reap all completed URBs; ENODEV comes only when none
        // is left.
        if (reapable.empty()) {
            result = -1;
            error = plugged ? EAGAIN : ENODEV;
            return nullptr;
        }
        GError* gerror = nullptr;
        UMockdevIoctlData* target = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &gerror);
        if (target == nullptr) {
            g_clear_error(&gerror);
            result = -1;
            error = EFAULT;
            return nullptr;
        }
        std::unique_ptr<Urb> urb = std::move(reapable.front());
        reapable.pop_front();
        // The host's pointer receives the client address of its own URB structure.
        umockdev_ioctl_data_set_ptr(target, 0, urb->urbData);
        // The URB takes over the reference, and HandleIoctl keeps the URB until the ioctl is
        // completed.
        urb->reapTarget = target;
        // Reaping the last URB fills the FIFO again, so the host's poll stops reporting it.
        UpdateFifo();
        return urb;
    }

    void Discard(UMockdevIoctlData* arg, long& result, int& error)
    {
        uintptr_t client = 0;
        // Here the argument's value is itself the URB's address. It is only compared, so it is not
        // resolved.
        std::memcpy(&client, arg->data, std::min<std::size_t>(sizeof client, static_cast<std::size_t>(arg->data_len)));
        for (auto& entry : pending) {
            for (auto it = entry.second.begin(); it != entry.second.end(); ++it) {
                if ((*it)->client != client)
                    continue;
                // Moved out before the erase, which would otherwise destroy it. The erase
                // invalidates the iterator, so the function has to return from here.
                std::unique_ptr<Urb> urb = std::move(*it);
                entry.second.erase(it);
                ++stats.discarded;
                // A discarded URB is still reaped, with -ENOENT and the bytes it had taken.
                Complete(std::move(urb), -ENOENT);
                return;
            }
        }
        // The URB is not waiting, for instance because it has completed already; the host then
        // finds it by reaping.
        result = -1;
        error = EINVAL;
    }
};

struct EmulatedUsbBus::Testbed {
    UMockdevTestbed* bed = nullptr;
    // The prefix that turns a node name such as camera.devnode into the real path on disk.
    std::string root;
};

const char* EmulatedUsbBus::UnavailableReason()
{
    // Loaded already means preloaded; the probe loads nothing itself.
    void* preload = dlopen("libumockdev-preload.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (preload == nullptr)
        return "the process does not run under umockdev's preload (libumockdev-preload.so.0 not installed?)";
    // Gives back only the reference that the probe took; the preload itself stays loaded.
    dlclose(preload);
    return nullptr;
}

EmulatedUsbBus::EmulatedUsbBus() : m_testbed(new Testbed)
{
    m_testbed->bed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(m_testbed->bed);
    m_testbed->root = root;
    g_free(root);
    // libusb looks for usbfs at start-up: the bus directory exists before any camera.
    const std::string bus = m_testbed->root + "/dev/bus/usb/001";
    g_mkdir_with_parents(bus.c_str(), 0755);
}

EmulatedUsbBus::~EmulatedUsbBus()
{
    // Collected under the lock and taken down without it. Retired connections are included, as
    // their handlers and FIFOs are still open.
    std::vector<std::shared_ptr<EmulatedUsbCamera>> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_cameras)
            connections.push_back(entry.second);
        m_cameras.clear();
        connections.insert(connections.end(), m_retired.begin(), m_retired.end());
        m_retired.clear();
    }
    for (const std::shared_ptr<EmulatedUsbCamera>& connection : connections) {
        EmulatedUsbCamera& camera = *connection;
        // An unplug still in progress uses both the camera and the testbed, so it has to end
        // before either goes.
        if (camera.unplugger.joinable())
            camera.unplugger.join();
        {
            std::lock_guard<std::mutex> lock(camera.mutex);
            camera.Disconnect();
        }
        GError* error = nullptr;
        if (!umockdev_testbed_detach_ioctl(m_testbed->bed, camera.devnode.c_str(), &error))
            g_clear_error(&error);
        // The handler holds a plain pointer to the camera, so the signal is cut before the camera
        // can be freed.
        g_signal_handlers_disconnect_by_data(camera.handler, &camera);
        g_object_unref(camera.handler);
        close(camera.fifo);
    }
    g_object_unref(m_testbed->bed);
}

// Gives the current connection of an id, or null for an unknown id. The shared pointer keeps it
// alive for the caller even if a Replug replaces it meanwhile.
std::shared_ptr<EmulatedUsbCamera> EmulatedUsbBus::CameraOf(int camera)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_cameras.find(camera);
    return found != m_cameras.end() ? found->second : nullptr;
}

// The id stays with the camera through each Replug, while the device address changes with every
// connection.
int EmulatedUsbBus::Plug(const EmulatedUsbCameraSpec& spec)
{
    int id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        id = m_nextId++;
    }
    Connect(id, spec);
    return id;
}

void EmulatedUsbBus::Connect(int id, const EmulatedUsbCameraSpec& spec)
{
    // Every connection has its own state and handler: a host handle still open on an earlier one
    // keeps talking to that one (and gets ENODEV), never to the camera plugged in since.
    std::shared_ptr<EmulatedUsbCamera> connection = std::make_shared<EmulatedUsbCamera>();
    EmulatedUsbCamera& camera = *connection;
    camera.id = id;
    camera.spec = spec;
    camera.port = "1-" + std::to_string(id);
    // Holds a plain reference, because a shared pointer stored inside the camera would keep the
    // camera alive for good. The camera outlives the function since m_cameras or m_retired owns it
    // until the bus is destroyed.
    camera.finishUnplug = [this, &camera]() {
        // The node goes, then the "remove" uevent (while the sysfs entry still describes the device),
        // then the sysfs entry.
        unlink((m_testbed->root + camera.devnode).c_str());
        umockdev_testbed_uevent(m_testbed->bed, camera.syspath.c_str(), "remove");
        umockdev_testbed_remove_device(m_testbed->bed, camera.syspath.c_str());
    };
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A new address means a new node, so an earlier connection's node is not reused.
        camera.address = m_nextAddress++;
    }
    char node[64];
    // Three digits each, as usbfs names them: bus 1 and address 5 give /dev/bus/usb/001/005.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", unsigned(BusNumber()), unsigned(camera.address));
    camera.devnode = node;

    // The node: a FIFO whose writability the handler sets (see UpdateFifo).
    const std::string path = m_testbed->root + camera.devnode;
    unlink(path.c_str());
    mkfifo(path.c_str(), 0666);
    // Opened for reading and writing, so the open does not wait for a peer and UpdateFifo can both
    // fill and drain it. O_NONBLOCK is what ends its loops.
    camera.fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    fcntl(camera.fifo, F_SETPIPE_SZ, kFifoSize);
    {
        std::lock_guard<std::mutex> lock(camera.mutex);
        // Fills the FIFO before the device is announced; otherwise a host's first poll would
        // report a URB to reap.
        camera.UpdateFifo();
        camera.plugged = true;
    }

    camera.handler = umockdev_ioctl_base_new();
    g_signal_connect(camera.handler, "handle-ioctl", G_CALLBACK(&EmulatedUsbCamera::OnIoctl), &camera);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(m_testbed->bed, camera.devnode.c_str(), camera.handler, &error)) {
        std::fprintf(stderr, "umockdev_testbed_attach_ioctl %s: %s\n", camera.devnode.c_str(), error->message);
        g_clear_error(&error);
    }

    const std::string busnum = std::to_string(BusNumber());
    const std::string devnum = std::to_string(camera.address);
    char busText[8];
    char devText[8];
    std::snprintf(busText, sizeof busText, "%03u", unsigned(BusNumber()));
    std::snprintf(devText, sizeof devText, "%03u", unsigned(camera.address));
    const std::string vendor = Hex4(spec.vendorId);
    const std::string product = Hex4(spec.productId);
    // The 100 is the device release 0x0100 of the descriptors, in hex.
    const std::string productKey = vendor + "/" + product + "/100";
    // Name and value alternate up to the closing null. The pointers refer to the strings above,
    // which therefore have to live until the device is added.
    const gchar* attributes[] = {"busnum", busnum.c_str(), "devnum", devnum.c_str(),
                                 "idVendor", vendor.c_str(), "idProduct", product.c_str(),
                                 "manufacturer", spec.manufacturer.c_str(), "product", spec.product.c_str(),
                                 "serial", spec.serialNumber.c_str(), "speed", "480",
                                 "bConfigurationValue", "1", "bNumConfigurations", "1", nullptr};
    const gchar* properties[] = {"DEVTYPE", "usb_device", "DEVNAME", camera.devnode.c_str(),
                                 "BUSNUM", busText, "DEVNUM", devText, "PRODUCT", productKey.c_str(), nullptr};
    gchar* syspath = umockdev_testbed_add_devicev(m_testbed->bed, "usb", camera.port.c_str(), nullptr,
                                                  const_cast<gchar**>(attributes), const_cast<gchar**>(properties));
    camera.syspath = syspath;
    g_free(syspath);
    // Set as binary data with a length, because descriptors contain zero bytes that would end a
    // text attribute.
    std::vector<uint8_t> descriptors = Descriptors(spec);
    umockdev_testbed_set_attribute_binary(m_testbed->bed, camera.syspath.c_str(), "descriptors", descriptors.data(),
                                          static_cast<gint>(descriptors.size()));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::shared_ptr<EmulatedUsbCamera>& current = m_cameras[id];
        // The earlier connection is kept, not freed: its handler still points to it and a host may
        // have its node open.
        if (current)
            m_retired.push_back(current);
        current = connection;
    }
    // The "add" that the testbed sent came before the descriptors existed; this one finds them.
    umockdev_testbed_uevent(m_testbed->bed, camera.syspath.c_str(), "add");
}

void EmulatedUsbBus::Unplug(int id)
{
    std::shared_ptr<EmulatedUsbCamera> camera = CameraOf(id);
    if (!camera)
        return;
    // Waits for an unplug that the handler began, so that the device is gone from the testbed when
    // this returns.
    if (camera->unplugger.joinable())
        camera->unplugger.join();
    bool wasPlugged = false;
    {
        std::lock_guard<std::mutex> lock(camera->mutex);
        // Exactly one caller sees the change from plugged to unplugged, so the node and the sysfs
        // entry are removed once.
        wasPlugged = camera->plugged;
        camera->Disconnect();
    }
    if (wasPlugged)
        camera->finishUnplug();
}

void EmulatedUsbBus::Replug(int id)
{
    std::shared_ptr<EmulatedUsbCamera> camera = CameraOf(id);
    if (!camera)
        return;
    Unplug(id);
    if (camera->unplugger.joinable())
        camera->unplugger.join();
    // The id and the spec carry over. Statistics, stalls, holds, budgets and links start anew, so
    // a test has to ask Link again.
    Connect(id, camera->spec);
}

uint8_t EmulatedUsbBus::DeviceAddress(int id)
{
    std::shared_ptr<EmulatedUsbCamera> camera = CameraOf(id);
    // Read without the camera's mutex: Connect sets the address before it publishes the connection
    // and does not change it later.
    return camera ? camera->address : 0;
}

bool EmulatedUsbBus::IsPlugged(int id)
{
    std::shared_ptr<EmulatedUsbCamera> camera = CameraOf(id);
    if (!camera)
        return false;
    std::lock_guard<std::mutex> lock(camera->mutex);
    return camera->plugged;
}

std::shared_ptr<CameraLink> EmulatedUsbBus::Link(int id, uint8_t pipe)
{
    std::shared_ptr<EmulatedUsbCamera> camera = CameraOf(id);
    if (!camera)
        return nullptr;
    std::lock_guard<std::mutex> lock(camera->mutex);
    // A pipe has one link object per connection; repeated calls return the same one until
    // Disconnect drops it.
    auto found = camera->linkObjects.find(pipe);
    if (found != camera->linkObjects.end())
        return found->second;
    std::shared_ptr<EmulatedLinkState> state = camera->LinkStateOf(pipe);
    // After an unplug the caller gets a link that reports the disconnection, not null.
    if (!camera->plugged)
        state->Disconnect();
    // The camera owns the link and the link owns the sender, so a shared pointer in the sender
    // would form a cycle and neither would be freed.
    std::weak_ptr<EmulatedUsbCamera> weak = camera;
    std::shared_ptr<CameraLink> link = std::make_shared<EmulatedUsbLink>(
        state, [weak, state, pipe](const uint8_t* data, std::size_t size) {
            // Once the camera is gone the sender returns false, which Write turns into
            // Disconnected.
            std::shared_ptr<EmulatedUsbCamera> owner = weak.lock();
            return owner && owner->QueueIn(state, pipe, data, size);
        });
    camera->linkObjects[pipe] = link;
    return link;
}

void EmulatedUsbBus::StallIn(int id, uint8_t pipe, StallMode mode)
{
    std::shared_ptr<EmulatedUsbCamera> camera = CameraOf(id);
    std::lock_guard<std::mutex> lock(camera->mutex);
    camera->stalls[pipe] = mode;
    // A URB already waiting fails at once; with none waiting, the stall stays for the next one.
    camera->ServeIn(pipe);
}

void EmulatedUsbBus::ClearStall(int id, uint8_t pipe)
{
    std::shared_ptr<EmulatedUsbCamera> camera = CameraOf(id);
    std::lock_guard<std::mutex> lock(camera->mutex);
    camera->stalls.erase(pipe);
    camera->ServeIn(pipe);
}

// A held endpoint lets the host's URBs pile up in pending; releasing it serves them in order.
// Tests combine this with WaitPending.
void EmulatedUsbBus::Hold(int id, uint8_t endpoint, bool held)
{
    std::shared_ptr<EmulatedUsbCamera> camera = CameraOf(id);
    bool unplugNow = false;
    {
        std::lock_guard<std::mutex> lock(camera->mutex);
        camera->held[endpoint] = held;
        if (!held) {
            if (endpoint & kEndpointIn)
                camera->ServeIn(endpoint & 0x0F);
            else
                unplugNow = camera->ServeOut(endpoint);
        }
        if (unplugNow)
            camera->Disconnect();
    }
    // Runs on the calling thread, so the device is removed on return. The handler needs a thread
    // of its own for this.
    if (unplugNow)
        camera->finishUnplug();
}

void EmulatedUsbBus::QueueZeroLengthIn(int id, uint8_t pipe, int count)
{
    std::shared_ptr<EmulatedUsbCamera> camera = CameraOf(id);
    std::lock_guard<std::mutex> lock(camera->mutex);
    // The empty packets go ahead of data still queued, but after what a URB has already taken.
    // Each ends one URB: with two fresh URBs waiting, a count of 2 completes both with 0 bytes.
    for (int i = 0; i < count; ++i)
        camera->inPackets[pipe].emplace_front();
    camera->ServeIn(pipe);
}

void EmulatedUsbBus::UnplugAfterWriteBytes(int id, uint8_t pipe, std::size_t count)
{
    std::shared_ptr<EmulatedUsbCamera> camera = CameraOf(id);
    std::lock_guard<std::mutex> lock(camera->mutex);
    // Counts from the next URB served. A count of 0 makes that URB fail with nothing taken.
    camera->outBudget[pipe] = count;
}

void EmulatedUsbBus::UnplugOnClaim(int id)
{
    std::shared_ptr<EmulatedUsbCamera> camera = CameraOf(id);
    std::lock_guard<std::mutex> lock(camera->mutex);
    camera->unplugOnClaim = true;
}

EmulatedUsbCameraStats EmulatedUsbBus::Stats(int id)
{
    std::shared_ptr<EmulatedUsbCamera> camera = CameraOf(id);
    EmulatedUsbCameraStats stats;
    int fifo = -1;
    std::string node;
    {
        std::lock_guard<std::mutex> lock(camera->mutex);
        // A copy: the open handles counted below are added to it and not to the camera's own
        // statistics.
        stats = camera->stats;
        fifo = camera->fifo;
        node = m_testbed->root + camera->devnode;
    }
    // The host's handles are its descriptors of the node (umockdev redirects the open there).
    DIR* directory = opendir("/proc/self/fd");
    if (directory != nullptr) {
        while (dirent* entry = readdir(directory)) {
            const int fd = std::atoi(entry->d_name);
            // Leaves out "." and "..", the camera's own end of the FIFO and the descriptor of this
            // directory scan.
            if (entry->d_name[0] == '.' || fd == fifo || fd == dirfd(directory))
                continue;
            char target[512];
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            // readlink adds no terminating zero, so the comparison gets the length.
            const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            if (length > 0 && node.compare(0, std::string::npos, target, static_cast<std::size_t>(length)) == 0)
                ++stats.openHandles;
        }
        closedir(directory);
    }
    return stats;
}

bool EmulatedUsbBus::WaitPending(int id, uint8_t endpoint, std::size_t count, std::chrono::milliseconds timeout)
{
    std::shared_ptr<EmulatedUsbCamera> camera = CameraOf(id);
    std::unique_lock<std::mutex> lock(camera->mutex);
    // Returns the condition's final value, so false means a timeout. An OUT URB remains in pending
    // only while its endpoint is held, and an IN URB also while it waits for data.
    return camera->changed.wait_for(lock, timeout, [&] { return camera->pending[endpoint].size() >= count; });
}

#else // OVREL_HAVE_UMOCKDEV

// Without umockdev the bus is never constructed: every test skips on UnavailableReason.
struct EmulatedUsbCamera {};
struct EmulatedUsbBus::Testbed {};

const char* EmulatedUsbBus::UnavailableReason()
{
    // Any text means that the bus cannot be used; the umockdev build returns null when it can.
    return "umockdev (libumockdev-dev) was not found when the tests were built";
}

// The members below only let the tests link in a build without umockdev; they return zero, false,
// null or empty values and wait for nothing.
EmulatedUsbBus::EmulatedUsbBus() = default;
EmulatedUsbBus::~EmulatedUsbBus() = default;
int EmulatedUsbBus::Plug(const EmulatedUsbCameraSpec&) { return 0; }
void EmulatedUsbBus::Unplug(int) {}
void EmulatedUsbBus::Replug(int) {}
uint8_t EmulatedUsbBus::DeviceAddress(int) { return 0; }
bool EmulatedUsbBus::IsPlugged(int) { return false; }
std::shared_ptr<CameraLink> EmulatedUsbBus::Link(int, uint8_t) { return nullptr; }
void EmulatedUsbBus::StallIn(int, uint8_t, StallMode) {}
void EmulatedUsbBus::ClearStall(int, uint8_t) {}
void EmulatedUsbBus::Hold(int, uint8_t, bool) {}
void EmulatedUsbBus::QueueZeroLengthIn(int, uint8_t, int) {}
void EmulatedUsbBus::UnplugAfterWriteBytes(int, uint8_t, std::size_t) {}
void EmulatedUsbBus::UnplugOnClaim(int) {}
EmulatedUsbCameraStats EmulatedUsbBus::Stats(int) { return {}; }
bool EmulatedUsbBus::WaitPending(int, uint8_t, std::size_t, std::chrono::milliseconds) { return false; }

#endif // OVREL_HAVE_UMOCKDEV

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
