#ifndef FC_TOOLS_INTERRUPT_H
#define FC_TOOLS_INTERRUPT_H

// Ctrl-C for every command of the tool: the handler only sets a flag; the
// work polls it (and the engine's progress callback cancels the request), so
// a command stops before it writes and leaves the user's files as they were.

#include <atomic>
#include <csignal>
#include <ostream>
#include <string>

#include "engine/FaceRecognition.h"

namespace fctool {

class ProgressBar;

/// The shell's exit status for a Ctrl-C.
constexpr int kInterruptedStatus = 130;

/// Thrown by the work once it has seen the flag; caught by the command,
/// which answers with interruptedStatus().
struct Interrupted {};

/// While the object lives SIGINT sets interruptRequested(); the handler that
/// was there before comes back when it ends. The flag is cleared when the
/// scope starts. Scopes do not nest: one per command.
class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    struct sigaction m_previous {};
};

/// Whether Ctrl-C came since the current (or last) scope started.
bool interruptRequested();

/// The flag itself, for work that polls a std::atomic<bool> (readPhotos).
const std::atomic<bool>* interruptFlag();

/// Throws Interrupted when interruptRequested().
void throwIfInterrupted();

/// The engine's progress callback inside a request: cancels the request
/// once Ctrl-C came, then moves the bar (none when bar is null). Neither
/// pointer is owned; both outlive the request.
struct RequestProgress {
    FaceRecognition* engine;
    ProgressBar* bar;
    /// self is the RequestProgress.
    static void update(int stage, float fraction, void* self);
};

/// Writes "\nfc_demo: interrupted" + what + "\n" on err (what says what
/// was kept, "; g.json is unchanged") and returns kInterruptedStatus.
int interruptedStatus(std::ostream& err, const std::string& what);

}  // namespace fctool

#endif  // FC_TOOLS_INTERRUPT_H
