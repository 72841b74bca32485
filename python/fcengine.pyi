"""Face clustering engine: groups 256-float face features into persons."""

from typing import Callable, Iterable, Literal, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

FEATURE_LENGTH: int
DEFAULT_MODEL_CONFIG: str
MODE_EXACT: str  # "exact"
MODE_FAST: str  # "fast"
MAX_THREADS: int
MIN_FACE: int

Mode = Literal["exact", "fast"]
# stage ("loading", "kernel", "leader_grouping", "spectral", "split_merge",
# "pruning", "existing_merge"), fraction of the request done (never decreasing,
# 0.0 while loading, ends at 1.0)
EngineProgress = Callable[[str, float], object]
# step ("scan", "load", "cluster", "map"), done, total
GalleryProgress = Callable[[str, int, int], object]

class EngineError(RuntimeError):
    """The engine or the model library refused the call, or the engine is closed."""

class CancelledError(EngineError):
    """Engine.cancel() stopped the request; nothing changed."""

class Cluster:
    """A cluster; id -1 holds the faces in no cluster. Immutable.

    Built by the engine's rules of one cluster (ValueError otherwise): id >= -1;
    -1 without feature and representative; id >= 0 with members, a
    representative among them and a float32 feature of 256 finite values."""

    def __init__(
        self,
        id: int,
        members: Sequence[int],
        representative_id: int = -1,
        feature: Optional[npt.NDArray[np.float32]] = None,
    ) -> None: ...
    @property
    def id(self) -> int: ...
    @property
    def representative_id(self) -> int: ...
    @property
    def members(self) -> Tuple[int, ...]: ...
    @property
    def feature(self) -> Optional[npt.NDArray[np.float32]]:
        """Read-only float32 array of shape (256,), or None for id -1."""

class Engine:
    """One engine with its model; calls run one at a time without the GIL."""

    def __init__(
        self, model_config: str = "standin-v1", *, mode: Mode = "exact", threads: int = 1
    ) -> None: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> "Engine": ...
    def __exit__(self, *args: object) -> None: ...
    @property
    def mode(self) -> Mode:
        """'exact' (the default, bit for bit) or 'fast' (different, equally good clusters)."""
    @mode.setter
    def mode(self, value: Mode) -> None: ...
    @property
    def threads(self) -> int:
        """Threads a request uses, 1 to MAX_THREADS; results do not depend on it."""
    @threads.setter
    def threads(self, value: int) -> None: ...
    def cancel(self) -> bool:
        """Stops the running request (it raises CancelledError); whether one was running."""
    def cluster(
        self,
        features: npt.NDArray[np.float32],
        ids: Sequence[int] | npt.NDArray[np.integer],
        existing: Optional[Iterable[Cluster]] = None,
        progress: Optional[EngineProgress] = None,
    ) -> list[Cluster]:
        """Clusters features (N, 256) with unique ids; -1 first, then ascending ids.

        existing: unique ids, each face in one cluster, no new face among them
        (ValueError). MemoryError up front when the engine's estimate says the
        request does not fit. progress(stage, fraction) runs on this thread, also
        while the faces load; what it raises stops the request and is raised
        here, as is KeyboardInterrupt on the main thread."""
    def recommend(self, clusters: Iterable[Cluster], feature: npt.NDArray[np.float32]) -> int:
        """The id of the best-fitting cluster, or -1 when none reaches 921."""
    def compare(self, a: npt.NDArray[np.float32], b: npt.NDArray[np.float32]) -> int:
        """Similarity score 0..1023."""
    def cluster_feature(self, features: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
        """The representative (256,) of features (N, 256)."""
    def extract(
        self,
        frame: bytes | bytearray | memoryview | npt.NDArray[np.uint8],
        width: int,
        height: int,
        rect: Tuple[int, int, int, int],
        landmarks: Optional[npt.NDArray[np.float32]] = None,
    ) -> npt.NDArray[np.float32]:
        """The feature (256,) of the face rect (x, y, w, h) of a planar YUV 4:2:0 frame."""

def read_photos(
    paths: Sequence[str],
    model_config: str,
    *,
    threads: int = 1,
    min_face: int = ...,
    progress: Optional[Callable[[str, int, int], None]] = None,
) -> dict:
    """Faces of photo files and folders: 'features' float32 (N, 256), 'boxes'
    int32 (N, 4) x, y, w, h, 'scores' float64 (N,), 'paths' (N str), 'skipped'
    [(path, message)], 'without_face' [path], 'photos' (count)."""

class GalleryError(RuntimeError):
    """A gallery operation cannot be done; the gallery is unchanged."""

class Person:
    """A person of a gallery. Immutable."""

    @property
    def id(self) -> int: ...
    @property
    def label(self) -> str: ...
    @property
    def faces(self) -> Tuple[int, ...]: ...
    @property
    def feature(self) -> npt.NDArray[np.float32]:
        """Normalised mean of the faces' features, read-only, shape (256,)."""

class GalleryReport:
    """What one gallery request did."""

    faces: int
    reloaded: int
    handed_back: int
    new_persons: int
    moved_faces: int
    placed: int
    unclustered: int
    matching_pairs: int
    estimated_bytes: int
    seconds: float
    @property
    def fusions(self) -> list[Tuple[int, int]]: ...
    @property
    def conflicts(self) -> list[Tuple[int, int]]: ...

class Identification:
    """The likeliest persons of one face. Immutable."""

    person: int
    threshold: int
    @property
    def best(self) -> list[Tuple[int, int]]:
        """(person, score 0..1023) of the k best persons, best first."""

class Gallery:
    """Persons with stable ids that grow batch by batch, with labels and decisions."""

    NO_PERSON: int
    NEW_PERSON: int
    def __init__(self) -> None: ...
    def add_batch(
        self,
        engine: Engine,
        features: npt.NDArray[np.float32],
        ids: Sequence[int] | npt.NDArray[np.integer],
        progress: Optional[GalleryProgress] = None,
    ) -> GalleryReport:
        """progress(step, done, total): what it raises stops the work, gallery unchanged."""
    def add_photos(
        self,
        engine: Engine,
        paths: Sequence[str],
        *,
        threads: int = 1,
        min_face: int = ...,
        progress: Optional[GalleryProgress] = None,
    ) -> dict:
        """read_photos' dict with 'already' and 'report' (None: no new face)."""
    def source(self, face: int) -> Optional[Tuple[str, Tuple[int, int, int, int]]]: ...
    def sheet(self, path: str, person: int = ...) -> Tuple[int, list[str]]:
        """Writes a PNG of the persons' faces; (faces drawn, unreadable photos)."""
    def consolidate(
        self, engine: Engine, memory_limit: int = 0, progress: Optional[GalleryProgress] = None
    ) -> GalleryReport: ...
    def identify(
        self, engine: Engine, features: npt.NDArray[np.float32], k: int = 3
    ) -> list[Identification]: ...
    def identify_threshold(self, engine: Engine) -> int: ...
    def persons(self) -> list[Person]: ...
    def person(self, id: int) -> Person: ...
    def unclustered(self) -> list[int]: ...
    def assignments(self) -> list[Tuple[int, int]]: ...
    def __len__(self) -> int: ...
    def rename(self, person: int, label: str) -> int: ...
    def move_face(self, face: int, to: int) -> int: ...
    def merge(self, into: int, from_: int) -> int: ...
    def to_json(self) -> str: ...
    @staticmethod
    def from_json(text: str, name: str = "<string>") -> "Gallery": ...
    def save(self, path: str) -> None: ...
    @staticmethod
    def load(path: str) -> "Gallery": ...
