package org.fcengine;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.FloatBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.function.Consumer;
import org.junit.Test;

public class EngineTest extends WithEngine {
    private static final int DIM = Engine.FEATURE_LENGTH;

    /** Images of several persons: each a fixed direction plus noise (cosine near 0.8). */
    static final class Gallery {
        final float[] features;
        final int[] ids;
        final Map<Integer, Integer> personOf = new HashMap<>();

        Gallery(int persons, int perPerson, long seed, int firstId, double noise) {
            java.util.Random centres = new java.util.Random(12345);
            double[][] c = new double[persons][DIM];
            for (double[] row : c) {
                for (int k = 0; k < DIM; ++k) row[k] = centres.nextGaussian();
            }
            java.util.Random rng = new java.util.Random(seed);
            int n = persons * perPerson;
            features = new float[n * DIM];
            ids = new int[n];
            for (int i = 0; i < n; ++i) {
                int p = i % persons;
                double[] v = new double[DIM];
                double norm = 0;
                double centreNorm = 0;
                for (int k = 0; k < DIM; ++k) centreNorm += c[p][k] * c[p][k];
                for (int k = 0; k < DIM; ++k) {
                    v[k] = c[p][k] / Math.sqrt(centreNorm) + noise * rng.nextGaussian() / 16.0;
                    norm += v[k] * v[k];
                }
                for (int k = 0; k < DIM; ++k) features[i * DIM + k] = (float) (v[k] / Math.sqrt(norm));
                ids[i] = firstId + i;
                personOf.put(ids[i], p);
            }
        }

        float[] row(int i) {
            return Arrays.copyOfRange(features, i * DIM, (i + 1) * DIM);
        }
    }

    private static String summary(Cluster[] clusters) {
        StringBuilder s = new StringBuilder();
        for (Cluster c : clusters) {
            int[] m = c.members().clone();
            Arrays.sort(m);
            s.append(c.id()).append(':').append(Arrays.toString(m)).append(':')
                    .append(c.representativeId()).append(' ');
        }
        return s.toString();
    }

    private static Set<Integer> personsOf(Cluster c, Map<Integer, Integer> personOf) {
        Set<Integer> persons = new HashSet<>();
        for (int m : c.members()) persons.add(personOf.get(m));
        return persons;
    }

    @Test
    public void clustersAreThePersonsFromArraysAndDirectBuffers() {
        Gallery g = new Gallery(4, 6, 1, 0, 0.5);
        Cluster[] clusters = engine.cluster(g.features, g.ids, null);
        int found = 0;
        for (Cluster c : clusters) {
            if (c.id() < 0) {
                assertNull(c.feature());
                continue;
            }
            ++found;
            assertEquals(1, personsOf(c, g.personOf).size());
            assertEquals(6, c.members().length);
            assertArrayEquals(g.row(c.representativeId()), c.feature(), 0.0f);
        }
        assertEquals(4, found);

        // A direct buffer in either byte order gives the values it holds; a
        // big-endian one (the default) was read as native floats before.
        ByteOrder[] orders = {ByteOrder.BIG_ENDIAN, ByteOrder.LITTLE_ENDIAN, ByteOrder.nativeOrder()};
        for (ByteOrder order : orders) {
            FloatBuffer direct = ByteBuffer.allocateDirect(g.features.length * 4).order(order)
                    .asFloatBuffer();
            direct.put(g.features);
            assertEquals(order.toString(), summary(clusters), summary(engine.cluster(direct, g.ids, null)));
        }
        FloatBuffer byDefault = ByteBuffer.allocateDirect(g.features.length * 4).asFloatBuffer();
        byDefault.put(g.features);
        assertEquals(summary(clusters), summary(engine.cluster(byDefault, g.ids, null)));
        // A view of a buffer sliced at an odd offset: floats not aligned.
        ByteBuffer wider = ByteBuffer.allocateDirect(g.features.length * 4 + 1);
        wider.position(1);
        FloatBuffer odd = wider.slice().order(ByteOrder.nativeOrder()).asFloatBuffer();
        odd.put(g.features);
        assertEquals(summary(clusters), summary(engine.cluster(odd, g.ids, null)));
    }

    @Test
    public void secondBatchJoinsTheClustersHandedBack() {
        Gallery g = new Gallery(3, 6, 1, 0, 0.5);
        Cluster[] first = engine.cluster(g.features, g.ids, null);
        Gallery more = new Gallery(3, 4, 2, 100, 0.5);
        Cluster[] second = engine.cluster(more.features, more.ids, first);
        g.personOf.putAll(more.personOf);
        for (Cluster c : second) {
            if (c.id() < 0) continue;
            assertEquals(1, personsOf(c, g.personOf).size());
            assertEquals(10, c.members().length);
        }
    }

    @Test
    public void recommendCompareAndClusterFeature() {
        // Recommendation needs a score of 921 (cosine 0.8): images closer alike.
        Gallery g = new Gallery(3, 6, 1, 0, 0.3);
        Cluster[] clusters = engine.cluster(g.features, g.ids, null);
        Gallery probe = new Gallery(3, 1, 9, 0, 0.3);
        for (int i = 0; i < 3; ++i) {
            int best = engine.recommend(clusters, probe.row(i));
            Cluster chosen = null;
            for (Cluster c : clusters) {
                if (c.id() == best) chosen = c;
            }
            assertTrue("face " + i + " -> " + best, chosen != null);
            assertEquals(Set.of(probe.personOf.get(i)), personsOf(chosen, g.personOf));
        }
        float[] a = g.row(0);
        float[] minusA = a.clone();
        for (int k = 0; k < DIM; ++k) minusA[k] = -minusA[k];
        assertEquals(1023, engine.compare(a, a));
        assertEquals(0, engine.compare(a, minusA));

        String before = summary(engine.cluster(g.features, g.ids, null));
        float[] rep = engine.clusterFeature(Arrays.copyOf(g.features, 5 * DIM));
        assertEquals(DIM, rep.length);
        // The representative call leaves nothing loaded for the next request.
        assertEquals(before, summary(engine.cluster(g.features, g.ids, null)));
    }

    private static byte[] frame(int width, int height, boolean flat) {
        int chroma = 2 * ((width + 1) / 2) * ((height + 1) / 2);
        byte[] f = new byte[width * height + chroma];
        Arrays.fill(f, (byte) 128);
        if (!flat) {
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    f[y * width + x] = (byte) (128 + 60 * Math.cos(2 * Math.PI * (2 * x + 3 * y) / width));
                }
            }
        }
        return f;
    }

    @Test
    public void extractFromArraysAndDirectBuffers() {
        byte[] f = frame(64, 48, false);
        float[] a = engine.extract(f, 64, 48, 8, 8, 32, 32);
        ByteBuffer direct = ByteBuffer.allocateDirect(f.length);
        direct.put(f);
        assertArrayEquals(a, engine.extract(direct, 64, 48, 8, 8, 32, 32), 0.0f);
        assertEquals(1023, engine.compare(a, a));
        try {
            engine.extract(frame(64, 48, true), 64, 48, 8, 8, 32, 32);
            fail("a flat frame has no feature");
        } catch (EngineException e) {
            assertTrue(e.getMessage(), e.getMessage().contains("no feature"));
        }
    }

    @Test
    public void badInputThrowsAndChangesNothing() {
        Gallery g = new Gallery(3, 4, 5, 0, 0.5);
        String reference = summary(engine.cluster(g.features, g.ids, null));
        float[] nan = g.features.clone();
        nan[3 * DIM + 17] = Float.NaN;
        int[] repeated = g.ids.clone();
        repeated[5] = repeated[0];
        byte[] shortFrame = Arrays.copyOf(frame(64, 48, false), 64 * 48);
        Cluster good = new Cluster(0, new int[] {1}, 1, g.row(1));
        FloatBuffer heap = FloatBuffer.wrap(g.features);
        List<Object[]> cases = new ArrayList<>();  // what, call, message part[, rule]
        cases.add(new Object[] {"a NaN", (Consumer<Engine>) e -> e.cluster(nan, g.ids, null), "row 3, column 17", "face_not_finite"});
        cases.add(new Object[] {"short features", (Consumer<Engine>) e -> e.cluster(Arrays.copyOf(g.features, 100), g.ids, null), "not 100"});
        cases.add(new Object[] {"null ids", (Consumer<Engine>) e -> e.cluster(g.features, null, null), "ids is null"});
        cases.add(new Object[] {"null features", (Consumer<Engine>) e -> e.cluster((float[]) null, g.ids, null), "features is null"});
        cases.add(new Object[] {"null buffer", (Consumer<Engine>) e -> e.cluster((FloatBuffer) null, g.ids, null), "features is null"});
        cases.add(new Object[] {"repeated id", (Consumer<Engine>) e -> e.cluster(g.features, repeated, null), "repeated"});
        cases.add(new Object[] {"no faces", (Consumer<Engine>) e -> e.cluster(new float[0], new int[0], null), "no faces"});
        cases.add(new Object[] {"heap buffer", (Consumer<Engine>) e -> e.cluster(heap, g.ids, null), "direct"});
        cases.add(new Object[] {"repeated existing", (Consumer<Engine>) e -> e.cluster(g.features, g.ids, new Cluster[] {good, good}), "a second cluster with this id"});
        cases.add(new Object[] {"null existing item", (Consumer<Engine>) e -> e.cluster(g.features, g.ids, new Cluster[] {null}), "existing[0] is null"});
        cases.add(new Object[] {"compare length", (Consumer<Engine>) e -> e.compare(new float[3], g.row(0)), "256"});
        cases.add(new Object[] {"recommend NaN", (Consumer<Engine>) e -> e.recommend(new Cluster[] {good}, Arrays.copyOfRange(nan, 3 * DIM, 4 * DIM)), "NaN"});
        cases.add(new Object[] {"short frame", (Consumer<Engine>) e -> e.extract(shortFrame, 64, 48, 8, 8, 32, 32), "needs 4608 bytes"});
        cases.add(new Object[] {"zero width", (Consumer<Engine>) e -> e.extract(shortFrame, 0, 48, 8, 8, 32, 32), "not positive"});
        cases.add(new Object[] {"cluster below -1", (Consumer<Engine>) e -> new Cluster(-2, new int[0], -1, null), "below -1"});
        // Accepted before, and carried into results with faces listed twice:
        float[] f = g.row(0);
        cases.add(new Object[] {"no member", (Consumer<Engine>) e -> new Cluster(0, new int[0], 1, f), "cluster 0: the member list is empty", "no_member"});
        cases.add(new Object[] {"a member twice", (Consumer<Engine>) e -> new Cluster(0, new int[] {1, 1}, 1, f), "cluster 0: face 1 is listed twice", "repeated_member"});
        cases.add(new Object[] {"representative outside", (Consumer<Engine>) e -> new Cluster(0, new int[] {1}, 7, f), "the representative 7 is not a member", "representative_not_member"});
        Cluster[] inTwo = {new Cluster(0, new int[] {101, 102}, 101, f), new Cluster(1, new int[] {102}, 102, f)};
        cases.add(new Object[] {"a face in two clusters", (Consumer<Engine>) e -> e.cluster(g.features, g.ids, inTwo), "existing: cluster 1: face 102 is already a member of cluster 0", "face_in_two_clusters"});
        cases.add(new Object[] {"known face in two", (Consumer<Engine>) e -> e.recommend(inTwo, f), "known: cluster 1: face 102", "face_in_two_clusters"});
        Cluster[] holdsNew = {new Cluster(0, new int[] {3}, 3, f)};
        cases.add(new Object[] {"a new face already clustered", (Consumer<Engine>) e -> e.cluster(g.features, g.ids, holdsNew), "existing: cluster 0: face 3 is also a new face (ids[3])", "face_already_clustered"});
        cases.add(new Object[] {"init text with a NUL", (Consumer<Engine>) e -> new Engine("standin-v1\0x").close(), "NUL character at position 10"});
        for (Object[] c : cases) {
            @SuppressWarnings("unchecked")
            Consumer<Engine> call = (Consumer<Engine>) c[1];
            try {
                call.accept(engine);
                fail(c[0] + ": no exception");
            } catch (IllegalArgumentException e) {
                assertTrue(c[0] + ": " + e.getMessage(), e.getMessage().contains((String) c[2]));
                if (c.length > 3) {  // found by the rules, which name themselves
                    assertTrue(c[0] + ": " + e, e instanceof RuleViolationException);
                    assertEquals((String) c[0], c[3], ((RuleViolationException) e).rule());
                }
            }
            assertEquals(c[0] + ": nothing changed", reference, summary(engine.cluster(g.features, g.ids, null)));
        }
    }

    @Test
    public void twoThreadsShareOneEngineAndTwoEnginesRunApart() throws Exception {
        Gallery[] batches = {new Gallery(3, 5, 1, 0, 0.5), new Gallery(3, 5, 2, 0, 0.5)};
        String[] want = new String[2];
        for (int k = 0; k < 2; ++k) want[k] = summary(engine.cluster(batches[k].features, batches[k].ids, null));
        try (Engine other = new Engine()) {
            Engine[][] layouts = {{engine, engine}, {engine, other}};
            for (Engine[] engines : layouts) {
                String[][] got = new String[2][5];
                Thread[] threads = new Thread[2];
                for (int k = 0; k < 2; ++k) {
                    final int t = k;
                    threads[k] = new Thread(() -> {
                        for (int r = 0; r < 5; ++r) got[t][r] = summary(engines[t].cluster(batches[t].features, batches[t].ids, null));
                    });
                    threads[k].start();
                }
                for (Thread t : threads) t.join();
                for (int k = 0; k < 2; ++k) {
                    for (int r = 0; r < 5; ++r) assertEquals(want[k], got[k][r]);
                }
            }
        }
    }

    @Test
    public void closedEngineRefusesEveryCall() {
        Gallery g = new Gallery(2, 3, 1, 0, 0.5);
        Engine e;
        try (Engine scoped = new Engine()) {
            e = scoped;
            assertTrue(!e.isClosed());
        }
        assertTrue(e.isClosed());
        e.close();  // twice is fine
        List<Runnable> calls = List.of(
                () -> e.cluster(g.features, g.ids, null),
                () -> e.compare(g.row(0), g.row(1)),
                () -> e.recommend(new Cluster[0], g.row(0)),
                () -> e.clusterFeature(g.features),
                () -> e.extract(frame(64, 48, false), 64, 48, 8, 8, 32, 32));
        for (Runnable call : calls) {
            try {
                call.run();
                fail("a closed engine answered");
            } catch (IllegalStateException expected) {
                assertTrue(expected.getMessage().contains("closed"));
            }
        }
    }

    @Test(expected = EngineException.class)
    public void refusedModelConfig() {
        new Engine("no-such-model").close();
    }
}
