#ifndef FC_JNI_JNISUPPORT_H
#define FC_JNI_JNISUPPORT_H

// What the JNI glue of the Java classes shares (fcengineJni.cpp for
// org.fcengine.Engine, galleryJni.cpp for org.fcengine.Gallery): the one
// translation of C++ exceptions into Java ones, the reading of arrays,
// buffers and strings, and the calls back into Java from a running request.
// Internal to libfcengine_jni.so.

#include <jni.h>

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "front/EngineFront.h"

namespace fcjni {

/// A Java exception is pending: return to Java at once.
struct JavaThrown {};

/// A Java exception taken out of a call into Java (a global reference, the
/// exception cleared), to be thrown again on the request's thread by guarded.
struct JavaFailure {
    jthrowable exception;
};

/// Throws a new Java exception of type (a class name such as
/// "java/lang/IllegalArgumentException") with message.
void throwJava(JNIEnv* env, const char* type, const char* message);

/// Throws org.fcengine.RuleViolationException naming rule.
void throwRuleViolation(JNIEnv* env, fcfront::Rule rule, const char* message);

/// Throws the Java exception of a FrontError: IllegalArgumentException (or
/// RuleViolationException when a rule was broken), IllegalStateException
/// when closed, EngineException, CancelledException.
void throwFrontError(JNIEnv* env, const fcfront::FrontError& e);

/// Throws JavaThrown when a Java exception is pending.
inline void check(JNIEnv* env) {
    if (env->ExceptionCheck()) throw JavaThrown{};
}

/// When a Java exception is pending (a call into Java threw): clears it and
/// throws it as JavaFailure. @throws std::bad_alloc when no global reference
/// can be made.
void takeFailure(JNIEnv* env);

/// Runs body and turns its C++ exceptions into Java ones; fallback is what
/// the native method returns when one is thrown (Java ignores it). Errors
/// of a layer of its own (the gallery's) are caught by that layer's glue
/// inside body and thrown on as FrontError or as a Java exception.
template <typename R, typename F>
R guarded(JNIEnv* env, R fallback, F&& body) {
    try {
        return body();
    } catch (const JavaThrown&) {
    } catch (const JavaFailure& f) {
        env->Throw(f.exception);
        env->DeleteGlobalRef(f.exception);
    } catch (const fcfront::FrontError& e) {
        throwFrontError(env, e);
    } catch (const std::bad_alloc&) {
        throwJava(env, "java/lang/OutOfMemoryError", "the engine ran out of memory");
    } catch (const std::exception& e) {
        throwJava(env, "org/fcengine/EngineException", e.what());
    }
    return fallback;
}

/// The EngineFront behind an Engine's handle.
inline fcfront::EngineFront& front(jlong handle) {
    return *reinterpret_cast<fcfront::EngineFront*>(handle);
}

/// A primitive array's elements in place, until release() or the end of scope.
/// No JNI call may run while it is held, not even GetArrayLength, so the
/// length is taken before; several may be held at once.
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

/// The length of an array; 0 for null.
inline jsize lengthOf(JNIEnv* env, jarray array) {
    return array == nullptr ? 0 : env->GetArrayLength(array);
}

/// A Java string as UTF-8 (not JNI's modified form: a NUL stays one byte,
/// characters beyond U+FFFF take four bytes, a lone surrogate becomes U+FFFD).
std::string utf8Of(JNIEnv* env, jstring text);

/// A new Java string of UTF-8 text, invalid bytes as U+FFFD.
jstring javaString(JNIEnv* env, const std::string& text);

/// count floats at bytes, which need not be aligned for floats, copied into
/// aligned storage; swapped: stored with their bytes in the other order.
std::vector<float> copiedFloats(const unsigned char* bytes, std::size_t count, bool swapped);

/// The address of a direct buffer holding at least values floats.
/// @throws FrontError(InvalidArgument) for a buffer that is not direct or
///         holds fewer floats; name is the argument's.
const unsigned char* directFloats(JNIEnv* env, jobject buffer, std::size_t values,
                                  const char* name);

/// New Java arrays of values. @throws JavaThrown when Java is out of memory.
jfloatArray floatArray(JNIEnv* env, const std::vector<float>& values);
jintArray intArray(JNIEnv* env, const std::vector<int>& values);

/// The ints of a Java int array (null: none).
std::vector<int> intsOf(JNIEnv* env, jintArray array);

/// A global reference for as long as a request runs: a progress call made
/// on another thread could not use the caller's local references.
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

/// The JNIEnv of the calling thread. The engine reports progress on the
/// thread of the request, which is the Java caller's and so attached; a
/// thread that is not gets attached for the call and detached after it.
class AttachedThread {
public:
    explicit AttachedThread(JavaVM* vm);
    ~AttachedThread();
    AttachedThread(const AttachedThread&) = delete;
    AttachedThread& operator=(const AttachedThread&) = delete;
    JNIEnv* env() const { return m_env; }

private:
    JavaVM* m_vm;
    JNIEnv* m_env = nullptr;
    bool m_attached = false;
};

/// Calls Engine.report(listener, stage, fraction) for each progress report
/// of an engine request; what the listener throws leaves as JavaFailure.
class JavaListener {
public:
    /// listener: an org.fcengine.ProgressListener. Made before a critical
    /// region starts: it calls into Java.
    JavaListener(JNIEnv* env, jobject listener);

    void operator()(int stage, float fraction) const;

private:
    GlobalRef m_class;
    GlobalRef m_listener;
    JavaVM* m_vm = nullptr;
    jmethodID m_report = nullptr;
};

}  // namespace fcjni

#endif  // FC_JNI_JNISUPPORT_H
