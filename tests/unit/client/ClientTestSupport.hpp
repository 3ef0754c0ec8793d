#pragma once
// What the client tests share: a client whose components sit behind mock
// services that answer every fetch, a journal of what fake registration
// channels saw, and the fake channels themselves (made through the client's
// channel factory, so that watching, closing and aborting can be seen).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/MockServices.hpp"
#include "tessel/client/APIClient.hpp"
#include "tessel/client/ClientChannel.hpp"
#include "tessel/client/ClientNotify.hpp"
#include "tessel/client/OSEnvironment.hpp"
#include "tessel/contracts/IORecords.hpp"
#include "tessel/contracts/PLCRecords.hpp"
#include "tessel/contracts/WeighingRecords.hpp"

namespace tessel::test::client {

using ::testing::NiceMock;
using Level = ::Qorin::Common::Toolkit::Log::LogLevel;

// Lines in the order they were added, from any thread, with the time of each.
class Journal {
 public:
  using Clock = std::chrono::steady_clock;
  void Add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    times_.push_back(Clock::now());
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The time of the first line equal to line; fails the test when there is none.
  Clock::time_point TimeOf(const std::string& line) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i] == line)
        return times_[i];
    ADD_FAILURE() << "no journal line " << line;
    return {};
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
    times_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<Clock::time_point> times_;
};

// A registration channel: RegisterClient and UnRegisterClient run the test's
// behaviour (throwing fails the call and faults the channel, as a broken
// exchange does); Close, Abort and the calls are journalled with the
// channel's name; Fault() raises Faulted as the transport would.
class FakeChannel : public api::IAPIServiceChannel {
 public:
  FakeChannel(std::string name, std::shared_ptr<Journal> journal,
              std::shared_ptr<W::IAPIServiceCallback> callback)
      : name_(std::move(name)), journal_(std::move(journal)), callback_(std::move(callback)) {}

  const std::string& Name() const { return name_; }
  const std::shared_ptr<W::IAPIServiceCallback>& Callback() const { return callback_; }

  std::function<void(const OptionalString& clientID, const OptionalString& ipAddress,
                     const OptionalString& description, const OptionalString& ciphertext)>
      onRegister;
  std::function<bool(const OptionalString& clientID)> onUnregister;
  std::function<void()> onClose;

  void Fault() {
    {
      std::lock_guard lock(mutex_);
      state_ = api::CommunicationState::Faulted;
    }
    Faulted.Raise(*this, std::make_shared<const api::Events::EventArgs>());
  }
  void SetState(api::CommunicationState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }

  api::CommunicationState State() const noexcept override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void Open() override { SetState(api::CommunicationState::Opened); }
  void Close() override {
    journal_->Add("Close " + name_);
    if (onClose)
      onClose();
    SetState(api::CommunicationState::Closed);
  }
  void Abort() noexcept override {
    journal_->Add("Abort " + name_);
    SetState(api::CommunicationState::Closed);
  }

  void RegisterClient(const OptionalString& clientID, const OptionalString& ipAddress,
                      const OptionalString& description,
                      const OptionalString& ciphertext) override {
    journal_->Add("RegisterClient " + name_);
    Exchange([&] {
      if (onRegister)
        onRegister(clientID, ipAddress, description, ciphertext);
    });
  }
  bool UnRegisterClient(const OptionalString& clientID) override {
    journal_->Add("UnRegisterClient " + name_);
    bool result = true;
    Exchange([&] {
      if (onUnregister)
        result = onUnregister(clientID);
    });
    return result;
  }

  // The client uses nothing else of its registration channel.
  void ShutdownTerminal(const OptionalString&, bool) override { Unused(); }
  void SetNeedWeightData(const OptionalString&, bool) override { Unused(); }
  W::enumSwitchScaleResult SwitchScale(const OptionalString&, std::int32_t) override { Unused(); }
  void ShowSetupUI(const OptionalString&) override { Unused(); }
  std::shared_ptr<W::TerminalSetting> GetTerminalSetting(const OptionalString&) override {
    Unused();
  }
  void SetWeightWindowStatus(const OptionalString&,
                             const std::shared_ptr<W::WeightWindow>&) override {
    Unused();
  }
  std::shared_ptr<W::WeightWindow> GetWeightWindowStatus(const OptionalString&) override {
    Unused();
  }
  void InsertNewAlibi(const OptionalString&, const OptionalString&) override { Unused(); }
  std::shared_ptr<W::AlibiRecord> ReadAlibi(const OptionalString&, std::int32_t) override {
    Unused();
  }
  std::shared_ptr<W::ScaleSetting> GetScaleSetting(std::int32_t, const OptionalString&) override {
    Unused();
  }
  std::shared_ptr<W::ScaleWeightData> GetScaleWeight(const OptionalString&, std::int32_t) override {
    Unused();
  }
  W::enumTareResult ButtonTareScale(const OptionalString&, std::int32_t) override { Unused(); }
  W::enumTareResult KeyPadTareScale(const OptionalString&, std::int32_t,
                                    const std::shared_ptr<W::Weight>&) override {
    Unused();
  }
  W::enumTareResult ClearTare(const OptionalString&, std::int32_t) override { Unused(); }
  W::enumZeroResult ZeroScale(const OptionalString&, std::int32_t) override { Unused(); }
  W::enumSwitchUnitResult SwitchUnit(const OptionalString&, std::int32_t,
                                     W::enumWeightUnit) override {
    Unused();
  }
  W::enumSwitchUnitResult SwitchSecondaryUnit(const OptionalString&, std::int32_t,
                                              W::enumWeightUnit) override {
    Unused();
  }
  W::enumScaleWeighingMode GetScaleWeighingMode(const OptionalString&, std::int32_t) override {
    Unused();
  }
  W::enumZeroStatus IsAtZero(const OptionalString&, std::int32_t) override { Unused(); }

 private:
  template <class F>
  void Exchange(F&& call) {
    SetState(api::CommunicationState::Opened);
    try {
      call();
    } catch (const api::FaultException<>&) {
      throw;  // a fault answer leaves the channel open
    } catch (...) {
      SetState(api::CommunicationState::Faulted);
      throw;
    }
  }
  [[noreturn]] static void Unused() {
    throw std::logic_error("not an operation of the registration channel");
  }

  const std::string name_;
  const std::shared_ptr<Journal> journal_;
  const std::shared_ptr<W::IAPIServiceCallback> callback_;
  mutable std::mutex mutex_;
  api::CommunicationState state_ = api::CommunicationState::Created;
};

// A mock answer for every fetch of the component assembly: one scale, one
// local IO board, a PLC and an analog output setting.
inline void AnswerComponentFetches(MockAPIService& weighing, MockAPIServiceIO& io) {
  using ::testing::_;
  using ::testing::Return;
  auto terminal = std::make_shared<W::TerminalSetting>();
  terminal->SetScaleNos("1");
  terminal->SetCurrentScaleNo(1);
  ON_CALL(weighing, GetTerminalSetting(_)).WillByDefault(Return(terminal));
  ON_CALL(weighing, GetScaleSetting(_, _))
      .WillByDefault(Return(std::make_shared<W::ScaleSetting>()));
  ON_CALL(weighing, GetWeightWindowStatus(_))
      .WillByDefault(Return(std::make_shared<W::WeightWindow>()));
  ON_CALL(weighing, UnRegisterClient(_)).WillByDefault(Return(true));

  auto ioSetting = std::make_shared<IO::IOSetting>();
  auto devices = std::make_shared<
      api::Dictionary<IO::enumIOBoardType, std::shared_ptr<api::List<std::uint8_t>>>>();
  devices->Set(IO::enumIOBoardType::LocalIO, std::make_shared<api::List<std::uint8_t>>(1, 1));
  ioSetting->SetIODevices(devices);
  ON_CALL(io, GetIOSetting(_)).WillByDefault(Return(ioSetting));
  ON_CALL(io, GetPLCCardSettingFromServer(_))
      .WillByDefault(Return(std::make_shared<IO::PLCSetting>()));
  ON_CALL(io, GetAnalogOutputSetting(_))
      .WillByDefault(Return(std::make_shared<IO::AnalogOutputSetting>()));
}

// A client behind the service override, its components answered by the mocks.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    AnswerComponentFetches(*weighing, *io);
    client->SetUnitTestFlag(true);
    client->SetMockAPIService(weighing);
    client->SetMockAPIIOService(io);
    client->SetAssemblyObserver([this](std::string_view step) { steps->Add(std::string(step)); });
  }
  ~ClientTest() override {
    api::OSEnvironment::SetHostAddress(api::OSEnvironment::kDefaultHostAddress);
  }

  // Registration and temporary channels become fake channels named ch1, ch2,
  // ... in the order of creation; configure sets up each one as it is made.
  void UseFakeChannels(std::function<void(FakeChannel&, int index)> configure = {}) {
    client->SetChannelFactory([this, configure](const std::string&, std::int32_t,
                                                std::shared_ptr<W::IAPIServiceCallback> callback) {
      std::lock_guard lock(channelsMutex);
      const int index = static_cast<int>(channels.size()) + 1;
      auto channel =
          std::make_shared<FakeChannel>("ch" + std::to_string(index), journal, std::move(callback));
      if (configure)
        configure(*channel, index);
      channels.push_back(channel);
      return channel;
    });
  }
  std::shared_ptr<FakeChannel> Channel(int index) {
    std::lock_guard lock(channelsMutex);
    return index >= 1 && index <= static_cast<int>(channels.size())
               ? channels[static_cast<std::size_t>(index - 1)]
               : nullptr;
  }
  std::size_t ChannelCount() {
    std::lock_guard lock(channelsMutex);
    return channels.size();
  }
  // The dispatcher of the registration: the callback object of channel ch1.
  std::shared_ptr<api::ClientNotify> Dispatcher(int index = 1) {
    auto channel = Channel(index);
    return channel ? std::dynamic_pointer_cast<api::ClientNotify>(channel->Callback()) : nullptr;
  }

  LogCapture log;
  std::shared_ptr<NiceMock<MockAPIService>> weighing = std::make_shared<NiceMock<MockAPIService>>();
  std::shared_ptr<NiceMock<MockAPIServiceIO>> io = std::make_shared<NiceMock<MockAPIServiceIO>>();
  std::shared_ptr<api::APIClient> client = std::make_shared<api::APIClient>("terminal.test", 19001);
  std::shared_ptr<Journal> steps = std::make_shared<Journal>();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::mutex channelsMutex;
  std::vector<std::shared_ptr<FakeChannel>> channels;
};

}  // namespace tessel::test::client
