"""Synthetic features for the tests: persons as directions, images as noise."""

import numpy as np

DIM = 256


def persons_gallery(persons, per_person, seed, first_id=0, noise=0.5):
    """Features of several images per person: a person's fixed direction plus
    noise, so two images of one person have a cosine near 0.8 and two persons
    near 0. Returns (features, ids, person of each id)."""
    centres = np.random.default_rng(12345).standard_normal((persons, DIM))
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    rng = np.random.default_rng(seed)
    rows, person_of = [], {}
    for i in range(per_person):
        for p in range(persons):
            v = centres[p] + noise * rng.standard_normal(DIM) / np.sqrt(DIM)
            rows.append(v / np.linalg.norm(v))
            person_of[first_id + len(rows) - 1] = p
    features = np.asarray(rows, dtype=np.float32)
    return features, np.arange(first_id, first_id + len(rows)), person_of
