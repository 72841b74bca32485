package org.fcengine;

import org.junit.After;
import org.junit.Before;

/** A test class's fixture: a fresh engine on the stand-in model for each test, closed after it. */
abstract class WithEngine {
    protected Engine engine;

    @Before
    public void open() {
        engine = new Engine();
    }

    @After
    public void shut() {
        engine.close();
    }
}
