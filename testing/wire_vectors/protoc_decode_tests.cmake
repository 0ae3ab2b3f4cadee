# Registers one test per committed wire vector: protoc --decode of
# <name>.bin must print exactly <name>.txt. The unit tests parse the same
# vectors with the generated classes and check the same values, so the two
# agree on every vector. protoc and cmake are the build machine's programs:
# the tests run them directly, never under a cross build's emulator.
# The written_* vectors are the test writers' output
# (testing/detection_job_writer_test.cc checks that they still write them).
set(zentharo_wire_vectors
  "stage_meta_data|StageMetaData|core/detection/models/detection_model_meta_data"
  "landmark_search_extent|LandmarkSearchExtent|core/detection/models/landmark_group_meta_data"
  "pose_model_late_fields|PoseModelMetaData|core/detection/models/pose_model_meta_data"
  "recognition_model_yaw_categories|RecognitionModelMetaData|core/recognition/models/recognition_model_meta_data"
  "recognition_model_writer_meta_data|RecognitionModelMetaData|core/recognition/models/recognition_model_meta_data"
  "sparse_vector|SparseVector|core/types/sparse_vector"
  "object|Object|core/detection/object"
  "pre_extraction_data|PreExtractionData|core/recognition/pre_extraction_data"
  "track_interleaved|Track|core/tracking/track"
  "written_pose_model|PoseModelMetaData|core/detection/models/pose_model_meta_data"
  "written_landmark_group|LandmarkGroupMetaData|core/detection/models/landmark_group_meta_data"
  "written_classifier_meta_data|ClassificationModelMetaData|core/classification/models/classification_model_meta_data"
  "minimal_float_model_meta_data|DetectionModelMetaData|core/detection/models/detection_model_meta_data"
  "stock_byte_model_meta_data|DetectionModelMetaData|core/detection/models/detection_model_meta_data"
  "stock_float_model_meta_data|DetectionModelMetaData|core/detection/models/detection_model_meta_data"
  "stock_classification_model_meta_data|ClassificationModelMetaData|core/classification/models/classification_model_meta_data"
)
foreach(vector ${zentharo_wire_vectors})
  string(REPLACE "|" ";" fields "${vector}")
  list(GET fields 0 name)
  list(GET fields 1 message)
  list(GET fields 2 schema)
  add_test(NAME protoc_decode_${name}
    COMMAND ${CMAKE_COMMAND}
      -DPROTOC=${ZENTHARO_PROTOC}
      -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
      -DVECTOR=${name}
      -DMESSAGE=velmorra.proto.${message}
      -DSCHEMA=${schema}.proto
      -P ${CMAKE_SOURCE_DIR}/testing/wire_vectors/check_protoc_decode.cmake)
  set_tests_properties(protoc_decode_${name} PROPERTIES TIMEOUT 60)
endforeach()
