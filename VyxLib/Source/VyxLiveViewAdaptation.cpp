/*
 * Decides as images arrive whether live view should run compressed or uncompressed, and whether
 * compression quality should move a step. ImageArrived feeds one SampleWindow per format, turns
 * its mean into a predicted rate for the other format, and asks the host to switch when that beats
 * a threshold taken from the latest transfer time. The ratios learned from compressed images are
 * what the uncompressed branch predicts with, so they are kept across a format switch.
 */
#include "VyxLiveViewAdaptation.h"

#include "VyxLiveViewImage.h"

#include "OvrelUniversalError.h"

#include <algorithm>

namespace Ovrel {
namespace Vyx {
namespace LiveView {

namespace {

// Compression quality steps need the limits that protocol 1.2 brought.
constexpr ProtocolVersion kLastVersionWithoutQuality(1, 1);

[[noreturn]] void ThrowNotInThisVersion(const wchar_t* text)
{
    Universal::ThrowError(Universal::ModuleError(kVyxError_FeatureNotSupported, text));
}

} // namespace

// Gives a result only on the call after the window has filled, so the sample that triggers it has
// already replaced the oldest one. Sorting keeps the lowest entry out of the mean, and adding 1
// before dividing by 3 rounds to nearest: 10, 10 and 12 give 33 / 3 = 11.
bool SampleWindow::Take(u32 sample, u32& middleMean)
{
    m_entries[m_nextIndex] = sample;
    m_nextIndex = (m_nextIndex + 1) % kSize;
    ++m_count;
    if (m_count <= kSize)
        return false;
    std::sort(m_entries, m_entries + kSize);
    middleMean = u32(m_entries[1] + m_entries[2] + m_entries[3] + 1u) / 3u;
    Clear();
    return true;
}

void SampleWindow::Clear()
{
    m_nextIndex = 0;
    m_count = 0;
}

LiveViewAdaptation::LiveViewAdaptation(IAdaptationHost& host) : m_host(host) {}

void LiveViewAdaptation::ImageArrived(u32 compressionStatistic, u32 sizeBeyondHeader, u32 imageSize, bool compressed)
{
    if (!m_host.IsAutoFormatOn() || imageSize == 0)
        return;
    const double size = imageSize;
    double predictedRate = 0;
    u32 lastTransferTime = 0;
    if (compressed) {
        if (compressionStatistic == kNoStatistic || sizeBeyondHeader == 0)
            return;
        u32 mean = 0;
        if (!m_statisticWindow.Take(compressionStatistic, mean))
            return;
        m_statisticsValid.store(true);
        // Every division in double: a mean of 0 gives an infinity here, never an integer trap.
        m_imagePerStatisticRatio = size / double(mean);
        m_imagePerFileRatio = size / double(sizeBeyondHeader);
        lastTransferTime = m_lastTransferTimeMs.load();
        double transferBeyondStatistic = 1.0;
        if (lastTransferTime == 0 || lastTransferTime < mean) {
            lastTransferTime = mean + 1;
            m_lastTransferTimeMs.store(lastTransferTime);
        } else {
            transferBeyondStatistic = double(lastTransferTime - mean);
        }
        predictedRate = double(sizeBeyondHeader) * kTimeScale / transferBeyondStatistic / size;
    } else {
        if (!m_statisticsValid.load())
            m_host.SetFormat(kLiveViewFormat_Compressed);
        if (m_imagePerStatisticRatio <= 0)
            m_imagePerStatisticRatio = 1.0;
        lastTransferTime = m_lastTransferTimeMs.load();
        u32 mean = 0;
        if (!m_timeWindow.Take(lastTransferTime, mean))
            return;
        // The time per compressed image is the mean transfer time shrunk by the file ratio, plus
        // the statistic expected for this size. With size 6000000, mean 100, file ratio 10 and
        // statistic ratio 200000 the result is kTimeScale / (10 + 30).
        predictedRate =
            kTimeScale / ((size / m_imagePerFileRatio) / (size / double(mean)) + size / m_imagePerStatisticRatio);
    }
    if (lastTransferTime == 0)
        return;
    const double threshold = kThresholdNumerator / double(lastTransferTime);
    if (predictedRate > threshold) {
        m_host.SetFormat(compressed ? u32(kLiveViewFormat_Rgb24) : u32(kLiveViewFormat_Compressed));
        // Samples gathered under one format must not feed a decision made under the other.
        m_statisticWindow.Clear();
        m_timeWindow.Clear();
    }
    if (compressed)
        StepQuality(threshold);
}

void LiveViewAdaptation::StepQuality(double threshold)
{
    // A long transfer gives a low threshold and so lowers quality; between the two limits nothing
    // changes. The host is only asked: m_currentCompressionQuality is not written here.
    if (threshold < kLowerQualityBelow) {
        const Capabilities capabilities = m_host.GetCachedCapabilities();
        if (m_host.GetNegotiatedVersion() <= kLastVersionWithoutQuality)
            ThrowNotInThisVersion(capabilities.m_minCompQuality.m_text);
        const u32 current = m_currentCompressionQuality.load();
        // With less than one step left the request is 0, because the unsigned subtraction would
        // wrap.
        if (current > capabilities.m_minCompQuality.m_value)
            m_host.SetCompressionQuality(current >= kQualityStep ? current - kQualityStep : 0);
    } else if (threshold > kRaiseQualityAbove) {
        const Capabilities capabilities = m_host.GetCachedCapabilities();
        if (m_host.GetNegotiatedVersion() <= kLastVersionWithoutQuality)
            ThrowNotInThisVersion(capabilities.m_maxCompQuality.m_text);
        const u32 current = m_currentCompressionQuality.load();
        if (current < capabilities.m_maxCompQuality.m_value)
            m_host.SetCompressionQuality(current + kQualityStep);
    }
}

u32 LiveViewAdaptation::ClampCompressionQuality(u32 quality)
{
    const Capabilities capabilities = m_host.GetCachedCapabilities();
    if (m_host.GetNegotiatedVersion() <= kLastVersionWithoutQuality)
        ThrowNotInThisVersion(capabilities.m_minCompQuality.m_text);
    // The minimum is applied last, so it wins if the limits ever cross. With limits 20 and 80, 95
    // becomes 80 and 5 becomes 20.
    u32 clamped = std::min<u32>(quality, capabilities.m_maxCompQuality.m_value);
    clamped = std::max<u32>(clamped, capabilities.m_minCompQuality.m_value);
    return clamped;
}

} // namespace LiveView
} // namespace Vyx
} // namespace Ovrel
