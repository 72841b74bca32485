#ifndef FC_NUMERIC_STEPPROGRESS_H
#define FC_NUMERIC_STEPPROGRESS_H

/// Progress of a long numeric step, reported from the calling thread with the
/// share done in [0, 1) (an estimate where the work is not known in advance,
/// never decreasing). report must not throw; null: nothing is reported.
/// Internal.
struct StepProgress {
    void (*report)(double done, void* user) = nullptr;
    void* user = nullptr;

    void operator()(double done) const {
        if (report != nullptr) report(done, user);
    }
};

#endif  // FC_NUMERIC_STEPPROGRESS_H
