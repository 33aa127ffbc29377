// FakeUsb.cpp: a libusb-1.0 stand-in that the USB tests load through OVREL_LIBUSB_FILE instead of the real library.
// It simulates cameras on a bus and keeps to the documented behaviour of contexts, devices, handles, bulk transfers and hotplug.
//
// One process-wide mutex guards the whole simulation; callbacks into the host (transfer completions,
// hotplug callbacks) and into the camera's handler always run with it released. Objects handed to the
// host are registered, so that use of a dead object is reported as misuse instead of corrupting memory.
// The state is never destroyed: threads of the host may still call in during static destruction.

#pragma GCC visibility push(default)
#include <libusb.h>

#include "FakeUsbControl.h"
#pragma GCC visibility pop

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fakeusb {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;

// Session and Transfer keep raw pointers to these types. The pointers stay valid because
// State::cameras only grows: fakeusb_reset marks a camera as removed instead of erasing it, and a
// camera's endpoint vector keeps its size.
struct Camera;
struct Endpoint;

// One stay of a camera on the bus, from plug to unplug. libusb_device objects of every context point to
// it; after the unplug it stays detached for good.
struct Session {
    Camera* camera = nullptr;
    uint8_t bus = 1;
    uint8_t address = 0;
    uint8_t port = 0;
    // Cleared by Detach and not set again. Old devices and handles learn of the unplug from it,
    // because they still share this session while the camera may already have a new one.
    bool attached = true;
    int configuration = 1; // 0: unconfigured
    // Set by a claim, or by the first accepted submission when nobody owns the interface; cleared
    // by a release or a close. An unplug need not clear it, since the next plug starts with a
    // fresh Session.
    libusb_device_handle* interfaceOwner = nullptr; // the handle (file) that holds interface 0
    // Built once at plug time, so it can still be answered after the camera has gone.
    libusb_device_descriptor descriptor{};
};

// Submission takes a transfer from Idle to Queued, CompleteTransfer to Completed, and
// DeliverTransfer back to Idle before the host's callback runs, so the callback may submit it
// again. ForgetTransfers goes straight back to Idle. Only Queued transfers stand in an endpoint's
// queue.
enum class Phase {
    Idle,      // not submitted, or its completion has been delivered
    Queued,    // submitted, the device has not finished it
    Completed  // finished, waiting for event handling to call it back
};

// The simulation's side of one libusb_transfer, made by libusb_alloc_transfer and reused for each
// submission. Endpoint queues point at it, so it lives behind a unique_ptr and does not move when
// the registry rehashes.
struct Transfer {
    libusb_transfer* record = nullptr;
    Phase phase = Phase::Idle;
    uint64_t serial = 0; // tells a completion event of this submission from a stale one
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    Camera* camera = nullptr;
    Endpoint* endpoint = nullptr;
    // The stay on the bus this submission belongs to. The camera may be plugged in again before
    // the completion is delivered, so a cancel looks here, not at the camera, to see whether the
    // device has gone.
    std::shared_ptr<Session> session;
    // What the submission asked for, read once at submission as the kernel does.
    unsigned char* buffer = nullptr;
    int length = 0;
    uint8_t flags = 0;
    int outcome = FAKEUSB_OUTCOME_FULL;
    // Its meaning depends on the outcome: the most bytes taken for FAKEUSB_OUTCOME_SHORT, the
    // final libusb_transfer_status for FAKEUSB_OUTCOME_STATUS, and unused for the others.
    int value = 0;
    // Bytes moved so far. An IN transfer can keep a partial count while it waits for more packets,
    // and that count is reported even if it then times out or is cancelled.
    int received = 0;
    // Copied into the host's record only at delivery, so a cancel that arrives between completion
    // and delivery can still change it.
    libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
    // Makes a second cancel of the same submission answer LIBUSB_ERROR_NOT_FOUND.
    bool cancelling = false;
    bool freeWhenDone = false; // freed by the host while in flight (misuse tolerated)
    bool hasDeadline = false;
    Clock::time_point deadline;
};

// Pump matches waiting transfers with the data and switches kept here, so whatever changes one of
// them has to run Pump afterwards or transfers that could finish stay queued. An unplug empties
// `packets` and `queue`, while `script` and `halted` carry over to the next plug.
struct Endpoint {
    FakeUsbEndpoint config{};
    std::deque<std::vector<uint8_t>> packets; // IN: sent by the device, not yet taken by a transfer
    std::deque<Transfer*> queue;              // submitted transfers in order
    std::deque<std::pair<int, int>> script;   // outcomes for the next submissions
    std::vector<uint8_t> outStream;           // OUT: received while the camera has no handler
    long long submitted = 0;
    int lastLength = 0;
    bool halted = false; // every transfer stalls until the switch is cleared

    bool IsIn() const { return (config.address & LIBUSB_ENDPOINT_IN) != 0; }
    // The fallback keeps the size above zero: Pump takes a remainder by it and fakeusb_queue_in
    // steps through its data by it.
    size_t PacketSize() const { return config.max_packet_size != 0 ? config.max_packet_size : 512; }
};

// One message for the camera's handler: an event, or the data of an OUT transfer. Empty data with
// isEvent false stands for a transfer or packet of no bytes.
struct Item {
    bool isEvent = false;
    int event = 0;
    uint8_t endpoint = 0;
    std::vector<uint8_t> data;
};

// A simulated camera, which outlives its stays on the bus. Endpoint settings, strings, faults and
// the handler belong to it and survive a replug; the address and the interface owner belong to the
// Session.
struct Camera {
    int id = 0;
    bool removed = false;
    FakeUsbCamera config{};
    // Zero where the camera was created without that string. fakeusb_set_string changes the texts
    // but not these indexes.
    uint8_t stringIndexes[3] = {}; // iManufacturer, iProduct, iSerialNumber
    std::map<int, std::string> strings;
    std::vector<Endpoint> endpoints; // fixed after creation: transfers point into it
    std::shared_ptr<Session> session; // null while unplugged
    bool pluggedBefore = false;
    // One switch per call. Zero is off, a negative value is the error that call answers until the
    // switch is cleared, and FAKEUSB_FAULT_UNPLUG unplugs the camera once and then clears itself.
    int faults[FAKEUSB_CALL_COUNT] = {};
    // Device side.
    bool hasHandler = false;
    FakeUsbHandler handler{};
    std::deque<Item> inbox;
    std::thread worker;
    // Lets ClearHandler and fakeusb_set_handler notice that the handler itself is calling them;
    // waiting for the worker there would never end.
    std::thread::id workerId;
    // A worker runs as long as this equals the number it was started with. Raising it stops that
    // worker without disturbing a later one that uses the same inbox.
    uint64_t workerGeneration = 0;
    // True while the worker is inside a handler call with the mutex released; fakeusb_set_handler
    // waits for it to drop.
    bool inHandler = false;
    std::condition_variable workerWake;

    Endpoint* FindEndpoint(uint8_t address)
    {
        for (Endpoint& endpoint : endpoints)
            if (endpoint.config.address == address)
                return &endpoint;
        return nullptr;
    }
};

// A registered callback with its filters. The ids are kept as int so that
// LIBUSB_HOTPLUG_MATCH_ANY, which is negative, cannot be mistaken for a real 16-bit id.
struct Hotplug {
    libusb_hotplug_callback_handle handle = 0;
    int events = 0;
    int vendor = LIBUSB_HOTPLUG_MATCH_ANY;
    int product = LIBUSB_HOTPLUG_MATCH_ANY;
    int deviceClass = LIBUSB_HOTPLUG_MATCH_ANY;
    libusb_hotplug_callback_fn fn = nullptr;
    void* user = nullptr;
};

// A message waiting for event handling. A transfer is named by record and serial and looked up
// again at delivery, because it may have been freed or submitted anew in between. A device is
// instead kept alive by a reference.
struct Event {
    bool isHotplug = false;
    libusb_transfer* transfer = nullptr;
    uint64_t serial = 0;
    libusb_device* device = nullptr; // holds a reference until delivered
    libusb_hotplug_event hotplugEvent = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
};

// A configuration descriptor with everything it points to in one allocation. The inner pointers
// refer to members of the same block, so it must not be copied or moved once BuildConfig has
// linked it.
struct ConfigBlock {
    libusb_config_descriptor config{};
    libusb_interface interface{};
    libusb_interface_descriptor setting{};
    std::vector<libusb_endpoint_descriptor> endpoints;
};

} // namespace fakeusb

struct libusb_context {
    std::condition_variable wake; // events posted, a deadline moved, or an event-handling round ended
    std::deque<fakeusb::Event> events;
    std::vector<libusb_device*> devices; // attached devices, one reference each
    std::vector<fakeusb::Hotplug> hotplugs;
    // True for the whole of a round, including the times the mutex is released for callbacks, so
    // one thread at a time delivers events of this context.
    bool handling = false;
    // Counts finished rounds. A waiting thread compares it with the value it saw, since `handling`
    // could drop and rise again before that thread wakes.
    uint64_t rounds = 0;
    // Calls of libusb_init with a null pointer that libusb_exit has not yet matched. Used for the
    // default context only.
    int defaultReferences = 0;
};

struct libusb_device {
    libusb_context* context = nullptr; // null once the context has exited
    std::shared_ptr<fakeusb::Session> session;
    // Held by the context's list, by pending hotplug messages, by device lists given out, by open
    // handles and by the host's own libusb_ref_device calls. UnrefDevice deletes the device when
    // the last one goes.
    int references = 0;
};

struct libusb_device_handle {
    libusb_device* device = nullptr;
    // Stays false when the handle owns the interface merely because it submitted a transfer. Such
    // ownership cannot be released with libusb_release_interface; it ends when the handle is
    // closed.
    bool claimed = false; // interface 0 claimed through libusb_claim_interface
};

namespace fakeusb {

// The registries hold the objects given to the host. A pointer from the host is looked up here
// before it is followed, which is how a dead one is recognised without reading its memory.
struct State {
    std::mutex mutex;
    // Shared by unrelated waiters, so it is signalled with notify_all and each wait checks its own
    // condition.
    std::condition_variable changed; // anything a control-API waiter may be waiting for
    std::set<libusb_context*> contexts;
    libusb_context* defaultContext = nullptr;
    std::set<libusb_device*> devices;
    std::set<libusb_device_handle*> handles;
    std::unordered_map<libusb_transfer*, std::unique_ptr<Transfer>> transfers;
    std::unordered_map<const libusb_config_descriptor*, std::unique_ptr<ConfigBlock>> configs;
    std::set<libusb_device**> lists;
    // A camera's id is its position here plus one. Entries stay in place for good, because old
    // sessions, handles and workers still point at their cameras.
    std::vector<std::unique_ptr<Camera>> cameras;
    // For calls made on a device these are defaults that a camera's own switch overrides; for the
    // calls before FAKEUSB_CALL_OPEN they are the only switches.
    int globalFaults[FAKEUSB_CALL_COUNT] = {};
    bool cancelFailsWhenUnplugged = false;
    bool misuseAborts = true;
    int misuses = 0;
    std::string lastMisuse;
    // Counts across contexts, so a handle is not reused by another context.
    libusb_hotplug_callback_handle nextHotplugHandle = 1;
    void (*hotplugGate)(void*) = nullptr;
    void* hotplugGateUser = nullptr;
    uint64_t nextSerial = 1;
    // The last address given on each bus. It outlives unplugs and fakeusb_reset, so numbering goes
    // on from there.
    std::map<int, int> lastAddress; // per bus
};

// The local static is initialised once even if several threads arrive first together. The
// functions below reach the state through this call and then take its mutex.
State& GetState()
{
    static State* state = new State();
    return *state;
}

// Records a wrong use by the host and, unless that is switched off, aborts the process at the
// spot. Tests may switch it off, so this can return: the caller must still leave its function in
// order. Called with the mutex held. Text beyond 511 characters is cut.
__attribute__((format(printf, 2, 3))) void Misuse(State& s, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ++s.misuses;
    s.lastMisuse = text;
    std::fprintf(stderr, "fakeusb: misuse: %s\n", text);
    if (s.misuseAborts)
        std::abort();
}

// Turns the host's context argument, where null means the default context, into a live one. A null
// result means the misuse has been reported and the caller has to give up.
libusb_context* ResolveContext(State& s, libusb_context* context, const char* function)
{
    if (context == nullptr) {
        if (s.defaultContext == nullptr)
            Misuse(s, "%s on the default context, which does not exist", function);
        return s.defaultContext;
    }
    if (s.contexts.count(context) == 0) {
        Misuse(s, "%s on an unknown or exited context", function);
        return nullptr;
    }
    return context;
}

// Compares the pointer value with the registry and does not follow it, so a deleted device can be
// tested as well. The answer holds while the mutex is held.
bool KnownDevice(State& s, libusb_device* device, const char* function)
{
    if (device != nullptr && s.devices.count(device) != 0)
        return true;
    Misuse(s, "%s on an unknown or destroyed device", function);
    return false;
}

bool KnownHandle(State& s, libusb_device_handle* handle, const char* function)
{
    if (handle != nullptr && s.handles.count(handle) != 0)
        return true;
    Misuse(s, "%s on an unknown or closed device handle", function);
    return false;
}

// A known handle and an interface number libusb accepts: 0, else LIBUSB_ERROR_INVALID_PARAM.
int CheckInterfaceCall(State& s, libusb_device_handle* handle, int interfaceNumber, const char* function)
{
    if (!KnownHandle(s, handle, function))
        return LIBUSB_ERROR_INVALID_PARAM;
    if (interfaceNumber < 0 || interfaceNumber >= 32)
        return LIBUSB_ERROR_INVALID_PARAM;
    return 0;
}

// The returned entry is good until DestroyTransfer erases it, which can happen whenever the mutex
// is released.
Transfer* KnownTransfer(State& s, libusb_transfer* record, const char* function)
{
    auto it = s.transfers.find(record);
    if (it != s.transfers.end())
        return it->second.get();
    Misuse(s, "%s of an unknown or freed transfer", function);
    return nullptr;
}

// Frees a transfer record that libusb does not hold, with its buffer when the flags say so.
void DestroyTransfer(State& s, libusb_transfer* record)
{
    if ((record->flags & LIBUSB_TRANSFER_FREE_BUFFER) != 0)
        std::free(record->buffer);
    s.transfers.erase(record);
    std::free(record);
}

// Ids start at 1, so id 1 is element 0. A camera removed by fakeusb_reset is reported as unknown
// although its object still exists.
Camera* FindCamera(State& s, int id)
{
    if (id < 1 || id > static_cast<int>(s.cameras.size()))
        return nullptr;
    Camera* camera = s.cameras[id - 1].get();
    return camera->removed ? nullptr : camera;
}

// The endpoint that the control functions name by camera and address; null when either is unknown.
Endpoint* FindEndpoint(State& s, int id, unsigned char address, Camera** cameraOut = nullptr)
{
    Camera* camera = FindCamera(s, id);
    if (cameraOut != nullptr)
        *cameraOut = camera;
    return camera != nullptr ? camera->FindEndpoint(address) : nullptr;
}

// May delete the device, and with it the last hold on its session. Callers that need the session
// afterwards copy the shared_ptr first, as libusb_close does.
void UnrefDevice(State& s, libusb_device* device)
{
    if (device->references <= 0) {
        Misuse(s, "libusb_unref_device of a device without references");
        return;
    }
    if (--device->references == 0) {
        s.devices.erase(device);
        delete device;
    }
}

// The mutex must be held: the event-handling thread tests the queue under it before it sleeps, so
// a message cannot slip in unnoticed between that test and the wait.
void PostEvent(libusb_context* context, Event event)
{
    context->events.push_back(std::move(event));
    context->wake.notify_all();
}

// ---- the device side ------------------------------------------------------------------------------

void QueueItem(Camera& camera, Item item)
{
    camera.inbox.push_back(std::move(item));
    camera.workerWake.notify_all();
}

// Without a handler the event is dropped, not kept. A handler set after the plug does not hear of
// that plug.
void QueueDeviceEvent(Camera& camera, int event)
{
    if (!camera.hasHandler)
        return;
    Item item;
    item.isEvent = true;
    item.event = event;
    QueueItem(camera, std::move(item));
}

// Hands over what one OUT transfer carried. With a handler it becomes one message, even when
// empty, so transfer bounds stay visible; without one the bytes are appended to a stream where
// bounds are lost and an empty delivery leaves no trace.
void DeliverOut(State& s, Camera& camera, Endpoint& endpoint, const unsigned char* data, size_t length)
{
    if (camera.hasHandler) {
        Item item;
        item.endpoint = endpoint.config.address;
        if (length != 0)
            item.data.assign(data, data + length);
        QueueItem(camera, std::move(item));
    } else if (length != 0) {
        endpoint.outStream.insert(endpoint.outStream.end(), data, data + length);
    }
    s.changed.notify_all();
}

// Fixes the result and posts the completion; the host's callback runs later from DeliverTransfer.
// The caller must have taken the transfer out of its endpoint's queue already, or Pump would meet
// it again.
void CompleteTransfer(State& s, Transfer& transfer, libusb_transfer_status status)
{
    // Example: an IN transfer of 1024 bytes with LIBUSB_TRANSFER_SHORT_NOT_OK that ended after 612
    // is reported as LIBUSB_TRANSFER_ERROR, with the 612 still given as its length. Other statuses
    // pass unchanged.
    if (status == LIBUSB_TRANSFER_COMPLETED && (transfer.flags & LIBUSB_TRANSFER_SHORT_NOT_OK) != 0 &&
        transfer.received < transfer.length)
        status = LIBUSB_TRANSFER_ERROR;
    transfer.status = status;
    transfer.phase = Phase::Completed;
    Event event;
    event.transfer = transfer.record;
    event.serial = transfer.serial;
    PostEvent(transfer.context, event);
    s.changed.notify_all();
}

// Does nothing if the transfer is not in the queue. Removing the front one can unblock those
// behind it, so callers run Pump afterwards.
void RemoveFromQueue(Transfer& transfer)
{
    auto& queue = transfer.endpoint->queue;
    queue.erase(std::remove(queue.begin(), queue.end(), &transfer), queue.end());
}

// Lets the device work through the endpoint's queue, strictly in order, as far as it can now.
void Pump(State& s, Camera& camera, Endpoint& endpoint)
{
    const size_t packetSize = endpoint.PacketSize();
    while (!endpoint.queue.empty()) {
        Transfer& transfer = *endpoint.queue.front();
        // Tested before the halt and before any data. A withheld transfer therefore holds up those
        // behind it until it is cancelled, times out, is forgotten by a close or exit, or the
        // camera is unplugged.
        if (transfer.outcome == FAKEUSB_OUTCOME_WITHHOLD)
            return;
        if (endpoint.halted) {
            // A halted endpoint answers every transaction with a stall; data waiting behind it stays.
            endpoint.queue.pop_front();
            CompleteTransfer(s, transfer, LIBUSB_TRANSFER_STALL);
            continue;
        }
        // The scripted status is given without moving data, so IN packets stay for the next
        // transfer and OUT bytes do not reach the device.
        if (transfer.outcome == FAKEUSB_OUTCOME_STATUS) {
            endpoint.queue.pop_front();
            CompleteTransfer(s, transfer, static_cast<libusb_transfer_status>(transfer.value));
            continue;
        }
        if (!endpoint.IsIn()) {
            size_t taken = static_cast<size_t>(transfer.length);
            if (transfer.outcome == FAKEUSB_OUTCOME_SHORT)
                taken = std::min(taken, static_cast<size_t>(transfer.value));
            DeliverOut(s, camera, endpoint, transfer.buffer, taken);
            // A transfer that ends on a packet boundary needs an empty packet to mark its end.
            // With 512-byte packets, 1024 bytes give a second, empty delivery, while 1000 bytes
            // already end in a short packet. A transfer cut short by the script gets none.
            if ((transfer.flags & LIBUSB_TRANSFER_ADD_ZERO_PACKET) != 0 && taken != 0 &&
                taken == static_cast<size_t>(transfer.length) && taken % packetSize == 0)
                DeliverOut(s, camera, endpoint, nullptr, 0);
            transfer.received = static_cast<int>(taken);
            endpoint.queue.pop_front();
            CompleteTransfer(s, transfer, LIBUSB_TRANSFER_COMPLETED);
            continue;
        }
        // IN: a transfer ends when its buffer is full or a short packet arrives; a packet larger than the
        // room left overflows (what fits is kept, the rest of that packet is lost).
        bool done = transfer.length == 0;
        libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
        while (!done && !endpoint.packets.empty()) {
            const std::vector<uint8_t>& packet = endpoint.packets.front();
            // With 512-byte packets and a 600-byte buffer, the first packet leaves room for 88. A
            // second full packet then fills those 88, loses its other 424 bytes and ends the
            // transfer as an overflow with 600 received.
            const size_t room = static_cast<size_t>(transfer.length - transfer.received);
            const size_t copied = std::min(room, packet.size());
            // Skipped for nothing to copy, since buffer and packet data may then be null, which
            // memcpy does not allow.
            if (copied != 0)
                std::memcpy(transfer.buffer + transfer.received, packet.data(), copied);
            transfer.received += static_cast<int>(copied);
            if (packet.size() > room) {
                status = LIBUSB_TRANSFER_OVERFLOW;
                done = true;
            } else {
                // Packets of 512 and 100 end a 2048-byte transfer with 612 bytes, because the
                // second one is short. Without a short packet it goes on until the buffer is
                // exactly full.
                done = packet.size() < packetSize || transfer.received == transfer.length;
            }
            // `packet` refers to the front element, so it is dropped only after its last use.
            endpoint.packets.pop_front();
        }
        // No more packets: the transfer stays at the front with what it has received and goes on
        // at the next Pump.
        if (!done)
            return;
        endpoint.queue.pop_front();
        CompleteTransfer(s, transfer, status);
    }
}

void PumpAll(State& s, Camera& camera)
{
    for (Endpoint& endpoint : camera.endpoints)
        Pump(s, camera, endpoint);
}

// Gives a free address on the bus and remembers it, or 0 when none is free. The wanted address is
// used if it lies in 1 to 127 and no plugged camera of that bus has it.
int PickAddress(State& s, int bus, int wanted)
{
    std::set<int> used;
    for (const auto& camera : s.cameras)
        if (camera->session && camera->session->bus == bus)
            used.insert(camera->session->address);
    int address = 0;
    if (wanted >= 1 && wanted <= 127 && used.count(wanted) == 0) {
        address = wanted;
    } else {
        // As the host does: the next address after the last one given, 1 being the root hub.
        int candidate = s.lastAddress.count(bus) != 0 ? s.lastAddress[bus] : 1;
        // The 126 tries cover the addresses 2 to 127 once each. After 127 comes 2 again; on a bus
        // without history the search starts at 1, so the first address given is 2.
        for (int tries = 0; tries < 126; ++tries) {
            candidate = candidate >= 127 ? 2 : candidate + 1;
            if (used.count(candidate) == 0) {
                address = candidate;
                break;
            }
        }
    }
    if (address != 0)
        s.lastAddress[bus] = address;
    return address;
}

// The USB version is not configured but derived: one endpoint with packets of 1024 bytes or more
// makes the camera a SuperSpeed device. libusb_get_device_speed reads the speed back from bcdUSB.
libusb_device_descriptor MakeDeviceDescriptor(const Camera& camera)
{
    bool superSpeed = false;
    for (const Endpoint& endpoint : camera.endpoints)
        superSpeed = superSpeed || endpoint.config.max_packet_size >= 1024;
    libusb_device_descriptor d{};
    d.bLength = LIBUSB_DT_DEVICE_SIZE;
    d.bDescriptorType = LIBUSB_DT_DEVICE;
    d.bcdUSB = superSpeed ? 0x0300 : 0x0200;
    d.bDeviceClass = camera.config.device_class;
    // USB 3 gives this field as a power of two, so 9 means 512 bytes; USB 2 gives the bytes
    // themselves.
    d.bMaxPacketSize0 = superSpeed ? 9 : 64;
    d.idVendor = camera.config.vendor_id;
    d.idProduct = camera.config.product_id;
    d.bcdDevice = camera.config.bcd_device;
    d.iManufacturer = camera.stringIndexes[0];
    d.iProduct = camera.stringIndexes[1];
    d.iSerialNumber = camera.stringIndexes[2];
    d.bNumConfigurations = 1;
    return d;
}

// Each context gets its own libusb_device for the same session, as the host compares and counts
// them per context. Whether the device is announced is left to the caller: Attach does so,
// libusb_init does not.
libusb_device* ConnectDevice(State& s, libusb_context* context, const std::shared_ptr<Session>& session)
{
    auto* device = new libusb_device();
    device->context = context;
    device->session = session;
    device->references = 1; // the context's list
    s.devices.insert(device);
    context->devices.push_back(device);
    return device;
}

// Starts a new stay on the bus: a new session, a new device in each context and an arrival message
// for each. The camera must not be plugged in, or its old session would be dropped without being
// marked as gone.
void Attach(State& s, Camera& camera)
{
    auto session = std::make_shared<Session>();
    session->camera = &camera;
    session->bus = camera.config.bus_number != 0 ? camera.config.bus_number : 1;
    session->port = camera.config.port_number;
    session->address = static_cast<uint8_t>(
        PickAddress(s, session->bus, camera.pluggedBefore ? 0 : camera.config.device_address));
    session->descriptor = MakeDeviceDescriptor(camera);
    camera.session = session;
    camera.pluggedBefore = true;
    for (libusb_context* context : s.contexts) {
        libusb_device* device = ConnectDevice(s, context, session);
        ++device->references; // held by the hotplug message
        Event event;
        event.isHotplug = true;
        event.device = device;
        event.hotplugEvent = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
        PostEvent(context, event);
    }
    QueueDeviceEvent(camera, FAKEUSB_EVENT_PLUGGED);
    s.changed.notify_all();
}

// Ends the camera's stay. The camera must be plugged in; callers test that first. Devices and
// handles the host still holds keep the old session and answer that the device has gone.
void Detach(State& s, Camera& camera)
{
    std::shared_ptr<Session> session = std::move(camera.session);
    // Moving the session out first leaves camera.session null, so the camera counts as unplugged
    // and its address as free.
    session->attached = false;
    // Waiting transfers are completed before the departure is posted, so within one context their
    // callbacks come ahead of the DEVICE_LEFT callback. Withheld transfers are completed here as
    // well.
    for (Endpoint& endpoint : camera.endpoints) {
        while (!endpoint.queue.empty()) {
            Transfer& transfer = *endpoint.queue.front();
            endpoint.queue.pop_front();
            CompleteTransfer(s, transfer, LIBUSB_TRANSFER_NO_DEVICE);
        }
        endpoint.packets.clear();
    }
    for (libusb_context* context : s.contexts) {
        auto& list = context->devices;
        auto it = std::find_if(list.begin(), list.end(), [&](libusb_device* d) { return d->session == session; });
        // The reference is moved and not counted anew, so the device may die as soon as the
        // message has been delivered, unless the host holds it too.
        if (it == list.end())
            continue;
        Event event;
        event.isHotplug = true;
        event.device = *it; // the list's reference moves to the message
        event.hotplugEvent = LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
        list.erase(it);
        PostEvent(context, event);
    }
    QueueDeviceEvent(camera, FAKEUSB_EVENT_UNPLUGGED);
    s.changed.notify_all();
}

// A call of the host met a fault switch that unplugs the camera first.
void TakeUnplugFault(State& s, Camera& camera, int call)
{
    // Cleared before the unplug takes place, so the switch works once and the camera can be
    // plugged in again without losing it at the next call.
    if (camera.faults[call] != FAKEUSB_FAULT_UNPLUG)
        return;
    camera.faults[call] = 0;
    if (camera.session)
        Detach(s, camera);
}

// The camera's own switch goes before the global one. Only negative values come back, so an unplug
// switch still set is not mistaken for an error code.
int ErrorFault(State& s, const Camera& camera, int call)
{
    const int fault = camera.faults[call] != 0 ? camera.faults[call] : s.globalFaults[call];
    return fault < 0 ? fault : 0;
}

// The start of a call that needs the device on the bus: an unplug fault takes effect, a device that has
// gone answers LIBUSB_ERROR_NO_DEVICE, then an error fault answers its error; 0 lets the call go on.
int BeginDeviceCall(State& s, const Session& session, int call)
{
    Camera& camera = *session.camera;
    TakeUnplugFault(s, camera, call);
    if (!session.attached)
        return LIBUSB_ERROR_NO_DEVICE;
    return ErrorFault(s, camera, call);
}

// Drops the transfers in flight that `select` picks as if they had never been submitted (no completion
// comes for them), lets the devices go on with the transfers queued behind them, and answers how many.
template <typename Select>
int ForgetTransfers(State& s, Select select)
{
    int forgotten = 0;
    // Pumping waits until the pass over all transfers is done. Pumped earlier, a transfer that is
    // itself to be forgotten could move to the front and take data meant for one that stays.
    std::set<Camera*> touched;
    for (auto& entry : s.transfers) {
        Transfer& transfer = *entry.second;
        // Completed transfers count too: their message is still pending, and DeliverTransfer
        // ignores it once the phase is Idle.
        if (transfer.phase == Phase::Idle || !select(transfer))
            continue;
        if (transfer.phase == Phase::Queued)
            RemoveFromQueue(transfer);
        transfer.phase = Phase::Idle;
        touched.insert(transfer.camera);
        ++forgotten;
    }
    for (Camera* camera : touched)
        PumpAll(s, *camera);
    return forgotten;
}

// The camera's own thread, which calls the handler one item at a time in inbox order. The mutex is
// held except during the call, so the handler may use the control functions, even to replace or
// remove itself.
void WorkerMain(Camera* camera, uint64_t generation)
{
    State& s = GetState();
    Lock lock(s.mutex);
    for (;;) {
        camera->workerWake.wait(
            lock, [&] { return camera->workerGeneration != generation || !camera->inbox.empty(); });
        // Tested before the inbox is touched: after a stop, the items found there may belong to a
        // newer worker.
        if (camera->workerGeneration != generation)
            break;
        Item item = std::move(camera->inbox.front());
        camera->inbox.pop_front();
        // Copied under the mutex, because fakeusb_set_handler may replace it during the call. The
        // copy also means a replacement takes effect from the next item on.
        const FakeUsbHandler handler = camera->handler;
        camera->inHandler = true;
        lock.unlock();
        if (item.isEvent) {
            if (handler.on_event != nullptr)
                handler.on_event(handler.user, camera->id, item.event);
        } else {
            handler.on_out(handler.user, camera->id, item.endpoint, item.data.data(), item.data.size());
        }
        lock.lock();
        camera->inHandler = false;
        // Wakes fakeusb_set_handler, which may be waiting for this call to return.
        s.changed.notify_all();
    }
}

// Removes the handler; data it has not seen yet goes to the read-out streams.
void ClearHandler(State& s, Lock& lock, Camera& camera)
{
    camera.hasHandler = false;
    camera.handler = FakeUsbHandler{};
    // The item a running call is handling has already left the inbox, so its bytes are not stored
    // a second time. Events have no stream to go to and are dropped.
    for (Item& item : camera.inbox) {
        Endpoint* endpoint = item.isEvent ? nullptr : camera.FindEndpoint(item.endpoint);
        if (endpoint != nullptr)
            endpoint->outStream.insert(endpoint->outStream.end(), item.data.begin(), item.data.end());
    }
    camera.inbox.clear();
    s.changed.notify_all();
    if (!camera.worker.joinable())
        return;
    ++camera.workerGeneration;
    camera.workerWake.notify_all();
    if (camera.workerId == std::this_thread::get_id()) {
        camera.worker.detach(); // the handler removes itself: its thread ends when the call returns
        return;
    }
    // Moved out first, so that during the join the camera has no joinable worker and another
    // thread can set a new handler. The worker needs the mutex to leave its loop; joining with it
    // held would deadlock.
    std::thread worker = std::move(camera.worker);
    lock.unlock();
    worker.join();
    lock.lock();
}

// ---- descriptors ------------------------------------------------------------------------------------

libusb_config_descriptor* BuildConfig(State& s, const Camera& camera)
{
    auto block = std::make_unique<ConfigBlock>();
    for (const Endpoint& endpoint : camera.endpoints) {
        libusb_endpoint_descriptor e{};
        e.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        e.bDescriptorType = LIBUSB_DT_ENDPOINT;
        e.bEndpointAddress = endpoint.config.address;
        e.bmAttributes = endpoint.config.transfer_type & 3;
        e.wMaxPacketSize = endpoint.config.max_packet_size;
        block->endpoints.push_back(e);
    }
    libusb_interface_descriptor& setting = block->setting;
    setting.bLength = LIBUSB_DT_INTERFACE_SIZE;
    setting.bDescriptorType = LIBUSB_DT_INTERFACE;
    setting.bInterfaceNumber = 0;
    setting.bAlternateSetting = 0;
    setting.bNumEndpoints = static_cast<uint8_t>(block->endpoints.size());
    setting.bInterfaceClass = camera.config.interface_class;
    // Taken after the last push_back, since growing the vector would move the elements this points
    // to.
    setting.endpoint = block->endpoints.empty() ? nullptr : block->endpoints.data();
    block->interface.altsetting = &block->setting;
    block->interface.num_altsetting = 1;
    libusb_config_descriptor& config = block->config;
    config.bLength = LIBUSB_DT_CONFIG_SIZE;
    config.bDescriptorType = LIBUSB_DT_CONFIG;
    // The length the whole descriptor set would have on the wire: with two endpoints 9 + 9 + 2 * 7
    // = 32 bytes.
    config.wTotalLength = static_cast<uint16_t>(LIBUSB_DT_CONFIG_SIZE + LIBUSB_DT_INTERFACE_SIZE +
                                                LIBUSB_DT_ENDPOINT_SIZE * block->endpoints.size());
    config.bNumInterfaces = 1;
    config.bConfigurationValue = 1;
    config.bmAttributes = 0x80;
    config.MaxPower = 250;
    config.interface = &block->interface;
    // The address is saved before the block is moved into the map. Moving a unique_ptr does not
    // move the block, so it stays right.
    libusb_config_descriptor* result = &block->config;
    s.configs.emplace(result, std::move(block));
    return result;
}

// UTF-8 text as the UTF-16 code units a string descriptor carries (at most 126 of them).
std::vector<uint16_t> ToDescriptorUnits(const std::string& text)
{
    std::vector<uint16_t> units;
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // U+FFFD, the replacement character, stands for a byte that cannot start a sequence and
        // for a sequence that breaks off.
        uint32_t code = 0xFFFD;
        size_t extra = 0;
        if (byte < 0x80) {
            code = byte;
        } else if ((byte & 0xE0) == 0xC0) {
            code = byte & 0x1F;
            extra = 1;
        } else if ((byte & 0xF0) == 0xE0) {
            code = byte & 0x0F;
            extra = 2;
        } else if ((byte & 0xF8) == 0xF0) {
            code = byte & 0x07;
            extra = 3;
        }
        ++i;
        // The bytes E2 82 AC give 0x02, then 0x82, then 0x20AC, the euro sign. If a continuation
        // byte is missing, `i` stays on the byte that broke the sequence, which is then read as
        // the start of the next character.
        for (size_t k = 0; k < extra; ++k, ++i) {
            if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                code = 0xFFFD;
                break;
            }
            code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        }
        // Characters above U+FFFF take a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
        // upper bits give 0xD83D and whose lower ten bits give 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            units.push_back(static_cast<uint16_t>(0xD800 | (code >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 | (code & 0x3FF)));
        } else {
            units.push_back(static_cast<uint16_t>(code));
        }
    }
    // A string descriptor holds its length in one byte: 2 header bytes and 126 units of 2 bytes
    // make 254, the largest even size that fits.
    if (units.size() > 126)
        units.resize(126);
    return units;
}

} // namespace fakeusb

using namespace fakeusb;

extern "C" {

// ---- library and contexts ---------------------------------------------------------------------------

int libusb_init(libusb_context** out)
{
    State& s = GetState();
    Lock lock(s.mutex);
    if (s.globalFaults[FAKEUSB_CALL_INIT] < 0)
        return s.globalFaults[FAKEUSB_CALL_INIT];
    if (out == nullptr && s.defaultContext != nullptr) {
        ++s.defaultContext->defaultReferences;
        return 0;
    }
    auto* context = new libusb_context();
    s.contexts.insert(context);
    // Devices present at initialisation are listed, but not announced to hotplug callbacks.
    for (const auto& camera : s.cameras)
        if (camera->session)
            ConnectDevice(s, context, camera->session);
    if (out == nullptr) {
        context->defaultReferences = 1;
        s.defaultContext = context;
    } else {
        *out = context;
    }
    return 0;
}

// Takes a context out of the simulation. The order matters: in-flight transfers are forgotten
// while their context still exists, and misuse is reported last so that, when it does not abort,
// the clean-up is complete.
void libusb_exit(libusb_context* context)
{
    State& s = GetState();
    Lock lock(s.mutex);
    if (context == nullptr) {
        context = s.defaultContext;
        if (context == nullptr) {
            Misuse(s, "libusb_exit of the default context, which does not exist");
            return;
        }
        // The default context goes with its last user; earlier calls only lower the count.
        if (--context->defaultReferences > 0)
            return;
        s.defaultContext = nullptr;
    } else if (s.contexts.count(context) == 0) {
        Misuse(s, "libusb_exit of an unknown or exited context");
        return;
    }
    const int inFlight = ForgetTransfers(s, [&](const Transfer& transfer) { return transfer.context == context; });
    int openHandles = 0;
    // Counted before the devices lose their context below; after that the comparison would find
    // none.
    for (libusb_device_handle* handle : s.handles)
        openHandles += handle->device->context == context ? 1 : 0;
    if (openHandles != 0)
        std::fprintf(stderr, "fakeusb: libusb_exit: application left %d device handles open\n", openHandles);
    context->hotplugs.clear();
    // Undelivered hotplug messages own a device reference, which has to be given back here.
    // Transfer messages own nothing.
    for (const Event& event : context->events)
        if (event.isHotplug)
            UnrefDevice(s, event.device);
    context->events.clear();
    // Devices the host still refers to live on without a context, so that libusb_open and
    // libusb_submit_transfer can report their use. This pass is apart from the unreferencing
    // below, which may erase from s.devices.
    for (libusb_device* device : s.devices)
        if (device->context == context)
            device->context = nullptr;
    std::vector<libusb_device*> listed;
    listed.swap(context->devices);
    for (libusb_device* device : listed)
        UnrefDevice(s, device);
    s.contexts.erase(context);
    const bool handling = context->handling;
    // Transfers finished but not yet called back are included: their callbacks will not come.
    if (inFlight != 0)
        Misuse(s, "libusb_exit with %d transfers in flight", inFlight);
    // The handling thread still uses the context's queue and condition variable after its callback
    // returns, so deleting it here would pull them away.
    if (handling)
        Misuse(s, "libusb_exit while a thread handles the context's events"); // the context is leaked
    else
        delete context;
}

// ---- devices --------------------------------------------------------------------------------------

ssize_t libusb_get_device_list(libusb_context* context, libusb_device*** list)
{
    State& s = GetState();
    Lock lock(s.mutex);
    context = ResolveContext(s, context, "libusb_get_device_list");
    if (context == nullptr || list == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (s.globalFaults[FAKEUSB_CALL_GET_DEVICE_LIST] < 0)
        return s.globalFaults[FAKEUSB_CALL_GET_DEVICE_LIST];
    const size_t count = context->devices.size();
    // The extra zeroed element is the null that ends the list; libusb_free_device_list walks up to
    // it.
    auto** array = static_cast<libusb_device**>(std::calloc(count + 1, sizeof(libusb_device*)));
    if (array == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    for (size_t i = 0; i < count; ++i) {
        array[i] = context->devices[i];
        ++array[i]->references;
    }
    s.lists.insert(array);
    *list = array;
    return static_cast<ssize_t>(count);
}

// With unrefDevices zero the host keeps the references and has to give them back one by one.
// Entries are checked singly, since the host may have dropped one too often.
void libusb_free_device_list(libusb_device** list, int unrefDevices)
{
    if (list == nullptr)
        return;
    State& s = GetState();
    Lock lock(s.mutex);
    if (s.lists.erase(list) == 0) {
        Misuse(s, "libusb_free_device_list of an unknown or freed list");
        return;
    }
    if (unrefDevices != 0)
        for (libusb_device** entry = list; *entry != nullptr; ++entry)
            if (KnownDevice(s, *entry, "libusb_free_device_list"))
                UnrefDevice(s, *entry);
    std::free(list);
}

libusb_device* libusb_ref_device(libusb_device* device)
{
    State& s = GetState();
    Lock lock(s.mutex);
    if (KnownDevice(s, device, "libusb_ref_device"))
        ++device->references;
    return device;
}

void libusb_unref_device(libusb_device* device)
{
    if (device == nullptr)
        return;
    State& s = GetState();
    Lock lock(s.mutex);
    if (KnownDevice(s, device, "libusb_unref_device"))
        UnrefDevice(s, device);
}

// This and the other simple queries read the session, so they keep answering for a device that has
// been unplugged. An unknown device gives 0 once its misuse is reported.
uint8_t libusb_get_bus_number(libusb_device* device)
{
    State& s = GetState();
    Lock lock(s.mutex);
    return KnownDevice(s, device, "libusb_get_bus_number") ? device->session->bus : 0;
}

uint8_t libusb_get_port_number(libusb_device* device)
{
    State& s = GetState();
    Lock lock(s.mutex);
    return KnownDevice(s, device, "libusb_get_port_number") ? device->session->port : 0;
}

uint8_t libusb_get_device_address(libusb_device* device)
{
    State& s = GetState();
    Lock lock(s.mutex);
    return KnownDevice(s, device, "libusb_get_device_address") ? device->session->address : 0;
}

int libusb_get_device_speed(libusb_device* device)
{
    State& s = GetState();
    Lock lock(s.mutex);
    if (!KnownDevice(s, device, "libusb_get_device_speed"))
        return LIBUSB_SPEED_UNKNOWN;
    return device->session->descriptor.bcdUSB >= 0x0300 ? LIBUSB_SPEED_SUPER : LIBUSB_SPEED_HIGH;
}

int libusb_get_device_descriptor(libusb_device* device, struct libusb_device_descriptor* descriptor)
{
    State& s = GetState();
    Lock lock(s.mutex);
    if (!KnownDevice(s, device, "libusb_get_device_descriptor") || descriptor == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    *descriptor = device->session->descriptor;
    return 0;
}

int libusb_get_active_config_descriptor(libusb_device* device, struct libusb_config_descriptor** config)
{
    State& s = GetState();
    Lock lock(s.mutex);
    if (!KnownDevice(s, device, "libusb_get_active_config_descriptor") || config == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    Session& session = *device->session;
    // The active configuration is read from the system's view of the device, which goes with it.
    if (int error = BeginDeviceCall(s, session, FAKEUSB_CALL_GET_CONFIG_DESCRIPTOR))
        return error;
    if (session.configuration == 0)
        return LIBUSB_ERROR_NOT_FOUND;
    *config = BuildConfig(s, *session.camera);
    return 0;
}

int libusb_get_config_descriptor(libusb_device* device, uint8_t index, struct libusb_config_descriptor** config)
{
    State& s = GetState();
    Lock lock(s.mutex);
    if (!KnownDevice(s, device, "libusb_get_config_descriptor") || config == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    Camera& camera = *device->session->camera;
    TakeUnplugFault(s, camera, FAKEUSB_CALL_GET_CONFIG_DESCRIPTOR);
    if (int error = ErrorFault(s, camera, FAKEUSB_CALL_GET_CONFIG_DESCRIPTOR))
        return error;
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    *config = BuildConfig(s, camera); // cached at enumeration, so also after an unplug
    return 0;
}

// Erasing the entry frees the whole block, so the interface and endpoint descriptors reached
// through it are gone too.
void libusb_free_config_descriptor(struct libusb_config_descriptor* config)
{
    if (config == nullptr)
        return;
    State& s = GetState();
    Lock lock(s.mutex);
    if (s.configs.erase(config) == 0)
        Misuse(s, "libusb_free_config_descriptor of an unknown or freed descriptor");
}

// ---- handles --------------------------------------------------------------------------------------

int libusb_open(libusb_device* device, libusb_device_handle** handle)
{
    State& s = GetState();
    Lock lock(s.mutex);
    if (!KnownDevice(s, device, "libusb_open") || handle == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (device->context == nullptr) {
        Misuse(s, "libusb_open of a device whose context has exited");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (int error = BeginDeviceCall(s, *device->session, FAKEUSB_CALL_OPEN))
        return error;
    auto* opened = new libusb_device_handle();
    opened->device = device;
    ++device->references;
    s.handles.insert(opened);
    *handle = opened;
    return 0;
}

// Closing also gives up the interface, claimed or taken by a submission. On a device that has
// gone, transfers still waiting for their callback are dropped without counting as misuse.
void libusb_close(libusb_device_handle* handle)
{
    if (handle == nullptr)
        return;
    State& s = GetState();
    Lock lock(s.mutex);
    if (!KnownHandle(s, handle, "libusb_close"))
        return;
    // A copy of the pointer, because UnrefDevice below may delete the device and the session is
    // needed after that.
    std::shared_ptr<Session> session = handle->device->session;
    Camera& camera = *session->camera;
    // Transfers still in flight are forgotten: they never complete.
    const int inFlight = ForgetTransfers(s, [&](const Transfer& transfer) { return transfer.handle == handle; });
    if (session->interfaceOwner == handle) {
        session->interfaceOwner = nullptr;
        // After an unplug the handler gets no release event; the unplug event has already told it.
        if (session->attached)
            QueueDeviceEvent(camera, FAKEUSB_EVENT_INTERFACE_RELEASED);
    }
    libusb_device* device = handle->device;
    s.handles.erase(handle);
    delete handle;
    UnrefDevice(s, device);
    s.changed.notify_all();
    if (inFlight != 0 && session->attached)
        Misuse(s, "libusb_close with %d transfers in flight on a connected device", inFlight);
}

// A repeated claim by the same handle succeeds before the error fault is looked at, so an error
// switch affects new claims only, while an unplug fault acts on both.
int libusb_claim_interface(libusb_device_handle* handle, int interfaceNumber)
{
    State& s = GetState();
    Lock lock(s.mutex);
    if (int error = CheckInterfaceCall(s, handle, interfaceNumber, "libusb_claim_interface"))
        return error;
    Session& session = *handle->device->session;
    Camera& camera = *session.camera;
    TakeUnplugFault(s, camera, FAKEUSB_CALL_CLAIM_INTERFACE);
    if (!session.attached)
        return LIBUSB_ERROR_NO_DEVICE;
    if (interfaceNumber == 0 && handle->claimed)
        return 0;
    if (int error = ErrorFault(s, camera, FAKEUSB_CALL_CLAIM_INTERFACE))
        return error;
    if (interfaceNumber != 0 || session.configuration == 0)
        return LIBUSB_ERROR_NOT_FOUND;
    if (session.interfaceOwner != nullptr && session.interfaceOwner != handle)
        return LIBUSB_ERROR_BUSY;
    handle->claimed = true;
    // If the handle already owns the interface through a submission, the handler has been told,
    // and the claim is only noted.
    if (session.interfaceOwner == nullptr) {
        session.interfaceOwner = handle;
        QueueDeviceEvent(camera, FAKEUSB_EVENT_INTERFACE_CLAIMED);
    }
    return 0;
}

// A handle that has not claimed gets LIBUSB_ERROR_NOT_FOUND before any fault is looked at. If a
// fault answers, the claim stays as it was.
int libusb_release_interface(libusb_device_handle* handle, int interfaceNumber)
{
    State& s = GetState();
    Lock lock(s.mutex);
    if (int error = CheckInterfaceCall(s, handle, interfaceNumber, "libusb_release_interface"))
        return error;
    if (interfaceNumber != 0 || !handle->claimed)
        return LIBUSB_ERROR_NOT_FOUND;
    Session& session = *handle->device->session;
    if (int error = BeginDeviceCall(s, session, FAKEUSB_CALL_RELEASE_INTERFACE))
        return error;
    handle->claimed = false;
    if (session.interfaceOwner == handle) {
        session.interfaceOwner = nullptr;
        QueueDeviceEvent(*session.camera, FAKEUSB_EVENT_INTERFACE_RELEASED);
    }
    return 0;
}

// The interface has the single alternate setting 0, so choosing it succeeds without a change and
// other numbers are not found.
int libusb_set_interface_alt_setting(libusb_device_handle* handle, int interfaceNumber, int alternateSetting)
{
    State& s = GetState();
    Lock lock(s.mutex);
    if (int error = CheckInterfaceCall(s, handle, interfaceNumber, "libusb_set_interface_alt_setting"))
        return error;
    if (interfaceNumber != 0 || !handle->claimed)
        return LIBUSB_ERROR_NOT_FOUND;
    if (int error = BeginDeviceCall(s, *handle->device->session, FAKEUSB_CALL_SET_ALT_SETTING))
        return error;
    return alternateSetting == 0 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

int libusb_set_configuration(libusb_device_handle* handle, int configuration)
{
    State& s = GetState();
    Lock lock(s.mutex);
    if (!KnownHandle(s, handle, "libusb_set_configuration"))
        return LIBUSB_ERROR_INVALID_PARAM;
    if (configuration < -1 || configuration > 255)
        return LIBUSB_ERROR_INVALID_PARAM;
    Session& session = *handle->device->session;
    if (int error = BeginDeviceCall(s, session, FAKEUSB_CALL_SET_CONFIGURATION))
        return error;
    if (session.interfaceOwner != nullptr)
        return LIBUSB_ERROR_BUSY;
    // 1 is the one configuration there is; 0 and -1 both leave the device unconfigured, after
    // which claims and submissions fail until 1 is set again.
    if (configuration == 1 || configuration <= 0) {
        session.configuration = configuration == 1 ? 1 : 0;
        return 0;
    }
    return LIBUSB_ERROR_NOT_FOUND;
}

// Writes the text as ASCII with a closing zero and answers its length without that zero. With
// length 4, "Camera" becomes "Cam" and the answer is 3.
int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index, unsigned char* data, int length)
{
    State& s = GetState();
    Lock lock(s.mutex);
    if (!KnownHandle(s, handle, "libusb_get_string_descriptor_ascii"))
        return LIBUSB_ERROR_INVALID_PARAM;
    if (length < 0 || (length > 0 && data == nullptr))
        return LIBUSB_ERROR_INVALID_PARAM;
    // Index 0 is the table of language ids, not a string.
    if (index == 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (length == 0)
        return 0;
    Camera& camera = *handle->device->session->camera;
    if (int error = BeginDeviceCall(s, *handle->device->session, FAKEUSB_CALL_GET_STRING_DESCRIPTOR))
        return error;
    // A device answers a request for a string it does not have (or, with no strings at all, for its
    // language table) with a stall.
    auto it = camera.strings.find(index);
    if (it == camera.strings.end())
        return LIBUSB_ERROR_PIPE;
    int written = 0;
    for (uint16_t unit : ToDescriptorUnits(it->second)) {
        if (written >= length - 1)
            break;
        // One question mark per UTF-16 unit, so a character that needs a surrogate pair gives two.
        data[written++] = unit < 0x80 ? static_cast<unsigned char>(unit) : '?';
    }
    data[written] = 0;
    return written;
}

// ---- transfers ------------------------------------------------------------------------------------

struct libusb_transfer* libusb_alloc_transfer(int isoPackets)
{
    if (isoPackets < 0)
        return nullptr;
    State& s = GetState();
    Lock lock(s.mutex);
    // The function has no way to answer an error code, so any value other than zero simply makes
    // it fail.
    if (s.globalFaults[FAKEUSB_CALL_ALLOC_TRANSFER] != 0)
        return nullptr;
    const size_t size = sizeof(libusb_transfer) + static_cast<size_t>(isoPackets) * sizeof(libusb_iso_packet_descriptor);
    // Zeroed memory gives the host a record without flags, timeout or callback. It comes from
    // calloc because DestroyTransfer uses std::free.
    auto* record = static_cast<libusb_transfer*>(std::calloc(1, size));
    if (record == nullptr)
        return nullptr;
    auto transfer = std::make_unique<Transfer>();
    transfer->record = record;
    s.transfers.emplace(record, std::move(transfer));
    return record;
}

// Checks the submission, takes over what it asks for and lets the device work on it at once. The
// callback is not called from here even if the transfer finishes immediately; it waits for event
// handling.
int libusb_submit_transfer(struct libusb_transfer* record)
{
    State& s = GetState();
    Lock lock(s.mutex);
    Transfer* known = KnownTransfer(s, record, "libusb_submit_transfer");
    if (known == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    Transfer& transfer = *known;
    // Also refused when the device has finished but the callback is still due. Inside the callback
    // the phase is Idle again, so resubmitting there works.
    if (transfer.phase != Phase::Idle)
        return LIBUSB_ERROR_BUSY;
    libusb_device_handle* handle = record->dev_handle;
    if (!KnownHandle(s, handle, "libusb_submit_transfer"))
        return LIBUSB_ERROR_INVALID_PARAM;
    if (record->type != LIBUSB_TRANSFER_TYPE_BULK && record->type != LIBUSB_TRANSFER_TYPE_INTERRUPT)
        return LIBUSB_ERROR_NOT_SUPPORTED; // control and isochronous transfers are not simulated
    if (record->length < 0 || (record->length > 0 && record->buffer == nullptr))
        return LIBUSB_ERROR_INVALID_PARAM;
    // A copy, since it is stored with the transfer and must hold even if the handle is closed
    // before the completion is delivered.
    std::shared_ptr<Session> session = handle->device->session;
    Camera& camera = *session->camera;
    TakeUnplugFault(s, camera, FAKEUSB_CALL_SUBMIT_TRANSFER);
    if (!session->attached)
        return LIBUSB_ERROR_NO_DEVICE;
    if (handle->device->context == nullptr) {
        Misuse(s, "libusb_submit_transfer on a handle whose context has exited");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (int error = ErrorFault(s, camera, FAKEUSB_CALL_SUBMIT_TRANSFER))
        return error;
    Endpoint* endpoint = camera.FindEndpoint(record->endpoint);
    if (endpoint == nullptr || session->configuration == 0)
        return LIBUSB_ERROR_IO;
    if (session->interfaceOwner != nullptr && session->interfaceOwner != handle)
        return LIBUSB_ERROR_IO; // the interface belongs to another handle
    if (session->interfaceOwner == nullptr) {
        // The system claims an interface that is used without a claim, for this handle only.
        session->interfaceOwner = handle;
        QueueDeviceEvent(camera, FAKEUSB_EVENT_INTERFACE_CLAIMED);
    }
    transfer.outcome = FAKEUSB_OUTCOME_FULL;
    transfer.value = 0;
    // Taken only now that nothing can refuse the submission any more, so a failed submission does
    // not use up a scripted outcome.
    if (!endpoint->script.empty()) {
        transfer.outcome = endpoint->script.front().first;
        transfer.value = endpoint->script.front().second;
        endpoint->script.pop_front();
    }
    transfer.phase = Phase::Queued;
    transfer.serial = s.nextSerial++;
    transfer.context = handle->device->context;
    transfer.handle = handle;
    transfer.camera = &camera;
    transfer.endpoint = endpoint;
    transfer.session = session;
    transfer.buffer = record->buffer;
    transfer.length = record->length;
    transfer.flags = record->flags;
    transfer.received = 0;
    transfer.status = LIBUSB_TRANSFER_COMPLETED;
    transfer.cancelling = false;
    transfer.hasDeadline = record->timeout != 0;
    // The handling thread may be asleep until a later moment; it has to wake and work out its next
    // deadline anew. It gets the mutex after this function is done, when the transfer is queued.
    if (transfer.hasDeadline) {
        transfer.deadline = Clock::now() + std::chrono::milliseconds(record->timeout);
        transfer.context->wake.notify_all();
    }
    endpoint->queue.push_back(&transfer);
    ++endpoint->submitted;
    endpoint->lastLength = record->length;
    Pump(s, camera, *endpoint);
    s.changed.notify_all();
    return 0;
}

// Asks for a transfer to end; success means its callback is still to come, with
// LIBUSB_TRANSFER_CANCELLED. If an error fault answers, the transfer goes on untouched and may be
// cancelled again.
int libusb_cancel_transfer(struct libusb_transfer* record)
{
    State& s = GetState();
    Lock lock(s.mutex);
    Transfer* known = KnownTransfer(s, record, "libusb_cancel_transfer");
    if (known == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    Transfer& transfer = *known;
    if (transfer.phase == Phase::Idle || transfer.cancelling)
        return LIBUSB_ERROR_NOT_FOUND;
    Camera& camera = *transfer.camera;
    // An unplug here completes a queued transfer with LIBUSB_TRANSFER_NO_DEVICE, so the phase
    // tested below can differ from the one tested above.
    TakeUnplugFault(s, camera, FAKEUSB_CALL_CANCEL_TRANSFER);
    if (int error = ErrorFault(s, camera, FAKEUSB_CALL_CANCEL_TRANSFER))
        return error;
    transfer.cancelling = true;
    if (transfer.phase == Phase::Queued) {
        RemoveFromQueue(transfer);
        CompleteTransfer(s, transfer, LIBUSB_TRANSFER_CANCELLED);
        // The cancelled transfer may have been holding up others, for instance when it was
        // withheld.
        Pump(s, camera, *transfer.endpoint);
        return 0;
    }
    // Finished by the device but not yet reaped by event handling.
    if (!transfer.session->attached && s.cancelFailsWhenUnplugged)
        return LIBUSB_ERROR_NO_DEVICE;
    // The completion is already posted, so only the status changes. Data received stays and its
    // length is still reported.
    transfer.status = LIBUSB_TRANSFER_CANCELLED;
    return 0;
}

void libusb_free_transfer(struct libusb_transfer* record)
{
    if (record == nullptr)
        return;
    State& s = GetState();
    Lock lock(s.mutex);
    Transfer* transfer = KnownTransfer(s, record, "libusb_free_transfer");
    if (transfer == nullptr)
        return;
    if (transfer->phase != Phase::Idle) {
        // Marked before the report, which may abort. If it does not, the record is kept for the
        // pending completion and DeliverTransfer frees it without a callback.
        transfer->freeWhenDone = true;
        Misuse(s, "libusb_free_transfer of a transfer in flight");
        return;
    }
    DestroyTransfer(s, record);
}

// ---- hotplug --------------------------------------------------------------------------------------

static const Hotplug* FindHotplug(const libusb_context* context, libusb_hotplug_callback_handle id)
{
    for (const Hotplug& hotplug : context->hotplugs)
        if (hotplug.handle == id)
            return &hotplug;
    return nullptr;
}

static void EraseHotplug(libusb_context* context, libusb_hotplug_callback_handle id)
{
    auto& list = context->hotplugs;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Hotplug& hotplug) { return hotplug.handle == id; }),
               list.end());
}

// Reads the session's descriptor, which outlasts the unplug, so the filters work for departures as
// well.
static bool HotplugMatches(const Hotplug& hotplug, const libusb_device* device, libusb_hotplug_event event)
{
    const libusb_device_descriptor& d = device->session->descriptor;
    return (hotplug.events & event) != 0 &&
           (hotplug.vendor == LIBUSB_HOTPLUG_MATCH_ANY || hotplug.vendor == d.idVendor) &&
           (hotplug.product == LIBUSB_HOTPLUG_MATCH_ANY || hotplug.product == d.idProduct) &&
           (hotplug.deviceClass == LIBUSB_HOTPLUG_MATCH_ANY || hotplug.deviceClass == d.bDeviceClass);
}

int libusb_hotplug_register_callback(libusb_context* context, int events, int flags, int vendorId, int productId,
                                     int deviceClass, libusb_hotplug_callback_fn callback, void* userData,
                                     libusb_hotplug_callback_handle* callbackHandle)
{
    State& s = GetState();
    Lock lock(s.mutex);
    context = ResolveContext(s, context, "libusb_hotplug_register_callback");
    if (context == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    const int validEvents = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    if (events == 0 || (events & ~validEvents) != 0 || (flags & ~LIBUSB_HOTPLUG_ENUMERATE) != 0 ||
        (vendorId != LIBUSB_HOTPLUG_MATCH_ANY && (vendorId & ~0xFFFF) != 0) ||
        (productId != LIBUSB_HOTPLUG_MATCH_ANY && (productId & ~0xFFFF) != 0) ||
        (deviceClass != LIBUSB_HOTPLUG_MATCH_ANY && (deviceClass & ~0xFF) != 0) || callback == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (s.globalFaults[FAKEUSB_CALL_HOTPLUG_REGISTER] < 0)
        return s.globalFaults[FAKEUSB_CALL_HOTPLUG_REGISTER];
    Hotplug hotplug;
    hotplug.handle = s.nextHotplugHandle++;
    hotplug.events = events;
    hotplug.vendor = vendorId;
    hotplug.product = productId;
    hotplug.deviceClass = deviceClass;
    hotplug.fn = callback;
    hotplug.user = userData;
    context->hotplugs.push_back(hotplug);
    // Written before the enumeration below, so a callback that runs from there can already use it
    // to deregister itself.
    if (callbackHandle != nullptr)
        *callbackHandle = hotplug.handle;
    if ((flags & LIBUSB_HOTPLUG_ENUMERATE) != 0) {
        // Devices already present are reported from here, on the caller's thread; the answers are ignored.
        std::vector<libusb_device*> present;
        // An arrival message may still be pending for a device listed here. It is delivered later
        // as well, so the callback can be called twice for one plug.
        for (libusb_device* device : context->devices)
            if (HotplugMatches(hotplug, device, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)) {
                // The device may be unplugged while the mutex is released for the callbacks; the
                // reference keeps it alive until they are done.
                ++device->references;
                present.push_back(device);
            }
        lock.unlock();
        for (libusb_device* device : present)
            callback(context, device, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, userData);
        lock.lock();
        for (libusb_device* device : present)
            UnrefDevice(s, device);
    }
    return 0;
}

void libusb_hotplug_deregister_callback(libusb_context* context, libusb_hotplug_callback_handle callbackHandle)
{
    State& s = GetState();
    Lock lock(s.mutex);
    context = ResolveContext(s, context, "libusb_hotplug_deregister_callback");
    if (context == nullptr)
        return;
    // A call in progress on the event-handling thread goes on; it is not waited for.
    EraseHotplug(context, callbackHandle);
}

// ---- event handling -------------------------------------------------------------------------------

static void ExpireTransfers(State& s, libusb_context* context, Clock::time_point now, Clock::time_point* next)
{
    std::vector<Transfer*> expired;
    for (auto& entry : s.transfers) {
        Transfer& transfer = *entry.second;
        if (transfer.phase != Phase::Queued || transfer.context != context || !transfer.hasDeadline)
            continue;
        if (transfer.deadline <= now)
            expired.push_back(&transfer);
        else if (transfer.deadline < *next)
            *next = transfer.deadline;
    }
    for (Transfer* transfer : expired) {
        RemoveFromQueue(*transfer);
        CompleteTransfer(s, *transfer, LIBUSB_TRANSFER_TIMED_OUT);
        Pump(s, *transfer->camera, *transfer->endpoint);
    }
}

// Copies the result to the host's record and calls it back with the mutex released. Example:
// serial 7 is dropped by a close and the record is submitted again as 8; the message for 7 no
// longer matches and is ignored.
static void DeliverTransfer(State& s, Lock& lock, const Event& event)
{
    auto it = s.transfers.find(event.transfer);
    if (it == s.transfers.end())
        return;
    Transfer& transfer = *it->second;
    if (transfer.serial != event.serial || transfer.phase != Phase::Completed)
        return; // dropped by a close or an exit
    libusb_transfer* record = transfer.record;
    // Done before the callback, which may submit the transfer again or free it.
    transfer.phase = Phase::Idle;
    transfer.session.reset();
    record->status = transfer.status;
    record->actual_length = transfer.received;
    if (transfer.freeWhenDone) {
        // Freed by the host while in flight: nothing is called back.
        DestroyTransfer(s, record);
        return;
    }
    // Read before the callback, because afterwards the record may be freed. With
    // LIBUSB_TRANSFER_FREE_TRANSFER set the callback must leave the freeing to the call below,
    // which takes the mutex itself and so runs without it.
    const uint8_t flags = record->flags;
    const libusb_transfer_cb_fn callback = record->callback;
    lock.unlock();
    if (callback != nullptr)
        callback(record);
    if ((flags & LIBUSB_TRANSFER_FREE_TRANSFER) != 0)
        libusb_free_transfer(record);
    lock.lock();
}

// Calls the callbacks that match, in order of registration, and then gives back the message's
// device reference. That reference keeps the device alive throughout, even after its list entry
// has gone.
static void DeliverHotplug(State& s, Lock& lock, libusb_context* context, const Event& event)
{
    // Collected as handles, not pointers, because callbacks may register or deregister others and
    // so change the vector during the loop.
    std::vector<libusb_hotplug_callback_handle> matching;
    for (const Hotplug& hotplug : context->hotplugs)
        if (HotplugMatches(hotplug, event.device, event.hotplugEvent))
            matching.push_back(hotplug.handle);
    for (libusb_hotplug_callback_handle id : matching) {
        const Hotplug* registered = FindHotplug(context, id);
        if (registered == nullptr)
            continue; // deregistered by an earlier callback
        const Hotplug hotplug = *registered;
        // A test can stop the thread in this gate, between the choice of a callback and its call,
        // to place a deregistration exactly there.
        void (*const gate)(void*) = s.hotplugGate;
        void* const gateUser = s.hotplugGateUser;
        // Chosen under the lock, called without it: a deregistration may come in between.
        lock.unlock();
        if (gate != nullptr)
            gate(gateUser);
        const int finished = hotplug.fn(context, event.device, event.hotplugEvent, hotplug.user);
        lock.lock();
        // A callback that answers non-zero wants no more calls. Erasing is harmless if it has
        // already deregistered itself.
        if (finished != 0)
            EraseHotplug(context, id);
    }
    UnrefDevice(s, event.device);
}

// Runs one round: waits until a message is pending or time is up, then delivers what is there. A
// zero timeout only polls. Timing out is not an error, so the answer 0 does not say that anything
// was delivered.
int libusb_handle_events_timeout_completed(libusb_context* context, struct timeval* tv, int* completed)
{
    State& s = GetState();
    Lock lock(s.mutex);
    context = ResolveContext(s, context, "libusb_handle_events_timeout_completed");
    if (context == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (tv == nullptr || tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000)
        return LIBUSB_ERROR_INVALID_PARAM;
    const Clock::time_point until =
        Clock::now() + std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
    if (context->handling) {
        // Another thread handles events: wait for it to finish a round, as an event waiter does.
        if (completed != nullptr && *completed != 0)
            return 0;
        const uint64_t round = context->rounds;
        // The condition variable also wakes for new messages and deadlines; the round count makes
        // the waiter ignore those.
        context->wake.wait_until(lock, until, [&] { return context->rounds != round; });
        return 0;
    }
    context->handling = true;
    // Read once, under the mutex, before waiting: if the awaited work is already done, the call
    // returns without blocking.
    if (completed == nullptr || *completed == 0) {
        for (;;) {
            const Clock::time_point now = Clock::now();
            Clock::time_point next = until;
            ExpireTransfers(s, context, now, &next);
            // Expiring comes first, so a timeout leads straight to delivery. With a limit of 100
            // ms and a transfer due in 30, the wait ends after 30, the transfer is timed out and
            // its message ends the loop.
            if (!context->events.empty() || now >= until)
                break;
            context->wake.wait_until(lock, next);
        }
        // Only what is pending now: a completion that a callback causes is handled in a later round.
        std::deque<Event> batch;
        // Swapping out the queue also lets other threads post messages while a callback runs with
        // the mutex released.
        batch.swap(context->events);
        for (const Event& event : batch) {
            if (event.isHotplug)
                DeliverHotplug(s, lock, context, event);
            else
                DeliverTransfer(s, lock, event);
        }
    }
    context->handling = false;
    // Raised together with the end of `handling`, before the mutex is released, so a woken waiter
    // sees the round as finished.
    ++context->rounds;
    context->wake.notify_all();
    return 0;
}

int libusb_handle_events_timeout(libusb_context* context, struct timeval* tv)
{
    return libusb_handle_events_timeout_completed(context, tv, nullptr);
}

// Waits at most 60 seconds and may then return with nothing handled, so callers use it in a loop.
int libusb_handle_events(libusb_context* context)
{
    struct timeval tv = {60, 0};
    return libusb_handle_events_timeout_completed(context, &tv, nullptr);
}

// ---- control interface ----------------------------------------------------------------------------

int fakeusb_add_camera(const FakeUsbCamera* config, int plugged)
{
    if (config == nullptr || config->endpoint_count < 0 || config->endpoint_count > FAKEUSB_MAX_ENDPOINTS)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::set<unsigned char> addresses;
    for (int i = 0; i < config->endpoint_count; ++i) {
        const unsigned char address = config->endpoints[i].address;
        // The low four bits are the endpoint number, which must not be 0, and the top bit is the
        // direction; the bits between must be clear. 0x81 and 0x01 can exist together, while 0x80,
        // 0x91 and a repeated 0x81 are refused.
        if ((address & 0x0F) == 0 || (address & 0x70) != 0 || !addresses.insert(address).second)
            return LIBUSB_ERROR_INVALID_PARAM;
    }
    State& s = GetState();
    Lock lock(s.mutex);
    auto camera = std::make_unique<Camera>();
    camera->id = static_cast<int>(s.cameras.size()) + 1;
    camera->config = *config;
    const char* texts[3] = {config->manufacturer, config->product, config->serial_number};
    for (int index = 1; index <= 3; ++index)
        if (texts[index - 1] != nullptr)
            camera->strings[index] = texts[index - 1];
    for (int index = 1; index <= 3; ++index)
        camera->stringIndexes[index - 1] = static_cast<uint8_t>(texts[index - 1] != nullptr ? index : 0);
    // The texts were copied into `strings` above, so the caller may free its own after the call.
    camera->config.manufacturer = nullptr; // the caller's pointers are not kept
    camera->config.product = nullptr;
    camera->config.serial_number = nullptr;
    camera->endpoints.resize(static_cast<size_t>(config->endpoint_count));
    for (int i = 0; i < config->endpoint_count; ++i)
        camera->endpoints[static_cast<size_t>(i)].config = config->endpoints[i];
    // Refers to the camera itself, not to the unique_ptr, so it stays good after the move.
    Camera& added = *camera;
    s.cameras.push_back(std::move(camera));
    if (plugged != 0)
        Attach(s, added);
    return added.id;
}

int fakeusb_plug(int id)
{
    State& s = GetState();
    Lock lock(s.mutex);
    Camera* camera = FindCamera(s, id);
    if (camera == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    if (camera->session)
        return LIBUSB_ERROR_BUSY;
    Attach(s, *camera);
    return 0;
}

int fakeusb_unplug(int id)
{
    State& s = GetState();
    Lock lock(s.mutex);
    Camera* camera = FindCamera(s, id);
    if (camera == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    if (!camera->session)
        return LIBUSB_ERROR_NO_DEVICE;
    Detach(s, *camera);
    return 0;
}

// Unplugs, if plugged in, and plugs in again under one lock, so no call of the host sees the gap.
// It still gets both messages, departure first, and old handles stay with the stay that ended.
int fakeusb_replug(int id)
{
    State& s = GetState();
    Lock lock(s.mutex);
    Camera* camera = FindCamera(s, id);
    if (camera == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    if (camera->session)
        Detach(s, *camera);
    Attach(s, *camera);
    return 0;
}

int fakeusb_device_address(int id)
{
    State& s = GetState();
    Lock lock(s.mutex);
    Camera* camera = FindCamera(s, id);
    if (camera == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    return camera->session ? static_cast<int>(camera->session->address) : static_cast<int>(LIBUSB_ERROR_NO_DEVICE);
}

// Works while the camera is plugged in; the next read of the index sees the new text. A null text
// removes the string, and reading it then stalls with LIBUSB_ERROR_PIPE.
int fakeusb_set_string(int id, int index, const char* text)
{
    State& s = GetState();
    Lock lock(s.mutex);
    Camera* camera = FindCamera(s, id);
    if (camera == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    if (index < 1 || index > 255)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (text == nullptr)
        camera->strings.erase(index);
    else
        camera->strings[index] = text;
    return 0;
}

// Id 0 sets the global switch, which for device calls is a default for all cameras. Calls before
// FAKEUSB_CALL_OPEN concern no camera and accept id 0 only. An unplug fault needs a particular
// camera. An error of 0 clears the switch.
int fakeusb_set_fault(int id, int call, int error)
{
    if (call < 0 || call >= FAKEUSB_CALL_COUNT || error > FAKEUSB_FAULT_UNPLUG)
        return LIBUSB_ERROR_INVALID_PARAM;
    const bool global = call < FAKEUSB_CALL_OPEN;
    State& s = GetState();
    Lock lock(s.mutex);
    if (id == 0) {
        if (error == FAKEUSB_FAULT_UNPLUG)
            return LIBUSB_ERROR_INVALID_PARAM;
        s.globalFaults[call] = error;
        return 0;
    }
    Camera* camera = FindCamera(s, id);
    if (camera == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    if (global)
        return LIBUSB_ERROR_INVALID_PARAM;
    camera->faults[call] = error;
    return 0;
}

void fakeusb_set_cancel_fails_when_unplugged(int on)
{
    State& s = GetState();
    Lock lock(s.mutex);
    s.cancelFailsWhenUnplugged = on != 0;
}

// Adds one outcome to the endpoint's list; each accepted submission takes one, and submissions
// beyond the list behave normally. Transfers already queued keep the outcome they started with.
int fakeusb_script_transfer(int id, unsigned char address, int outcome, int value)
{
    State& s = GetState();
    Lock lock(s.mutex);
    Endpoint* endpoint = FindEndpoint(s, id, address);
    if (endpoint == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    switch (outcome) {
    case FAKEUSB_OUTCOME_FULL:
    case FAKEUSB_OUTCOME_WITHHOLD:
        break;
    case FAKEUSB_OUTCOME_SHORT:
        // An IN transfer is cut short by what fakeusb_queue_in supplies, so this outcome is for
        // OUT only.
        if (endpoint->IsIn() || value < 0)
            return LIBUSB_ERROR_INVALID_PARAM;
        break;
    case FAKEUSB_OUTCOME_STATUS:
        if (value < LIBUSB_TRANSFER_COMPLETED || value > LIBUSB_TRANSFER_OVERFLOW)
            return LIBUSB_ERROR_INVALID_PARAM;
        break;
    default:
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    endpoint->script.emplace_back(outcome, value);
    return 0;
}

int fakeusb_set_halt(int id, unsigned char address, int on)
{
    State& s = GetState();
    Lock lock(s.mutex);
    Camera* camera = nullptr;
    Endpoint* endpoint = FindEndpoint(s, id, address, &camera);
    if (endpoint == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    endpoint->halted = on != 0;
    // Transfers waiting when the halt begins are answered with a stall at once. When it is lifted,
    // data kept behind it can flow again.
    if (camera->session)
        Pump(s, *camera, *endpoint);
    s.changed.notify_all();
    return 0;
}

// Sends data from the camera, cut into packets as on the bus: 1100 bytes with a packet size of 512
// become 512, 512 and 76. Packets no transfer wants yet stay until one is submitted or the camera
// is unplugged.
int fakeusb_queue_in(int id, unsigned char address, const void* data, size_t length, int flags)
{
    State& s = GetState();
    Lock lock(s.mutex);
    Camera* camera = nullptr;
    Endpoint* endpoint = FindEndpoint(s, id, address, &camera);
    if (endpoint == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    if (!endpoint->IsIn() || (data == nullptr && length != 0) || (flags & ~FAKEUSB_IN_ZLP) != 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (!camera->session)
        return LIBUSB_ERROR_NO_DEVICE;
    const size_t packetSize = endpoint->PacketSize();
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t offset = 0; offset < length; offset += packetSize) {
        const size_t n = std::min(packetSize, length - offset);
        endpoint->packets.emplace_back(bytes + offset, bytes + offset + n);
    }
    // 1024 bytes are two full packets and do not end a larger transfer; with FAKEUSB_IN_ZLP an
    // empty packet follows and ends it. No data at all is sent as one empty packet.
    if (length == 0 || ((flags & FAKEUSB_IN_ZLP) != 0 && length % packetSize == 0))
        endpoint->packets.emplace_back();
    Pump(s, *camera, *endpoint);
    s.changed.notify_all();
    return 0;
}

// Takes bytes the camera received while it had no handler, waiting up to timeoutMs for the first
// of them. It answers what is there, up to size, without waiting for the buffer to fill; 0 means
// that nothing came in time.
int fakeusb_read_out(int id, unsigned char address, void* buffer, size_t size, int timeoutMs)
{
    State& s = GetState();
    Lock lock(s.mutex);
    Endpoint* endpoint = FindEndpoint(s, id, address);
    if (endpoint == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    // The count is answered as an int, so larger sizes are refused.
    if (endpoint->IsIn() || (buffer == nullptr && size != 0) || size > 0x7FFFFFFF)
        return LIBUSB_ERROR_INVALID_PARAM;
    s.changed.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)),
                       [&] { return !endpoint->outStream.empty(); });
    const size_t n = std::min(size, endpoint->outStream.size());
    if (n != 0) {
        std::memcpy(buffer, endpoint->outStream.data(), n);
        endpoint->outStream.erase(endpoint->outStream.begin(), endpoint->outStream.begin() + static_cast<long>(n));
    }
    return static_cast<int>(n);
}

// Waits until at least `count` transfers are with the device, unfinished. Completed ones waiting
// for their callback do not count. The answer may exceed `count`, and a timeout gives a negative
// error.
int fakeusb_wait_queued(int id, unsigned char address, int count, int timeoutMs)
{
    State& s = GetState();
    Lock lock(s.mutex);
    Endpoint* endpoint = FindEndpoint(s, id, address);
    if (endpoint == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    const bool reached = s.changed.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)), [&] {
        return static_cast<int>(endpoint->queue.size()) >= count;
    });
    return reached ? static_cast<int>(endpoint->queue.size()) : LIBUSB_ERROR_TIMEOUT;
}

int fakeusb_endpoint_stats(int id, unsigned char address, FakeUsbEndpointStats* stats)
{
    State& s = GetState();
    Lock lock(s.mutex);
    Endpoint* endpoint = FindEndpoint(s, id, address);
    if (endpoint == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    if (stats == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    *stats = FakeUsbEndpointStats{};
    stats->submitted = endpoint->submitted;
    stats->queued = static_cast<int>(endpoint->queue.size());
    stats->last_length = endpoint->lastLength;
    for (const auto& packet : endpoint->packets)
        stats->in_bytes_waiting += packet.size();
    stats->out_bytes_unread = endpoint->outStream.size();
    return 0;
}

// Sets, replaces or removes the camera's handler. A replacement keeps the worker and its inbox, so
// items not yet handled go to the new handler.
int fakeusb_set_handler(int id, const FakeUsbHandler* handler)
{
    State& s = GetState();
    Lock lock(s.mutex);
    Camera* camera = FindCamera(s, id);
    if (camera == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    if (handler == nullptr) {
        ClearHandler(s, lock, *camera);
        return 0;
    }
    if (handler->on_out == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    camera->handler = *handler;
    camera->hasHandler = true;
    if (!camera->worker.joinable()) {
        // The new thread first has to get the mutex held here, so workerId is set before any
        // handler can run and compare itself with it.
        camera->worker = std::thread(WorkerMain, camera, camera->workerGeneration);
        camera->workerId = camera->worker.get_id();
    } else if (camera->workerId != std::this_thread::get_id()) {
        // A call of the previous handler may still run; once it returns, its user data is free.
        s.changed.wait(lock, [&] { return !camera->inHandler; });
    }
    return 0;
}

// A gate already read by the delivering thread may still be called once after it has been changed.
void fakeusb_set_hotplug_gate(void (*gate)(void* user), void* user)
{
    State& s = GetState();
    Lock lock(s.mutex);
    s.hotplugGate = gate;
    s.hotplugGateUser = gate != nullptr ? user : nullptr;
}

void fakeusb_counters(FakeUsbCounters* counters)
{
    if (counters == nullptr)
        return;
    State& s = GetState();
    Lock lock(s.mutex);
    *counters = FakeUsbCounters{};
    counters->contexts = static_cast<int>(s.contexts.size());
    counters->devices = static_cast<int>(s.devices.size());
    counters->device_lists = static_cast<int>(s.lists.size());
    counters->handles = static_cast<int>(s.handles.size());
    counters->transfers = static_cast<int>(s.transfers.size());
    // In flight means submitted and not yet called back, so finished transfers waiting for event
    // handling are included.
    for (const auto& entry : s.transfers)
        counters->transfers_in_flight += entry.second->phase != Phase::Idle ? 1 : 0;
    counters->config_descriptors = static_cast<int>(s.configs.size());
    for (libusb_context* context : s.contexts)
        counters->hotplug_callbacks += static_cast<int>(context->hotplugs.size());
}

void fakeusb_set_misuse_aborts(int on)
{
    State& s = GetState();
    Lock lock(s.mutex);
    s.misuseAborts = on != 0;
}

int fakeusb_misuse_count(void)
{
    State& s = GetState();
    Lock lock(s.mutex);
    return s.misuses;
}

// Answers the full length of the text, even if the buffer is smaller, so a caller can see that it
// was cut. With size 5, an 8-character text gives 4 characters and a zero, and the answer is 8.
int fakeusb_last_misuse(char* buffer, size_t size)
{
    State& s = GetState();
    Lock lock(s.mutex);
    if (buffer != nullptr && size != 0) {
        const size_t n = std::min(size - 1, s.lastMisuse.size());
        std::memcpy(buffer, s.lastMisuse.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<int>(s.lastMisuse.size());
}

// Removes the cameras and restores the switches to their defaults for the next test. Contexts,
// devices, handles and transfers of the host stay registered and remain in fakeusb_counters;
// camera ids and bus addresses continue from where they were.
void fakeusb_reset(void)
{
    State& s = GetState();
    Lock lock(s.mutex);
    // Counted by index, because ClearHandler can release the mutex and a camera added meanwhile
    // may move the vector's storage.
    for (size_t i = 0; i < s.cameras.size(); ++i) {
        Camera& camera = *s.cameras[i];
        if (camera.removed)
            continue;
        // Before the unplug, so the handler is not told of it and has returned, with its thread
        // ended, before the camera is taken away.
        ClearHandler(s, lock, camera);
        if (camera.session)
            Detach(s, camera);
        for (Endpoint& endpoint : camera.endpoints) {
            endpoint.script.clear();
            endpoint.halted = false;
        }
        camera.removed = true;
    }
    std::fill(std::begin(s.globalFaults), std::end(s.globalFaults), 0);
    s.cancelFailsWhenUnplugged = false;
    s.hotplugGate = nullptr;
    s.hotplugGateUser = nullptr;
    s.misuseAborts = true;
    s.misuses = 0;
    s.lastMisuse.clear();
    s.changed.notify_all();
}

} // extern "C"
