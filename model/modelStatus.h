#ifndef FC_MODEL_MODELSTATUS_H
#define FC_MODEL_MODELSTATUS_H

// Status codes of the model library's calls; every non-zero one is a
// refusal. model/README.md lists them with their meaning.

namespace model {

constexpr int kOk = 0;
constexpr int kNotInitialised = -1;  // call on an object NX_FM_Init has not accepted
constexpr int kBadConfig = -2;       // null, empty, unknown or malformed initialisation text
constexpr int kBadArgument = -3;     // null pointer, or a frame size out of range
constexpr int kBadRect = -4;         // empty rectangle, or none of it inside the frame
constexpr int kNoContrast = -5;      // stand-in: every cell of the thumbnail has the same grey
// The face network's initialisation: its weight folder and files.
constexpr int kNoWeightFolder = -6;      // the weight folder does not exist
constexpr int kNoWeightFile = -7;        // the manifest or its shard is missing or unreadable
constexpr int kShardSize = -8;           // the shard is shorter (or longer) than the manifest needs
constexpr int kBadManifest = -9;         // the manifest is not valid JSON of the expected form
constexpr int kWrongArchitecture = -10;  // the manifest's tensors are not the network's
constexpr int kChecksumMismatch = -11;   // a weight file differs from the one pinned at build time
constexpr int kNoResources = -12;        // memory or a worker thread could not be had

}  // namespace model

#endif  // FC_MODEL_MODELSTATUS_H
