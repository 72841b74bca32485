// The fronts' engine layer with malloc failing at each allocation of a call
// in turn (the engine's and the layer's own, since operator new ends in
// malloc): the call either succeeds or throws, and the next call on the same
// engine gives what a fresh engine gives: nothing of the failed call stays
// loaded.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "common/FailingAllocation.h"
#include "front/EngineFront.h"
#include "front/tests/frontFaces.h"

namespace fcfront {
namespace {

constexpr int kPersons = 3;
constexpr int kPerPerson = 5;
constexpr int kFaces = kPersons * kPerPerson;

std::vector<float> gallery(int shift) { return personFaces(kPersons, kFaces, shift); }

// Runs call with the allocation `skip` allocations from now failing.
// @return whether that allocation was reached.
template <typename F>
bool withFailure(long skip, F&& call) {
    failalloc::FailingAllocation failing(skip, false);
    try {
        call();
    } catch (const FrontError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::OutOfMemory) << e.what();
    } catch (const std::bad_alloc&) {
    }
    return failing.disarm();
}

TEST(EngineFront, FailedAllocationsLeaveNoFaceLoaded) {
    const std::vector<float> features = gallery(0);
    const std::vector<float> other = gallery(7);
    std::vector<int> ids, otherIds, earlierIds;
    for (int i = 0; i < kFaces; ++i) {
        ids.push_back(i);
        otherIds.push_back(100 + i);
        earlierIds.push_back(200 + i);  // handed back, so none of the new ids
    }
    std::string reference;
    std::vector<Cluster> existing;
    {
        EngineFront fresh;
        existing = fresh.cluster(other.data(), kFaces, earlierIds.data(), {});
        reference = summary(fresh.cluster(features.data(), kFaces, ids.data(), {}));
    }
    ASSERT_NE(reference.find("0:"), std::string::npos) << reference;

    struct Call {
        const char* name;
        void (*run)(EngineFront&, const std::vector<float>&, const std::vector<int>&,
                    const std::vector<Cluster>&);
    };
    const Call calls[] = {
        {"cluster", [](EngineFront& e, const std::vector<float>& f, const std::vector<int>& i,
                       const std::vector<Cluster>&) { e.cluster(f.data(), kFaces, i.data(), {}); }},
        {"cluster with existing",
         [](EngineFront& e, const std::vector<float>& f, const std::vector<int>& i,
            const std::vector<Cluster>& x) { e.cluster(f.data(), kFaces, i.data(), x); }},
        {"clusterFeature", [](EngineFront& e, const std::vector<float>& f, const std::vector<int>&,
                              const std::vector<Cluster>&) { e.clusterFeature(f.data(), kFaces); }},
    };
    for (const Call& call : calls) {
        bool reached = true;
        for (long skip = 0; reached; ++skip) {
            EngineFront engine;
            reached = withFailure(skip, [&] { call.run(engine, other, otherIds, existing); });
            ASSERT_FALSE(engine.closed()) << call.name << ", allocation " << skip;
            EXPECT_EQ(summary(engine.cluster(features.data(), kFaces, ids.data(), {})), reference)
                << call.name << ", allocation " << skip << " failed";
        }
    }
}

}  // namespace
}  // namespace fcfront
