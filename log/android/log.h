#ifndef FC_LOG_ANDROID_LOG_H
#define FC_LOG_ANDROID_LOG_H

// Used only where no platform log library exists: the same call and the
// same priority numbers, with messages written to stderr.

#ifdef __cplusplus
extern "C" {
#endif

/// Log priorities, numbered as on the platform.
typedef enum android_LogPriority {
    ANDROID_LOG_DEBUG = 3,
    ANDROID_LOG_INFO = 4,
    ANDROID_LOG_WARN = 5,
    ANDROID_LOG_ERROR = 6,
} android_LogPriority;

/// Writes one line "<prio> <tag>: <message>" to stderr, the message formatted
/// from fmt as by printf. A null tag or fmt is written as empty.
/// @return the number of bytes written, or a negative value on an output error.
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif  // FC_LOG_ANDROID_LOG_H
