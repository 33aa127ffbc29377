// The live-view agent: its lifecycle and six threads, the cached replies and their reads, the control
// state, the configuration with its automatic control, and the handlers of what the camera sends.

#include "VyxLiveView.h"

#include "VyxLiveViewImage.h"
#include "VyxMessageAgent.h"

#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

namespace Ovrel {
namespace Vyx {

using Universal::ModuleError;
using namespace LiveView;
namespace Proto = LiveViewProtocol;

namespace {

constexpr u32 kError_ConfigNotSent = 0x015E0019;
// The host's configurations awaiting the camera's answer that are remembered.
constexpr std::size_t kMaxUnconfirmed = 8;
constexpr ProtocolVersion kVersion_1_1(1, 1);
constexpr ProtocolVersion kVersion_1_2(1, 2);

s64 SystemClockNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void* SubChannelParam(std::uintptr_t subChannel)
{
    return reinterpret_cast<void*>(subChannel);
}

void LogUnexpected(const Universal::UniversalError& error, const wchar_t* what)
{
    Universal::LogError(ModuleError(Universal::kGeneralError_UnexpectedException, what), L"%ls",
                        error.GetText(false).CStr());
}

void LogUnexpected(const std::exception& exception, const wchar_t* what)
{
    LogUnexpected(Universal::StdExceptionError(exception), what);
}

} // namespace

DataReceiverSettings LiveViewAgent::GetDataReceiverSettings()
{
    DataReceiverSettings settings;
    settings.logPrefix = L"Vyx ch5";
    settings.exactBufferSize = true;
    settings.beginDuringTransferAbortsCurrent = true;
    settings.unknownIdAbortsCurrent = true;
    settings.senderAbortLeadsToAbort = true;
    settings.answerUnknownAbortWithError = false;
    settings.answerUnknownTypeWithCommonError = false;
    settings.payloadPieceBytes = 0;
    return settings;
}

LiveViewAgent::LiveViewAgent(std::shared_ptr<IAllocator<unsigned char>> allocator, ChannelTransport& messageTransport,
                             ChannelTransport& dataTransport, const LiveViewAgentSettings& settings)
    : BaseDataAgent(5, 1, 2, messageTransport, dataTransport, settings.m_channel), m_settings(settings),
      m_controlThread(L"Vyx ch5 ctrl"), m_deliveryThread(L"Vyx ch5 dlvr"), m_notifyThread(L"Vyx ch5 ntfy"),
      m_sendThread(L"Vyx ch5 send"), m_receive1Thread(L"Vyx ch5 rcv1"), m_receive2Thread(L"Vyx ch5 rcv2"),
      m_pool(std::move(allocator), 2, 0x400000, L"Vyx ch5 "), m_capabilities(settings.m_tickMs),
      m_configuration(settings.m_tickMs), m_time(settings.m_tickMs), m_controlState(settings.m_tickMs),
      m_receiver(GetDataReceiverSettings(),
                 DataReceiverHooks{
                     // Frames are taken only while live view runs.
                     [this] { return m_controlState.Read().m_value == kLiveViewState_Running; },
                     nullptr, nullptr, nullptr, nullptr,
                     [this](ImageReceivePackage package, const DataTransferContext& context) {
                         m_deliveryQueue.Push(std::move(package));
                         m_adaptation.SetLastTransferTime(context.endTick - context.acknowledgedTick);
                     },
                     nullptr, nullptr},
                 m_pool,
                 DataTransferWriter::Sink{
                     [this] { return m_sendThread.IsRunning(); },
                     // The acknowledgements go out on 5.1, built for the version of 5.2.
                     [this]() -> std::optional<ProtocolVersion> {
                         WaitForMessageChannelOpen();
                         if (!GetDataChannel().IsOpen())
                             return std::nullopt;
                         return GetDataChannel().GetNegotiatedVersion();
                     },
                     [this](std::unique_ptr<SendMessageCommand> command) { m_sendQueue.Enqueue(std::move(command)); },
                     [this] { m_sendQueue.Clear(); },
                     // Channel 5 answers no message with a CommonError.
                     [](u32, const CommonMessageHeader&, ProtocolVersion) {}}),
      m_adaptation(*this)
{
    GetMessageChannel().Initialize();
    GetDataChannel().Initialize();
    m_closedEvent.Set();
    GetMessageChannel().AddSupportedVersion(ProtocolVersion(1, 0));
    GetMessageChannel().AddSupportedVersion(ProtocolVersion(1, 1));
    GetMessageChannel().AddSupportedVersion(ProtocolVersion(1, 2));
    GetDataChannel().AddSupportedVersion(ProtocolVersion(1, 0));
}

LiveViewAgent::~LiveViewAgent()
{
    Stop();
}

void LiveViewAgent::SetErrorCallback(const Universal::ErrorCallback& callback)
{
    Universal::ErrorDispatcher::SetErrorCallback(callback);
    GetMessageChannel().SetErrorCallback(callback);
    GetDataChannel().SetErrorCallback(callback);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

bool LiveViewAgent::AreThreadsRunning()
{
    return m_controlThread.IsRunning() && m_deliveryThread.IsRunning() && m_notifyThread.IsRunning() &&
           m_sendThread.IsRunning() && m_receive1Thread.IsRunning() && m_receive2Thread.IsRunning();
}

void LiveViewAgent::CreateThread(Platform::Thread_Cpp& thread, ThreadBody body, void* param)
{
    const Universal::MemberFunctionObject2<LiveViewAgent, void, Platform::Thread_Cpp&, void*> function(this, body);
    thread.Create(function, param, Platform::kInfiniteTimeout);
}

void LiveViewAgent::Start()
{
    Platform::ScopedLock lock(GetAgentMutex());
    if (AreThreadsRunning())
        return;
    try {
        Stop();
        // The probe on the caller's thread: a refusal is thrown to the caller, any other failure leaves
        // the agent quietly without threads.
        if (GetMessageChannel().Open() != Platform::kIoResult_Success)
            return;
        GetMessageChannel().Close();
        CreateThread(m_notifyThread, &LiveViewAgent::NotifyThreadBody, nullptr);
        CreateThread(m_controlThread, &LiveViewAgent::ControlThreadBody, nullptr);
        CreateThread(m_sendThread, &LiveViewAgent::SendThreadBody, nullptr);
        CreateThread(m_receive1Thread, &LiveViewAgent::ReceiveThreadBody, SubChannelParam(1));
        CreateThread(m_receive2Thread, &LiveViewAgent::ReceiveThreadBody, SubChannelParam(2));
        CreateThread(m_deliveryThread, &LiveViewAgent::DeliveryThreadBody, nullptr);
        if (!AreThreadsRunning())
            Stop();
    } catch (...) {
        Stop();
        throw;
    }
}

void LiveViewAgent::Stop()
{
    Platform::ScopedLock lock(GetAgentMutex());
    // The stop events first: a thread that saw the channels close must not open them again.
    RequestThreadsStop();
    m_deliveryThread.GetStopEvent()->Set();
    m_notifyThread.GetStopEvent()->Set();
    CloseChannels();
    for (Platform::Thread_Cpp* thread : {&m_sendThread, &m_receive1Thread, &m_receive2Thread, &m_controlThread,
                                         &m_deliveryThread, &m_notifyThread})
        MessageAgentCycle::JoinThread(*thread, m_settings.m_stopSliceMs);
}

void LiveViewAgent::RequestThreadsStop()
{
    m_controlThread.GetStopEvent()->Set();
    m_sendThread.GetStopEvent()->Set();
    m_receive1Thread.GetStopEvent()->Set();
    m_receive2Thread.GetStopEvent()->Set();
}

void LiveViewAgent::CloseChannels()
{
    m_openEvent.Reset();
    m_closedEvent.Set();
    GetDataChannel().Close();
    GetMessageChannel().Close();
    ResetState();
}

void LiveViewAgent::ResetState()
{
    m_capabilities.GetArrivedEvent().Reset();
    m_configuration.GetArrivedEvent().Reset();
    m_time.GetArrivedEvent().Reset();
    m_controlState.GetArrivedEvent().Reset();
    {
        Platform::ScopedLock lock(m_controlState.GetMutex());
        if (m_controlState.Value() != kLiveViewState_Stopped) {
            m_controlState.Value() = kLiveViewState_Stopped;
            m_controlState.GetChangedEvent().Set();
        }
    }
    m_receiver.ResetTransferState();
    {
        Platform::ScopedLock lock(m_configuration.GetMutex());
        m_unconfirmed.clear();
    }
    SetAutoFormat(false, false);
    m_sendQueue.Clear();
    m_deliveryQueue.Clear();
}

void LiveViewAgent::ReportThreadError(const Universal::UniversalError& error)
{
    ReportError(error);
}

bool LiveViewAgent::OpenChannels(Platform::BaseEventCondition& stopEvent)
{
    CloseChannels();
    Platform::BaseWaitObject* const waiting[] = {&m_sendWaitingEvent, &m_receive1WaitingEvent,
                                                 &m_receive2WaitingEvent};
    while (!Platform::WaitMultiple(nullptr, 3, waiting, true, m_settings.m_idleSliceMs)) {
        if (stopEvent.IsSet())
            return false;
    }
    ResetState();
    if (GetMessageChannel().IsConnected() && GetDataChannel().IsConnected() &&
        GetMessageChannel().Open() == Platform::kIoResult_Success &&
        GetDataChannel().Open() == Platform::kIoResult_Success) {
        m_closedEvent.Reset();
        m_openEvent.Set();
        return true;
    }
    CloseChannels();
    return false;
}

void LiveViewAgent::ControlThreadBody(Platform::Thread_Cpp& thread, void* /*param*/)
{
    thread.GetStartedEvent()->Set();
    Platform::BaseEventCondition& stopEvent = *thread.GetStopEvent();
    const Transport::AbortObjects leaveObjects{&stopEvent, &m_closedEvent};
    while (!stopEvent.IsSet()) {
        try {
            if (!OpenChannels(stopEvent))
                break;
            u32 control = 0;
            {
                Platform::ScopedLock lock(m_controlState.GetMutex());
                control = m_controlState.Value();
            }
            SendGetCapabilities();
            SendGetConfiguration();
            SendSetControl(control);
            m_controlReadyEvent.Set();
        } catch (const Universal::UniversalError& error) {
            ReportThreadError(error);
            break;
        } catch (const std::exception& exception) {
            ReportThreadError(Universal::StdExceptionError(exception));
            break;
        }
        try {
            m_receiver.RunTransferCycle(leaveObjects);
        } catch (const Universal::UniversalError& error) {
            ReportThreadError(error);
        } catch (const std::exception& exception) {
            ReportThreadError(Universal::StdExceptionError(exception));
        }
        CloseChannels();
    }
    CloseChannels();
    RequestThreadsStop();
}

bool LiveViewAgent::WaitForOpenEvent(Platform::Thread_Cpp& thread, Platform::EventCondition_Cpp& waitingEvent)
{
    waitingEvent.Set();
    u32 index = 0xFFFFFFFFu;
    Platform::WaitAny(&index, 4, static_cast<Platform::BaseWaitObject*>(thread.GetStopEvent()),
                      static_cast<Platform::BaseWaitObject*>(m_controlThread.GetStopEvent()),
                      static_cast<Platform::BaseWaitObject*>(&m_controlThread),
                      static_cast<Platform::BaseWaitObject*>(&m_openEvent));
    waitingEvent.Reset();
    return index == 3;
}

void LiveViewAgent::SendThreadBody(Platform::Thread_Cpp& thread, void* /*param*/)
{
    thread.GetStartedEvent()->Set();
    const Transport::AbortObjects abortObjects{thread.GetStopEvent(), &m_closedEvent};
    while (!thread.IsStopRequested()) {
        if (!WaitForOpenEvent(thread, m_sendWaitingEvent))
            break;
        try {
            m_sendQueue.RunSendLoop(GetMessageChannel(), abortObjects, L"Vyx ch5 ");
        } catch (const Universal::UniversalError& error) {
            ReportThreadError(error);
        } catch (const std::exception& exception) {
            ReportThreadError(Universal::StdExceptionError(exception));
        }
        CloseChannels();
    }
    CloseChannels();
    RequestThreadsStop();
}

void LiveViewAgent::ReceiveThreadBody(Platform::Thread_Cpp& thread, void* param)
{
    thread.GetStartedEvent()->Set();
    const std::uintptr_t subChannel = reinterpret_cast<std::uintptr_t>(param);
    if (subChannel != 1 && subChannel != 2) {
        Universal::LogInternalError(L"(subChannel == 1) || (subChannel == 2)", OVREL_SOURCE_LOCATION());
        RequestThreadsStop();
        return;
    }
    Channel& channel = subChannel == 1 ? GetMessageChannel() : GetDataChannel();
    Platform::EventCondition_Cpp& waitingEvent = subChannel == 1 ? m_receive1WaitingEvent : m_receive2WaitingEvent;
    const Transport::AbortObjects abortObjects{thread.GetStopEvent(), &m_closedEvent};
    while (!thread.IsStopRequested()) {
        if (!WaitForOpenEvent(thread, waitingEvent))
            break;
        ReadMessages(thread, channel, abortObjects);
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                CloseChannels();
                break;
            } catch (const Universal::UniversalError& error) {
                ReportThreadError(error);
            } catch (const std::exception& exception) {
                ReportThreadError(Universal::StdExceptionError(exception));
            }
        }
    }
    CloseChannels();
    RequestThreadsStop();
}

void LiveViewAgent::ReadMessages(Platform::Thread_Cpp& thread, Channel& channel,
                                 const Transport::AbortObjects& abortObjects)
{
    try {
        while (!thread.IsStopRequested() && !m_closedEvent.IsSet()) {
            u8 bytes[CommonMessageHeader::kSize];
            u32 bytesRead = 0;
            if (channel.Read(bytes, CommonMessageHeader::kSize, abortObjects, &bytesRead, Platform::kInfiniteTimeout) !=
                Platform::kIoResult_Success)
                return;
            if (bytesRead != CommonMessageHeader::kSize)
                OVREL_THROW_INTERNAL_ERROR(ModuleError(Universal::kGeneralError_UnexpectedResult),
                                           L"bytesRead == sizeof(commonHeader)");
            const CommonMessageHeader header = CommonMessageHeader::Decode(bytes);
            if (header.messageHeaderSize < CommonMessageHeader::kSize)
                Universal::ThrowError(
                    ModuleError(Universal::kGeneralError_InvalidData, L"Vyx ch5 message header size too small."));
            if (header.messageSize < header.messageHeaderSize)
                Universal::ThrowError(
                    ModuleError(Universal::kGeneralError_InvalidData, L"Vyx ch5 message size too small."));
            bool consumed = false;
            if (header.messageClass == kMessageClass_DataTransfer)
                consumed = m_receiver.HandleDataTransferMessage(header, channel, abortObjects);
            else if (header.messageClass == kMessageClass_LiveView)
                consumed = HandleLiveViewMessage(header, channel, abortObjects);
            else if (header.messageClass == kMessageClass_Common && header.messageType == kCommonMessageType_CommonError)
                consumed = HandleCommonErrorMessage(header, channel, abortObjects);
            else
                consumed = HandleUnknownMessage(header, channel, abortObjects);
            if (!consumed)
                return;
        }
    } catch (const Universal::UniversalError& error) {
        ReportThreadError(error);
    } catch (const std::exception& exception) {
        ReportThreadError(Universal::StdExceptionError(exception));
    }
}

void LiveViewAgent::DeliveryThreadBody(Platform::Thread_Cpp& thread, void* /*param*/)
{
    thread.GetStartedEvent()->Set();
    try {
        while (!thread.IsStopRequested()) {
            ImageReceivePackage package;
            if (!m_deliveryQueue.Pop(package)) {
                u32 index = 0xFFFFFFFFu;
                Platform::WaitAny(&index, 2, static_cast<Platform::BaseWaitObject*>(thread.GetStopEvent()),
                                  static_cast<Platform::BaseWaitObject*>(&m_deliveryQueue.GetNotEmptyEvent()));
                if (index == 0)
                    break;
                continue;
            }
            Deliver(package);
        }
    } catch (const Universal::UniversalError& error) {
        ReportThreadError(error);
    } catch (const std::exception& exception) {
        ReportThreadError(Universal::StdExceptionError(exception));
    }
}

void LiveViewAgent::Deliver(ImageReceivePackage& package)
{
    if (m_controlState.Read().m_value != kLiveViewState_Running) {
        Universal::LogInfo(L"Live view stopped. Discarding live view image.");
    } else if (!package.buffer.IsEmpty() && package.size > 0) {
        Universal::LogInfo(L"Vyx ch5 delivering live view image (id=%u, size=%u (%u MB), filename=\"%hs\")",
                           unsigned(package.dataId), unsigned(package.size),
                           unsigned((u64(package.size) + 1048575u) / 1048576u), package.fileName.c_str());
        Platform::ScopedLock lock(m_imageReceiverMutex);
        if (m_imageReceiver) {
            try {
                m_imageReceiver(package);
            } catch (const Universal::UniversalError& error) {
                LogUnexpected(error, L"Vyx ch5 image receiver");
            } catch (const std::exception& exception) {
                LogUnexpected(exception, L"Vyx ch5 image receiver");
            }
        } else {
            Universal::LogError(L"Vyx ch5 No image receiver method defined. Live view image discarded!");
        }
    } else {
        Universal::LogError(L"Vyx ch5 trying to deliver an empty live view image.");
    }
    package.buffer.Reset();
}

void LiveViewAgent::NotifyThreadBody(Platform::Thread_Cpp& thread, void* /*param*/)
{
    thread.GetStartedEvent()->Set();
    try {
        while (!thread.IsStopRequested()) {
            u32 index = 0xFFFFFFFFu;
            Platform::WaitAny(&index, 4, static_cast<Platform::BaseWaitObject*>(thread.GetStopEvent()),
                              static_cast<Platform::BaseWaitObject*>(&m_capabilities.GetChangedEvent()),
                              static_cast<Platform::BaseWaitObject*>(&m_configuration.GetChangedEvent()),
                              static_cast<Platform::BaseWaitObject*>(&m_controlState.GetChangedEvent()));
            if (index == 0)
                break;
            // Copied under each cache's lock, announced with none held.
            Capabilities capabilities;
            if (m_capabilities.TakeChange(capabilities))
                CallNotifyReceiver(kLiveViewNotify_CapabilitiesChange, &capabilities);
            Configuration configuration;
            if (m_configuration.TakeChange(configuration))
                CallNotifyReceiver(kLiveViewNotify_ConfigurationChange, &configuration);
            u32 state = 0;
            if (m_controlState.TakeChange(state))
                CallNotifyReceiver(kLiveViewNotify_StateChange, reinterpret_cast<const void*>(std::uintptr_t(state)));
        }
    } catch (const Universal::UniversalError& error) {
        ReportThreadError(error);
    } catch (const std::exception& exception) {
        ReportThreadError(Universal::StdExceptionError(exception));
    }
}

void LiveViewAgent::CallNotifyReceiver(EnumNotify code, const void* payload)
{
    Platform::ScopedLock lock(m_notifyReceiverMutex);
    if (m_notifyReceiver.IsNull())
        return;
    try {
        m_notifyReceiver(code, payload);
    } catch (const Universal::UniversalError& error) {
        LogUnexpected(error, L"Vyx ch5 notify receiver");
    } catch (const std::exception& exception) {
        LogUnexpected(exception, L"Vyx ch5 notify receiver");
    }
}

void LiveViewAgent::SetImageReceiver(ImageReceiver receiver)
{
    Platform::ScopedLock agentLock(GetAgentMutex());
    Platform::ScopedLock lock(m_imageReceiverMutex);
    m_imageReceiver = std::move(receiver);
}

void LiveViewAgent::SetNotifyReceiver(const NotifyReceiver& receiver)
{
    Platform::ScopedLock agentLock(GetAgentMutex());
    Platform::ScopedLock lock(m_notifyReceiverMutex);
    if (&receiver != &m_notifyReceiver)
        m_notifyReceiver = receiver;
}

// ---------------------------------------------------------------------------------------------
// Requests

void LiveViewAgent::WaitForMessageChannelOpen()
{
    if (GetMessageChannel().WaitForOpen(m_settings.m_channelOpenWaitMs))
        return;
    Universal::LogInternalError(L"timeout waiting for subchannel open", OVREL_SOURCE_LOCATION());
    Universal::ThrowError(ModuleError(Universal::kGeneralError_NotOpen, L"Vyx ch5 "));
}

bool LiveViewAgent::QueueRequest(const std::function<std::unique_ptr<SendMessageCommand>(ProtocolVersion)>& build)
{
    if (!m_sendThread.IsRunning())
        return false;
    WaitForMessageChannelOpen();
    m_sendQueue.Enqueue(build(GetMessageChannel().GetNegotiatedVersion()));
    return true;
}

bool LiveViewAgent::SendGetCapabilities()
{
    return QueueRequest([](ProtocolVersion v) { return Proto::BuildGetCapabilities(v); });
}

bool LiveViewAgent::SendGetConfiguration()
{
    return QueueRequest([](ProtocolVersion v) { return Proto::BuildGetConfiguration(v); });
}

bool LiveViewAgent::SendSetConfiguration(const Configuration& configuration)
{
    return QueueRequest([&](ProtocolVersion v) { return Proto::BuildSetConfiguration(v, configuration); });
}

bool LiveViewAgent::SendGetControl()
{
    return QueueRequest([](ProtocolVersion v) { return Proto::BuildGetControl(v); });
}

bool LiveViewAgent::SendSetControl(u32 control)
{
    return QueueRequest([&](ProtocolVersion v) { return Proto::BuildSetControl(v, control); });
}

bool LiveViewAgent::SendGetTime()
{
    return QueueRequest([](ProtocolVersion v) { return Proto::BuildGetTime(v); });
}

bool LiveViewAgent::SendSetWhiteBalancePoint(const WhiteBalancePoint& point)
{
    return QueueRequest([&](ProtocolVersion v) { return Proto::BuildSetWhiteBalancePoint(v, point); });
}

bool LiveViewAgent::SetWhiteBalancePoint(const WhiteBalancePoint& point)
{
    return SendSetWhiteBalancePoint(point);
}

// ---------------------------------------------------------------------------------------------
// Cached replies

template <class T>
T LiveViewAgent::ReadCached(CachedReply<T>& cache, bool (LiveViewAgent::*request)(), const wchar_t* failureText)
{
    const typename CachedReply<T>::Snapshot first = cache.Read();
    if (first.m_arrived && first.m_ageMs <= m_settings.m_cachedReplyAgeMs)
        return first.m_value;
    const bool queued = (this->*request)();
    if (first.m_arrived)
        return first.m_value; // the reply refreshes the cache later
    if (queued && Platform::WaitSingle(&cache.GetArrivedEvent(), m_settings.m_cachedReplyWaitMs)) {
        const typename CachedReply<T>::Snapshot second = cache.Read();
        if (second.m_arrived)
            return second.m_value;
    }
    Universal::ThrowError(ModuleError(Universal::kGeneralError_UnexpectedError, failureText));
}

Capabilities LiveViewAgent::GetCapabilities()
{
    return ReadCached(m_capabilities, &LiveViewAgent::SendGetCapabilities,
                      L"Cannot retrieve live view capabilities timed out (after 1 sec)");
}

bool LiveViewAgent::IsWhiteBalancePointSupported()
{
    return (GetCapabilities().m_flags & Capabilities::kFlag_WhiteBalancePoint) != 0;
}

Configuration LiveViewAgent::GetConfiguration()
{
    return ReadCached(m_configuration, &LiveViewAgent::SendGetConfiguration, L"Cannot retrieve live view configuration.");
}

EnumLiveViewState LiveViewAgent::GetState()
{
    return static_cast<EnumLiveViewState>(
        ReadCached(m_controlState, &LiveViewAgent::SendGetControl, L"Cannot retrieve live view state."));
}

bool LiveViewAgent::GetTime(u32& time)
{
    time = 0;
    m_time.GetArrivedEvent().Reset();
    if (SendGetTime() && Platform::WaitSingle(&m_time.GetArrivedEvent(), m_settings.m_timeWaitMs)) {
        Platform::ScopedLock lock(m_time.GetMutex());
        time = m_time.Value();
        return true;
    }
    Universal::LogWarning(L"Cannot retrieve precise live view time.");
    return false;
}

// ---------------------------------------------------------------------------------------------
// Configuration and the automatic control

void LiveViewAgent::SetConfiguration(const Configuration& configuration)
{
    Platform::ScopedLock lock(m_configuration.GetMutex());
    SetConfigurationLocked(configuration);
}

void LiveViewAgent::SetConfigurationLocked(const Configuration& c)
{
    if (!m_configuration.GetArrivedEvent().IsSet())
        return;
    if (c == m_configuration.Value())
        return;
    // The owner hears of the host's own change at once, before the camera answers.
    const Configuration previous = m_configuration.Value();
    m_configuration.Value() = c;
    m_configuration.GetChangedEvent().Set();

    const ProtocolVersion version = GetMessageChannel().GetNegotiatedVersion();
    Universal::LogInfo(L"Vyx ch5 SetConfiguration ------------------------------");
    if (version >= kVersion_1_1)
        Universal::LogInfo(L"Vyx ch5 SetCfg config id     = %u", unsigned(c.m_configId.m_value));
    Universal::LogInfo(L"Vyx ch5 SetCfg flags         = 0x%X", unsigned(c.m_flags));
    Universal::LogInfo(L"Vyx ch5 SetCfg src crop      = %u x %u (%u, %u)", unsigned(c.m_cropWidth),
                       unsigned(c.m_cropHeight), unsigned(c.m_cropX), unsigned(c.m_cropY));
    Universal::LogInfo(L"Vyx ch5 SetCfg pref dim      = %u", unsigned(c.m_preferredMaxDimension));
    Universal::LogInfo(L"Vyx ch5 SetCfg quality       = %f", double(c.m_quality));
    Universal::LogInfo(L"Vyx ch5 SetCfg lightness     = %f", double(c.m_lightness));
    Universal::LogInfo(L"Vyx ch5 SetCfg format        = 0x%X", unsigned(c.m_format));
    Universal::LogInfo(L"Vyx ch5 SetCfg color mode    = 0x%X", unsigned(c.m_colorMode));
    Universal::LogInfo(L"Vyx ch5 SetCfg no downsample = %u", unsigned(c.m_noDownsample ? 1 : 0));
    if (version >= kVersion_1_2)
        Universal::LogInfo(L"Vyx ch5 SetCfg compQuality   = %u", unsigned(c.m_compQuality.m_value));
    Universal::LogInfo(L"Vyx ch5 SetConfiguration ..............................");

    if (!SendSetConfiguration(c))
        throw ModuleError(kError_ConfigNotSent, L"Could not send LiveVIew config object, send thread is not running!");
    // The first entry is what the camera held before the host's changes: its answer to a request it
    // took before this one still reports that.
    if (m_unconfirmed.empty())
        m_unconfirmed.push_back(previous);
    m_unconfirmed.push_back(c);
    if (m_unconfirmed.size() > kMaxUnconfirmed)
        m_unconfirmed.pop_front();
}

void LiveViewAgent::EnsureConfiguration()
{
    // Reading with its request and wait, with no lock held: the handler that stores the camera's
    // answer needs the configuration's lock.
    (void)GetConfiguration();
}

void LiveViewAgent::SetFormat(u32 format)
{
    EnsureConfiguration();
    Platform::ScopedLock lock(m_configuration.GetMutex());
    // Read and write as one step; a close in between leaves no configuration to change.
    if (!m_configuration.GetArrivedEvent().IsSet())
        Universal::ThrowError(ModuleError(Universal::kGeneralError_UnexpectedError, L"Cannot retrieve live view configuration."));
    Configuration configuration = m_configuration.Value();
    configuration.m_format = format;
    SetConfigurationLocked(configuration);
}

void LiveViewAgent::SetAutoFormat(bool enable, bool resetOnly)
{
    if (resetOnly) {
        m_adaptation.SetStatisticsValid(false);
        return;
    }
    if (enable && GetMessageChannel().GetNegotiatedVersion() < kVersion_1_2)
        Universal::ThrowError(ModuleError(kVyxError_FeatureNotSupported,
                                          L"Vyx ch5 Auto format not supported in this protocol version."));
    if (enable)
        EnsureConfiguration();
    Platform::ScopedLock lock(m_configuration.GetMutex());
    if (enable == m_configuration.Value().m_autoFormat ||
        (m_capabilities.Read().m_value.m_formatMask & Capabilities::kFormatMask_Compressed) == 0)
        return;
    if (enable) {
        SetFormat(kLiveViewFormat_Compressed);
        m_adaptation.SetStatisticsValid(false);
    }
    m_configuration.Value().m_autoFormat = enable;
}

void LiveViewAgent::SetCompressionQuality(u32 quality)
{
    const u32 clamped = m_adaptation.ClampCompressionQuality(quality);
    EnsureConfiguration();
    Platform::ScopedLock lock(m_configuration.GetMutex());
    if (!m_configuration.GetArrivedEvent().IsSet())
        Universal::ThrowError(ModuleError(Universal::kGeneralError_UnexpectedError, L"Cannot retrieve live view configuration."));
    Configuration configuration = m_configuration.Value();
    m_adaptation.SetCurrentCompressionQuality(clamped);
    configuration.m_compQuality.m_value = static_cast<u8>(clamped);
    SetConfigurationLocked(configuration);
}

void LiveViewAgent::LiveViewImageArrived(u32 compressionStatistic, u32 sizeBeyondHeader, u32 imageSize, bool compressed)
{
    m_adaptation.ImageArrived(compressionStatistic, sizeBeyondHeader, imageSize, compressed);
}

ProtocolVersion LiveViewAgent::GetNegotiatedVersion()
{
    return GetMessageChannel().GetNegotiatedVersion();
}

Capabilities LiveViewAgent::GetCachedCapabilities()
{
    return m_capabilities.Read().m_value;
}

bool LiveViewAgent::IsAutoFormatOn()
{
    Platform::ScopedLock lock(m_configuration.GetMutex());
    return m_configuration.Value().m_autoFormat;
}

// ---------------------------------------------------------------------------------------------
// Control state

void LiveViewAgent::StartLiveView()
{
    if (!Platform::WaitSingle(&m_controlReadyEvent, m_settings.m_controlReadyWaitMs))
        Universal::LogWarning(L"Timed out while trying to start LiveView. ControlThread did not become ready in time!");
    Platform::ScopedLock lock(m_controlState.GetMutex());
    if (m_controlState.Value() != kLiveViewState_Running) {
        m_controlState.Value() = kLiveViewState_Running;
        m_controlState.GetChangedEvent().Set();
    }
    SendSetControl(kLiveViewState_Running);
}

void LiveViewAgent::StopLiveView()
{
    Platform::ScopedLock lock(m_controlState.GetMutex());
    if (m_controlState.Value() != kLiveViewState_Stopped) {
        m_controlState.Value() = kLiveViewState_Stopped;
        m_controlState.GetChangedEvent().Set();
        SetAutoFormat(false, true);
    }
    // The window opens before the request is queued, under the control-state lock that the control
    // handler also holds: a report that was on its way before the stop (the echo of an earlier start)
    // is then either stored before the stop or ignored, never stored over it.
    SetIgnoreWindow(true);
    try {
        SendSetControl(kLiveViewState_Stopped);
    } catch (const Universal::UniversalError& error) {
        SetIgnoreWindow(false);
        LogUnexpected(error, L"Vyx ch5 stop capture");
    } catch (const std::exception& exception) {
        SetIgnoreWindow(false);
        LogUnexpected(exception, L"Vyx ch5 stop capture");
    }
}

void LiveViewAgent::SetIgnoreWindow(bool active)
{
    std::lock_guard<std::mutex> windowLock(m_ignoreWindowMutex);
    m_ignoreWindowActive = active;
    m_ignoreWindowStartNs = active ? SystemClockNs() : 0;
    m_ignoreWindowLengthMs = active ? m_settings.m_ignoreWindowMs : 0;
}

void LiveViewAgent::PauseLiveView()
{
    Platform::ScopedLock lock(m_controlState.GetMutex());
    if (m_controlState.Value() == kLiveViewState_Stopped)
        return;
    if (m_controlState.Value() != kLiveViewState_Paused) {
        m_controlState.Value() = kLiveViewState_Paused;
        m_controlState.GetChangedEvent().Set();
    }
    SendSetControl(kLiveViewState_Paused);
}

bool LiveViewAgent::IsIgnoringControlMessages()
{
    std::lock_guard<std::mutex> lock(m_ignoreWindowMutex);
    if (m_ignoreWindowActive &&
        SystemClockNs() - m_ignoreWindowStartNs <= s64(m_ignoreWindowLengthMs) * 1000000)
        return true;
    m_ignoreWindowActive = false;
    m_ignoreWindowStartNs = 0;
    m_ignoreWindowLengthMs = 0;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Handlers

ProtocolVersion LiveViewAgent::GetDecodingVersion() const
{
    const Channel& channel = const_cast<LiveViewAgent*>(this)->GetMessageChannel();
    if (channel.IsNegotiatedAtLeast(1, 2))
        return kVersion_1_2;
    if (channel.IsNegotiatedAtLeast(1, 1))
        return kVersion_1_1;
    return ProtocolVersion(1, 0);
}

bool LiveViewAgent::ReceiveReport(const CommonMessageHeader& header, Channel& channel,
                                  const Transport::AbortObjects& abortObjects, u8* bytes, u32 layoutSize,
                                  u32 minHeaderSize)
{
    if (CommonMessageHeader::ReceiveHeader(bytes, layoutSize, minHeaderSize, header, channel, abortObjects) !=
        Platform::kIoResult_Success)
        return false;
    const u32 rest = header.messageSize - header.messageHeaderSize;
    return rest == 0 || SkipMessageBytes(rest, channel, abortObjects) == Platform::kIoResult_Success;
}

bool LiveViewAgent::HandleLiveViewMessage(const CommonMessageHeader& header, Channel& channel,
                                          const Transport::AbortObjects& abortObjects)
{
    switch (header.messageType) {
    case Proto::kType_CapabilitiesMessage:
        return HandleCapabilitiesMessage(header, channel, abortObjects);
    case Proto::kType_ConfigMessage:
        return HandleConfigMessage(header, channel, abortObjects);
    case Proto::kType_ControlMessage:
        return HandleControlMessage(header, channel, abortObjects);
    case Proto::kType_TimeMessage:
        return HandleTimeMessage(header, channel, abortObjects);
    default:
        return HandleUnknownMessage(header, channel, abortObjects);
    }
}

bool LiveViewAgent::HandleCapabilitiesMessage(const CommonMessageHeader& header, Channel& channel,
                                              const Transport::AbortObjects& abortObjects)
{
    const ProtocolVersion version = GetDecodingVersion();
    u8 bytes[Proto::kCapabilitiesMessageSize] = {};
    if (!ReceiveReport(header, channel, abortObjects, bytes, sizeof bytes,
                       Proto::HeaderSizeFor(Proto::kCapabilitiesMessageHeaderSizes, version)))
        return false;
    const Proto::CapabilitiesReport report = Proto::DecodeCapabilitiesMessage(bytes, version);
    const Capabilities& c = report.m_capabilities;
    Universal::LogInfo(L"Vyx ch5 capabilities msg ------------------------------");
    Universal::LogInfo(L"Vyx ch5 capabilities flags       = 0x%X", unsigned(c.m_flags));
    Universal::LogInfo(L"Vyx ch5 capabilities src area    = %u x %u", unsigned(c.m_sourceAreaWidth),
                       unsigned(c.m_sourceAreaHeight));
    Universal::LogInfo(L"Vyx ch5 capabilities max dim     = %u", unsigned(c.m_maxDimension));
    Universal::LogInfo(L"Vyx ch5 capabilities quality     = %f to %f", double(report.m_qualityA),
                       double(report.m_qualityB));
    Universal::LogInfo(L"Vyx ch5 capabilities lightness   = %f to %f", double(report.m_lightnessA),
                       double(report.m_lightnessB));
    Universal::LogInfo(L"Vyx ch5 capabilities format mask = 0x%X", unsigned(c.m_formatMask));
    Universal::LogInfo(L"Vyx ch5 capabilities color mask  = 0x%X", unsigned(c.m_colorMask));
    Universal::LogInfo(L"Vyx ch5 capabilities msg ..............................");
    m_capabilities.StoreReply(c);
    return true;
}

bool LiveViewAgent::HandleConfigMessage(const CommonMessageHeader& header, Channel& channel,
                                        const Transport::AbortObjects& abortObjects)
{
    const ProtocolVersion version = GetDecodingVersion();
    u8 bytes[Proto::kConfigMessageSize] = {};
    if (!ReceiveReport(header, channel, abortObjects, bytes, sizeof bytes,
                       Proto::HeaderSizeFor(Proto::kConfigMessageHeaderSizes, version)))
        return false;
    const Proto::ConfigReport report = Proto::DecodeConfigMessage(bytes, version);
    const Configuration& c = report.m_configuration;
    const bool has12 = version >= kVersion_1_2;
    Universal::LogInfo(L"Vyx ch5 config msg ------------------------------");
    Universal::LogInfo(L"Vyx ch5 config id            = %u", unsigned(c.m_configId.m_value));
    Universal::LogInfo(L"Vyx ch5 config flags         = 0x%X", unsigned(c.m_flags));
    Universal::LogInfo(L"Vyx ch5 config src crop      = %u x %u (%u, %u)", unsigned(c.m_cropWidth),
                       unsigned(c.m_cropHeight), unsigned(c.m_cropX), unsigned(c.m_cropY));
    Universal::LogInfo(L"Vyx ch5 config pref dim      = %u", unsigned(c.m_preferredMaxDimension));
    Universal::LogInfo(L"Vyx ch5 config quality       = %f", double(c.m_quality));
    Universal::LogInfo(L"Vyx ch5 config lightness     = %f", double(c.m_lightness));
    Universal::LogInfo(L"Vyx ch5 config format        = 0x%X", unsigned(c.m_format));
    Universal::LogInfo(L"Vyx ch5 config color mode    = 0x%X", unsigned(c.m_colorMode));
    Universal::LogInfo(L"Vyx ch5 config no downsample = %u", unsigned(c.m_noDownsample ? 1 : 0));
    Universal::LogInfo(L"Vyx ch5 config comp. quality = %u",
                       unsigned(has12 ? report.m_receivedCompQuality : Proto::kDefaultCompQuality));
    Universal::LogInfo(L"Vyx ch5 config msg ..............................");
    if (has12)
        m_adaptation.SetCurrentCompressionQuality(report.m_receivedCompQuality);

    Platform::ScopedLock lock(m_configuration.GetMutex());
    m_configuration.MarkArrived();
    if (c == m_configuration.Value()) {
        m_unconfirmed.clear();
        return true;
    }
    // The camera's answer to a request it took before the host's latest change (a GetConfiguration, or
    // an earlier SetConfiguration) while that change is on its way: it reports an older state and
    // changes nothing, so the host's change and the automatic control stay.
    for (std::size_t i = 0; i + 1 < m_unconfirmed.size(); ++i) {
        if (m_unconfirmed[i] == c) {
            m_unconfirmed.erase(m_unconfirmed.begin(), m_unconfirmed.begin() + std::ptrdiff_t(i));
            return true;
        }
    }
    m_unconfirmed.clear();
    const u16 held = m_configuration.Value().m_configId.m_value;
    // Replaced whole, autoFormat included: a change the camera reports ends the automatic control.
    m_configuration.Value() = c;
    if (version < kVersion_1_1)
        return true;
    const u16 received = c.m_configId.m_value;
    if (held != 0 && received != 0 && held != received) {
        // Another configuration than the one the host works with: kept, so that the next change
        // carries the camera's id, but not announced.
        Universal::LogInfo(L"Vyx ch5 Ignoring config change for id=%u (current=%u)", unsigned(received),
                           unsigned(held));
        return true;
    }
    m_configuration.GetChangedEvent().Set();
    return true;
}

bool LiveViewAgent::HandleControlMessage(const CommonMessageHeader& header, Channel& channel,
                                         const Transport::AbortObjects& abortObjects)
{
    u8 bytes[Proto::kControlMessageSize] = {};
    if (!ReceiveReport(header, channel, abortObjects, bytes, sizeof bytes, Proto::kControlMessageHeaderSizes[0].m_headerSize))
        return false;
    const Proto::ControlReport report = Proto::DecodeControlMessage(bytes);
    // Checked and stored under the control-state lock, which a stop holds while it opens the window.
    Platform::ScopedLock lock(m_controlState.GetMutex());
    if (IsIgnoringControlMessages()) {
        Universal::LogInfo(L"Vyx ch5 ignoring control msg (control=%u)", unsigned(report.m_control));
        return true;
    }
    // Stored before the lines are logged, so that whoever reads the log finds the state in the cache.
    m_controlState.StoreReply(report.m_state);
    Universal::LogInfo(L"Vyx ch5 control msg (control=%u)", unsigned(report.m_control));
    if (report.m_unknown)
        Universal::LogWarning(L"Vyx ch5 Unknown control state - treating as 'stop'");
    return true;
}

bool LiveViewAgent::HandleTimeMessage(const CommonMessageHeader& header, Channel& channel,
                                      const Transport::AbortObjects& abortObjects)
{
    u8 bytes[Proto::kTimeMessageSize] = {};
    if (!ReceiveReport(header, channel, abortObjects, bytes, sizeof bytes, Proto::kTimeMessageHeaderSizes[0].m_headerSize))
        return false;
    const u32 currentTime = Proto::DecodeTimeMessage(bytes);
    Universal::LogInfo(L"Vyx ch5 time msg (currentTime=%u)", unsigned(currentTime));
    Platform::ScopedLock lock(m_time.GetMutex());
    m_time.MarkArrived();
    m_time.Value() = currentTime;
    return true;
}

bool LiveViewAgent::HandleCommonErrorMessage(const CommonMessageHeader& header, Channel& channel,
                                             const Transport::AbortObjects& abortObjects)
{
    ReceivedCommonError error;
    if (!MessageAgentCycle::ReadCommonError(header, channel, abortObjects, L"Vyx ch5 ", error))
        return false;
    Universal::LogError(L"Vyx ch5 error: errorId = 0x%08x", unsigned(error.errorId));
    Universal::LogError(L"Vyx ch5 error: source class = %u type = 0x%02X", unsigned(error.sourceClass),
                        unsigned(error.sourceType));
    Universal::LogError(L"Vyx ch5 error: string = \"%hs\"", error.text.c_str());
    return true;
}

bool LiveViewAgent::HandleUnknownMessage(const CommonMessageHeader& header, Channel& channel,
                                         const Transport::AbortObjects& abortObjects)
{
    Universal::LogError(L"Vyx ch5 Received unknown message: class = %u type = 0x%02X", unsigned(header.messageClass),
                        unsigned(header.messageType));
    const u32 rest = header.messageSize - CommonMessageHeader::kSize;
    return rest == 0 || SkipMessageBytes(rest, channel, abortObjects) == Platform::kIoResult_Success;
}

} // namespace Vyx
} // namespace Ovrel
