// The authentication code passes through the SHA-256 digest: no heap block freed on the way may
// still hold a copy of it.
#include "FreedBlockWatch.h"
#include "OvrelPlatformSha256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace Ovrel::Platform;
using Ovrel::Testing::FreedBlocksHolding;

TEST(Sha256Secret, FreedMemoryKeepsNoCopyOfTheHashedCode)
{
    // Longer than one block, so that a buffer grown step by step would move several times.
    static const char kCode[] =
        "correct horse battery staple / 4721-9903-5586 / a code long enough to fill more than one block";
    const std::size_t length = sizeof kCode - 1;
    uint8_t digest[kSha256DigestSize];

    EXPECT_EQ(0, FreedBlocksHolding(kCode, length, [&] { ComputeSha256(digest, kCode, length); }));
    EXPECT_EQ("b992d16904e4eb552f282f2ccad40c9fecc38c847d1bd3251420a54c0639243b", Sha256ToHex(digest));
}

} // namespace
