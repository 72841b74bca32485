#ifndef FC_TESTS_COMMON_FACECLUSTERINGSYSTEMACCESS_H
#define FC_TESTS_COMMON_FACECLUSTERINGSYSTEMACCESS_H

// What the tests and benchmarks read and set inside a FaceClusteringSystem,
// so that its stages can be driven on chosen inputs. Not part of the library:
// the system declares it a friend, and only the tests define it.

#include <map>
#include <vector>

#include "numeric/Vec.h"
#include "system/Cluster.h"
#include "system/FaceClusteringSystem.h"
#include "system/clusterinfo.h"

/// A view of one system's members; the system must outlive it.
class FaceClusteringSystemAccess {
public:
    explicit FaceClusteringSystemAccess(FaceClusteringSystem& system) : m_system(system) {}

    const std::vector<Mat<float>>& featureMatrices() const { return m_system.m_featureMatrices; }
    const Mat<float>& kernel() const { return m_system.m_kernel; }
    /// Replaces the kernel, so that the stages run on a chosen one.
    void setKernel(const Mat<float>& kernel) { m_system.m_kernel = kernel; }

    const std::map<int, Cluster>& clusterTable() const { return m_system.m_clusterTable; }
    void setClusterTable(const std::map<int, Cluster>& table) { m_system.m_clusterTable = table; }

    /// The last refinement's clusters as face-store rows, which the merge reads.
    const RowsByLabel& passClusters() const { return m_system.m_passClusters; }
    void setPassClusters(const RowsByLabel& pass) { m_system.m_passClusters = pass; }

    const std::vector<clusterinfo>& reportList() const { return m_system.m_report; }

private:
    FaceClusteringSystem& m_system;
};

#endif  // FC_TESTS_COMMON_FACECLUSTERINGSYSTEMACCESS_H
