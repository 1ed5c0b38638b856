// The test plug-ins of the device list, one source built in variants:
//   TDEV_CREATE 0 no "DeviceCreate", 1 a device, 2 the invalid handle;
//   TDEV_OPEN   what open answers; TDEV_ID, TDEV_NAME, TDEV_VERSION;
//   TDEV_WRITE / TDEV_READ  bytes storeState writes and restoreState reads.
#include "Evt_qv9m.h"
#include "test_device_log.h"

namespace {

TestDeviceLog g_log;

class TestDevice : public IQPXDevice {
 public:
  sbyte open() override {
    ++g_log.opens;
    return TDEV_OPEN;
  }
  void close() override { ++g_log.closes; }
  sbyte cmd(unsigned, unsigned, unsigned) override {
    ++g_log.cmds;
    return 1;
  }
  void poll() override { ++g_log.polls; }
  void show() override { ++g_log.shows; }
  void hide() override { ++g_log.hides; }
  unsigned getDeviceId() override { return TDEV_ID; }
  const char* getName() override { return TDEV_NAME; }
  const char* getVersion() override { return TDEV_VERSION; }
  void storeState(QPXFile& file) override {
    for (int i = 0; i < TDEV_WRITE; ++i) file.putc(0x40 + i);
  }
  void restoreState(QPXFile& file) override {
    ++g_log.restores;
    file.read(g_log.restored, 1, TDEV_READ);
  }
};

}  // namespace

extern "C" EVT_QV9M_API TestDeviceLog* TestDeviceLogOf() { return &g_log; }

#if TDEV_CREATE == 1
extern "C" EVT_QV9M_API HClass<IQPXDevice> DeviceCreate() {
  return HClass<IQPXDevice>::adopt(new TestDevice);
}
#elif TDEV_CREATE == 2
extern "C" EVT_QV9M_API HClass<IQPXDevice> DeviceCreate() { return HClass<IQPXDevice>(); }
#endif
