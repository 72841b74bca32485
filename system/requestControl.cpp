#include "system/requestControl.h"

#include "numeric/ThreadPool.h"

namespace {

// Share of the whole request given to each stage of one pass, and to the
// kernel and the final merge: rough costs at gallery sizes, where the kernel
// and the eigendecomposition dominate. They only shape the progress bar.
constexpr float kKernelShare = 0.25f;
constexpr float kPassShare[kRequestStages] = {0.0f, 0.02f, 0.25f, 0.06f, 0.02f, 0.0f};
constexpr float kMergeShare = 0.05f;
// Progress inside a stage is reported in steps of at least this.
constexpr float kReportStep = 1.0f / 200.0f;
// ...or when this long passed since the last report.
constexpr std::chrono::milliseconds kReportInterval{200};

float passShare() {
    float total = 0.0f;
    for (float s : kPassShare) total += s;
    return total;
}

// Fraction of the request done when stage starts in pass, and the stage's share.
void span(RequestStage stage, int pass, float& start, float& share) {
    if (stage == RequestStage::Kernel) {
        start = 0.0f;
        share = kKernelShare;
        return;
    }
    if (stage == RequestStage::ExistingMerge) {
        start = 1.0f - kMergeShare;
        share = kMergeShare;
        return;
    }
    start = kKernelShare + static_cast<float>(pass) * passShare();
    for (int s = 0; s < static_cast<int>(stage); ++s) start += kPassShare[s];
    share = kPassShare[static_cast<int>(stage)];
}

}  // namespace

RequestTracker::RequestTracker(RequestControl& control) : m_control(control) {}

void RequestTracker::poll() const {
    if (m_control.cancel.load(std::memory_order_relaxed)) throw RequestCancelled();
}

void RequestTracker::closeStage() {
    if (!m_inStage) return;
    m_inStage = false;
    if (m_control.times == nullptr) return;
    const std::chrono::duration<double> elapsed = Clock::now() - m_started;
    const int pass =
        m_stage == RequestStage::Kernel || m_stage == RequestStage::ExistingMerge ? 0 : m_pass;
    m_control.times->seconds[pass][static_cast<int>(m_stage)] += elapsed.count();
}

void RequestTracker::report(float fraction) {
    if (fraction < m_reported) fraction = m_reported;  // never backwards
    m_reported = fraction;
    m_lastReport = Clock::now();
    if (m_control.progress != nullptr)
        m_control.progress(static_cast<int>(m_stage), fraction, m_control.progressUser);
}

void RequestTracker::enter(RequestStage stage, int pass) {
    poll();
    closeStage();
    m_stage = stage;
    m_pass = pass;
    m_inStage = true;
    m_started = Clock::now();
    float start = 0.0f;
    float share = 0.0f;
    span(stage, pass, start, share);
    report(start);
}

void RequestTracker::within(double done) {
    poll();
    note(done);
}

void RequestTracker::note(double done) {
    if (m_control.progress == nullptr) return;
    float start = 0.0f;
    float share = 0.0f;
    span(m_stage, m_pass, start, share);
    const float fraction = start + share * static_cast<float>(done);
    if (fraction - m_reported >= kReportStep || Clock::now() - m_lastReport >= kReportInterval)
        report(fraction);
}

void RequestTracker::finish() {
    poll();  // a cancel during the last stage still counts
    closeStage();
    report(1.0f);
}

EigenStats* RequestTracker::eigenStats(int pass) const {
    return m_control.times != nullptr ? &m_control.times->eigen[pass] : nullptr;
}
