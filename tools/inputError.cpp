#include "tools/inputError.h"

#include <fstream>
#include <sstream>

namespace fctool {

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputError(path + ": cannot open the file for reading");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw InputError(path + ": read error");
    return text.str();
}

void writeWholeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw InputError(path + ": cannot open the file for writing");
    out << text;
    out.close();
    if (!out) throw InputError(path + ": write error");
}

}  // namespace fctool
