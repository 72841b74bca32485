"""Tests of fcengine.Gallery, the growing gallery with stable person ids."""

import numpy as np
import pytest

import fcengine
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
