"""Tests of fcengine.read_photos and Gallery.add_photos on real photos."""

import os
import shutil

import numpy as np
import pytest

import fcengine

pytestmark = pytest.mark.skipif(
    not hasattr(fcengine, "read_photos"), reason="built without the photos library"
)

DATA = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "photos", "data")


@pytest.fixture
def album(tmp_path):
    """Three real photos (2 + 3 faces, and one without), a truncated JPEG and
    an empty file, one of them under a name with a space and accents."""
    shutil.copy(os.path.join(DATA, "2008_001009.jpg"), tmp_path / "a.jpg")
    (tmp_path / "sub dir").mkdir()
    shutil.copy(os.path.join(DATA, "2008_001322.jpg"), tmp_path / "sub dir" / "été.jpg")
    shutil.copy(os.path.join(DATA, "2008_004176.jpg"), tmp_path / "nobody.jpg")
    with open(os.path.join(DATA, "2008_002470.jpg"), "rb") as f:
        (tmp_path / "cut.jpg").write_bytes(f.read()[:5000])
    (tmp_path / "zero.png").write_bytes(b"")
    return tmp_path


def test_read_photos_gives_arrays_in_path_order(album):
    r = fcengine.read_photos([str(album)], "standin-v1", threads=3)
    assert r["features"].dtype == np.float32 and r["features"].shape == (5, 256)
    assert r["boxes"].dtype == np.int32 and r["boxes"].shape == (5, 4)
    assert r["scores"].shape == (5,) and (r["scores"] > 0).all()
    assert [os.path.basename(p) for p in r["paths"]] == ["a.jpg"] * 2 + ["été.jpg"] * 3
    assert (r["boxes"][:, 2:] >= fcengine.MIN_FACE).all()
    assert r["photos"] == 5
    assert [os.path.basename(p) for p in r["without_face"]] == ["nobody.jpg"]
    reasons = dict(r["skipped"])
    assert "Premature end" in reasons[str(album / "cut.jpg")]
    assert "an empty file" in reasons[str(album / "zero.png")]
    one = fcengine.read_photos([str(album)], "standin-v1")
    assert np.array_equal(one["features"], r["features"])
    assert np.array_equal(one["boxes"], r["boxes"])


def test_read_photos_refusals(album):
    with pytest.raises(RuntimeError, match="refused"):
        fcengine.read_photos([str(album)], "no-such-model")
    with pytest.raises(ValueError):
        fcengine.read_photos([str(album)], "standin-v1", threads=0)

    class Stop(Exception):
        pass

    def progress(step, done, total):
        raise Stop()

    with pytest.raises(Stop):
        fcengine.read_photos([str(album)], "standin-v1", progress=progress)


def test_add_photos_once_keeps_sources_and_draws_a_sheet(album, tmp_path):
    with fcengine.Engine("standin-v1") as e:
        g = fcengine.Gallery()
        steps = []
        d = g.add_photos(e, [str(album)], progress=lambda s, done, total: steps.append(s))
        assert d["report"].faces == 5 and len(g) == 5 and d["already"] == 0
        assert steps[0] == "read" and "cluster" in steps
        photo, (x, y, w, h) = g.source(0)
        assert photo == os.path.realpath(album / "a.jpg") and w >= fcengine.MIN_FACE
        again = g.add_photos(e, [str(album)])
        assert again["report"] is None and again["already"] == 2 and len(g) == 5

        # A batch stopped by its progress leaves the gallery as it was.
        shutil.copy(os.path.join(DATA, "faceapi-sample2.jpg"), album / "new.jpg")
        before = g.to_json()

        def stop(step, done, total):
            if step == "cluster":
                raise KeyboardInterrupt()

        with pytest.raises(KeyboardInterrupt):
            g.add_photos(e, [str(album)], progress=stop)
        assert g.to_json() == before
        back = fcengine.Gallery.from_json(g.to_json())
        assert back.source(4) == g.source(4)

        if hasattr(g, "sheet"):
            faces, problems = g.sheet(str(tmp_path / "sheet.png"))
            assert faces == 5 and problems == []
            assert (tmp_path / "sheet.png").read_bytes()[:4] == b"\x89PNG"
