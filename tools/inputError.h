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

/// Reads a whole file; throws InputError naming it when it cannot be read.
std::string readWholeFile(const std::string& path);

/// Writes text to a file, replacing it; throws InputError naming it on failure.
void writeWholeFile(const std::string& path, const std::string& text);

}  // namespace fctool

#endif  // FC_TOOLS_INPUTERROR_H
