#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "gallery/galleryFixture.h"

namespace {

using fcgallery::FaceGallery;
using fcgallery::GalleryError;
using fcgallery::kNewPerson;
using fcgallery::kNoPerson;

class UserDecisions : public EngineFixture {
protected:
    // Two well separated persons of 12 and 10 faces, then 8 more faces of
    // each as a second batch.
    void SetUp() override {
        // The base fixture's set-up goes first, since addBatch below already uses its engine.
        EngineFixture::SetUp();
        all = synthetic::gallery(400, 21);
        // The two largest persons of the synthetic gallery.
        std::map<int, std::vector<std::size_t>> byPerson;
        // Groups indices into `all`, not face ids; a and b therefore hold positions, and a face's
        // id is read as all[a[i]].id.
        for (std::size_t i = 0; i < all.size(); ++i) byPerson[all[i].person].push_back(i);
        std::vector<std::vector<std::size_t>> sizes;
        for (auto& [p, idx] : byPerson) sizes.push_back(idx);
        std::sort(sizes.begin(), sizes.end(),
                  [](const auto& a, const auto& b) { return a.size() > b.size(); });
        a = sizes[0];
        b = sizes[1];
        // b is the smaller of the two, so this bound covers a as well: pick reads both up to index
        // 15. A fatal failure here keeps the test body from running.
        ASSERT_GE(b.size(), 16u);
        // Each batch holds 8 faces of each person, 16 in all. Positions 0 to 7 are in the gallery
        // from the start, 8 to 15 only once a test adds `second`.
        first = pick(0, 8);
        second = pick(8, 16);
        gallery.addBatch(engine, first);
        personA = gallery.faceAssignments().empty() ? kNoPerson : personOf(all[a[0]].id);
        personB = personOf(all[b[0]].id);
        ASSERT_NE(personA, kNoPerson);
        ASSERT_NE(personB, kNoPerson);
        ASSERT_NE(personA, personB);
    }

    // Takes positions begin to end - 1 of both persons, alternating a and b. The end must not pass
    // the size of either list, as nothing is checked here.
    std::vector<fcgallery::NewFace> pick(std::size_t begin, std::size_t end) const {
        std::vector<fcgallery::NewFace> batch;
        for (std::size_t i = begin; i < end; ++i) {
            batch.push_back({all[a[i]].id, all[a[i]].feature});
            batch.push_back({all[b[i]].id, all[b[i]].feature});
        }
        return batch;
    }
    // Searches the current assignments, so the answer follows each change to the gallery.
    int personOf(int faceId) const {
        for (const auto& [id, p] : gallery.faceAssignments())
            if (id == faceId) return p;
        // A face that is not in the gallery gives a value other than kNoPerson, so that it cannot
        // pass for an unclustered one.
        return kNoPerson - 100;
    }

    std::vector<synthetic::Face> all;
    std::vector<std::size_t> a, b;
    std::vector<fcgallery::NewFace> first, second;
    FaceGallery gallery;
    int personA = kNoPerson, personB = kNoPerson;
};

// Each user decision, then a later batch and a consolidation: the decision
// holds after both.
TEST_F(UserDecisions, SurviveLaterBatchesAndConsolidation) {
    // These positions are all below 8, so the faces are already in the gallery when the decisions
    // are made.
    const int moved = all[a[1]].id;   // A's face put into B
    const int out = all[a[2]].id;     // taken out of A
    const int split1 = all[b[1]].id;  // split from B into a new person
    const int split2 = all[b[2]].id;
    gallery.rename(personA, "Ann");
    EXPECT_EQ(gallery.moveFace(moved, personB), personB);
    EXPECT_EQ(gallery.moveFace(out, kNoPerson), kNoPerson);
    // kNewPerson makes a person and returns its id; the second split face then joins it by that
    // id.
    const int q = gallery.moveFace(split1, kNewPerson);
    EXPECT_EQ(gallery.moveFace(split2, q), q);

    // Ids go through resolve at each check, as a batch or a consolidation may have replaced them.
    // The face taken out of A may be anywhere but in A.
    const auto check = [&](const char* after) {
        EXPECT_EQ(gallery.person(personA).label, "Ann") << after;
        EXPECT_EQ(personOf(moved), gallery.resolve(personB)) << after;
        EXPECT_NE(personOf(out), gallery.resolve(personA)) << after;
        EXPECT_EQ(personOf(split1), gallery.resolve(q)) << after;
        EXPECT_EQ(personOf(split2), gallery.resolve(q)) << after;
        EXPECT_NE(gallery.resolve(q), gallery.resolve(personB)) << after;
        // The first letter of the text picks the expected count: "first batch" expects 16 faces,
        // the two later texts 16 + 16 = 32.
        EXPECT_EQ(gallery.faceCount(), first.size() + (after[0] == 'f' ? 0 : second.size()))
            << after;
    };
    check("first batch");
    gallery.addBatch(engine, second);
    check("second batch");
    // The rest of A's second batch joined Ann.
    EXPECT_EQ(personOf(all[a[12]].id), gallery.resolve(personA));
    const fcgallery::RequestReport report = gallery.consolidate(engine);
    check("consolidation");
    // The engine sees B and its split-off part as one: kept apart, reported.
    const int lo = std::min(gallery.resolve(q), gallery.resolve(personB));
    const int hi = std::max(gallery.resolve(q), gallery.resolve(personB));
    EXPECT_TRUE(
        std::any_of(report.conflicts.begin(), report.conflicts.end(),
                    [&](const fcgallery::Conflict& c) { return c.first == lo && c.second == hi; }));
}

TEST_F(UserDecisions, MergeJoinsFacesAndKeepsALabel) {
    const struct {
        const char* intoLabel;
        const char* fromLabel;
        const char* kept;
    } cases[] = {
        {"", "", ""},
        {"", "Bob", "Bob"},  // into has none: takes from's
        {"Ann", "", "Ann"},
        {"Ann", "Bob", "Ann"},  // the target's own label wins
    };
    // Merging cannot be repeated on the same gallery, so each case starts again from this copy.
    const FaceGallery start = gallery;
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        gallery = start;
        gallery.rename(personA, cases[i].intoLabel);
        gallery.rename(personB, cases[i].fromLabel);
        // Counted before the merge, because afterwards both ids lead to the same person.
        const std::size_t faces =
            gallery.person(personA).faces.size() + gallery.person(personB).faces.size();
        EXPECT_EQ(gallery.merge(personA, personB), personA) << "case " << i;
        EXPECT_EQ(gallery.resolve(personB), personA) << "case " << i;
        // The merged-away id still works for lookups and shows the joint person with the faces of
        // both.
        EXPECT_EQ(gallery.person(personB).faces.size(), faces) << "case " << i;
        EXPECT_EQ(gallery.person(personA).label, cases[i].kept) << "case " << i;
        // Both ids now stand for one person, and merging a person with itself is refused.
        EXPECT_THROW(gallery.merge(personA, personB), GalleryError) << "case " << i;
    }
}

// A merge is a decision like the others: consolidating does not take either
// part out again (it put person B's faces back into a new person), and a
// later batch's faces of either part join the merged person, labelled or not.
TEST_F(UserDecisions, MergeSurvivesConsolidationAndLaterBatches) {
    const FaceGallery start = gallery;
    for (const char* label : {"", "Ann"}) {
        gallery = start;
        gallery.rename(personA, label);
        const int merged = gallery.merge(personA, personB);
        const auto holdsAll = [&](const std::vector<fcgallery::NewFace>& faces) {
            for (const fcgallery::NewFace& f : faces)
                if (personOf(f.id) != gallery.resolve(merged)) return false;
            return true;
        };
        gallery.consolidate(engine);
        EXPECT_TRUE(holdsAll(first)) << "label '" << label << "'";
        gallery.addBatch(engine, second);
        EXPECT_TRUE(holdsAll(first)) << "label '" << label << "'";
        EXPECT_TRUE(holdsAll(second)) << "label '" << label << "'";
        gallery.consolidate(engine);
        EXPECT_TRUE(holdsAll(first) && holdsAll(second)) << "label '" << label << "'";
        EXPECT_EQ(gallery.person(merged).label, label);
    }
}

TEST_F(UserDecisions, UnknownIdsAreRefused) {
    // Covers an unknown person in each of the three calls and, for moveFace, an unknown face with
    // a valid target too.
    EXPECT_THROW(gallery.rename(999, "x"), GalleryError);
    EXPECT_THROW(gallery.moveFace(-5, personA), GalleryError);
    EXPECT_THROW(gallery.moveFace(all[a[0]].id, 999), GalleryError);
    EXPECT_THROW(gallery.merge(personA, 999), GalleryError);
}

// The person's feature is the normalised mean of its faces' features.
TEST_F(UserDecisions, PersonFeatureIsTheNormalisedMean) {
    const fcgallery::PersonView p = gallery.person(personA);
    // The sum stands in for the mean: dividing by the number of faces would only scale the vector,
    // and the normalisation cancels that. Doubles keep the rounding of the sum well below the
    // tolerance of 1e-5.
    std::vector<double> sum(fcgallery::kFeatureLength, 0.0);
    for (int faceId : p.faces)
        for (int j = 0; j < fcgallery::kFeatureLength; ++j) sum[j] += gallery.feature(faceId)[j];
    double norm = 0.0;
    for (double x : sum) norm += x * x;
    norm = std::sqrt(norm);
    for (int j = 0; j < fcgallery::kFeatureLength; ++j)
        EXPECT_NEAR(p.feature[j], sum[j] / norm, 1e-5) << "value " << j;
}

TEST_F(UserDecisions, BadBatchesAreRefusedWithTheGalleryUnchanged) {
    std::vector<float> nan(fcgallery::kFeatureLength, 0.1f);
    // The length is right and a single value is bad, so only a check of the values themselves can
    // refuse this batch.
    nan[7] = std::nanf("");
    // Each message is a fragment that must occur in the error's text, which ties the refusal to
    // the intended reason and not just to the exception's type.
    const struct {
        std::vector<fcgallery::NewFace> batch;
        const char* message;
    } cases[] = {
        {{}, "no face"},
        {{{5000, second[0].feature}, {5000, second[1].feature}}, "given twice"},
        {{{first[0].id, first[0].feature}}, "already in the gallery"},
        {{{5001, std::vector<float>(10, 0.5f)}}, "finite values"},
        {{{5002, nan}}, "finite values"},
    };
    const std::string before = gallery.toJson();
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        try {
            gallery.addBatch(engine, cases[i].batch);
            // Reached only if addBatch did not throw. The failure is not fatal, so the comparison
            // below and the remaining cases still run.
            ADD_FAILURE() << "case " << i << ": accepted";
        } catch (const GalleryError& e) {
            EXPECT_NE(std::string(e.what()).find(cases[i].message), std::string::npos)
                << "case " << i << ": " << e.what();
        }
        EXPECT_EQ(gallery.toJson(), before) << "case " << i;
    }
}

// The bar is the engine's own working set of the request, in its current
// mode; one byte less is refused with both figures named.
TEST_F(UserDecisions, ConsolidationTooLargeIsRefusedUpFront) {
    const std::string before = gallery.toJson();
    // A consolidation takes in the whole gallery, so the estimate is asked for all its faces.
    const int n = static_cast<int>(gallery.faceCount());
    for (int mode : {FaceRecognition::kModeExact, FaceRecognition::kModeFast}) {
        // The estimate depends on the mode, so the mode must be set before the query and stay the
        // same for the request.
        ASSERT_EQ(engine.itf_tov_setClusteringMode(mode), 1);
        double needed = 0.0;
        ASSERT_EQ(engine.itf_tov_estimateClustering(n, nullptr, &needed, nullptr), 1);
        const std::size_t bytes = static_cast<std::size_t>(needed);
        try {
            gallery.consolidate(engine, {}, bytes - 1);
            ADD_FAILURE() << "mode " << mode << ": accepted";
        } catch (const GalleryError& e) {
            const std::string text = e.what();
            // Rounds up to whole MiB: 1500000 bytes give 2, and so does one byte less, which is
            // why the same figure is expected for both the need and the limit.
            const std::string mib = std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
            EXPECT_NE(text.find("needs about " + mib), std::string::npos) << text;
            EXPECT_NE(text.find("than the " + mib + " this process can obtain"), std::string::npos)
                << text;
        }
        EXPECT_EQ(gallery.toJson(), before) << "mode " << mode;
    }
    // The loop ended in fast mode; exact mode is set again and its need asked anew. A limit equal
    // to the need is enough, so the bar itself is accepted.
    ASSERT_EQ(engine.itf_tov_setClusteringMode(FaceRecognition::kModeExact), 1);
    double needed = 0.0;
    ASSERT_EQ(engine.itf_tov_estimateClustering(n, nullptr, &needed, nullptr), 1);
    fcgallery::RequestReport report;
    EXPECT_NO_THROW(report = gallery.consolidate(engine, {}, static_cast<std::size_t>(needed)));
    EXPECT_EQ(report.estimatedBytes, static_cast<std::size_t>(needed));
}

// A request the engine refuses (here: not initialised) leaves the gallery as
// it was and says so.
TEST_F(UserDecisions, EngineRefusalLeavesTheGalleryUnchanged) {
    const std::string before = gallery.toJson();
    // The gallery is not told of the release; it learns of it from the engine's refusal.
    engine.itf_tov_Release();
    EXPECT_THROW(gallery.addBatch(engine, second), GalleryError);
    EXPECT_THROW(gallery.consolidate(engine), GalleryError);
    EXPECT_EQ(gallery.toJson(), before);
}

}  // namespace

namespace {

// Progress reaches the end of every step, in the order of the work.
TEST_F(UserDecisions, ProgressEndsEachStep) {
    std::vector<std::string> ended;
    const fcgallery::Progress record = [&](const char* step, std::size_t done, std::size_t total) {
        EXPECT_LE(done, total) << step;
        // A step may report its end more than once in a row; only the first is recorded. The
        // back() test must come after the empty() test, as back() on an empty vector is undefined.
        if (done == total && (ended.empty() || ended.back() != step)) ended.push_back(step);
    };
    gallery.moveFace(all[a[0]].id, kNoPerson);  // an unclustered face to scan for
    gallery.addBatch(engine, second, record);
    EXPECT_EQ(ended, (std::vector<std::string>{"scan", "load", "cluster", "map"}));
    ended.clear();
    gallery.consolidate(engine, record);
    // A consolidation has no scan step, unlike the batch above.
    EXPECT_EQ(ended, (std::vector<std::string>{"load", "cluster", "map"}));
}

}  // namespace

namespace {

// Progress that throws at any one of its calls stops the work there: the
// gallery is as before, and the engine holds no face, so the same work then
// gives what it gives without the throw.
TEST_F(UserDecisions, ProgressThrowingStopsTheWorkWithNothingChanged) {
    // A type of its own, unrelated to GalleryError, shows that the exception reaches the caller as
    // it was thrown and is not turned into another.
    struct Stop {};
    gallery.moveFace(all[a[0]].id, kNoPerson);  // an unclustered face to scan for
    // The order matters: the first case leaves the second batch in the gallery, and the
    // consolidation then works on that larger gallery.
    const struct {
        const char* name;
        std::function<void(FaceGallery&, const fcgallery::Progress&)> work;
    } cases[] = {
        {"addBatch",
         [&](FaceGallery& g, const fcgallery::Progress& p) { g.addBatch(engine, second, p); }},
        {"consolidate",
         [&](FaceGallery& g, const fcgallery::Progress& p) { g.consolidate(engine, p); }},
    };
    for (const auto& c : cases) {
        const std::string before = gallery.toJson();
        // A copy is run to the end first. It gives the number of progress calls to stop at and the
        // result that the gallery must reach later.
        FaceGallery whole = gallery;
        int calls = 0;
        c.work(whole, [&](const char*, std::size_t, std::size_t) { ++calls; });
        ASSERT_GE(calls, 4) << c.name;
        for (int stopAt = 0; stopAt < calls; ++stopAt) {
            int seen = 0;
            const fcgallery::Progress stop = [&](const char*, std::size_t, std::size_t) {
                // Counts from 0: with stopAt 2 the first two calls pass and the third throws.
                if (seen++ == stopAt) throw Stop{};
            };
            EXPECT_THROW(c.work(gallery, stop), Stop) << c.name << ", call " << stopAt;
            EXPECT_EQ(gallery.toJson(), before) << c.name << ", call " << stopAt;
        }
        // Runs on the same gallery and engine after all the stops. Faces left in the engine by a
        // stopped run would be clustered along with these and could change the result.
        c.work(gallery, {});
        EXPECT_EQ(gallery.toJson(), whole.toJson()) << c.name;
    }
}

}  // namespace
