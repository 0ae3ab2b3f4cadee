package com.drovane.zentharo;

/** A configuration that lacks the last field read; the fixture's faces need detection threshold 0. */
public class ConfigWithoutBlackScreen {
  public float detection_threshold = 0.0f;
  public float recognition_threshold = 2.2f;
  public int min_face_size = 4;
  public float min_eye_distance = 25.0f;
  public int max_enroll_images = 4;
  public int max_gallery_size = 20;
  public int num_threads = 1;
  public int min_image_width = 120;
  public int min_image_height = 160;
}
