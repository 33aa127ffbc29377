// Soak of the channel stack over TCP on loopback: the host's stack opened to the virtual camera, used
// (property table loaded, a property set, the image list read) and closed again round after round,
// also with the camera dropping the connection at a random point of each round; neither the process's
// threads, nor its open descriptors, nor its heap may grow.
#include "VyxDeviceControl.h"
#include "VyxImageEnumeration.h"
#include "VyxTransport_Tcp.h"

#include "AgentRig.h"
#include "ProcessCounts.h"
#include "TcpCameraListener.h"
#include "VirtualCamera.h"
#include "VirtualCameraChannel2.h"
#include "VirtualCameraChannel3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

// Rounds of each soak: the full count in a plain build, fewer where the sanitizers slow every round
// down. OVREL_SOAK_ROUNDS overrides both.
#ifdef OVREL_PROCESS_COUNTS_SANITIZED
constexpr int kDefaultRounds = 80;
#else
constexpr int kDefaultRounds = 200;
#endif
// Rounds run before the first measurement, so that what the process sets up once (the log bus, the
// protocol registry, the allocator's own caches) is there already.
constexpr int kWarmUpRounds = 3;
// The seed of the drop points; OVREL_SOAK_SEED overrides it to explore others.
constexpr unsigned kDefaultSeed = 0x5EED2026u;

// The property the rounds set, an I32 in -30..30 that starts at 0.
constexpr u32 kSetPropertyId = 0x1003;

int RoundsFromEnvironment()
{
    const char* text = std::getenv("OVREL_SOAK_ROUNDS");
    const int rounds = text != nullptr ? std::atoi(text) : 0;
    return rounds > 0 ? rounds : kDefaultRounds;
}

unsigned SeedFromEnvironment()
{
    const char* text = std::getenv("OVREL_SOAK_SEED");
    return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 0)) : kDefaultSeed;
}

// ---------------------------------------------------------------------------------------------
// One round

// Where the camera drops the connection: after the N-th packet it sent, or after the N-th packet it
// received (handled and answered); never in a clean round.
struct DropPoint {
    enum Kind { kNone, kAfterSent, kAfterReceived };
    Kind kind = kNone;
    std::size_t packets = 0;

    std::string Text() const
    {
        if (kind == kNone)
            return "no drop";
        return std::string(kind == kAfterSent ? "drop after sent packet " : "drop after received packet ") +
               std::to_string(packets);
    }
};

// What one round saw: the device's loss and what both agents handed to their receivers.
class RoundEvents {
public:
    void OnLost()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lost = true;
        m_changed.notify_all();
    }

    void OnProperty(DeviceControlAgent::EnumPropertyNotify code, const std::vector<u32>& ids)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (code == DeviceControlAgent::kPropertyNotify_Added)
            m_added.insert(ids.begin(), ids.end());
        else if (code == DeviceControlAgent::kPropertyNotify_StateChange)
            m_stateChanged.insert(ids.begin(), ids.end());
        m_changed.notify_all();
    }

    void OnImage(ImageEnumeration::ImageEnumNotify code, const void* result)
    {
        // The receiver owns every result.
        ImageEnumeration::FreeNotifyResult(code, result);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (code == ImageEnumeration::kNotify_ImageListComplete)
            m_listComplete = true;
        m_changed.notify_all();
    }

    Universal::FunctionPointer0<void> LostCallback()
    {
        return Universal::FunctionPointer0<void>(
            Universal::MemberFunctionObject0<RoundEvents, void>(this, &RoundEvents::OnLost));
    }
    DeviceControlAgent::NotifyReceiver PropertyReceiver()
    {
        return DeviceControlAgent::NotifyReceiver(
            Universal::MemberFunctionObject2<RoundEvents, void, DeviceControlAgent::EnumPropertyNotify,
                                             const std::vector<u32>&>(this, &RoundEvents::OnProperty));
    }
    ImageEnumerationAgent::NotifyReceiver ImageReceiver()
    {
        return ImageEnumerationAgent::NotifyReceiver(
            Universal::MemberFunctionObject2<RoundEvents, void, ImageEnumeration::ImageEnumNotify, const void*>(
                this, &RoundEvents::OnImage));
    }

    // Waits until done() holds or the device is lost; true when done() holds.
    bool WaitUntil(const std::function<bool()>& done)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, kBound, [&] { return m_lost || done(); });
        return done();
    }

    // Read inside the predicates of WaitUntil (under the lock).
    const std::set<u32>& Added() const { return m_added; }
    const std::set<u32>& StateChanged() const { return m_stateChanged; }
    bool ListComplete() const { return m_listComplete; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_lost = false;
    std::set<u32> m_added;
    std::set<u32> m_stateChanged;
    bool m_listComplete = false;
};

struct RoundResult {
    bool tableLoaded = false;
    bool propertySet = false;
    bool listRead = false;
    // The text of an error a call of the host's stack threw; empty when none did.
    std::string error;
    // Packets the camera sent and received, for choosing drop points.
    std::size_t sent = 0;
    std::size_t received = 0;
};

Scenario SoakScenario()
{
    return ScenarioWith("VC-SOAK-0001",
                        {ChannelOn(2, kCameraPort, VersionWord(1, 1)), ChannelOn(3, kCameraPort, VersionWord(1, 0))});
}

std::vector<StoredImage> SoakImages()
{
    return {MakeStoredImage(101, "IMG_0101.YLV"), MakeStoredImage(102, "IMG_0102.YLV"),
            MakeStoredImage(103, "IMG_0103.JPG"), MakeStoredImage(104, "IMG_0104.YLV"),
            MakeStoredImage(105, "IMG_0105.YLV")};
}

// The shortened time-outs: every wait of a clean round ends on an event, so these only bound what a
// round with a dropped connection waits out (replies that cannot come any more).
ChannelTimeouts SoakChannelTimeouts()
{
    ChannelTimeouts timeouts;
    timeouts.openReplyMs = 500;
    timeouts.closeReplyMs = 500;
    timeouts.openRetryDelayMs = 10;
    timeouts.onlineWaitSliceMs = 10;
    return timeouts;
}

DeviceControlAgentSettings SoakControlSettings()
{
    DeviceControlAgentSettings settings;
    // Start waits this long for the whole table; the round waits for the rest on the notifications.
    settings.m_descriptorWaitMs = 50;
    settings.m_channel = SoakChannelTimeouts();
    return settings;
}

ImageEnumerationAgentSettings SoakImageSettings()
{
    ImageEnumerationAgentSettings settings;
    // The list is read once the agent has announced it complete (or the connection is gone).
    settings.m_listWaitMs = 50;
    settings.m_assembly.m_itemReadTimeoutMs = 1000;
    settings.m_channel = SoakChannelTimeouts();
    return settings;
}

// The use of an open stack: the agents started on the transport, the property table loaded, one
// property set and its state event received, the image list read; both agents stopped again.
void UseStack(ChannelTransport& transport, RoundEvents& events, const std::set<u32>& expectedIds, RoundResult& result)
{
    DeviceControlAgent control(transport, SoakControlSettings());
    ImageEnumerationAgent images(transport, SoakImageSettings());
    control.SetNotifyReceiver(events.PropertyReceiver());
    images.SetNotifyReceiver(events.ImageReceiver());

    control.Start();
    result.tableLoaded = events.WaitUntil([&] {
        return std::includes(events.Added().begin(), events.Added().end(), expectedIds.begin(), expectedIds.end());
    });

    if (result.tableLoaded) {
        const s32 value = 17;
        if (control.SetProperty(kSetPropertyId, VyxValue(kValueType_I32, &value, sizeof value)) &&
            events.WaitUntil([&] { return events.StateChanged().count(kSetPropertyId) != 0; })) {
            DeviceControl::PropertyState state;
            s32 got = 0;
            if (control.GetPropertyState(kSetPropertyId, state)) {
                state.value.value.GetSigned(got);
                result.propertySet = got == value;
            }
        }
    }

    images.Start();
    if (events.WaitUntil([&] { return events.ListComplete(); })) {
        std::vector<std::string> names;
        images.GetImageList([&](const ImageEnumerationAgent::ImageList& list) {
            for (const ImageEnumerationProtocol::ImageListItem& item : list)
                names.push_back(item.GetFileName());
        });
        result.listRead =
            names == std::vector<std::string>{"IMG_0101.YLV", "IMG_0102.YLV", "IMG_0103.JPG", "IMG_0104.YLV",
                                              "IMG_0105.YLV"};
    }

    images.Stop();
    control.Stop();
}

// Opens the stack, uses it and closes it again. In a clean round every step must succeed; with a drop
// point each step may fail once the connection is gone, and everything must still close.
RoundResult RunRound(const DropPoint& drop)
{
    RoundResult result;
    VirtualCamera camera(SoakScenario());
    Channel2Config channel2Config;
    channel2Config.properties = MakeScenarioProperties();
    InstallChannel2(camera, channel2Config);
    Channel3Config channel3Config;
    channel3Config.images = SoakImages();
    InstallChannel3(camera, channel3Config);
    if (drop.kind == DropPoint::kAfterReceived) {
        VirtualCameraFaults faults;
        faults.dropLinkAfterPackets = drop.packets;
        camera.SetFaults(faults);
    }
    TcpCameraListener listener(camera);
    if (drop.kind == DropPoint::kAfterSent)
        listener.SetCloseAfterPackets(drop.packets);

    const std::vector<u32> listedIds = ListedIds(channel2Config.properties);
    const std::set<u32> expectedIds(listedIds.begin(), listedIds.end());

    RoundEvents events;
    Transport::TcpDevice device(listener.DeviceMoniker());
    device.SetNotify(events.LostCallback());
    EXPECT_EQ(device.Open(), Platform::kIoResult_Success);
    {
        ChannelTransport transport(device, Transport::kDefaultPipeId);
        try {
            if (transport.Start() == Platform::kIoResult_Success)
                UseStack(transport, events, expectedIds, result);
        } catch (const Universal::UniversalError& error) {
            result.error = Universal::ToUtf8String(error.GetText(false)).CStr();
        }
        transport.Stop();
    }
    // Closing the device calls the lost-device callback once more if it has not run yet.
    device.Close();
    device.SetNotify(Universal::FunctionPointer0<void>());

    const Journal journal = camera.Snapshot();
    result.sent = static_cast<std::size_t>(journal.sentTotal);
    result.received = static_cast<std::size_t>(journal.receivedTotal);
    return result;
}

// Each round runs on a thread of its own: the allocator keeps freed blocks in a cache of the thread
// that freed them, counted as in use until that thread ends, so a test thread that freed the rounds'
// objects itself would seem to grow by that cache.
RoundResult RunRoundOnItsOwnThread(const DropPoint& drop)
{
    RoundResult result;
    std::thread thread([&] { result = RunRound(drop); });
    thread.join();
    return result;
}

// ---------------------------------------------------------------------------------------------

// Both soaks: warm-up rounds first (they also give the packet counts of a clean round, which bound
// the drop points), then the rounds, then the check that nothing grew.
class SoakTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_rounds = RoundsFromEnvironment();
        m_seed = SeedFromEnvironment();
        std::printf("[ soak     ] %d rounds, drop points from seed 0x%X (OVREL_SOAK_ROUNDS, OVREL_SOAK_SEED)\n", m_rounds,
                    m_seed);
        RecordProperty("rounds", m_rounds);
        RecordProperty("seed", std::to_string(m_seed));
        for (int i = 0; i < kWarmUpRounds; ++i) {
            const RoundResult result = RunRoundOnItsOwnThread(DropPoint());
            ASSERT_TRUE(result.tableLoaded && result.propertySet && result.listRead) << "warm-up round " << i;
            m_sentMost = std::max(m_sentMost, result.sent);
            m_receivedMost = std::max(m_receivedMost, result.received);
        }
        m_start = ProcessCounts::Now();
    }

    // Runs rounds until the first failure; round(i) answers whether the i-th round got through.
    template <class Round>
    void RunRounds(Round round)
    {
        int completed = 0;
        for (int i = 0; i < m_rounds && !HasFailure(); ++i)
            completed += round(i) ? 1 : 0;
        const ProcessCounts end = ProcessCounts::Now();
        std::printf("[ soak     ] %d of %d rounds completed; before: %s; after: %s\n", completed, m_rounds,
                    m_start.Text().c_str(), end.Text().c_str());
        // Every thread joined, every descriptor closed, the heap back to what it was within the slack.
        EXPECT_EQ(end.threads, m_start.threads) << m_start.Text() << " -> " << end.Text();
        EXPECT_EQ(end.descriptors, m_start.descriptors) << m_start.Text() << " -> " << end.Text();
        EXPECT_LT(end.heapBytes - m_start.heapBytes, kHeapSlackBytes) << m_start.Text() << " -> " << end.Text();
    }

    int m_rounds = 0;
    unsigned m_seed = 0;
    std::size_t m_sentMost = 0;
    std::size_t m_receivedMost = 0;
    ProcessCounts m_start;
};

TEST_F(SoakTest, StackOpenedUsedAndClosedRepeatedly)
{
    RunRounds([&](int i) {
        const RoundResult result = RunRoundOnItsOwnThread(DropPoint());
        EXPECT_TRUE(result.tableLoaded) << "round " << i;
        EXPECT_TRUE(result.propertySet) << "round " << i;
        EXPECT_TRUE(result.listRead) << "round " << i;
        EXPECT_EQ(result.error, "") << "round " << i;
        return result.tableLoaded && result.propertySet && result.listRead;
    });
}

// The camera drops the connection after a packet chosen at random among those of a clean round, sent
// or received; whatever was under way fails, and the stack still closes and leaves nothing behind.
TEST_F(SoakTest, StackOpenedAndClosedWithTheConnectionDroppedAtRandomPoints)
{
    std::mt19937 random(m_seed);
    std::map<std::string, int> errors;
    RunRounds([&](int i) {
        DropPoint drop;
        drop.kind = (random() & 1) != 0 ? DropPoint::kAfterSent : DropPoint::kAfterReceived;
        drop.packets = 1 + random() % (drop.kind == DropPoint::kAfterSent ? m_sentMost : m_receivedMost);
        SCOPED_TRACE("round " + std::to_string(i) + " of seed " + std::to_string(m_seed) + ": " + drop.Text());
        const RoundResult result = RunRoundOnItsOwnThread(drop);
        if (!result.error.empty())
            ++errors[result.error];
        return result.tableLoaded && result.propertySet && result.listRead;
    });
    // A call that fails because the camera has gone may throw; the stack must close all the same.
    for (const auto& entry : errors)
        std::printf("[ soak     ] %d rounds threw: %s\n", entry.second, entry.first.c_str());
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
