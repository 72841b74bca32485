// JNI glue of org.fcengine.Gallery over the C++ gallery (gallery/FaceGallery.h).
// A native method here is one gallery call, made inside guarded; what the
// gallery refuses (a GalleryError) becomes the Java exception of the call's
// kind: bad input, the engine's refusal, or a file that cannot be used. A
// gallery request drives the engine through EngineFront::withEngine, so the
// Engine's listener and cancel() are heard inside it as in Engine.cluster.

#include <jni.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "front/EngineFront.h"
#include "gallery/FaceGallery.h"
#include "jni/jniSupport.h"

using fcfront::ErrorKind;
using fcfront::FrontError;
using fcgallery::FaceGallery;
using fcgallery::GalleryError;
using fcgallery::GalleryLock;
using fcgallery::NewFace;
using fcgallery::PersonView;
using fcgallery::RequestReport;
using namespace fcjni;

namespace {

// What a Gallery handle stands for: the gallery, and for one bound to a
// file, the file's path and its writer's lock, held until close.
struct GalleryHandle {
    std::string path;  // empty: no file
    std::optional<GalleryLock> lock;
    FaceGallery gallery;
};

GalleryHandle& handleOf(jlong handle) { return *reinterpret_cast<GalleryHandle*>(handle); }

// What a refusal of the gallery means for the caller.
enum class Refusal {
    Input,   // the call's arguments: IllegalArgumentException
    Engine,  // the engine's request: EngineException
};

// Runs body, a call of the gallery, with its GalleryError thrown on as the
// FrontError of the call's kind.
template <typename F>
auto refusedAs(Refusal kind, F&& body) {
    try {
        return body();
    } catch (const GalleryError& e) {
        throw FrontError(kind == Refusal::Input ? ErrorKind::InvalidArgument : ErrorKind::Refused,
                         e.what());
    }
}

// Throws org.fcengine.GalleryFileException(path, message).
[[noreturn]] void throwFileError(JNIEnv* env, const std::string& path, const std::string& message) {
    jclass cls = env->FindClass("org/fcengine/GalleryFileException");
    check(env);
    jmethodID init = env->GetMethodID(cls, "<init>", "(Ljava/lang/String;Ljava/lang/String;)V");
    check(env);
    jstring name = javaString(env, path);
    jstring text = javaString(env, message);
    auto error = static_cast<jthrowable>(env->NewObject(cls, init, name, text));
    check(env);
    env->Throw(error);
    throw JavaThrown{};
}

// Runs body, a file operation of the gallery on path, with its GalleryError
// (whose message names the file) thrown as a GalleryFileException.
template <typename F>
auto onFile(JNIEnv* env, const std::string& path, F&& body) {
    try {
        return body();
    } catch (const GalleryError& e) {
        throwFileError(env, path, e.what());
    }
}

// The lock of path, waiting up to waitMillis for another writer.
GalleryLock lockOf(JNIEnv* env, const std::string& path, jlong waitMillis) {
    return onFile(env, path, [&] {
        return GalleryLock(path, std::chrono::milliseconds(std::max<jlong>(waitMillis, 0)));
    });
}

// A Java exception taken from the Gallery's step callback, owned until it is
// thrown again: the engine's front turns any failure of a cancelled request
// into its own Cancelled error, which must not lose (or leak) the listener's.
class PendingFailure {
public:
    explicit PendingFailure(JNIEnv* env) : m_env(env) {}
    ~PendingFailure() {
        if (m_failure != nullptr) m_env->DeleteGlobalRef(m_failure);
    }
    PendingFailure(const PendingFailure&) = delete;
    PendingFailure& operator=(const PendingFailure&) = delete;

    void hold(jthrowable failure) { m_failure = failure; }
    /// Throws the held exception as JavaFailure, when there is one.
    void rethrow() {
        if (m_failure == nullptr) return;
        jthrowable failure = std::exchange(m_failure, nullptr);
        throw JavaFailure{failure};
    }

private:
    JNIEnv* m_env;
    jthrowable m_failure = nullptr;
};

// Stops the gallery's work once PendingFailure holds the listener's exception.
struct StoppedByListener {};

// The gallery's progress: Gallery.step(step, done, total) on the gallery
// object, on the caller's thread, which returns false once the Gallery's
// cancel() was called.
class StepListener {
public:
    StepListener(JNIEnv* env, jobject self, PendingFailure& pending)
        : m_env(env), m_self(self), m_pending(pending) {
        jclass cls = env->GetObjectClass(self);
        check(env);
        m_step = env->GetMethodID(cls, "step", "(Ljava/lang/String;JJ)Z");
        check(env);
    }

    void operator()(const char* step, std::size_t done, std::size_t total) const {
        jstring name = m_env->NewStringUTF(step);
        check(m_env);
        const jboolean goOn = m_env->CallBooleanMethod(
            m_self, m_step, name, static_cast<jlong>(done), static_cast<jlong>(total));
        m_env->DeleteLocalRef(name);
        try {
            takeFailure(m_env);
        } catch (const JavaFailure& f) {
            m_pending.hold(f.exception);
            throw StoppedByListener{};
        }
        if (!goOn)
            throw FrontError(ErrorKind::Cancelled, "the request was cancelled; nothing changed");
    }

private:
    JNIEnv* m_env;
    jobject m_self;
    PendingFailure& m_pending;
    jmethodID m_step = nullptr;
};

// Runs request(gallery, engine, steps) on the engine behind engineHandle,
// the Engine's listener (may be null) following the engine's part of it.
template <typename Request>
RequestReport galleryRequest(JNIEnv* env, jobject self, jlong engineHandle, jobject listener,
                             Request&& request) {
    std::optional<JavaListener> javaListener;
    fcfront::Progress inside;
    if (listener != nullptr) {
        javaListener.emplace(env, listener);
        inside = [&](int stage, float fraction) { (*javaListener)(stage, fraction); };
    }
    PendingFailure pending(env);
    const StepListener steps(env, self, pending);
    try {
        return front(engineHandle)
            .withEngine(
                [&](FaceRecognition& engine) {
                    return refusedAs(Refusal::Engine,
                                     [&] { return request(engine, fcgallery::Progress(steps)); });
                },
                inside);
    } catch (...) {
        pending.rethrow();
        throw;
    }
}

// The class of the persons handed out and its constructor.
struct PersonClass {
    explicit PersonClass(JNIEnv* env) : cls(env->FindClass("org/fcengine/Person")) {
        check(env);
        init = env->GetMethodID(cls, "<init>", "(ILjava/lang/String;[I[F)V");
        check(env);
    }
    jclass cls;
    jmethodID init;
};

// A Person; its parts' local references are dropped, so that a list of
// thousands stays within the local references a native method may hold.
jobject personObject(JNIEnv* env, const PersonClass& k, const PersonView& p) {
    jstring label = javaString(env, p.label);
    jintArray faces = intArray(env, p.faces);
    jfloatArray feature = floatArray(env, p.feature);
    jobject out = env->NewObject(k.cls, k.init, p.id, label, faces, feature);
    check(env);
    env->DeleteLocalRef(feature);
    env->DeleteLocalRef(faces);
    env->DeleteLocalRef(label);
    return out;
}

jobject reportObject(JNIEnv* env, const RequestReport& r) {
    jclass cls = env->FindClass("org/fcengine/GalleryReport");
    check(env);
    jmethodID init = env->GetMethodID(cls, "<init>", "(IIIIIIJJD[I[I)V");
    check(env);
    std::vector<int> fusions, conflicts;
    for (const auto& f : r.fusions) fusions.insert(fusions.end(), {f.absorbed, f.survivor});
    for (const auto& c : r.conflicts) conflicts.insert(conflicts.end(), {c.first, c.second});
    jobject out = env->NewObject(cls, init, r.faces, r.reloaded, r.handedBack, r.newPersons,
                                 r.movedFaces, r.unclustered, static_cast<jlong>(r.matchingPairs),
                                 static_cast<jlong>(r.estimatedBytes), r.seconds,
                                 intArray(env, fusions), intArray(env, conflicts));
    check(env);
    return out;
}

// The faces of a batch: ids.length rows of 256 floats from features or, when
// it is null, from the direct buffer (its bytes swapped when swapped), held
// to the rules of a request's new faces (the Engine's: finite values, each id
// once) and new to gallery.
std::vector<NewFace> batchOf(JNIEnv* env, const FaceGallery& gallery, jfloatArray features,
                             jobject direct, jboolean swapped, jintArray ids) {
    const std::vector<int> faceIds = intsOf(env, ids);
    const std::size_t values = faceIds.size() * fcfront::kFeatureLength;
    std::vector<float> rows(values);
    if (direct != nullptr) {
        rows = copiedFloats(directFloats(env, direct, values, "features"), values, swapped);
    } else if (values > 0) {
        env->GetFloatArrayRegion(features, 0, static_cast<jsize>(values), rows.data());
        check(env);
    }
    if (const auto v = fcfront::checkRequest(rows.data(), faceIds.size(), faceIds.data(), {})) {
        throw FrontError(ErrorKind::InvalidArgument, v->message, v->rule);
    }
    // One walk of the gallery's ids, not a lookup that throws for each new face.
    std::vector<int> known;
    for (const auto& [face, person] : gallery.faceAssignments()) known.push_back(face);
    std::vector<NewFace> out(faceIds.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (std::binary_search(known.begin(), known.end(), faceIds[i])) {
            throw FrontError(ErrorKind::InvalidArgument, "ids[" + std::to_string(i) + "]: face " +
                                                             std::to_string(faceIds[i]) +
                                                             " is already in the gallery");
        }
        out[i].id = faceIds[i];
        const auto row = rows.begin() + static_cast<std::ptrdiff_t>(i * fcfront::kFeatureLength);
        out[i].feature.assign(row, row + fcfront::kFeatureLength);
    }
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_org_fcengine_Gallery_nativeCreate(JNIEnv* env, jclass, jstring path,
                                                               jlong waitMillis) {
    return guarded(env, jlong{0}, [&] {
        auto h = std::make_unique<GalleryHandle>();
        h->path = utf8Of(env, path);
        h->lock.emplace(lockOf(env, h->path, waitMillis));
        // Under the lock, so that no other writer makes it meanwhile.
        if (exists(h->path))
            throwFileError(env, h->path, h->path + ": already exists; open it instead");
        return reinterpret_cast<jlong>(h.release());
    });
}

JNIEXPORT jlong JNICALL Java_org_fcengine_Gallery_nativeOpen(JNIEnv* env, jclass, jstring path,
                                                             jlong waitMillis) {
    return guarded(env, jlong{0}, [&] {
        auto h = std::make_unique<GalleryHandle>();
        h->path = utf8Of(env, path);
        h->lock.emplace(lockOf(env, h->path, waitMillis));
        h->gallery = onFile(env, h->path, [&] { return FaceGallery::load(h->path); });
        return reinterpret_cast<jlong>(h.release());
    });
}

JNIEXPORT jlong JNICALL Java_org_fcengine_Gallery_nativeFromJson(JNIEnv* env, jclass,
                                                                 jstring text) {
    return guarded(env, jlong{0}, [&] {
        auto h = std::make_unique<GalleryHandle>();
        h->gallery = refusedAs(Refusal::Input,
                               [&] { return FaceGallery::fromJson(utf8Of(env, text), "json"); });
        return reinterpret_cast<jlong>(h.release());
    });
}

JNIEXPORT void JNICALL Java_org_fcengine_Gallery_nativeClose(JNIEnv*, jclass, jlong handle) {
    delete &handleOf(handle);
}

JNIEXPORT void JNICALL Java_org_fcengine_Gallery_nativeSave(JNIEnv* env, jclass, jlong handle) {
    guarded(env, 0, [&] {
        GalleryHandle& h = handleOf(handle);
        onFile(env, h.path, [&] {
            h.gallery.save(h.path);
            return 0;
        });
        return 0;
    });
}

JNIEXPORT jobject JNICALL Java_org_fcengine_Gallery_nativeAddBatch(
    JNIEnv* env, jobject self, jlong handle, jlong engine, jfloatArray features, jobject direct,
    jboolean swapped, jintArray ids, jobject listener) {
    return guarded(env, jobject{nullptr}, [&] {
        FaceGallery& gallery = handleOf(handle).gallery;
        const std::vector<NewFace> faces = batchOf(env, gallery, features, direct, swapped, ids);
        const RequestReport r = galleryRequest(
            env, self, engine, listener, [&](FaceRecognition& e, const fcgallery::Progress& p) {
                return gallery.addBatch(e, faces, p);
            });
        return reportObject(env, r);
    });
}

JNIEXPORT jobject JNICALL Java_org_fcengine_Gallery_nativeConsolidate(JNIEnv* env, jobject self,
                                                                      jlong handle, jlong engine,
                                                                      jlong memoryLimit,
                                                                      jobject listener) {
    return guarded(env, jobject{nullptr}, [&] {
        FaceGallery& gallery = handleOf(handle).gallery;
        const RequestReport r = galleryRequest(
            env, self, engine, listener, [&](FaceRecognition& e, const fcgallery::Progress& p) {
                return gallery.consolidate(e, p, static_cast<std::size_t>(memoryLimit));
            });
        return reportObject(env, r);
    });
}

JNIEXPORT jobjectArray JNICALL Java_org_fcengine_Gallery_nativePersons(JNIEnv* env, jclass,
                                                                       jlong handle) {
    return guarded(env, jobjectArray{nullptr}, [&] {
        const std::vector<PersonView> persons = handleOf(handle).gallery.persons();
        const PersonClass k(env);
        jobjectArray out = env->NewObjectArray(static_cast<jsize>(persons.size()), k.cls, nullptr);
        check(env);
        for (std::size_t i = 0; i < persons.size(); ++i) {
            jobject p = personObject(env, k, persons[i]);
            env->SetObjectArrayElement(out, static_cast<jsize>(i), p);
            env->DeleteLocalRef(p);
        }
        return out;
    });
}

JNIEXPORT jobject JNICALL Java_org_fcengine_Gallery_nativePerson(JNIEnv* env, jclass, jlong handle,
                                                                 jint id) {
    return guarded(env, jobject{nullptr}, [&] {
        const PersonView p =
            refusedAs(Refusal::Input, [&] { return handleOf(handle).gallery.person(id); });
        return personObject(env, PersonClass(env), p);
    });
}

JNIEXPORT jintArray JNICALL Java_org_fcengine_Gallery_nativeUnclustered(JNIEnv* env, jclass,
                                                                        jlong handle) {
    return guarded(env, jintArray{nullptr},
                   [&] { return intArray(env, handleOf(handle).gallery.unclustered()); });
}

JNIEXPORT jintArray JNICALL Java_org_fcengine_Gallery_nativeAssignments(JNIEnv* env, jclass,
                                                                        jlong handle) {
    return guarded(env, jintArray{nullptr}, [&] {
        std::vector<int> pairs;
        for (const auto& [face, person] : handleOf(handle).gallery.faceAssignments()) {
            pairs.insert(pairs.end(), {face, person});
        }
        return intArray(env, pairs);
    });
}

JNIEXPORT jint JNICALL Java_org_fcengine_Gallery_nativeFaceCount(JNIEnv* env, jclass,
                                                                 jlong handle) {
    return guarded(env, jint{0},
                   [&] { return static_cast<jint>(handleOf(handle).gallery.faceCount()); });
}

JNIEXPORT jfloatArray JNICALL Java_org_fcengine_Gallery_nativeFeature(JNIEnv* env, jclass,
                                                                      jlong handle, jint face) {
    return guarded(env, jfloatArray{nullptr}, [&] {
        const std::vector<float> f =
            refusedAs(Refusal::Input, [&] { return handleOf(handle).gallery.feature(face); });
        return floatArray(env, f);
    });
}

JNIEXPORT jint JNICALL Java_org_fcengine_Gallery_nativeResolve(JNIEnv* env, jclass, jlong handle,
                                                               jint person) {
    return guarded(env, jint{-1}, [&] {
        return refusedAs(Refusal::Input, [&] { return handleOf(handle).gallery.resolve(person); });
    });
}

JNIEXPORT jint JNICALL Java_org_fcengine_Gallery_nativeRename(JNIEnv* env, jclass, jlong handle,
                                                              jint person, jstring label) {
    return guarded(env, jint{-1}, [&] {
        const std::string text = utf8Of(env, label);
        return refusedAs(Refusal::Input,
                         [&] { return handleOf(handle).gallery.rename(person, text); });
    });
}

JNIEXPORT jint JNICALL Java_org_fcengine_Gallery_nativeMoveFace(JNIEnv* env, jclass, jlong handle,
                                                                jint face, jint to) {
    return guarded(env, jint{-1}, [&] {
        return refusedAs(Refusal::Input,
                         [&] { return handleOf(handle).gallery.moveFace(face, to); });
    });
}

JNIEXPORT jint JNICALL Java_org_fcengine_Gallery_nativeMerge(JNIEnv* env, jclass, jlong handle,
                                                             jint into, jint from) {
    return guarded(env, jint{-1}, [&] {
        return refusedAs(Refusal::Input,
                         [&] { return handleOf(handle).gallery.merge(into, from); });
    });
}

JNIEXPORT jstring JNICALL Java_org_fcengine_Gallery_nativeToJson(JNIEnv* env, jclass,
                                                                 jlong handle) {
    return guarded(env, jstring{nullptr},
                   [&] { return javaString(env, handleOf(handle).gallery.toJson()); });
}

}  // extern "C"
