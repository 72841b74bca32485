package org.fcengine;

/** A person of a {@link Gallery}, as it was when asked for. Immutable. */
public final class Person {
    private final int id;
    private final String label;
    private final int[] faces;
    private final float[] feature;

    // Made by the native side.
    private Person(int id, String label, int[] faces, float[] feature) {
        this.id = id;
        this.label = label;
        this.faces = faces;
        this.feature = feature;
    }

    /** The person's id, stable across batches. */
    public int id() {
        return id;
    }

    /** The user's name for the person; empty: none. */
    public String label() {
        return label;
    }

    /** Face ids, in the order they joined (a copy). */
    public int[] faces() {
        return faces.clone();
    }

    /** The normalised mean of the faces' features, 256 floats (a copy); empty without faces. */
    public float[] feature() {
        return feature.clone();
    }

    @Override
    public String toString() {
        return "Person(" + id + ", '" + label + "', " + faces.length + " faces)";
    }
}
