/*
 * Joins a firmware model to an emulated usbfs device. The device's bulk OUT data and vendor
 * request go to the firmware, and the firmware's IN transfers and unplug go back to the device. A
 * configuration the host sets is copied into the sysfs attribute. The hooks are set before the
 * testbed attaches the device, and the firmware starts before the device is listed. The claimed
 * flag is passed as DeviceSpec's configured field, so a device claimed elsewhere starts
 * configured.
 */
#include "tools/usbfs/EmulatedProgrammer.h"

#include "tools/sim/Card.h"

namespace nurva::usbfs {

EmulatedProgrammer::EmulatedProgrammer(Testbed& bed, int port, uint16_t vendor, uint16_t product,
                                       const sim::ProgrammerConfig& cfg, bool claimedElsewhere)
    : sys_(SysfsPath(port)) {
  sim::Card card(cfg.cardDir);
  sim::FirmwareHooks hooks;
  // QueueIn returns false once the device is unplugged, and the transfer is then dropped.
  hooks.sendIn = [this](std::span<const uint8_t> t) { return dev_.QueueIn(t); };
  hooks.unplug = [this] { dev_.Unplug(); };
  fw_ = std::make_unique<sim::Firmware>(sim::BuildState(cfg, card, nullptr), cfg.cardDir, sim::DefaultCommands(),
                                        std::move(hooks), "usb-" + std::to_string(port));
  // The host's configuration shows in sysfs, where libusb reads the active one.
  dev_.SetHooks({[this](std::span<const uint8_t> f) { fw_->Deliver(f); }, [this] { fw_->VendorRequest(); },
                 [&bed, this](int v) { bed.SetAttribute(sys_, "bConfigurationValue", std::to_string(v)); }});
  dev_.SetClaimedElsewhere(claimedElsewhere);
  fw_->Start();
  bed.Add({port, vendor, product, claimedElsewhere}, &dev_);
}

// The firmware is stopped here, before fw_ and then dev_ are destroyed, so its hooks no longer
// reach them.
EmulatedProgrammer::~EmulatedProgrammer() { fw_->Stop(); }

}  // namespace nurva::usbfs
