package com.drovane.zentharo;

/**
 * The complete configuration: the fields of ConfigWithoutBlackScreen (the native side finds
 * inherited fields too) and the black-screen threshold.
 */
public class LockscreenConfig extends ConfigWithoutBlackScreen {
  public int black_screen_threshold = 15;
}
