#ifndef FC_FILEIO_USERFILE_H
#define FC_FILEIO_USERFILE_H

// The files a user keeps (reports, contact sheets, galleries, exports) and
// the files a user hands in, read and written in one way for the tool and
// the gallery alike:
// - A regular file is replaced atomically: the bytes go to a temporary file
//   NAME.fc-partial-XXXXXX beside it, which is flushed to the disk and
//   renamed over NAME. A failure leaves what was there before; a run killed
//   half way leaves its temporary file, which the next write of NAME removes.
// - A symbolic link is followed to its target, which is replaced and the
//   link kept; a dangling link's target is created (its folder must exist).
// - A character device (a terminal, /dev/null) or a FIFO (a pipe,
//   /dev/stdout into one) is written to directly, never replaced; a FIFO
//   with no reader is refused. Block devices, sockets and folders are
//   refused.
// - A read is bounded: more bytes than the caller's limit, from a file or an
//   endless device, is refused naming the file, as is a folder; a FIFO with
//   no writer reads as an error instead of a hang.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace fcfile {

/// A file cannot be read or written. what() names the file and says why,
/// "path: what failed: system reason", ready to print.
class FileError : public std::runtime_error {
public:
    explicit FileError(const std::string& message) : std::runtime_error(message) {}
};

/// What readFile accepts.
struct ReadLimits {
    std::uint64_t maxBytes = 0;  ///< refused beyond this many bytes
    bool regularOnly = false;    ///< refuse devices and FIFOs (a file read and replaced whole)
};

/// Reads the whole file at path, at most limits.maxBytes bytes.
/// @throws FileError "path: ..." when it cannot be opened or read, is a
///         folder, holds more than the limit, is not a regular file while
///         limits.regularOnly, is a FIFO that nothing wrote to, or when
///         memory runs out.
std::string readFile(const std::string& path, const ReadLimits& limits);

/// Writes bytes to path as the header says: a regular file (or a missing
/// one) atomically, a character device or a FIFO directly. A new file gets
/// the mode 0666 less the umask; a replaced one keeps its mode.
/// @throws FileError "path: ..."; the file at path is then as it was.
void writeFileAtomically(const std::string& path, const std::string& bytes);

/// The temporary-file name pattern of writeFileAtomically for a file named
/// base: base + kPartialInfix + six characters.
constexpr const char* kPartialInfix = ".fc-partial-";

/// True when both paths name one file: the same device and inode once
/// symbolic links are followed, or, for a file not there yet, the same name
/// in the same folder. Two spellings of a path, links included, are one file.
bool sameFile(const std::string& a, const std::string& b);

/// The file path names once symbolic links are followed, as
/// writeFileAtomically finds it: path itself when it is no link, the last
/// target of a chain (also a missing one, for a dangling link).
/// @throws FileError for a loop of links or an unreadable link.
std::string followLinks(const std::string& path);

/// True for a character device (a terminal, /dev/null), which reading and
/// writing do not destroy.
bool isCharacterDevice(const std::string& path);

}  // namespace fcfile

#endif  // FC_FILEIO_USERFILE_H
