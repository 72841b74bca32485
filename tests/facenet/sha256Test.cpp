// SHA-256 against the test vectors of FIPS 180-4 and its examples.

#include <gtest/gtest.h>

#include <string>

#include "model/facenet/sha256.h"

namespace {

TEST(Sha256, KnownDigests) {
    struct {
        std::string message;
        const char* digest;  // FIPS 180-4 examples and the NIST short-message vectors
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(facenet::sha256Hex(cases[i].message.data(), cases[i].message.size()),
                  cases[i].digest)
            << "case " << i;
}

// Pieces that end on, before and after the 64-byte block boundary give the
// digest of the whole.
TEST(Sha256, PiecesMatchTheWhole) {
    std::string message;
    for (int i = 0; i < 300; ++i) message += static_cast<char>(i * 7 + 3);
    const std::string whole = facenet::sha256Hex(message.data(), message.size());
    for (std::size_t cut : {std::size_t{1}, std::size_t{55}, std::size_t{56}, std::size_t{63},
                            std::size_t{64}, std::size_t{65}, std::size_t{128}, std::size_t{299}}) {
        facenet::Sha256 hash;
        hash.update(message.data(), cut);
        hash.update(message.data() + cut, message.size() - cut);
        EXPECT_EQ(hash.hex(), whole) << "cut " << cut;
    }
}

}  // namespace
