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

    static {
        System.loadLibrary("fcengine_jni");
    }

    /**
     * A cluster to hand back to the engine, checked by the engine's rules of one cluster: an id of
     * -1 or more; -1 with no feature and representative id -1; an id of 0 or more with at least
     * one member, a representative among the members and a feature of 256 finite floats.
     *
     * @param id -1, or 0 and up
     * @param members member face ids
     * @param representativeId face id of the representative, -1 for id -1
     * @param feature 256 floats for id >= 0, null for id -1
     * @throws RuleViolationException naming the rule the fields break
     * @throws IllegalArgumentException for null members
     */
    public Cluster(int id, int[] members, int representativeId, float[] feature) {
        if (members == null) throw new IllegalArgumentException("members is null");
        nativeCheck(id, members, representativeId, feature);
        this.id = id;
        this.members = members;
        this.representativeId = representativeId;
        this.feature = feature;
    }

    // A cluster of the engine's result, made by the native side, which
    // follows the rules already.
    private Cluster(int id, int[] members, int representativeId, float[] feature, boolean result) {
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

    // Throws RuleViolationException for the first rule the fields break.
    private static native void nativeCheck(
            int id, int[] members, int representativeId, float[] feature);

    @Override
    public String toString() {
        return "Cluster(id=" + id + ", " + members.length + " members, representativeId="
                + representativeId + ")";
    }
}
