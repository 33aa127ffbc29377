// SHA-256 against the published test vectors and the padding boundaries.
#include "OvrelPlatformSha256.h"

#include <gtest/gtest.h>

#include <string>

using namespace Ovrel::Platform;

namespace {

// The length passed on is size(), so the string's terminating zero is not hashed and the empty
// string gives a length of 0.
std::string HexOf(const std::string& message)
{
    uint8_t digest[kSha256DigestSize];
    ComputeSha256(digest, message.data(), message.size());
    return Sha256ToHex(digest);
}

// The message is a std::string so that long inputs can be built from a repeat count.
struct Vector {
    std::string message;
    const char* hex;
};

} // namespace

TEST(Sha256, PublishedVectorsAndBlockBoundaries)
{
    // Padding adds one marker byte and an 8-byte length: 55 + 1 + 8 = 64 just fills one block,
    // while 56 spills into a second. At 64 the message fills a block itself and the padding takes
    // another.
    const Vector vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // One or two final blocks around the 56-byte padding limit.
        {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
        {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
        {std::string(63, 'x'), "75220b47218278e656f2013bb8f0c455a25eaf01e86c64924e9d48d89776d6f2"},
        {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
        {std::string(65, 'x'), "9537c5fdf120482f7d58d25e9ed583f52c02b4e304ea814db1633ad565aed7e9"},
    };
    // HexOf returns a std::string, so the comparison with v.hex is by content, not by pointer.
    for (const Vector& v : vectors)
        EXPECT_EQ(HexOf(v.message), v.hex) << "message of " << v.message.size() << " bytes";
}

TEST(Sha256, EmptyMessageFormsAgree)
{
    uint8_t fromNull[kSha256DigestSize], fromZeroLength[kSha256DigestSize], stored[kSha256DigestSize],
        fromString[kSha256DigestSize];
    const char something = 'q';
    // A null pointer must count as the empty message even with a nonzero length; the 17 must not
    // cause a read.
    ComputeSha256(fromNull, nullptr, 17);
    // Here the pointer is valid and the length alone makes the message empty, so 'q' must not
    // affect the digest.
    ComputeSha256(fromZeroLength, &something, 0);
    GetEmptySha256(stored);
    ComputeSha256(fromString, std::string());
    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_EQ(Sha256ToHex(fromNull), empty);
    EXPECT_EQ(Sha256ToHex(fromZeroLength), empty);
    EXPECT_EQ(Sha256ToHex(stored), empty);
    EXPECT_EQ(Sha256ToHex(fromString), empty);
}

TEST(Sha256, HexKeepsLeadingZeros)
{
    // The bytes not listed are zero. Without padding to two digits, these three would print as
    // "a0ff" instead of "0a00ff".
    uint8_t digest[kSha256DigestSize] = {0x0A, 0x00, 0xFF};
    const std::string hex = Sha256ToHex(digest);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 6), "0a00ff");
}
