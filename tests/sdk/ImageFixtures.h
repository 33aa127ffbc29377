// Fixtures of the image-object and event tests: a pool of two buffers over an allocator that counts
// its blocks, packages filled as a transfer fills them, and protocol results that report their end.
#pragma once

#include "BufferPool.h"
#include "OvrelPlatformSync.h"
#include "VyxDataTransfer.h"
#include "VyxImageEnumeration.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace Ovrel {
namespace Testing {

// Real memory, counted, so a test sees when a buffer is finally freed.
class CountingAllocator : public Vyx::IAllocator<unsigned char> {
public:
    unsigned char* Allocate(std::size_t size) override
    {
        ++mLive;
        return new unsigned char[size];
    }
    void Free(unsigned char* pointer) override
    {
        if (pointer == nullptr)
            return;
        --mLive;
        delete[] pointer;
    }
    int Live() const { return mLive.load(); }

private:
    std::atomic<int> mLive{0};
};

// Two buffers of 2 MiB (grown on demand), as the transfer agents keep them.
class TwoBufferPool {
public:
    static constexpr u32 kMiB = 1048576;

    TwoBufferPool()
        : mAllocator(std::make_shared<CountingAllocator>()),
          mPool(std::make_unique<BufferPool>(mAllocator, 2, 2 * kMiB, L"T "))
    {
        mFired.Set();
    }

    // A package of size bytes, filled with a pattern, in a buffer of the pool: what the agent hands
    // upward after the last block.
    Vyx::ImageReceivePackage Receive(u32 size, const std::string& name)
    {
        Vyx::ImageReceivePackage package;
        package.dataId = 7;
        package.fileName = name;
        package.buffer = mPool->GetBuffer(size, {&mFired});
        package.size = size;
        if (!package.buffer.IsEmpty()) {
            for (u32 i = 0; i < size; i += 4096)
                package.buffer.Get()[i] = static_cast<unsigned char>(i / 4096 + 1);
        }
        return package;
    }
    // A package holding these bytes from offset 0.
    Vyx::ImageReceivePackage Receive(const std::vector<std::uint8_t>& file)
    {
        Vyx::ImageReceivePackage package = Receive(static_cast<u32>(file.size()), "live");
        if (!package.buffer.IsEmpty())
            std::memcpy(package.buffer.Get(), file.data(), file.size());
        return package;
    }

    // Whether a buffer is free now, asked without waiting: the one found goes straight back.
    bool HasFreeBuffer()
    {
        BufferPtr probe = mPool->GetBuffer(1, {&mFired});
        return !probe.IsEmpty();
    }
    // How many buffers are free now.
    int FreeBuffers()
    {
        BufferPtr first = mPool->GetBuffer(1, {&mFired});
        if (first.IsEmpty())
            return 0;
        BufferPtr second = mPool->GetBuffer(1, {&mFired});
        return second.IsEmpty() ? 1 : 2;
    }

    // The camera that owned the pool closes: the pool goes, handles on its buffers stay valid.
    void Close() { mPool.reset(); }
    int LiveBlocks() const { return mAllocator->Live(); }

private:
    std::shared_ptr<CountingAllocator> mAllocator;
    std::unique_ptr<BufferPool> mPool;
    Platform::EventCondition_Cpp mFired; // set: GetBuffer answers at once
};

// A preview or tile result that reports its destruction.
class TrackedImageBuffer : public Vyx::ImageEnumerationAgent::ImageBuffer {
public:
    explicit TrackedImageBuffer(std::shared_ptr<std::atomic<bool>> destroyed) : mDestroyed(std::move(destroyed)) {}
    ~TrackedImageBuffer() override { *mDestroyed = true; }

private:
    std::shared_ptr<std::atomic<bool>> mDestroyed;
};

// A result of kind (1 preview, 2 tile) with format code and status, and bytes 0, 1, 2, ...
inline TrackedImageBuffer* NewImageBuffer(std::shared_ptr<std::atomic<bool>> destroyed, u32 kind, u32 formatCode,
                                          u32 status = Vyx::ImageEnumerationProtocol::kStatus_Success,
                                          u32 localErrors = 0)
{
    auto* buffer = new TrackedImageBuffer(std::move(destroyed));
    buffer->m_kind = kind;
    buffer->m_formatCode = formatCode;
    buffer->m_status = status;
    buffer->m_localErrorBits = localErrors;
    buffer->m_id = 41;
    buffer->m_destinationWidth = 160;
    buffer->m_destinationHeight = 120;
    buffer->m_sourceOffsetX = 100;
    buffer->m_sourceOffsetY = 200;
    buffer->m_sourceWidth = 320;
    buffer->m_sourceHeight = 240;
    buffer->m_scaleFactor = 0.5f;
    buffer->m_data.resize(64);
    for (std::size_t i = 0; i < buffer->m_data.size(); ++i)
        buffer->m_data[i] = static_cast<u8>(i);
    return buffer;
}

// Writes a basic-information record as the camera lays it out, field by field, little-endian.
class RecordWriter {
public:
    explicit RecordWriter(Vyx::ImageEnumerationAgent::BasicImageInfo& info) : mRecord(info.m_record.data()) {}
    void U32(std::size_t offset, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            mRecord[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    void F32(std::size_t offset, float value)
    {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        U32(offset, bits);
    }
    void Text(std::size_t offset, const char* text, std::size_t length) { std::memcpy(mRecord + offset, text, length); }

private:
    std::uint8_t* mRecord;
};

} // namespace Testing
} // namespace Ovrel
