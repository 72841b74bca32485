#include "fileio/userFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace fcfile {
namespace {

// As many hops as the kernel follows before ELOOP.
constexpr int kMaxLinkHops = 40;
// The characters mkstemp puts in place of XXXXXX.
constexpr const char* kTemplateCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTemplateLength = 6;

[[noreturn]] void fail(const std::string& path, const std::string& what, int error) {
    throw FileError(path + ": " + what + ": " + std::strerror(error));
}

// Closes the descriptor when it goes, unless closed before.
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
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "folder";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISSOCK(mode)) return "socket";
    return "special file";
}

std::string sizeText(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = 1u << 20;
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

void writeAll(int fd, const std::string& bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(path, "write error", errno);
        done += static_cast<std::size_t>(n);
    }
}

void clearNonBlocking(int fd, const std::string& path) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        fail(path, "cannot set up the file", errno);
}

// A device or FIFO takes the bytes as they come: there is nothing to replace.
void writeDirectly(const std::string& path, const struct stat& info, const std::string& bytes) {
    // Non-blocking for the open only, so that a FIFO without a reader fails
    // (ENXIO) instead of waiting for one.
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENXIO && S_ISFIFO(info.st_mode))
        throw FileError(path + ": a FIFO with no reader; start the reader first");
    if (fd.get() < 0) fail(path, "cannot open the file for writing", errno);
    clearNonBlocking(fd.get(), path);
    writeAll(fd.get(), bytes, path);
    if (fd.close() != 0) fail(path, "write error", errno);
}

// A temporary file of ours for base: base, the infix, six template characters.
bool isPartialOf(const std::string& name, const std::string& base) {
    const std::string lead = base + kPartialInfix;
    if (name.size() != lead.size() + kTemplateLength || name.compare(0, lead.size(), lead) != 0)
        return false;
    return name.find_first_not_of(kTemplateCharacters, lead.size()) == std::string::npos;
}

// Removes the temporary files a killed write of folder/base left. A live
// writer holds a lock on its temporary file until its rename; a file whose
// lock can be taken belongs to no one. Failures are ignored: the files are
// litter, not data.
void removeAbandonedPartials(const std::string& folder, const std::string& base) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (isPartialOf(entry->d_name, base)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
            opened.st_uid != ::geteuid())
            continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Still the file that was opened, not one made since under that name.
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino)
            ::unlink(path.c_str());
    }
}

mode_t newFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

void replaceAtomically(const std::string& path, const std::string& destination,
                       const struct stat* existing, const std::string& bytes) {
    const std::string folder = folderOf(destination);
    const std::string base = baseOf(destination);
    removeAbandonedPartials(folder, base);

    std::string temporary = folder + "/" + base + kPartialInfix + "XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    Descriptor fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) fail(path, "cannot create a temporary file beside it", errno);
    temporary = name.data();
    try {
        // Held until the rename: the mark of a live write (see
        // removeAbandonedPartials).
        if (::flock(fd.get(), LOCK_EX) != 0) fail(path, "cannot lock the temporary file", errno);
        const mode_t mode = existing != nullptr ? existing->st_mode & 07777 : newFileMode();
        if (::fchmod(fd.get(), mode) != 0) fail(path, "cannot set the file mode", errno);
        // The replaced file's owner, where we may give it (as root); else ours.
        if (existing != nullptr &&
            (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid())) {
            static_cast<void>(::fchown(fd.get(), existing->st_uid, existing->st_gid));
        }
        writeAll(fd.get(), bytes, path);
        if (::fsync(fd.get()) != 0) fail(path, "write error", errno);
        if (::rename(temporary.c_str(), destination.c_str()) != 0)
            fail(path, "cannot replace the file", errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // Data reached the disk before the rename (fsync above); a close error
    // now cannot lose it.
    fd.close();
    // The rename itself reaches the disk with the folder; a failure here
    // loses nothing that was there, so it is not reported.
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

// Who a path names: device and inode of the file, or of its folder with its
// name when the file is not there yet.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;
    bool known = false;
    bool operator==(const Identity& o) const {
        return known && o.known && device == o.device && inode == o.inode && name == o.name;
    }
};

Identity identityOf(const std::string& path) {
    Identity id;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        id.device = info.st_dev;
        id.inode = info.st_ino;
        id.known = true;
        return id;
    }
    std::string target;
    try {
        target = followLinks(path);
    } catch (const FileError&) {
        return id;
    }
    if (::stat(folderOf(target).c_str(), &info) != 0) return id;
    id.device = info.st_dev;
    id.inode = info.st_ino;
    id.name = baseOf(target);
    id.known = !id.name.empty();
    return id;
}

}  // namespace

std::string followLinks(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno == ENOENT) return current;
            fail(path, "cannot resolve the path", errno);
        }
        if (!S_ISLNK(info.st_mode)) return current;
        std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) +
                                 2);
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0) fail(path, "cannot read the symbolic link " + current, errno);
        if (static_cast<std::size_t>(n) >= target.size())
            throw FileError(path + ": the symbolic link " + current + " changed while read");
        const std::string next(target.data(), static_cast<std::size_t>(n));
        current = next[0] == '/' ? next : folderOf(current) + "/" + next;
    }
    throw FileError(path + ": too many levels of symbolic links");
}

std::string readFile(const std::string& path, const ReadLimits& limits) {
    // Non-blocking for the open only: a FIFO without a writer opens at once
    // and then reads as empty, instead of waiting for a writer.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) fail(path, "cannot open the file for reading", errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail(path, "cannot read the file", errno);
    if (S_ISDIR(info.st_mode)) throw FileError(path + ": is a folder, not a file");
    const bool regular = S_ISREG(info.st_mode);
    if (!regular && limits.regularOnly)
        throw FileError(path + ": is a " + kindOf(info.st_mode) + ", not a regular file");
    const std::string limitText = "the most read from one file is " + sizeText(limits.maxBytes);
    if (regular && static_cast<std::uint64_t>(info.st_size) > limits.maxBytes)
        throw FileError(path + ": is " + std::to_string(info.st_size) + " bytes; " + limitText);
    clearNonBlocking(fd.get(), path);
    std::string text;
    try {
        if (regular) text.reserve(static_cast<std::size_t>(info.st_size));
        std::vector<char> block(1 << 16);
        for (;;) {
            const ssize_t n = ::read(fd.get(), block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(path, "read error", errno);
            if (n == 0) break;
            if (text.size() + static_cast<std::uint64_t>(n) > limits.maxBytes)
                throw FileError(path + ": holds more bytes than that; " + limitText);
            text.append(block.data(), static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        throw FileError(path + ": not enough memory to read the file");
    } catch (const std::length_error&) {
        throw FileError(path + ": too large to read in this address space");
    }
    if (S_ISFIFO(info.st_mode) && text.empty())
        throw FileError(path + ": a FIFO that nothing wrote to");
    return text;
}

void writeFileAtomically(const std::string& path, const std::string& bytes) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) throw FileError(path + ": is a folder, not a file");
        if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) {
            writeDirectly(path, info, bytes);
            return;
        }
        if (!S_ISREG(info.st_mode)) {
            throw FileError(path + ": is a " + std::string(kindOf(info.st_mode)) +
                            "; writes go to a regular file, a character device or a FIFO");
        }
        replaceAtomically(path, followLinks(path), &info, bytes);
        return;
    }
    if (errno != ENOENT) fail(path, "cannot reach the file", errno);
    // Missing, or a dangling link: the file is created where the links lead.
    replaceAtomically(path, followLinks(path), nullptr, bytes);
}

bool sameFile(const std::string& a, const std::string& b) { return identityOf(a) == identityOf(b); }

bool isCharacterDevice(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

}  // namespace fcfile
