#ifndef FC_TOOLS_CLUSTERREPORT_H
#define FC_TOOLS_CLUSTERREPORT_H

// The cluster report, as the tool keeps it, writes it and reads it back.
//
// JSON form:
//   {"clusters": [
//     {"id": 0, "members": [4, 9], "representativeId": 9, "feature": [256 floats]},
//     {"id": -1, "members": [7]}
//   ]}
// "id" is -1 (the faces in no cluster) or 0 and up, unique in the list;
// "members" are face ids. A cluster with id >= 0 also has "representativeId"
// and "feature" (exactly 256 finite numbers); one with id -1 has neither.
// No other field is allowed. The same form is read back as the clusters of an
// earlier request.

#include <string>
#include <vector>

#include "engine/FaceRecognition.h"

namespace fctool {

struct ClusterRecord {
    int id = -1;
    std::vector<int> members;
    int representativeId = -1;   ///< -1 when id < 0
    std::vector<float> feature;  ///< 256 values for id >= 0, empty otherwise
};

using ClusterReport = std::vector<ClusterRecord>;

/// The report as JSON text, one cluster per line, floats in their shortest
/// exact form. Ends with a newline.
std::string formatReport(const ClusterReport& report);

/// Parses and checks report JSON. name is the file's name for messages.
/// @throws InputError "name:line:column: ..." for malformed JSON, and
///         "name: cluster i: ..." for a cluster that breaks the form above.
ClusterReport parseReport(const std::string& text, const std::string& name);

/// Reads and parses the report file at path.
ClusterReport readReportFile(const std::string& path);

/// Copies a list the engine filled (itf_tov_getClusterInfo) into records;
/// items with a negative id get representativeId -1 and no feature.
ClusterReport fromClusterInfo(const itf_tov_clusterinfo& list);

/// An engine cluster list that points into a copy of a report, for handing
/// existing or known clusters to the engine, which only reads it. Valid as
/// long as the object lives.
class ClusterInfoView {
public:
    explicit ClusterInfoView(ClusterReport report);
    ClusterInfoView(const ClusterInfoView&) = delete;
    ClusterInfoView& operator=(const ClusterInfoView&) = delete;

    itf_tov_clusterinfo* list() { return &m_list; }

private:
    ClusterReport m_report;
    std::vector<itf_tov_clusteritem> m_items;
    itf_tov_clusterinfo m_list;
};

}  // namespace fctool

#endif  // FC_TOOLS_CLUSTERREPORT_H
