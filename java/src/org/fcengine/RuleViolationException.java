package org.fcengine;

/**
 * Input that breaks one of the rules of a request: clusters handed back (a face in two clusters,
 * a representative that is not a member, ...) or the new faces (a repeated id, a NaN, ...). The
 * message says where; {@link #rule()} names the rule, the same names as the other fronts give.
 */
public class RuleViolationException extends IllegalArgumentException {
    private static final long serialVersionUID = 1L;
    private final String rule;

    public RuleViolationException(String rule, String message) {
        super(message);
        this.rule = rule;
    }

    /** The rule broken: "face_in_two_clusters", "repeated_member", "no_member", ... */
    public String rule() {
        return rule;
    }
}
