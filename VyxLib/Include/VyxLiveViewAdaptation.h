// The live view's automatic format and quality control: from each frame's figures and the last file's
// transfer time it chooses between uncompressed and compressed frames and steps the compression quality.
#pragma once

#include "VyxLiveViewProtocol.h"
#include "VyxProtocolVersion.h"

#include "OvrelUniversalString.h"

#include <atomic>

namespace Ovrel {
namespace Vyx {
namespace LiveView {

// What the control needs of the live-view agent that owns it. Called on the thread that feeds the
// control its frames (the agent's delivery thread); what these throw passes to that caller.
class IAdaptationHost {
public:
    // Asks the camera for frames of this format (1 or 0x10000).
    virtual void SetFormat(u32 format) = 0;
    // Asks the camera for this compression quality (the agent clamps it with ClampCompressionQuality).
    virtual void SetCompressionQuality(u32 quality) = 0;
    // The version negotiated on the message channel (throws while it is not open).
    virtual ProtocolVersion GetNegotiatedVersion() = 0;
    // The capabilities last reported (the compression quality limits and their texts).
    virtual Capabilities GetCachedCapabilities() = 0;
    // The cached configuration's autoFormat.
    virtual bool IsAutoFormatOn() = 0;

protected:
    ~IAdaptationHost() = default;
};

// Five samples; full on the sixth sample since it was last cleared, when it yields the mean of its
// middle three and starts again.
struct SampleWindow {
    static constexpr u32 kSize = 5;

    u32 m_entries[kSize] = {0, 0, 0, 0, 0};
    u32 m_nextIndex = 0;
    u32 m_count = 0;

    // Takes the sample. True when the window was full: middleMean is then (e1 + e2 + e3 + 1) / 3 of the
    // sorted entries in u32 arithmetic, and the window is cleared.
    bool Take(u32 sample, u32& middleMean);
    void Clear();
};

// The control's state and its decisions. ImageArrived and the windows belong to one thread (the
// delivery thread); the last transfer time, statistics valid and the current compression quality are
// atomic, since the control thread, the receive threads and application threads write them too.
class LiveViewAdaptation {
public:
    static constexpr u32 kWindowSize = SampleWindow::kSize;
    static constexpr double kThresholdNumerator = 1150.0;
    static constexpr double kLowerQualityBelow = 10.0;
    static constexpr double kRaiseQualityAbove = 13.225;
    static constexpr u32 kQualityStep = 5;
    static constexpr double kTimeScale = 1000.0;
    static constexpr u32 kNoStatistic = 0xFFFFFFFFu;

    // host must outlive the control.
    explicit LiveViewAdaptation(IAdaptationHost& host);

    LiveViewAdaptation(const LiveViewAdaptation&) = delete;
    LiveViewAdaptation& operator=(const LiveViewAdaptation&) = delete;

    // One frame's figures: compressionStatistic (of a compressed frame), the file size less the
    // version 1.4 header, the header's image size, and whether the frame was compressed. May call the
    // host's SetFormat and SetCompressionQuality; throws ModuleError 0x015E001D (with the text of the
    // quality limit) when a quality step is due under protocol 1.1 or lower. Delivery thread.
    void ImageArrived(u32 compressionStatistic, u32 sizeBeyondHeader, u32 imageSize, bool compressed);

    // The quality a request for this quality becomes: throws ModuleError 0x015E001D with the
    // minCompQuality text under protocol 1.1 or lower, else clamps into the cached limits. Any thread.
    u32 ClampCompressionQuality(u32 quality);

    // The transfer time of the last finished file in milliseconds. Any thread.
    void SetLastTransferTime(u32 milliseconds) { m_lastTransferTimeMs.store(milliseconds); }
    u32 GetLastTransferTime() const { return m_lastTransferTimeMs.load(); }
    // A statistic window was completed since automatic format was switched on or live view stopped.
    void SetStatisticsValid(bool valid) { m_statisticsValid.store(valid); }
    bool IsStatisticsValid() const { return m_statisticsValid.load(); }
    // The compression quality last set or reported. Any thread.
    void SetCurrentCompressionQuality(u32 quality) { m_currentCompressionQuality.store(quality); }
    u32 GetCurrentCompressionQuality() const { return m_currentCompressionQuality.load(); }

private:
    void StepQuality(double threshold);

    IAdaptationHost& m_host;
    std::atomic<u32> m_currentCompressionQuality{0};
    SampleWindow m_statisticWindow;
    SampleWindow m_timeWindow;
    double m_imagePerStatisticRatio = 0;
    std::atomic<u32> m_lastTransferTimeMs{0};
    double m_imagePerFileRatio = 0;
    std::atomic<bool> m_statisticsValid{false};
};

} // namespace LiveView
} // namespace Vyx
} // namespace Ovrel
