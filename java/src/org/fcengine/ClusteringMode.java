package org.fcengine;

/** The clustering algorithm of a request. */
public enum ClusteringMode {
    /** The Jacobi rotations, the same bits everywhere and at any thread count; the default. */
    EXACT,
    /**
     * The spectral step takes only the leading eigenvectors it uses, from a standard solver: much
     * faster on large sets and deterministic (the same input gives the same clusters for any
     * thread count), but the clusters differ from the exact mode's: different, equally good.
     */
    FAST
}
