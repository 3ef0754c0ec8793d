// The IO-service client against the terminal simulator: every operation with its answer, and
// every fault record of the IO service as its typed fault.
//
// The simulator has a local board in slot 1 and a remote board in slot 3, ports 1 to 8 each,
// every level Low; a PLC card (ProfiBusDP, 8/8 bytes) and an analog output card (Current,
// zero 4, span 20), both out of application mode.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/Simulator.hpp"
#include "tessel/client/APIServiceIOClient.hpp"
#include "tessel/client/Exceptions.hpp"
#include "tessel/contracts/Faults.hpp"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;
namespace api = ::Korvax::Tessel::APIClient;
namespace IO = api::APIServiceIOReference;
using api::OptionalString;

// Drives the IO operations over one channel per test and compares the answers, or the typed
// exceptions, with what the simulator holds. State is prepared with simulator commands or with
// earlier calls of the same test, so the steps within a test depend on their order. Operations
// without a return value are checked through the simulator's "last" command, which repeats the
// arguments it received. ExpectTyped does the same work for faults: it accepts one detail type and
// can inspect its fields.
const std::string kClient = "6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";
constexpr auto kLocal = IO::enumIOBoardType::LocalIO;
constexpr auto kRemote = IO::enumIOBoardType::RemoteIO;

// Each test gets its own simulator and client, so levels, modes and pending faults never carry
// over from one test to another.
class ChannelIO : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the port is known here. No explicit open is
  // needed: the first call opens the channel.
  ChannelIO() {
    api::NetTcpBinding binding;
    binding.OpenTimeout = binding.SendTimeout = binding.CloseTimeout = 10s;
    client_ = std::make_shared<api::APIServiceIOClient>(
        binding, api::EndpointAddress("net.tcp://127.0.0.1:" + std::to_string(sim_.Port()) +
                                      "/APIServiceIO"));
  }
  // Declared before the client, so it is destroyed after it and the server outlives the fixture's
  // hold on the channel.
  Simulator sim_;
  std::shared_ptr<api::APIServiceIOClient> client_;
};

TEST_F(ChannelIO, EveryOperationGetsTheSimulatorsAnswer) {
  auto& c = *client_;
  const auto setting = c.GetIOSetting(kClient);
  ASSERT_TRUE(setting && setting->IODevices());
  const auto* local = setting->IODevices()->Find(kLocal);
  const auto* remote = setting->IODevices()->Find(kRemote);
  // Find gives a pointer to an entry that can itself be empty, so both levels are checked before
  // the double dereference below.
  ASSERT_TRUE(local && *local && remote && *remote);
  EXPECT_EQ(**local, (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(**remote, (std::vector<std::uint8_t>{3}));
  EXPECT_FALSE(setting->AutoResetRisingEdgeEvents());

  EXPECT_TRUE(c.SetOutputStatus(kClient, kRemote, 3, 2, IO::enumElectricalLevel::High));
  EXPECT_EQ(c.GetOutputStatus(kClient, kRemote, 3, 2), IO::enumElectricalLevel::High);
  // An Invalid level is turned down with a false answer, not with a fault.
  EXPECT_FALSE(c.SetOutputStatus(kClient, kRemote, 3, 2, IO::enumElectricalLevel::Invalid));

  // The port starts Low, so going High makes a rising edge. The event stays set until it is reset,
  // even though the level remains High.
  sim_.Command("set input LocalIO 1 4 High");
  const auto input = c.GetInputStatus(kClient, kLocal, 1, 4);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->ElectricalLevel(), IO::enumElectricalLevel::High);
  EXPECT_TRUE(input->HaveRisingEdgeEvent());
  EXPECT_TRUE(input->IsValid());
  EXPECT_TRUE(c.ResetRisingEdgeEvent(kClient, kLocal, 1, 4));
  EXPECT_FALSE(c.GetInputStatus(kClient, kLocal, 1, 4)->HaveRisingEdgeEvent());
  // Needs the High level from above: only a change from High to Low makes a falling edge.
  sim_.Command("set input LocalIO 1 4 Low");
  EXPECT_TRUE(c.GetInputStatus(kClient, kLocal, 1, 4)->HaveFallingEdgeEvent());
  EXPECT_TRUE(c.ResetFallingEdgeEvent(kClient, kLocal, 1, 4));
  EXPECT_FALSE(c.GetInputStatus(kClient, kLocal, 1, 4)->HaveFallingEdgeEvent());

  const auto board = c.GetIOBoardIOStatus(kClient, kRemote, 3);
  ASSERT_TRUE(board && board->InputStatuses() && board->OutputStatuses());
  EXPECT_TRUE(board->IsAvailable());
  EXPECT_EQ(board->InputStatuses()->size(), 8u);
  ASSERT_TRUE(board->OutputStatuses()->Find(2));
  // Still High from the write to port 2 above; the refused Invalid write changed nothing.
  EXPECT_EQ(*board->OutputStatuses()->Find(2), IO::enumElectricalLevel::High);

  EXPECT_TRUE(c.SetNeedIOStatus(kClient, true));
  EXPECT_EQ(sim_.Command("last SetNeedIOStatus"), "OK " + kClient + " true");
  EXPECT_TRUE(c.SetAutoResetEdgeEventBehavior(kClient, true, false));
  // This flag was false in the first reading, so true shows that the call took effect.
  EXPECT_TRUE(c.GetIOSetting(kClient)->AutoResetRisingEdgeEvents());

  const auto plc = c.GetPLCCardSettingFromServer(kClient);
  ASSERT_TRUE(plc);
  EXPECT_EQ(plc->PLCType(), IO::enumPLCType::ProfiBusDP);
  EXPECT_EQ(plc->InputCyclicLength(), 8);
  c.SetPlcAppIoSDKUsage(kClient, true, 4, 3);
  EXPECT_EQ(sim_.Command("last SetPlcAppIoSDKUsage"), "OK " + kClient + " true 4 3");
  EXPECT_EQ(c.CyclicOutputData(kClient, std::make_shared<std::vector<std::uint8_t>>(
                                            std::vector<std::uint8_t>{0x10, 0x20, 0x30})),
            IO::enumPLCOperationResult::PLC_SUCCESSFULLY);
  EXPECT_EQ(sim_.Command("last CyclicOutputData"), "OK " + kClient + " 102030");
  // The simulator feeds the output back as input: the three bytes 10 20 30 sent above return as a
  // block of four, filled up with 00.
  const auto block = c.CyclicInputData(kClient);
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 0x00}));

  const auto ao = c.GetAnalogOutputSetting(kClient);
  ASSERT_TRUE(ao);
  EXPECT_EQ(ao->OutputType(), IO::enumAnalogOutputType::Current);
  EXPECT_DOUBLE_EQ(ao->ZeroValue(), 4.0);
  EXPECT_DOUBLE_EQ(ao->SpanValue(), 20.0);
  // The first argument switches application mode on, which SetAnalogOutputValue below requires;
  // without it that call ends in a fault. The values 0.5 and 12.25 are exact in binary, so
  // rounding plays no part in the comparison.
  c.CalibrateAnalogOutput(kClient, true, 0.5, 12.25);
  const auto calibrated = c.GetAnalogOutputSetting(kClient);
  EXPECT_TRUE(calibrated->IsAppModeEnabled());
  EXPECT_DOUBLE_EQ(calibrated->ZeroValue(), 0.5);
  EXPECT_DOUBLE_EQ(calibrated->SpanValue(), 12.25);
  c.SetAnalogOutputValue(kClient, 42.125);
  EXPECT_EQ(sim_.Command("last SetAnalogOutputValue"), "OK " + kClient + " 42.125");

  c.Close();
  EXPECT_EQ(c.State(), api::CommunicationState::Closed);
}

// Detail cannot be deduced from a lambda, so callers name it. Leaving out the check tests the
// fault's type alone.
template <class Detail>
void ExpectTyped(const std::function<void()>& call,
                 const std::function<void(const Detail&)>& check = {}) {
  try {
    call();
    ADD_FAILURE() << "no fault";
  } catch (const api::FaultException<Detail>& e) {
    // A failed assertion returns from this helper only; the calling test goes on with its next
    // fault.
    ASSERT_TRUE(e.Detail());
    if (check)
      check(*e.Detail());
  } catch (const std::exception& e) {
    // Other standard exceptions are recorded here too, so one wrong kind does not hide the results
    // of the operations after it.
    ADD_FAILURE() << "not the typed fault: " << e.what();
  }
}

TEST_F(ChannelIO, EveryFaultRecordArrivesAsItsTypedFault) {
  auto& c = *client_;
  // A fault command applies to the next call of that operation only, so it is given again before
  // each use.
  sim_.Command("fault GetIOSetting ConnectIsIllegal");
  ExpectTyped<IO::ConnectIsIllegalExceptionFault>([&] { c.GetIOSetting(kClient); });
  sim_.Command("fault GetPLCCardSettingFromServer APIServiceIsUnavailable");
  ExpectTyped<IO::APIServiceIsUnavailableExceptionFault>(
      [&] { c.GetPLCCardSettingFromServer(kClient); });
  sim_.Command("fault CyclicInputData SDServerNotConnected");
  ExpectTyped<IO::SDServerNotConnectedExceptionFault>([&] { c.CyclicInputData(kClient); });
  sim_.Command("fault SetOutputStatus SDServerPerformFailed");
  ExpectTyped<IO::SDServerPerformFailedExceptionFault>(
      [&] { c.SetOutputStatus(kClient, kLocal, 1, 1, IO::enumElectricalLevel::High); });
  // No command is needed from here to the port check: the request itself is wrong, as slot 7 holds
  // no board.
  ExpectTyped<IO::DiscreteIODeviceNotExistExceptionFault>(
      [&] { c.GetIOBoardIOStatus(kClient, kRemote, 7); },
      [](const auto& d) {
        EXPECT_EQ(d.BoardType(), kRemote);
        EXPECT_EQ(d.SlotNo(), 7);
      });
  // The board in slot 3 exists, so the port is what fails: 17 lies outside 1 to 8, and the detail
  // carries those bounds.
  ExpectTyped<IO::DiscreteIOPortOutOfRangeExceptionFault>(
      [&] { c.GetOutputStatus(kClient, kRemote, 3, 17); },
      [](const auto& d) {
        EXPECT_EQ(d.Direction(), IO::enumIODirection::IO_Output);
        EXPECT_EQ(d.PortNo(), 17);
        EXPECT_EQ(d.MinPortNo(), 1);
        EXPECT_EQ(d.MaxPortNo(), 8);
      });
  sim_.Command("fault SetAnalogOutputValue AnalogOutputBoardNotAvailable");
  ExpectTyped<IO::AnalogOutputBoardNotAvailableExceptionFault>(
      [&] { c.SetAnalogOutputValue(kClient, 10); });
  // The same call without a command: the injected fault is used up, and the card is still out of
  // application mode in this new simulator.
  ExpectTyped<IO::AnalogOutputBoardNotInAppModeExceptionFault>(
      [&] { c.SetAnalogOutputValue(kClient, 10); });
  // The range is checked before the mode: the card is still out of application mode, yet 150 gives
  // the range fault.
  ExpectTyped<api::ArgumentOutOfRangeException>(
      [&] { c.SetAnalogOutputValue(kClient, 150); },
      [](const auto& d) {
        EXPECT_EQ(d.Message().value_or(""), "The output value must lie between 0 and 100.");
        EXPECT_EQ(d.ParamName().value_or(""), "outputValue");
      });
  // Twelve bytes against the card's cyclic output length of 8.
  ExpectTyped<api::ArgumentException>(
      [&] { c.CyclicOutputData(kClient, std::make_shared<std::vector<std::uint8_t>>(12, 0xAB)); },
      [](const auto& d) {
        EXPECT_EQ(d.Message().value_or(""),
                  "The output data is longer than the cyclic output length.");
      });
  // Not declared by SetNeedIOStatus: an untyped fault.
  sim_.Command("fault SetNeedIOStatus SDServerNotConnected");
  // Written out because ExpectTyped accepts only typed faults. The typed handler stands first,
  // since the general one could otherwise catch a typed fault and hide the error.
  try {
    c.SetNeedIOStatus(kClient, true);
    ADD_FAILURE() << "no fault";
  } catch (const api::FaultException<IO::SDServerNotConnectedExceptionFault>&) {
    ADD_FAILURE() << "typed, but the operation does not declare it";
  } catch (const api::FaultException<>& e) {
    EXPECT_EQ(e.Code(), "Sender");
  }
  // Every fault above arrived on this one channel. A fault is a complete reply, so the session
  // stays in step and usable.
  EXPECT_EQ(c.State(), api::CommunicationState::Opened);
}

// Microsoft's client reads a reply with the default quotas of its binding lifted for strings
// and arrays (and a depth of 128), so a reply with a 10000-character string is valid: the fault
// detail here echoes the client ID of the request.
TEST_F(ChannelIO, AReplyWithAStringOverEightKilobytesIsRead) {
  // 10000 characters exceed 8192, so a reader that kept a quota of that size would reject the
  // reply.
  const std::string longID(10000, 'c');
  sim_.Command("fault GetIOSetting ConnectIsIllegal");
  ExpectTyped<IO::ConnectIsIllegalExceptionFault>(
      [&] { client_->GetIOSetting(longID); },
      [&](const auto& d) { EXPECT_EQ(d.ClientID().value_or(""), longID); });
  EXPECT_EQ(client_->State(), api::CommunicationState::Opened);
}

}  // namespace
}  // namespace tessel::test
