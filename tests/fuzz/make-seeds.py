#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into corpus/<target>/.

Each seed is a short program in the byte language that the harness decodes
(tests/fuzz/FuzzInput.h, ApiHarness.h, fuzzFaults.cpp, fuzzExtract.cpp,
fuzzNumeric.cpp, fuzzFront.cpp); the builders below spell it out call by call. Inputs that once failed are kept in
the same folders under their own names (crash-..., leak-..., timeout-...);
this script never touches them. Run it again after the byte language changes.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def small(value, lo, hi):
    """The byte that FuzzInput::smallOrExtreme(lo, hi) decodes as value."""
    b = value - lo
    assert 0 <= b < min(hi - lo + 1, 0xF0)
    return b


EXTREMES = [-(2**31), -(2**31) + 1, -(2**30), -65536, -257, -3, -2, -1,
            0, 1, 255, 256, 65536, 2**30, 2**31 - 2, 2**31 - 1]


def extreme(value):
    """The byte that smallOrExtreme decodes as one of its extreme values."""
    return 0xF0 + EXTREMES.index(value)


def i32(value):
    return list(struct.pack("<i", value))


def f32(value):
    return list(struct.pack("<f", value))


# ---- API sequences (fuzzApi.cpp) -------------------------------------------
INIT, INIT_BYTES, RELEASE, LOAD, RUN, REPORT, RECOMMEND, CLUSTER_FEATURE = 0, 1, 2, 3, 6, 7, 9, 10
COMPARE, DIM, RELEASE_UNFILLED, EXTRACT = 11, 12, 13, 14
NEW_FEATURE, KEPT_FEATURE, NO_FEATURE = 4, 1, 0


def prototype(p, noise, seed, scale=0):
    """makeFeature, kind 0: prototype p with noise (0..255) and a scale index."""
    return [0, p, noise, seed, scale]


def constant(edge):
    """makeFeature, kind 2: every value the FuzzInput::edgyFloat of this byte."""
    return [2, edge]


def face_id(value):
    """An id byte: smallOrExtreme(-3, 200)."""
    return small(value, -3, 200) if -3 <= value <= 200 else extreme(value)


def load(feature, fid):
    return [LOAD, NEW_FEATURE] + feature + [face_id(fid)]


def load_group(first_id, count, prototypes, noise):
    out = []
    for i in range(count):
        out += load(prototype(i % prototypes, noise, i), first_id + i)
    return out


def item(cluster_id, members, feature, representative, flags=0, member_claim=None,
         length_claim=None, long_list=False):
    """buildItem: id, flags, members, the claims that flags 1 and 8 ask for, the
    feature (absent with flag 4) and the representative id. Items of a long list
    (long_list) take ids up to 200 and up to 255 members."""
    top = 200 if long_list else 12
    assert len(members) <= (255 if long_list else 24)
    out = [small(cluster_id, -3, top) if -3 <= cluster_id <= top else extreme(cluster_id), flags,
           len(members)] + [face_id(m) for m in members]
    if flags & 1:
        out.append(small(member_claim, -2, len(members)))
    if not flags & 4:
        out += feature
    if flags & 8:
        out.append(small(length_claim, -2, 300))
    return out + [face_id(representative)]


LONG_LIST = 16


def built_list(items, how=1, count_claim=None):
    """buildList from bytes (how & 3 != 0); how & 4 claims a count, how & 8 nulls the items,
    how & 16 (LONG_LIST) allows up to 64 items."""
    assert len(items) <= (64 if how & LONG_LIST else 8)
    out = [how, len(items)] + sum(items, [])
    if how & 4:
        out.append(small(count_claim, -2, len(items)))
    return out


def api_seeds():
    request = (
        [INIT] + load_group(10, 36, 4, 30)
        + [RUN, 0]                          # existing clusters: null
        + [REPORT, 1]
        + [RECOMMEND, 1, 0, KEPT_FEATURE, 3] + i32(0)   # against the report just read
        + load_group(60, 24, 6, 40)
        + [RUN, 1, 0]                       # the last report handed back
        + [REPORT, 1]
        + [CLUSTER_FEATURE, small(5, -2, 12), 1] + [KEPT_FEATURE, 0, KEPT_FEATURE, 1,
                                                   KEPT_FEATURE, 2, KEPT_FEATURE, 5,
                                                   KEPT_FEATURE, 9]
        + [RUN, 0, REPORT, 1]               # clusters the cluster-feature faces 0 .. 4
        + [COMPARE, KEPT_FEATURE, 0, KEPT_FEATURE, 1, DIM]
        + [RELEASE])
    lists = (
        [INIT] + load_group(0, 20, 3, 20)
        + [RUN, 1] + built_list([
            item(0, [1, 2, 3], prototype(0, 10, 99), 1),
            item(-1, [7, 8], [], -1, flags=4),
            item(5, [], prototype(1, 10, 98), 4),
        ])
        + [REPORT, 1]
        + load_group(50, 4, 2, 20)
        + [RUN, 1] + built_list([item(-3, [1], prototype(2, 0, 1), 1)])  # an id below -1
        + load_group(30, 10, 2, 20)
        + [RUN, 1] + built_list([
            item(2**31 - 1, [4], prototype(1, 0, 3), 4),   # the largest id
            item(3, [5, 6], prototype(2, 5, 4), 5, flags=1 | 8, member_claim=-2,
                 length_claim=100),                      # negative count, short feature
        ])
        + [REPORT, 1]
        + load_group(40, 6, 2, 20)
        + [RUN, 1] + built_list([item(1, [2], prototype(0, 0, 2), 2),
                                 item(2, [3], prototype(3, 0, 3), 3)], how=1 | 4, count_claim=-2)
        + [RUN, 1] + built_list([item(1, [2], prototype(0, 0, 2), 2)], how=1 | 8)  # items null
        + [RECOMMEND, 1] + built_list([
            item(-1, [1], [], -1, flags=4),
            item(4, [2], prototype(0, 0, 5), 2),
            item(6, [3], [], 3, flags=4),                  # a known cluster without feature
        ]) + [NEW_FEATURE] + prototype(0, 0, 5) + i32(-7)
        + [RELEASE_UNFILLED, 2, RELEASE])
    refused = (
        [INIT_BYTES, 0]                     # null text
        + load(prototype(0, 0, 0), 1) + [RUN, 0, REPORT, 1, COMPARE, NEW_FEATURE] + prototype(0, 0, 1)
        + [NEW_FEATURE] + prototype(0, 0, 2)
        + [CLUSTER_FEATURE, small(2, -2, 12), 1, NEW_FEATURE] + prototype(0, 0, 3)
        + [NEW_FEATURE] + prototype(0, 0, 4)
        + [INIT] + load_group(0, 8, 2, 10)
        + [INIT_BYTES, 1, 9, ord("2")]      # "standin-v2": refused after a success
        + load(prototype(0, 0, 0), 1) + [RUN, 0, REPORT, 1]
        + [RECOMMEND, 1, 0, KEPT_FEATURE, 0] + i32(1)
        + [EXTRACT, 16, 16, 7, small(0, -4, 8), small(0, -4, 8), small(16, -2, 24), small(16, -2, 24)]
        + [INIT, INIT, RELEASE, RELEASE, DIM, REPORT, 1])
    special = (
        [INIT]
        + load(constant(0), 1) + load(constant(2), 2) + load(constant(8), 3)  # NaN, inf, zero
        + load(prototype(0, 0, 0, 6), 4) + load(prototype(0, 0, 1, 7), 5)    # squares beyond float
        + load(prototype(1, 0, 0, 5), 6) + load(prototype(1, 0, 1, 5), 7)    # denormals
        + load(prototype(2, 0, 0, 3), -(2**31)) + load(prototype(2, 1, 1), 2**31 - 1)
        + [LOAD, NEW_FEATURE, 3, 0, 0, 0, 0, 4] + f32(float("nan")) + f32(1e38) + f32(-1e38)
        + f32(0.0) + [face_id(10)]
        + [RUN, 0, REPORT, 1]
        + [CLUSTER_FEATURE, small(3, -2, 12), 1] + [NEW_FEATURE] + constant(8)
        + [NEW_FEATURE] + constant(8) + [NEW_FEATURE] + constant(8)
        + [RUN, 0, REPORT, 1]
        + [CLUSTER_FEATURE, extreme(2**31 - 1), 1])        # claims more than it holds: cut to 12
    # Long lists: dozens of existing clusters with hundreds of members, handed
    # in, merged with new faces, handed back and recommended from.
    def long_items(count, size, first_face, start_id=0, step=1):
        return [item(start_id + step * c, [(first_face + c * size + m) % 200 for m in range(size)],
                     prototype(c % 8, 25, c), (first_face + c * size) % 200, long_list=True)
                for c in range(count)]
    long_lists = (
        [INIT] + load_group(150, 40, 8, 30)
        + [RUN, 1] + built_list(long_items(40, 8, 0), how=1 | LONG_LIST)
        + [REPORT, 1]
        + [RECOMMEND, 1] + built_list(long_items(30, 4, 0, 2, 3), how=1 | LONG_LIST)
        + [NEW_FEATURE] + prototype(3, 10, 7) + i32(5)
        + load_group(120, 30, 6, 40)
        + [RUN, 1, 0]                                      # the long report handed back
        + [REPORT, 1]
        + load_group(100, 20, 4, 30)
        + [RUN, 1] + built_list(long_items(12, 30, 0, 1, 7) +
                                            [item(-1, list(range(180, 200)), [], -1, flags=4,
                                                  long_list=True)], how=1 | LONG_LIST)
        + [REPORT, 1, RELEASE])
    assert len(long_lists) <= 4096, len(long_lists)
    return {"request-merge-recommend": request, "cluster-lists": lists,
            "long-cluster-lists": long_lists,
            "refused-and-repeated-init": refused, "unusual-floats": special}


# ---- allocation failures (fuzzFaults.cpp) ------------------------------------
def fault_seeds(api):
    """The API sequences behind a plan: fail allocation number k of the engine's
    calls (two bytes, k - 1, little-endian), then, if persistent, every later one."""
    out = {}
    for name in ("request-merge-recommend", "cluster-lists", "long-cluster-lists"):
        for k, persistent in ((1, False), (3, False), (10, False), (10, True), (60, False),
                              (200, False), (200, True), (1000, False), (5000, False)):
            plan = list(struct.pack("<H", k - 1)) + [1 if persistent else 0]
            out["%s-fail-%d%s" % (name, k, "-on" if persistent else "")] = plan + api[name]
    return out


# ---- extraction (fuzzExtract.cpp) ------------------------------------------
def extract_seed(flags, width, height, frame_param, rect, tail):
    side = lambda v: small(v, -2, 64) if -2 <= v <= 64 else extreme(v)
    out = [flags, side(width), side(height), small(frame_param, -2, 3) if -2 <= frame_param <= 3
           else extreme(frame_param)]
    for v in rect:
        out += i32(v) if flags & 1 else [small(v, -8, 72)]
    return out + tail


def gradient(n):
    return [(7 * i) % 256 for i in range(n)]


def extract_seeds():
    near_face = [i * 8 % 128 for i in range(26)]
    return {
        "face-16x16": extract_seed(0, 16, 16, 1, [0, 0, 16, 16], gradient(384)),
        "landmarks-near-face": extract_seed(3 << 1, 32, 24, 2, [4, 4, 20, 16], near_face + gradient(1152)),
        "landmarks-raw": extract_seed(2 << 1, 20, 20, 1, [2, 2, 12, 12], f32(5.0) * 26 + gradient(600)),
        "landmarks-null": extract_seed(1 << 1, 8, 8, 1, [0, 0, 8, 8], gradient(96)),
        "odd-3x3": extract_seed(0, 3, 3, 1, [0, 0, 3, 3], gradient(17)),
        "one-pixel": extract_seed(0, 1, 1, 1, [0, 0, 1, 1], [255, 0, 255]),
        "one-row-5x1": extract_seed(0, 5, 1, 1, [-2, 0, 9, 1], gradient(11)),
        "rect-extremes": extract_seed(1, 16, 16, 1, [2**31 - 1, -(2**31), 2**31 - 1, 2**31 - 1],
                                      gradient(384)),
        "rect-negative": extract_seed(1, 16, 16, 1, [-(2**31), -5, -1, 2**31 - 1], gradient(384)),
        "width-min": extract_seed(0, -(2**31), 16, 1, [0, 0, 4, 4], [1, 2, 3]),
        "height-zero": extract_seed(0, 16, 0, 1, [0, 0, 4, 4], [1, 2, 3]),
        "frameparam-zero": extract_seed(0, 8, 8, 0, [0, 0, 8, 8], gradient(96)),
        "not-ready": extract_seed(0x80, 16, 16, 1, [0, 0, 16, 16], gradient(384)),
        "null-frame": extract_seed(0x40, 16, 16, 1, [0, 0, 16, 16], []),
        "flat-grey": extract_seed(0, 16, 16, 1, [0, 0, 16, 16], [128]),
    }


# ---- numeric (fuzzNumeric.cpp) ---------------------------------------------
EIGEN, LEADERS, MERGE, SPECTRAL, KMEANS = 0, 1, 2, 3, 4


def kernel_bytes(n, pattern):
    """Upper-triangle bytes of a kernel-like matrix (mode 0, value = byte / 255)."""
    return [pattern(i, j) for i in range(n) for j in range(i + 1, n)]


def blocks(size):
    return lambda i, j: 240 if i // size == j // size else 20


def numeric_seeds():
    return {
        "eigen-kernel-8": [EIGEN, small(8, -2, 16), 0, 0, 10] + kernel_bytes(8, blocks(3)),
        "eigen-raw-4": [EIGEN, small(4, -2, 16), 2, 0, 1] + sum((f32(v) for v in
                        [1e30, -3.0, 2.0, 1e-40, 7.0, float("inf"), 0.5, -1e38, 4.0, 2.0]), []),
        "eigen-order-negative": [EIGEN, extreme(-(2**31)), 0, 0, 1],
        "leaders-blocks-12": [LEADERS, 12, 0, 0, 178] + kernel_bytes(12, blocks(4)),
        "leaders-edgy": [LEADERS, 6, 1, 1, 0] + [i % 16 for i in range(21)],
        "merge-blocks-10": [MERGE, 9, 0, 4] + kernel_bytes(10, blocks(2)) + [2 + i // 2 for i in range(10)],
        "merge-with-unclustered": [MERGE, 8, 0, 3] + kernel_bytes(9, blocks(3)) + [0, 1, 2, 2, 3, 4, 1, 5, 5],
        "embedding-blocks-12": [SPECTRAL, 12, 2, 0] + kernel_bytes(12, blocks(4)) + [0] * 9,
        "embedding-edgy": [SPECTRAL, 5, 1, 1] + [i % 16 for i in range(15)] + [0, 1, 0],
        "kmeans-2d": [KMEANS, 10, 2, 1, 0] + [10 * (i // 5) + i % 3 for i in range(20)] + [i % 3 for i in range(10)],
        "kmeans-edgy": [KMEANS, 6, 2, 3, 1] + list(range(18)) + [0, 1, 2, 0, 1, 2],
    }


# ---- the tool's parsers (fuzzTool.cpp) ---------------------------------------
FEATURE_FILE, REPORT_JSON, LABELLED_FILE = 0, 1, 2


def tool_seeds():
    values = lambda k: ["%.4g" % ((i * 7 % 19 - 9) / (k + 8.0)) for i in range(256)]
    plain = "# two faces\n7 " + " ".join(values(1)) + "\n-3\t" + "\t".join(values(2)) + "  # b\n"
    csv = "\ufeff12," + ",".join(values(3)) + "\r\n13, " + ", ".join(values(4)) + "\r\n"
    feature = "[" + ", ".join(["0.0625", "-1e-07", "3.4028235e+38", "-0.0"] + ["0.5"] * 252) + "]"
    report = ('{"clusters": [\n  {"id": 0, "members": [4, 9], "representativeId": 9, "feature": '
              + feature + '},\n  {"id": 2, "members": [1], "representativeId": 1, "feature": '
              + feature + '},\n  {"id": -1, "members": [7, -2147483648]}\n]}\n')
    text = lambda kind, t: [kind] + list(t.encode("utf-8"))
    return {
        "features-plain": text(FEATURE_FILE, plain),
        "features-csv-bom-crlf": text(FEATURE_FILE, csv),
        "features-short-line": text(FEATURE_FILE, "5 0.5 0.25,,1\n"),
        "labelled": text(LABELLED_FILE, "7 alice " + " ".join(values(1)) + "\r\n8,bob,"
                         + ",".join(values(2)) + "\n"),
        "report": text(REPORT_JSON, report),
        "report-unclustered-only": text(REPORT_JSON, '{"clusters": [{"id": -1, "members": []}]}'),
        "report-representative-outside": text(REPORT_JSON, report.replace('"representativeId": 1',
                                                                          '"representativeId": 5')),
    }


# ---- the gallery file's reader (fuzzGallery.cpp) -----------------------------
def gallery_seeds():
    floats = lambda k: "[" + ",".join(str((i * k) % 3 - 1) for i in range(256)) + "]"
    gallery = ('{"format": "fc-gallery", "version": 1, "nextPerson": 3,\n"faces": [\n'
               '{"feature":' + floats(1) + ',"id":4,"pinned":0},\n'
               '{"feature":' + floats(2) + ',"id":-9,"rejected":[2],"tries":1}],\n"persons": [\n'
               '{"id":0,"label":"Ann","members":[4],"sum":' + floats(1) + '},\n'
               '{"id":2,"label":"Bo \\u00e9","members":[],"sum":' + floats(5) + '}],\n'
               '"apart": [[0, 2]],\n"aliases": [[1, 0]]}\n')
    text = lambda t: list(t.encode("utf-8"))
    return {
        "gallery": text(gallery),
        "gallery-empty": text('{"format": "fc-gallery", "version": 1, "nextPerson": 0, "faces": [], '
                              '"persons": [], "apart": [], "aliases": []}'),
        "gallery-last-id": text(gallery.replace('"nextPerson": 3', '"nextPerson": 2147483647')),
        "gallery-huge-id": text(gallery.replace('"id":4,', '"id":18446744073709551615,')),
        "gallery-label-newline": text(gallery.replace('"Ann"', '"A\\nn"')),
    }


# ---- fronts (fuzzFront.cpp) -------------------------------------------------
FAST, RECOMMEND, SECOND_KIND = 1, 2, 4


def front_face(person, noise, fid, edge=None):
    """One new face: [person] [noise] [edge] [id]; edge (column, float byte) puts an
    edgy float at that column."""
    return [person, noise] + ([0, edge[0], edge[1]] if edge else [255]) + [small(fid, 0, 20)]


def front_cluster(cid, members, representative=None, kind=4, person=0):
    """One cluster handed back: [id] [members] ... [representative] [feature kind]
    [person]; representative None takes the first member; kind 0 no feature, 1 of
    255 values, 2 of 257, 3 with an edgy value, 4 and up a person's feature."""
    out = [small(cid, -2, 6) if -2 <= cid <= 6 else extreme(cid), len(members)]
    out += [small(m, 0, 20) for m in members]
    if representative is None:
        out += [0]
    else:
        out += [200, small(representative, -1, 20)]
    out += [kind, person]
    if kind == 3:
        out += [17, 0]  # column 17: a NaN
    return out


def front_request(flags, faces, clusters, tail=()):
    out = [flags, len(faces)]
    for f in faces:
        out += f
    out += [len(clusters)]
    for c in clusters:
        out += c
    return out + list(tail)


def front_seeds():
    faces = [front_face(p % 3, 40, i) for p, i in ((0, 0), (1, 1), (2, 2), (0, 3), (1, 4), (2, 5))]
    earlier = [front_cluster(-1, [12], -1, kind=0), front_cluster(0, [8, 9], 9),
               front_cluster(1, [10], 10, person=1)]
    return {
        "new-faces": front_request(0, faces, []),
        "merge-fast-second-kind": front_request(FAST | SECOND_KIND, faces, earlier),
        "face-in-two-clusters": front_request(0, faces, [front_cluster(0, [8, 9]), front_cluster(1, [9])]),
        "new-face-already-clustered": front_request(0, faces, [front_cluster(0, [3])]),
        "representative-outside": front_request(0, faces, [front_cluster(0, [8], 9)]),
        "bad-features": front_request(0, [front_face(0, 0, 0, edge=(5, 0))],
                                      [front_cluster(0, [8], kind=1), front_cluster(2, [9], kind=3)]),
        "no-room": front_request(0, faces, [front_cluster(2**31 - 2, [8])]),
        "recommend": front_request(RECOMMEND, [], earlier, tail=[1, 30]),
    }


def main():
    for target, seeds in (("api", api_seeds()), ("faults", fault_seeds(api_seeds())),
                          ("tool", tool_seeds()), ("gallery", gallery_seeds()),
                          ("front", front_seeds()),
                          ("extract", extract_seeds()),
                          ("numeric", numeric_seeds())):
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, "seed-" + name), "wb") as f:
                f.write(bytes(data))


if __name__ == "__main__":
    main()
