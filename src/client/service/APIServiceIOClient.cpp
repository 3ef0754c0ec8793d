/*
 * Carries the IO service's operations over one ServiceChannel, which the constructor builds for a
 * binding and an address and which lives as long as the client. An operation fetches its
 * descriptor by wire name once, keeps it in a function-local static, and passes it to
 * channel_->Call with its own parameters in their declared order. The template argument of Call
 * fixes the type of the reply. Nothing here checks an argument or interprets a result, and
 * whatever Call throws goes straight on to the caller. Open and the operations also pass
 * weak_from_this(), which is empty unless a shared_ptr owns the client.
 */
#include "tessel/client/APIServiceIOClient.hpp"

#include "client/service/ServiceChannel.hpp"

namespace Korvax::Tessel::APIClient {

namespace IO = APIServiceIOReference;
using Kind = tessel::contracts::ServiceKind;

// The channel is built from the member address_, not from the parameter, so address_ must be
// declared before channel_ in the class: members are initialised in declaration order, whatever
// order is written here. The channel also receives *this while the client is still under
// construction, when weak_from_this() would be empty; that is why Open and the operations pass the
// weak pointer anew.
APIServiceIOClient::APIServiceIOClient(const NetTcpBinding& binding, const EndpointAddress& address)
    : address_(address),
      channel_(
          std::make_unique<tessel::service::ServiceChannel>(*this, binding, address_, nullptr)) {}

// Delegates with a default binding and an endpoint on the local machine, so both ways of
// construction build the channel in one place.
APIServiceIOClient::APIServiceIOClient()
    : APIServiceIOClient(NetTcpBinding(),
                         EndpointAddress("net.tcp://localhost:19001/APIServiceIO")) {}

// Aborts the channel before the events it would raise are destroyed.
APIServiceIOClient::~APIServiceIOClient() {
  // An explicit reset runs while every member still exists; left to the implicit destruction, the
  // channel would go in reverse declaration order, after any member declared behind it.
  channel_.reset();
}

CommunicationState APIServiceIOClient::State() const noexcept {
  return channel_->State();
}

// Uses weak_from_this() rather than shared_from_this(), so a client that no shared_ptr owns passes
// an empty pointer here instead of raising std::bad_weak_ptr.
void APIServiceIOClient::Open() {
  channel_->Open(weak_from_this());
}

void APIServiceIOClient::Close() {
  channel_->Close();
}

// Being noexcept, this ends the program if an exception escapes the channel's Abort; State has the
// same rule.
void APIServiceIOClient::Abort() noexcept {
  channel_->Abort();
}

std::shared_ptr<IO::IOBoardIOStatus> APIServiceIOClient::GetIOBoardIOStatus(
    const OptionalString& clientID, IO::enumIOBoardType boardType, std::uint8_t slotNo) {
  // The lookup runs on the first call only, and the language makes that initialisation
  // thread-safe. If it throws, the static stays uninitialised and the next call tries again. The
  // string is the wire name, so renaming the C++ method must not change it.
  static const auto& op = tessel::service::Operation(Kind::IO, "GetIOBoardIOStatus");
  return channel_->Call<std::shared_ptr<IO::IOBoardIOStatus>>(weak_from_this(), op, clientID,
                                                              boardType, slotNo);
}

// slotNo and portNo are 8 bits wide, so a wider integer is reduced modulo 256 before it arrives:
// 256 becomes 0 and 257 becomes 1. A caller with wider numbers has to check them first.
std::shared_ptr<IO::InputStatus> APIServiceIOClient::GetInputStatus(const OptionalString& clientID,
                                                                    IO::enumIOBoardType boardType,
                                                                    std::uint8_t slotNo,
                                                                    std::uint8_t portNo) {
  static const auto& op = tessel::service::Operation(Kind::IO, "GetInputStatus");
  return channel_->Call<std::shared_ptr<IO::InputStatus>>(weak_from_this(), op, clientID, boardType,
                                                          slotNo, portNo);
}

// The reply is a plain enum value, so there is no null to test for, unlike the shared_ptr from
// GetInputStatus.
IO::enumElectricalLevel APIServiceIOClient::GetOutputStatus(const OptionalString& clientID,
                                                            IO::enumIOBoardType boardType,
                                                            std::uint8_t slotNo,
                                                            std::uint8_t portNo) {
  static const auto& op = tessel::service::Operation(Kind::IO, "GetOutputStatus");
  return channel_->Call<IO::enumElectricalLevel>(weak_from_this(), op, clientID, boardType, slotNo,
                                                 portNo);
}

// The server's bool is returned as it came; a false is not turned into an exception, so callers
// must look at it.
bool APIServiceIOClient::SetOutputStatus(const OptionalString& clientID,
                                         IO::enumIOBoardType boardType, std::uint8_t slotNo,
                                         std::uint8_t portNo, IO::enumElectricalLevel level) {
  static const auto& op = tessel::service::Operation(Kind::IO, "SetOutputStatus");
  return channel_->Call<bool>(weak_from_this(), op, clientID, boardType, slotNo, portNo, level);
}

bool APIServiceIOClient::SetNeedIOStatus(const OptionalString& clientID, bool need) {
  static const auto& op = tessel::service::Operation(Kind::IO, "SetNeedIOStatus");
  return channel_->Call<bool>(weak_from_this(), op, clientID, need);
}

// The two flags have the same type, so swapping them still compiles. Rising goes before falling,
// here and in the call.
bool APIServiceIOClient::SetAutoResetEdgeEventBehavior(const OptionalString& clientID,
                                                       bool autoResetRisingEdge,
                                                       bool autoResetFallingEdge) {
  static const auto& op = tessel::service::Operation(Kind::IO, "SetAutoResetEdgeEventBehavior");
  return channel_->Call<bool>(weak_from_this(), op, clientID, autoResetRisingEdge,
                              autoResetFallingEdge);
}

bool APIServiceIOClient::ResetRisingEdgeEvent(const OptionalString& clientID,
                                              IO::enumIOBoardType boardType, std::uint8_t slotNo,
                                              std::uint8_t portNo) {
  static const auto& op = tessel::service::Operation(Kind::IO, "ResetRisingEdgeEvent");
  return channel_->Call<bool>(weak_from_this(), op, clientID, boardType, slotNo, portNo);
}

bool APIServiceIOClient::ResetFallingEdgeEvent(const OptionalString& clientID,
                                               IO::enumIOBoardType boardType, std::uint8_t slotNo,
                                               std::uint8_t portNo) {
  static const auto& op = tessel::service::Operation(Kind::IO, "ResetFallingEdgeEvent");
  return channel_->Call<bool>(weak_from_this(), op, clientID, boardType, slotNo, portNo);
}

std::shared_ptr<IO::IOSetting> APIServiceIOClient::GetIOSetting(const OptionalString& clientID) {
  static const auto& op = tessel::service::Operation(Kind::IO, "GetIOSetting");
  return channel_->Call<std::shared_ptr<IO::IOSetting>>(weak_from_this(), op, clientID);
}

std::shared_ptr<IO::PLCSetting> APIServiceIOClient::GetPLCCardSettingFromServer(
    const OptionalString& clientID) {
  static const auto& op = tessel::service::Operation(Kind::IO, "GetPLCCardSettingFromServer");
  return channel_->Call<std::shared_ptr<IO::PLCSetting>>(weak_from_this(), op, clientID);
}

// Call<void> gives no value back, so a normal return is all the caller learns. The two lengths
// share a type and travel input first, then output; zero or negative values are forwarded
// unchanged.
void APIServiceIOClient::SetPlcAppIoSDKUsage(const OptionalString& clientID, bool appModeEnable,
                                             std::int32_t inputCyclicLength,
                                             std::int32_t outputCyclicLength) {
  static const auto& op = tessel::service::Operation(Kind::IO, "SetPlcAppIoSDKUsage");
  channel_->Call<void>(weak_from_this(), op, clientID, appModeEnable, inputCyclicLength,
                       outputCyclicLength);
}

IO::ByteArray APIServiceIOClient::CyclicInputData(const OptionalString& clientID) {
  static const auto& op = tessel::service::Operation(Kind::IO, "CyclicInputData");
  return channel_->Call<IO::ByteArray>(weak_from_this(), op, clientID);
}

// The bytes are passed on without a length check against what SetPlcAppIoSDKUsage was given. The
// outcome comes back as an enum for the caller to examine.
IO::enumPLCOperationResult APIServiceIOClient::CyclicOutputData(const OptionalString& clientID,
                                                                const IO::ByteArray& data) {
  static const auto& op = tessel::service::Operation(Kind::IO, "CyclicOutputData");
  return channel_->Call<IO::enumPLCOperationResult>(weak_from_this(), op, clientID, data);
}

std::shared_ptr<IO::AnalogOutputSetting> APIServiceIOClient::GetAnalogOutputSetting(
    const OptionalString& clientID) {
  static const auto& op = tessel::service::Operation(Kind::IO, "GetAnalogOutputSetting");
  return channel_->Call<std::shared_ptr<IO::AnalogOutputSetting>>(weak_from_this(), op, clientID);
}

void APIServiceIOClient::CalibrateAnalogOutput(const OptionalString& clientID,
                                               bool isAppModeEnabled, double zero, double span) {
  static const auto& op = tessel::service::Operation(Kind::IO, "CalibrateAnalogOutput");
  channel_->Call<void>(weak_from_this(), op, clientID, isAppModeEnabled, zero, span);
}

void APIServiceIOClient::SetAnalogOutputValue(const OptionalString& clientID, double outputValue) {
  static const auto& op = tessel::service::Operation(Kind::IO, "SetAnalogOutputValue");
  channel_->Call<void>(weak_from_this(), op, clientID, outputValue);
}

}  // namespace Korvax::Tessel::APIClient
