// The authentication code passes through the SHA-256 digest: no heap block freed on the way may
// still hold a copy of it. This program replaces the global allocation functions to look into
// every block the test thread frees while it watches, so it is a program of its own.
#include "OvrelPlatformSha256.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <malloc.h>
#include <string.h>

namespace {

// Only blocks freed by the watching thread while it watches are searched.
thread_local bool t_watching = false;
thread_local const char* t_secret = nullptr;
thread_local std::size_t t_secretLength = 0;
thread_local int t_blocksWithSecret = 0;

void Inspect(void* block)
{
    if (block == nullptr || !t_watching)
        return;
    if (memmem(block, malloc_usable_size(block), t_secret, t_secretLength) != nullptr)
        ++t_blocksWithSecret;
}

} // namespace

void* operator new(std::size_t size)
{
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* block) noexcept
{
    Inspect(block);
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    Inspect(block);
    std::free(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept
{
    Inspect(block);
    std::free(block);
}

namespace {

using namespace Ovrel::Platform;

TEST(Sha256Secret, FreedMemoryKeepsNoCopyOfTheHashedCode)
{
    // Longer than one block, so that a buffer grown step by step would move several times.
    static const char kCode[] =
        "correct horse battery staple / 4721-9903-5586 / a code long enough to fill more than one block";
    const std::size_t length = sizeof kCode - 1;
    uint8_t digest[kSha256DigestSize];

    t_secret = kCode;
    t_secretLength = length;
    t_blocksWithSecret = 0;
    t_watching = true;
    ComputeSha256(digest, kCode, length);
    t_watching = false;

    EXPECT_EQ(0, t_blocksWithSecret);
    EXPECT_EQ("b992d16904e4eb552f282f2ccad40c9fecc38c847d1bd3251420a54c0639243b", Sha256ToHex(digest));
}

} // namespace
