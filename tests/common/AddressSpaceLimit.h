#ifndef FC_TESTS_COMMON_ADDRESSSPACELIMIT_H
#define FC_TESTS_COMMON_ADDRESSSPACELIMIT_H

// A soft RLIMIT_AS of what the process has mapped now plus some headroom,
// for the life of the object, so that a request of a known size is refused
// on any machine. (Not where a user-mode emulator keeps the limit for
// itself.)

#include <sys/resource.h>

#include "common/procStatus.h"

class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(unsigned long long headroomBytes) {
        const unsigned long long used = procStatusBytes("VmSize");
        if (used == 0 || getrlimit(RLIMIT_AS, &m_saved) != 0) return;
        rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(used + headroomBytes);
        m_set = setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~AddressSpaceLimit() {
        if (m_set) setrlimit(RLIMIT_AS, &m_saved);
    }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

    /// Whether the limit was set.
    bool set() const { return m_set; }

private:
    rlimit m_saved{};
    bool m_set = false;
};

#endif  // FC_TESTS_COMMON_ADDRESSSPACELIMIT_H
