// The operation tables against the contracts: operations in interface order
// with their parameters and results, the faults each declares, and the
// action strings built from them.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "contracts/Operations.hpp"
#include "tessel/contracts/Faults.hpp"

namespace tessel::test {
namespace {

using contracts::FaultId;
using contracts::OperationInfo;
using contracts::ServiceKind;
namespace api = ::Korvax::Tessel::APIClient;
namespace W = api::APIServiceReference;
namespace IO = api::APIServiceIOReference;

// Holds the operation and fault tables against expectations written out by hand. ExpectOperations
// compares a table row by row, so position counts as much as content. ExpectFaults relies on that
// order: it takes index + 1 as the operation's number and looks it up in lists that Numbers has
// expanded. An operation inserted or moved in a table therefore shifts the numbers in that
// service's fault test too. The remaining tests cover the action and element names built from an
// operation, the lookups by name, and the match between faults and their detail records.
struct OperationRow {
  std::string_view name;
  std::string_view parameters;  // wire names in order, separated by spaces
  bool hasResult;
};

// A space goes in only once the text is non-empty, so there is none at either end; an operation
// without parameters gives an empty string.
std::string Joined(std::span<const std::string_view> parts) {
  std::string text;
  for (auto part : parts)
    text += (text.empty() ? "" : " ") + std::string(part);
  return text;
}

// Compares order, names, parameters and result flag of a whole table.
void ExpectOperations(std::span<const OperationInfo> table, ServiceKind service,
                      const std::vector<OperationRow>& expected) {
  // The sizes must match before expected[i] is read below. A failure leaves this helper only; the
  // calling test carries on.
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Adds the expected operation's name to each failure in this round, since the checks
    // themselves show only values.
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(table[i].service, service);
    EXPECT_EQ(table[i].name, expected[i].name);
    EXPECT_EQ(Joined(table[i].parameters), expected[i].parameters);
    EXPECT_EQ(table[i].hasResult, expected[i].hasResult);
  }
}

// Operation numbers (1-based, interface order) written as the contracts'
// fault tables write them: "2, 5-9, 12-21".
std::set<int> Numbers(std::string_view list) {
  // For "2, 5-9" the items are "2" and " 5-9". The first gives 2 alone; the second has its dash at
  // index 2 and gives 5, 6, 7, 8, 9. A set makes repeated numbers harmless.
  std::set<int> numbers;
  std::istringstream in{std::string(list)};
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto dash = item.find('-');
    // Without a dash, find returns npos and substr(0, npos) is the whole item. stoi skips the
    // space left after the comma, and throws if an item holds no number.
    const int first = std::stoi(item.substr(0, dash));
    // A single number is treated as a range that ends where it begins.
    const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
    for (int n = first; n <= last; ++n)
      numbers.insert(n);
  }
  return numbers;
}

// Transposes "fault -> operation numbers" into each operation's declared set
// and compares it with the table's.
void ExpectFaults(std::span<const OperationInfo> table,
                  const std::vector<std::pair<FaultId, std::string_view>>& declaredBy) {
  // Keyed by the 1-based operation number. An operation that no list mentions gets an empty set
  // from operator[] below, so it is expected to declare no fault at all.
  std::map<int, std::set<FaultId>> expected;
  for (const auto& [fault, list] : declaredBy)
    for (int n : Numbers(list))
      expected[n].insert(fault);
  // The loop follows the table, not the lists, so numbers in the lists have to lie between 1 and
  // the table's size.
  for (std::size_t i = 0; i < table.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    const std::set<FaultId> actual(table[i].faults.begin(), table[i].faults.end());
    // The set drops duplicates, so a fault entered twice makes it smaller than the table's own
    // list.
    EXPECT_EQ(actual.size(), table[i].faults.size()) << table[i].name << ": a fault listed twice";
    EXPECT_EQ(actual, expected[number]) << number << " " << table[i].name;
    // Asks Declares about every known fault, so a wrong yes is caught as well as a wrong no.
    for (const auto& info : contracts::AllFaults())
      EXPECT_EQ(table[i].Declares(info.id), expected[number].contains(info.id))
          << table[i].name << " " << info.name;
  }
}

// The position of a row is its number in the fault test that follows: RegisterClient is 2,
// KeyPadTareScale 15, IsAtZero 21. Parameter names and their order are irregular and have to stay
// so: SwitchScale spells ScaleNo with a capital S, and GetScaleSetting takes scaleNo before
// clientID.
TEST(Operations, WeighingServiceInInterfaceOrder) {
  ExpectOperations(contracts::WeighingOperations(), ServiceKind::Weighing,
                   {
                       {"ShutdownTerminal", "clientID force", false},
                       {"RegisterClient", "clientID ipAddress description ciphertext", false},
                       {"UnRegisterClient", "clientID", true},
                       {"SetNeedWeightData", "clientID need", false},
                       {"SwitchScale", "clientID ScaleNo", true},
                       {"ShowSetupUI", "clientID", false},
                       {"GetTerminalSetting", "clientID", true},
                       {"SetWeightWindowStatus", "clientID weightWindowStatus", false},
                       {"GetWeightWindowStatus", "clientID", true},
                       {"InsertNewAlibi", "clientID userData", false},
                       {"ReadAlibi", "clientID alibiID", true},
                       {"GetScaleSetting", "scaleNo clientID", true},
                       {"GetScaleWeight", "clientID scaleNo", true},
                       {"ButtonTareScale", "clientID scaleNo", true},
                       {"KeyPadTareScale", "clientID scaleNo tareWeight", true},
                       {"ClearTare", "clientID scaleNo", true},
                       {"ZeroScale", "clientID scaleNo", true},
                       {"SwitchUnit", "clientID scaleNo unit", true},
                       {"SwitchSecondaryUnit", "clientID scaleNo unit", true},
                       {"GetScaleWeighingMode", "clientID scaleNo", true},
                       {"IsAtZero", "clientID scaleNo", true},
                   });
}

// Read across the lists to get one operation's faults. Number 15, KeyPadTareScale, appears in
// seven of them; number 13, GetScaleWeight, in three, because both SDServer lists leave it out.
// Numbers 1, 3, 4, 10 and 11 are in none, so those operations must declare nothing.
TEST(Operations, WeighingServiceFaults) {
  ExpectFaults(contracts::WeighingOperations(),
               {
                   {FaultId::ConnectIsIllegal, "2, 5-9, 12-21"},
                   {FaultId::APIServiceIsUnavailable, "2, 5-9, 12-21"},
                   {FaultId::SDServerNotConnected, "2, 5, 7, 12, 14-21"},
                   {FaultId::SDServerPerformFailed, "2, 5, 7, 12, 14-21"},
                   {FaultId::ScaleNotExist, "5, 12-21"},
                   {FaultId::UnitIsNotSupport, "18, 19"},
                   {FaultId::ArgumentNull, "2, 15"},
                   {FaultId::ArgumentOutOfRange, "2"},
                   {FaultId::Argument, "15"},
               });
}

// Numbered like the weighing service, from GetIOBoardIOStatus as 1 to SetAnalogOutputValue as 16.
// The result flag can't be guessed from the name: SetOutputStatus and SetNeedIOStatus have a
// result, SetAnalogOutputValue has none.
TEST(Operations, IOServiceInInterfaceOrder) {
  ExpectOperations(contracts::IOOperations(), ServiceKind::IO,
                   {
                       {"GetIOBoardIOStatus", "clientID boardType slotNo", true},
                       {"GetInputStatus", "clientID boardType slotNo portNo", true},
                       {"GetOutputStatus", "clientID boardType slotNo portNo", true},
                       {"SetOutputStatus", "clientID boardType slotNo portNo level", true},
                       {"SetNeedIOStatus", "clientID need", true},
                       {"SetAutoResetEdgeEventBehavior",
                        "clientID autoResetRisingEdge autoResetFallingEdge", true},
                       {"ResetRisingEdgeEvent", "clientID boardType slotNo portNo", true},
                       {"ResetFallingEdgeEvent", "clientID boardType slotNo portNo", true},
                       {"GetIOSetting", "clientID", true},
                       {"GetPLCCardSettingFromServer", "clientID", true},
                       {"SetPlcAppIoSDKUsage",
                        "clientID appModeEnable inputCyclicLength outputCyclicLength", false},
                       {"CyclicInputData", "clientID", true},
                       {"CyclicOutputData", "clientID data", true},
                       {"GetAnalogOutputSetting", "clientID", true},
                       {"CalibrateAnalogOutput", "clientID isAppModeEnabled zero span", false},
                       {"SetAnalogOutputValue", "clientID outputValue", false},
                   });
}

// Each operation declares at least the first two faults here. Number 1 can report a missing device
// but no port out of range, as it takes a slotNo and no portNo. Number 16 is the only one with the
// two analog output board faults.
TEST(Operations, IOServiceFaults) {
  ExpectFaults(contracts::IOOperations(),
               {
                   {FaultId::ConnectIsIllegal, "1-16"},
                   {FaultId::APIServiceIsUnavailable, "1-16"},
                   {FaultId::SDServerNotConnected, "1, 2, 3, 4, 7, 8, 11, 12, 13, 15, 16"},
                   {FaultId::SDServerPerformFailed, "1, 2, 3, 4, 7, 8, 11, 12, 13, 15, 16"},
                   {FaultId::DiscreteIODeviceNotExist, "1, 2, 3, 4, 7, 8"},
                   {FaultId::DiscreteIOPortOutOfRange, "2, 3, 4, 7, 8"},
                   {FaultId::AnalogOutputBoardNotAvailable, "16"},
                   {FaultId::AnalogOutputBoardNotInAppMode, "16"},
                   {FaultId::Argument, "11, 12, 13, 15"},
                   {FaultId::ArgumentOutOfRange, "16"},
               });
}

// Callbacks about IO, such as DoNewIOStatusReached, are also expected under ServiceKind::Weighing,
// because one table holds the callbacks of both kinds.
TEST(Operations, CallbacksInInterfaceOrderWithoutResultOrFaults) {
  const auto callbacks = contracts::CallbackOperations();
  ExpectOperations(callbacks, ServiceKind::Weighing,
                   {
                       {"DoServerStopping", "sourceClientID", false},
                       {"DoOperatorCancelShutDown", "sourceClientID cancelShutDown", false},
                       {"DoWeighingDataReceived", "weightDatas", false},
                       {"DoCurrentScaleSwitched", "sourceClientID oldScaleNo newScaleNo", false},
                       {"DoScaleWeighingModeChanged",
                        "sourceClientID scaleNo scaleWeighingMode tareWeight", false},
                       {"DoScaleZeroed", "sourceClientID scaleNo", false},
                       {"DoScaleUnitChanged", "sourceClientID scaleNo unit", false},
                       {"DoScaleSecondaryUnitChanged", "sourceClientID scaleNo unit", false},
                       {"DoSetupUIStatusChanged", "sourceClientID status", false},
                       {"DoWeightWindowChanged", "sourceClientID weightWindowStatus", false},
                       {"DoNewIOStatusReached", "sourceClientID ioStatuses", false},
                       {"DoAnalogOutputSettingChanged", "setting", false},
                       {"DoPLCSettingChanged", "setting", false},
                   });
  // Having no faults is checked directly, without a fault list for ExpectFaults.
  for (const auto& callback : callbacks)
    EXPECT_TRUE(callback.faults.empty()) << callback.name;
  // Callbacks are named under the service contract.
  EXPECT_EQ(callbacks[0].RequestAction(), "http://tempuri.org/IAPIService/DoServerStopping");
}

// Covers both services and both kinds of fault name, with and without a "Fault" ending of their
// own.
TEST(Operations, ActionsAndElements) {
  const auto* registerClient = contracts::FindOperation(ServiceKind::Weighing, "RegisterClient");
  // FindOperation returns null for an unknown name, so each pointer is asserted before it is used.
  ASSERT_NE(registerClient, nullptr);
  EXPECT_EQ(registerClient->RequestAction(), "http://tempuri.org/IAPIService/RegisterClient");
  EXPECT_EQ(registerClient->ReplyAction(), "http://tempuri.org/IAPIService/RegisterClientResponse");
  // The action is the operation's name, the fault's name and then "Fault".
  // ConnectIsIllegalExceptionFault already ends in that word, so it appears twice;
  // ArgumentNullException below gets it once. Both forms are intended.
  EXPECT_EQ(registerClient->FaultAction(FaultId::ConnectIsIllegal),
            "http://tempuri.org/IAPIService/RegisterClientConnectIsIllegalExceptionFaultFault");
  EXPECT_EQ(registerClient->FaultAction(FaultId::ArgumentNull),
            "http://tempuri.org/IAPIService/RegisterClientArgumentNullExceptionFault");

  const auto* keyPadTare = contracts::FindOperation(ServiceKind::Weighing, "KeyPadTareScale");
  ASSERT_NE(keyPadTare, nullptr);
  EXPECT_EQ(keyPadTare->FaultAction(FaultId::Argument),
            "http://tempuri.org/IAPIService/KeyPadTareScaleArgumentExceptionFault");
  // The reply element adds "Response" to the operation's name and the result element adds
  // "Result".
  EXPECT_EQ(keyPadTare->ReplyElement(), "KeyPadTareScaleResponse");
  EXPECT_EQ(keyPadTare->ResultElement(), "KeyPadTareScaleResult");

  const auto* status = contracts::FindOperation(ServiceKind::IO, "GetIOBoardIOStatus");
  ASSERT_NE(status, nullptr);
  // The contract's name is part of the path, so an operation of the IO service has IAPIServiceIO
  // where the weighing service has IAPIService.
  EXPECT_EQ(status->RequestAction(), "http://tempuri.org/IAPIServiceIO/GetIOBoardIOStatus");
  EXPECT_EQ(status->ReplyAction(), "http://tempuri.org/IAPIServiceIO/GetIOBoardIOStatusResponse");
  EXPECT_EQ(
      status->FaultAction(FaultId::ConnectIsIllegal),
      "http://tempuri.org/IAPIServiceIO/GetIOBoardIOStatusConnectIsIllegalExceptionFaultFault");
  const auto* cyclicOut = contracts::FindOperation(ServiceKind::IO, "CyclicOutputData");
  ASSERT_NE(cyclicOut, nullptr);
  EXPECT_EQ(cyclicOut->FaultAction(FaultId::Argument),
            "http://tempuri.org/IAPIServiceIO/CyclicOutputDataArgumentExceptionFault");
  const auto* analogValue = contracts::FindOperation(ServiceKind::IO, "SetAnalogOutputValue");
  ASSERT_NE(analogValue, nullptr);
  EXPECT_EQ(
      analogValue->FaultAction(FaultId::ArgumentOutOfRange),
      "http://tempuri.org/IAPIServiceIO/SetAnalogOutputValueArgumentOutOfRangeExceptionFault");
}

TEST(Operations, LookupIsPerServiceAndExact) {
  // SwitchScale and GetIOSetting both exist, but each in the other service's table; a lookup
  // doesn't fall through to it.
  EXPECT_EQ(contracts::FindOperation(ServiceKind::IO, "SwitchScale"), nullptr);
  EXPECT_EQ(contracts::FindOperation(ServiceKind::Weighing, "GetIOSetting"), nullptr);
  EXPECT_EQ(contracts::FindOperation(ServiceKind::Weighing, "switchscale"), nullptr);
  // Callbacks carry ServiceKind::Weighing too, yet FindOperation doesn't see them. They are found
  // through FindCallback only.
  EXPECT_EQ(contracts::FindOperation(ServiceKind::Weighing, "DoServerStopping"), nullptr);
  // The IO service's spelling differs from the PLC card's own method name.
  EXPECT_NE(contracts::FindOperation(ServiceKind::IO, "SetPlcAppIoSDKUsage"), nullptr);
  EXPECT_EQ(contracts::FindOperation(ServiceKind::IO, "SetPlcAppIoSdkUsage"), nullptr);
  const auto* stopping = contracts::FindCallback("DoServerStopping");
  ASSERT_NE(stopping, nullptr);
  // Compares addresses: the lookup hands out the table's own entry, not a copy of it.
  EXPECT_EQ(stopping, &contracts::CallbackOperations()[0]);
  // The "Do" prefix belongs to the name and can't be left off.
  EXPECT_EQ(contracts::FindCallback("ServerStopping"), nullptr);
  EXPECT_EQ(contracts::ContractName(ServiceKind::Weighing), "IAPIService");
  EXPECT_EQ(contracts::ContractName(ServiceKind::IO), "IAPIServiceIO");
}

// A fault's name and detail namespace are those of its detail record.
template <class Detail>
void ExpectFaultOf(FaultId id) {
  const auto& info = contracts::Fault(id);
  // Shows that the entry found for an id really carries that id, before its texts are compared.
  EXPECT_EQ(info.id, id);
  EXPECT_EQ(info.name, Detail::ContractName);
  EXPECT_EQ(info.detailNamespace, Detail::ContractNamespace);
}

TEST(Operations, FaultsNameTheirDetailRecords) {
  // The calls below cover all 13 ids, so a new fault needs its own line as well as a new count.
  EXPECT_EQ(contracts::AllFaults().size(), 13u);
  ExpectFaultOf<W::ConnectIsIllegalExceptionFault>(FaultId::ConnectIsIllegal);
  // The same id is checked against the W and the IO record, which therefore must agree in contract
  // name and namespace.
  ExpectFaultOf<IO::ConnectIsIllegalExceptionFault>(FaultId::ConnectIsIllegal);
  ExpectFaultOf<W::APIServiceIsUnavailableExceptionFault>(FaultId::APIServiceIsUnavailable);
  ExpectFaultOf<W::SDServerNotConnectedExceptionFault>(FaultId::SDServerNotConnected);
  ExpectFaultOf<W::SDServerPerformFailedExceptionFault>(FaultId::SDServerPerformFailed);
  ExpectFaultOf<W::ScaleNotExistExceptionFault>(FaultId::ScaleNotExist);
  ExpectFaultOf<W::UnitIsNotSupportExceptionFault>(FaultId::UnitIsNotSupport);
  ExpectFaultOf<IO::DiscreteIODeviceNotExistExceptionFault>(FaultId::DiscreteIODeviceNotExist);
  ExpectFaultOf<IO::DiscreteIOPortOutOfRangeExceptionFault>(FaultId::DiscreteIOPortOutOfRange);
  ExpectFaultOf<IO::AnalogOutputBoardNotAvailableExceptionFault>(
      FaultId::AnalogOutputBoardNotAvailable);
  ExpectFaultOf<IO::AnalogOutputBoardNotInAppModeExceptionFault>(
      FaultId::AnalogOutputBoardNotInAppMode);
  // The three argument faults have exception records of the api namespace itself as their detail,
  // not a record of either service.
  ExpectFaultOf<api::ArgumentNullException>(FaultId::ArgumentNull);
  ExpectFaultOf<api::ArgumentOutOfRangeException>(FaultId::ArgumentOutOfRange);
  ExpectFaultOf<api::ArgumentException>(FaultId::Argument);
}

}  // namespace
}  // namespace tessel::test
