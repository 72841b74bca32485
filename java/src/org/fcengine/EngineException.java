package org.fcengine;

/** The engine or the model library refused a call, or memory ran out; the message says why. */
public class EngineException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    public EngineException(String message) {
        super(message);
    }
}
