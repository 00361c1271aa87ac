// The additions of the test build of the library: a host test hands it the driver calls
// to use (the stand-in driver of the test program), before the first AbortAll, and may
// have the link's fixed pauses skipped, so a discovery costs only its exchanges.
#include "transport/MsgQueue.h"
#include "transport/TimeSeam.h"
#include "usbio/win32/DriverCalls.h"

namespace {
// Fixed pauses take no time; a reply is still awaited for real.
class NoFixedPauses : public nurva::TTimeSeam {
 public:
  void Pause(uint32_t) override {}
  bool AwaitPacket(nurva::TMsgQueue& queue, uint32_t ms) override { return queue.Event().WaitFor(ms); }
};
NoFixedPauses gNoFixedPauses;
}  // namespace

extern "C" __declspec(dllexport) void NurvaTest_UseDriverCalls(const nurva::usbio::win32::DriverCalls* calls) {
  nurva::usbio::win32::SetDriverCalls(calls);
}

extern "C" __declspec(dllexport) void NurvaTest_SkipFixedPauses(int skip) {
  nurva::SetTimeSeam(skip ? &gNoFixedPauses : nullptr);
}
