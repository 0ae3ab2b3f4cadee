package com.drovane.zentharo;

/** The native methods of libzentharo_jni, as the phone's Java side declares them. */
public final class ZentharoUtil {
  private ZentharoUtil() {}

  public static native boolean initializeJni(Object config, boolean setup);

  public static native void finalizeJni(boolean setup);

  public static native int setupEnrollJni(byte[] frame, int width, int height, int rotation);

  public static native int setupReadGalleryJni(String path);

  public static native int setupWriteGalleryJni(String path);

  public static native void setWriteFlagJni();

  public static native int unlockReadGalleryJni(String path);

  public static native int unlockLoadRecognitionModelsJni();

  public static native int unlockCompareFaceJni(
      byte[] frame, int width, int height, int rotation, float[] score, float[] confidence);

  public static native int unlockIsBlackScreenJni(byte[] frame, int width, int height);

  public static native void unlockGetGalleryStatisticsJni(int[] count, float[] mean, float[] var);
}
