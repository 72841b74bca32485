package org.fcengine;

/** {@link Engine#cancel()} stopped the request; nothing changed. */
public class CancelledException extends EngineException {
    private static final long serialVersionUID = 1L;

    public CancelledException(String message) {
        super(message);
    }
}
