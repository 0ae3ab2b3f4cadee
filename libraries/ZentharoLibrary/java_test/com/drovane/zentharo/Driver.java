package com.drovane.zentharo;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;

/**
 * Drives libzentharo_jni the way the phone's Java side does, in a working directory that
 * holds the fixture (write_face_unlock_fixture), or none with "--no-models". Prints each step
 * and "N passed, N failed"; exits 1 on any failure.
 */
public final class Driver {
  private static final int W = 120;
  private static final int H = 160;
  private static int passed = 0;
  private static int failed = 0;

  private static void check(String what, boolean ok) {
    if (ok) {
      passed++;
    } else {
      failed++;
    }
    System.out.println((ok ? "ok      " : "FAILED  ") + what);
  }

  private static void checkEquals(String what, long expected, long actual) {
    check(what + " (expected " + expected + ", got " + actual + ")", expected == actual);
  }

  private static final float SENTINEL = 12345.0f;

  /** Every export of an unusable mode gives its failure value and touches no array. */
  private static void checkUnusable(String when) {
    byte[] frame = new byte[W * H];
    float[] score = {SENTINEL};
    float[] confidence = {SENTINEL};
    int[] count = {7};
    float[] mean = {SENTINEL};
    float[] var = {SENTINEL};
    checkEquals(when + ": setupEnrollJni", 5, ZentharoUtil.setupEnrollJni(frame, W, H, 0));
    checkEquals(when + ": setupReadGalleryJni", 0, ZentharoUtil.setupReadGalleryJni("gallery"));
    checkEquals(when + ": setupWriteGalleryJni", 0, ZentharoUtil.setupWriteGalleryJni("unused"));
    checkEquals(when + ": unlockReadGalleryJni", 0, ZentharoUtil.unlockReadGalleryJni("gallery"));
    checkEquals(
        when + ": unlockLoadRecognitionModelsJni", 0, ZentharoUtil.unlockLoadRecognitionModelsJni());
    checkEquals(
        when + ": unlockCompareFaceJni",
        5,
        ZentharoUtil.unlockCompareFaceJni(frame, W, H, 0, score, confidence));
    checkEquals(when + ": unlockIsBlackScreenJni", 0, ZentharoUtil.unlockIsBlackScreenJni(frame, W, H));
    ZentharoUtil.unlockGetGalleryStatisticsJni(count, mean, var);
    check(
        when + ": arrays untouched",
        score[0] == SENTINEL
            && confidence[0] == SENTINEL
            && count[0] == 7
            && mean[0] == SENTINEL
            && var[0] == SENTINEL);
    check(when + ": no file written", !new File("unused").exists());
  }

  private static byte[] read(String name) throws Exception {
    return Files.readAllBytes(Paths.get(name));
  }

  private static void noModels() {
    checkUnusable("before initializeJni");
    check("initializeJni without models gives false", !ZentharoUtil.initializeJni(new LockscreenConfig(), false));
    check("initializeJni setup without models gives false", !ZentharoUtil.initializeJni(new LockscreenConfig(), true));
    checkUnusable("after a failed initializeJni");
    ZentharoUtil.finalizeJni(false);
    ZentharoUtil.finalizeJni(true);
    checkUnusable("after finalizeJni");
  }

  private static void badInput() {
    float[] score = {SENTINEL};
    float[] confidence = {SENTINEL};
    byte[] frame = new byte[W * H];
    int[][] sizes = {
      {46341, 46341}, {2147483647, 2}, {16385, 1}, {-1, H}, {W, -7}, {0, H}, {W + 1, H},
    };
    for (int[] size : sizes) {
      String name = size[0] + " x " + size[1];
      checkEquals(
          "compare " + name, 5, ZentharoUtil.unlockCompareFaceJni(frame, size[0], size[1], 0, score, confidence));
      checkEquals("black screen " + name, 0, ZentharoUtil.unlockIsBlackScreenJni(frame, size[0], size[1]));
      checkEquals("enrol " + name, 5, ZentharoUtil.setupEnrollJni(frame, size[0], size[1], 0));
    }
    checkEquals("compare null frame", 5, ZentharoUtil.unlockCompareFaceJni(null, W, H, 0, score, confidence));
    checkEquals("compare null score", 5, ZentharoUtil.unlockCompareFaceJni(frame, W, H, 0, null, confidence));
    checkEquals(
        "compare empty confidence", 5, ZentharoUtil.unlockCompareFaceJni(frame, W, H, 0, score, new float[0]));
    checkEquals("compare short frame", 5, ZentharoUtil.unlockCompareFaceJni(new byte[W * H - 1], W, H, 0, score, confidence));
    checkEquals("enrol null frame", 5, ZentharoUtil.setupEnrollJni(null, W, H, 0));
    checkEquals("black screen null frame", 0, ZentharoUtil.unlockIsBlackScreenJni(null, W, H));
    check("sentinels untouched", score[0] == SENTINEL && confidence[0] == SENTINEL);
    checkEquals("setup read null path", 0, ZentharoUtil.setupReadGalleryJni(null));
    checkEquals("setup write null path", 0, ZentharoUtil.setupWriteGalleryJni(null));
    checkEquals("unlock read null path", 0, ZentharoUtil.unlockReadGalleryJni(null));
    checkEquals("setup write to a directory", 0, ZentharoUtil.setupWriteGalleryJni("."));
    int[] count = {7};
    float[] mean = {SENTINEL};
    ZentharoUtil.unlockGetGalleryStatisticsJni(count, mean, new float[0]);
    ZentharoUtil.unlockGetGalleryStatisticsJni(null, mean, new float[1]);
    check("statistics untouched", count[0] == 7 && mean[0] == SENTINEL);
  }

  private static void full() throws Exception {
    byte[] owner = read("owner.y");
    byte[] other = read("other.y");
    byte[] noNose = read("nonose.y");
    byte[] faceless = read("faceless.y");

    check("setup initializeJni", ZentharoUtil.initializeJni(new LockscreenConfig(), true));
    check("unlock initializeJni", ZentharoUtil.initializeJni(new LockscreenConfig(), false));
    badInput();

    checkEquals("enrol faceless", 1, ZentharoUtil.setupEnrollJni(faceless, W, H, 0));
    checkEquals("enrol without nose base", 2, ZentharoUtil.setupEnrollJni(noNose, W, H, 0));
    int code = -1;
    int enrolled = 0;
    while (enrolled < 10 && code != 4) {
      code = ZentharoUtil.setupEnrollJni(owner, W, H, 0);
      enrolled++;
      System.out.println("enrolment " + enrolled + ": " + code);
    }
    checkEquals("enrolment ends with 4 after max_enroll_images", 4, enrolled);
    checkEquals("gallery written", 1, ZentharoUtil.setupWriteGalleryJni("gallery"));
    check(
        "gallery mode 0600",
        PosixFilePermissions.toString(Files.getPosixFilePermissions(Paths.get("gallery"))).equals("rw-------"));

    checkEquals("gallery read", 1, ZentharoUtil.unlockReadGalleryJni("gallery"));
    checkEquals("models loaded", 1, ZentharoUtil.unlockLoadRecognitionModelsJni());
    checkEquals("owner not black", 0, ZentharoUtil.unlockIsBlackScreenJni(owner, W, H));
    byte[] dark = new byte[W * H];
    java.util.Arrays.fill(dark, (byte) 14);
    checkEquals("all-14 frame black", 1, ZentharoUtil.unlockIsBlackScreenJni(dark, W, H));

    float[] score = {-2.0f};
    float[] confidence = {-2.0f};
    int decision = ZentharoUtil.unlockCompareFaceJni(owner, W, H, 0, score, confidence);
    System.out.println("owner: decision " + decision + ", score " + score[0] + ", confidence " + confidence[0]);
    checkEquals("owner matches", 0, decision);
    check("owner: score above the threshold, confidence written", score[0] > 2.2f && confidence[0] != -2.0f);
    final float ownerScore = score[0];
    final float ownerConfidence = confidence[0];
    score[0] = -2.0f;
    confidence[0] = -2.0f;
    decision = ZentharoUtil.unlockCompareFaceJni(other, W, H, 0, score, confidence);
    System.out.println(
        "other face: decision " + decision + ", score " + score[0] + ", confidence " + confidence[0]);
    checkEquals("other face does not match", 2, decision);
    check(
        "other face: score written, at most the threshold, the owner's confidence",
        score[0] != -2.0f && score[0] <= 2.2f && confidence[0] == ownerConfidence);
    score[0] = -2.0f;
    confidence[0] = -2.0f;
    checkEquals("faceless", 3, ZentharoUtil.unlockCompareFaceJni(faceless, W, H, 0, score, confidence));
    check("faceless: -2.0 twice", score[0] == -2.0f && confidence[0] == -2.0f);
    score[0] = -2.0f;
    confidence[0] = -2.0f;
    checkEquals("no nose base", 4, ZentharoUtil.unlockCompareFaceJni(noNose, W, H, 0, score, confidence));
    check("no nose base: confidence written, score -2.0", score[0] == -2.0f && confidence[0] != -2.0f);

    int[] count = {7};
    float[] mean = {SENTINEL};
    float[] var = {SENTINEL};
    ZentharoUtil.unlockGetGalleryStatisticsJni(count, mean, var);
    System.out.println("statistics: n " + count[0] + ", mean " + mean[0] + ", var " + var[0]);
    checkEquals("statistics n", 1, count[0]);

    // The flag is clear: a second read needs no file.
    Files.move(Paths.get("gallery"), Paths.get("gallery.kept"));
    checkEquals("second read without the flag", 1, ZentharoUtil.unlockReadGalleryJni("gallery"));
    // A corrupt gallery is refused and the owner still scores.
    Files.write(Paths.get("corrupt"), new byte[] {1, 2, 3});
    ZentharoUtil.setWriteFlagJni();
    checkEquals("corrupt gallery", 0, ZentharoUtil.unlockReadGalleryJni("corrupt"));
    float[] again = {-2.0f};
    checkEquals(
        "owner after the corrupt gallery",
        0,
        ZentharoUtil.unlockCompareFaceJni(owner, W, H, 0, again, confidence));
    check("same score after the corrupt gallery", again[0] == ownerScore);

    // A missing field leaves the old context working; so does a double field.
    boolean threw = false;
    try {
      ZentharoUtil.initializeJni(new ConfigWithoutBlackScreen(), false);
    } catch (NoSuchFieldError e) {
      threw = true;
    }
    check("missing field: NoSuchFieldError", threw);
    threw = false;
    try {
      ZentharoUtil.initializeJni(new ConfigWithDouble(), false);
    } catch (NoSuchFieldError e) {
      threw = true;
    }
    check("double field: NoSuchFieldError", threw);
    checkEquals("old context still works", 1, ZentharoUtil.unlockIsBlackScreenJni(dark, W, H));

    ZentharoUtil.finalizeJni(true);
    ZentharoUtil.finalizeJni(false);
    checkUnusable("after finalizeJni");
  }

  public static void main(String[] args) throws Exception {
    System.loadLibrary("zentharo_jni");
    if (args.length == 1 && args[0].equals("--no-models")) {
      noModels();
    } else {
      full();
    }
    System.out.println(passed + " passed, " + failed + " failed");
    System.exit(failed == 0 ? 0 : 1);
  }
}
