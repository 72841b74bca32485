package org.fcengine;

import java.nio.ByteOrder;
import java.nio.FloatBuffer;

/**
 * A growing gallery of persons over an {@link Engine}: every face's feature and id, persons with
 * stable ids and optional labels, the faces in no person, and the user's decisions (moves,
 * splits, merges), which no later batch undoes. The rules of how batches join persons are the C++
 * gallery's (README, "A growing gallery").
 *
 * <p>A gallery kept in a file is made by {@link #create} or {@link #open}, which take the file's
 * writer lock ({@code PATH.lock} beside it) and hold it until {@link #close()}, so that two
 * programs adding batches at once cannot lose one; {@link #save()} replaces the file atomically.
 * Nothing is saved unless {@code save()} is called.
 *
 * <p>Errors throw, and leave the gallery unchanged: {@link IllegalArgumentException} for input
 * that breaks a method's contract (a {@link RuleViolationException} naming the rule for a batch's
 * features and ids, as {@link Engine#cluster} does), {@link GalleryFileException} naming the file
 * for a file that cannot be used, {@link EngineException} when the engine refuses a request,
 * {@link CancelledException} after {@link #cancel()}, and {@link IllegalStateException} after
 * {@link #close()} or for a call from the gallery's own progress listener. Methods are
 * synchronized; a request then takes the engine's lock (always in that order), and {@link
 * #cancel()} alone waits for neither.
 */
public final class Gallery implements AutoCloseable {
    static {
        System.loadLibrary("fcengine_jni");
    }

    /** {@link #moveFace}: take the face out of its person; also a face's person when in none. */
    public static final int NO_PERSON = -1;
    /** {@link #moveFace}: split the face off into a new person, kept apart from its old one. */
    public static final int NEW_PERSON = -2;
    /** How long {@link #create(String)} and {@link #open(String)} wait for another writer. */
    public static final long LOCK_WAIT_MILLIS = 60_000;

    private long handle;
    private final String path;
    private GalleryProgressListener listener;
    private Thread requestThread; // the thread inside a request, for the listener's calls
    // The engine of the running request and whether cancel() was called for
    // it; under cancelLock, which cancel() takes instead of this object's.
    private final Object cancelLock = new Object();
    private Engine running;
    private boolean cancelled;

    private Gallery(long handle, String path) {
        this.handle = handle;
        this.path = path;
    }

    /** As {@link #create(String, long)}, waiting up to {@link #LOCK_WAIT_MILLIS}. */
    public static Gallery create(String path) {
        return create(path, LOCK_WAIT_MILLIS);
    }

    /**
     * A new empty gallery to be saved at path, with the file's writer lock held. The file is
     * written by the first {@link #save()}.
     *
     * @param waitMillis how long to wait for another writer; 0: not at all
     * @throws GalleryFileException when the file exists already, or the lock cannot be taken in
     *     time
     */
    public static Gallery create(String path, long waitMillis) {
        checkPath(path);
        return new Gallery(nativeCreate(path, waitMillis), path);
    }

    /** As {@link #open(String, long)}, waiting up to {@link #LOCK_WAIT_MILLIS}. */
    public static Gallery open(String path) {
        return open(path, LOCK_WAIT_MILLIS);
    }

    /**
     * The gallery saved at path, with the file's writer lock held until {@link #close()}.
     *
     * @param waitMillis how long to wait for another writer; 0: not at all
     * @throws GalleryFileException when the lock cannot be taken in time, or the file cannot be
     *     read or is not a gallery file of this version
     */
    public static Gallery open(String path, long waitMillis) {
        checkPath(path);
        return new Gallery(nativeOpen(path, waitMillis), path);
    }

    /**
     * A gallery of {@link #toJson()} text, bound to no file ({@link #save()} is refused).
     *
     * @throws IllegalArgumentException for text that is no gallery of this version
     */
    public static Gallery fromJson(String json) {
        if (json == null) throw new IllegalArgumentException("json is null");
        return new Gallery(nativeFromJson(json), null);
    }

    /** The file of {@link #create} or {@link #open}; null for a gallery of {@link #fromJson}. */
    public String path() {
        return path;
    }

    /**
     * Writes the gallery to its file atomically: a crash leaves the old file or the new one.
     *
     * @throws IllegalStateException for a gallery bound to no file
     * @throws GalleryFileException when the file cannot be written (it is then as it was)
     */
    public synchronized void save() {
        long h = live();
        if (path == null) throw new IllegalStateException("the gallery has no file (fromJson)");
        nativeSave(h);
    }

    /** The whole state as JSON text (the file's form), floats in their shortest exact form. */
    public synchronized String toJson() {
        return nativeToJson(live());
    }

    /** Installs the listener of the following requests' steps; null removes it. */
    public synchronized void setProgressListener(GalleryProgressListener listener) {
        this.listener = listener;
    }

    /**
     * Adds faces in one request of engine and joins them to the persons.
     *
     * @param features ids.length x 256 finite floats, back to back
     * @param ids unique face ids, none of them in the gallery yet
     * @throws RuleViolationException for no face, a repeated id or a value that is not finite
     * @throws IllegalArgumentException for an id already in the gallery
     * @throws EngineException when the engine refuses the request (memory)
     * @throws CancelledException when {@link #cancel()} or {@link Engine#cancel()} stopped it; what
     *     a progress listener threw
     */
    public synchronized GalleryReport addBatch(Engine engine, float[] features, int[] ids) {
        if (features == null) throw new IllegalArgumentException("features is null");
        Engine.checkRows(features.length, ids);
        return request(engine, (h, e, l) -> nativeAddBatch(h, e, features, null, false, ids, l));
    }

    /**
     * As {@link #addBatch(Engine, float[], int[])}, reading a direct buffer from position 0 to
     * its capacity in the buffer's byte order, as {@link Engine#cluster(FloatBuffer, int[],
     * Cluster[])} reads it.
     */
    public synchronized GalleryReport addBatch(Engine engine, FloatBuffer features, int[] ids) {
        Engine.checkDirect(features);
        Engine.checkRows(features.capacity(), ids);
        boolean swapped = features.order() != ByteOrder.nativeOrder();
        return request(engine, (h, e, l) -> nativeAddBatch(h, e, null, features, swapped, ids, l));
    }

    /** As {@link #consolidate(Engine, long)} with no limit but the engine's own check. */
    public synchronized GalleryReport consolidate(Engine engine) {
        return consolidate(engine, 0);
    }

    /**
     * One request over every face, mapped onto the persons by overlap, labels and decisions kept.
     *
     * @param memoryLimit bytes the request may use; 0: what the process can obtain
     * @throws IllegalArgumentException for a negative memoryLimit
     * @throws EngineException before the engine runs when the gallery has no face or the request
     *     would not fit (with the bytes needed and the bytes to be had), or when the engine refuses
     * @throws CancelledException as for addBatch
     */
    public synchronized GalleryReport consolidate(Engine engine, long memoryLimit) {
        if (memoryLimit < 0) throw new IllegalArgumentException("memoryLimit is negative");
        return request(engine, (h, e, l) -> nativeConsolidate(h, e, memoryLimit, l));
    }

    /**
     * Stops the request running now, from any thread (also from a progress listener), without
     * waiting for it: that call throws {@link CancelledException} with the gallery unchanged,
     * unless the request had already finished. A cancel while nothing runs is forgotten.
     *
     * @return whether a request was running
     */
    public boolean cancel() {
        synchronized (cancelLock) {
            if (running == null) return false;
            cancelled = true;
            running.cancel();
            return true;
        }
    }

    /** Persons in ascending id order, each with at least one face or a label. */
    public synchronized Person[] persons() {
        return nativePersons(live());
    }

    /**
     * The person an id stands for now (after fusions and merges).
     *
     * @throws IllegalArgumentException for an id that never was a person
     */
    public synchronized Person person(int id) {
        return nativePerson(live(), id);
    }

    /** Ids of the faces in no person, ascending. */
    public synchronized int[] unclustered() {
        return nativeUnclustered(live());
    }

    /**
     * Every face with its person, ascending by face id: {face id, person id} rows, person {@link
     * #NO_PERSON} for a face in none. What the command-line tool's export writes.
     */
    public synchronized int[][] assignments() {
        return GalleryReport.pairs(nativeAssignments(live()));
    }

    public synchronized int faceCount() {
        return nativeFaceCount(live());
    }

    /**
     * The feature of a face, 256 floats.
     *
     * @throws IllegalArgumentException for a face not in the gallery
     */
    public synchronized float[] feature(int faceId) {
        return nativeFeature(live(), faceId);
    }

    /**
     * The person an id stands for now: itself, or the survivor it was fused or merged into.
     *
     * @throws IllegalArgumentException for an id that never was a person
     */
    public synchronized int resolve(int personId) {
        return nativeResolve(live(), personId);
    }

    /**
     * Sets a person's label, one line of text; "" removes it.
     *
     * @return the person's id after aliases
     * @throws IllegalArgumentException for an unknown person or a label with a control character
     */
    public synchronized int rename(int personId, String label) {
        if (label == null) throw new IllegalArgumentException("label is null");
        return nativeRename(live(), personId, label);
    }

    /**
     * Moves a face into another person (pinned there), into a new person ({@link #NEW_PERSON}:
     * split off and kept apart from its old one), or out of its person ({@link #NO_PERSON}: it
     * never goes back to it). An unlabelled person left without faces is removed.
     *
     * @return the face's person afterwards
     * @throws IllegalArgumentException for an unknown face or person
     */
    public synchronized int moveFace(int faceId, int toPerson) {
        return nativeMoveFace(live(), faceId, toPerson);
    }

    /**
     * Merges person from into person into, which takes from's faces and, when it has none, its
     * label; from becomes an alias of into, and whatever kept them apart is lifted.
     *
     * @return the surviving id
     * @throws IllegalArgumentException for unknown or equal persons
     */
    public synchronized int merge(int into, int from) {
        return nativeMerge(live(), into, from);
    }

    /**
     * Releases the gallery and its file's lock, without saving; waits for a running request.
     * Closing twice is allowed.
     *
     * @throws IllegalStateException from a progress listener of a running request
     */
    @Override
    public synchronized void close() {
        if (requestThread == Thread.currentThread()) {
            throw new IllegalStateException("close() from a progress listener of a running request");
        }
        if (handle != 0) {
            nativeClose(handle);
            handle = 0;
        }
    }

    public synchronized boolean isClosed() {
        return handle == 0;
    }

    private interface NativeRequest {
        GalleryReport run(long gallery, long engine, ProgressListener engineListener);
    }

    // Under this object's lock; the engine's is taken inside.
    private GalleryReport request(Engine engine, NativeRequest request) {
        if (engine == null) throw new IllegalArgumentException("engine is null");
        long h = live();
        return engine.withNative((e, l) -> {
            synchronized (cancelLock) {
                running = engine;
                cancelled = false;
            }
            requestThread = Thread.currentThread();
            try {
                return request.run(h, e, l);
            } finally {
                requestThread = null;
                synchronized (cancelLock) {
                    running = null;
                }
            }
        });
    }

    // Called by the native side at each step of a request, on its thread,
    // before the gallery changes; false stops the request as cancelled.
    private boolean step(String name, long done, long total) {
        if (stopped()) return false;
        GalleryProgressListener l = listener;
        GalleryProgressListener.Step s = stepNamed(name);
        if (l != null && s != null) l.onProgress(s, done, total);
        return !stopped();
    }

    private boolean stopped() {
        synchronized (cancelLock) {
            return cancelled;
        }
    }

    // null for a step this class does not know yet.
    private static GalleryProgressListener.Step stepNamed(String name) {
        switch (name) {
            case "scan":
                return GalleryProgressListener.Step.SCAN;
            case "load":
                return GalleryProgressListener.Step.LOAD;
            case "cluster":
                return GalleryProgressListener.Step.CLUSTER;
            case "map":
                return GalleryProgressListener.Step.MAP;
            default:
                return null;
        }
    }

    private long live() {
        if (handle == 0) throw new IllegalStateException("the gallery is closed");
        if (requestThread == Thread.currentThread()) {
            throw new IllegalStateException(
                    "a gallery call from a progress listener of its running request");
        }
        return handle;
    }

    private static void checkPath(String path) {
        if (path == null || path.isEmpty()) throw new IllegalArgumentException("path is empty");
    }

    private static native long nativeCreate(String path, long waitMillis);

    private static native long nativeOpen(String path, long waitMillis);

    private static native long nativeFromJson(String json);

    private static native void nativeClose(long handle);

    private static native void nativeSave(long handle);

    private static native String nativeToJson(long handle);

    private native GalleryReport nativeAddBatch(long handle, long engine, float[] features,
            FloatBuffer direct, boolean swapped, int[] ids, ProgressListener listener);

    private native GalleryReport nativeConsolidate(
            long handle, long engine, long memoryLimit, ProgressListener listener);

    private static native Person[] nativePersons(long handle);

    private static native Person nativePerson(long handle, int id);

    private static native int[] nativeUnclustered(long handle);

    private static native int[] nativeAssignments(long handle);

    private static native int nativeFaceCount(long handle);

    private static native float[] nativeFeature(long handle, int faceId);

    private static native int nativeResolve(long handle, int personId);

    private static native int nativeRename(long handle, int personId, String label);

    private static native int nativeMoveFace(long handle, int faceId, int toPerson);

    private static native int nativeMerge(long handle, int into, int from);
}
