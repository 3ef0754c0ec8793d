#pragma once
// The internal service override of the PLC and analog output objects: while
// UnitTestFlag is set, their requests go to the MockAPIService object instead
// of a new IO-service channel, and no channel is built or released. Unit tests
// put a fake service behind an object this way; the client connection hands
// its own override on to the objects it builds.
//
// Thread safety: the four members may be called from any thread at the same time.

#include <memory>
#include <mutex>
#include <utility>

#include "tessel/contracts/IAPIServiceIO.hpp"

namespace tessel::plc {

class IOServiceOverride {
 public:
  using Service = ::Korvax::Tessel::APIClient::APIServiceIOReference::IAPIServiceIO;

  [[nodiscard]] bool UnitTestFlag() const {
    std::lock_guard lock(overrideMutex_);
    return unitTestFlag_;
  }
  void SetUnitTestFlag(bool value) {
    std::lock_guard lock(overrideMutex_);
    unitTestFlag_ = value;
  }
  [[nodiscard]] std::shared_ptr<Service> MockAPIService() const {
    std::lock_guard lock(overrideMutex_);
    return mockAPIService_;
  }
  void SetMockAPIService(std::shared_ptr<Service> value) {
    std::lock_guard lock(overrideMutex_);
    mockAPIService_ = std::move(value);
  }

 protected:
  IOServiceOverride() = default;
  IOServiceOverride(const IOServiceOverride&) = delete;
  IOServiceOverride& operator=(const IOServiceOverride&) = delete;
  ~IOServiceOverride() = default;

 private:
  mutable std::mutex overrideMutex_;
  bool unitTestFlag_ = false;
  std::shared_ptr<Service> mockAPIService_;
};

}  // namespace tessel::plc
