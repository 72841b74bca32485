/*
 * Reads and replaces whole files with POSIX calls, and reports failures as InputError carrying the
 * system's reason. Open files are held in a Descriptor, so a throw at a later step still closes
 * them. Replacing a file runs in a fixed order: resolve the destination, create a temporary file
 * beside it, set its mode, write, flush, close, rename. The destination therefore holds either the
 * old text or the new one, not a mixture.
 */
#include "tools/inputError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fctool {
namespace {

// Takes the error as a number, so building the message cannot change it before strerror reads it.
[[noreturn]] void failWithErrno(const std::string& path, const std::string& what, int error) {
    throw InputError(path + ": " + what + ": " + std::strerror(error));
}

// Closes the descriptor when it goes, unless released.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    /// Closes now; returns close's result.
    int close() {
        // m_fd becomes -1 even when close fails, so the destructor does not close the same number
        // again; by then it could belong to another file.
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};

// The temporary file must share the destination's folder because rename cannot cross file systems.
// "a.txt" gives ".", "/a.txt" gives "/" and "d/a.txt" gives "d".
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void writeAll(int fd, const std::string& text, const std::string& path) {
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so each round goes on from done; a call interrupted
    // by a signal is simply repeated.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failWithErrno(path, "write error", errno);
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string readWholeFile(const std::string& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) failWithErrno(path, "cannot open the file for reading", errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) failWithErrno(path, "cannot read the file", errno);
    // Opening a folder read-only succeeds, so it has to be recognised here rather than by a failed
    // open.
    if (S_ISDIR(info.st_mode)) throw InputError(path + ": is a folder, not a file");
    std::string text;
    std::vector<char> block(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failWithErrno(path, "read error", errno);
        if (n == 0) break;
        text.append(block.data(), static_cast<std::size_t>(n));
    }
    return text;
}

void writeWholeFile(const std::string& path, const std::string& text) {
    struct stat target {};
    const bool exists = ::stat(path.c_str(), &target) == 0;
    if (exists && S_ISDIR(target.st_mode)) throw InputError(path + ": is a folder, not a file");
    // Through a link, the file it points to is replaced, and the link stays.
    std::string destination = path;
    if (exists) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr) failWithErrno(path, "cannot resolve the path", errno);
        destination = real;
        std::free(real);
    }

    std::string temporary = folderOf(destination) + "/.fc_demo-XXXXXX";
    // mkostemp overwrites the X characters in place, so it needs a writable buffer ending in a
    // null character; the chosen name is read back from it.
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    Descriptor fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) failWithErrno(path, "cannot create a temporary file beside it", errno);
    temporary = name.data();

    try {
        mode_t mode = 0;
        if (exists) {
            mode = target.st_mode & 07777;
        } else {
            // umask can only be read by setting it, so it is put back at once. With a mask of 022
            // a new file gets 0644.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
        }
        if (::fchmod(fd.get(), mode) != 0) failWithErrno(path, "cannot set the file mode", errno);
        writeAll(fd.get(), text, path);
        // Flushed before the rename, or a crash could leave the new name on incomplete data.
        // Closing comes before the rename too, so a late write error still finds the old file in
        // place.
        if (::fsync(fd.get()) != 0) failWithErrno(path, "write error", errno);
        if (fd.close() != 0) failWithErrno(path, "write error", errno);
        if (::rename(temporary.c_str(), destination.c_str()) != 0)
            failWithErrno(path, "cannot replace the file", errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // The rename itself reaches the disk with the folder; a failure here
    // loses nothing that was there, so it is not reported.
    Descriptor folder(::open(folderOf(destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
    // Inode numbers are unique only within one device, so both must match.
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace fctool
