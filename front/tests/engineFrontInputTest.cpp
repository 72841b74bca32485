// What the fronts' engine layer refuses before the engine works: malformed
// clusters handed back (which the engine would carry into results with
// faces listed twice), an init text the model library would read cut short,
// a batch the engine's estimate says cannot fit; and how a long load of
// faces hears its progress and cancel(). Every refusal leaves nothing
// behind: the next request gives what a fresh engine gives.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/AddressSpaceLimit.h"
#include "front/EngineFront.h"
#include "front/tests/frontFaces.h"

namespace fcfront {
namespace {

constexpr int kPersons = 4;
constexpr int kFaces = 24;

class Input : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < kFaces; ++i) ids.push_back(i);
        reference = request();
        // The clusters of an earlier batch of other faces (ids 100 and up).
        const std::vector<float> before = personFaces(kPersons, kFaces, 5);
        std::vector<int> beforeIds;
        for (int i = 0; i < kFaces; ++i) beforeIds.push_back(100 + i);
        earlier = front.cluster(before.data(), kFaces, beforeIds.data(), {});
        ASSERT_GE(earlier.size(), 2u);
        ASSERT_GE(earlier.back().id, 0);
    }
    std::string request() {
        return summary(front.cluster(features.data(), kFaces, ids.data(), {}));
    }
    const Cluster& firstCluster() const { return earlier[earlier[0].id < 0 ? 1 : 0]; }

    const std::vector<float> features = personFaces(kPersons, kFaces, 0);
    std::vector<int> ids;
    EngineFront front;
    std::string reference;
    std::vector<Cluster> earlier;
};

// The reproducers among them: a face in two clusters handed back
// came out listed twice, a new face already clustered too.
TEST_F(Input, MalformedClustersHandedBackAreRefused) {
    const Cluster& a = firstCluster();
    const int face = a.members[0];
    Cluster twice = a;
    twice.members.push_back(face);
    Cluster outsider = a;
    outsider.representativeId = 9999;
    Cluster empty = a;
    empty.members.clear();
    Cluster another = a;  // a second cluster holding one of a's faces
    another.id = 500;
    another.members = {face};
    another.representativeId = face;
    std::vector<int> withOld = ids;
    withOld[7] = face;  // a new face that is a member of a cluster handed back

    const struct {
        const char* what;
        std::vector<Cluster> existing;
        const std::vector<int>* ids;
        Rule rule;
        std::string message;
    } cases[] = {
        {"a member twice",
         {twice},
         &ids,
         Rule::RepeatedMember,
         "existing: cluster " + std::to_string(a.id) + ": face " + std::to_string(face) +
             " is listed twice"},
        {"a representative outside",
         {outsider},
         &ids,
         Rule::RepresentativeNotMember,
         "the representative 9999 is not a member"},
        {"no member", {empty}, &ids, Rule::NoMember, "the member list is empty"},
        {"a face in two clusters",
         {a, another},
         &ids,
         Rule::FaceInTwoClusters,
         "existing: cluster 500: face " + std::to_string(face) +
             " is already a member of cluster " + std::to_string(a.id)},
        {"one cluster twice",
         {a, a},
         &ids,
         Rule::RepeatedClusterId,
         "a second cluster with this id"},
        {"a new face already clustered", earlier, &withOld, Rule::FaceAlreadyClustered,
         "face " + std::to_string(face) + " is also a new face (ids[7])"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        try {
            front.cluster(features.data(), kFaces, c.ids->data(), c.existing);
            ADD_FAILURE() << "case " << i << ": " << c.what << ": accepted";
        } catch (const FrontError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument) << "case " << i;
            EXPECT_EQ(e.rule(), c.rule) << "case " << i << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << "case " << i << ": " << e.what();
        }
        EXPECT_EQ(request(), reference) << "case " << i;
    }
    // A known list for recommend() keeps the same rules.
    try {
        front.recommend({a, another}, features.data());
        ADD_FAILURE() << "recommend accepted a face in two clusters";
    } catch (const FrontError& e) {
        EXPECT_EQ(e.rule(), Rule::FaceInTwoClusters) << e.what();
        EXPECT_EQ(std::string(e.what()).rfind("known: ", 0), 0u) << e.what();
    }
    // The result handed back as it is passes.
    EXPECT_NO_THROW(front.cluster(features.data(), kFaces, ids.data(), earlier));
}

TEST(EngineFrontInit, ATextWithANulIsRefused) {
    try {
        EngineFront front(std::string("standin-v1\0x", 12));
        ADD_FAILURE() << "accepted";
    } catch (const FrontError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
        EXPECT_NE(std::string(e.what()).find("NUL character at position 10"), std::string::npos)
            << e.what();
    }
}

// 3,000 faces need about 180 MB (exact mode): refused by the estimate,
// before a face is loaded (loaded() is never called, nor progress), with
// the figures in the message.
TEST(EngineFrontEstimate, ABatchTooLargeIsRefusedBeforeLoading) {
    constexpr int kMany = 3000;
    const std::vector<float> many = personFaces(60, kMany, 0);
    std::vector<int> manyIds;
    for (int i = 0; i < kMany; ++i) manyIds.push_back(i);
    EngineFront front;
    bool loaded = false;
    int reports = 0;
    {
        AddressSpaceLimit limit(64ull << 20);  // 64 MB above what is mapped
        ASSERT_TRUE(limit.set());
        try {
            front.cluster(
                many.data(), kMany, manyIds.data(), {}, [&] { loaded = true; },
                [&](int, float) { ++reports; });
            ADD_FAILURE() << "accepted";
        } catch (const FrontError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::OutOfMemory) << e.what();
            const std::string what = e.what();
            EXPECT_NE(what.find("a request over 3000 faces needs about "), std::string::npos)
                << what;
            EXPECT_NE(what.find("MB, and the process can obtain "), std::string::npos) << what;
            EXPECT_NE(what.find("refused before any face was loaded"), std::string::npos) << what;
        }
    }
    EXPECT_FALSE(loaded);
    EXPECT_EQ(reports, 0);
    const std::vector<float> few = personFaces(kPersons, kFaces, 0);
    EXPECT_NO_THROW(front.cluster(few.data(), kFaces, manyIds.data(), {}));
}

// The loading reports itself before the first face, and a cancel() or a
// throw there stops it: loaded() is not called and the engine's stages
// never start.
TEST_F(Input, TheLoadingHearsProgressAndCancel) {
    std::vector<int> stages;
    bool loaded = false;
    const auto run = [&](const Progress& progress) {
        stages.clear();
        loaded = false;
        front.cluster(
            features.data(), kFaces, ids.data(), {}, [&] { loaded = true; }, progress);
    };
    run([&](int stage, float fraction) {
        stages.push_back(stage);
        EXPECT_TRUE(stage != kStageLoading || fraction == 0.0f);
    });
    ASSERT_GE(stages.size(), 2u);
    EXPECT_EQ(stages[0], kStageLoading);
    EXPECT_EQ(stages[1], itf_tov_stageKernel);
    EXPECT_STREQ(stageName(kStageLoading), "loading");

    const struct {
        const char* what;
        std::function<void()> atLoading;
        ErrorKind kind;
    } cases[] = {
        {"cancel()", [&] { EXPECT_TRUE(front.cancel()); }, ErrorKind::Cancelled},
        {"a throw", [] { throw FrontError(ErrorKind::Refused, "stop"); }, ErrorKind::Refused},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        try {
            run([&](int stage, float) {
                stages.push_back(stage);
                if (stage == kStageLoading) cases[i].atLoading();
            });
            ADD_FAILURE() << "case " << i << ": not stopped";
        } catch (const FrontError& e) {
            EXPECT_EQ(e.kind(), cases[i].kind) << "case " << i << ": " << e.what();
        }
        EXPECT_EQ(stages, std::vector<int>{kStageLoading}) << "case " << i;
        EXPECT_FALSE(loaded) << "case " << i;
        EXPECT_EQ(request(), reference) << "case " << i;
    }
}

}  // namespace
}  // namespace fcfront
