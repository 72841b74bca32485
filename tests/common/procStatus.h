#ifndef FC_TESTS_COMMON_PROCSTATUS_H
#define FC_TESTS_COMMON_PROCSTATUS_H

// Memory figures of this process from /proc/self/status, for the tests and
// benchmarks that measure or limit a request's memory.

#include <cstdio>
#include <cstring>

/// The value of the line "<key>: <n> kB" of /proc/self/status ("VmSize",
/// "VmRSS", "VmHWM") in bytes, or 0 when it cannot be read.
inline unsigned long long procStatusBytes(const char* key) {
    std::FILE* file = std::fopen("/proc/self/status", "r");
    if (file == nullptr) return 0;
    char line[256];
    unsigned long long kb = 0;
    const std::size_t length = std::strlen(key);
    while (std::fgets(line, sizeof line, file) != nullptr)
        if (std::strncmp(line, key, length) == 0 && line[length] == ':' &&
            std::sscanf(line + length + 1, "%llu", &kb) == 1)
            break;
    std::fclose(file);
    return kb * 1024;
}

#endif  // FC_TESTS_COMMON_PROCSTATUS_H
