package org.fcengine;

/** What one gallery request did ({@link Gallery#addBatch}, {@link Gallery#consolidate}). */
public final class GalleryReport {
    private final int faces;
    private final int reloaded;
    private final int handedBack;
    private final int newPersons;
    private final int movedFaces;
    private final int unclustered;
    private final long matchingPairs;
    private final long estimatedBytes;
    private final double seconds;
    private final int[] fusions;
    private final int[] conflicts;

    // Made by the native side; fusions and conflicts are pairs back to back.
    private GalleryReport(int faces, int reloaded, int handedBack, int newPersons, int movedFaces,
            int unclustered, long matchingPairs, long estimatedBytes, double seconds,
            int[] fusions, int[] conflicts) {
        this.faces = faces;
        this.reloaded = reloaded;
        this.handedBack = handedBack;
        this.newPersons = newPersons;
        this.movedFaces = movedFaces;
        this.unclustered = unclustered;
        this.matchingPairs = matchingPairs;
        this.estimatedBytes = estimatedBytes;
        this.seconds = seconds;
        this.fusions = fusions;
        this.conflicts = conflicts;
    }

    /** Faces loaded into the engine. */
    public int faces() {
        return faces;
    }

    /** Of them, unclustered faces of the gallery loaded again. */
    public int reloaded() {
        return reloaded;
    }

    /** Persons handed back to the engine as existing clusters. */
    public int handedBack() {
        return handedBack;
    }

    public int newPersons() {
        return newPersons;
    }

    /** Faces that changed person (consolidate). */
    public int movedFaces() {
        return movedFaces;
    }

    /** Faces in no person afterwards. */
    public int unclustered() {
        return unclustered;
    }

    /** N (N - 1) / 2 face pairs the engine compared. */
    public long matchingPairs() {
        return matchingPairs;
    }

    /** The engine's working set of the request, in bytes. */
    public long estimatedBytes() {
        return estimatedBytes;
    }

    /** Wall time of the whole request. */
    public double seconds() {
        return seconds;
    }

    /** {absorbed, survivor} person ids the engine fused; absorbed is now an alias. */
    public int[][] fusions() {
        return pairs(fusions);
    }

    /** {first, second} persons kept apart although the engine put them in one cluster. */
    public int[][] conflicts() {
        return pairs(conflicts);
    }

    // Pairs handed over back to back by the native side, as rows.
    static int[][] pairs(int[] flat) {
        int[][] out = new int[flat.length / 2][];
        for (int i = 0; i < out.length; ++i) out[i] = new int[] {flat[2 * i], flat[2 * i + 1]};
        return out;
    }
}
