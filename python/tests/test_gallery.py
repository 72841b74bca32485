"""Tests of fcengine.Gallery, the growing gallery with stable person ids."""

import numpy as np
import pytest

import fcengine
from cancelling import cancel_inside
from synthetic import persons_gallery


@pytest.fixture
def engine():
    with fcengine.Engine() as e:
        yield e


def true_persons(gallery, person_of):
    return {p.id: {person_of[f] for f in p.faces} for p in gallery.persons()}


def test_batches_keep_person_ids_and_labels(engine):
    f1, i1, person_of = persons_gallery(3, 5, seed=1)
    f2, i2, more = persons_gallery(3, 4, seed=2, first_id=100)
    person_of.update(more)
    g = fcengine.Gallery()
    first = g.add_batch(engine, f1, i1)
    assert (first.faces, first.new_persons, len(g)) == (15, 3, 15)
    before = true_persons(g, person_of)
    assert all(len(s) == 1 for s in before.values())
    g.rename(1, "Ann")

    second = g.add_batch(engine, f2, i2)
    assert (second.handed_back, second.new_persons) == (3, 0)
    assert true_persons(g, person_of) == before  # same ids, same persons
    assert g.person(1).label == "Ann" and len(g.person(1).faces) == 9
    assert g.unclustered() == []
    feature = g.person(1).feature
    assert feature.shape == (256,) and feature.dtype == np.float32 and not feature.flags.writeable


def test_user_decisions(engine):
    f, ids, _ = persons_gallery(2, 4, seed=1)
    g = fcengine.Gallery()
    g.add_batch(engine, f, ids)
    face = g.person(0).faces[0]
    split = g.move_face(face, fcengine.Gallery.NEW_PERSON)
    assert split not in (0, 1) and g.person(split).faces == (face,)
    assert g.merge(0, split) == 0 and face in g.person(0).faces
    assert g.move_face(face, fcengine.Gallery.NO_PERSON) == fcengine.Gallery.NO_PERSON
    assert g.unclustered() == [face]
    assert (face, fcengine.Gallery.NO_PERSON) in g.assignments()


def test_refusals_leave_the_gallery_unchanged(engine):
    f, ids, _ = persons_gallery(2, 4, seed=1)
    g = fcengine.Gallery()
    g.add_batch(engine, f, ids)
    state = g.to_json()
    nan = f.copy()
    nan[1, 2] = np.nan
    cases = [  # (call, exception, message)
        (lambda: g.add_batch(engine, f, ids), fcengine.GalleryError, "already in the gallery"),
        (lambda: g.add_batch(engine, f[:2], [50, 50]), fcengine.GalleryError, "twice"),
        (lambda: g.add_batch(engine, nan, ids + 100), fcengine.GalleryError, "finite"),
        (lambda: g.add_batch(engine, f.astype(np.float64), ids + 100), TypeError, "float32"),
        (lambda: g.add_batch(engine, f, ids[:3] + 100), ValueError, "entries"),
        (lambda: g.rename(99, "x"), fcengine.GalleryError, "no person 99"),
        (lambda: g.move_face(12345, 0), fcengine.GalleryError, "no face 12345"),
        (lambda: g.merge(0, 0), fcengine.GalleryError, ""),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
        assert g.to_json() == state
    engine.close()
    with pytest.raises(fcengine.EngineError, match="closed"):
        g.add_batch(engine, f, ids + 100)
    assert g.to_json() == state


def test_file_round_trip(engine, tmp_path):
    f, ids, _ = persons_gallery(2, 4, seed=1)
    g = fcengine.Gallery()
    g.add_batch(engine, f, ids)
    g.rename(0, "Bo")
    path = str(tmp_path / "faces.json")
    g.save(path)
    back = fcengine.Gallery.load(path)
    assert back.to_json() == g.to_json()
    assert fcengine.Gallery.from_json(g.to_json()).to_json() == g.to_json()
    with pytest.raises(fcengine.GalleryError, match="bad.json"):
        fcengine.Gallery.from_json("{}", "bad.json")


def gallery_with_waiting_face(engine):
    """A gallery of two persons, one face taken out (so add_batch scans), and
    a second batch for it."""
    f1, i1, _ = persons_gallery(2, 5, seed=1)
    f2, i2, _ = persons_gallery(2, 3, seed=2, first_id=100)
    g = fcengine.Gallery()
    g.add_batch(engine, f1, i1)
    g.move_face(int(i1[0]), fcengine.Gallery.NO_PERSON)
    return g, f2, i2


def gallery_calls(engine, g, f2, i2):
    return [  # (name, work with a progress callable)
        ("add_batch", lambda p: g.add_batch(engine, f2, i2, progress=p)),
        ("consolidate", lambda p: g.consolidate(engine, progress=p)),
    ]


def test_progress_reports_each_step_up_to_its_end(engine):
    g, f2, i2 = gallery_with_waiting_face(engine)
    for name, work in gallery_calls(engine, g, f2, i2):
        seen = []
        work(lambda step, done, total: seen.append((step, done, total)))
        assert all(0 <= done <= total for _, done, total in seen), name
        ended = [step for step, done, total in seen if done == total]
        want = ["load", "cluster", "map"] if name == "consolidate" else ["scan", "load", "cluster", "map"]
        assert ended == want, name


def test_a_raising_callable_stops_the_work_with_the_gallery_unchanged(engine):
    g, f2, i2 = gallery_with_waiting_face(engine)

    def fail():
        raise ZeroDivisionError("stop")

    raisers = [  # (what the callable does, exception)
        (fail, ZeroDivisionError),
        (lambda: g.persons(), fcengine.GalleryError),  # would wait for its own call
        (lambda: engine.compare(f2[0], f2[1]), fcengine.EngineError),  # the same
    ]
    for name, work in gallery_calls(engine, g, f2, i2):
        state = g.to_json()
        whole = fcengine.Gallery.from_json(state)
        calls = []
        dict(gallery_calls(engine, whole, f2, i2))[name](lambda *args: calls.append(args))
        for stop_at in range(len(calls)):
            for act, error in raisers:
                made = []

                def progress(*args):
                    made.append(args)
                    if len(made) == stop_at + 1:
                        act()

                with pytest.raises(error):
                    work(progress)
                assert len(made) == stop_at + 1, (name, stop_at)
                assert g.to_json() == state, (name, stop_at)
        work(None)
        assert g.to_json() == whole.to_json(), name


def test_cancel_from_another_thread_stops_a_batch(engine):
    g, f2, i2 = gallery_with_waiting_face(engine)
    state = g.to_json()
    # Held just before the engine's request starts: the engine forgets a
    # cancel made then, the front passes it on.
    got = cancel_inside(engine, lambda p: g.add_batch(engine, f2, i2, progress=p),
                        lambda step, done, total: step == "cluster" and done == 0)
    assert got == (True, "the request was cancelled; nothing changed")
    assert g.to_json() == state
    g.add_batch(engine, f2, i2)
    assert len(g) == len(f2) + 10


def test_identify_names_new_faces_of_known_persons(engine):
    f, ids, person_of = persons_gallery(3, 6, seed=1)
    g = fcengine.Gallery()
    g.add_batch(engine, f, ids)
    new, _, truth = persons_gallery(3, 1, seed=2, first_id=100)
    threshold = g.identify_threshold(engine)
    found = g.identify(engine, new, k=2)
    assert len(found) == 3
    named = {}
    for face, (face_id, person) in zip(found, sorted(truth.items())):
        assert face.threshold == threshold and len(face.best) == 2
        assert face.best[0][1] >= face.best[1][1]
        assert face.person == face.best[0][0] and face.best[0][1] >= threshold
        named[person] = face.person
    # Each true person is named as the gallery person holding its faces.
    holder = {next(iter(s)): p for p, s in true_persons(g, person_of).items()}
    assert named == holder
    with pytest.raises(fcengine.GalleryError, match="at least one person"):
        g.identify(engine, new, k=0)
    with pytest.raises(ValueError):
        g.identify(engine, np.zeros((2, 7), np.float32))
