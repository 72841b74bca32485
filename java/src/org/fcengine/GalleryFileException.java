package org.fcengine;

/**
 * A gallery file cannot be used: it cannot be read, written or locked (another writer held it
 * longer than the wait), it is not a gallery file, or {@link Gallery#create} found it there
 * already. Unchecked, like the engine's other errors. The message names the file and says why;
 * the gallery in memory is unchanged.
 */
public class GalleryFileException extends RuntimeException {
    private static final long serialVersionUID = 1L;
    private final String path;

    public GalleryFileException(String path, String message) {
        super(message);
        this.path = path;
    }

    /** The gallery file concerned, as the caller named it. */
    public String path() {
        return path;
    }
}
