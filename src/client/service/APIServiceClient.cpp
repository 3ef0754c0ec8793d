/*
 * Gives each service operation a typed method and leaves the work to one ServiceChannel. A method
 * looks up its operation by service kind and name, keeps the reference in a function-local static,
 * and passes it to Call with the arguments and the expected result type. Open and the calls also
 * hand over weak_from_this(), a reference that does not itself keep the client alive. The channel
 * exists from construction until the destructor resets it, so the methods use it without a null
 * test.
 */
#include "tessel/client/APIServiceClient.hpp"

#include "client/service/ServiceChannel.hpp"
#include "tessel/client/Exceptions.hpp"

namespace Korvax::Tessel::APIClient {

namespace W = APIServiceReference;
using Kind = tessel::contracts::ServiceKind;

namespace {
// Called from the initializer list, so a null callback throws before the channel is built.
std::shared_ptr<W::IAPIServiceCallback> Required(std::shared_ptr<W::IAPIServiceCallback> callback) {
  if (!callback)
    throw ArgumentNullError("a duplex client needs a callback object");
  return callback;
}
}  // namespace

// The channel is built from address_ and callback_, so the class must declare both before
// channel_: members are initialized in declaration order, whatever the order written here.
// weak_from_this() is still empty during construction and can only be handed over later, by Open
// and the calls.
APIServiceClient::APIServiceClient(std::shared_ptr<W::IAPIServiceCallback> callback,
                                   const NetTcpBinding& binding, const EndpointAddress& address)
    : address_(address),
      callback_(Required(std::move(callback))),
      channel_(
          std::make_unique<tessel::service::ServiceChannel>(*this, binding, address_, callback_)) {}

// Delegates to the constructor above, so the null check applies here too. The defaults are a
// default-constructed binding and an endpoint on the local machine.
APIServiceClient::APIServiceClient(std::shared_ptr<W::IAPIServiceCallback> callback)
    : APIServiceClient(std::move(callback), NetTcpBinding(),
                       EndpointAddress("net.tcp://localhost:19001/APIService")) {}

// Aborts the channel before the events it would raise are destroyed.
APIServiceClient::~APIServiceClient() {
  // The destructor body runs before any member is destroyed, so the members are all still alive
  // while the channel goes away. No other method may run after this, as channel_ is then null.
  channel_.reset();
}

CommunicationState APIServiceClient::State() const noexcept {
  return channel_->State();
}

// The weak reference is empty unless a shared_ptr owns this client, so create the client through
// one if the channel is to reach it that way.
void APIServiceClient::Open() {
  channel_->Open(weak_from_this());
}

void APIServiceClient::Close() {
  channel_->Close();
}

// Being noexcept, this would end the process if an exception came out of the channel.
void APIServiceClient::Abort() noexcept {
  channel_->Abort();
}

void APIServiceClient::ShutdownTerminal(const OptionalString& clientID, bool force) {
  // The lookup runs on the first call only, and threads arriving together wait for it; if it
  // throws, the next call tries again. The name is a plain string, so the compiler does not catch
  // a misspelling, which can show only once the method is called. The methods below follow the
  // same pattern.
  static const auto& op = tessel::service::Operation(Kind::Weighing, "ShutdownTerminal");
  channel_->Call<void>(weak_from_this(), op, clientID, force);
}

void APIServiceClient::RegisterClient(const OptionalString& clientID,
                                      const OptionalString& ipAddress,
                                      const OptionalString& description,
                                      const OptionalString& ciphertext) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "RegisterClient");
  // All four arguments have the same type, so swapping two of them would still compile. Keep them
  // in the order of the parameters.
  channel_->Call<void>(weak_from_this(), op, clientID, ipAddress, description, ciphertext);
}

// The answer of the service is returned as it is: a false does not become an exception, so the
// caller has to look at it.
bool APIServiceClient::UnRegisterClient(const OptionalString& clientID) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "UnRegisterClient");
  return channel_->Call<bool>(weak_from_this(), op, clientID);
}

void APIServiceClient::SetNeedWeightData(const OptionalString& clientID, bool need) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "SetNeedWeightData");
  channel_->Call<void>(weak_from_this(), op, clientID, need);
}

// The scale number is passed on without a range check here, and the outcome is reported through
// the returned enum.
W::enumSwitchScaleResult APIServiceClient::SwitchScale(const OptionalString& clientID,
                                                       std::int32_t ScaleNo) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "SwitchScale");
  return channel_->Call<W::enumSwitchScaleResult>(weak_from_this(), op, clientID, ScaleNo);
}

void APIServiceClient::ShowSetupUI(const OptionalString& clientID) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "ShowSetupUI");
  channel_->Call<void>(weak_from_this(), op, clientID);
}

std::shared_ptr<W::TerminalSetting> APIServiceClient::GetTerminalSetting(
    const OptionalString& clientID) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "GetTerminalSetting");
  // The pointer is handed on without a null test, so a caller that cannot rule out null must test
  // it before use. The same holds for the other methods that return a shared_ptr.
  return channel_->Call<std::shared_ptr<W::TerminalSetting>>(weak_from_this(), op, clientID);
}

void APIServiceClient::SetWeightWindowStatus(
    const OptionalString& clientID, const std::shared_ptr<W::WeightWindow>& weightWindowStatus) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "SetWeightWindowStatus");
  // A null window is not stopped here but goes to Call like any other value.
  channel_->Call<void>(weak_from_this(), op, clientID, weightWindowStatus);
}

std::shared_ptr<W::WeightWindow> APIServiceClient::GetWeightWindowStatus(
    const OptionalString& clientID) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "GetWeightWindowStatus");
  return channel_->Call<std::shared_ptr<W::WeightWindow>>(weak_from_this(), op, clientID);
}

void APIServiceClient::InsertNewAlibi(const OptionalString& clientID,
                                      const OptionalString& userData) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "InsertNewAlibi");
  channel_->Call<void>(weak_from_this(), op, clientID, userData);
}

// The record number is not checked here; whatever Call returns for an unknown one reaches the
// caller unchanged.
std::shared_ptr<W::AlibiRecord> APIServiceClient::ReadAlibi(const OptionalString& clientID,
                                                            std::int32_t alibiID) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "ReadAlibi");
  return channel_->Call<std::shared_ptr<W::AlibiRecord>>(weak_from_this(), op, clientID, alibiID);
}

// The scale number comes before the client ID here, while the other scale methods take the client
// ID first. The order given to Call matches this signature, so do not align it with its
// neighbours.
std::shared_ptr<W::ScaleSetting> APIServiceClient::GetScaleSetting(std::int32_t scaleNo,
                                                                   const OptionalString& clientID) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "GetScaleSetting");
  return channel_->Call<std::shared_ptr<W::ScaleSetting>>(weak_from_this(), op, scaleNo, clientID);
}

std::shared_ptr<W::ScaleWeightData> APIServiceClient::GetScaleWeight(const OptionalString& clientID,
                                                                     std::int32_t scaleNo) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "GetScaleWeight");
  return channel_->Call<std::shared_ptr<W::ScaleWeightData>>(weak_from_this(), op, clientID,
                                                             scaleNo);
}

// KeyPadTareScale and ClearTare return the same enum, so a caller can handle the outcome of all
// three in one place.
W::enumTareResult APIServiceClient::ButtonTareScale(const OptionalString& clientID,
                                                    std::int32_t scaleNo) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "ButtonTareScale");
  return channel_->Call<W::enumTareResult>(weak_from_this(), op, clientID, scaleNo);
}

// Unlike ButtonTareScale, this sends a tare weight chosen by the caller. A null weight is not
// rejected here.
W::enumTareResult APIServiceClient::KeyPadTareScale(const OptionalString& clientID,
                                                    std::int32_t scaleNo,
                                                    const std::shared_ptr<W::Weight>& tareWeight) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "KeyPadTareScale");
  return channel_->Call<W::enumTareResult>(weak_from_this(), op, clientID, scaleNo, tareWeight);
}

W::enumTareResult APIServiceClient::ClearTare(const OptionalString& clientID,
                                              std::int32_t scaleNo) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "ClearTare");
  return channel_->Call<W::enumTareResult>(weak_from_this(), op, clientID, scaleNo);
}

W::enumZeroResult APIServiceClient::ZeroScale(const OptionalString& clientID,
                                              std::int32_t scaleNo) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "ZeroScale");
  return channel_->Call<W::enumZeroResult>(weak_from_this(), op, clientID, scaleNo);
}

W::enumSwitchUnitResult APIServiceClient::SwitchUnit(const OptionalString& clientID,
                                                     std::int32_t scaleNo, W::enumWeightUnit unit) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "SwitchUnit");
  return channel_->Call<W::enumSwitchUnitResult>(weak_from_this(), op, clientID, scaleNo, unit);
}

// Differs from SwitchUnit only in the operation name; the parameters and the result type are the
// same. A name copied from one to the other would compile and change the wrong unit.
W::enumSwitchUnitResult APIServiceClient::SwitchSecondaryUnit(const OptionalString& clientID,
                                                              std::int32_t scaleNo,
                                                              W::enumWeightUnit unit) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "SwitchSecondaryUnit");
  return channel_->Call<W::enumSwitchUnitResult>(weak_from_this(), op, clientID, scaleNo, unit);
}

// Nothing is cached here, so each use goes through the channel again; keep the result if it is
// needed repeatedly.
W::enumScaleWeighingMode APIServiceClient::GetScaleWeighingMode(const OptionalString& clientID,
                                                                std::int32_t scaleNo) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "GetScaleWeighingMode");
  return channel_->Call<W::enumScaleWeighingMode>(weak_from_this(), op, clientID, scaleNo);
}

// The answer is a status enum and not a bool, so compare it with the wanted enumerator instead of
// testing it for truth.
W::enumZeroStatus APIServiceClient::IsAtZero(const OptionalString& clientID, std::int32_t scaleNo) {
  static const auto& op = tessel::service::Operation(Kind::Weighing, "IsAtZero");
  return channel_->Call<W::enumZeroStatus>(weak_from_this(), op, clientID, scaleNo);
}

}  // namespace Korvax::Tessel::APIClient
