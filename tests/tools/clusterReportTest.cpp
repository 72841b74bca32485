/*
 * Checks the JSON form of a cluster report and its conversion to and from the engine's list.
 * Generated reports go out through formatReport or ClusterInfoView and come back through
 * parseReport or fromClusterInfo, and one shared comparison judges both ways, floats by their
 * bits. The refusal tests feed hand-written text to the parser and compare the message of the
 * InputError it throws, so wording, position and cluster id are all fixed here. Their texts are
 * put together from small builders, which keeps the one wrong field of a case in view.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/clusterReport.h"
#include "tools/featureFile.h"
#include "tools/floatBits.h"
#include "tools/inputError.h"
#include "tools/prng.h"

namespace fctool {
namespace {

// Builds a report that the parser must accept: ids 0 to 4, no face in two places, a representative
// taken from the members and features of full length, then the item with id -1. The seed is the
// only source of variation, so a failing seed can be run again.
ClusterReport randomReport(std::uint64_t seed) {
    XorShift64Star prng(seed);
    ClusterReport report;
    int face = -5;  // rising, so that no face is in two clusters
    for (int id = 0; id < 5; ++id) {
        ClusterRecord c;
        c.id = id;
        const int n = prng.pick(1, 6);
        for (int m = 0; m < n; ++m) {
            // Each step is at least 1, which keeps the ids distinct. At most 30 steps of up to
            // 100000 end near three million, far from the int maximum that the unclustered item
            // holds. Moving 0 on to 1 keeps the ids rising.
            face += prng.pick(1, 100000);
            if (face == 0) ++face;  // the unclustered item's
            c.members.push_back(face);
        }
        // Drawn by index from the members, because parseReport refuses a representative that is
        // not one of them.
        c.representativeId = c.members[prng.pick(0, n - 1)];
        for (int k = 0; k < kFeatureLength; ++k) c.feature.push_back(randomFiniteFloat(prng));
        report.push_back(c);
    }
    // Values that a careless text form would lose: the sign of zero, the smallest subnormal, the
    // largest finite float and the smallest normal one, negated. They are set by hand because
    // random draws would hardly hit them.
    report[0].feature[0] = -0.0f;
    report[0].feature[1] = std::numeric_limits<float>::denorm_min();
    report[0].feature[2] = std::numeric_limits<float>::max();
    report[0].feature[3] = -std::numeric_limits<float>::min();
    // Representative and feature keep their defaults. The round trip compares them too, so the
    // defaults must equal what the parser fills in for id -1: representative -1 and no feature.
    ClusterRecord unclustered;
    unclustered.id = -1;
    // Both ends of the int range must survive the text form. None of the three ids can occur in
    // the clusters above, which start from -5 and skip 0.
    unclustered.members = {std::numeric_limits<int>::min(), 0, std::numeric_limits<int>::max()};
    report.push_back(unclustered);
    return report;
}

// The size checks are assertions because the loops index both sides. A failed assertion leaves
// only this helper, so the calling test goes on, for example with its next seed.
void expectSameReport(const ClusterReport& got, const ClusterReport& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << "cluster " << i;
        EXPECT_EQ(got[i].members, want[i].members) << "cluster " << i;
        EXPECT_EQ(got[i].representativeId, want[i].representativeId) << "cluster " << i;
        ASSERT_EQ(got[i].feature.size(), want[i].feature.size()) << "cluster " << i;
        for (std::size_t k = 0; k < got[i].feature.size(); ++k) {
            // Comparing bits rather than values matters for -0.0f, which equals 0.0f under == and
            // would hide a lost sign. The assertion stops at the first difference instead of
            // printing up to 256 of them.
            ASSERT_EQ(bits(got[i].feature[k]), bits(want[i].feature[k]))
                << "cluster " << i << " value " << k;
        }
    }
}

// Gives the parser's message, or an empty string when the text is accepted. Only InputError is
// caught, so another kind of exception fails the test instead of passing for a message.
std::string errorOf(const std::string& text) {
    try {
        parseReport(text, "r.json");
    } catch (const InputError& e) {
        return e.what();
    }
    return "";
}

// JSON array of count numbers in which only the last can be chosen: features(3) gives [0.25, 0.25,
// 0.5]. A bad value passed as last therefore sits at index count - 1, which the messages can be
// checked for.
std::string features(int count, const std::string& last = "0.5") {
    std::string text = "[";
    for (int k = 0; k < count; ++k)
        text += (k ? ", " : "") + (k == count - 1 ? last : std::string("0.25"));
    return text + "]";
}

// Puts one or more items, separated by commas and with their own braces, into the top-level
// object. Nothing is checked or escaped, so broken items reach the parser as written.
std::string cluster(const std::string& fields) { return "{\"clusters\": [" + fields + "]}"; }

// The fields of a valid cluster without the braces around them. Used twice in one report it gives
// two clusters with id 0, the case of a repeated id.
const std::string kGood = "\"id\": 0, \"members\": [1, 2], \"representativeId\": 2, \"feature\": " +
                          features(kFeatureLength);

TEST(ClusterReport, RoundTripKeepsEveryFloatBitExact) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        const ClusterReport report = randomReport(seed);
        expectSameReport(parseReport(formatReport(report), "r"), report);
    }
}

// Reads the text with the JSON library instead of parseReport, so that a mistake made alike in
// writing and reading cannot cancel itself out.
TEST(ClusterReport, FormatIsPlainJsonOfTheDocumentedShape) {
    const ClusterReport report = randomReport(9);
    const nlohmann::json j = nlohmann::json::parse(formatReport(report));
    ASSERT_TRUE(j.is_object());
    ASSERT_EQ(j.size(), 1u);
    const nlohmann::json& clusters = j.at("clusters");
    ASSERT_EQ(clusters.size(), report.size());
    for (std::size_t i = 0; i < report.size(); ++i) {
        const nlohmann::json& c = clusters[i];
        EXPECT_EQ(c.at("id").get<int>(), report[i].id) << "cluster " << i;
        EXPECT_EQ(c.at("members").get<std::vector<int>>(), report[i].members) << "cluster " << i;
        if (report[i].id < 0) {
            EXPECT_EQ(c.size(), 2u) << "cluster " << i << ": only id and members";
        } else {
            EXPECT_EQ(c.at("representativeId").get<int>(), report[i].representativeId);
            EXPECT_EQ(c.at("feature").size(), static_cast<std::size_t>(kFeatureLength));
        }
    }
    // An empty report still has its clusters array, and the text ends in a newline.
    EXPECT_EQ(formatReport({}), "{\n  \"clusters\": []\n}\n");
}

TEST(ClusterReport, AcceptsHandWrittenVariants) {
    // Integers as feature values, any field order, whitespace, an empty list.
    const std::string text = "{ \"clusters\" : [ {\"feature\": " + features(kFeatureLength, "3") +
                             ", \"representativeId\": 4, \"members\": [4], \"id\": 7},\n"
                             "{\"members\": [5], \"id\": -1} ] }";
    const ClusterReport report = parseReport(text, "r");
    ASSERT_EQ(report.size(), 2u);
    EXPECT_EQ(report[0].id, 7);
    EXPECT_EQ(report[0].representativeId, 4);
    // The last feature value was written as the integer 3, so this shows that whole numbers are
    // taken as floats.
    EXPECT_EQ(report[0].feature.back(), 3.0f);
    EXPECT_EQ(report[1].id, -1);
    // The text gave neither field for id -1, so these are the parser's own fill-ins.
    EXPECT_EQ(report[1].representativeId, -1);
    EXPECT_TRUE(report[1].feature.empty());
    EXPECT_TRUE(parseReport("{\"clusters\": []}", "r").empty());
}

// Positions are line:column, both counted from 1. In the second case the second line is two spaces
// and then {"id": 0,, so column 12 is the second comma. For 1e39, too large for a float, column 17
// is the last character of the number. That case also has an empty member list and a short
// feature, yet the number is reported first.
TEST(ClusterReport, MalformedJsonGivesItsPosition) {
    const struct {
        std::string text;
        const char* expected;  // the start of the message
    } cases[] = {
        {"", "r.json:1:1: parse error: syntax error while parsing value - unexpected end of input"},
        {"{\"clusters\": [\n  {\"id\": 0,,\n",
         "r.json:2:12: parse error: syntax error while parsing object key"},
        {"{\"clusters\": []} x",
         "r.json:1:18: parse error: syntax error while parsing value - invalid literal"},
        {"{\"clusters\": [\n{\"id\": tru}]}",
         "r.json:2:11: parse error: syntax error while parsing value - invalid literal"},
        {"{\"clusters\": [{\"id\": 0, \"members\": [], \"representativeId\": 0,\n \"feature\": "
         "[1e39]}]}",
         "r.json:2:17: number overflow parsing '1e39'"},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const std::string message = errorOf(cases[i].text);
        // rfind with start 0 can only match at the very beginning, so this tests a prefix. The
        // rest of the message is left open.
        EXPECT_EQ(message.rfind(cases[i].expected, 0), 0u) << "case " << i << ": " << message;
    }
}

// A message names a cluster by its id once that is known to be good, as in "cluster 3". A missing
// or bad id, an unknown field or a duplicate one is reported by position, as in "clusters[0]". The
// id must be written as an integer: 1.0 is refused although it is whole. The range cases lie one
// step outside int, at 2147483648 and -2147483649.
TEST(ClusterReport, BadClustersNameTheClusterAndField) {
    // Placed first in several cases, so that the faulty item is at index 1 and a message that
    // always said 0 would be noticed.
    const std::string good = "{" + kGood + "}";
    const struct {
        std::string text;
        const char* expected;
    } cases[] = {
        {"[]", "r.json: the top level is not a JSON object"},
        {"{}", "r.json: missing field \"clusters\" at the top level"},
        {"{\"clusters\": [], \"extra\": 1}", "r.json: unknown field \"extra\" at the top level"},
        {"{\"clusters\": {}}", "r.json: field \"clusters\" is not an array"},
        {"{\"clusters\": [], \"clusters\": []}",
         "r.json: duplicate field \"clusters\" in the top level"},
        {cluster(good + ", 5"), "r.json: clusters[1]: not a JSON object"},
        {cluster(good + ", {\"id\": 1, \"id\": 2}"),
         "r.json: duplicate field \"id\" in clusters[1]"},
        {cluster(good + ", {\"id\": -1, \"members\": [], \"members\": []}"),
         "r.json: duplicate field \"members\" in clusters[1]"},
        {cluster("{\"members\": []}"), "r.json: clusters[0]: missing field \"id\""},
        {cluster("{\"id\": -1}"), "r.json: cluster -1: missing field \"members\""},
        {cluster("{\"id\": -2, \"members\": []}"),
         "r.json: clusters[0]: field \"id\": -2 is below -1"},
        {cluster("{\"id\": 1.0, \"members\": []}"),
         "r.json: clusters[0]: field \"id\" is not an integer"},
        {cluster("{\"id\": \"1\", \"members\": []}"),
         "r.json: clusters[0]: field \"id\" is not an integer"},
        {cluster("{\"id\": 2147483648, \"members\": []}"),
         "r.json: clusters[0]: field \"id\": 2147483648 is out of the int range"},
        {cluster("{\"id\": -1, \"members\": 3}"),
         "r.json: cluster -1: field \"members\" is not an array"},
        {cluster("{\"id\": -1, \"members\": [1, null]}"),
         "r.json: cluster -1: field \"members\", entry 1 is not an integer"},
        {cluster("{\"id\": -1, \"members\": [-2147483649]}"),
         "r.json: cluster -1: field \"members\", entry 0: -2147483649 is out of the int range"},
        {cluster("{\"id\": -1, \"members\": [], \"colour\": 1}"),
         "r.json: clusters[0]: unknown field \"colour\""},
        {cluster("{\"id\": -1, \"members\": [], \"representativeId\": -1}"),
         "r.json: cluster -1: field \"representativeId\" does not belong to the cluster with id "
         "-1"},
        {cluster("{\"id\": -1, \"members\": [], \"feature\": []}"),
         "r.json: cluster -1: field \"feature\" does not belong to the cluster with id -1"},
        {cluster("{\"id\": 3, \"members\": [1], \"feature\": " + features(kFeatureLength) + "}"),
         "r.json: cluster 3: missing field \"representativeId\""},
        {cluster("{\"id\": 3, \"members\": [1], \"representativeId\": 1}"),
         "r.json: cluster 3: missing field \"feature\""},
        {cluster("{\"id\": 3, \"members\": [1], \"representativeId\": 1, \"feature\": " +
                 features(kFeatureLength - 1) + "}"),
         "r.json: cluster 3: field \"feature\" has 255 values, not 256"},
        {cluster("{\"id\": 3, \"members\": [1], \"representativeId\": 1, \"feature\": 0}"),
         "r.json: cluster 3: field \"feature\" is not an array"},
        {cluster("{\"id\": 3, \"members\": [1], \"representativeId\": 1, \"feature\": " +
                 features(kFeatureLength, "\"0.5\"") + "}"),
         "r.json: cluster 3: field \"feature\", value 255 is not a number"},
        {cluster(good + ", {" + kGood + "}"),
         "r.json: cluster 0: a second cluster with this id (positions 0 and 1)"},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(errorOf(cases[i].text), cases[i].expected) << "case " << i;
    }
}

// Reports of the right form whose content would make the merged result
// wrong: each is refused with the id of the cluster at fault.
TEST(ClusterReport, InconsistentClustersAreRefusedByTheirId) {
    const std::string feature = ", \"feature\": " + features(kFeatureLength);
    // Leaves id, members and representative open and keeps the feature valid, so that only the
    // consistency of the faces can be at fault.
    const auto item = [&](int id, const std::string& members, int representative) {
        return "{\"id\": " + std::to_string(id) + ", \"members\": " + members +
               ", \"representativeId\": " + std::to_string(representative) + feature + "}";
    };
    // A face used twice is blamed on the later cluster, and the message names the earlier one:
    // with [1, 2] in cluster 0 and [3, 2] in cluster 9, the fault is cluster 9's. The unclustered
    // item takes part in this check. An empty member list is reported before the representative
    // that cannot be in it.
    const struct {
        std::string text;
        const char* expected;
    } cases[] = {
        {cluster(item(5, "[1, 2]", 3)), "r.json: cluster 5: the representative 3 is not a member"},
        {cluster(item(5, "[]", 3)), "r.json: cluster 5: field \"members\" is empty"},
        {cluster(item(0, "[1, 2]", 1) + ", " + item(9, "[3, 2]", 3)),
         "r.json: cluster 9: face 2 is already a member of cluster 0"},
        {cluster(item(0, "[1, 2]", 1) + ", {\"id\": -1, \"members\": [7, 1]}"),
         "r.json: cluster -1: face 1 is already a member of cluster 0"},
        {cluster(item(4, "[1, 2, 1]", 1)), "r.json: cluster 4: face 1 is listed twice"},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(errorOf(cases[i].text), cases[i].expected) << "case " << i;
    }
    // The engine's own report after a start: the unclustered item without faces.
    EXPECT_EQ(errorOf(cluster("{\"id\": -1, \"members\": []}")), "");
}

TEST(ClusterReport, EngineListConversionKeepsEveryField) {
    const ClusterReport report = randomReport(5);
    ClusterInfoView view(report);
    const itf_tov_clusterinfo* list = view.list();
    ASSERT_EQ(list->count, static_cast<int>(report.size()));
    for (std::size_t i = 0; i < report.size(); ++i) {
        const itf_tov_clusteritem& item = list->items[i];
        EXPECT_EQ(item.id, report[i].id);
        EXPECT_EQ(item.memberCount, static_cast<int>(report[i].members.size()));
        EXPECT_NE(item.members, nullptr) << "empty arrays still have an address";
        EXPECT_EQ(item.featureLength, static_cast<int>(report[i].feature.size()));
        EXPECT_EQ(item.representativeId, report[i].representativeId);
    }
    // Converts the list back while the view that supplied it is still in scope. The generated
    // report includes the item with id -1, so an empty feature makes the trip as well.
    expectSameReport(fromClusterInfo(*list), report);
}

TEST(ClusterReport, EngineItemWithNegativeIdLosesFeatureAndRepresentative) {
    float feature[kFeatureLength] = {};
    int members[] = {4, 8};
    // Filled like a real cluster, with 256 feature values and representative 0, so that the -1 and
    // the empty feature expected below can only come from the conversion.
    itf_tov_clusteritem item{-1, 2, members, kFeatureLength, feature, 0};
    const itf_tov_clusterinfo list{1, &item};
    const ClusterReport report = fromClusterInfo(list);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].members, (std::vector<int>{4, 8}));
    EXPECT_EQ(report[0].representativeId, -1);
    EXPECT_TRUE(report[0].feature.empty());
    // A count of 0 comes with a null item pointer here, and the conversion must give an empty
    // report.
    EXPECT_TRUE(fromClusterInfo(itf_tov_clusterinfo{0, nullptr}).empty());
}

}  // namespace
}  // namespace fctool
