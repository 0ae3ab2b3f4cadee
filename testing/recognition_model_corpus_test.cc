// The seed corpora of fuzz/recognition_model_fuzz.cc (model files from
// testing/recognition_model_writer.h) and fuzz/recognition_template_fuzz.cc
// (DATA records of templates for its fixed model) are made here. The test
// checks that the committed files are exactly these and that each is used
// as the target expects (testing/fuzz_corpus.h).
#include <string>
#include <vector>

#include "core/general/io/data_dictionary.h"
#include "core/recognition/models/recognition_model.h"
#include "gtest/gtest.h"
#include "testing/fuzz_corpus.h"
#include "testing/integer_tree_writer.h"
#include "testing/log_capture.h"
#include "testing/memory_io.h"
#include "testing/recognition_model_writer.h"

namespace velmorra {
namespace testing {
namespace {

struct Seed {
  std::string name;
  std::string bytes;
};

// The bytes are made afresh on each run, so a change to a writer, a spec or a random seed below
// makes this comparison fail until the committed files are updated too. The trace puts the seed's
// name into the failure message.
void CheckCommitted(const std::string& target, const std::vector<Seed>& seeds) {
  for (const Seed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    ExpectCommittedSeed(target, seed.name, seed.bytes);
  }
}

std::vector<Seed> ModelSeeds() {
  // One stage with three records, each given a tree of another shape. The first is a root with two
  // leaves. The second puts a magnitude node under the root, where values below 100 reach code 11
  // and values from 100 up reach code 22. The third is three levels deep, with its two leaves laid
  // out as nodes 2 and 3.
  RecognitionModelSpec trees = ValidRecognitionModelSpec(1, 3);
  trees.stages[0][0].tree = LayOutIntegerTree(
      OrdinalSpec(0, 9, {LeafSpec(3, 30), LeafSpec(4, 40)}));
  trees.stages[0][1].tree = LayOutIntegerTree(OrdinalSpec(
      0, 0, {MagnitudeSpec(2, 100, LeafSpec(0, 11), LeafSpec(0, 22))}));
  trees.stages[0][2].tree = LayOutIntegerTree(OrdinalSpec(
      0, 1, {OrdinalSpec(2, 2, {LeafSpec(4, 40), LeafSpec(0, 50)})}));
  trees.stages[0][2].halves[0].ordering_offset = 0x1ff;
  return {
      {"one_stage.bin", LayRecognitionModelFile(ValidRecognitionModelSpec(1, 1)).bytes},
      {"no_stages.bin", LayRecognitionModelFile(ValidRecognitionModelSpec(0, 0)).bytes},
      {"tiny_trees.bin", LayRecognitionModelFile(trees).bytes},
      {"small_random.bin",
       LayRecognitionModelFile(
           RandomRecognitionModelSpec(3, SmallRandomModelShape()))
           .bytes},
  };
}

std::string DataBytes(const DataDictionary& dictionary) {
  MemoryWriter writer;
  // ASSERT_EQ would not compile here, since it needs a function that returns void. After a failure
  // the bytes written so far are still returned.
  EXPECT_EQ(dictionary.Write(&writer), kNoError);
  return writer.bytes();
}

// Both the template seeds and the model that judges them use this spec. If the two came from
// different specs, the template lengths might no longer fit and the count of taken templates would
// change.
RecognitionModelSpec FixedTemplateModel() { return TemplateFuzzModelSpec(); }

std::vector<Seed> TemplateSeeds() {
  const RecognitionModelSpec spec = FixedTemplateModel();
  const DataDictionary one = RandomTemplate(spec, 11).ToDictionary();
  SharedArray<DataDictionary> entries(3);
  entries[0] = RandomTemplate(spec, 12).ToDictionary();
  entries[1] = RandomTemplate(spec, 13).ToDictionary();
  // Made from fixed codes and not from the spec: it must still read as a template, but the model
  // must refuse it.
  entries[2] = TemplateWithCodes({{1, 2}}, {{3}}).ToDictionary();
  DataDictionary gallery;
  gallery.SetDictionaryArray("templates", entries);
  gallery.SetInt("counter", 3);
  return {
      {"template.data", DataBytes(one)},
      {"gallery.data", DataBytes(gallery)},
      {"empty.data", DataBytes(DataDictionary())},
  };
}

TEST(RecognitionModelCorpusTest, CommittedModelSeedsAreTheWritersFilesAndLoad) {
  const std::vector<Seed> seeds = ModelSeeds();
  CheckCommitted("recognition_model_fuzz", seeds);
  for (const Seed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    // A fresh access for each seed, because all of them are stored under the same name.
    MemoryModelFileAccess access;
    AddRecognitionModelFile(&access, "seed", seed.bytes);
    RecognitionModel model;
    // Declared inside the loop so that it is gone before the next seed makes its own; two captures
    // must not overlap.
    LogCapture capture;
    EXPECT_EQ(model.Load(access, "recognition", "seed"), kNoError);
  }
}

TEST(RecognitionModelCorpusTest, CommittedTemplateSeedsReadAndAreTaken) {
  const std::vector<Seed> seeds = TemplateSeeds();
  CheckCommitted("recognition_template_fuzz", seeds);
  MemoryModelFileAccess access;
  AddRecognitionModelFile(&access, "fixed",
                          LayRecognitionModelFile(FixedTemplateModel()).bytes);
  RecognitionModel model;
  ASSERT_EQ(model.Load(access, "recognition", "fixed"), kNoError);
  int taken = 0;
  for (const Seed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    // The reader points into seed.bytes without copying, which works because the seeds vector
    // outlives it.
    SpanReader reader(seed.bytes);
    DataDictionary dictionary;
    ASSERT_EQ(dictionary.Read(&reader), kNoError);
    LogCapture capture;
    RecognitionTemplate whole;
    // The status is not checked, because the gallery and empty seeds are not single templates.
    // Here template.data adds 1; the gallery's entries below add 2 more, which gives the expected
    // 3.
    if (whole.FromDictionary(dictionary) == kNoError) {
      taken += model.AcceptsTemplate(whole);
    }
    SharedArray<DataDictionary> entries;
    if (dictionary.GetDictionaryArray("templates", &entries) == kNoError) {
      for (uint64_t i = 0; i < entries.size(); ++i) {
        RecognitionTemplate t;
        // Every entry has to read, even the one the model refuses, so a low count points to
        // AcceptsTemplate and not to parsing.
        EXPECT_EQ(t.FromDictionary(entries[i]), kNoError);
        taken += model.AcceptsTemplate(t);
      }
    }
  }
  // The model takes three of the four templates; the last has other
  // lengths.
  EXPECT_EQ(taken, 3);
}

}  // namespace
}  // namespace testing
}  // namespace velmorra
