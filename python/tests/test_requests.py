"""Tests of the request settings of fcengine.Engine: mode, threads, progress
and cancellation, Ctrl-C included."""

import os
import signal
import subprocess
import sys
import threading

import pytest

import fcengine
from cancelling import cancel_inside
from synthetic import persons_gallery

STAGES = {"loading", "kernel", "leader_grouping", "spectral", "split_merge", "pruning", "existing_merge"}


def summary(clusters):
    return [(c.id, c.members, c.representative_id, None if c.feature is None else c.feature.tobytes())
            for c in clusters]


@pytest.fixture
def engine():
    with fcengine.Engine() as e:
        yield e


@pytest.fixture(scope="module")
def faces():
    features, ids, _ = persons_gallery(40, 8, seed=4)
    return features, ids


def test_settings_start_at_the_defaults_and_take_valid_values(engine):
    assert (engine.mode, engine.threads) == ("exact", 1)
    assert (fcengine.MODE_EXACT, fcengine.MODE_FAST, fcengine.MAX_THREADS) == ("exact", "fast", 64)
    engine.mode = fcengine.MODE_FAST
    engine.threads = fcengine.MAX_THREADS
    assert (engine.mode, engine.threads) == ("fast", 64)
    with fcengine.Engine(mode="fast", threads=3) as e:
        assert (e.mode, e.threads) == ("fast", 3)


@pytest.mark.parametrize(
    "setting, value, error",
    [
        ("mode", "turbo", ValueError),
        ("mode", "Fast", ValueError),  # names are exact
        ("mode", 1, TypeError),
        ("mode", None, TypeError),
        ("mode", b"fast", TypeError),  # bytes are not a name
        ("threads", 0, ValueError),
        ("threads", -1, ValueError),
        ("threads", 65, ValueError),  # MAX_THREADS + 1
        ("threads", 2.0, TypeError),
    ],
)
def test_bad_settings_raise_and_change_nothing(engine, faces, setting, value, error):
    features, ids = faces
    engine.mode, engine.threads = "fast", 2
    want = summary(engine.cluster(features, ids))
    with pytest.raises(error):
        setattr(engine, setting, value)
    assert (engine.mode, engine.threads) == ("fast", 2)
    assert summary(engine.cluster(features, ids)) == want
    with pytest.raises(error):
        fcengine.Engine(**{setting: value})


@pytest.mark.parametrize("mode", ["exact", "fast"])
def test_same_input_same_result_at_any_thread_count(faces, mode):
    features, ids = faces
    results = []
    for threads in (1, 4, 1):
        with fcengine.Engine(mode=mode, threads=threads) as e:
            results.append(summary(e.cluster(features, ids)))
    assert results[0] == results[1] == results[2]


def test_progress_increases_on_the_calling_thread_and_ends_at_one(engine, faces):
    features, ids = faces
    seen = []
    result = engine.cluster(features, ids, progress=lambda s, f: seen.append((s, f, threading.get_ident())))
    assert summary(result) == summary(engine.cluster(features, ids))  # the same request
    stages = [s for s, _, _ in seen]
    fractions = [f for _, f, _ in seen]
    assert set(stages) <= STAGES and stages[:2] == ["loading", "kernel"] and "spectral" in stages
    assert fractions == sorted(fractions) and fractions[0] == 0.0 and fractions[-1] == 1.0
    assert 1.0 not in fractions[:-1]
    assert {t for _, _, t in seen} == {threading.get_ident()}


class Stop(Exception):
    pass


@pytest.mark.parametrize(
    "when, stop",
    [
        ("first", lambda call, fraction: call == 0),
        ("halfway", lambda call, fraction: fraction >= 0.5),
        # When the engine has done its work: the result is dropped all the same.
        ("last", lambda call, fraction: fraction == 1.0),
    ],
)
def test_a_raising_callable_stops_the_request_and_its_exception_is_raised(engine, faces, when, stop):
    features, ids = faces
    want = summary(engine.cluster(features, ids))
    raised = Stop(when)
    made = []

    def progress(stage, fraction):
        assert raised not in made, "called again after it raised"
        made.append(fraction)
        if stop(len(made) - 1, fraction):
            made.append(raised)
            raise raised

    with pytest.raises(Stop) as caught:
        engine.cluster(features, ids, progress=progress)
    assert caught.value is raised
    assert summary(engine.cluster(features, ids)) == want


def test_calls_into_the_engine_from_the_callable_are_refused(engine, faces):
    features, ids = faces

    def progress(stage, fraction):
        engine.compare(features[0], features[1])  # would wait for the running request

    with pytest.raises(fcengine.EngineError, match="would wait for itself"):
        engine.cluster(features, ids, progress=progress)
    assert engine.compare(features[0], features[0]) == 1023


def test_cancel_from_another_thread(engine, faces):
    features, ids = faces
    want = summary(engine.cluster(features, ids))
    assert engine.cancel() is False  # nothing runs: forgotten
    assert summary(engine.cluster(features, ids)) == want

    got = cancel_inside(engine, lambda p: engine.cluster(features, ids, progress=p), lambda s, f: True)
    assert got == (True, "the request was cancelled; nothing changed")
    assert issubclass(fcengine.CancelledError, fcengine.EngineError)
    assert summary(engine.cluster(features, ids)) == want


def test_cancel_from_the_callable(engine, faces):
    features, ids = faces
    with pytest.raises(fcengine.CancelledError):
        engine.cluster(features, ids, progress=lambda s, f: f > 0.3 and engine.cancel())


@pytest.mark.parametrize("call", ["cluster", "gallery"])
def test_ctrl_c_stops_a_request_made_without_a_callable(engine, call):
    # SIGINT sent over and over from another thread while the main thread
    # runs the request. The handler raises only when it runs inside the
    # request: without signal checks during the request it would only run
    # afterwards, and nothing be raised.
    features, ids = persons_gallery(100, 10, seed=2)[:2]
    want = summary(engine.cluster(features, ids))
    gallery = fcengine.Gallery()
    run = {
        "cluster": lambda: engine.cluster(features, ids),
        "gallery": lambda: gallery.add_batch(engine, features, ids),
    }[call]
    inside = []

    def handler(signum, frame):
        # Signals keep coming while the handler runs, and the interpreter may
        # run it again inside itself: only the first run counts.
        if inside:
            return
        try:
            engine.closed
        except fcengine.EngineError:  # a call from inside the running call
            inside.append(signum)
            raise KeyboardInterrupt

    stop = threading.Event()

    def interrupt():
        while not stop.wait(0.001):
            os.kill(os.getpid(), signal.SIGINT)

    previous = signal.signal(signal.SIGINT, handler)
    sender = threading.Thread(target=interrupt)
    try:
        sender.start()
        with pytest.raises(KeyboardInterrupt):
            run()
    finally:
        stop.set()
        sender.join()
        for _ in range(5):  # signals still pending run the handler here
            threading.Event().wait(0.002)
        signal.signal(signal.SIGINT, previous)
    assert inside == [signal.SIGINT]
    assert len(gallery) == 0
    assert summary(engine.cluster(features, ids)) == want


def test_the_loading_hears_cancel_and_ctrl_c(engine, faces):
    features, ids = faces
    want = summary(engine.cluster(features, ids))
    stages = []

    def at_loading(stage, fraction):
        stages.append(stage)
        return stage == "loading"

    got = cancel_inside(engine, lambda p: engine.cluster(features, ids, progress=p), at_loading)
    assert got == (True, "the request was cancelled; nothing changed")
    assert stages == ["loading"]  # the engine's stages never started

    stages.clear()

    def interrupt(stage, fraction):
        stages.append(stage)
        signal.raise_signal(signal.SIGINT)  # Ctrl-C while the faces load

    with pytest.raises(KeyboardInterrupt):
        engine.cluster(features, ids, progress=interrupt)
    assert stages == ["loading"]
    assert summary(engine.cluster(features, ids)) == want


def test_a_batch_too_large_is_refused_before_loading(tmp_path):
    # In a process of its own, with its address space limited to what it
    # holds plus 64 MB: 3,000 faces need about 180 MB.
    script = tmp_path / "too_large.py"
    script.write_text("""
import resource
import fcengine
from synthetic import persons_gallery

features, ids, _ = persons_gallery(60, 50, seed=3)
engine = fcengine.Engine()
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), hard))
calls = []
try:
    engine.cluster(features, ids, progress=lambda stage, fraction: calls.append(stage))
    print("accepted")
except MemoryError as e:
    print(len(calls), e)
""")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.environ.get("PYTHONPATH", ""), os.path.dirname(__file__)]))
    out = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("0 a request over 3000 faces needs about "), out.stdout
    assert "MB, and the process can obtain" in out.stdout
    assert "refused before any face was loaded" in out.stdout
