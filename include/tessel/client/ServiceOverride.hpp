#pragma once
// The internal service override of a component: while UnitTestFlag is set,
// the component's remote operations go to the MockAPIService object instead
// of a channel, and no channel is created, watched or released. Unit tests put
// a fake service behind a component this way; the client connection hands its
// own override on to the components it builds, and the terminal and the IO
// manager hand theirs on to the scales and boards they make.
//
// Every component that makes remote calls derives from
// ServiceOverride<IAPIService> or ServiceOverride<IAPIServiceIO>.
//
// Thread safety: the members may be called from any thread at the same time.
// The override has a mutex of its own that is never held while anything else
// is locked or called, so a component may read it under its own mutex.
//
// After an exception: the members throw nothing of their own; a change takes
// effect with the component's next operation.

#include <memory>
#include <mutex>
#include <utility>

namespace Korvax::Tessel::APIClient {

struct NetTcpBinding;

template <class Service>
class ServiceOverride {
 public:
  using ServicePtr = std::shared_ptr<Service>;
  // The flag and the object as one operation reads them.
  struct OverrideState {
    bool unitTestFlag;
    ServicePtr mockAPIService;
    // The binding of the channels the component builds; null for the
    // library's default NetTcpBinding().
    std::shared_ptr<const NetTcpBinding> binding;
  };

  [[nodiscard]] bool UnitTestFlag() const {
    std::lock_guard lock(overrideMutex_);
    return unitTestFlag_;
  }
  void SetUnitTestFlag(bool value) {
    std::lock_guard lock(overrideMutex_);
    unitTestFlag_ = value;
  }
  [[nodiscard]] ServicePtr MockAPIService() const {
    std::lock_guard lock(overrideMutex_);
    return mockAPIService_;
  }
  void SetMockAPIService(ServicePtr value) {
    std::lock_guard lock(overrideMutex_);
    mockAPIService_ = std::move(value);
  }
  // Internal: the binding of the channels this component builds, handed on
  // by the client (and by the terminal and the IO manager to their scales and
  // boards) like the override. Null means the library's default.
  [[nodiscard]] std::shared_ptr<const NetTcpBinding> ChannelBinding() const {
    std::lock_guard lock(overrideMutex_);
    return binding_;
  }
  void SetChannelBinding(std::shared_ptr<const NetTcpBinding> value) {
    std::lock_guard lock(overrideMutex_);
    binding_ = std::move(value);
  }

 protected:
  ServiceOverride() = default;
  ServiceOverride(const ServiceOverride&) = delete;
  ServiceOverride& operator=(const ServiceOverride&) = delete;
  ~ServiceOverride() = default;

  // Both values, read together.
  [[nodiscard]] OverrideState CurrentOverride() const {
    std::lock_guard lock(overrideMutex_);
    return {unitTestFlag_, mockAPIService_, binding_};
  }

 private:
  mutable std::mutex overrideMutex_;
  bool unitTestFlag_ = false;
  ServicePtr mockAPIService_;
  std::shared_ptr<const NetTcpBinding> binding_;
};

}  // namespace Korvax::Tessel::APIClient
