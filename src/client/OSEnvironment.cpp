/*
 * Holds one host address for the whole process, whichever object is asked: GetIPAddress returns
 * what SetHostAddress last stored, or kDefaultHostAddress before that.
 */
#include "tessel/client/OSEnvironment.hpp"

#include <mutex>
#include <utility>

namespace Korvax::Tessel::APIClient {

namespace {

struct HostAddressSetting {
  std::mutex mutex;
  std::string value = OSEnvironment::kDefaultHostAddress;
};

// Built once on first use, even when several threads arrive together.
HostAddressSetting& Setting() {
  static HostAddressSetting setting;
  return setting;
}

}  // namespace

std::string OSEnvironment::GetIPAddress() const {
  return HostAddress();
}

void OSEnvironment::Shutdown() {}

std::string OSEnvironment::HostAddress() {
  auto& setting = Setting();
  std::lock_guard lock(setting.mutex);
  // The copy is made before the lock is released.
  return setting.value;
}

void OSEnvironment::SetHostAddress(std::string hostAddress) {
  auto& setting = Setting();
  std::lock_guard lock(setting.mutex);
  setting.value = std::move(hostAddress);
}

}  // namespace Korvax::Tessel::APIClient
