// The shared helpers of the JNI glue (jniSupport.h).

#include "jni/jniSupport.h"

#include <cstdint>
#include <cstring>

using fcfront::ErrorKind;
using fcfront::FrontError;

namespace fcjni {

void throwJava(JNIEnv* env, const char* type, const char* message) {
    jclass cls = env->FindClass(type);
    if (cls != nullptr) env->ThrowNew(cls, message);
}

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

void throwFrontError(JNIEnv* env, const FrontError& e) {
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
}

void takeFailure(JNIEnv* env) {
    jthrowable thrown = env->ExceptionOccurred();
    if (thrown == nullptr) return;
    env->ExceptionClear();
    auto failure = static_cast<jthrowable>(env->NewGlobalRef(thrown));
    env->DeleteLocalRef(thrown);
    if (failure == nullptr) throw std::bad_alloc();
    throw JavaFailure{failure};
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

jstring javaString(JNIEnv* env, const std::string& text) {
    // UTF-8 to UTF-16; the gallery's labels are checked UTF-8, anything else
    // becomes U+FFFD rather than a JNI error.
    std::vector<jchar> units;
    units.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        char32_t c = s[i];
        std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 0;
        bool ok = len != 0 && i + len <= n;
        if (ok && len > 1) {
            c &= 0xFF >> (len + 1);
            for (std::size_t k = 1; k < len; ++k) {
                if ((s[i + k] & 0xC0) != 0x80) ok = false;
                c = (c << 6) | (s[i + k] & 0x3F);
            }
        }
        if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            units.push_back(0xFFFD);
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            units.push_back(static_cast<jchar>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<jchar>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<jchar>(c));
        }
        i += len;
    }
    jstring out = env->NewString(units.data(), static_cast<jsize>(units.size()));
    check(env);
    return out;
}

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

const unsigned char* directFloats(JNIEnv* env, jobject buffer, std::size_t values,
                                  const char* name) {
    void* address = env->GetDirectBufferAddress(buffer);
    const jlong capacity = env->GetDirectBufferCapacity(buffer);
    if (address == nullptr || capacity < 0) {
        throw FrontError(ErrorKind::InvalidArgument, std::string(name) + " is not a direct buffer");
    }
    if (static_cast<unsigned long long>(capacity) < values) {
        throw FrontError(ErrorKind::InvalidArgument, std::string(name) + " holds " +
                                                         std::to_string(capacity) +
                                                         " floats, not " + std::to_string(values));
    }
    return static_cast<const unsigned char*>(address);
}

jfloatArray floatArray(JNIEnv* env, const std::vector<float>& values) {
    jfloatArray out = env->NewFloatArray(static_cast<jsize>(values.size()));
    check(env);
    env->SetFloatArrayRegion(out, 0, static_cast<jsize>(values.size()), values.data());
    return out;
}

jintArray intArray(JNIEnv* env, const std::vector<int>& values) {
    jintArray out = env->NewIntArray(static_cast<jsize>(values.size()));
    check(env);
    env->SetIntArrayRegion(out, 0, static_cast<jsize>(values.size()), values.data());
    return out;
}

std::vector<int> intsOf(JNIEnv* env, jintArray array) {
    std::vector<int> out(static_cast<std::size_t>(lengthOf(env, array)));
    if (!out.empty()) env->GetIntArrayRegion(array, 0, static_cast<jsize>(out.size()), out.data());
    check(env);
    return out;
}

AttachedThread::AttachedThread(JavaVM* vm) : m_vm(vm) {
    void* env = nullptr;
    if (vm->GetEnv(&env, JNI_VERSION_1_6) == JNI_EDETACHED) {
        if (vm->AttachCurrentThread(&env, nullptr) != JNI_OK) {
            throw std::runtime_error("a progress call could not attach its thread to Java");
        }
        m_attached = true;
    }
    m_env = static_cast<JNIEnv*>(env);
}

AttachedThread::~AttachedThread() {
    if (m_attached) m_vm->DetachCurrentThread();
}

namespace {

jclass engineClass(JNIEnv* env) {
    jclass cls = env->FindClass("org/fcengine/Engine");
    check(env);
    return cls;
}

}  // namespace

JavaListener::JavaListener(JNIEnv* env, jobject listener)
    : m_class(env, engineClass(env)), m_listener(env, listener) {
    if (env->GetJavaVM(&m_vm) != JNI_OK) throw JavaThrown{};
    m_report = env->GetStaticMethodID(static_cast<jclass>(m_class.get()), "report",
                                      "(Lorg/fcengine/ProgressListener;IF)V");
    check(env);
}

void JavaListener::operator()(int stage, float fraction) const {
    const AttachedThread thread(m_vm);
    JNIEnv* env = thread.env();
    env->CallStaticVoidMethod(static_cast<jclass>(m_class.get()), m_report, m_listener.get(),
                              static_cast<jint>(stage), static_cast<jfloat>(fraction));
    takeFailure(env);
}

}  // namespace fcjni
