// The native methods of com.drovane.zentharo.ZentharoUtil: the setup and
// unlock engine contexts, the gallery write flag and the calls that work
// on them. The only file of the library that includes jni.h.
//
// Every argument is outside input and is checked (lockscreen.h) before
// any work; a call whose context is missing or could not be initialised
// returns its failure value and touches nothing, output arrays included.
// No Java exception is raised here: where the virtual machine leaves one
// pending (a missing configuration field, arrays or strings it cannot
// hand out), nothing follows but the return.
//
// The Java side is meant to serialise its calls, but a lifecycle callback
// on another thread must not delete a context under a running comparison:
// one mutex serialises the calls, and the write flag, which may be set at
// any time, is atomic.
#include <jni.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "libraries/ZentharoLibrary/jni/lockscreen.h"

namespace velmorra {
namespace {

LockscreenContext* g_setup_context = nullptr;
LockscreenContext* g_unlock_context = nullptr;
// Set: the gallery file may have changed and the unlock side reads it again.
std::atomic<uint8_t> g_gallery_write_flag{1};
std::mutex g_mutex;

LockscreenContext*& SlotOf(bool setup) {
  return setup ? g_setup_context : g_unlock_context;
}

// The context of the mode when it exists and its Initialize succeeded.
LockscreenContext* UsableContext(bool setup) {
  LockscreenContext* context = SlotOf(setup);
  return context != nullptr && context->initialized() ? context : nullptr;
}

void FinalizeContext(bool setup) {
  LockscreenContext*& slot = SlotOf(setup);
  delete slot;
  slot = nullptr;
  g_gallery_write_flag.store(1);
}

JavaArrayArgument ArrayArgument(JNIEnv* env, jarray array) {
  JavaArrayArgument argument;
  if (array == nullptr) return argument;
  argument.present = true;
  argument.length = env->GetArrayLength(array);
  return argument;
}

// The ten tuning values of the Java configuration object, in their order.
// False as soon as a field is missing; the lookup's exception stays
// pending.
bool ReadConfig(JNIEnv* env, jobject object, LockscreenConfig* config) {
  if (object == nullptr) return false;
  jclass type = env->GetObjectClass(object);
  if (type == nullptr) return false;
  // One list in reading order: a float field has `f` set, an int field `i`.
  struct Field {
    const char* name;
    float* f;
    int32_t* i;
  };
  const Field fields[] = {
      {"detection_threshold", &config->detection_threshold, nullptr},
      {"recognition_threshold", &config->recognition_threshold, nullptr},
      {"min_face_size", nullptr, &config->min_face_size},
      {"min_eye_distance", &config->min_eye_distance, nullptr},
      {"max_enroll_images", nullptr, &config->max_enroll_images},
      {"max_gallery_size", nullptr, &config->max_gallery_size},
      {"num_threads", nullptr, &config->num_threads},
      {"min_image_width", nullptr, &config->min_image_width},
      {"min_image_height", nullptr, &config->min_image_height},
      {"black_screen_threshold", nullptr, &config->black_screen_threshold},
  };
  for (const Field& field : fields) {
    const jfieldID id =
        env->GetFieldID(type, field.name, field.f != nullptr ? "F" : "I");
    if (id == nullptr) return false;
    if (field.f != nullptr) {
      *field.f = env->GetFloatField(object, id);
    } else {
      *field.i = env->GetIntField(object, id);
    }
  }
  return true;
}

// The frame matrix of a checked frame argument; false when the virtual
// machine cannot hand out the bytes. The bytes are released at once.
bool FrameMatrixOf(JNIEnv* env, jbyteArray frame, jint width, jint height,
                   jint rotation, Matrix<float>* matrix) {
  jbyte* bytes = env->GetByteArrayElements(frame, nullptr);
  if (bytes == nullptr) return false;
  *matrix = MatrixFromCameraFrame(reinterpret_cast<const uint8_t*>(bytes),
                                  width, height, rotation);
  env->ReleaseByteArrayElements(frame, bytes, 0);
  return true;
}

// Calls `work` with the path's characters; 0 when the path is null or the
// virtual machine cannot hand them out.
template <typename Work>
jint WithPath(JNIEnv* env, jstring path, Work work) {
  if (path == nullptr) return 0;
  const char* chars = env->GetStringUTFChars(path, nullptr);
  if (chars == nullptr) return 0;
  const jint result = work(chars);
  env->ReleaseStringUTFChars(path, chars);
  return result;
}

constexpr jint kInvalidFrame = 5;

}  // namespace
}  // namespace velmorra

using velmorra::ArrayArgument;
using velmorra::g_gallery_write_flag;
using velmorra::g_mutex;
using velmorra::LockscreenConfig;
using velmorra::LockscreenContext;
using velmorra::Matrix;
using velmorra::UsableContext;

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_drovane_zentharo_ZentharoUtil_initializeJni(
    JNIEnv* env, jclass, jobject config_object, jboolean setup_flag) {
  const bool setup = setup_flag != JNI_FALSE;
  LockscreenConfig config;
  if (!velmorra::ReadConfig(env, config_object, &config)) return JNI_FALSE;
  // Refused tuning leaves the old context in place.
  if (!velmorra::CheckLockscreenConfig(&config)) return JNI_FALSE;
  std::lock_guard<std::mutex> lock(g_mutex);
  velmorra::FinalizeContext(setup);
  config.model_directory = velmorra::kLockscreenModelsDirectory;
  LockscreenContext* context = new LockscreenContext(config);
  velmorra::SlotOf(setup) = context;
  return context->Initialize(setup) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_drovane_zentharo_ZentharoUtil_finalizeJni(
    JNIEnv*, jclass, jboolean setup_flag) {
  std::lock_guard<std::mutex> lock(g_mutex);
  velmorra::FinalizeContext(setup_flag != JNI_FALSE);
}

JNIEXPORT jint JNICALL Java_com_drovane_zentharo_ZentharoUtil_setupEnrollJni(
    JNIEnv* env, jclass, jbyteArray frame, jint width, jint height,
    jint rotation) {
  std::lock_guard<std::mutex> lock(g_mutex);
  LockscreenContext* context = UsableContext(true);
  if (context == nullptr) return velmorra::kInvalidFrame;
  if (!velmorra::IsValidFrameArgument(ArrayArgument(env, frame), width,
                                      height)) {
    return velmorra::kInvalidFrame;
  }
  Matrix<float> matrix;
  if (!velmorra::FrameMatrixOf(env, frame, width, height, rotation, &matrix)) {
    return velmorra::kInvalidFrame;
  }
  return context->Enroll(matrix);
}

JNIEXPORT jint JNICALL
Java_com_drovane_zentharo_ZentharoUtil_setupReadGalleryJni(JNIEnv* env, jclass,
                                                           jstring path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  LockscreenContext* context = UsableContext(true);
  if (context == nullptr) return 0;
  return velmorra::WithPath(env, path, [&](const char* chars) -> jint {
    return context->ReadGallery(chars) ? 1 : 0;
  });
}

JNIEXPORT jint JNICALL
Java_com_drovane_zentharo_ZentharoUtil_setupWriteGalleryJni(JNIEnv* env, jclass,
                                                            jstring path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  LockscreenContext* context = UsableContext(true);
  if (context == nullptr) return 0;
  return velmorra::WithPath(env, path, [&](const char* chars) -> jint {
    return context->WriteGallery(chars) == 1 ? 1 : 0;
  });
}

JNIEXPORT void JNICALL
Java_com_drovane_zentharo_ZentharoUtil_setWriteFlagJni(JNIEnv*, jclass) {
  g_gallery_write_flag.store(1);
}

JNIEXPORT jint JNICALL
Java_com_drovane_zentharo_ZentharoUtil_unlockReadGalleryJni(JNIEnv* env,
                                                            jclass,
                                                            jstring path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  LockscreenContext* context = UsableContext(false);
  if (context == nullptr || path == nullptr) return 0;
  // The unlock side keeps the gallery it holds until the file may have
  // changed.
  if (g_gallery_write_flag.load() == 0) return 1;
  return velmorra::WithPath(env, path, [&](const char* chars) -> jint {
    if (!context->ReadGallery(chars)) return 0;
    g_gallery_write_flag.store(0);
    return 1;
  });
}

JNIEXPORT jint JNICALL
Java_com_drovane_zentharo_ZentharoUtil_unlockLoadRecognitionModelsJni(JNIEnv*,
                                                                      jclass) {
  std::lock_guard<std::mutex> lock(g_mutex);
  LockscreenContext* context = UsableContext(false);
  if (context == nullptr) return 0;
  return context->LoadRecognitionModels() ? 1 : 0;
}

JNIEXPORT jint JNICALL
Java_com_drovane_zentharo_ZentharoUtil_unlockCompareFaceJni(
    JNIEnv* env, jclass, jbyteArray frame, jint width, jint height,
    jint rotation, jfloatArray score, jfloatArray confidence) {
  std::lock_guard<std::mutex> lock(g_mutex);
  LockscreenContext* context = UsableContext(false);
  if (context == nullptr) return velmorra::kInvalidFrame;
  if (!velmorra::AreValidCompareArguments(
          ArrayArgument(env, frame), width, height, ArrayArgument(env, score),
          ArrayArgument(env, confidence))) {
    return velmorra::kInvalidFrame;
  }
  Matrix<float> matrix;
  if (!velmorra::FrameMatrixOf(env, frame, width, height, rotation, &matrix)) {
    return velmorra::kInvalidFrame;
  }
  float score_value = -2.0f;
  float confidence_value = -2.0f;
  const jint result =
      context->CompareFace(matrix, &score_value, &confidence_value);
  env->SetFloatArrayRegion(score, 0, 1, &score_value);
  env->SetFloatArrayRegion(confidence, 0, 1, &confidence_value);
  return result;
}

JNIEXPORT jint JNICALL
Java_com_drovane_zentharo_ZentharoUtil_unlockIsBlackScreenJni(
    JNIEnv* env, jclass, jbyteArray frame, jint width, jint height) {
  std::lock_guard<std::mutex> lock(g_mutex);
  LockscreenContext* context = UsableContext(false);
  if (context == nullptr) return 0;
  if (!velmorra::IsValidFrameArgument(ArrayArgument(env, frame), width,
                                      height)) {
    return 0;
  }
  jbyte* bytes = env->GetByteArrayElements(frame, nullptr);
  if (bytes == nullptr) return 0;
  const bool black = context->IsBlackScreen(
      reinterpret_cast<const uint8_t*>(bytes), width, height);
  env->ReleaseByteArrayElements(frame, bytes, 0);
  return black ? 1 : 0;
}

JNIEXPORT void JNICALL
Java_com_drovane_zentharo_ZentharoUtil_unlockGetGalleryStatisticsJni(
    JNIEnv* env, jclass, jintArray count, jfloatArray mean, jfloatArray var) {
  std::lock_guard<std::mutex> lock(g_mutex);
  LockscreenContext* context = UsableContext(false);
  if (context == nullptr) return;
  if (!velmorra::AreValidStatisticsArguments(ArrayArgument(env, count),
                                             ArrayArgument(env, mean),
                                             ArrayArgument(env, var))) {
    return;
  }
  const jint n = context->statistics.n;
  const jfloat mean_value = context->statistics.mean;
  const jfloat var_value = context->statistics.var;
  env->SetFloatArrayRegion(mean, 0, 1, &mean_value);
  env->SetFloatArrayRegion(var, 0, 1, &var_value);
  env->SetIntArrayRegion(count, 0, 1, &n);
}

}  // extern "C"
