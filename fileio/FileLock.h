#ifndef FC_FILEIO_FILELOCK_H
#define FC_FILEIO_FILELOCK_H

// An exclusive advisory lock (flock) held on a lock file for as long as the
// object lives, so that one program at a time changes the file it guards.
// Advisory: only programs that take the same lock are kept out. The lock goes
// with the process, also when it is killed; the lock file stays in place
// (removing it would let a waiter lock a file no one else sees).

#include <chrono>
#include <string>

namespace fcfile {

class FileLock {
public:
    /// Locks lockPath, made (mode 0666 less the umask) when missing, waiting
    /// up to wait for another holder to let go. guarded is the file the lock
    /// stands for, named in the messages.
    /// @throws FileError "guarded: another program is changing this file
    ///         ..." when the wait runs out, and "lockPath: ..." when the lock
    ///         file cannot be made or locked.
    FileLock(const std::string& lockPath, const std::string& guarded,
             std::chrono::milliseconds wait);
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd = -1;
};

}  // namespace fcfile

#endif  // FC_FILEIO_FILELOCK_H
