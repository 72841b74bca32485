package org.fcengine;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.FloatBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.Consumer;
import java.util.function.Predicate;
import java.util.function.Supplier;
import org.junit.Test;

/** The request settings of Engine: mode, thread count, progress listener and cancel. */
public class RequestSettingsTest extends WithEngine {
    private static final EngineTest.Gallery FACES = new EngineTest.Gallery(40, 8, 4, 0, 0.5);

    /** Every field of every cluster, features bit for bit. */
    private static String summary(Cluster[] clusters) {
        StringBuilder s = new StringBuilder();
        for (Cluster c : clusters) {
            s.append(c.id()).append(':').append(Arrays.toString(c.members())).append(':')
                    .append(c.representativeId()).append(':');
            if (c.feature() != null) {
                for (float v : c.feature()) s.append(Float.floatToRawIntBits(v)).append(',');
            }
            s.append(' ');
        }
        return s.toString();
    }

    private String plainRequest() {
        engine.setProgressListener(null);
        return summary(engine.cluster(FACES.features, FACES.ids, null));
    }

    @Test
    public void settingsStartAtTheDefaultsAndBadValuesChangeNothing() {
        assertEquals(ClusteringMode.EXACT, engine.getClusteringMode());
        assertEquals(1, engine.getThreadCount());
        engine.setClusteringMode(ClusteringMode.FAST);
        engine.setThreadCount(Engine.MAX_THREADS);
        assertEquals(ClusteringMode.FAST, engine.getClusteringMode());
        assertEquals(Engine.MAX_THREADS, engine.getThreadCount());
        engine.setThreadCount(2);
        String want = plainRequest();

        List<Object[]> cases = new ArrayList<>();  // what, call
        cases.add(new Object[] {"null mode", (Consumer<Engine>) e -> e.setClusteringMode(null)});
        cases.add(new Object[] {"0 threads", (Consumer<Engine>) e -> e.setThreadCount(0)});
        cases.add(new Object[] {"-1 threads", (Consumer<Engine>) e -> e.setThreadCount(-1)});
        cases.add(new Object[] {"MAX_THREADS + 1", (Consumer<Engine>) e -> e.setThreadCount(Engine.MAX_THREADS + 1)});
        for (Object[] c : cases) {
            String what = (String) c[0];
            @SuppressWarnings("unchecked")
            Consumer<Engine> call = (Consumer<Engine>) c[1];
            try {
                call.accept(engine);
                fail(what + ": no exception");
            } catch (IllegalArgumentException expected) {
                // and nothing changed:
            }
            assertEquals(what, ClusteringMode.FAST, engine.getClusteringMode());
            assertEquals(what, 2, engine.getThreadCount());
            assertEquals(what, want, plainRequest());
        }
    }

    @Test
    public void sameInputSameResultAtAnyThreadCount() {
        for (ClusteringMode mode : ClusteringMode.values()) {
            engine.setClusteringMode(mode);
            List<String> results = new ArrayList<>();
            for (int threads : new int[] {1, 4, 1}) {
                engine.setThreadCount(threads);
                results.add(plainRequest());
            }
            assertEquals(mode + " at 1 and 4 threads", results.get(0), results.get(1));
            assertEquals(mode + " at 1 thread again", results.get(0), results.get(2));
        }
    }

    @Test
    public void progressIncreasesOnTheCallingThreadAndEndsAtOne() {
        List<ProgressListener.Stage> stages = new ArrayList<>();
        List<Float> fractions = new ArrayList<>();
        List<Thread> threads = new ArrayList<>();
        String want = plainRequest();
        engine.setProgressListener((stage, fraction) -> {
            stages.add(stage);
            fractions.add(fraction);
            threads.add(Thread.currentThread());
        });
        assertEquals(want, summary(engine.cluster(FACES.features, FACES.ids, null)));
        assertEquals(ProgressListener.Stage.KERNEL, stages.get(0));
        assertTrue(stages.contains(ProgressListener.Stage.SPECTRAL));
        assertEquals(0.0f, fractions.get(0), 0.0f);
        assertEquals(1.0f, fractions.get(fractions.size() - 1), 0.0f);
        for (int i = 1; i < fractions.size(); ++i) {
            assertTrue("call " + i, fractions.get(i) >= fractions.get(i - 1));
            assertTrue("call " + i, i == fractions.size() - 1 || fractions.get(i) < 1.0f);
        }
        for (Thread t : threads) assertSame(Thread.currentThread(), t);
    }

    /** When a listener throws: at which call (from 0) and fraction. */
    private interface StopAt {
        boolean test(int call, float fraction);
    }

    @Test
    public void aThrowingListenerStopsTheRequestAndItsExceptionIsThrown() {
        String want = plainRequest();
        Object[][] cases = {  // what, when
            {"first", (StopAt) (call, fraction) -> call == 0},
            {"halfway", (StopAt) (call, fraction) -> fraction >= 0.5f},
            // when the engine has done its work: the result is dropped all the same
            {"last", (StopAt) (call, fraction) -> fraction == 1.0f},
        };
        for (Object[] c : cases) {
            String what = (String) c[0];
            StopAt stop = (StopAt) c[1];
            RuntimeException thrown = new RuntimeException("stop: " + what);
            int[] made = {0};
            boolean[] stopped = {false};
            engine.setProgressListener((stage, fraction) -> {
                assertFalse(what + ": called again after it threw", stopped[0]);
                stopped[0] = stop.test(made[0]++, fraction);
                if (stopped[0]) throw thrown;
            });
            try {
                engine.cluster(FACES.features, FACES.ids, null);
                fail(what + ": no exception");
            } catch (RuntimeException e) {
                assertSame(what, thrown, e);
            }
            assertEquals(what, want, plainRequest());
        }
    }

    @Test
    public void callsFromTheListenerAreRefusedAndStopTheRequest() {
        String want = plainRequest();
        List<Object[]> cases = new ArrayList<>();  // what, call from the listener, exception
        cases.add(new Object[] {"compare", (Runnable) () -> engine.compare(FACES.row(0), FACES.row(1)), EngineException.class});
        cases.add(new Object[] {"set the mode", (Runnable) () -> engine.setClusteringMode(ClusteringMode.FAST), EngineException.class});
        cases.add(new Object[] {"close", (Runnable) () -> engine.close(), IllegalStateException.class});
        for (Object[] c : cases) {
            String what = (String) c[0];
            engine.setProgressListener((stage, fraction) -> ((Runnable) c[1]).run());
            try {
                engine.cluster(FACES.features, FACES.ids, null);
                fail(what + ": no exception");
            } catch (RuntimeException e) {
                assertSame(what + ": " + e, c[2], e.getClass());
            }
            assertFalse(what, engine.isClosed());
            assertEquals(what, ClusteringMode.EXACT, engine.getClusteringMode());
            assertEquals(what, want, plainRequest());
        }
    }

    /**
     * Runs request on a worker thread whose listener records every stage into stages and, at the
     * first call for which at holds, waits there until this thread has called cancel(). Returns
     * the worker's result or exception; cancel() must have found the request running.
     */
    private Object cancelInside(Supplier<Cluster[]> request, Predicate<ProgressListener.Stage> at,
            List<ProgressListener.Stage> stages) throws Exception {
        CountDownLatch inside = new CountDownLatch(1);
        CountDownLatch cancelled = new CountDownLatch(1);
        engine.setProgressListener((stage, fraction) -> {
            stages.add(stage);
            if (inside.getCount() == 0 || !at.test(stage)) return;
            inside.countDown();
            try {
                cancelled.await(10, TimeUnit.SECONDS);  // held inside until the cancel is made
            } catch (InterruptedException e) {
                throw new IllegalStateException(e);
            }
        });
        AtomicReference<Object> outcome = new AtomicReference<>();
        Thread worker = new Thread(() -> {
            try {
                outcome.set(request.get());
            } catch (RuntimeException e) {
                outcome.set(e);
            }
        });
        worker.start();
        assertTrue(inside.await(10, TimeUnit.SECONDS));
        assertTrue(engine.cancel());
        cancelled.countDown();
        worker.join();
        return outcome.get();
    }

    @Test
    public void cancelFromAnotherThread() throws Exception {
        String want = plainRequest();
        assertFalse("nothing runs: forgotten", engine.cancel());
        assertEquals(want, plainRequest());

        Object outcome = cancelInside(
                () -> engine.cluster(FACES.features, FACES.ids, null), stage -> true, new ArrayList<>());
        assertTrue(String.valueOf(outcome), outcome instanceof CancelledException);
        assertEquals(want, plainRequest());
    }

    /**
     * A cancel() while the faces load stops the loading: the engine's stages never start. The
     * loading reports itself when the faces come in a direct buffer; a float[] is read in place,
     * where no listener may run.
     */
    @Test
    public void cancelWhileTheFacesLoad() throws Exception {
        String want = plainRequest();
        FloatBuffer direct = ByteBuffer.allocateDirect(FACES.features.length * 4)
                .order(ByteOrder.nativeOrder()).asFloatBuffer();
        direct.put(FACES.features);
        List<ProgressListener.Stage> stages = new ArrayList<>();
        Object outcome = cancelInside(() -> engine.cluster(direct, FACES.ids, null),
                stage -> stage == ProgressListener.Stage.LOADING, stages);
        assertTrue(String.valueOf(outcome), outcome instanceof CancelledException);
        assertEquals(List.of(ProgressListener.Stage.LOADING), stages);
        assertEquals(want, plainRequest());
    }

    @Test
    public void cancelFromTheListenerAndAfterClose() {
        engine.setProgressListener((stage, fraction) -> {
            if (fraction > 0.3f) engine.cancel();
        });
        try {
            engine.cluster(FACES.features, FACES.ids, null);
            fail("no exception");
        } catch (CancelledException expected) {
            assertTrue(expected.getMessage().contains("cancelled"));
        }
        engine.close();
        assertFalse(engine.cancel());
    }
}
