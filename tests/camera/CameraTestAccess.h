// What the camera tests see of a camera's inside: its agents (borrowed under their slot's mutex),
// its pipe list, its stored capabilities reply, and the handlers its agents call.
#pragma once

#include "VyxCamera.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace Ovrel {
namespace Vyx {

// Lets a test read a camera's members and call its handlers directly, through static functions
// that take the Camera as their first argument. The readers of the pipe list, the agent slots and
// the stored reply each lock the mutex that goes with what they read, while the transfer event is
// asked without one. The notify functions turn plain numbers into the agents' enumerations and run
// the camera's handler on the calling thread, so its effects can be checked as soon as they
// return, without a real agent.
class CameraTestAccess {
public:
    struct Pipe {
        u32 pipeId;
        // Channel first, sub-channel second, in the order of the entry's descriptors.
        std::vector<std::pair<u8, u8>> channels;
        bool transportOpen;
    };

    // Copies ids and channel numbers out as plain values, so the caller can compare them after the
    // main mutex is released and holds no pointer into the camera's entries. The open flag is a
    // sample from that moment.
    static std::vector<Pipe> Pipes(Camera& camera)
    {
        std::lock_guard<std::recursive_mutex> lock(camera.m_mainMutex);
        std::vector<Pipe> pipes;
        for (const Camera::PipeEntry& entry : camera.m_pipes) {
            Pipe pipe{entry.pipeId, {}, entry.transport->IsOpen()};
            for (const auto& descriptor : entry.channels)
                pipe.channels.emplace_back(descriptor->m_channel, descriptor->m_subChannel);
            pipes.push_back(pipe);
        }
        return pipes;
    }

    // Which slots hold an agent: channels 0, 1, 2, 3, 4, 5, 255 in that order.
    static std::vector<bool> Agents(Camera& camera)
    {
        // Each slot is locked and released by itself, from left to right, so the result is seven
        // samples in a row and not one common moment.
        return {Has(camera.m_channel0), Has(camera.m_channel1), Has(camera.m_channel2), Has(camera.m_channel3),
                Has(camera.m_channel4), Has(camera.m_channel5), Has(camera.m_channel255)};
    }

    // Calls function with the agent (null when there is none) under its slot's mutex.
    template <class Function>
    static auto WithDeviceControl(Camera& camera, Function&& function)
    {
        // The plain auto return type drops references: a function that returns a reference gives
        // the caller a copy.
        return camera.WithAgent(camera.m_channel2, std::forward<Function>(function));
    }
    template <class Function>
    static auto WithImageEnumeration(Camera& camera, Function&& function)
    {
        return camera.WithAgent(camera.m_channel3, std::forward<Function>(function));
    }
    template <class Function>
    static auto WithDevelopment(Camera& camera, Function&& function)
    {
        return camera.WithAgent(camera.m_channel255, std::forward<Function>(function));
    }
    template <class Function>
    static auto WithProgramming(Camera& camera, Function&& function)
    {
        return camera.WithAgent(camera.m_channel1, std::forward<Function>(function));
    }
    template <class Function>
    static auto WithImageTransfer(Camera& camera, Function&& function)
    {
        return camera.WithAgent(camera.m_channel4, std::forward<Function>(function));
    }
    template <class Function>
    static auto WithLiveView(Camera& camera, Function&& function)
    {
        return camera.WithAgent(camera.m_channel5, std::forward<Function>(function));
    }
    template <class Function>
    static auto WithEnumeration(Camera& camera, Function&& function)
    {
        return camera.WithAgent(camera.m_channel0, std::forward<Function>(function));
    }

    // The stored capabilities reply (null when none), under its mutex.
    static const ImageEnumerationAgent::Capabilities* StoredCapabilities(Camera& camera)
    {
        std::lock_guard<std::mutex> lock(camera.m_capabilitiesMutex);
        // The camera's smart pointer keeps ownership; the caller must not delete the result.
        return camera.m_capabilities.get();
    }
    static bool TransferStateEventSet(Camera& camera) { return camera.m_transferStateEvent.IsSet(); }

    // The handlers, as the agents call them.
    static void PropertyNotify(Camera& camera, u32 code, const std::vector<u32>& ids)
    {
        camera.OnPropertyNotify(DeviceControlAgent::EnumPropertyNotify(code), ids);
    }
    static void ImageEnumNotify(Camera& camera, u32 code, const void* payload)
    {
        camera.OnImageEnumNotify(ImageEnumerationAgent::ImageEnumNotify(code), payload);
    }
    static void TransferNotify(Camera& camera, u32 code, const void* payload)
    {
        camera.OnTransferNotify(ImageTransferAgent::EnumNotify(code), payload);
    }
    static void LiveViewNotify(Camera& camera, u32 code, const void* payload)
    {
        camera.OnLiveViewNotify(LiveViewAgent::EnumNotify(code), payload);
    }
    static void DevelopmentMessage(Camera& camera, unsigned char type, const void* data, unsigned size)
    {
        camera.OnDevelopmentMessage(type, data, size);
    }
    static void ForwardError(Camera& camera, const Universal::UniversalError& error) { camera.ForwardError(error); }
    static void ForwardProgress(Camera& camera, const Universal::ProgressTask& task) { camera.ForwardProgress(task); }

private:
    template <class Slot>
    static bool Has(Slot& slot)
    {
        // This is a plain std::mutex, so Has must not run inside a With function's callback for
        // the same slot: one thread would lock it twice.
        std::lock_guard<std::mutex> lock(slot.mutex);
        return slot.agent != nullptr;
    }
};

} // namespace Vyx
} // namespace Ovrel
