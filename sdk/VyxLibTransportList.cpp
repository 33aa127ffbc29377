// The adapter's camera list, which merges discovery with the open cameras, and an open camera's
// connection kind.
#include "VyxLibTransport.h"

#include "LockContext.h"
#include "Sdk.h"

#include "Ambrel/DefaultFactory.h"

#include <climits>
#include <list>

using Ovrel::AmbrelC::CameraSpecification;
using Ovrel::AmbrelC::IString;
using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::TetherConnection;
using Ovrel::Vyx::Transport::DeviceMoniker;

namespace {

// A connection kind that a camera reports, when it is one the interface knows (1 to 4).
bool IsKnownKind(Ovrel::u32 kind)
{
    // Guards the casts to TetherConnection in List and ConnectionType: 0 or 5 is refused here and
    // so never becomes an enumerator that the interface does not have.
    return kind >= 1 && kind <= 4;
}

// A discovered moniker's entry, its texts made for it; open is left for the caller.
CameraSpecification EntryOf(const DeviceMoniker& moniker)
{
    // A moniker that is neither TCP nor USB leaves the switch with this entry as it was
    // constructed, and List still adds it.
    CameraSpecification entry;
    switch (moniker.GetType()) {
    case Ovrel::Vyx::Transport::kMonikerType_Tcp: {
        const Ovrel::Vyx::Transport::TcpMoniker& tcp = moniker.GetTcpMoniker();
        entry.mConnection = TetherConnection::Network;
        entry.mAddress = VyxLibTransport::CopyString(tcp.GetAddressText());
        const char* name = tcp.GetName();
        // The moniker's name may be null, which std::string cannot take, so an empty text stands
        // in for it.
        entry.mName = VyxLibTransport::CopyString(std::string(name != nullptr ? name : ""));
        entry.mSerialNumber = VyxLibTransport::CopyString(VyxLibTransport::extractSerialNumberFromName(name));
        break;
    }
    case Ovrel::Vyx::Transport::kMonikerType_Usb: {
        const Ovrel::Platform::Usb::DeviceMoniker_Linux& usb = moniker.GetUsbMoniker();
        entry.mConnection = TetherConnection::Usb;
        // A USB camera has no network address; the field gets an empty string object instead of
        // being left unset.
        entry.mAddress = VyxLibTransport::CopyString(std::string());
        entry.mName = VyxLibTransport::CopyString(Ovrel::Universal::STR_NoThrow<char>(usb.GetProduct()));
        entry.mSerialNumber = VyxLibTransport::CopyString(Ovrel::Universal::STR_NoThrow<char>(usb.GetSerialNumber()));
        break;
    }
    default:
        break;
    }
    return entry;
}

} // namespace

// Maps a null text to an empty one and leaves the rest to the std::string overload.
IString* VyxLibTransport::CopyString(const Ovrel::Universal::STR_NoThrow<char>& text)
{
    const char* chars = text.CStr();
    return CopyString(std::string(chars != nullptr ? chars : ""));
}

// Answers null when there is no Sdk, no factory or no new string, so an entry's text fields can be
// null once the Sdk is closed.
IString* VyxLibTransport::CopyString(const std::string& text)
{
    Sdk* sdk = Sdk::GetInstance(false);
    if (sdk == nullptr) {
        return nullptr;
    }
    // Held while the string is made, so that closing cannot delete the factory under it.
    const Sdk::FactoryInUse factory(*sdk);
    if (factory.Get() == nullptr) {
        return nullptr;
    }
    IString* string = factory.Get()->NewString();
    if (string == nullptr) {
        return nullptr;
    }
    // The library's own string type is filled directly as a std::string. Another implementation is
    // filled through the interface, whose length is an unsigned int: an empty text, or one longer
    // than UINT_MAX, leaves the new string as the factory made it.
    if (auto* own = dynamic_cast<Ovrel::AmbrelC::String*>(string)) {
        static_cast<std::string&>(*own) = text;
    } else if (!text.empty() && text.size() <= UINT_MAX) {
        string->AssignData(text.data(), static_cast<unsigned>(text.size()));
    }
    return string;
}

// Works in two passes: first each discovered camera, marked open if the table holds it, then the
// open cameras that discovery missed. With A and B discovered and B and C open, the list is A, B
// (open), C (open); C is left out if it is flagged as removed.
ErrorCode VyxLibTransport::List(Ovrel::AmbrelC::IVector<CameraSpecification>& cameras)
{
    std::list<DeviceMoniker> monikers;
    try {
        // Enumeration runs without the table's mutex and before anything is added, so a failure
        // leaves the caller's vector untouched.
        mDeviceManager.EnumerateDevices(monikers);
    } catch (const Ovrel::Universal::ModuleError& error) {
        return HandleModuleError(error, "Error in getting camera list!");
    } catch (const Ovrel::Universal::UniversalError& error) {
        return HandleUniversalError(error, "Internal error in getting camera list!");
    }

    for (const DeviceMoniker& moniker : monikers) {
        CameraSpecification entry = EntryOf(moniker);
        {
            LockContext lock(mOpenCamerasMutex);
            for (const auto& open : mOpenCameras) {
                if (IsSameDevice(open.second.moniker, moniker)) {
                    const Ovrel::u32 kind = open.second.camera->GetConnectionType();
                    entry.mOpen = true;
                    // The kind the camera reports replaces the one guessed from the moniker's
                    // type, but only when it is known; a reported 0 keeps Network or Usb from
                    // EntryOf.
                    if (IsKnownKind(kind)) {
                        entry.mConnection = static_cast<TetherConnection>(kind);
                    }
                    break;
                }
            }
        }
        cameras.Add(entry);
    }

    // Held through the whole second pass, so CopyString takes its hold on the factory inside this
    // mutex. Code that holds the factory must therefore not wait for this mutex.
    LockContext lock(mOpenCamerasMutex);
    for (const auto& open : mOpenCameras) {
        bool listed = false;
        for (const DeviceMoniker& moniker : monikers) {
            // Compared with the monikers rather than with the entries marked open, so a camera
            // opened since the first pass is not listed twice.
            listed = listed || IsSameDevice(open.second.moniker, moniker);
        }
        if (listed) {
            continue;
        }
        if (open.second.removed) {
            ovrel_ambrel_trace(5, "VyxLibTransport: Ignoring camera (%d) found in open-list but has been removed\n",
                               open.first);
            continue;
        }
        CameraSpecification entry;
        entry.mOpen = true;
        if (open.second.moniker.GetType() == Ovrel::Vyx::Transport::kMonikerType_Tcp) {
            entry.mConnection = TetherConnection::Network;
            entry.mAddress = CopyString(open.second.moniker.GetTcpMoniker().GetAddressText());
        } else {
            ovrel_ambrel_trace(1, "VyxLibTransport: Unexpected open USB unit not present in enumeration-list - maybe it "
                                  "has just been closed?\n");
            entry.mConnection = TetherConnection::Usb;
            entry.mAddress = CopyString(std::string());
        }
        // There is no discovered moniker to read texts from, so the name and serial number come
        // from those kept in the table entry.
        entry.mName = CopyString(open.second.modelName);
        entry.mSerialNumber = CopyString(open.second.serialNumber);
        cameras.Add(entry);
    }
    return ErrorCode::Success;
}

ErrorCode VyxLibTransport::ConnectionType(int camId, TetherConnection& connection)
{
    CameraPtr camera;
    const ErrorCode found = GetCamera(camId, camera);
    if (found != ErrorCode::Success) {
        return found;
    }
    const Ovrel::u32 kind = camera->GetConnectionType();
    // An unknown kind becomes None with Success, whereas List falls back to the moniker's type.
    connection = IsKnownKind(kind) ? static_cast<TetherConnection>(kind) : TetherConnection::None;
    return ErrorCode::Success;
}
