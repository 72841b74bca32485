#ifndef FC_TOOLS_INPUTERROR_H
#define FC_TOOLS_INPUTERROR_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace fctool {

/// A file the user gave cannot be used. what() is the whole message, naming
/// the file and the place in it ("features.txt:7: ..."), ready to print.
class InputError : public std::runtime_error {
public:
    explicit InputError(const std::string& message) : std::runtime_error(message) {}
};

/// Most bytes the tool reads from one input file (feature files, reports):
/// about 75,000 faces of a feature file, more than one request can hold (20
/// N^2 bytes), and an end to an endless device soon, also on 32-bit targets.
constexpr std::uint64_t kMaxInputFileBytes = std::uint64_t{256} << 20;

/// Reads a whole file, at most kMaxInputFileBytes; a pipe or a device is
/// read to its end (a FIFO that nothing wrote to is an error, not a wait).
/// @throws InputError "path: what failed: system reason" when it cannot be
///         opened or read, "path: is a folder, not a file", and a message
///         naming the limit for a larger file.
std::string readWholeFile(const std::string& path);

/// Writes text to path (fileio/userFile.h, writeFileAtomically): a regular
/// or missing file is replaced atomically, through symbolic links, keeping
/// its mode; a character device or a FIFO is written directly.
/// @throws InputError "path: what failed: system reason"; whatever was at
///         path is then as it was.
void writeWholeFile(const std::string& path, const std::string& text);

/// A file the command reads or writes, for refuseOverlap.
struct NamedPath {
    std::string option;  ///< the command-line option that names it ("--out")
    std::string path;    ///< empty: not given
};

/// Refuses a command whose outputs name one of its inputs or one another
/// (fileio/userFile.h, sameFile: device and inode, through links and other
/// spellings),
/// which would destroy the input, or one output, before the command ends.
/// A character device (a terminal, /dev/null) is no file to destroy and may
/// be named more than once.
/// @throws InputError "path: OPTION names the same file as OPTION2 (path2);
///         ...".
void refuseOverlap(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs);

}  // namespace fctool

#endif  // FC_TOOLS_INPUTERROR_H
