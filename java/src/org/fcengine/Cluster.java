package org.fcengine;

/**
 * A cluster of faces. Id -1 holds the faces in no cluster: it has no feature and representative
 * id -1. A cluster with an id of 0 or more has the 256-float feature of its representative face.
 * The arrays are the cluster's own and are handed out without a copy: do not change them.
 */
public final class Cluster {
    private final int id;
    private final int[] members;
    private final int representativeId;
    private final float[] feature;

    /**
     * @param id -1, or 0 and up
     * @param members member face ids
     * @param representativeId face id of the representative, -1 for id -1
     * @param feature 256 floats for id >= 0, null for id -1
     * @throws IllegalArgumentException when the fields break the form above (NaN and infinite
     *     values are refused when the cluster is handed to the engine)
     */
    public Cluster(int id, int[] members, int representativeId, float[] feature) {
        if (id < -1) throw new IllegalArgumentException("cluster id " + id + " is below -1");
        if (members == null) throw new IllegalArgumentException("members is null");
        if (id == -1 && feature != null) {
            throw new IllegalArgumentException("the cluster -1 has no feature");
        }
        if (id >= 0 && (feature == null || feature.length != Engine.FEATURE_LENGTH)) {
            throw new IllegalArgumentException(
                    "a cluster with an id >= 0 needs a feature of " + Engine.FEATURE_LENGTH
                            + " values");
        }
        this.id = id;
        this.members = members;
        this.representativeId = representativeId;
        this.feature = feature;
    }

    public int id() {
        return id;
    }

    public int[] members() {
        return members;
    }

    public int representativeId() {
        return representativeId;
    }

    /** The representative feature (256 floats), or null for id -1. */
    public float[] feature() {
        return feature;
    }

    @Override
    public String toString() {
        return "Cluster(id=" + id + ", " + members.length + " members, representativeId="
                + representativeId + ")";
    }
}
