// JNI glue of org.fcengine.Engine. Java arrays are read in place through
// critical regions, which end before any other JNI call and, in a clustering
// request, as soon as the engine has copied the faces (before the first
// progress call); direct buffers are read through their address. Every C++
// exception becomes a Java one, and a progress listener's exception is
// thrown again from the call that made the request.

#include <jni.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "front/EngineFront.h"

using fcfront::Cluster;
using fcfront::EngineFront;
using fcfront::ErrorKind;
using fcfront::FrontError;

namespace {

// A Java exception is pending: return to Java at once.
struct JavaThrown {};

// A Java exception taken out of a progress call (a global reference, the
// exception cleared), to be thrown again on the request's thread.
struct JavaFailure {
    jthrowable exception;
};

void throwJava(JNIEnv* env, const char* type, const char* message) {
    jclass cls = env->FindClass(type);
    if (cls != nullptr) env->ThrowNew(cls, message);
}

// A broken rule of the input, with the rule's name.
void throwRuleViolation(JNIEnv* env, fcfront::Rule rule, const char* message) {
    jclass cls = env->FindClass("org/fcengine/RuleViolationException");
    if (cls == nullptr) return;
    jmethodID init = env->GetMethodID(cls, "<init>", "(Ljava/lang/String;Ljava/lang/String;)V");
    jstring name = init == nullptr ? nullptr : env->NewStringUTF(fcfront::ruleName(rule));
    jstring text = name == nullptr ? nullptr : env->NewStringUTF(message);
    if (text == nullptr) return;  // an OutOfMemoryError is pending
    auto error = static_cast<jthrowable>(env->NewObject(cls, init, name, text));
    if (error != nullptr) env->Throw(error);
}

// Runs body and turns its C++ exceptions into Java ones; fallback is what
// the native method returns when one is thrown (Java ignores it).
template <typename R, typename F>
R guarded(JNIEnv* env, R fallback, F&& body) {
    try {
        return body();
    } catch (const JavaThrown&) {
    } catch (const JavaFailure& f) {
        env->Throw(f.exception);
        env->DeleteGlobalRef(f.exception);
    } catch (const FrontError& e) {
        switch (e.kind()) {
            case ErrorKind::InvalidArgument:
                if (e.rule()) {
                    throwRuleViolation(env, *e.rule(), e.what());
                } else {
                    throwJava(env, "java/lang/IllegalArgumentException", e.what());
                }
                break;
            case ErrorKind::Closed:
                throwJava(env, "java/lang/IllegalStateException", e.what());
                break;
            case ErrorKind::Refused:
            case ErrorKind::OutOfMemory:
                throwJava(env, "org/fcengine/EngineException", e.what());
                break;
            case ErrorKind::Cancelled:
                throwJava(env, "org/fcengine/CancelledException", e.what());
                break;
        }
    } catch (const std::bad_alloc&) {
        throwJava(env, "java/lang/OutOfMemoryError", "the engine ran out of memory");
    } catch (const std::exception& e) {
        throwJava(env, "org/fcengine/EngineException", e.what());
    }
    return fallback;
}

void check(JNIEnv* env) {
    if (env->ExceptionCheck()) throw JavaThrown{};
}

EngineFront& front(jlong handle) { return *reinterpret_cast<EngineFront*>(handle); }

// A primitive array's elements in place, until release() or the end of scope.
// No JNI call may run while it is held, not even GetArrayLength, so the
// length is taken before; several may be held at once.
class Critical {
public:
    Critical(JNIEnv* env, jarray array, jsize length)
        : m_env(env), m_array(array), m_size(static_cast<std::size_t>(length)) {
        if (array == nullptr) return;
        m_data = env->GetPrimitiveArrayCritical(array, nullptr);
        if (m_data == nullptr) throw JavaThrown{};  // OutOfMemoryError is pending
    }
    ~Critical() { release(); }
    Critical(const Critical&) = delete;
    Critical& operator=(const Critical&) = delete;

    void release() {
        // JNI_ABORT: nothing was written, nothing to copy back.
        if (m_data != nullptr) m_env->ReleasePrimitiveArrayCritical(m_array, m_data, JNI_ABORT);
        m_data = nullptr;
    }
    template <typename T>
    const T* data() const {
        return static_cast<const T*>(m_data);
    }
    std::size_t size() const { return m_size; }

private:
    JNIEnv* m_env;
    jarray m_array;
    void* m_data = nullptr;
    std::size_t m_size;
};

jsize lengthOf(JNIEnv* env, jarray array) {
    return array == nullptr ? 0 : env->GetArrayLength(array);
}

// A Java string as UTF-8. JNI's own UTF form writes a NUL as two bytes and
// characters beyond U+FFFF as two surrogates of three bytes each; the model
// library reads plain UTF-8, and the front must see a NUL to refuse it. A
// lone surrogate becomes U+FFFD.
std::string utf8Of(JNIEnv* env, jstring text) {
    const jsize n = env->GetStringLength(text);
    std::vector<jchar> units(static_cast<std::size_t>(n));
    env->GetStringRegion(text, 0, n, units.data());
    check(env);
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        const bool high = c >= 0xD800 && c <= 0xDBFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// count floats at bytes, which need not be aligned for floats, copied into
// aligned storage; swapped: stored with their bytes in the other order.
std::vector<float> copiedFloats(const unsigned char* bytes, std::size_t count, bool swapped) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, bytes + i * sizeof bits, sizeof bits);
        if (swapped) bits = __builtin_bswap32(bits);
        std::memcpy(&out[i], &bits, sizeof bits);
    }
    return out;
}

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

jfloatArray floatArray(JNIEnv* env, const std::vector<float>& values) {
    jfloatArray out = env->NewFloatArray(static_cast<jsize>(values.size()));
    check(env);
    env->SetFloatArrayRegion(out, 0, static_cast<jsize>(values.size()), values.data());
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

// A global reference for as long as a request runs: a progress call made
// on another thread could not use the caller's local references.
class GlobalRef {
public:
    GlobalRef(JNIEnv* env, jobject object) : m_env(env), m_ref(env->NewGlobalRef(object)) {
        if (m_ref == nullptr) throw JavaThrown{};  // OutOfMemoryError is pending
    }
    ~GlobalRef() { m_env->DeleteGlobalRef(m_ref); }
    GlobalRef(const GlobalRef&) = delete;
    GlobalRef& operator=(const GlobalRef&) = delete;
    jobject get() const { return m_ref; }

private:
    JNIEnv* m_env;
    jobject m_ref;
};

// The JNIEnv of the calling thread. The engine reports progress on the
// thread of the request, which is the Java caller's and so attached; a
// thread that is not gets attached for the call and detached after it.
class AttachedThread {
public:
    explicit AttachedThread(JavaVM* vm) : m_vm(vm) {
        void* env = nullptr;
        if (vm->GetEnv(&env, JNI_VERSION_1_6) == JNI_EDETACHED) {
            if (vm->AttachCurrentThread(&env, nullptr) != JNI_OK) {
                throw std::runtime_error("a progress call could not attach its thread to Java");
            }
            m_attached = true;
        }
        m_env = static_cast<JNIEnv*>(env);
    }
    ~AttachedThread() {
        if (m_attached) m_vm->DetachCurrentThread();
    }
    AttachedThread(const AttachedThread&) = delete;
    AttachedThread& operator=(const AttachedThread&) = delete;
    JNIEnv* env() const { return m_env; }

private:
    JavaVM* m_vm;
    JNIEnv* m_env = nullptr;
    bool m_attached = false;
};

// Calls Engine.report(listener, stage, fraction) for each progress report.
class JavaListener {
public:
    JavaListener(JNIEnv* env, jclass engineClass, jobject listener)
        : m_class(env, engineClass), m_listener(env, listener) {
        if (env->GetJavaVM(&m_vm) != JNI_OK) throw JavaThrown{};
        m_report =
            env->GetStaticMethodID(engineClass, "report", "(Lorg/fcengine/ProgressListener;IF)V");
        check(env);
    }

    void operator()(int stage, float fraction) const {
        const AttachedThread thread(m_vm);
        JNIEnv* env = thread.env();
        env->CallStaticVoidMethod(static_cast<jclass>(m_class.get()), m_report, m_listener.get(),
                                  static_cast<jint>(stage), static_cast<jfloat>(fraction));
        jthrowable thrown = env->ExceptionOccurred();
        if (thrown == nullptr) return;
        env->ExceptionClear();
        auto failure = static_cast<jthrowable>(env->NewGlobalRef(thrown));
        env->DeleteLocalRef(thrown);
        if (failure == nullptr) throw std::bad_alloc();
        throw JavaFailure{failure};
    }

private:
    GlobalRef m_class;
    GlobalRef m_listener;
    JavaVM* m_vm = nullptr;
    jmethodID m_report = nullptr;
};

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_org_fcengine_Engine_nativeOpen(JNIEnv* env, jclass, jstring config) {
    return guarded(env, jlong{0},
                   [&] { return reinterpret_cast<jlong>(new EngineFront(utf8Of(env, config))); });
}

JNIEXPORT void JNICALL Java_org_fcengine_Engine_nativeClose(JNIEnv*, jclass, jlong handle) {
    delete &front(handle);
}

JNIEXPORT void JNICALL Java_org_fcengine_Engine_nativeSetMode(JNIEnv* env, jclass, jlong handle,
                                                              jint mode) {
    guarded(env, 0, [&] {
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

JNIEXPORT jboolean JNICALL Java_org_fcengine_Engine_nativeCancel(JNIEnv* env, jclass,
                                                                 jlong handle) {
    return guarded(env, jboolean{JNI_FALSE}, [&] {
        return front(handle).cancel() ? jboolean{JNI_TRUE} : jboolean{JNI_FALSE};
    });
}

JNIEXPORT jobjectArray JNICALL Java_org_fcengine_Engine_nativeCluster(
    JNIEnv* env, jclass engineClass, jlong handle, jfloatArray features, jobject direct,
    jboolean swapped, jintArray ids, jobjectArray existing, jobject listener) {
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
            javaListener.emplace(env, engineClass, listener);
            progress = [&](int stage, float fraction) {
                if (!inCritical) (*javaListener)(stage, fraction);
            };
        }
        std::vector<Cluster> result;
        if (direct != nullptr) {
            void* address = env->GetDirectBufferAddress(direct);
            const jlong capacity = env->GetDirectBufferCapacity(direct);
            if (address == nullptr || capacity < 0) {
                throw FrontError(ErrorKind::InvalidArgument, "features is not a direct buffer");
            }
            if (static_cast<unsigned long long>(capacity) < values) {
                throw FrontError(ErrorKind::InvalidArgument,
                                 "features holds " + std::to_string(capacity) + " floats, not " +
                                     std::to_string(values));
            }
            // A view of a ByteBuffer sliced at an odd offset is not aligned
            // for floats, which 32-bit ARM may not load from such an address.
            const auto* rows = static_cast<const float*>(address);
            const bool aligned = reinterpret_cast<std::uintptr_t>(address) % alignof(float) == 0;
            std::vector<float> copy;
            if (swapped || !aligned) {
                copy = copiedFloats(static_cast<const unsigned char*>(address), values, swapped);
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
            const Critical rows(env, features, lengthOf(env, features));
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
        env->GetIntArrayRegion(rect, 0, 4, r);
        check(env);
        const itf_tov_faceroi face{r[0], r[1], r[2], r[3]};
        std::vector<float> v;
        if (direct != nullptr) {
            const auto* bytes =
                static_cast<const unsigned char*>(env->GetDirectBufferAddress(direct));
            const jlong size = env->GetDirectBufferCapacity(direct);
            if (bytes == nullptr || size < 0) {
                throw FrontError(ErrorKind::InvalidArgument, "frame is not a direct buffer");
            }
            v = front(handle).extract(bytes, static_cast<std::size_t>(size), width, height, face,
                                      nullptr);
        } else {
            const Critical pixels(env, frame, lengthOf(env, frame));
            v = front(handle).extract(pixels.data<unsigned char>(), pixels.size(), width, height,
                                      face, nullptr);
        }
        return floatArray(env, v);
    });
}

}  // extern "C"
