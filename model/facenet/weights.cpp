// Manifest parsing, shard decoding and the checks of a weight folder.

#include "model/facenet/weights.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "model/facenet/sha256.h"

namespace facenet {

namespace {

using Json = nlohmann::json;

// Refusals in this file go through here, so each carries a WeightsFault. Because it never returns,
// callers can use a value straight after the check and need no else branch.
[[noreturn]] void fail(WeightsFault fault, const std::string& message) {
    throw WeightsError(fault, message);
}

// Used for error messages alone: {3, 3, 32, 64} becomes "[3,3,32,64]" and a scalar's empty shape
// becomes "[]".
std::string shapeText(const std::vector<int>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? "," : "") + std::to_string(shape[i]);
    return text + "]";
}

// The reference points into object, so the parsed JSON must outlive it. Callers test is_object()
// first, which gives a wrong type its own message instead of a missing key.
const Json& member(const Json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) fail(WeightsFault::kMalformed, where + ": no \"" + key + "\"");
    return *it;
}

std::string stringMember(const Json& object, const char* key, const std::string& where) {
    const Json& value = member(object, key, where);
    if (!value.is_string())
        fail(WeightsFault::kMalformed, where + ": \"" + key + "\" is not a string");
    return value.get<std::string>();
}

double finiteMember(const Json& object, const char* key, const std::string& where) {
    const Json& value = member(object, key, where);
    // The order matters: get<double>() throws the JSON library's own exception on a non-number,
    // and that would leave the loader as something other than a WeightsError.
    if (!value.is_number() || !std::isfinite(value.get<double>()))
        fail(WeightsFault::kMalformed, where + ": \"" + key + "\" is not a finite number");
    return value.get<double>();
}

// Turns one manifest weight into a TensorEntry. Once the name is known, at extends the message
// prefix with it, so later failures name the tensor and not just the file.
TensorEntry parseEntry(const Json& w, const std::string& where) {
    if (!w.is_object()) fail(WeightsFault::kMalformed, where + ": a weight is not an object");
    TensorEntry entry;
    entry.name = stringMember(w, "name", where);
    const std::string at = where + ": " + entry.name;
    const Json& shape = member(w, "shape", at);
    if (!shape.is_array()) fail(WeightsFault::kMalformed, at + ": shape is not an array");
    // Bounded dimensions keep count() and bytes() far from overflow.
    constexpr std::int64_t kMaxDimension = 1 << 20;
    for (const Json& d : shape) {
        // A dimension written as 3.0 is refused, since the library stores it as floating point.
        // Zero is accepted and gives a tensor without values or bytes. The upper limit also makes
        // the narrowing to int below lossless.
        if (!d.is_number_integer() || d.get<std::int64_t>() < 0 ||
            d.get<std::int64_t>() > kMaxDimension)
            fail(WeightsFault::kMalformed, at + ": a dimension is not an integer in [0, 2^20]");
        entry.shape.push_back(static_cast<int>(d.get<std::int64_t>()));
    }
    // There is no lower limit: an empty shape is a scalar, which holds one value.
    if (entry.shape.size() > 4) fail(WeightsFault::kMalformed, at + ": more than 4 dimensions");
    // This dtype is the type after decoding, so a quantised tensor says "float32" here as well.
    // Its stored width comes from the dtype inside quantization.
    if (stringMember(w, "dtype", at) != "float32")
        fail(WeightsFault::kMalformed, at + ": dtype is not float32");
    // Without this key the entry keeps its defaults, kFloat32 with scale and min unused. A key
    // that is present but null is refused, because null is not an object.
    const auto q = w.find("quantization");
    if (q != w.end()) {
        if (!q->is_object()) fail(WeightsFault::kMalformed, at + ": quantization is not an object");
        const std::string type = stringMember(*q, "dtype", at);
        if (type == "uint8")
            entry.encoding = Encoding::kUint8;
        else if (type == "uint16")
            entry.encoding = Encoding::kUint16;
        else
            fail(WeightsFault::kMalformed, at + ": quantization " + type + " is not supported");
        entry.scale = finiteMember(*q, "scale", at);
        entry.min = finiteMember(*q, "min", at);
    }
    return entry;
}

bool readFile(const std::string& path, std::vector<unsigned char>& out) {
    // Binary mode keeps the bytes exactly as stored. Newline translation on some platforms would
    // change both the size and the SHA-256.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void checkSum(const Checksums& checksums, const std::string& name,
              const std::vector<unsigned char>& bytes) {
    const auto it = checksums.find(name);
    // An empty checksums map therefore turns the check off for all files.
    if (it == checksums.end()) return;
    const std::string got = sha256Hex(bytes.data(), bytes.size());
    // A plain text comparison, so the expected digest must be in lower case like the one sha256Hex
    // returns.
    if (got != it->second)
        fail(WeightsFault::kChecksum, name + ": SHA-256 " + got + ", expected " + it->second);
}

// The shards' total must be exactly what the manifest's tensors take.
void checkSize(const Manifest& manifest, std::size_t size, const std::string& where) {
    // For example, a uint8 tensor of 7 x 7 x 3 x 32 takes 4704 bytes and a uint16 one of 32 values
    // takes 64, so the shards must hold 4768 bytes together. One byte more or less is refused.
    std::size_t need = 0;
    for (const TensorEntry& t : manifest.tensors) need += t.bytes();
    if (size != need)
        fail(WeightsFault::kShardSize, where + ": the shards hold " + std::to_string(size) +
                                           " bytes, the manifest needs " + std::to_string(need));
}

}  // namespace

std::size_t TensorEntry::count() const {
    // Starting at 1 makes an empty shape count as one value, while a single zero dimension makes
    // the result 0. {3, 3, 32, 64} gives 18432.
    std::size_t n = 1;
    for (int d : shape) n *= static_cast<std::size_t>(d);
    return n;
}

std::size_t TensorEntry::bytes() const {
    // These widths must agree with the strides decodeWeights reads with (4 * i, 2 * i and i),
    // since it also advances from tensor to tensor by bytes().
    const std::size_t width = encoding == Encoding::kFloat32  ? 4
                              : encoding == Encoding::kUint16 ? 2
                                                              : 1;
    return count() * width;
}

// Also serves as a pure check: RecognitionNet's constructor calls it for each required tensor and
// ignores the result, relying on the throw.
const Tensor& Weights::get(const std::string& name, const std::vector<int>& shape) const {
    const Tensor* t = find(name);
    if (t == nullptr) fail(WeightsFault::kArchitecture, "no tensor " + name);
    if (t->shape != shape)
        fail(WeightsFault::kArchitecture,
             name + " has shape " + shapeText(t->shape) + ", expected " + shapeText(shape));
    return *t;
}

// The pointer leads into the map's node, which std::map does not move when other names are added
// or erased. RecognitionNet relies on this when it keeps pointers from find() while take() removes
// other tensors.
const Tensor* Weights::find(const std::string& name) const {
    const auto it = m_tensors.find(name);
    return it == m_tensors.end() ? nullptr : &it->second;
}

// Moves the values out without copying and drops the name, so a later find() returns null. An
// unknown name yields an empty Tensor instead of an error, so check with get() beforehand.
Tensor Weights::take(const std::string& name) {
    const auto it = m_tensors.find(name);
    if (it == m_tensors.end()) return Tensor();
    Tensor t = std::move(it->second);
    m_tensors.erase(it);
    return t;
}

void Weights::put(const std::string& name, Tensor tensor) { m_tensors[name] = std::move(tensor); }

Manifest parseManifest(const std::string& text, const std::string& file) {
    // With exceptions off, a syntax error comes back as a discarded value, which the next line
    // turns into kMalformed.
    Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded()) fail(WeightsFault::kMalformed, file + ": not valid JSON");
    if (!root.is_array() || root.empty())
        fail(WeightsFault::kMalformed, file + ": not a non-empty array of weight groups");
    Manifest manifest;
    std::set<std::string> names;
    // Groups are flattened into two lists, and which shard belonged to which group is forgotten. A
    // group may have no paths as long as some group names a shard.
    for (const Json& group : root) {
        if (!group.is_object()) fail(WeightsFault::kMalformed, file + ": a group is not an object");
        const Json& paths = member(group, "paths", file);
        const Json& weights = member(group, "weights", file);
        if (!paths.is_array() || !weights.is_array())
            fail(WeightsFault::kMalformed, file + ": paths and weights must be arrays");
        for (const Json& p : paths) {
            if (!p.is_string()) fail(WeightsFault::kMalformed, file + ": a path is not a string");
            const std::string name = p.get<std::string>();
            // Shards sit beside the manifest: no folders, so nothing outside is read.
            if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
                fail(WeightsFault::kMalformed,
                     file + ": shard name " + name + " is not a plain file name");
            manifest.shards.push_back(name);
        }
        for (const Json& w : weights) {
            manifest.tensors.push_back(parseEntry(w, file));
            // The set spans all groups, so a repeat in a later group is caught too. Weights is
            // keyed by name, and a second tensor would silently replace the first.
            if (!names.insert(manifest.tensors.back().name).second)
                fail(WeightsFault::kMalformed,
                     file + ": tensor " + manifest.tensors.back().name + " twice");
        }
    }
    if (manifest.shards.empty()) fail(WeightsFault::kMalformed, file + ": no shard");
    return manifest;
}

void checkArchitecture(const Manifest& manifest, const std::vector<TensorSpec>& expected) {
    // Holds pointers to the manifest's shapes, not copies, which is fine while manifest lives.
    std::map<std::string, const std::vector<int>*> have;
    for (const TensorEntry& t : manifest.tensors) have[t.name] = &t.shape;
    for (const TensorSpec& wanted : expected) {
        const auto it = have.find(wanted.name);
        if (it == have.end())
            fail(WeightsFault::kArchitecture, "the manifest has no tensor " + wanted.name);
        if (*it->second != wanted.shape)
            fail(WeightsFault::kArchitecture, wanted.name + " has shape " + shapeText(*it->second) +
                                                  ", the network needs " + shapeText(wanted.shape));
        // Crossing off each match leaves only the unexpected tensors for the check after the loop.
        // The map is sorted, so that check names the alphabetically first of them.
        have.erase(it);
    }
    if (!have.empty())
        fail(WeightsFault::kArchitecture, "the network has no tensor " + have.begin()->first);
}

Weights decodeWeights(const Manifest& manifest, const std::vector<unsigned char>& bytes) {
    // Keeps the unchecked pointer reads below inside bytes, also for callers that do not come
    // through loadWeights.
    checkSize(manifest, bytes.size(), "weights");
    Weights weights;
    const unsigned char* p = bytes.data();
    for (const TensorEntry& t : manifest.tensors) {
        Tensor tensor;
        tensor.shape = t.shape;
        tensor.values.resize(t.count());
        for (std::size_t i = 0; i < tensor.values.size(); ++i) {
            switch (t.encoding) {
                case Encoding::kFloat32: {
                    // Little-endian in the file, assembled so on any host.
                    const std::uint32_t u =
                        std::uint32_t{p[4 * i]} | (std::uint32_t{p[4 * i + 1]} << 8) |
                        (std::uint32_t{p[4 * i + 2]} << 16) | (std::uint32_t{p[4 * i + 3]} << 24);
                    // Copies the bit pattern into the float; a pointer cast would break the
                    // aliasing rules.
                    std::memcpy(&tensor.values[i], &u, sizeof u);
                    break;
                }
                case Encoding::kUint8:
                    // With scale 0.5 and min -10, a stored 200 becomes 200 * 0.5 - 10 = 90.
                    tensor.values[i] = static_cast<float>(p[i] * t.scale + t.min);
                    break;
                case Encoding::kUint16: {
                    // The low byte comes first: bytes 0x34 0x12 give 0x1234 = 4660, which scale
                    // 0.5 and min -1000 turn into 1330.
                    const unsigned q = p[2 * i] | (unsigned{p[2 * i + 1]} << 8);
                    tensor.values[i] = static_cast<float>(q * t.scale + t.min);
                    break;
                }
            }
        }
        // Tensors follow each other without padding, so the next one may start at an unaligned
        // address. That is another reason to assemble values byte by byte.
        p += t.bytes();
        weights.put(t.name, std::move(tensor));
    }
    return weights;
}

std::string manifestName(const std::string& stem) { return stem + "-weights_manifest.json"; }

Weights loadWeights(const std::string& folder, const std::string& stem,
                    const std::vector<TensorSpec>& expected, const Checksums& checksums) {
    std::error_code ec;
    // The error_code overload returns false on a failed lookup instead of throwing a
    // filesystem_error, so the caller still gets kMissingFolder.
    if (folder.empty() || !std::filesystem::is_directory(folder, ec))
        fail(WeightsFault::kMissingFolder, "no weight folder " + folder);
    const std::string name = manifestName(stem);
    std::vector<unsigned char> manifestBytes;
    if (!readFile(folder + "/" + name, manifestBytes))
        fail(WeightsFault::kMissingFile, "cannot read " + folder + "/" + name);
    const Manifest manifest =
        parseManifest(std::string(manifestBytes.begin(), manifestBytes.end()), name);

    // The shards are all read before their contents are judged, so a missing file is reported
    // ahead of a wrong architecture or size. They stay separate because checksums are per file.
    std::vector<std::vector<unsigned char>> shards(manifest.shards.size());
    for (std::size_t i = 0; i < shards.size(); ++i)
        if (!readFile(folder + "/" + manifest.shards[i], shards[i]))
            fail(WeightsFault::kMissingFile, "cannot read " + folder + "/" + manifest.shards[i]);
    if (!expected.empty()) checkArchitecture(manifest, expected);

    std::vector<unsigned char> all;
    // Joined in manifest order, because a tensor, or even a single value, may begin in one shard
    // and end in the next.
    for (const auto& s : shards) all.insert(all.end(), s.begin(), s.end());
    // Comes before the hashes so that a truncated shard is reported as kShardSize and not as a
    // checksum mismatch.
    checkSize(manifest, all.size(), folder);
    for (std::size_t i = 0; i < shards.size(); ++i)
        checkSum(checksums, manifest.shards[i], shards[i]);
    checkSum(checksums, name, manifestBytes);
    return decodeWeights(manifest, all);
}

}  // namespace facenet
