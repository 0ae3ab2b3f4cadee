#!/usr/bin/env bash
# Writes the committed wire vectors <name>.bin from the hex below; run it
# again after changing a vector. Each <name>.txt beside a vector is written
# by hand: it is what protoc --decode must print for the bytes, and the unit
# tests that parse the same vector check the same values.
set -euo pipefail
cd "$(dirname "$0")"

write() {
  local name=$1 hex=$2 escaped="" byte
  for byte in $hex; do escaped+="\\x$byte"; done
  printf "$escaped" > "$name.bin"
}

write stage_meta_data "08 01 12 0A 0A 02 08 02 12 04 08 1E 18 28 18 01 22 00 \
28 02 30 01 38 01 40 02 48 03 50 01 5D 00 00 00 3F 65 00 00 80 3F 6D 00 00 00 \
40 75 00 00 80 BF 7D 00 00 80 3E"
write landmark_search_extent "08 07 15 00 00 20 41 25 00 00 E8 41"
write pose_model_late_fields "82 01 04 08 02 10 01 88 01 01 90 01 01 98 01 00 \
A2 01 02 18 05 A2 01 02 18 04"
write recognition_model_yaw_categories "4A 03 03 09 04 58 01"
write recognition_model_writer_meta_data "0A 0A 74 65 73 74 2D 6D 6F 64 65 6C 35 00 00 80 3F 3D 00 00 00 00 45 00 00 \
80 BF 48 02 48 02 50 00 50 00 58 00 62 FA 02 08 00 15 00 00 80 3F 1D 00 00 \
00 00 22 B4 01 08 00 10 00 20 03 42 05 0D 00 00 80 3F 42 05 0D 00 00 C0 3F \
42 05 0D 00 00 00 40 6A 68 0D 00 00 80 3F 1A 0A 15 00 00 00 00 25 00 00 00 \
00 22 1B 0A 0A 15 00 00 F0 41 25 00 00 24 42 15 00 00 80 3F 1D 00 00 80 3F \
25 00 00 80 3F 22 1B 0A 0A 15 00 00 90 42 25 00 00 18 42 15 00 00 80 3F 1D \
00 00 80 3F 25 00 00 80 3F 22 1B 0A 0A 15 00 00 5C 42 25 00 00 84 42 15 00 \
00 80 3F 1D 00 00 80 3F 25 00 00 80 3F 78 04 82 01 0C 0A 04 08 02 18 02 12 \
04 08 26 18 2E 8A 01 0C 0A 04 08 00 18 00 12 04 08 2A 18 32 92 01 0C 0A 04 \
08 08 18 08 12 04 08 18 18 20 22 B4 01 08 00 10 00 20 03 42 05 0D 00 00 80 \
3F 42 05 0D 00 00 C0 3F 42 05 0D 00 00 00 40 6A 68 0D 00 00 80 3F 1A 0A 15 \
00 00 00 00 25 00 00 00 00 22 1B 0A 0A 15 00 00 F0 41 25 00 00 24 42 15 00 \
00 80 3F 1D 00 00 80 3F 25 00 00 80 3F 22 1B 0A 0A 15 00 00 90 42 25 00 00 \
18 42 15 00 00 80 3F 1D 00 00 80 3F 25 00 00 80 3F 22 1B 0A 0A 15 00 00 5C \
42 25 00 00 84 42 15 00 00 80 3F 1D 00 00 80 3F 25 00 00 80 3F 78 04 82 01 \
0C 0A 04 08 02 18 02 12 04 08 26 18 2E 8A 01 0C 0A 04 08 00 18 00 12 04 08 \
2A 18 32 92 01 0C 0A 04 08 08 18 08 12 04 08 18 18 20"
write sparse_vector "08 01 10 04 1D 00 00 00 3F 22 0C 00 00 80 3F 00 00 00 40 \
00 00 40 40 2A 07 08 02 15 00 00 80 3F"
write object "0A 02 08 02 12 02 08 00 12 02 08 01 12 02 08 02 12 02 08 03 12 \
02 08 04 1A 02 08 03 38 08 50 03"
write pre_extraction_data "0A 02 08 02 15 00 00 80 3F 15 00 00 00 40 1D 00 00 \
40 40"
write track_interleaved "12 00 1A 02 18 05 12 02 78 01"
# The stock meta data of the model-file writer (testing/detection_model_writer.h).
write minimal_float_model_meta_data "0A 13 6D 69 6E 69 6D 61 6C 5F 66 6C 6F \
61 74 5F 6D 6F 64 65 6C 22 0C 0A 04 08 00 18 00 12 04 08 1E 18 28 4A 1B 08 01 \
12 0C 0A 04 08 00 18 00 12 04 08 1E 18 28 38 00 48 02 50 01 5D 00 00 80 3F 4A \
1D 08 02 12 0C 0A 04 08 00 18 00 12 04 08 1E 18 28 38 01 40 01 48 02 50 01 5D \
00 00 80 3F 58 00 75 00 00 80 3F 78 01"
write stock_byte_model_meta_data "0A 10 73 74 6F 63 6B 5F 62 79 74 65 5F 6D \
6F 64 65 6C 22 0C 0A 04 08 00 18 00 12 04 08 1E 18 28 4A 1B 08 01 12 0C 0A 04 \
08 00 18 00 12 04 08 1E 18 28 38 00 48 02 50 01 5D 00 00 80 3F 4A 1D 08 02 12 \
0C 0A 04 08 00 18 00 12 04 08 1E 18 28 38 01 40 01 48 02 50 01 5D 00 00 80 3F \
58 01 75 00 00 80 3F 78 01"
write stock_float_model_meta_data "0A 11 73 74 6F 63 6B 5F 66 6C 6F 61 74 5F \
6D 6F 64 65 6C 22 0C 0A 04 08 00 18 00 12 04 08 1E 18 28 4A 1B 08 01 12 0C 0A \
04 08 00 18 00 12 04 08 1E 18 28 38 00 48 02 50 01 5D 00 00 80 3F 4A 1D 08 02 \
12 0C 0A 04 08 00 18 00 12 04 08 1E 18 28 38 01 40 01 48 02 50 01 5D 00 00 80 \
3F 58 00 75 00 00 80 3F 78 01"
write stock_classification_model_meta_data "0A 1A 73 74 6F 63 6B 5F 63 6C 61 \
73 73 69 66 69 63 61 74 69 6F 6E 5F 6D 6F 64 65 6C 62 0C 0A 04 08 00 18 00 12 \
04 08 1E 18 28 82 01 09 08 01 40 02 4D 00 00 80 3F 98 01 00 A0 01 01"
