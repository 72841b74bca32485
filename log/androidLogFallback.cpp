/*
 * Writes a log line to stderr in three steps, prefix, formatted message and newline, stopping at
 * the first output error and otherwise returning the summed byte count.
 */
#include <android/log.h>

#include <cstdarg>
#include <cstdio>

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    const int head = std::fprintf(stderr, "%d %s: ", prio, tag != nullptr ? tag : "");
    if (head < 0) return head;
    int body = 0;
    if (fmt != nullptr) {
        va_list args;
        va_start(args, fmt);
        body = std::vfprintf(stderr, fmt, args);
        va_end(args);
        if (body < 0) return body;
    }
    if (std::fputc('\n', stderr) == EOF) return -1;
    return head + body + 1;
}
