// Shared pieces of the TCP transport tests: camera monikers of the raw peer and the lost-device counter.
#include "TcpTestSupport.h"

namespace Ovrel {
namespace Vyx {
namespace Testing {

Transport::DeviceMoniker RawListener::Moniker(int32_t connectTimeoutSec) const
{
    return Transport::DeviceMoniker(Transport::TcpMoniker("Raw peer", "localhost", Ipv4(), Port(), connectTimeoutSec));
}

void LostCounter::OnLost()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
    m_lastThread = std::this_thread::get_id();
    m_changed.notify_all();
}

Universal::FunctionPointer0<void> LostCounter::Callback()
{
    return Universal::FunctionPointer0<void>(
        Universal::MemberFunctionObject0<LostCounter, void>(this, &LostCounter::OnLost));
}

int LostCounter::Count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

bool LostCounter::WaitFor(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_count >= count; });
}

std::thread::id LostCounter::LastThread() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastThread;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
