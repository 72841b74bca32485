#ifndef FC_MODEL_FACENET_SHA256_H
#define FC_MODEL_FACENET_SHA256_H

// SHA-256 (FIPS 180-4), to hold weight files against the checksums of
// weights.lock without a crypto library.

#include <cstddef>
#include <cstdint>
#include <string>

namespace facenet {

/// Incremental SHA-256: update() any number of times, then hex() once.
class Sha256 {
public:
    Sha256();
    /// Adds size bytes at data (data may be null when size is 0).
    void update(const void* data, std::size_t size);
    /// The digest as 64 lower-case hexadecimal digits. Ends the hash: the
    /// object must not be updated afterwards.
    std::string hex();

private:
    void block(const unsigned char* p);

    std::uint32_t m_h[8];
    unsigned char m_buffer[64];
    std::size_t m_buffered = 0;
    std::uint64_t m_bytes = 0;
};

/// SHA-256 of size bytes at data, as 64 lower-case hexadecimal digits.
std::string sha256Hex(const void* data, std::size_t size);

}  // namespace facenet

#endif  // FC_MODEL_FACENET_SHA256_H
