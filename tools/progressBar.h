#ifndef FC_TOOLS_PROGRESSBAR_H
#define FC_TOOLS_PROGRESSBAR_H

// A one-line progress bar for a clustering request, fed by the engine's
// progress callback.

#include <chrono>
#include <cstdio>
#include <string>

namespace fctool {

/// Width of the bar in characters.
constexpr int kProgressBarWidth = 40;

/// The text of the bar for a fraction done (clamped to 0 .. 1):
/// "[#####.....]  50% spectral".
std::string progressLine(int stage, float fraction);

class ProgressBar {
public:
    /// Draws on out only when out is a terminal, and only once the request
    /// has run for a second.
    explicit ProgressBar(std::FILE* out);
    /// Clears the line when something was drawn.
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    /// The engine's progress callback; self is the ProgressBar.
    static void update(int stage, float fraction, void* self);

private:
    std::FILE* m_out;
    bool m_terminal;
    bool m_drawn = false;
    std::chrono::steady_clock::time_point m_started;
};

}  // namespace fctool

#endif  // FC_TOOLS_PROGRESSBAR_H
