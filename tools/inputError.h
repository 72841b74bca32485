#ifndef FC_TOOLS_INPUTERROR_H
#define FC_TOOLS_INPUTERROR_H

#include <stdexcept>
#include <string>

namespace fctool {

/// A file the user gave cannot be used. what() is the whole message, naming
/// the file and the place in it ("features.txt:7: ..."), ready to print.
class InputError : public std::runtime_error {
public:
    explicit InputError(const std::string& message) : std::runtime_error(message) {}
};

/// Reads a whole file. @throws InputError "path: what failed: system reason"
/// when it cannot be opened or read, and "path: is a folder, not a file".
std::string readWholeFile(const std::string& path);

/// Replaces the file at path with text, atomically: the text goes to a new
/// temporary file in the same folder, which is flushed to the disk and then
/// renamed over path. On any failure the temporary file is removed and
/// whatever was at path before is left as it was. A new file gets the mode
/// 0666 less the umask; a replaced one keeps its mode. When path is a
/// symbolic link, the file it points to is replaced and the link kept.
/// @throws InputError "path: what failed: system reason".
void writeWholeFile(const std::string& path, const std::string& text);

/// True when both paths name one existing file (same device and inode), so
/// that two spellings, links included, are seen as the same file. False when
/// either does not exist.
bool sameFile(const std::string& a, const std::string& b);

}  // namespace fctool

#endif  // FC_TOOLS_INPUTERROR_H
