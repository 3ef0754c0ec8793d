/*
 * Builds sample records and scripted failures for the weighing tests, and puts a fake in place of
 * the real server channel. A test wraps a service object in FakeChannels, which installs a channel
 * factory; channels requested through it are then FakeChannel objects that forward to that
 * service. For a catch ladder, Throwing ends a mocked call in one Failure, ExpectedRung works out
 * which rung should catch it, and ExpectOneRecord compares the captured log with that rung. The
 * order of the Failure enumerators matters here, because typed faults are recognised by
 * comparison.
 */
#pragma once
// Helpers of the weighing unit tests: records, the failure kinds of the
// ladders with the rung each one should reach, and a scripted channel that
// stands in for the net.tcp channel behind the channel factory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "client/service/CatchLadder.hpp"
#include "support/MockServices.hpp"
#include "tessel/client/ClientChannel.hpp"
#include "tessel/client/ClientNotify.hpp"
#include "tessel/contracts/Faults.hpp"
#include "weighing/WeighingChannels.hpp"

namespace tessel::test {

using W::enumScaleWeighingMode;
using W::enumWeightStatus;
using W::enumWeightUnit;

// The factory in FakeChannels checks each channel it makes against this address and kPort, so a
// test that sets up its client with other values fails there.
inline const std::string kServer = "192.0.2.7";
inline constexpr std::int32_t kPort = 19001;
inline const std::string kClientID = "client-1";

// The status is VALID_WEIGHT whatever the value, so a test that needs another status has to set it
// on the returned record.
inline std::shared_ptr<W::Weight> MakeWeight(double value,
                                             enumWeightUnit unit = enumWeightUnit::kilograms,
                                             std::uint8_t digitals = 2) {
  auto weight = std::make_shared<W::Weight>();
  weight->SetWeightValue(value);
  weight->SetUnit(unit);
  weight->SetDigitals(digitals);
  weight->SetStatus(enumWeightStatus::VALID_WEIGHT);
  return weight;
}

// Gross, net and tare are taken as given and not checked against each other, so a caller that
// wants a consistent record must pass matching numbers, such as 12.5, 10.0 and 2.5. Each weight
// gets MakeWeight's defaults, kilograms and 2 digitals.
inline std::shared_ptr<W::ScaleWeightData> MakeWeightData(enumScaleWeighingMode mode, double gross,
                                                          double net, double tare) {
  auto data = std::make_shared<W::ScaleWeightData>();
  data->SetScaleWeighingMode(mode);
  data->SetGrossWeight(MakeWeight(gross));
  data->SetNetWeight(MakeWeight(net));
  data->SetTareWeight(MakeWeight(tare));
  // Slightly off the gross weight, so that a mix-up of the two shows in a comparison: a gross of
  // 12.5 gives 12.501 here. The digitals stay at 2 although the value has a third decimal.
  data->SetHighSolutionWeight(MakeWeight(gross + 0.001));
  data->SetWeightStable(true);
  return data;
}

// The three units share one type, so the compiler does not notice when two are swapped; the order
// is primary, second, current.
inline std::shared_ptr<W::ScaleSetting> MakeScaleSetting(std::int32_t scaleNo,
                                                         enumWeightUnit primary,
                                                         enumWeightUnit second,
                                                         enumWeightUnit current) {
  auto setting = std::make_shared<W::ScaleSetting>();
  setting->SetScaleNO(scaleNo);
  setting->SetPrimaryUnit(primary);
  setting->SetSecondUnit(second);
  setting->SetCurrentUnit(current);
  return setting;
}

// The current scale is not checked against the list of scale numbers, and an absent list is passed
// on as absent, so a test can also build a setting whose parts do not agree.
inline std::shared_ptr<W::TerminalSetting> MakeTerminalSetting(api::OptionalString scaleNos,
                                                               std::int32_t currentScaleNo) {
  auto setting = std::make_shared<W::TerminalSetting>();
  setting->SetScaleNos(std::move(scaleNos));
  setting->SetCurrentScaleNo(currentScaleNo);
  setting->SetSerialNumber("T-0042");
  return setting;
}

// The failure kinds a call can end in, typed faults first.
enum class Failure {
  ConnectIsIllegal,
  ServiceUnavailable,
  ScaleNotExist,
  SDServerNotConnected,
  SDServerPerformFailed,
  UnitIsNotSupport,
  // Divides the enumeration: ExpectedRung treats whatever is declared above this value as a typed
  // fault. A new typed fault must go above it and any other kind below, or the wrong rung is
  // expected.
  Untyped,
  Communication,
  Timeout,
  Other,
};

// Lists the enumerators by hand, so a new one must be added here too or tests that loop over the
// list skip it. The vector is built on the first call, which makes it usable while other static
// objects are still being initialised.
inline const std::vector<Failure>& AllFailures() {
  static const std::vector<Failure> all = {Failure::ConnectIsIllegal,
                                           Failure::ServiceUnavailable,
                                           Failure::ScaleNotExist,
                                           Failure::SDServerNotConnected,
                                           Failure::SDServerPerformFailed,
                                           Failure::UnitIsNotSupport,
                                           Failure::Untyped,
                                           Failure::Communication,
                                           Failure::Timeout,
                                           Failure::Other};
  return all;
}

// Has no path that returns: the cases either throw or break to the throw at the end, as the
// noreturn attribute requires.
[[noreturn]] inline void ThrowFailure(Failure failure) {
  switch (failure) {
    case Failure::ConnectIsIllegal:
      throw TypedFault<W::ConnectIsIllegalExceptionFault>();
    case Failure::ServiceUnavailable:
      throw TypedFault<W::APIServiceIsUnavailableExceptionFault>();
    case Failure::ScaleNotExist:
      throw TypedFault<W::ScaleNotExistExceptionFault>();
    case Failure::SDServerNotConnected:
      throw TypedFault<W::SDServerNotConnectedExceptionFault>();
    case Failure::SDServerPerformFailed:
      throw TypedFault<W::SDServerPerformFailedExceptionFault>();
    case Failure::UnitIsNotSupport:
      throw TypedFault<W::UnitIsNotSupportExceptionFault>();
    case Failure::Untyped:
      throw UntypedFault();
    case Failure::Communication:
      throw CommunicationFailure();
    case Failure::Timeout:
      throw TimeoutFailure();
    case Failure::Other:
      // Leaves the switch for the plain runtime_error below, which stands for an exception that is
      // neither a service fault nor a communication or timeout failure.
      break;
  }
  throw std::runtime_error("some other error");
}

// A gmock action that ends the call in the failure.
template <class R>
auto Throwing(Failure failure) {
  // Accepts arguments of any number and type, so one action fits mock methods of different
  // signatures. The return type has to be spelled out as R because the body yields no value from
  // which it could be deduced. The failure is captured by value, so the action may outlive the
  // call that made it.
  return [failure](auto&&...) -> R { ThrowFailure(failure); };
}

// The text after "<operation>: " of the record for a failure that reached
// that rung.
inline std::string RungName(Failure failure) {
  using service::FailureKind;
  using service::FaultId;
  // The wording comes from service::FaultText and service::FailureText instead of being repeated
  // here, so a changed text does not break the tests that compare against this name. Typed faults
  // are looked up by FaultId, the remaining kinds by FailureKind.
  switch (failure) {
    case Failure::ConnectIsIllegal:
      return service::FaultText(FaultId::ConnectIsIllegal);
    case Failure::ServiceUnavailable:
      return service::FaultText(FaultId::APIServiceIsUnavailable);
    case Failure::ScaleNotExist:
      return service::FaultText(FaultId::ScaleNotExist);
    case Failure::SDServerNotConnected:
      return service::FaultText(FaultId::SDServerNotConnected);
    case Failure::SDServerPerformFailed:
      return service::FaultText(FaultId::SDServerPerformFailed);
    case Failure::UnitIsNotSupport:
      return service::FaultText(FaultId::UnitIsNotSupport);
    case Failure::Untyped:
      return std::string(service::FailureText(FailureKind::OtherFault));
    case Failure::Communication:
      return std::string(service::FailureText(FailureKind::Communication));
    case Failure::Timeout:
      return std::string(service::FailureText(FailureKind::Timeout));
    case Failure::Other:
      break;
  }
  return std::string(service::FailureText(FailureKind::OtherError));
}

// The rung that catches a failure in a ladder of the given kinds: its own
// when listed; a typed fault the ladder does not name counts as an undeclared
// service fault. A communication failure is logged as one also where the
// ladder has no rung of its own for it (at the same level as any other error).
inline Failure ExpectedRung(const std::vector<Failure>& ladder, Failure thrown) {
  // A listed failure is its own rung, wherever it stands in the ladder: the position in the vector
  // plays no part.
  if (std::find(ladder.begin(), ladder.end(), thrown) != ladder.end())
    return thrown;
  // Relies on the enumerator order. With kStandardLadder, which does not list UnitIsNotSupport,
  // that fault compares below Untyped and is expected at the Untyped rung, while ScaleNotExist is
  // listed and was already returned above.
  if (thrown < Failure::Untyped)
    return Failure::Untyped;
  return thrown;
}

// The ladder of most scale operations and of the terminal's scale switch.
inline const std::vector<Failure> kStandardLadder = {Failure::ConnectIsIllegal,
                                                     Failure::ServiceUnavailable,
                                                     Failure::ScaleNotExist,
                                                     Failure::SDServerNotConnected,
                                                     Failure::SDServerPerformFailed,
                                                     Failure::Untyped,
                                                     Failure::Communication,
                                                     Failure::Timeout,
                                                     Failure::Other};

// The failure's name as a test name part.
inline std::string FailureId(Failure failure) {
  // GoogleTest accepts letters, digits and underscores in parameterised test names, so spaces and
  // punctuation are dropped: a text like "not found: x" would become "notfoundx". Names must also
  // be unique within a suite, so two texts may not differ in punctuation alone.
  const auto name = RungName(failure);
  std::string id;
  // The cast below matters because isalnum is undefined for negative values, which a plain char
  // can hold for characters outside ASCII.
  for (const char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)))
      id += c;
  return id;
}

// Checks the one log record of a ladder rung.
inline void ExpectOneRecord(const LogCapture& log, const std::string& operation, Failure rung) {
  const auto records = log.Records();
  // Ends this helper when the count is wrong, which protects the accesses to records[0] below. The
  // calling test carries on, since a fatal assertion returns from the current function alone.
  ASSERT_EQ(records.size(), 1u) << operation;
  EXPECT_EQ(records[0].message, operation + ": " + RungName(rung));
  // An undeclared service fault is expected at level 1, and every other rung, typed faults
  // included, at level 2. The cast lets the level be compared and printed as a number.
  EXPECT_EQ(static_cast<int>(records[0].level), rung == Failure::Untyped ? 1 : 2) << operation;
  EXPECT_TRUE(records[0].failure != nullptr);
}

// A channel that stands in for the net.tcp one: opens on its first call,
// forwards the calls to a service object, faults when a call fails to
// communicate, and counts closes and aborts.
class FakeChannel : public api::IAPIServiceChannel {
 public:
  explicit FakeChannel(std::shared_ptr<W::IAPIService> service,
                       std::shared_ptr<W::IAPIServiceCallback> callback)
      : service_(std::move(service)), callback_(std::move(callback)) {}

  api::CommunicationState State() const noexcept override { return state_.load(); }
  // Raises no event and does not look at the previous state. The forwarded calls do not need it,
  // because Use opens a new channel by itself.
  void Open() override { state_ = api::CommunicationState::Opened; }
  // With closeFails set, the channel ends up Faulted and raises Faulted but not Closed, then
  // throws, so the caller still has a channel to abort. The attempt is counted in both outcomes.
  void Close() override {
    ++closes;
    if (closeFails) {
      EnterFaulted();
      throw api::CommunicationException("the close failed");
    }
    // Set before the event is raised, so that a handler asking for State() already sees Closed.
    state_ = api::CommunicationState::Closed;
    Closed.Raise(*this, std::make_shared<const api::Events::EventArgs>());
  }
  // Does not throw on account of closeFails, so it works as the fallback after a failed Close. It
  // raises Closed as an orderly close does; a test tells the two apart by the counters.
  void Abort() noexcept override {
    ++aborts;
    state_ = api::CommunicationState::Closed;
    Closed.Raise(*this, std::make_shared<const api::Events::EventArgs>());
  }
  // As the transport does when it finds the connection broken.
  void EnterFaulted() {
    state_ = api::CommunicationState::Faulted;
    Faulted.Raise(*this, std::make_shared<const api::Events::EventArgs>());
  }

  // Lets a test play the server and push notifications to the client through the callback that was
  // handed to the factory.
  const std::shared_ptr<W::IAPIServiceCallback>& Callback() const { return callback_; }

  std::atomic<int> closes{0};
  std::atomic<int> aborts{0};
  // Stays in force until it is reset, so repeated closes keep failing.
  std::atomic<bool> closeFails{false};

  // This and the operations below pass their arguments on unchanged through Use, which handles
  // opening and faulting. An operation added to the interface has to go through Use as well, or it
  // would leave the channel state untouched.
  void ShutdownTerminal(const OptionalString& id, bool force) override {
    Use([&](W::IAPIService& s) { s.ShutdownTerminal(id, force); });
  }
  void RegisterClient(const OptionalString& id, const OptionalString& ip,
                      const OptionalString& description,
                      const OptionalString& ciphertext) override {
    Use([&](W::IAPIService& s) { s.RegisterClient(id, ip, description, ciphertext); });
  }
  bool UnRegisterClient(const OptionalString& id) override {
    return Use([&](W::IAPIService& s) { return s.UnRegisterClient(id); });
  }
  void SetNeedWeightData(const OptionalString& id, bool need) override {
    Use([&](W::IAPIService& s) { s.SetNeedWeightData(id, need); });
  }
  W::enumSwitchScaleResult SwitchScale(const OptionalString& id, std::int32_t no) override {
    return Use([&](W::IAPIService& s) { return s.SwitchScale(id, no); });
  }
  void ShowSetupUI(const OptionalString& id) override {
    Use([&](W::IAPIService& s) { s.ShowSetupUI(id); });
  }
  std::shared_ptr<W::TerminalSetting> GetTerminalSetting(const OptionalString& id) override {
    return Use([&](W::IAPIService& s) { return s.GetTerminalSetting(id); });
  }
  void SetWeightWindowStatus(const OptionalString& id,
                             const std::shared_ptr<W::WeightWindow>& window) override {
    Use([&](W::IAPIService& s) { s.SetWeightWindowStatus(id, window); });
  }
  std::shared_ptr<W::WeightWindow> GetWeightWindowStatus(const OptionalString& id) override {
    return Use([&](W::IAPIService& s) { return s.GetWeightWindowStatus(id); });
  }
  void InsertNewAlibi(const OptionalString& id, const OptionalString& data) override {
    Use([&](W::IAPIService& s) { s.InsertNewAlibi(id, data); });
  }
  std::shared_ptr<W::AlibiRecord> ReadAlibi(const OptionalString& id, std::int32_t alibi) override {
    return Use([&](W::IAPIService& s) { return s.ReadAlibi(id, alibi); });
  }
  // The scale number comes first here, unlike in the other scale operations, where the client id
  // leads.
  std::shared_ptr<W::ScaleSetting> GetScaleSetting(std::int32_t no,
                                                   const OptionalString& id) override {
    return Use([&](W::IAPIService& s) { return s.GetScaleSetting(no, id); });
  }
  std::shared_ptr<W::ScaleWeightData> GetScaleWeight(const OptionalString& id,
                                                     std::int32_t no) override {
    return Use([&](W::IAPIService& s) { return s.GetScaleWeight(id, no); });
  }
  W::enumTareResult ButtonTareScale(const OptionalString& id, std::int32_t no) override {
    return Use([&](W::IAPIService& s) { return s.ButtonTareScale(id, no); });
  }
  W::enumTareResult KeyPadTareScale(const OptionalString& id, std::int32_t no,
                                    const std::shared_ptr<W::Weight>& tare) override {
    return Use([&](W::IAPIService& s) { return s.KeyPadTareScale(id, no, tare); });
  }
  W::enumTareResult ClearTare(const OptionalString& id, std::int32_t no) override {
    return Use([&](W::IAPIService& s) { return s.ClearTare(id, no); });
  }
  W::enumZeroResult ZeroScale(const OptionalString& id, std::int32_t no) override {
    return Use([&](W::IAPIService& s) { return s.ZeroScale(id, no); });
  }
  W::enumSwitchUnitResult SwitchUnit(const OptionalString& id, std::int32_t no,
                                     W::enumWeightUnit unit) override {
    return Use([&](W::IAPIService& s) { return s.SwitchUnit(id, no, unit); });
  }
  W::enumSwitchUnitResult SwitchSecondaryUnit(const OptionalString& id, std::int32_t no,
                                              W::enumWeightUnit unit) override {
    return Use([&](W::IAPIService& s) { return s.SwitchSecondaryUnit(id, no, unit); });
  }
  W::enumScaleWeighingMode GetScaleWeighingMode(const OptionalString& id,
                                                std::int32_t no) override {
    return Use([&](W::IAPIService& s) { return s.GetScaleWeighingMode(id, no); });
  }
  W::enumZeroStatus IsAtZero(const OptionalString& id, std::int32_t no) override {
    return Use([&](W::IAPIService& s) { return s.IsAtZero(id, no); });
  }

 private:
  // A call opens the channel; a failed exchange (not a fault, which is an
  // answer) faults it.
  template <class F>
  std::invoke_result_t<F&, W::IAPIService&> Use(F&& call) {
    // The exchange succeeds only from Created, so the first call opens the channel, while one that
    // is already Closed or Faulted keeps its state instead of being reopened. The call itself is
    // forwarded in either case.
    auto expected = api::CommunicationState::Created;
    state_.compare_exchange_strong(expected, api::CommunicationState::Opened);
    try {
      // Returning the call's result directly also works when it is void, which lets one template
      // serve all operations.
      return call(*service_);
    } catch (const api::FaultException<>&) {
      // Faults are handled ahead of CommunicationException, so that an answer from the service
      // does not reach the handler below and fault a working channel.
      throw;
    } catch (const api::CommunicationException&) {
      // The state changes and Faulted is raised before the exception travels on, so a caller that
      // catches it already finds the channel faulted.
      EnterFaulted();
      throw;
    }
  }

  std::shared_ptr<W::IAPIService> service_;
  std::shared_ptr<W::IAPIServiceCallback> callback_;
  std::atomic<api::CommunicationState> state_{api::CommunicationState::Created};
};

// Puts a factory of FakeChannels behind the terminal's and scales' channels
// while it lives, and remembers every channel it made.
class FakeChannels {
 public:
  // The factory keeps a pointer to this object, which is why copying is deleted. Use one instance
  // at a time: a second one replaces the first one's factory, and whichever is destroyed first
  // clears the factory for both.
  explicit FakeChannels(std::shared_ptr<W::IAPIService> service) : service_(std::move(service)) {
    weighing::SetChannelFactory(
        [this](const std::string& server, std::int32_t port,
               std::shared_ptr<W::IAPIServiceCallback> callback,
               const service::BindingPtr& binding) -> std::shared_ptr<api::IAPIServiceChannel> {
          // Checked first, so a failed creation leaves no entry in Made() or Bindings().
          if (failCreation)
            throw std::invalid_argument("not a valid endpoint address");
          // These checks do not stop the creation: on a mismatch the test is marked as failed and
          // still gets its channel.
          EXPECT_EQ(server, kServer);
          EXPECT_EQ(port, kPort);
          auto channel = std::make_shared<FakeChannel>(service_, std::move(callback));
          // Both lists grow under one lock, so entry i of Bindings() belongs to entry i of Made().
          std::lock_guard lock(mutex_);
          made_.push_back(channel);
          bindings_.push_back(binding);
          return channel;
        });
  }
  // Installs an empty factory, so that a channel created later does not reach the lambda and its
  // pointer to a destroyed object.
  ~FakeChannels() { weighing::SetChannelFactory({}); }
  FakeChannels(const FakeChannels&) = delete;
  FakeChannels& operator=(const FakeChannels&) = delete;

  // Returns a copy taken under the lock, so the caller can walk it while further channels are
  // made. The shared pointers held here keep a channel alive after the client has dropped it, so
  // its counters can still be read.
  std::vector<std::shared_ptr<FakeChannel>> Made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }
  std::size_t Count() const { return Made().size(); }
  // The binding each channel was made with, in the order of Made().
  std::vector<service::BindingPtr> Bindings() const {
    std::lock_guard lock(mutex_);
    return bindings_;
  }
  // Null while no channel has been made.
  std::shared_ptr<FakeChannel> Last() const {
    auto all = Made();
    return all.empty() ? nullptr : all.back();
  }

  std::atomic<bool> failCreation{false};

 private:
  // One service object serves all the channels made, so expectations set on it cover calls across
  // a reconnect.
  std::shared_ptr<W::IAPIService> service_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeChannel>> made_;
  std::vector<service::BindingPtr> bindings_;
};

}  // namespace tessel::test
