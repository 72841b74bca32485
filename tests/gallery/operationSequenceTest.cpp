/*
 * Runs a gallery through random user and engine operations beside a small model of what the user
 * decided, and compares the two after each completed step. The model stores person ids as they
 * were when the decision was made; since merges and fusions can absorb a person, the ids are
 * resolved again when checked. Each operation has to update the model before the checks run, or
 * they would hold the gallery to a decision that has since been replaced.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "gallery/galleryFixture.h"

namespace {

using fcgallery::FaceGallery;
using fcgallery::kNewPerson;
using fcgallery::kNoPerson;

class OperationSequence : public EngineFixture {};

// Random sequences of batches, renames, moves, merges and consolidations.
// After every step: each added face is listed exactly once (in one person or
// unclustered), every label the user gave is still on its person, every move
// holds, and a split-off person stays apart from its origin.
TEST_F(OperationSequence, KeepsFacesLabelsAndUserDecisions) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        SplitMix64 rng(seed);
        const std::vector<synthetic::Face> faces = synthetic::gallery(360, 100 + seed);
        FaceGallery g;
        std::size_t added = 0;
        std::map<int, std::string> labels;      // person as named -> label
        std::map<int, int> movedTo;             // face -> person as named
        std::map<int, std::set<int>> takenOut;  // face -> persons as named
        std::set<std::pair<int, int>> split;    // (origin, split-off) as named
        // Printed when a check fails, so that the steps leading to it can be followed.
        std::string history;
        const auto anyPerson = [&]() {
            const auto persons = g.persons();
            return persons.empty() ? kNoPerson : persons[rng.below(persons.size())].id;
        };
        const auto personOf = [&](int faceId) {
            for (const auto& [id, p] : g.faceAssignments())
                if (id == faceId) return p;
            // A face that is not listed anywhere gets a value different from kNoPerson, so that a
            // lost face is not taken for an unclustered one.
            return kNoPerson - 1;
        };
        // A person the user emptied without naming it is gone: nothing to hold.
        const auto current = [&](int person) {
            try {
                return g.resolve(person);
            } catch (const fcgallery::GalleryError&) {
                // Differs from kNoPerson and from personOf's value for an unlisted face, so
                // comparing a face's place with a vanished person never finds them equal.
                return kNoPerson - 2;
            }
        };
        for (int step = 0; step < 40; ++step) {
            // The first step has to add faces, as the other operations need some. Later, a batch
            // comes with a chance of one in three while faces remain; otherwise 1 to 5 are equally
            // likely, which makes moves, with two numbers, twice as frequent as a rename, a merge
            // or a consolidation.
            const uint32_t op =
                added < faces.size() && (added == 0 || rng.below(3) == 0) ? 0 : 1 + rng.below(5);
            if (op == 0) {
                // 20 to 59 faces, cut to what is left.
                const std::size_t n =
                    std::min<std::size_t>(20 + rng.below(40), faces.size() - added);
                g.addBatch(engine, asBatch(faces, added, added + n));
                added += n;
                history += " add" + std::to_string(n);
            } else if (op == 1) {
                const int p = anyPerson();
                if (p == kNoPerson) continue;
                const std::string label = "L" + std::to_string(step);
                // Stored under the id that rename returns, so naming the same person again
                // replaces the expected label.
                labels[g.rename(p, label)] = label;
                history += " rename" + std::to_string(p);
            } else if (op == 2 || op == 3) {
                const int face = faces[rng.below(added)].id;
                const int from = personOf(face);
                const uint32_t kind = rng.below(3);
                const int to = kind == 0 ? kNoPerson : kind == 1 ? kNewPerson : anyPerson();
                // With kind 2 the target was meant to be an existing person, and there is none.
                // Going on would turn the step into taking the face out.
                if (to == kNoPerson && kind == 2) continue;
                const int now = g.moveFace(face, to);
                // The latest move is the one that counts, so the earlier expectation goes first.
                movedTo.erase(face);
                if (now == kNoPerson) {
                    if (from != kNoPerson) takenOut[face].insert(from);
                } else {
                    movedTo[face] = now;
                    // Putting a face into a person lifts an earlier removal from it; otherwise the
                    // checks below would demand both that it is there and that it is not.
                    takenOut[face].erase(now);
                    if (to == kNewPerson && from != kNoPerson) split.insert({from, now});
                }
                history += " move" + std::to_string(face) + ">" + std::to_string(to);
            } else if (op == 4) {
                const int a = anyPerson(), b = anyPerson();
                // An empty gallery makes a kNoPerson, and the test stops before resolving it.
                // Merging a person with itself is skipped too.
                if (a == kNoPerson || g.resolve(a) == g.resolve(b)) continue;
                // Resolved before the merge, because afterwards b's id leads to a's person.
                const int ra = g.resolve(a), rb = g.resolve(b);
                // The user's merge lifts what kept them apart and may drop b's label.
                for (auto it = split.begin(); it != split.end();) {
                    const int x = g.resolve(it->first), y = g.resolve(it->second);
                    // erase returns the next iterator, which keeps the loop valid after a pair is
                    // removed.
                    it = ((x == ra && y == rb) || (x == rb && y == ra)) ? split.erase(it)
                                                                        : std::next(it);
                }
                // Has to be read before the merge. If a has no label, b's passes to the merged
                // person and stays expected; if both are named, a's wins and b's is dropped from
                // the model.
                const bool keepsB = g.person(ra).label.empty();
                g.merge(a, b);
                if (!keepsB) labels.erase(rb);
                for (auto& [face, out] : takenOut)
                    if (out.count(rb) != 0) out.insert(ra);
                history += " merge" + std::to_string(a) + "<" + std::to_string(b);
            } else {
                g.consolidate(engine);
                history += " consolidate";
            }

            // Every face once.
            std::map<int, int> seen;
            for (const auto& p : g.persons())
                for (int face : p.faces) ++seen[face];
            for (int face : g.unclustered()) ++seen[face];
            // A lost face makes the map smaller than added, and a face listed twice shows up in
            // the count below.
            ASSERT_EQ(seen.size(), added) << "seed " << seed << ":" << history;
            for (const auto& [face, times] : seen)
                ASSERT_EQ(times, 1) << "seed " << seed << " face " << face << ":" << history;
            for (const auto& [person, label] : labels)
                ASSERT_EQ(g.person(person).label, label)
                    << "seed " << seed << " person " << person << ":" << history;
            for (const auto& [face, person] : movedTo)
                ASSERT_EQ(personOf(face), g.resolve(person))
                    << "seed " << seed << " face " << face << ":" << history;
            for (const auto& [face, out] : takenOut)
                for (int person : out)
                    ASSERT_NE(personOf(face), current(person))
                        << "seed " << seed << " face " << face << ":" << history;
            for (const auto& [origin, part] : split)
                if (current(origin) != kNoPerson - 2) {
                    ASSERT_NE(current(origin), current(part))
                        << "seed " << seed << " split " << origin << "/" << part << ":" << history;
                }
        }
    }
}

}  // namespace
