// What a test plug-in saw: it exports its log as "TestDeviceLogOf" so that the
// tests can look at it through the loader.
#pragma once

struct TestDeviceLog {
  int opens = 0, closes = 0, cmds = 0, polls = 0, shows = 0, hides = 0, win_events = 0;
  int restores = 0;
  unsigned char restored[16] = {};  // the bytes the last restoreState read
};
using TestDeviceLogFn = TestDeviceLog* (*)();
