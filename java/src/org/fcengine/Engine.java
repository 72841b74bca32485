package org.fcengine;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.FloatBuffer;

/**
 * The face-clustering engine from Java. Features are 256 floats; several features are handed in
 * back to back in one {@code float[]} or direct {@link FloatBuffer}, which the native side reads
 * in place, without a copy. Errors throw: {@link IllegalArgumentException} for input that breaks
 * a method's contract (checked before the engine runs: nothing changes), {@link
 * IllegalStateException} after {@link #close()}, {@link EngineException} when the engine or the
 * model library refuses. Methods are synchronized: one engine may be shared by threads, whose
 * calls then run one at a time; {@link #cancel()} alone does not wait, so that it can stop a
 * running request. No state is kept between calls but the model and the request settings (mode,
 * thread count, progress listener).
 */
public final class Engine implements AutoCloseable {
    static {
        System.loadLibrary("fcengine_jni");
    }

    /** Floats of one feature. */
    public static final int FEATURE_LENGTH = 256;
    /** Initialisation text of the stand-in model library. */
    public static final String DEFAULT_MODEL_CONFIG = "standin-v1";

    /** Most threads a request may use. */
    public static final int MAX_THREADS = 64;

    // Written under both locks (close), read under either: cancel() takes
    // only cancelLock, so that it never waits for a running request.
    private long handle;
    private final Object cancelLock = new Object();
    private ProgressListener listener;
    private Thread requestThread;  // the thread inside cluster(), for close()

    /** An engine with the stand-in model's configuration. */
    public Engine() {
        this(DEFAULT_MODEL_CONFIG);
    }

    /**
     * @throws IllegalArgumentException when modelConfig holds a NUL character
     * @throws EngineException when the model library refuses modelConfig
     */
    public Engine(String modelConfig) {
        if (modelConfig == null) throw new IllegalArgumentException("modelConfig is null");
        handle = nativeOpen(modelConfig);
    }

    /**
     * Releases the engine and its model; waits for a running call. Closing twice is allowed.
     *
     * @throws IllegalStateException from the progress listener of a running request
     */
    @Override
    public synchronized void close() {
        if (requestThread == Thread.currentThread()) {
            throw new IllegalStateException("close() from the progress listener of a running request");
        }
        synchronized (cancelLock) {
            if (handle != 0) {
                nativeClose(handle);
                handle = 0;
            }
        }
    }

    public synchronized boolean isClosed() {
        return handle == 0;
    }

    /** Chooses the algorithm of the following requests; {@link ClusteringMode#EXACT} at first. */
    public synchronized void setClusteringMode(ClusteringMode mode) {
        if (mode == null) throw new IllegalArgumentException("mode is null");
        nativeSetMode(live(), mode.ordinal());
    }

    public synchronized ClusteringMode getClusteringMode() {
        return ClusteringMode.values()[nativeMode(live())];
    }

    /**
     * Sets the number of threads a request uses, the caller's included; 1 at first (no thread
     * started). Results do not depend on it.
     *
     * @throws IllegalArgumentException for n below 1 or above {@link #MAX_THREADS} (nothing
     *     changes)
     * @throws EngineException when the threads cannot be started: requests then use one
     */
    public synchronized void setThreadCount(int n) {
        nativeSetThreadCount(live(), n);
    }

    public synchronized int getThreadCount() {
        return nativeThreadCount(live());
    }

    /** Installs the listener of the following requests; null removes it. */
    public synchronized void setProgressListener(ProgressListener listener) {
        this.listener = listener;
    }

    /**
     * Stops the request running now, from any thread (also from its progress listener), without
     * waiting for it: that {@code cluster} call throws {@link CancelledException} with nothing
     * changed, unless the engine had already finished. A call waiting for its turn is not
     * affected, and a cancel made while nothing runs is forgotten.
     *
     * @return whether a request was running
     */
    public boolean cancel() {
        synchronized (cancelLock) {
            return handle != 0 && nativeCancel(handle);
        }
    }

    /**
     * Clusters the faces in one request, merged with the clusters of earlier requests. Before any
     * face is loaded the input is checked (the rules of the README's "Clusters handed back") and
     * the engine's estimate says whether the request fits in memory.
     *
     * @param features ids.length x 256 floats, back to back, finite
     * @param ids unique face ids
     * @param existing earlier clusters with unique ids, each face in one of them and none of
     *     them a new face, or null
     * @return the clusters in ascending id order, -1 (faces in no cluster) first when present
     * @throws RuleViolationException (an IllegalArgumentException) for input that breaks the
     *     rules, naming the rule broken
     * @throws EngineException when the request cannot fit in memory (with the bytes needed and
     *     obtainable), refused before any face is loaded
     * @throws CancelledException when {@link #cancel()} stopped it, also while the faces load;
     *     what the progress listener threw
     */
    public synchronized Cluster[] cluster(float[] features, int[] ids, Cluster[] existing) {
        if (features == null) throw new IllegalArgumentException("features is null");
        checkRows(features.length, ids);
        return request(features, null, false, ids, existing);
    }

    /**
     * As {@link #cluster(float[], int[], Cluster[])}, reading a direct buffer from position 0 to
     * its capacity in the buffer's byte order ({@link FloatBuffer#order()}: a buffer viewed from
     * a {@link ByteBuffer} is big-endian unless its order was set), so that any direct buffer
     * gives the values it holds. One in the platform's order is read in place; one in the other
     * order, or at an address not aligned for floats (a view of a buffer sliced at an odd
     * offset), is copied first (1 kB a face).
     */
    public synchronized Cluster[] cluster(FloatBuffer features, int[] ids, Cluster[] existing) {
        checkDirect(features);
        checkRows(features.capacity(), ids);
        boolean swapped = features.order() != ByteOrder.nativeOrder();
        return request(null, features, swapped, ids, existing);
    }

    // Under this object's lock.
    private Cluster[] request(float[] features, FloatBuffer direct, boolean swapped,
            int[] ids, Cluster[] existing) {
        return withNative((h, l) -> nativeCluster(h, features, direct, swapped, ids, existing, l));
    }

    /** A request of another class's native side on this engine's handle and listener. */
    interface NativeRequest<T> {
        T run(long handle, ProgressListener listener);
    }

    /**
     * Runs a request on this engine under its lock, as {@link #cluster} runs its own: its progress
     * goes to the installed listener, {@link #cancel()} stops it, and close() waits for it (and
     * throws from the listener).
     */
    synchronized <T> T withNative(NativeRequest<T> request) {
        long engine = live();
        requestThread = Thread.currentThread();
        try {
            return request.run(engine, listener);
        } finally {
            requestThread = null;
        }
    }

    // Called by the native side during a request, on the request's thread;
    // stage -1 is the loading, the others the engine's stages 0, 1, ...
    private static void report(ProgressListener listener, int stage, float fraction) {
        listener.onProgress(ProgressListener.Stage.values()[stage + 1], fraction);
    }

    /**
     * The id of the known cluster that fits the feature best, or -1 when none reaches 921.
     *
     * @throws RuleViolationException when known breaks the rules of clusters handed back
     */
    public synchronized int recommend(Cluster[] known, float[] feature) {
        checkFeature(feature, "feature");
        if (known == null) throw new IllegalArgumentException("known is null");
        return nativeRecommend(live(), known, feature);
    }

    /** The similarity score, 0 to 1023, of two features. */
    public synchronized int compare(float[] a, float[] b) {
        checkFeature(a, "a");
        checkFeature(b, "b");
        return nativeCompare(live(), a, b);
    }

    /** The representative of n >= 1 features (n x 256 floats): the one most alike to the rest. */
    public synchronized float[] clusterFeature(float[] features) {
        if (features == null || features.length == 0 || features.length % FEATURE_LENGTH != 0) {
            throw new IllegalArgumentException("features must hold n >= 1 times 256 floats");
        }
        return nativeClusterFeature(live(), features);
    }

    /**
     * The feature of the face rectangle (x, y, w, h) of a planar YUV 4:2:0 frame of width x
     * height pixels (at least w*h + 2*((w+1)/2)*((h+1)/2) bytes).
     *
     * @throws EngineException when the model library finds no feature there
     */
    public synchronized float[] extract(
            byte[] frame, int width, int height, int x, int y, int w, int h) {
        if (frame == null) throw new IllegalArgumentException("frame is null");
        return nativeExtract(live(), frame, null, width, height, new int[] {x, y, w, h});
    }

    /** As above, reading a direct buffer from position 0 to its capacity. */
    public synchronized float[] extract(
            ByteBuffer frame, int width, int height, int x, int y, int w, int h) {
        if (frame == null || !frame.isDirect()) {
            throw new IllegalArgumentException("frame must be a direct buffer");
        }
        return nativeExtract(live(), null, frame, width, height, new int[] {x, y, w, h});
    }

    private long live() {
        if (handle == 0) throw new IllegalStateException("the engine is closed");
        return handle;
    }

    static void checkRows(int values, int[] ids) {
        if (ids == null) throw new IllegalArgumentException("ids is null");
        if (values != (long) ids.length * FEATURE_LENGTH) {
            throw new IllegalArgumentException(
                    "features must hold ids.length x 256 = " + (long) ids.length * FEATURE_LENGTH
                            + " floats, not " + values);
        }
    }

    static void checkDirect(FloatBuffer features) {
        if (features == null) throw new IllegalArgumentException("features is null");
        if (!features.isDirect()) {
            throw new IllegalArgumentException("features must be a direct buffer");
        }
    }

    private static void checkFeature(float[] feature, String name) {
        if (feature == null || feature.length != FEATURE_LENGTH) {
            throw new IllegalArgumentException(name + " must hold 256 floats");
        }
    }

    private static native long nativeOpen(String modelConfig);

    private static native void nativeClose(long handle);

    private static native void nativeSetMode(long handle, int mode);

    private static native int nativeMode(long handle);

    private static native void nativeSetThreadCount(long handle, int n);

    private static native int nativeThreadCount(long handle);

    private static native boolean nativeCancel(long handle);

    private static native Cluster[] nativeCluster(
            long handle,
            float[] features,
            FloatBuffer direct,
            boolean swapped,
            int[] ids,
            Cluster[] existing,
            ProgressListener listener);

    private static native int nativeRecommend(long handle, Cluster[] known, float[] feature);

    private static native int nativeCompare(long handle, float[] a, float[] b);

    private static native float[] nativeClusterFeature(long handle, float[] features);

    private static native float[] nativeExtract(
            long handle, byte[] frame, ByteBuffer direct, int width, int height, int[] rect);
}
