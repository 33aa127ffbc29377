// SHA-256 (FIPS 180-4) of one whole buffer, as the channel handshake presents it for the
// application's authentication code. One-shot only: the inputs are short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Ovrel {
namespace Platform {

constexpr std::size_t kSha256DigestSize = 32;

// Writes the digest of the length bytes at data; null data or length 0 hash the empty message.
void ComputeSha256(uint8_t (&digest)[kSha256DigestSize], const void* data, std::size_t length);

// The digest of the bytes of a narrow string.
void ComputeSha256(uint8_t (&digest)[kSha256DigestSize], const std::string& text);

// The 64 lowercase hexadecimal digits of a digest, in byte order.
std::string Sha256ToHex(const uint8_t (&digest)[kSha256DigestSize]);

// The digest of the empty message, from a stored constant.
void GetEmptySha256(uint8_t (&digest)[kSha256DigestSize]);

} // namespace Platform
} // namespace Ovrel
