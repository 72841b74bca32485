#include "engine/processMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The address space is probed in pieces of this size, so that a hole-ridden
// 32-bit space still counts all its holes; 64 of them cover 4 GiB.
constexpr std::size_t kProbePiece = std::size_t{64} << 20;
constexpr int kProbePieces = 64;

// The value in kB of the line "<key>: <value> kB" of a /proc file, in bytes;
// false when the file or the line is missing. Read into a stack buffer: the
// keys looked for sit in the first few kB of their files.
bool procValue(const char* path, const char* key, unsigned long long& bytes) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[8192];
    std::size_t length = 0;
    for (;;) {
        const ssize_t got = read(fd, text + length, sizeof text - 1 - length);
        if (got <= 0) break;
        length += static_cast<std::size_t>(got);
        if (length == sizeof text - 1) break;
    }
    close(fd);
    text[length] = '\0';

    const std::size_t keyLength = std::strlen(key);
    for (const char* line = text; *line != '\0';) {
        if (std::strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
            char* end = nullptr;
            const unsigned long long kb = std::strtoull(line + keyLength + 1, &end, 10);
            if (end == line + keyLength + 1) return false;
            bytes = kb * 1024ull;
            return true;
        }
        const char* next = std::strchr(line, '\n');
        if (next == nullptr) break;
        line = next + 1;
    }
    return false;
}

// What is left of a limit once `used` of it is taken.
unsigned long long leftOf(unsigned long long limit, unsigned long long used) {
    return limit > used ? limit - used : 0;
}

// The soft limit of a resource, or false when there is none.
bool softLimit(int resource, unsigned long long& limit) {
    struct rlimit value;
    if (getrlimit(resource, &value) != 0 || value.rlim_cur == RLIM_INFINITY) return false;
    limit = static_cast<unsigned long long>(value.rlim_cur);
    return true;
}

// True when the address space has room for `bytes` more: reserves them in
// pieces, without access and without commitment, and gives them back.
bool addressSpaceHolds(std::size_t bytes) {
    void* pieces[kProbePieces];
    std::size_t sizes[kProbePieces];
    int count = 0;
    while (bytes > 0 && count < kProbePieces) {
        const std::size_t size = bytes < kProbePiece ? bytes : kProbePiece;
        void* p =
            mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) break;
        pieces[count] = p;
        sizes[count] = size;
        ++count;
        bytes -= size;
    }
    for (int i = 0; i < count; ++i) munmap(pieces[i], sizes[i]);
    return bytes == 0;
}

}  // namespace

std::size_t obtainableMemory() {
    unsigned long long best = ~0ull;
    auto bound = [&best](unsigned long long left) {
        if (left < best) best = left;
    };

    unsigned long long vmSize = 0;
    const bool haveSize = procValue("/proc/self/status", "VmSize", vmSize);
    unsigned long long limit = 0;
    if (softLimit(RLIMIT_AS, limit)) bound(haveSize ? leftOf(limit, vmSize) : limit);
    unsigned long long vmData = 0;
    if (softLimit(RLIMIT_DATA, limit))
        bound(procValue("/proc/self/status", "VmData", vmData) ? leftOf(limit, vmData) : limit);

    unsigned long long available = 0;
    if (procValue("/proc/meminfo", "MemAvailable", available)) {
        bound(available);
    } else {
        const long pages = sysconf(_SC_AVPHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGESIZE);
        if (pages > 0 && pageSize > 0)
            bound(static_cast<unsigned long long>(pages) *
                  static_cast<unsigned long long>(pageSize));
    }
    return best >= SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(best);
}

bool memoryObtainable(std::size_t bytes, std::size_t* obtainable) {
    const std::size_t left = obtainableMemory();
    if (obtainable != nullptr) *obtainable = left;
    if (bytes > left) return false;
    // A 32-bit space runs out long before the memory does; asked directly,
    // since an emulator's figures (VmSize) are its own, not the process's.
    return sizeof(void*) > 4 || addressSpaceHolds(bytes);
}
