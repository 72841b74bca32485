"""Tests of the fcengine Python module, run from ctest with the build's module."""

import sys
import threading

import numpy as np
import pytest

import fcengine
from synthetic import DIM, persons_gallery


def summary(clusters):
    return [(c.id, sorted(c.members), c.representative_id) for c in clusters]


@pytest.fixture
def engine():
    with fcengine.Engine() as e:
        yield e


def test_clusters_are_the_persons(engine):
    features, ids, person_of = persons_gallery(4, 6, seed=1)
    clusters = engine.cluster(features, ids)
    found = [c for c in clusters if c.id >= 0]
    assert len(found) == 4
    assert [c.id for c in clusters] == sorted(c.id for c in clusters)
    for c in found:
        assert len({person_of[m] for m in c.members}) == 1, c
        assert len(c.members) == 6
        assert c.representative_id in c.members
        assert c.feature.dtype == np.float32 and c.feature.shape == (DIM,)
        assert not c.feature.flags.writeable
        row = list(ids).index(c.representative_id)
        np.testing.assert_array_equal(c.feature, features[row])
    for c in clusters:
        if c.id < 0:
            assert c.feature is None and c.representative_id == -1


def test_second_batch_joins_the_clusters_handed_back(engine):
    features, ids, person_of = persons_gallery(3, 6, seed=1)
    first = engine.cluster(features, ids)
    more, more_ids, more_person = persons_gallery(3, 4, seed=2, first_id=100)
    second = engine.cluster(more, more_ids, existing=first)
    person_of.update(more_person)
    by_id = {c.id: c for c in first if c.id >= 0}
    for c in second:
        if c.id < 0:
            continue
        assert len({person_of[m] for m in c.members}) == 1
        # The existing cluster keeps its id and gains the new faces of its person.
        assert set(by_id[c.id].members) < set(c.members)
        assert len(c.members) == 10


def test_recommend_and_compare(engine):
    # Recommendation needs a score of 921 (cosine 0.8): images closer alike.
    features, ids, person_of = persons_gallery(3, 6, seed=1, noise=0.3)
    clusters = engine.cluster(features, ids)
    probe, _, probe_person = persons_gallery(3, 1, seed=9, noise=0.3)
    for row, person in probe_person.items():
        best = engine.recommend(clusters, probe[row])
        chosen = next(c for c in clusters if c.id == best)
        assert {person_of[m] for m in chosen.members} == {person}
    stranger = np.zeros(DIM, dtype=np.float32)
    stranger[0] = 1.0
    assert engine.recommend(clusters, stranger) == -1
    assert engine.recommend([], probe[0]) == -1

    a = features[0]
    cases = [  # (b, score): the score scale 511.5 + 511.5 m, truncated
        (a, 1023),
        (-a, 0),
    ]
    for b, want in cases:
        assert engine.compare(a, np.ascontiguousarray(b)) == want


def test_cluster_feature_leaves_nothing_for_the_next_request(engine):
    features, ids, _ = persons_gallery(2, 5, seed=1)
    reference = summary(engine.cluster(features, ids))
    others, _, _ = persons_gallery(3, 3, seed=7)
    rep = engine.cluster_feature(others)
    assert rep.shape == (DIM,) and rep.dtype == np.float32
    assert any(np.array_equal(rep, row) for row in others)
    # The representative call used the engine's face store; a request after
    # it clusters only its own faces.
    assert summary(engine.cluster(features, ids)) == reference


def test_non_contiguous_float32_is_read_as_its_values(engine):
    features, ids, _ = persons_gallery(2, 5, seed=1)
    wide = np.zeros((features.shape[0], 2 * DIM), dtype=np.float32)
    wide[:, ::2] = features
    assert summary(engine.cluster(wide[:, ::2], ids)) == summary(engine.cluster(features, ids))


def yuv_frame(width, height, seed):
    """A planar YUV 4:2:0 frame with a smooth pattern (the face) in it."""
    y, x = np.mgrid[0:height, 0:width]
    rng = np.random.default_rng(seed)
    luma = 128 + 60 * np.cos(2 * np.pi * (x * 2 + y * 3) / width + rng.uniform(0, 6))
    chroma = np.full(2 * ((width + 1) // 2) * ((height + 1) // 2), 128)
    return np.concatenate([luma.ravel(), chroma]).astype(np.uint8)


def test_extract(engine):
    frame = yuv_frame(64, 48, seed=1)
    rect = (8, 8, 32, 32)
    f = engine.extract(frame, 64, 48, rect)
    assert f.shape == (DIM,) and f.dtype == np.float32
    again = engine.extract(bytes(frame), 64, 48, rect)
    np.testing.assert_array_equal(f, again)  # bytes and arrays alike, results copied out
    assert engine.compare(f, again) == 1023
    landmarks = np.zeros((13, 2), dtype=np.float32)
    assert engine.extract(frame, 64, 48, rect, landmarks).shape == (DIM,)

    with pytest.raises(ValueError, match="needs 4608 bytes"):
        engine.extract(frame[:-1], 64, 48, rect)
    with pytest.raises(ValueError, match="not positive"):
        engine.extract(frame, 0, 48, rect)
    with pytest.raises(fcengine.EngineError, match="no feature"):
        engine.extract(np.full(frame.size, 128, np.uint8), 64, 48, rect)  # no contrast


def bad_calls():
    features, ids, _ = persons_gallery(2, 4, seed=1)
    nan = features.copy()
    nan[3, 17] = np.nan
    inf = features.copy()
    inf[0, 0] = np.inf
    good = fcengine.Cluster(0, [1, 2], 1, features[1])
    return [  # (what, call, exception, message)
        ("float64 features", lambda e: e.cluster(features.astype(np.float64), ids), TypeError, "float32"),
        ("a list", lambda e: e.cluster(features.tolist(), ids), TypeError, "numpy array"),
        ("shape (N, 128)", lambda e: e.cluster(features[:, :128], ids), ValueError, r"\(8, 128\)"),
        ("one dimension", lambda e: e.cluster(features[0], ids), ValueError, "shape"),
        ("a NaN", lambda e: e.cluster(nan, ids), ValueError, "row 3, column 17"),
        ("an infinity", lambda e: e.cluster(inf, ids), ValueError, "row 0, column 0"),
        ("no faces", lambda e: e.cluster(features[:0], ids[:0]), ValueError, "no faces"),
        ("ids too short", lambda e: e.cluster(features, ids[:-1]), ValueError, "7 entries"),
        ("float ids", lambda e: e.cluster(features, ids * 1.5), TypeError, "ints"),
        ("ids beyond int32", lambda e: e.cluster(features, ids + 2**31), ValueError, "int32"),
        ("repeated id", lambda e: e.cluster(features, [0, 1, 2, 3, 4, 5, 6, 0]), ValueError, "repeated"),
        ("existing not clusters", lambda e: e.cluster(features, ids, [1]), TypeError, "Cluster"),
        ("repeated existing id", lambda e: e.cluster(features, ids, [good, good]), ValueError,
         "a second cluster with this id"),
        ("existing id without room",
         lambda e: e.cluster(features, ids, [fcengine.Cluster(2**31 - 5, [100], 100, features[1])]),
         ValueError, "no room"),
        ("recommend with a NaN", lambda e: e.recommend([good], nan[3]), ValueError, "NaN"),
        ("compare wrong length", lambda e: e.compare(features[0, :10], features[1]), ValueError, "shape"),
        ("cluster_feature float64",
         lambda e: e.cluster_feature(features.astype(np.float64)), TypeError, "float32"),
        ("cluster_feature NaN", lambda e: e.cluster_feature(nan), ValueError, "NaN"),
        ("landmarks of 12 points",
         lambda e: e.extract(yuv_frame(64, 48, 1), 64, 48, (8, 8, 32, 32), np.zeros((12, 2), np.float32)),
         ValueError, "13 x 2"),
    ]


@pytest.mark.parametrize("what, call, error, message", bad_calls(), ids=[c[0] for c in bad_calls()])
def test_bad_input_raises_and_changes_nothing(engine, what, call, error, message):
    features, ids, _ = persons_gallery(3, 4, seed=5)
    with fcengine.Engine() as fresh:
        reference = summary(fresh.cluster(features, ids))
    with pytest.raises(error, match=message):
        call(engine)
    # Nothing of the refused call stays behind in the engine.
    assert summary(engine.cluster(features, ids)) == reference


@pytest.mark.parametrize(
    "args, message",
    [
        ((-2, [1]), "below -1"),
        ((0, [1], 1), "needs a feature of 256"),
        ((0, [1], 1, np.zeros(255, np.float32)), "shape"),
        ((-1, [1], -1, np.zeros(256, np.float32)), "no feature"),
        ((-1, [1], 1), "no representative"),
        ((0, [1], 1, np.full(256, np.nan, np.float32)), "NaN"),
        # Accepted before, and carried into results:
        ((0, [], 1, np.ones(256, np.float32)), "cluster 0: the member list is empty"),
        ((0, [1, 1], 1, np.ones(256, np.float32)), "cluster 0: face 1 is listed twice"),
        ((0, [1], 7, np.ones(256, np.float32)), "cluster 0: the representative 7 is not a member"),
    ],
)
def test_cluster_checks_its_fields(args, message):
    with pytest.raises(ValueError, match=message):
        fcengine.Cluster(*args)


def test_lists_handed_back_keep_each_face_in_one_cluster(engine):
    features, ids, _ = persons_gallery(2, 4, seed=1)
    new_ids = ids + 100  # 100 .. 107
    f = features[0]
    reference = summary(engine.cluster(features, new_ids))
    # The reproducer: face 2 came out listed twice.
    in_two = [fcengine.Cluster(0, [1, 2], 1, f), fcengine.Cluster(1, [2], 2, f)]
    cases = [  # (existing, message, rule)
        (in_two, "existing: cluster 1: face 2 is already a member of cluster 0", "face_in_two_clusters"),
        ([fcengine.Cluster(-1, [5]), fcengine.Cluster(3, [5], 5, f)],
         "existing: cluster 3: face 5 is already a member of cluster -1", "face_in_two_clusters"),
        ([fcengine.Cluster(0, [101], 101, f)], r"existing: cluster 0: face 101 is also a new face \(ids\[1\]\)",
         "face_already_clustered"),
    ]
    for existing, message, rule in cases:
        with pytest.raises(ValueError, match=message) as caught:
            engine.cluster(features, new_ids, existing=existing)
        assert caught.value.rule == rule
        assert summary(engine.cluster(features, new_ids)) == reference
    with pytest.raises(ValueError, match="known: cluster 1: face 2 is already a member"):
        engine.recommend(in_two, f)
    # A result handed back as it is passes.
    engine.cluster(features, new_ids, existing=engine.cluster(features, ids))


def test_two_threads_share_one_engine(engine):
    batches = [persons_gallery(3, 5, seed=s) for s in (1, 2)]
    with fcengine.Engine() as alone:
        want = [summary(alone.cluster(f, i)) for f, i, _ in batches]
    got = [[], []]

    def work(k):
        f, i, _ = batches[k]
        for _ in range(5):
            got[k].append(summary(engine.cluster(f, i)))

    threads = [threading.Thread(target=work, args=(k,)) for k in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == [[want[0]] * 5, [want[1]] * 5]


def test_other_threads_run_while_a_request_works(engine):
    # With a switch interval this long no thread is made to give up the
    # interpreter lock: this thread can run during the worker's request only
    # if the request releases the lock itself.
    features, ids, _ = persons_gallery(80, 10, seed=3)
    inside = threading.Event()
    done = threading.Event()

    def work():
        inside.set()
        engine.cluster(features, ids)
        done.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        inside.wait()
        waits_while_inside = 0
        while not done.wait(0.001):  # gives the lock back while it waits
            waits_while_inside += 1
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert waits_while_inside > 0


def test_closed_engine_refuses_every_call():
    e = fcengine.Engine()
    features, ids, _ = persons_gallery(2, 3, seed=1)
    e.close()
    e.close()  # twice is fine
    assert e.closed
    for call in (
        lambda: e.cluster(features, ids),
        lambda: e.compare(features[0], features[1]),
        lambda: e.recommend([], features[0]),
        lambda: e.cluster_feature(features),
        lambda: e.extract(yuv_frame(64, 48, 1), 64, 48, (8, 8, 32, 32)),
    ):
        with pytest.raises(fcengine.EngineError, match="closed"):
            call()


def test_refused_model_config():
    with pytest.raises(fcengine.EngineError, match="refused the configuration"):
        fcengine.Engine("no-such-model")
    # Cut at the NUL, the text was taken for "standin-v1".
    with pytest.raises(ValueError, match="NUL character at position 10"):
        fcengine.Engine("standin-v1\0x")


def test_type_stubs_name_what_the_module_has():
    import ast
    import pathlib

    stub = pathlib.Path(fcengine.__file__).with_name("fcengine.pyi")
    tree = ast.parse(stub.read_text())
    dunders = ("__len__", "__enter__", "__exit__")

    def public(names):
        return {n for n in names if not n.startswith("_") or n in dunders}

    top = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            top.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
        # Exception classes inherit their members; the others list them all.
        if isinstance(node, ast.ClassDef) and not issubclass(getattr(fcengine, node.name), BaseException):
            members = {
                item.name if isinstance(item, ast.FunctionDef) else item.target.id
                for item in node.body
                if isinstance(item, (ast.FunctionDef, ast.AnnAssign))
            }
            assert public(members) == public(dir(getattr(fcengine, node.name))), node.name
    assert top == public(dir(fcengine))
