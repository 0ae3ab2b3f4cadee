// The JNI-free layer of the face-unlock front end.
//
// - The configuration read from the Java configuration object and the
//   checks of its tuning values; the enrolment-session limit.
// - The argument checks the JNI exports make before any work.
// - Camera frames: the float frame matrix turned upright, its reduction by
//   2:1 low-pass halvings to the context's working size, the GRAY image the
//   detector takes and the black-screen test.
// - The gallery: scoring a probe face against it, the match decision, the
//   warm-up comparison, the gallery file (read, reduced, written) and its
//   statistics.
//
// Nothing here includes jni.h, so tests and fuzz targets call it directly.
// The functions keep no state of their own: the engine context owns the
// gallery, its statistics and the recognizer they are handed. The frame
// functions allocate what each call needs, and a result shares storage
// only with matrices made for that call. Like the context, everything here
// runs on one thread at a time.
#ifndef LIBRARIES_ZENTHAROLIBRARY_JNI_LOCKSCREEN_H_
#define LIBRARIES_ZENTHAROLIBRARY_JNI_LOCKSCREEN_H_

#include <cstdint>
#include <memory>
#include <string>

#include "core/classification/models/classification_model_manager.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/detection/object.h"
#include "core/detection/threaded/online_face_detector.h"
#include "core/general/io/model_file_access.h"
#include "core/general/io/atomic_file.h"
#include "core/recognition/models/recognition_model_manager.h"
#include "core/recognition/recognizer.h"
#include "core/types/array_list.h"
#include "core/types/image.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"
#include "core/types/sparse_vector.h"

namespace velmorra {

// ---------------------------------------------------------------------------
// Configuration

// The tuning of an engine context: the ten values of the Java
// configuration object and the models directory. The defaults never reach
// a context: the front end overwrites all ten values or gives up, and
// always takes the device's models directory (kModelsDirectory).
struct LockscreenConfig {
  std::string model_directory = "models";
  float detection_threshold = 2.0f;
  float recognition_threshold = 2.2f;
  int32_t min_face_size = 4;
  float min_eye_distance = 25.0f;
  int32_t max_enroll_images = 10;
  int32_t max_gallery_size = 20;
  int32_t num_threads = 1;
  int32_t min_image_width = 120;
  int32_t min_image_height = 160;
  int32_t black_screen_threshold = 15;
};

// The largest minimum image side: the setup context doubles both minimums
// with a shift, which must stay within 32 bits.
constexpr int32_t kMaxMinimumImageSide = (int32_t{1} << 30) - 1;
// Every thread of the recognizer's pool starts when the context is built.
constexpr int32_t kMaxLockscreenThreads = 64;

// The most entries a gallery file may hold. Writing a gallery compares it
// with itself (an n x n mask and n^2 steps), and the setup context writes
// what it read: a file of tens of thousands of empty entries would take
// gigabytes there. Written galleries hold max_gallery_size entries (20 by
// default), far below this.
constexpr int32_t kMaxGalleryEntries = 1024;

// Checks the tuning values before anything is built from them. False, after
// an error line naming the value, when min_image_width or min_image_height
// lies outside 0..kMaxMinimumImageSide: the configuration is refused and
// nothing may change. Otherwise num_threads is brought into
// 1..kMaxLockscreenThreads and true returned; every other value is used as
// it stands (min_face_size goes to the pyramid, which clamps it itself).
bool CheckLockscreenConfig(LockscreenConfig* config);

// How many gallery writes switch the unlock side to scoring by the best
// entry with a raised threshold: max_gallery_size / c + 1, c being
// ceil(sqrt(max_gallery_size)); 1 for a max_gallery_size of 0 or less.
// 5 for the usual 20.
int32_t MaxEnrollmentSessions(int32_t max_gallery_size);

// ---------------------------------------------------------------------------
// Arguments of the JNI exports

// What the JNI layer knows of a Java array argument before it touches the
// elements: whether the reference is non-null and its GetArrayLength.
struct JavaArrayArgument {
  bool present = false;
  int64_t length = 0;
};

// A camera frame argument: a non-null array that holds the frame
// (IsValidCameraFrame below).
bool IsValidFrameArgument(const JavaArrayArgument& frame, int32_t width,
                          int32_t height);

// An output array: non-null with at least one element (element 0 is
// written).
bool IsValidOutputArgument(const JavaArrayArgument& array);

// unlockCompareFaceJni: the frame and both output arrays.
bool AreValidCompareArguments(const JavaArrayArgument& frame, int32_t width,
                              int32_t height, const JavaArrayArgument& score,
                              const JavaArrayArgument& confidence);

// unlockGetGalleryStatisticsJni: the three output arrays.
bool AreValidStatisticsArguments(const JavaArrayArgument& count,
                                 const JavaArrayArgument& mean,
                                 const JavaArrayArgument& var);

// ---------------------------------------------------------------------------
// Camera frames

// Largest frame side and luma-plane size the exports accept.
constexpr int32_t kMaxCameraFrameSide = 16384;
constexpr int64_t kMaxCameraFramePixels = int64_t{1} << 25;

// True when a frame of `width` x `height` luma bytes may be read from a byte
// array of `array_length` elements: both sides in 1..16384, and width x
// height (64-bit) at most 2^25 and at most the array's length. Only the
// first width x height bytes are read afterwards; the rest (chroma planes)
// is ignored.
bool IsValidCameraFrame(int32_t width, int32_t height, int64_t array_length);

// The float frame matrix of `width` x `height` luma bytes, row after row,
// turned by `rotation`: code 1 a quarter turn counter-clockwise, 2 a half
// turn, 3 a quarter turn clockwise, any other value (0, 7, -1, ...) none.
// The turned frame is C columns by R rows (W by H, or H by W for codes 1
// and 3); the matrix covers columns -2..C + 2 and rows -2..R + 2. Column C
// and row R, which the reduction reads as part of its interior, repeat the
// last frame column, row and corner. The other margin cells are left as
// allocated; the first halving pads them.
//
// A side of -6 or less gives the default matrix, whose ranges are invalid.
// A side from -5 to 0 gives a matrix without frame pixels, all zero. The
// caller checks the arguments (IsValidCameraFrame) before this is called.
Matrix<float> MatrixFromCameraFrame(const uint8_t* bytes, int32_t width,
                                    int32_t height, int32_t rotation);

// The two working matrices the halvings alternate between: halving i
// writes into matrices[i % 2], reusing its storage when it is large enough.
struct HalvingWorkspace {
  Matrix<float> matrices[2];
};

// Reduces `matrix` to the working size: its interior is rows 0..H' - 1 and
// columns 0..W' - 1, W' and H' being each axis's cell count minus 4. With
// k = min(H' / min_image_height, W' / min_image_width) (a minimum of 0 or
// less gives 0), floor(log2 k) halvings are made, each padding its source
// by repeating the nearest interior cell and low-pass filtering into half
// resolution. The result is a view of the interior that is left, without
// margin: of `matrix` itself when k < 2, else of a working matrix. The
// first halving overwrites `matrix`'s margin cells, never its interior.
// Sides below 0 give an empty view.
Matrix<float> ReduceToWorkingSize(const Matrix<float>& matrix,
                                  int32_t min_image_width,
                                  int32_t min_image_height,
                                  HalvingWorkspace* workspace);
Matrix<float> ReduceToWorkingSize(const Matrix<float>& matrix,
                                  int32_t min_image_width,
                                  int32_t min_image_height);

// The GRAY float image over ReduceToWorkingSize(matrix, ...), sharing its
// storage; its width and height are the view's column and row counts.
SharedPtr<Image> ImageFromMatrix(const Matrix<float>& matrix,
                                 int32_t min_image_width,
                                 int32_t min_image_height);

// True when the mean of a sparse sample of the first width x height bytes
// is below `black_screen_threshold`. About min_image_width x
// min_image_height bytes are read, every step-th from index 0, whatever the
// frame size; step is that count's ratio to the frame rounded to nearest,
// kept within 1..width x height. A frame without pixels is not black.
bool IsBlackScreen(const uint8_t* bytes, int32_t width, int32_t height,
                   int32_t min_image_width, int32_t min_image_height,
                   int32_t black_screen_threshold);

// ---------------------------------------------------------------------------
// The gallery

// The recognition job of face unlock: its templates are what the gallery
// holds.
constexpr int32_t kLockscreenRecognitionJob = 8;

// What the gallery file stores beside the entries: the number of gallery
// writes, and the mean and variance of the pairwise similarities of the
// entries kept at the last write. Read and replaced together with the
// gallery.
struct GalleryStatistics {
  float mean = 0.0f;
  float var = 0.0f;
  int32_t n = 0;
};

// The probe's similarity to the gallery: for each entry i the mean of
// A(i, 0) and B(0, i), A comparing the gallery with the probe and B the
// probe with the gallery (Recognizer::Compare, unreached cells -1.5). Once
// gallery_n has reached max_enrollment_sessions the best entry counts
// (after an information line), else the mean of the best ceil(sqrt(n))
// entries, kept in a small sorted list. An empty gallery gives
// -3.4028235e+38 after the error line "Invalid gallery". The probe holds at
// least one face (the first is scored); the recognizer holds the models
// the templates were made for.
float ScoreAgainstGallery(const SharedArray<Object>& probe,
                          const ArrayList<Object>& gallery, int32_t gallery_n,
                          int32_t max_enrollment_sessions,
                          Recognizer* recognizer);

// The match decision for a score: 0 when it lies strictly above the
// threshold, else 2. The threshold is recognition_threshold, times 1.3 in
// single precision once gallery_n has reached max_enrollment_sessions; it
// is logged ("Using threshold of ...") before the comparison.
int32_t DecideMatch(float score, float recognition_threshold,
                    int32_t gallery_n, int32_t max_enrollment_sessions);

// The unlock side's warm-up after reading the gallery: the first entry
// compared with itself, the result discarded. False after an error line
// for an empty gallery ("Gallery not available when loading models") or a
// failed comparison.
bool LoadRecognitionModels(const ArrayList<Object>& gallery,
                           Recognizer* recognizer);

// Reads the gallery file at `path` (zero-terminated, as JNI gives it; null
// fails) into *gallery and *statistics. Each entry becomes an Object that
// holds only its templates, with template job 8. Everything is checked
// before anything is replaced, so on false the gallery and the statistics
// stay as they were:
// - the file must read as a data dictionary with an "objects" dictionary
//   array whose entries each hold a "templates" dictionary array of
//   templates in their dictionary form (RecognitionTemplate); a failure is
//   logged with its status text;
// - a template naming a model of `models` (after the name upgrade) must be
//   one that model accepts, else "invalid gallery" is logged. Templates of
//   other models, of any argument kind, and entries without templates are
//   read: no lookup finds them;
// - "n" (int), "mean" and "var" (float): a key of another type fails
//   without a line; when any of the three is missing the statistics start
//   again at n 1, mean 0 and var 0;
// - more than kMaxGalleryEntries entries: "invalid gallery".
bool ReadGallery(const char* path, const RecognitionModelSet& models,
                 ArrayList<Object>* gallery, GalleryStatistics* statistics);

// Reduces the gallery to at most max_gallery_size entries
// (SelectGalleryRepresentatives) and writes it to `path` with "version" 1,
// "n" = statistics->n + 1 (saturating), "mean" and "var", replacing the
// file only once the new one is complete on the device (ReplaceFile): 1;
// or 0 after an error line, the old file unchanged and no temporary file
// left. The reduction stays in memory either way; statistics->n does not
// change. `make_writer` makes the file's writer (tests pass failing ones);
// a null path fails.
int32_t WriteGallery(const char* path, int32_t max_gallery_size,
                     Recognizer* recognizer, ArrayList<Object>* gallery,
                     GalleryStatistics* statistics,
                     const FileWriterFactory& make_writer = MakeStdioFileWriter);

// Compares the gallery with itself (not symmetric, no pruning, unreached
// cells 0.0), averages the two directions of every pair, and, when the
// gallery holds more than max_size entries, keeps max_size of them: the
// most central first, then one at a time the entry least similar to those
// kept (at least one entry once a most central one exists). The mean and
// variance are always recomputed over the kept entries; n is not touched.
void SelectGalleryRepresentatives(int32_t max_size, Recognizer* recognizer,
                                  ArrayList<Object>* gallery,
                                  GalleryStatistics* statistics);

// The entry of the largest mean similarity to all others (rows and columns
// 0..n - 1 of `matrix`), the first of equals; -1 for fewer than two
// entries, whose mean is 0 / 0.
int32_t MostCentralObject(const SparseMatrix& matrix);

// The unselected entry of the smallest mean similarity to the selected
// ones (gallery indices of `matrix`, fatal otherwise), the first of
// equals; -1 when every entry or none is selected.
int32_t LeastSimilarToSelection(const SparseMatrix& matrix,
                                const ArrayList<int32_t>& selection);

// The mean and variance of M(a, b) over the pairs of the selection, a
// before b in selection order, the sums formed in that order in single
// precision and divided by the pair count. Nothing for an empty
// selection; a single entry has no pairs and gives 0 / 0 for both, as the
// quiet NaN of positive sign on every target.
void ComputeGalleryStatistics(const SparseMatrix& matrix,
                              const ArrayList<int32_t>& selection,
                              GalleryStatistics* statistics);

// ---------------------------------------------------------------------------
// The engine context

// The models directory of the device, relative to the working directory;
// the same for both contexts and not configurable from Java.
inline constexpr char kLockscreenModelsDirectory[] =
    "system/vendor/velmorra/models";

// One engine context of the front end: the setup side (enrolment, gallery
// writing) or the unlock side (comparison, black-screen test, statistics).
// Built from a checked configuration (CheckLockscreenConfig); usable once
// Initialize has returned true (initialized()). One thread at a time.
class LockscreenContext {
 public:
  // Builds the model managers over config.model_directory and the detector
  // record of the front end; loads nothing.
  explicit LockscreenContext(const LockscreenConfig& config);
  // The detector, the extractor and the recognizer, then the gallery, then
  // the model managers (with the models they loaded) and the file access.
  ~LockscreenContext();
  LockscreenContext(const LockscreenContext&) = delete;
  LockscreenContext& operator=(const LockscreenContext&) = delete;

  // Loads the models of recognition job 8, builds the extractor and the
  // online face detector and, once both are ready, the recognizer; a setup
  // context then doubles its minimum image sizes. False after an error line
  // when a model is missing or bad: the context stays unusable.
  bool Initialize(bool is_setup);
  bool initialized() const { return recognizer != nullptr; }

  // One face with both eyes, the nose base and templates of job 8 in
  // `image`: 0; 1 for no face (or, setup, eyes closer than
  // min_eye_distance); 2 (setup) for a face box leaving the image; 3 for
  // missing landmarks or templates. The faces are left in *out.
  int32_t DetectAndExtract(const SharedPtr<Image>& image,
                           SharedArray<Object>* out, bool extract);
  // Adds the frame's face to the gallery: 0, or 4 once max_enroll_images
  // faces are in (then nothing more is looked at); 1, 2 or 3 for no
  // usable face (DetectAndExtract's 1, 3 and 2).
  int32_t Enroll(const Matrix<float>& matrix);
  // Scores the frame's face against the gallery: 0 match, 2 no match, 3 no
  // face, 4 a face without the landmarks or templates. *confidence gets
  // the face's detection confidence whenever one face was found, *score
  // the gallery score whenever it was computed; both stay as the caller
  // set them otherwise.
  int32_t CompareFace(const Matrix<float>& matrix, float* score,
                      float* confidence);

  // The gallery operations over this context's gallery and statistics.
  bool ReadGallery(const char* path);
  int32_t WriteGallery(const char* path,
                       const FileWriterFactory& make_writer =
                           MakeStdioFileWriter);
  bool LoadRecognitionModels();
  bool IsBlackScreen(const uint8_t* bytes, int32_t width,
                     int32_t height) const;

  ModelFileAccess model_file_access;
  DetectionModelManager detection_model_manager;
  ClassificationModelManager classification_model_manager;
  RecognitionModelManager recognition_model_manager;
  bool is_setup = false;
  float recognition_threshold;
  float min_eye_distance;
  int32_t max_enroll_images;
  int32_t max_gallery_size;
  int32_t num_threads;
  int32_t min_image_width;
  int32_t min_image_height;
  int32_t black_screen_threshold;
  GalleryStatistics statistics;
  OnlineFaceDetectorParameters detector_parameters;
  std::unique_ptr<OnlineFaceDetector> face_detector;
  std::unique_ptr<TemplateExtractor> template_extractor;
  std::unique_ptr<Recognizer> recognizer;
  int32_t enrolled_count = 0;
  ArrayList<Object> gallery;
  int32_t recognition_job = kLockscreenRecognitionJob;
  int32_t max_enrollment_sessions;
  // The models of recognition_job that Initialize loaded; the gallery read
  // checks templates against them.
  RecognitionModelSet recognition_models;
};

}  // namespace velmorra

#endif  // LIBRARIES_ZENTHAROLIBRARY_JNI_LOCKSCREEN_H_
