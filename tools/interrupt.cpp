/*
 * Turns SIGINT into a flag that running work polls, by throwing Interrupted or by cancelling the
 * engine's request. The flag is shared by the whole process and keeps its value after an
 * InterruptScope ends, until the next one starts.
 */
#include "tools/interrupt.h"

#include "tools/progressBar.h"

namespace fctool {
namespace {

std::atomic<bool> g_interrupted{false};
// A handler that had to wait for a lock held by the thread it interrupted would never return.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void onInterrupt(int) { g_interrupted.store(true); }

}  // namespace

// SA_RESTART: a write of the command's output under way is finished, not
// cut short by EINTR.
InterruptScope::InterruptScope() {
    // Cleared before the handler is installed: the other way round, a Ctrl-C arriving between the
    // two steps would be lost.
    g_interrupted.store(false);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &m_previous);
}

InterruptScope::~InterruptScope() { sigaction(SIGINT, &m_previous, nullptr); }

bool interruptRequested() { return g_interrupted.load(); }

const std::atomic<bool>* interruptFlag() { return &g_interrupted; }

void throwIfInterrupted() {
    if (interruptRequested()) throw Interrupted{};
}

void RequestProgress::update(int stage, float fraction, void* self) {
    auto* p = static_cast<RequestProgress*>(self);
    // The flag is only read here, so a Ctrl-C takes effect at the engine's next progress call.
    if (interruptRequested()) p->engine->itf_tov_cancelClustering();
    if (p->bar != nullptr) ProgressBar::update(stage, fraction, p->bar);
}

int interruptedStatus(std::ostream& err, const std::string& what) {
    err << "\nfc_demo: interrupted" << what << "\n";
    return kInterruptedStatus;
}

}  // namespace fctool
