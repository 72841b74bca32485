#include "fileio/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "fileio/userFile.h"

namespace fcfile {
namespace {

// How often a waiting writer tries again: short against a gallery save,
// long enough not to spin.
constexpr std::chrono::milliseconds kPollInterval{50};

[[noreturn]] void fail(const std::string& path, const std::string& what, int error) {
    throw FileError(path + ": " + what + ": " + std::strerror(error));
}

std::string secondsText(std::chrono::milliseconds wait) {
    const long long ms = static_cast<long long>(wait.count());
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

FileLock::FileLock(const std::string& lockPath, const std::string& guarded,
                   std::chrono::milliseconds wait) {
    m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    // A lock file someone else made, readable only: flock works on that too.
    if (m_fd < 0 && errno == EACCES) m_fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) fail(lockPath, "cannot open the lock file", errno);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) return;
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            ::close(m_fd);
            m_fd = -1;
            if (error != EWOULDBLOCK) fail(lockPath, "cannot lock the file", error);
            throw FileError(guarded + ": another program is changing this file (its lock " +
                            lockPath + " was held for more than " + secondsText(wait) +
                            "); try again when it has finished");
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

FileLock::~FileLock() {
    if (m_fd >= 0) ::close(m_fd);
}

FileLock::FileLock(FileLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

}  // namespace fcfile
