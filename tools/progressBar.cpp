/*
 * Shows a running request as one terminal line, rewritten in place. The constructor notes the
 * start time and whether the stream is a terminal; update then stays silent until kQuietStart has
 * passed, and the destructor blanks the line if one was drawn.
 */
#include "tools/progressBar.h"

#include <unistd.h>

namespace fctool {
namespace {

// Requests shorter than this show no bar at all.
constexpr std::chrono::seconds kQuietStart{1};

const char* stageName(int stage) {
    static const char* const names[] = {"kernel",      "grouping", "spectral",
                                        "split/merge", "pruning",  "merge"};
    return stage >= 0 && stage < static_cast<int>(sizeof names / sizeof names[0]) ? names[stage]
                                                                                  : "";
}

}  // namespace

std::string progressLine(int stage, float fraction) {
    // Negated because a comparison with NaN is false; a plain test for less than 0 would let NaN
    // reach the integer casts.
    if (!(fraction > 0.0f)) fraction = 0.0f;  // also NaN
    if (fraction > 1.0f) fraction = 1.0f;
    // Both casts truncate: 0.999 gives 39 filled cells and 99%.
    const int filled = static_cast<int>(fraction * kProgressBarWidth);
    const int percent = static_cast<int>(fraction * 100.0f);
    std::string line =
        "[" + std::string(filled, '#') + std::string(kProgressBarWidth - filled, '.') + "] ";
    const std::string number = std::to_string(percent);
    line += std::string(3 - number.size(), ' ') + number + "% " + stageName(stage);
    return line;
}

ProgressBar::ProgressBar(std::FILE* out)
    : m_out(out),
      m_terminal(isatty(fileno(out)) == 1),
      m_started(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
    if (!m_drawn) return;
    // 60 blanks cover the longest line: 43 for the bar, 5 for the percentage and 11 for
    // "split/merge".
    std::fprintf(m_out, "\r%*s\r", kProgressBarWidth + 20, "");
    std::fflush(m_out);
}

void ProgressBar::update(int stage, float fraction, void* self) {
    auto* bar = static_cast<ProgressBar*>(self);
    if (!bar->m_terminal) return;
    if (!bar->m_drawn && std::chrono::steady_clock::now() - bar->m_started < kQuietStart) return;
    bar->m_drawn = true;
    std::fprintf(bar->m_out, "\r%s   ", progressLine(stage, fraction).c_str());
    std::fflush(bar->m_out);
}

}  // namespace fctool
