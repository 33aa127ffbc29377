// The digest of the authentication code is a secret as well: a digest kept on the heap, alone or in
// a container that moves its elements as it grows, leaves no copy in the blocks it frees.
#include "FreedBlockWatch.h"
#include "VyxChannel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace Ovrel::Vyx;
using Ovrel::Testing::FreedBlocksHolding;

TEST(AuthenticationDigestSecret, FreedMemoryKeepsNoCopyOfTheDigest)
{
    const AuthenticationDigest digest = MakeAuthenticationDigest("correct horse battery staple");
    ASSERT_FALSE(digest.IsZero());
    std::uint8_t secret[AuthenticationDigest::kSize];
    std::memcpy(secret, digest.GetBytes(), sizeof secret);

    const int blocksWithACopy = FreedBlocksHolding(secret, sizeof secret, [&] {
        std::unique_ptr<AuthenticationDigest> single(new AuthenticationDigest(digest));
        EXPECT_TRUE(*single == digest);
        std::unique_ptr<AuthenticationDigest> assigned(new AuthenticationDigest());
        *assigned = *single;
        EXPECT_TRUE(*assigned == digest);
        std::vector<AuthenticationDigest> copies;
        for (int i = 0; i < 9; ++i)
            copies.push_back(digest);
        EXPECT_TRUE(copies.back() == digest);
    });
    EXPECT_EQ(0, blocksWithACopy);
}

} // namespace
