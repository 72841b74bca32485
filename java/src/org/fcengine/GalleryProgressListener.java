package org.fcengine;

/**
 * Follows the steps of a gallery request ({@link Gallery#addBatch}, {@link Gallery#consolidate}),
 * on the thread that made it; the engine's own stages inside the CLUSTER step go to the {@link
 * Engine}'s {@link ProgressListener}. Every call comes before the gallery changes: an unchecked
 * exception thrown here stops the request, which throws that exception with the gallery
 * unchanged. It must not call the gallery or the engine, but their {@code cancel()}.
 */
@FunctionalInterface
public interface GalleryProgressListener {
    /** The steps of a request, in order. */
    enum Step {
        /** the gallery's unclustered faces looked at for a partner among the new faces */
        SCAN,
        /** faces loaded into the engine */
        LOAD,
        /** the engine's request (0 of 1, then 1 of 1) */
        CLUSTER,
        /** its clusters read back */
        MAP
    }

    /**
     * @param step the step running
     * @param done units of it done, up to total
     */
    void onProgress(Step step, long done, long total);
}
