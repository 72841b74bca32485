/*
 * Converts cluster reports between JSON text, ClusterReport records and the engine's C list.
 * Reading goes through two stages: StrictBuilder turns the parser's events into a JSON tree and
 * stops at a duplicate key, then ReportChecker walks the finished tree, checks each record's form,
 * and finally applies the list-wide rules of fcfront. Either stage ends in an InputError that
 * starts with the caller's name for the text, so no partly read report is returned. The way out to
 * text writes the same fields that the reader accepts. The conversion from the engine's list
 * copies its arrays, while ClusterInfoView lends the engine pointers into a report that it owns.
 */
#include "tools/clusterReport.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>

#include "front/clusterRules.h"
#include "tools/featureFile.h"
#include "tools/inputError.h"
#include "tools/jsonFloat.h"

namespace fctool {
namespace {

// Builds the JSON value like the library's own parser, and also refuses a
// key that an object already holds: the library would keep the last one
// silently, and a report with two "id" fields is a mistake.
class StrictBuilder : public nlohmann::json_sax<Json> {
public:
    // Keeps a reference, so the text must outlive the builder; at() reads it again to turn an
    // error offset into a line and column.
    explicit StrictBuilder(const std::string& text) : m_text(text) {}

    // Complete only once the parse has succeeded; after a failure it holds the values placed up to
    // that point.
    Json& root() { return m_root; }
    /// After a failed parse: "line:column" of a syntax error, or empty.
    const std::string& position() const { return m_position; }
    // Set by a syntax error and by a duplicate key, but only the syntax error also sets
    // position().
    const std::string& message() const { return m_message; }

    // Scalars share one path: put() stores the value at the current place and returns true, which
    // tells the parser to go on.
    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t& /*text*/) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(v)); }
    // JSON text has no binary values; the override exists because the library's interface declares
    // the function pure virtual.
    bool binary(binary_t& v) override { return put(Json(v)); }

    bool start_object(std::size_t /*elements*/) override {
        // place() runs before the push, so the new object lands in its parent, and the entry
        // pushed then becomes the target of the values that follow.
        m_open.push_back(Open{place(Json::object()), {}, {}});
        return true;
    }
    bool key(string_t& k) override {
        Open& top = m_open.back();
        // The key set belongs to this one object, so the same name may appear again in a sibling
        // or nested object. Returning false makes sax_parse stop and return false.
        if (!top.keys.insert(k).second) {
            m_message = "duplicate field \"" + k + "\" in " + where();
            return false;
        }
        // The parser reports a key and its value separately; the key waits here until place() is
        // called for the value.
        top.key = k;
        return true;
    }
    bool end_object() override {
        m_open.pop_back();
        return true;
    }
    bool start_array(std::size_t /*elements*/) override {
        m_open.push_back(Open{place(Json::array()), {}, {}});
        return true;
    }
    bool end_array() override {
        m_open.pop_back();
        return true;
    }

    bool parse_error(std::size_t position, const std::string& /*lastToken*/,
                     const nlohmann::detail::exception& ex) override {
        // The parser also comes here for a number too large to represent, so the message need not
        // be about syntax.
        m_position = at(position);
        m_message = plainMessage(ex.what());
        return false;
    }

private:
    // One container whose end has not been read yet. The stack runs from the outermost to the
    // innermost, and value points into the tree under m_root.
    struct Open {
        Json* value;
        std::set<std::string> keys;  // objects only: the keys seen so far
        std::string key;             // objects only: the key of the value to come
    };

    bool put(Json v) {
        place(std::move(v));
        return true;
    }

    // Stores v where the parser stands and returns its address. An address
    // stays valid while the value is open, because only the innermost open
    // container grows.
    Json* place(Json v) {
        // With nothing open, the value is the document itself.
        if (m_open.empty()) {
            m_root = std::move(v);
            return &m_root;
        }
        Open& top = m_open.back();
        if (top.value->is_array()) {
            top.value->push_back(std::move(v));
            return &top.value->back();
        }
        // Indexing creates the entry; key() has already refused repeats, so this never replaces an
        // earlier value.
        Json& slot = (*top.value)[top.key];
        slot = std::move(v);
        return &slot;
    }

    // The innermost open object, as a path ("the top level", "clusters[2]").
    std::string where() const {
        // Each step names a container by its place in its parent, hence the start at 1. With the
        // root, its "clusters" array and the third object in it open, the steps add "clusters" and
        // then "[2]", since the open element is the last one of its array.
        std::string path;
        for (std::size_t i = 1; i < m_open.size(); ++i) {
            const Open& parent = m_open[i - 1];
            if (parent.value->is_array()) {
                path += "[" + std::to_string(parent.value->size() - 1) + "]";
            } else {
                path += (path.empty() ? "" : ".") + parent.key;
            }
        }
        return path.empty() ? "the top level" : path;
    }

    // "line:column" of the character before position (the parser counts
    // the characters it has read, the offending one included).
    std::string at(std::size_t position) const {
        // For the text "{", newline, two spaces, "x", the error at x comes with position 5: end is
        // 4, the newline at index 1 sets lineStart to 2, and the result is "2:3". Columns count
        // bytes, and position 0 gives "1:1".
        const std::size_t end = position > 0 ? std::min(position - 1, m_text.size()) : 0;
        int line = 1;
        std::size_t lineStart = 0;
        for (std::size_t i = 0; i < end; ++i) {
            if (m_text[i] == '\n') {
                ++line;
                lineStart = i + 1;
            }
        }
        return std::to_string(line) + ":" + std::to_string(end - lineStart + 1);
    }

    // The library's message without its "[json.exception.x.n] " tag and
    // without its own "parse error at line L, column C: " lead.
    static std::string plainMessage(const std::string& what) {
        // parseReport() puts the position from at() in front of the message, so the library's own
        // line and column would say it twice. A message without that lead, such as one about
        // number overflow, loses only its tag.
        std::string msg = what;
        if (!msg.empty() && msg[0] == '[') {
            const std::size_t close = msg.find("] ");
            if (close != std::string::npos) msg = msg.substr(close + 2);
        }
        const std::string lead = "parse error at line ";
        if (msg.compare(0, lead.size(), lead) == 0) {
            const std::size_t colon = msg.find(": ");
            if (colon != std::string::npos) msg = "parse error: " + msg.substr(colon + 2);
        }
        return msg;
    }

    const std::string& m_text;
    Json m_root;
    std::vector<Open> m_open;
    std::string m_position;
    std::string m_message;
};

// Checks of the form, with messages that name the cluster and the field.
class ReportChecker {
public:
    explicit ReportChecker(const std::string& name) : m_name(name) {}

    // Always throws, so code after a failed check is not reached; required(), for example, relies
    // on this before it dereferences its iterator.
    [[noreturn]] void fail(const std::string& what) const {
        throw InputError(m_name + ": " + what);
    }

    ClusterReport check(const Json& root) const {
        if (!root.is_object()) fail("the top level is not a JSON object");
        // Unknown fields are looked for before missing ones, so a misspelt "clusters" is reported
        // under the name that was written.
        for (const auto& item : root.items()) {
            if (item.key() != "clusters")
                fail("unknown field \"" + item.key() + "\" at the top level");
        }
        const auto clusters = root.find("clusters");
        if (clusters == root.end()) fail("missing field \"clusters\" at the top level");
        if (!clusters->is_array()) fail("field \"clusters\" is not an array");

        ClusterReport report;
        for (std::size_t i = 0; i < clusters->size(); ++i)
            report.push_back(cluster((*clusters)[i], i));
        // Across the list (each id once, each face in one cluster, once there)
        // by the rules every front keeps; each record's own form is checked
        // above, with messages that name its fields.
        if (const auto broken = fcfront::checkClusterList(fcfront::viewsOf(report)))
            fail(broken->message);
        return report;
    }

private:
    // i is the cluster's position in the list, which names it until its id
    // is known.
    ClusterRecord cluster(const Json& value, std::size_t i) const {
        std::string where = "clusters[" + std::to_string(i) + "]";
        if (!value.is_object()) fail(where + ": not a JSON object");
        static const std::set<std::string> kFields = {"id", "members", "representativeId",
                                                      "feature"};
        for (const auto& item : value.items()) {
            if (kFields.count(item.key()) == 0)
                fail(where + ": unknown field \"" + item.key() + "\"");
        }

        ClusterRecord record;
        // The id is read first, still under the positional label, because later messages name the
        // cluster by it.
        const int id = integer(required(value, "id", where), where + ": field \"id\"");
        if (id < -1) fail(where + ": field \"id\": " + std::to_string(id) + " is below -1");
        record.id = id;
        where = "cluster " + std::to_string(id);

        const Json& members = required(value, "members", where);
        if (!members.is_array()) fail(where + ": field \"members\" is not an array");
        for (std::size_t k = 0; k < members.size(); ++k) {
            record.members.push_back(
                integer(members[k], where + ": field \"members\", entry " + std::to_string(k)));
        }

        // The record with id -1 holds faces in no cluster. It may have an empty member list, and
        // its representative and feature keep their defaults; formatReport() leaves both fields
        // out for such a record.
        if (id < 0) {
            for (const char* field : {"representativeId", "feature"}) {
                if (value.contains(field)) {
                    fail(where + ": field \"" + field +
                         "\" does not belong to the cluster with id -1");
                }
            }
            return record;
        }
        // Checked before the representative, which could not be found in an empty list and would
        // give a less direct message.
        if (record.members.empty()) fail(where + ": field \"members\" is empty");
        record.representativeId = integer(required(value, "representativeId", where),
                                          where + ": field \"representativeId\"");
        if (std::find(record.members.begin(), record.members.end(), record.representativeId) ==
            record.members.end()) {
            fail(where + ": the representative " + std::to_string(record.representativeId) +
                 " is not a member");
        }
        const Json& feature = required(value, "feature", where);
        if (!feature.is_array()) fail(where + ": field \"feature\" is not an array");
        if (feature.size() != static_cast<std::size_t>(kFeatureLength)) {
            fail(where + ": field \"feature\" has " + std::to_string(feature.size()) +
                 " values, not " + std::to_string(kFeatureLength));
        }
        for (std::size_t k = 0; k < feature.size(); ++k) {
            // The parser refuses numbers beyond the float range, so every
            // number here is finite.
            if (!feature[k].is_number()) {
                fail(where + ": field \"feature\", value " + std::to_string(k) +
                     " is not a number");
            }
            // Integers count as numbers too, so a feature value written as 1 is accepted and
            // converted.
            record.feature.push_back(feature[k].get<float>());
        }
        return record;
    }

    // Returns a reference into the tree, valid as long as the tree is. A field that is present but
    // null passes here and fails the caller's type check.
    const Json& required(const Json& object, const char* field, const std::string& where) const {
        const auto it = object.find(field);
        if (it == object.end()) fail(where + ": missing field \"" + field + "\"");
        return *it;
    }

    int integer(const Json& value, const std::string& what) const {
        // A value written as 1.0 is a float to the library and is refused, even though it is
        // whole.
        if (!value.is_number_integer()) fail(what + " is not an integer");
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
        // The parser stores non-negative integers as unsigned. They are compared as 64-bit values
        // before the cast, so 2147483648 is reported as out of range instead of wrapping to a
        // negative id.
        if (value.is_number_unsigned()) {
            const auto v = value.get<std::uint64_t>();
            if (v > kMax) fail(what + ": " + std::to_string(v) + " is out of the int range");
            return static_cast<int>(v);
        }
        const auto v = value.get<std::int64_t>();
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
            fail(what + ": " + std::to_string(v) + " is out of the int range");
        }
        return static_cast<int>(v);
    }

    const std::string& m_name;
};

std::string intList(const std::vector<int>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
        out += (i ? ", " : "") + std::to_string(values[i]);
    return out + "]";
}

std::string floatList(const std::vector<float>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + floatText(values[i]);
    return out + "]";
}

}  // namespace

// Writes one cluster per line and checks nothing: a record that breaks the reader's rules is
// written as it stands.
std::string formatReport(const ClusterReport& report) {
    std::string out = "{\n  \"clusters\": [";
    for (std::size_t i = 0; i < report.size(); ++i) {
        const ClusterRecord& c = report[i];
        out += i ? ",\n    " : "\n    ";
        out += "{\"id\": " + std::to_string(c.id) + ", \"members\": " + intList(c.members);
        if (c.id >= 0) {
            out += ", \"representativeId\": " + std::to_string(c.representativeId) +
                   ", \"feature\": " + floatList(c.feature);
        }
        out += "}";
    }
    // The closing bracket gets its own line only after records; an empty report ends its list as
    // "[]".
    out += report.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

ClusterReport parseReport(const std::string& text, const std::string& name) {
    StrictBuilder builder(text);
    if (!Json::sax_parse(text, &builder)) {
        const std::string& position = builder.position();
        // A syntax error reads like "r.json:2:3: parse error: ...", a duplicate key like "r.json:
        // duplicate field ...", without a position.
        throw InputError(name + (position.empty() ? "" : ":" + position) + ": " +
                         builder.message());
    }
    return ReportChecker(name).check(builder.root());
}

ClusterReport readReportFile(const std::string& path) {
    return parseReport(readWholeFile(path), path);
}

// The arrays are copied, so the report stays valid after the engine's list is gone. A null list or
// a count of zero or less gives an empty report, and null arrays give empty vectors.
ClusterReport fromClusterInfo(const itf_tov_clusterinfo& list) {
    ClusterReport report;
    if (list.count <= 0 || list.items == nullptr) return report;
    for (int i = 0; i < list.count; ++i) {
        const itf_tov_clusteritem& item = list.items[i];
        ClusterRecord record;
        record.id = item.id;
        if (item.members != nullptr && item.memberCount > 0) {
            record.members.assign(item.members, item.members + item.memberCount);
        }
        if (item.id >= 0) {
            record.representativeId = item.representativeId;
            if (item.feature != nullptr && item.featureLength > 0) {
                record.feature.assign(item.feature, item.feature + item.featureLength);
            }
        }
        report.push_back(std::move(record));
    }
    return report;
}

// The report is taken by value and kept, because the items point into its vectors; the pointers
// hold only while this view and its report stay unchanged.
ClusterInfoView::ClusterInfoView(ClusterReport report)
    : m_report(std::move(report)), m_list{0, nullptr} {
    // Empty arrays still get a valid address: the engine copies
    // zero-length arrays, and a copy from a null address is undefined.
    static std::int32_t noMember = 0;
    static float noFeature = 0.0f;
    for (ClusterRecord& c : m_report) {
        itf_tov_clusteritem item{};
        item.id = c.id;
        item.memberCount = static_cast<std::int32_t>(c.members.size());
        item.members = c.members.empty() ? &noMember : c.members.data();
        item.featureLength = static_cast<std::int32_t>(c.feature.size());
        item.feature = c.feature.empty() ? &noFeature : c.feature.data();
        item.representativeId = c.representativeId;
        m_items.push_back(item);
    }
    // Set after the loop, since m_items may move its storage while it grows.
    m_list.count = static_cast<std::int32_t>(m_items.size());
    m_list.items = m_items.empty() ? nullptr : m_items.data();
}

}  // namespace fctool
