// SHA-256 (FIPS 180-4) of one whole buffer, as the channel handshake presents it for the
// application's authentication code. One-shot only: the inputs are short.
#include "OvrelPlatformSha256.h"

#include <cstring>
#include <string.h>
#include <vector>

namespace Ovrel {
namespace Platform {
namespace {

const uint32_t kInitialHash[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

const uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

const uint8_t kEmptyDigest[kSha256DigestSize] = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};

// The count n must lie between 1 and 31, because n = 0 would shift left by 32, which is undefined
// for a 32-bit value. The calls below pass constants from 2 to 25.
inline uint32_t RotateRight(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// Folds one 64-byte block into hash in place. Each call starts from the state the previous one
// left, so the blocks must come in message order.
void ProcessBlock(uint32_t (&hash)[8], const uint8_t* block)
{
    uint32_t w[64];
    // Joining bytes by shifts gives big-endian words on either host byte order and needs no
    // alignment: 61 62 63 80 becomes 0x61626380. The widening comes before the shift, since a
    // promoted byte is a signed int.
    for (unsigned t = 0; t < 16; ++t)
        w[t] = (uint32_t(block[4 * t]) << 24) | (uint32_t(block[4 * t + 1]) << 16) |
               (uint32_t(block[4 * t + 2]) << 8) | uint32_t(block[4 * t + 3]);
    // Each new word needs words 2, 7, 15 and 16 places back, so t must rise. Word 16 is built from
    // words 14, 9, 1 and 0.
    for (unsigned t = 16; t < 64; ++t) {
        const uint32_t s0 = RotateRight(w[t - 15], 7) ^ RotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const uint32_t s1 = RotateRight(w[t - 2], 17) ^ RotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }

    uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3];
    uint32_t e = hash[4], f = hash[5], g = hash[6], h = hash[7];
    for (unsigned t = 0; t < 64; ++t) {
        const uint32_t sum1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
        const uint32_t choose = (e & f) ^ (~e & g);
        const uint32_t t1 = h + sum1 + choose + kRoundConstants[t] + w[t];
        const uint32_t sum0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
        const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = sum0 + majority;
        // The order matters: each variable is copied to its neighbour before it is overwritten,
        // and e takes the old d. t1 and t2 were computed from the values before the move.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    hash[0] += a;
    hash[1] += b;
    hash[2] += c;
    hash[3] += d;
    hash[4] += e;
    hash[5] += f;
    hash[6] += g;
    hash[7] += h;
    // The schedule starts with the message words, and the message is an authentication code.
    explicit_bzero(w, sizeof w);
}

} // namespace

void ComputeSha256(uint8_t (&digest)[kSha256DigestSize], const void* data, std::size_t length)
{
    // A null pointer counts as an empty message whatever length says, so no offset is added to it
    // below.
    if (data == nullptr)
        length = 0;

    // The message, one 1 bit, zeros up to 56 mod 64 bytes, and the bit length big-endian. The input is
    // an authentication code: the buffer gets its final size at once, so that growing it leaves no
    // copy behind in freed memory, and it is cleared before it goes.
    std::vector<uint8_t> message;
    // Enough for the worst case: 56 bytes of input pad to 128, and (56 / 64 + 2) * 64 is 128.
    message.reserve((length / 64 + 2) * 64);
    message.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    message.push_back(0x80);
    // With 55 input bytes the marker already ends at 56 and no zeros follow. With 56 it ends at
    // 57, so 63 zeros run on to 120 and the message takes a second block.
    while (message.size() % 64 != 56)
        message.push_back(0);
    const uint64_t bitLength = uint64_t(length) * 8;
    for (int shift = 56; shift >= 0; shift -= 8)
        message.push_back(uint8_t(bitLength >> shift));

    uint32_t hash[8];
    std::memcpy(hash, kInitialHash, sizeof hash);
    for (std::size_t offset = 0; offset < message.size(); offset += 64)
        ProcessBlock(hash, message.data() + offset);

    explicit_bzero(message.data(), message.size());

    // Written out high byte first, so the digest bytes do not depend on the host's byte order.
    for (unsigned i = 0; i < 8; ++i) {
        digest[4 * i] = uint8_t(hash[i] >> 24);
        digest[4 * i + 1] = uint8_t(hash[i] >> 16);
        digest[4 * i + 2] = uint8_t(hash[i] >> 8);
        digest[4 * i + 3] = uint8_t(hash[i]);
    }
    explicit_bzero(hash, sizeof hash);
}

// Hashes size() bytes, so embedded zero bytes count and the terminator does not.
void ComputeSha256(uint8_t (&digest)[kSha256DigestSize], const std::string& text)
{
    ComputeSha256(digest, text.data(), text.size());
}

// Gives 64 lower-case characters, high half of each byte first: 0x0A becomes "0a".
std::string Sha256ToHex(const uint8_t (&digest)[kSha256DigestSize])
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * kSha256DigestSize);
    for (uint8_t byte : digest) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0F]);
    }
    return hex;
}

// Copies the stored constant; no hashing runs.
void GetEmptySha256(uint8_t (&digest)[kSha256DigestSize])
{
    std::memcpy(digest, kEmptyDigest, kSha256DigestSize);
}

} // namespace Platform
} // namespace Ovrel
