// The rig of the live-view agent tests: the virtual camera with channel 5 (5.1 and 5.2 on one pipe)
// over an in-memory link or TCP, the agent with short time-outs, and recorders of its notifications
// and frames.
#pragma once

#include "AgentRig.h"
#include "LogCapture.h"
#include "TestWaits.h"
#include "VirtualCameraChannel5.h"

#include "VyxLiveView.h"
#include "VyxLiveViewImage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

enum class RigKind { Memory, Tcp };

inline Scenario LiveViewScenario(uint32_t pipeId, uint8_t maxMinor)
{
    ChannelConfig message = ChannelOn(5, pipeId, VersionWord(1, maxMinor));
    message.subChannel = 1;
    ChannelConfig data = ChannelOn(5, pipeId, VersionWord(1, 0));
    data.subChannel = 2;
    return ScenarioWith("VC-LIVE-0005", {message, data});
}

// A clock the cached replies' age runs on, moved by the tests.
inline std::atomic<u32>& FakeTicks()
{
    static std::atomic<u32> ticks{1000};
    return ticks;
}
inline u32 FakeTick() { return FakeTicks().load(); }

inline LiveViewAgentSettings FastLiveViewSettings()
{
    LiveViewAgentSettings settings;
    settings.m_cachedReplyWaitMs = 300;
    settings.m_channelOpenWaitMs = 300;
    settings.m_ignoreWindowMs = 40;
    settings.m_idleSliceMs = 10;
    settings.m_channel.openRetryDelayMs = 10;
    return settings;
}

// What the agent notified, in order. The notify thread records; the rest from any thread.
class LiveViewNotes {
public:
    struct Entry {
        LiveViewAgent::EnumNotify code;
        u32 state = 0;
        LiveView::Configuration configuration;
        LiveView::Capabilities capabilities;
    };

    LiveViewAgent::NotifyReceiver Receiver()
    {
        return Universal::MemberFunctionObject2<LiveViewNotes, void, LiveViewAgent::EnumNotify, const void*>(
            this, &LiveViewNotes::OnNotify);
    }
    void OnNotify(LiveViewAgent::EnumNotify code, const void* payload)
    {
        Entry entry;
        entry.code = code;
        if (code == LiveViewAgent::kLiveViewNotify_StateChange)
            entry.state = u32(reinterpret_cast<std::uintptr_t>(payload));
        else if (code == LiveViewAgent::kLiveViewNotify_ConfigurationChange)
            entry.configuration = *static_cast<const LiveView::Configuration*>(payload);
        else
            entry.capabilities = *static_cast<const LiveView::Capabilities*>(payload);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.push_back(entry);
        }
        m_changed.notify_all();
    }
    std::vector<Entry> Entries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    bool WaitFor(const std::function<bool(const std::vector<Entry>&)>& condition,
                 std::chrono::milliseconds timeout = kBound) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return condition(m_entries); });
    }
    std::size_t Count(LiveViewAgent::EnumNotify code) const
    {
        std::size_t count = 0;
        for (const Entry& entry : Entries())
            count += entry.code == code ? 1 : 0;
        return count;
    }
    bool WaitForState(u32 state)
    {
        return WaitFor([&](const std::vector<Entry>& entries) {
            for (const Entry& e : entries)
                if (e.code == LiveViewAgent::kLiveViewNotify_StateChange && e.state == state)
                    return true;
            return false;
        });
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.clear();
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Entry> m_entries;
};

// The frames the agent delivered: each validated as a container; kept (holding its pool buffer) while
// keeping is on; the receiver can be held, so that the delivery thread waits inside it.
class FrameSink {
public:
    LiveViewAgent::ImageReceiver Receiver(LiveViewAgent* feedBack = nullptr)
    {
        return [this, feedBack](ImageReceivePackage& package) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                ++m_entered;
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return !m_hold; });
            }
            bool valid = false;
            try {
                LiveView::LiveViewImage image(package);
                valid = true;
                u32 statistic = 0;
                const bool hasStatistic = image.GetCompressionStatistic(statistic);
                if (feedBack != nullptr && (hasStatistic || !image.IsCompressed()))
                    feedBack->LiveViewImageArrived(statistic, image.GetSizeBeyondHeader(), image.GetImageSize(),
                                                   image.IsCompressed());
            } catch (const Universal::ModuleError&) {
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_delivered.push_back(package.dataId);
            m_valid.push_back(valid);
            if (m_keep)
                m_kept.push_back(package);
            m_changed.notify_all();
        };
    }
    void Keep(bool keep)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_keep = keep;
    }
    void Hold(bool hold)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_hold = hold;
        }
        m_changed.notify_all();
    }
    void ReleaseKept(std::size_t count)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (count-- > 0 && !m_kept.empty())
            m_kept.erase(m_kept.begin());
    }
    bool WaitForDelivered(std::size_t count, std::chrono::milliseconds timeout = kBound)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_delivered.size() >= count; });
    }
    bool WaitForEntered(std::size_t count, std::chrono::milliseconds timeout = kBound)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_entered >= count; });
    }
    std::vector<u32> Delivered() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_delivered;
    }
    std::vector<bool> Valid() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_valid;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<u32> m_delivered;
    std::vector<bool> m_valid;
    std::vector<ImageReceivePackage> m_kept;
    std::size_t m_entered = 0;
    bool m_keep = false;
    bool m_hold = false;
};

// The camera, channel 5 and the agent; the agent's receivers are the recorders here. Members go in
// reverse: the agent (stopped) before the camera.
class LiveViewRig {
public:
    explicit LiveViewRig(RigKind kind = RigKind::Memory, uint8_t maxMinor = 2,
                         LiveViewAgentSettings settings = FastLiveViewSettings(), Channel5Config config = Channel5Config())
    {
        if (kind == RigKind::Memory)
            m_rig = std::make_unique<MemoryRig>(LiveViewScenario(TestDevice::kDefaultPipe, maxMinor));
        else
            m_rig = std::make_unique<TcpRig>(LiveViewScenario(kCameraPort, maxMinor));
        m_channel5 = InstallChannel5(m_rig->Camera(), config);
        m_allocator = std::make_shared<Allocator>();
        m_agent = std::make_unique<LiveViewAgent>(m_allocator, m_rig->Transport(), m_rig->Transport(), settings);
        m_agent->SetClientMajorVersions(0x0101, 0x0101); // major 1 on both, as the channel list gives it
        m_agent->SetNotifyReceiver(m_notes.Receiver());
        m_agent->SetImageReceiver(m_frames.Receiver(m_agent.get()));
    }
    ~LiveViewRig()
    {
        m_frames.Hold(false);
        m_agent->Stop();
        m_channel5->StopStreaming();
        m_agent.reset();
    }

    // Started, with the answers to the opening requests (capabilities, configuration, control) in.
    void StartAndWaitForReplies()
    {
        const std::size_t controls = m_log.Count(L"Vyx ch5 control msg (control=");
        m_agent->Start();
        ASSERT_TRUE(m_agent->AreThreadsRunning());
        // Announced once stored: the first reports differ from the empty caches.
        ASSERT_TRUE(m_notes.WaitFor([](const std::vector<LiveViewNotes::Entry>& entries) {
            bool capabilities = false, configuration = false;
            for (const auto& e : entries) {
                capabilities |= e.code == LiveViewAgent::kLiveViewNotify_CapabilitiesChange;
                configuration |= e.code == LiveViewAgent::kLiveViewNotify_ConfigurationChange;
            }
            return capabilities && configuration;
        }));
        ASSERT_TRUE(m_log.WaitFor(L"Vyx ch5 control msg (control=", kBound, controls + 1));
    }

    // A camera message that the agent refuses (header size 8): its receive thread closes the channels
    // and the control thread opens them again.
    void ForceReopen()
    {
        const std::size_t opens = m_channel5->Journal().Count(kTypeLvGetConfiguration);
        std::vector<uint8_t> bad = EncodeControlMessage(1);
        bad[6] = 8;
        ASSERT_EQ(LinkResult::Ok, m_channel5->Sender().SendRaw(bad, 1));
        ASSERT_TRUE(m_channel5->WaitFor(
            [&](const Channel5Journal& j) { return j.Count(kTypeLvGetConfiguration) > opens; }));
    }

    CameraRig& Rig() { return *m_rig; }
    // The log of the whole test: it outlives the agent's threads, which log until they are joined.
    LogCapture& Log() { return m_log; }
    VirtualCameraChannel5& Camera5() { return *m_channel5; }
    LiveViewAgent& Agent() { return *m_agent; }
    LiveViewNotes& Notes() { return m_notes; }
    FrameSink& Frames() { return m_frames; }

private:
    LogCapture m_log;
    std::unique_ptr<CameraRig> m_rig;
    std::shared_ptr<VirtualCameraChannel5> m_channel5;
    std::shared_ptr<Allocator> m_allocator;
    LiveViewNotes m_notes;
    FrameSink m_frames;
    std::unique_ptr<LiveViewAgent> m_agent;
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
