package com.drovane.zentharo;

/** A configuration whose recognition threshold has the wrong type. */
public class ConfigWithDouble {
  public float detection_threshold = 0.0f;
  public double recognition_threshold = 2.2;
  public int min_face_size = 4;
  public float min_eye_distance = 25.0f;
  public int max_enroll_images = 4;
  public int max_gallery_size = 20;
  public int num_threads = 1;
  public int min_image_width = 120;
  public int min_image_height = 160;
  public int black_screen_threshold = 15;
}
