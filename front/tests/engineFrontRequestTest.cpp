// How the fronts' engine layer stops a request: cancel() at each point of a
// call, a progress callback that throws, and work of the caller's own run
// through withEngine. Every stopped call leaves nothing behind: the next
// request gives what a fresh engine gives.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "front/EngineFront.h"
#include "front/tests/frontFaces.h"

namespace fcfront {
namespace {

constexpr int kPersons = 4;
constexpr int kFaces = 24;

struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stop") {}
};

class Requests : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < kFaces; ++i) ids.push_back(i);
        reference = request();
        ASSERT_NE(reference.find("0:"), std::string::npos) << reference;
    }
    std::string request(const std::function<void()>& loaded = {}, const Progress& progress = {}) {
        return summary(front.cluster(features.data(), kFaces, ids.data(), {}, loaded, progress));
    }
    // The error kind a call throws, or "none".
    template <typename F>
    static std::string kindOf(F&& call) {
        try {
            call();
        } catch (const FrontError& e) {
            return std::to_string(static_cast<int>(e.kind()));
        } catch (const Stop&) {
            return "Stop";
        }
        return "none";
    }
    static std::string kind(ErrorKind k) { return std::to_string(static_cast<int>(k)); }

    const std::vector<float> features = personFaces(kPersons, kFaces, 0);
    std::vector<int> ids;
    EngineFront front;
    std::string reference;
};

// A cancel while the faces load, before the engine's request exists (the
// engine would forget it), and one from the progress callback.
TEST_F(Requests, CancelStopsTheRequestWithNothingLeftLoaded) {
    EXPECT_FALSE(front.cancel()) << "nothing runs";
    EXPECT_EQ(request(), reference);
    EXPECT_EQ(kindOf([&] { request([&] { EXPECT_TRUE(front.cancel()); }); }),
              kind(ErrorKind::Cancelled));
    EXPECT_EQ(request(), reference);
    EXPECT_EQ(kindOf([&] { request({}, [&](int, float f) { f > 0.5f && front.cancel(); }); }),
              kind(ErrorKind::Cancelled));
    EXPECT_EQ(request(), reference);
}

// cancel() from another thread, held back until the request is inside the
// engine, and then cancels racing with requests and a close: each request
// either gives the full result or throws Cancelled, and cancel() never
// reaches a released engine.
TEST_F(Requests, CancelFromAnotherThread) {
    std::promise<void> inside, cancelled;
    std::shared_future<void> go = cancelled.get_future().share();
    std::thread canceller([&] {
        inside.get_future().wait();
        EXPECT_TRUE(front.cancel());
        cancelled.set_value();
    });
    bool first = true;
    EXPECT_EQ(kindOf([&] {
                  request({}, [&](int, float) {
                      if (!std::exchange(first, false)) return;
                      inside.set_value();
                      go.wait();
                  });
              }),
              kind(ErrorKind::Cancelled));
    canceller.join();
    EXPECT_EQ(request(), reference);

    std::atomic<bool> done{false};
    std::thread racer([&] {
        while (!done.load()) front.cancel();
    });
    for (int r = 0; r < 50; ++r) {
        try {
            EXPECT_EQ(request(), reference) << "request " << r;
        } catch (const FrontError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Cancelled) << "request " << r << ": " << e.what();
        }
    }
    front.close();
    done.store(true);
    racer.join();
    EXPECT_FALSE(front.cancel());
}

// Progress that throws at its first call, halfway, and at its last call
// (fraction 1, when the engine has finished): the exception leaves
// cluster(), and no further call is made.
TEST_F(Requests, ThrowingProgressStopsTheRequest) {
    const struct {
        const char* what;
        bool (*stop)(int call, float fraction);
    } cases[] = {
        {"first", [](int call, float) { return call == 0; }},
        {"halfway", [](int, float fraction) { return fraction >= 0.5f; }},
        {"last", [](int, float fraction) { return fraction == 1.0f; }},
    };
    for (const auto& c : cases) {
        int made = 0;
        bool stopped = false;
        EXPECT_EQ(kindOf([&] {
                      request({}, [&](int, float fraction) {
                          EXPECT_FALSE(stopped) << "called again after it threw";
                          stopped = c.stop(made++, fraction);
                          if (stopped) throw Stop();
                      });
                  }),
                  "Stop")
            << c.what;
        EXPECT_EQ(request(), reference) << c.what;
    }
}

// Calls from inside a running call of the same object are refused instead
// of waiting for themselves; the refusal stops the request like any throw.
TEST_F(Requests, CallsFromTheProgressCallbackAreRefused) {
    const std::function<void()> calls[] = {
        [&] { front.compare(features.data(), features.data()); },
        [&] { front.setMode(Mode::Fast); },
        [&] { front.closed(); },
        [&] { front.close(); },
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        EXPECT_EQ(kindOf([&] { request({}, [&](int, float) { calls[i](); }); }),
                  kind(ErrorKind::Refused))
            << "case " << i;
        EXPECT_FALSE(front.closed()) << "case " << i;
        EXPECT_EQ(front.mode(), Mode::Exact) << "case " << i;
        EXPECT_EQ(request(), reference) << "case " << i;
    }
}

// withEngine runs the caller's own requests: what stopped them is what it
// throws, whatever the work then throws; an exception of the work itself
// passes unchanged.
TEST_F(Requests, WithEngineReportsWhatStoppedItsRequest) {
    // One request of the work: its own faces, then the engine's call.
    const auto run = [&](FaceRecognition& e) {
        for (int i = 0; i < kFaces; ++i)
            e.itf_tov_loadFaceFeature(const_cast<float*>(&features[i * kFeatureLength]), i);
        const int ok = e.itf_tov_runClustering(nullptr);
        if (ok != 1) {
            std::free(e.itf_tov_getClusterFeature(const_cast<float*>(features.data()), 1));
            throw std::runtime_error("refused");
        }
        return ok;
    };
    const struct {
        const char* what;
        Progress progress;
        std::function<void()> before;  // inside the work, before its request
        std::string want;
    } cases[] = {
        {"cancelled before the request", {}, [&] { front.cancel(); }, kind(ErrorKind::Cancelled)},
        {"cancelled from progress",
         [&](int, float) { front.cancel(); },
         {},
         kind(ErrorKind::Cancelled)},
        {"progress throws", [](int, float) { throw Stop(); }, {}, "Stop"},
        {"progress throws at the end",
         [](int, float fraction) {
             if (fraction == 1.0f) throw Stop();
         },
         {},
         "Stop"},
        {"the work throws", {}, [] { throw Stop(); }, "Stop"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kindOf([&] {
                      front.withEngine(
                          [&](FaceRecognition& e) {
                              if (c.before) c.before();
                              return run(e);
                          },
                          c.progress);
                  }),
                  c.want)
            << c.what;
        EXPECT_EQ(request(), reference) << c.what;
    }
}

}  // namespace
}  // namespace fcfront
