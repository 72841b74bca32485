#ifndef FC_MODEL_FACENET_WEIGHTS_H
#define FC_MODEL_FACENET_WEIGHTS_H

// Weight files of the face networks: a JSON manifest
// (<stem>-weights_manifest.json) naming each tensor with its shape and
// encoding, and binary shards holding the tensors back to back in manifest
// order. Internal to the model library.

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace facenet {

/// Why a set of weights was refused; each maps to an init status of its own.
enum class WeightsFault {
    kMissingFolder,  // the folder does not exist or is not a directory
    kMissingFile,    // the manifest or a shard it names is missing or unreadable
    kShardSize,      // the shards hold fewer (or more) bytes than the manifest needs
    kMalformed,      // the manifest is not valid JSON of the expected form
    kArchitecture,   // the tensors' names or shapes are not the network's
    kChecksum,       // a file's SHA-256 is not the one expected
};

/// Thrown by the loader; what() names the file or tensor at fault.
class WeightsError : public std::runtime_error {
public:
    WeightsError(WeightsFault fault, const std::string& message)
        : std::runtime_error(message), m_fault(fault) {}
    WeightsFault fault() const { return m_fault; }

private:
    WeightsFault m_fault;
};

/// How a tensor's values are stored in a shard.
enum class Encoding {
    kFloat32,  // 4 bytes each, little-endian IEEE single
    kUint8,    // 1 byte q each, value = q * scale + min
    kUint16,   // 2 bytes q each, little-endian, value = q * scale + min
};

/// One manifest entry.
struct TensorEntry {
    std::string name;
    std::vector<int> shape;  // every dimension >= 0
    Encoding encoding = Encoding::kFloat32;
    double scale = 0.0;  // quantised encodings only
    double min = 0.0;    // quantised encodings only

    /// Number of values: the product of the shape (1 for a scalar).
    std::size_t count() const;
    /// Bytes the tensor takes in the shards.
    std::size_t bytes() const;
};

/// A parsed manifest: the shard file names and the tensors, in file order.
struct Manifest {
    std::vector<std::string> shards;
    std::vector<TensorEntry> tensors;
};

/// The name and shape a network expects of one tensor.
struct TensorSpec {
    std::string name;
    std::vector<int> shape;
};

/// A decoded tensor: float values in the manifest's layout (row-major over
/// shape; convolution filters are height x width x in x out).
struct Tensor {
    std::vector<int> shape;
    std::vector<float> values;
};

/// Tensors by name.
class Weights {
public:
    /// The tensor called name, which must have the given shape.
    /// @throws WeightsError(kArchitecture) when there is none or its shape differs.
    const Tensor& get(const std::string& name, const std::vector<int>& shape) const;
    /// The tensor called name, or null.
    const Tensor* find(const std::string& name) const;
    /// Adds (or replaces) a tensor; for the loader and for tests.
    void put(const std::string& name, Tensor tensor);
    std::size_t size() const { return m_tensors.size(); }

private:
    std::map<std::string, Tensor> m_tensors;
};

/// Parses manifest JSON text: an array of groups {"paths": [...],
/// "weights": [{"name", "shape", "dtype", "quantization"?}]}; the groups'
/// paths and weights are joined in order. dtype must be "float32"; a
/// quantization has "dtype" "uint8" or "uint16" and finite "scale" and "min".
/// @throws WeightsError(kMalformed) naming what is wrong (file names it in the message).
Manifest parseManifest(const std::string& text, const std::string& file);

/// Checks that the manifest holds exactly the expected tensors (any order).
/// @throws WeightsError(kArchitecture) naming the first missing, unexpected
///         or misshapen tensor.
void checkArchitecture(const Manifest& manifest, const std::vector<TensorSpec>& expected);

/// Decodes the tensors from the concatenated shard bytes. Quantised values
/// are q * scale + min computed in double and rounded to float once, as the
/// package's loader does.
/// @throws WeightsError(kShardSize) when bytes is not exactly the size the manifest needs.
Weights decodeWeights(const Manifest& manifest, const std::vector<unsigned char>& bytes);

/// Expected SHA-256 (lower-case hex) of a weight file, by file name.
using Checksums = std::map<std::string, std::string>;

/// Loads <folder>/<stem>-weights_manifest.json and its shards. Checks, in
/// this order: the folder, the files' presence, the manifest's form, the
/// architecture (skipped when expected is empty), the shards' total size,
/// then the checksums of the shards and the manifest (a file without an entry
/// in checksums is not checked).
/// @throws WeightsError with the fault of the first check that fails.
Weights loadWeights(const std::string& folder, const std::string& stem,
                    const std::vector<TensorSpec>& expected, const Checksums& checksums);

/// The manifest file name of a stem: <stem>-weights_manifest.json.
std::string manifestName(const std::string& stem);

}  // namespace facenet

#endif  // FC_MODEL_FACENET_WEIGHTS_H
