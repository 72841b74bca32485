package org.fcengine;

/**
 * Follows a clustering request. It is called on the thread that called {@link Engine#cluster},
 * while the engine works; it should return quickly. An unchecked exception it throws stops the
 * request, and {@code cluster} throws that exception (the same object) with nothing changed; it is
 * not called again for that request. It must not call the engine's other methods but {@link
 * Engine#cancel()}: they throw (an {@link EngineException}, or {@link IllegalStateException} for
 * {@code close()}), which stops the request the same way.
 */
@FunctionalInterface
public interface ProgressListener {
    /** Stages of a request; the two passes each run LEADER_GROUPING to PRUNING. */
    enum Stage {
        /**
         * the faces being loaded into the engine, before its own stages: reported with fraction 0
         * before the first face and about every 0.2 s, when the features come in a direct buffer
         * (a {@code float[]} is read in place, where no Java code may run)
         */
        LOADING,
        /** pairwise matching of the faces */
        KERNEL,
        /** partner test and leader groups */
        LEADER_GROUPING,
        /** eigendecomposition and k-means */
        SPECTRAL,
        /** split and merge rounds */
        SPLIT_MERGE,
        /** pruning of weakly attached faces */
        PRUNING,
        /** merge with the clusters handed in */
        EXISTING_MERGE
    }

    /**
     * @param stage the stage running
     * @param fraction the share of the whole request done, from 0, never decreasing; the last
     *     call of a request gives 1
     */
    void onProgress(Stage stage, float fraction);
}
