// The weight loader: decoding of each encoding, and every refusal of a
// weight folder with the fault it reports.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model/facenet/sha256.h"
#include "model/facenet/weights.h"

namespace {

using facenet::WeightsError;
using facenet::WeightsFault;

// A manifest of three tensors, one per encoding, and its 8 + 4 + 4 bytes.
const char kManifest[] = R"([{"paths": ["tiny.bin"], "weights": [
  {"name": "a/filters", "shape": [2, 2, 1, 2], "dtype": "float32",
   "quantization": {"dtype": "uint8", "scale": 0.5, "min": -1.0}},
  {"name": "a/bias", "shape": [1], "dtype": "float32"},
  {"name": "b", "shape": [2], "dtype": "float32",
   "quantization": {"dtype": "uint16", "scale": 0.25, "min": 2}}]}])";

// The bytes follow the manifest's tensor order with no padding, so a/bias starts at offset 8 and b
// at offset 12. Any change here must keep the total of 16, because the size cases below count on
// one byte less and one byte more being wrong.
std::vector<unsigned char> tinyShard() {
    return {0,    1,    2,    3,    4, 5, 254, 255,  // uint8: q * 0.5 - 1
            0x00, 0x00, 0xc0, 0x3f,                  // float32 1.5, little-endian
            0x01, 0x00, 0x00, 0x01};                 // uint16 1 and 256
}

// States the same names and shapes as kManifest, as the network would ask for them. The two must
// be changed together, or each case that expects to get past the architecture check fails.
const std::vector<facenet::TensorSpec> kTinySpec = {
    {"a/filters", {2, 2, 1, 2}}, {"a/bias", {1}}, {"b", {2}}};

// The expected values follow from q * scale + min: byte 254 gives 254 * 0.5 - 1 = 126, and the
// uint16 values 1 and 256 give 1 * 0.25 + 2 = 2.25 and 256 * 0.25 + 2 = 66. Those two are each
// other's byte swap, so a loader reading them big-endian would return 66 and 2.25 instead.
TEST(Weights, DecodesEachEncoding) {
    const facenet::Manifest m = facenet::parseManifest(kManifest, "tiny");
    ASSERT_EQ(m.shards, std::vector<std::string>{"tiny.bin"});
    const facenet::Weights w = facenet::decodeWeights(m, tinyShard());
    EXPECT_EQ(w.get("a/filters", {2, 2, 1, 2}).values,
              (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 1.5f, 126.0f, 126.5f}));
    EXPECT_EQ(w.get("a/bias", {1}).values, std::vector<float>{1.5f});
    EXPECT_EQ(w.get("b", {2}).values, (std::vector<float>{2.25f, 66.0f}));
    EXPECT_EQ(w.find("c"), nullptr);
    // {1, 2} has as many elements as {2}, so this passes only if get compares the shape itself and
    // not just the element count.
    EXPECT_THROW(w.get("b", {1, 2}), WeightsError);
}

TEST(Weights, TakeHandsATensorOverOnce) {
    facenet::Weights w =
        facenet::decodeWeights(facenet::parseManifest(kManifest, "tiny"), tinyShard());
    const facenet::Tensor b = w.take("b");
    EXPECT_EQ(b.shape, std::vector<int>{2});
    EXPECT_EQ(b.values, (std::vector<float>{2.25f, 66.0f}));
    EXPECT_EQ(w.find("b"), nullptr);
    EXPECT_NE(w.find("a/bias"), nullptr);  // the others stay
    // A second take reports nothing: it hands back a tensor with no shape and no values, so a
    // caller has to notice the emptiness itself.
    const facenet::Tensor again = w.take("b");
    EXPECT_TRUE(again.shape.empty() && again.values.empty());
}

// The package computes q * scale + min in double and rounds once to float;
// in float the product would round first. scale and min are chosen so that
// the two orders differ.
TEST(Weights, QuantisedValuesRoundOnce) {
    // Both numbers appear again as text in the manifest below. The digits must stay identical, or
    // the expected values are computed from other doubles than the loader parses.
    const double scale = 0.0005260649557207145;  // the recogniser's first filter
    const double min = -0.07101876902229645;
    const std::string text =
        std::string(R"([{"paths": ["x.bin"], "weights": [{"name": "t", "shape": [256],
        "dtype": "float32", "quantization": {"dtype": "uint8", "scale": )") +
        "0.0005260649557207145, \"min\": -0.07101876902229645}}]}]";
    // Byte q holds the value q, so the one tensor runs through every code a uint8 can hold.
    std::vector<unsigned char> bytes(256);
    for (int q = 0; q < 256; ++q) bytes[q] = static_cast<unsigned char>(q);
    const facenet::Weights w = facenet::decodeWeights(facenet::parseManifest(text, "x"), bytes);
    int differ = 0;
    for (int q = 0; q < 256; ++q) {
        EXPECT_EQ(w.find("t")->values[q], static_cast<float>(q * scale + min)) << "q " << q;
        // The other order of rounding, kept only for comparison: scale, min and the product are
        // each rounded to float before the sum.
        const float inFloat =
            static_cast<float>(q) * static_cast<float>(scale) + static_cast<float>(min);
        differ += inFloat != w.find("t")->values[q];
    }
    // Without at least one differing value, a loader that computes in float would pass the
    // equality check above as well, and the test would prove nothing.
    EXPECT_GT(differ, 0) << "the fixture does not tell the two roundings apart";
}

// Gives each test a folder named after it, into which it writes a good or a spoiled set of weight
// files for loadWeights to read from disk.
class WeightFolder : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("fc_weights_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                 "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The folder name can recur from one run to the next, so whatever an interrupted run left
        // behind is cleared before the test starts.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    void write(const std::string& name, const std::string& bytes) {
        // The stream is a temporary that closes at the end of the statement, so the bytes are in
        // the file before the loader opens it.
        std::ofstream(m_dir / name, std::ios::binary) << bytes;
    }
    void writeTiny() {
        write("tiny-weights_manifest.json", kManifest);
        const auto shard = tinyShard();
        write("tiny.bin", std::string(shard.begin(), shard.end()));
    }
    // Hashes the unspoiled fixture bytes, not the files on disk, so a file that a test has altered
    // no longer matches its sum.
    facenet::Checksums sums() const {
        const std::string m = kManifest;
        const auto shard = tinyShard();
        return {{"tiny-weights_manifest.json", facenet::sha256Hex(m.data(), m.size())},
                {"tiny.bin", facenet::sha256Hex(shard.data(), shard.size())}};
    }

    std::filesystem::path m_dir;
};

TEST_F(WeightFolder, LoadsAFolderThatPassesEveryCheck) {
    writeTiny();
    const facenet::Weights w = facenet::loadWeights(m_dir.string(), "tiny", kTinySpec, sums());
    EXPECT_EQ(w.size(), 3u);
    EXPECT_EQ(w.get("a/bias", {1}).values, std::vector<float>{1.5f});
}

// Each case spoils one thing and expects one fault. The sums passed in are always those of the
// good files, so a shortened shard or an edited manifest has a wrong checksum too; expecting
// kShardSize, kMalformed or kArchitecture therefore also fixes which fault is reported first.
TEST_F(WeightFolder, EachRefusalReportsItsFault) {
    const auto shard = tinyShard();
    const std::string good(shard.begin(), shard.end());
    const std::string manifest = kManifest;
    // Replaces the first match only, so the search text must be specific: the closing brace in the
    // int32 case makes it hit a/bias, as the other two dtype entries go on with a comma. Text that
    // is not found makes std::string::replace throw.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = manifest;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The checksum cases change bytes that nothing else objects to: the altered shard keeps its 16
    // bytes, and 0.250 parses to the same number as 0.25.
    struct {
        const char* what;
        std::string manifest;  // empty: no manifest file
        // Absence needs a mark of its own here, because an empty string stands for a shard file of
        // zero bytes, which is a separate case.
        std::string shard;     // "-": no shard file
        std::vector<facenet::TensorSpec> wanted;
        bool otherFolder;
        WeightsFault fault;
    } cases[] = {
        {"no folder", manifest, good, kTinySpec, true, WeightsFault::kMissingFolder},
        {"no manifest", "", good, kTinySpec, false, WeightsFault::kMissingFile},
        {"no shard", manifest, "-", kTinySpec, false, WeightsFault::kMissingFile},
        {"short shard", manifest, good.substr(0, 15), kTinySpec, false, WeightsFault::kShardSize},
        {"empty shard", manifest, "", kTinySpec, false, WeightsFault::kShardSize},
        {"long shard", manifest, good + "x", kTinySpec, false, WeightsFault::kShardSize},
        {"not JSON", "[{", good, kTinySpec, false, WeightsFault::kMalformed},
        {"not an array", "{}", good, kTinySpec, false, WeightsFault::kMalformed},
        {"no weights", R"([{"paths": ["tiny.bin"]}])", good, kTinySpec, false,
         WeightsFault::kMalformed},
        {"float16", replaced("uint16", "float16"), good, kTinySpec, false,
         WeightsFault::kMalformed},
        {"int32 dtype", replaced("\"dtype\": \"float32\"}", "\"dtype\": \"int32\"}"), good,
         kTinySpec, false, WeightsFault::kMalformed},
        {"negative dimension", replaced("[2, 2, 1, 2]", "[2, -2, 1, 2]"), good, kTinySpec, false,
         WeightsFault::kMalformed},
        {"scale not a number", replaced("0.25", "\"0.25\""), good, kTinySpec, false,
         WeightsFault::kMalformed},
        {"shard in another folder", replaced("\"tiny.bin\"", "\"../tiny.bin\""), good, kTinySpec,
         false, WeightsFault::kMalformed},
        {"tensor twice", replaced("\"name\": \"b\"", "\"name\": \"a/bias\""), good, kTinySpec,
         false, WeightsFault::kMalformed},
        {"network lacks a tensor",
         manifest,
         good,
         {{"a/filters", {2, 2, 1, 2}}, {"a/bias", {1}}},
         false,
         WeightsFault::kArchitecture},
        {"manifest lacks a tensor",
         manifest,
         good,
         {{"a/filters", {2, 2, 1, 2}}, {"a/bias", {1}}, {"b", {2}}, {"c", {1}}},
         false,
         WeightsFault::kArchitecture},
        {"shape differs",
         manifest,
         good,
         {{"a/filters", {2, 2, 2, 1}}, {"a/bias", {1}}, {"b", {2}}},
         false,
         WeightsFault::kArchitecture},
        {"shard altered", manifest, good.substr(0, 15) + "\x02", kTinySpec, false,
         WeightsFault::kChecksum},
        {"manifest altered", replaced("0.25", "0.250"), good, kTinySpec, false,
         WeightsFault::kChecksum},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Starts from an empty folder again; otherwise the "no shard" case would find the file
        // written by the case before it.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        if (!cases[i].manifest.empty()) write("tiny-weights_manifest.json", cases[i].manifest);
        if (cases[i].shard != "-") write("tiny.bin", cases[i].shard);
        const std::string folder =
            cases[i].otherFolder ? (m_dir / "absent").string() : m_dir.string();
        try {
            facenet::loadWeights(folder, "tiny", cases[i].wanted, sums());
            // Reached only when loadWeights returns. An exception of another type is not caught
            // here and ends the test with the remaining cases not run.
            ADD_FAILURE() << "case " << i << " (" << cases[i].what << ") was accepted";
        } catch (const WeightsError& e) {
            EXPECT_EQ(static_cast<int>(e.fault()), static_cast<int>(cases[i].fault))
                << "case " << i << " (" << cases[i].what << "): " << e.what();
        }
    }
}

}  // namespace
