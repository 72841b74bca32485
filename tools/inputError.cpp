/*
 * Gives the commands one error type for the files a user names: reading and writing go to fcfile,
 * and a FileError comes back as an InputError with the same text. refuseOverlap only compares
 * paths and writes nothing, so it has to be called before the first output is written.
 */
#include "tools/inputError.h"

#include "fileio/userFile.h"

namespace fctool {

std::string readWholeFile(const std::string& path) {
    try {
        return fcfile::readFile(path, fcfile::ReadLimits{kMaxInputFileBytes, false});
    } catch (const fcfile::FileError& e) {
        throw InputError(e.what());
    }
}

void writeWholeFile(const std::string& path, const std::string& text) {
    try {
        fcfile::writeFileAtomically(path, text);
    } catch (const fcfile::FileError& e) {
        throw InputError(e.what());
    }
}

void refuseOverlap(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const NamedPath& out = outputs[i];
        if (out.path.empty() || fcfile::isCharacterDevice(out.path)) continue;
        const auto check = [&](const NamedPath& other, const char* what) {
            if (other.path.empty() || !fcfile::sameFile(out.path, other.path)) return;
            throw InputError(out.path + ": " + out.option + " names the same file as " +
                             other.option + " (" + other.path + "), " + what +
                             "; write to another file");
        };
        for (const NamedPath& in : inputs) check(in, "an input it would destroy");
        // Starting at i + 1 compares each pair of outputs once and never an output with itself:
        // three outputs give 0-1, 0-2 and 1-2.
        for (std::size_t k = i + 1; k < outputs.size(); ++k)
            check(outputs[k], "another output it would overwrite");
    }
}

}  // namespace fctool
