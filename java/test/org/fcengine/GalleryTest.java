package org.fcengine;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import java.io.File;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.FloatBuffer;
import java.nio.file.Files;
import java.util.HashSet;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

public class GalleryTest extends WithEngine {
    @Rule public TemporaryFolder folder = new TemporaryFolder();

    // Two shapes of features: images of one person close together (cosine
    // near 0.9) and spread wider (near 0.8), as two recognition models give.
    private static final double[] NOISE = {0.3, 0.5};

    private String newPath() {
        return new File(folder.getRoot(), "g" + System.nanoTime() + ".json").getPath();
    }

    private static Set<Integer> truePersons(Person p, Map<Integer, Integer> personOf) {
        Set<Integer> out = new HashSet<>();
        for (int f : p.faces()) out.add(personOf.get(f));
        return out;
    }

    private static FloatBuffer direct(float[] values, ByteOrder order) {
        FloatBuffer b = ByteBuffer.allocateDirect(values.length * 4).order(order).asFloatBuffer();
        b.put(values);
        return b;
    }

    @Test
    public void batchesJoinPersonsAndTheUsersDecisionsStick() {
        for (double noise : NOISE) {
            String what = "noise " + noise;
            EngineTest.Gallery first = new EngineTest.Gallery(3, 5, 1, 0, noise);
            EngineTest.Gallery second = new EngineTest.Gallery(3, 4, 2, 100, noise);
            first.personOf.putAll(second.personOf);
            try (Gallery g = Gallery.create(newPath())) {
                GalleryReport r = g.addBatch(engine, first.features, first.ids);
                assertEquals(what, 15, r.faces());
                assertEquals(what, 3, r.newPersons());
                Person[] persons = g.persons();
                assertEquals(what, 3, persons.length);
                for (Person p : persons) {
                    assertEquals(what, 1, truePersons(p, first.personOf).size());
                    assertEquals(what, 256, p.feature().length);
                }
                int ann = persons[1].id();
                assertEquals(what, ann, g.rename(ann, "Ann \u00e9\ud83d\ude00"));

                // The second batch, in a big-endian buffer: it joins the
                // persons handed back, which keep their ids and the label.
                r = g.addBatch(engine, direct(second.features, ByteOrder.BIG_ENDIAN), second.ids);
                assertEquals(what, 3, r.handedBack());
                assertEquals(what, 0, r.newPersons());
                persons = g.persons();
                assertEquals(what, 3, persons.length);
                for (Person p : persons) {
                    assertEquals(what, 9, p.faces().length);
                    assertEquals(what, 1, truePersons(p, first.personOf).size());
                }
                assertEquals(what, "Ann \u00e9\ud83d\ude00", g.person(ann).label());
                assertEquals(what, 27, g.faceCount());
                assertArrayEquals(what, second.row(0), g.feature(100), 0.0f);

                // Split, merge back (the split id stays an alias), take out.
                int face = g.person(ann).faces()[0];
                int split = g.moveFace(face, Gallery.NEW_PERSON);
                assertNotEquals(what, ann, split);
                assertEquals(what, 8, g.person(ann).faces().length);
                assertEquals(what, ann, g.merge(ann, split));
                assertEquals(what, ann, g.resolve(split));
                assertEquals(what, 9, g.person(split).faces().length);
                assertEquals(what, Gallery.NO_PERSON, g.moveFace(face, Gallery.NO_PERSON));
                assertArrayEquals(what, new int[] {face}, g.unclustered());
                int[][] rows = g.assignments();
                assertEquals(what, 27, rows.length);
                for (int[] row : rows) {
                    assertEquals(what, row[0] == face ? Gallery.NO_PERSON : g.resolve(row[1]),
                            row[1]);
                }

                // Consolidation keeps the label and the face taken out.
                r = g.consolidate(engine);
                assertEquals(what, 27, r.faces());
                assertEquals(what, "Ann \u00e9\ud83d\ude00", g.person(ann).label());
                for (int f : g.person(ann).faces()) assertNotEquals(what, face, f);
            }
        }
    }

    @Test
    public void anArrayAndDirectBuffersOfEitherOrderGiveTheSameGallery() {
        EngineTest.Gallery faces = new EngineTest.Gallery(4, 4, 3, 0, 0.5);
        String expected;
        try (Gallery g = Gallery.fromJson(emptyJson())) {
            g.addBatch(engine, faces.features, faces.ids);
            expected = g.toJson();
        }
        ByteBuffer wider = ByteBuffer.allocateDirect(faces.features.length * 4 + 1);
        wider.position(1);
        FloatBuffer odd = wider.slice().order(ByteOrder.nativeOrder()).asFloatBuffer();
        odd.put(faces.features);
        FloatBuffer[] buffers = {direct(faces.features, ByteOrder.BIG_ENDIAN),
            direct(faces.features, ByteOrder.LITTLE_ENDIAN), odd};
        for (int i = 0; i < buffers.length; ++i) {
            try (Gallery g = Gallery.fromJson(emptyJson())) {
                g.addBatch(engine, buffers[i], faces.ids);
                assertEquals("case " + i, expected, g.toJson());
            }
        }
    }

    private String emptyJson() {
        try (Gallery g = Gallery.create(newPath())) {
            return g.toJson();
        }
    }

    @Test
    public void aSavedGalleryOpensAsItWasSaved() throws Exception {
        String path = newPath();
        EngineTest.Gallery faces = new EngineTest.Gallery(3, 4, 5, 0, 0.3);
        String saved;
        try (Gallery g = Gallery.create(path)) {
            assertFalse(new File(path).exists()); // written by save(), not before
            g.addBatch(engine, faces.features, faces.ids);
            g.rename(g.persons()[0].id(), "Bo");
            g.moveFace(faces.ids[1], Gallery.NEW_PERSON);
            g.save();
            saved = g.toJson();
            g.rename(g.persons()[0].id(), "not saved");
        }
        try (Gallery g = Gallery.open(path)) {
            assertEquals(path, g.path());
            assertEquals(saved, g.toJson());
            assertEquals("Bo", g.persons()[0].label());
            // A batch after the load joins the persons as before the save.
            EngineTest.Gallery more = new EngineTest.Gallery(3, 2, 6, 50, 0.3);
            assertEquals(0, g.addBatch(engine, more.features, more.ids).newPersons());
        }
        try (Gallery g = Gallery.fromJson(saved)) {
            assertEquals(saved, g.toJson());
            try {
                g.save();
                fail("a gallery of text has no file");
            } catch (IllegalStateException e) {
                assertTrue(e.getMessage(), e.getMessage().contains("no file"));
            }
        }
    }

    private interface Call {
        void run(Gallery g);
    }

    @Test
    public void badInputIsRefusedWithItsReasonAndChangesNothing() {
        EngineTest.Gallery faces = new EngineTest.Gallery(2, 3, 7, 0, 0.5);
        float[] nan = faces.features.clone();
        nan[300] = Float.NaN;
        int[] repeated = faces.ids.clone();
        repeated[4] = repeated[1];
        Object[][] cases = {
            // call, exception type, rule (or null), text the message holds
            {(Call) g -> g.addBatch(engine, (float[]) null, faces.ids),
                IllegalArgumentException.class, null, "features is null"},
            {(Call) g -> g.addBatch(engine, new float[100], new int[] {9}),
                IllegalArgumentException.class, null, "ids.length x 256"},
            {(Call) g -> g.addBatch(null, faces.features, new int[] {90, 91, 92, 93, 94, 95}),
                IllegalArgumentException.class, null, "engine is null"},
            {(Call) g -> g.addBatch(engine, nan, new int[] {90, 91, 92, 93, 94, 95}),
                RuleViolationException.class, "face_not_finite", "row 1"},
            {(Call) g -> g.addBatch(engine, faces.features, repeated),
                RuleViolationException.class, "repeated_face_id", "ids[4]"},
            {(Call) g -> g.addBatch(engine, new float[0], new int[0]),
                RuleViolationException.class, "no_faces", ""},
            {(Call) g -> g.addBatch(engine, faces.features, faces.ids),
                IllegalArgumentException.class, null, "face 0 is already in the gallery"},
            {(Call) g -> g.addBatch(engine, FloatBuffer.wrap(faces.features), faces.ids),
                IllegalArgumentException.class, null, "direct buffer"},
            {(Call) g -> g.consolidate(engine, -1), IllegalArgumentException.class, null,
                "negative"},
            {(Call) g -> g.person(77), IllegalArgumentException.class, null, "no person 77"},
            {(Call) g -> g.resolve(77), IllegalArgumentException.class, null, "no person 77"},
            {(Call) g -> g.feature(77), IllegalArgumentException.class, null, "no face 77"},
            {(Call) g -> g.rename(77, "x"), IllegalArgumentException.class, null, "no person 77"},
            {(Call) g -> g.rename(g.persons()[0].id(), "two\nlines"),
                IllegalArgumentException.class, null, "control character"},
            {(Call) g -> g.rename(g.persons()[0].id(), null), IllegalArgumentException.class, null,
                "label is null"},
            {(Call) g -> g.moveFace(77, Gallery.NEW_PERSON), IllegalArgumentException.class, null,
                "no face 77"},
            {(Call) g -> g.moveFace(0, 77), IllegalArgumentException.class, null, "no person 77"},
            {(Call) g -> g.merge(g.persons()[0].id(), g.persons()[0].id()),
                IllegalArgumentException.class, null, "the same person"},
            {(Call) g -> Gallery.fromJson("{\"format\": \"other\"}"),
                IllegalArgumentException.class, null, "gallery"},
        };
        try (Gallery g = Gallery.create(newPath())) {
            g.addBatch(engine, faces.features, faces.ids);
            String before = g.toJson();
            for (int i = 0; i < cases.length; ++i) {
                String what = "case " + i;
                try {
                    ((Call) cases[i][0]).run(g);
                    fail(what + ": no exception");
                } catch (RuntimeException e) {
                    assertSame(what + ": " + e, cases[i][1], e.getClass());
                    if (cases[i][2] != null) {
                        assertEquals(what, cases[i][2], ((RuleViolationException) e).rule());
                    }
                    assertTrue(what + ": " + e.getMessage(),
                            e.getMessage().contains((String) cases[i][3]));
                }
                assertEquals(what, before, g.toJson());
            }
        }
    }

    @Test
    public void fileErrorsNameTheFile() throws Exception {
        File text = folder.newFile("notes.json");
        Files.write(text.toPath(), "{ not json".getBytes("UTF-8"));
        String missing = new File(folder.getRoot(), "missing.json").getPath();
        File gone = new File(folder.getRoot(), "gone");
        assertTrue(gone.mkdir());
        String inGone = new File(gone, "g.json").getPath();
        Object[][] cases = {
            // call, the file it names
            {(Runnable) () -> Gallery.open(missing).close(), missing},
            {(Runnable) () -> Gallery.open(text.getPath()).close(), text.getPath()},
            {(Runnable) () -> Gallery.create(text.getPath()).close(), text.getPath()},
            {(Runnable) () -> {
                try (Gallery g = Gallery.create(inGone)) {
                    new File(inGone + ".lock").delete();
                    gone.delete();
                    g.save();
                }
            }, inGone},
        };
        for (int i = 0; i < cases.length; ++i) {
            try {
                ((Runnable) cases[i][0]).run();
                fail("case " + i + ": no exception");
            } catch (GalleryFileException e) {
                assertEquals("case " + i, cases[i][1], e.path());
                assertTrue("case " + i + ": " + e.getMessage(),
                        e.getMessage().contains((String) cases[i][1]));
            }
        }
        assertEquals("{ not json", new String(Files.readAllBytes(text.toPath()), "UTF-8"));
    }

    @Test
    public void aSecondWriterIsRefusedOrWaitsForTheFirst() throws Exception {
        String path = newPath();
        EngineTest.Gallery faces = new EngineTest.Gallery(2, 3, 8, 0, 0.5);
        Gallery first = Gallery.create(path);
        first.addBatch(engine, faces.features, faces.ids);
        first.save();
        try {
            Gallery.open(path, 0).close();
            fail("the lock is held");
        } catch (GalleryFileException e) {
            assertEquals(path, e.path());
        }
        // A writer that waits gets the gallery once the first has saved and closed.
        AtomicReference<Object> seen = new AtomicReference<>();
        Thread second = new Thread(() -> {
            try (Gallery g = Gallery.open(path, 60_000)) {
                seen.set(g.persons()[0].label());
            } catch (RuntimeException e) {
                seen.set(e);
            }
        });
        second.start();
        Thread.sleep(200);
        first.rename(first.persons()[0].id(), "saved last");
        first.save();
        first.close();
        second.join();
        assertEquals("saved last", seen.get());
    }

    @Test
    public void cancelAndListenersStopARequestWithNothingChanged() {
        EngineTest.Gallery faces = new EngineTest.Gallery(3, 4, 9, 0, 0.5);
        EngineTest.Gallery more = new EngineTest.Gallery(3, 3, 10, 100, 0.5);
        RuntimeException thrown = new RuntimeException("stop");
        try (Gallery g = Gallery.create(newPath())) {
            g.addBatch(engine, faces.features, faces.ids);
            String before = g.toJson();
            assertFalse(g.cancel()); // nothing runs: forgotten
            Runnable[] stops = {
                // the gallery's cancel from its own listener, at the load
                () -> g.setProgressListener((step, done, total) -> {
                    if (step == GalleryProgressListener.Step.LOAD) assertTrue(g.cancel());
                }),
                // ... from another thread while the request holds the gallery
                () -> g.setProgressListener((step, done, total) -> {
                    if (step != GalleryProgressListener.Step.LOAD) return;
                    Thread other = new Thread(() -> assertTrue(g.cancel()));
                    other.start();
                    try {
                        other.join();
                    } catch (InterruptedException e) {
                        throw new AssertionError(e);
                    }
                }),
                // ... and from the engine's listener, inside the engine's request
                () -> engine.setProgressListener((stage, fraction) -> {
                    if (stage == ProgressListener.Stage.KERNEL) g.cancel();
                }),
                // the engine's own cancel
                () -> engine.setProgressListener((stage, fraction) -> engine.cancel()),
                // a listener that throws: that exception comes out
                () -> g.setProgressListener((step, done, total) -> {
                    throw thrown;
                }),
                // a gallery call from the listener is refused, which stops it
                () -> g.setProgressListener((step, done, total) -> g.persons()),
                // a listener that throws after a cancel: its exception still comes out
                () -> g.setProgressListener((step, done, total) -> {
                    g.cancel();
                    throw thrown;
                }),
            };
            Class<?>[] expected = {CancelledException.class, CancelledException.class,
                CancelledException.class, CancelledException.class, RuntimeException.class, IllegalStateException.class,
                RuntimeException.class};
            for (int i = 0; i < stops.length; ++i) {
                stops[i].run();
                try {
                    g.addBatch(engine, more.features, more.ids);
                    fail("case " + i + ": not stopped");
                } catch (RuntimeException e) {
                    assertSame("case " + i + ": " + e, expected[i], e.getClass());
                    if (expected[i] == RuntimeException.class) assertSame(thrown, e);
                }
                assertEquals("case " + i, before, g.toJson());
                g.setProgressListener(null);
                engine.setProgressListener(null);
            }
            // Nothing of a cancel stays for the next request.
            assertEquals(21, g.addBatch(engine, more.features, more.ids).unclustered()
                    + countFaces(g.persons()));
        }
    }

    private static int countFaces(Person[] persons) {
        int n = 0;
        for (Person p : persons) n += p.faces().length;
        return n;
    }

    @Test
    public void aListOfManyPersonsComesOutWhole() {
        // More persons than a native method's local references by default
        // (-Xcheck:jni reports an excess, which fails the test).
        EngineTest.Gallery faces = new EngineTest.Gallery(40, 3, 11, 0, 0.3);
        try (Gallery g = Gallery.fromJson(emptyJson())) {
            g.addBatch(engine, faces.features, faces.ids);
            Person[] persons = g.persons();
            assertEquals(40, persons.length);
            for (Person p : persons) assertEquals(1, truePersons(p, faces.personOf).size());
        }
    }

    @Test
    public void aClosedGalleryRefusesCallsAndReleasesItsLock() {
        String path = newPath();
        Gallery g = Gallery.create(path);
        g.close();
        g.close(); // twice is allowed
        assertTrue(g.isClosed());
        Call[] calls = {x -> x.persons(), x -> x.save(), x -> x.toJson(),
            x -> x.addBatch(engine, new float[256], new int[] {1}), x -> x.rename(0, "a")};
        for (int i = 0; i < calls.length; ++i) {
            try {
                calls[i].run(g);
                fail("case " + i);
            } catch (IllegalStateException e) {
                assertTrue("case " + i, e.getMessage().contains("closed"));
            }
        }
        Gallery.create(path, 0).close(); // the lock is free again
    }
}
