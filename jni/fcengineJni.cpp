// JNI glue of org.fcengine.Engine. Java arrays are read in place through
// critical regions, which end before any other JNI call and, in a clustering
// request, as soon as the engine has copied the faces (before the first
// progress call); direct buffers are read through their address. Every C++
// exception becomes a Java one, and a progress listener's exception is
// thrown again from the call that made the request.

#include <jni.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "front/EngineFront.h"
#include "jni/jniSupport.h"

using fcfront::Cluster;
using fcfront::EngineFront;
using fcfront::ErrorKind;
using fcfront::FrontError;
using namespace fcjni;

namespace {

struct ClusterClass {
    explicit ClusterClass(JNIEnv* env) : cls(env->FindClass("org/fcengine/Cluster")) {
        check(env);
        id = env->GetFieldID(cls, "id", "I");
        members = env->GetFieldID(cls, "members", "[I");
        representativeId = env->GetFieldID(cls, "representativeId", "I");
        feature = env->GetFieldID(cls, "feature", "[F");
        // The constructor of result clusters, which skips the rules' check.
        init = env->GetMethodID(cls, "<init>", "(I[II[FZ)V");
        check(env);
    }
    jclass cls;
    jfieldID id, members, representativeId, feature;
    jmethodID init;
};

// A cluster of a Java Cluster's fields; feature may be null.
Cluster clusterOf(JNIEnv* env, jint id, jintArray members, jint representativeId,
                  jfloatArray feature) {
    Cluster c;
    c.id = id;
    c.representativeId = representativeId;
    const jsize m = env->GetArrayLength(members);
    c.members.resize(static_cast<std::size_t>(m));
    env->GetIntArrayRegion(members, 0, m, c.members.data());
    if (feature != nullptr) {
        const jsize f = env->GetArrayLength(feature);
        c.feature.resize(static_cast<std::size_t>(f));
        env->GetFloatArrayRegion(feature, 0, f, c.feature.data());
    }
    check(env);
    return c;
}

std::vector<Cluster> readClusters(JNIEnv* env, jobjectArray array, const char* name) {
    std::vector<Cluster> out;
    if (array == nullptr) return out;
    const ClusterClass k(env);
    const jsize n = env->GetArrayLength(array);
    for (jsize i = 0; i < n; ++i) {
        jobject item = env->GetObjectArrayElement(array, i);
        check(env);
        if (item == nullptr) {
            throw FrontError(ErrorKind::InvalidArgument,
                             std::string(name) + "[" + std::to_string(i) + "] is null");
        }
        auto members = static_cast<jintArray>(env->GetObjectField(item, k.members));
        auto feature = static_cast<jfloatArray>(env->GetObjectField(item, k.feature));
        out.push_back(clusterOf(env, env->GetIntField(item, k.id), members,
                                env->GetIntField(item, k.representativeId), feature));
        if (feature != nullptr) env->DeleteLocalRef(feature);
        env->DeleteLocalRef(members);
        env->DeleteLocalRef(item);
    }
    return out;
}

jobjectArray clusterArray(JNIEnv* env, const std::vector<Cluster>& clusters) {
    const ClusterClass k(env);
    jobjectArray out = env->NewObjectArray(static_cast<jsize>(clusters.size()), k.cls, nullptr);
    check(env);
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        const Cluster& c = clusters[i];
        jintArray members = env->NewIntArray(static_cast<jsize>(c.members.size()));
        check(env);
        env->SetIntArrayRegion(members, 0, static_cast<jsize>(c.members.size()), c.members.data());
        jfloatArray feature = c.feature.empty() ? nullptr : floatArray(env, c.feature);
        jobject item =
            env->NewObject(k.cls, k.init, c.id, members, c.representativeId, feature, JNI_TRUE);
        check(env);
        env->SetObjectArrayElement(out, static_cast<jsize>(i), item);
        env->DeleteLocalRef(item);
        env->DeleteLocalRef(members);
        if (feature != nullptr) env->DeleteLocalRef(feature);
    }
    return out;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_org_fcengine_Engine_nativeOpen(JNIEnv* env, jclass, jstring config) {
    return guarded(env, jlong{0},
                   [&] { return reinterpret_cast<jlong>(new EngineFront(utf8Of(env, config))); });
}

// Ends the handle's life. No other call may be using the handle at that moment or use it later,
// since front() would then point to a deleted object.
JNIEXPORT void JNICALL Java_org_fcengine_Engine_nativeClose(JNIEnv*, jclass, jlong handle) {
    delete &front(handle);
}

JNIEXPORT void JNICALL Java_org_fcengine_Engine_nativeSetMode(JNIEnv* env, jclass, jlong handle,
                                                              jint mode) {
    // guarded needs a value to return, so void methods run with a dummy 0.
    guarded(env, 0, [&] {
        // Only 1 selects Fast; every other number means Exact. nativeMode maps back the same way,
        // so a mode set as 7 is read as 0.
        front(handle).setMode(mode == 1 ? fcfront::Mode::Fast : fcfront::Mode::Exact);
        return 0;
    });
}

JNIEXPORT jint JNICALL Java_org_fcengine_Engine_nativeMode(JNIEnv* env, jclass, jlong handle) {
    return guarded(env, jint{0},
                   [&] { return jint{front(handle).mode() == fcfront::Mode::Fast ? 1 : 0}; });
}

JNIEXPORT void JNICALL Java_org_fcengine_Engine_nativeSetThreadCount(JNIEnv* env, jclass,
                                                                     jlong handle, jint n) {
    guarded(env, 0, [&] {
        front(handle).setThreadCount(n);
        return 0;
    });
}

JNIEXPORT jint JNICALL Java_org_fcengine_Engine_nativeThreadCount(JNIEnv* env, jclass,
                                                                  jlong handle) {
    return guarded(env, jint{1}, [&] { return jint{front(handle).threadCount()}; });
}

// nativeCluster blocks its caller until the request ends, so a cancel meant for a running request
// has to come from another thread or from within the progress listener.
JNIEXPORT jboolean JNICALL Java_org_fcengine_Engine_nativeCancel(JNIEnv* env, jclass,
                                                                 jlong handle) {
    return guarded(env, jboolean{JNI_FALSE}, [&] {
        return front(handle).cancel() ? jboolean{JNI_TRUE} : jboolean{JNI_FALSE};
    });
}

JNIEXPORT jobjectArray JNICALL Java_org_fcengine_Engine_nativeCluster(
    JNIEnv* env, jclass, jlong handle, jfloatArray features, jobject direct, jboolean swapped,
    jintArray ids, jobjectArray existing, jobject listener) {
    return guarded(env, jobjectArray{nullptr}, [&] {
        const std::vector<Cluster> known = readClusters(env, existing, "existing");
        const jsize n = env->GetArrayLength(ids);
        std::vector<int> faceIds(static_cast<std::size_t>(n));
        env->GetIntArrayRegion(ids, 0, n, faceIds.data());
        check(env);
        const std::size_t values = faceIds.size() * fcfront::kFeatureLength;
        // Made before a critical region starts: it calls into Java.
        std::optional<JavaListener> javaListener;
        // No Java code may run while a critical region holds the features:
        // the reports of the loading are then left out.
        bool inCritical = false;
        fcfront::Progress progress;
        if (listener != nullptr) {
            javaListener.emplace(env, listener);
            progress = [&](int stage, float fraction) {
                if (!inCritical) (*javaListener)(stage, fraction);
            };
        }
        std::vector<Cluster> result;
        if (direct != nullptr) {
            const unsigned char* address = directFloats(env, direct, values, "features");
            // A view of a ByteBuffer sliced at an odd offset is not aligned
            // for floats, which 32-bit ARM may not load from such an address.
            const auto* rows = reinterpret_cast<const float*>(address);
            const bool aligned = reinterpret_cast<std::uintptr_t>(address) % alignof(float) == 0;
            std::vector<float> copy;
            if (swapped || !aligned) {
                copy = copiedFloats(address, values, swapped);
                rows = copy.data();
            }
            result =
                front(handle).cluster(rows, faceIds.size(), faceIds.data(), known, {}, progress);
        } else {
            Critical rows(env, features, lengthOf(env, features));
            inCritical = true;
            result = front(handle).cluster(
                rows.data<float>(), faceIds.size(), faceIds.data(), known,
                [&] {
                    rows.release();
                    inCritical = false;
                },
                progress);
        }
        return clusterArray(env, result);
    });
}

JNIEXPORT void JNICALL Java_org_fcengine_Cluster_nativeCheck(JNIEnv* env, jclass, jint id,
                                                             jintArray members,
                                                             jint representativeId,
                                                             jfloatArray feature) {
    guarded(env, 0, [&] {
        const Cluster c = clusterOf(env, id, members, representativeId, feature);
        fcfront::checkCluster(c);
        return 0;
    });
}

JNIEXPORT jint JNICALL Java_org_fcengine_Engine_nativeRecommend(JNIEnv* env, jclass, jlong handle,
                                                                jobjectArray known,
                                                                jfloatArray feature) {
    return guarded(env, jint{-1}, [&] {
        const std::vector<Cluster> clusters = readClusters(env, known, "known");
        // Declared outside the inner block so that the answer outlives the critical region, which
        // ends with that block.
        int best = -1;
        {
            const Critical f(env, feature, lengthOf(env, feature));
            best = front(handle).recommend(clusters, f.data<float>());
        }
        return best;
    });
}

JNIEXPORT jint JNICALL Java_org_fcengine_Engine_nativeCompare(JNIEnv* env, jclass, jlong handle,
                                                              jfloatArray a, jfloatArray b) {
    return guarded(env, jint{-1}, [&] {
        int score = -1;
        {
            // Both lengths are taken before the first region opens. Calling lengthOf inside the
            // second constructor call would be a JNI call made while the first array is held.
            const jsize na = lengthOf(env, a), nb = lengthOf(env, b);
            const Critical fa(env, a, na);
            const Critical fb(env, b, nb);
            score = front(handle).compare(fa.data<float>(), fb.data<float>());
        }
        return score;
    });
}

JNIEXPORT jfloatArray JNICALL Java_org_fcengine_Engine_nativeClusterFeature(JNIEnv* env, jclass,
                                                                            jlong handle,
                                                                            jfloatArray features) {
    return guarded(env, jfloatArray{nullptr}, [&] {
        std::vector<float> v;
        {
            // The block ends the region before floatArray allocates the Java result.
            const Critical rows(env, features, lengthOf(env, features));
            // Whole rows only: the division drops a remainder, so two rows and a few extra floats
            // count as 2, and a null or empty array as 0.
            v = front(handle).clusterFeature(rows.data<float>(),
                                             rows.size() / fcfront::kFeatureLength);
        }
        return floatArray(env, v);
    });
}

JNIEXPORT jfloatArray JNICALL Java_org_fcengine_Engine_nativeExtract(JNIEnv* env, jclass,
                                                                     jlong handle, jbyteArray frame,
                                                                     jobject direct, jint width,
                                                                     jint height, jintArray rect) {
    return guarded(env, jfloatArray{nullptr}, [&] {
        jint r[4] = {0, 0, 0, 0};
        // A rect with fewer than four elements raises ArrayIndexOutOfBoundsException here, and
        // check stops before the zeros in r could be taken for a face.
        env->GetIntArrayRegion(rect, 0, 4, r);
        check(env);
        const itf_tov_faceroi face{r[0], r[1], r[2], r[3]};
        std::vector<float> v;
        if (direct != nullptr) {
            const auto* bytes =
                static_cast<const unsigned char*>(env->GetDirectBufferAddress(direct));
            const jlong size = env->GetDirectBufferCapacity(direct);
            // JNI answers -1 when it cannot tell the capacity. Testing for it before the cast
            // keeps -1 from turning into a huge std::size_t.
            if (bytes == nullptr || size < 0) {
                throw FrontError(ErrorKind::InvalidArgument, "frame is not a direct buffer");
            }
            v = front(handle).extract(bytes, static_cast<std::size_t>(size), width, height, face,
                                      nullptr);
        } else {
            // As in nativeCluster, the array is used only when no direct buffer is given; its
            // length goes along as the frame's size in bytes.
            const Critical pixels(env, frame, lengthOf(env, frame));
            v = front(handle).extract(pixels.data<unsigned char>(), pixels.size(), width, height,
                                      face, nullptr);
        }
        return floatArray(env, v);
    });
}

}  // extern "C"
