/*
 * Keeps the client's copy of one card's setting and sends that card's requests to the API server.
 * The getters answer from the stored setting without contacting the server, while the cyclic calls
 * and the mode change go through the IO request frame with the stored address and client id. A
 * mutex guards the setting pointer, and it is not held during a server call. Failures come back as
 * result codes or false, which the ladder or the fallback value of each request chooses.
 */
#include "tessel/plc/CommonPLCCard.hpp"

#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "client/service/RequestFrame.hpp"
#include "plc/CardSettings.hpp"
#include "tessel/client/ClientNotify.hpp"
#include "tessel/contracts/CloneData.hpp"

namespace Korvax::Tessel::APIClient {

namespace {
using Result = APIServiceIOReference::enumPLCOperationResult;
namespace svc = ::tessel::service;

// The ladder of the two cyclic operations: offline for the connection and
// SD-server link faults, a parameter error for the argument fault, an unknown
// error for everything else.
svc::Ladder<Result> CyclicLadder(std::string_view operation, std::string_view name) {
  svc::Ladder<Result> ladder(svc::ServiceKind::IO, operation, name, Result::PLC_UNKNOWN_ERROR);
  ladder.Yield(svc::FaultId::ConnectIsIllegal, Result::PLC_OFFLINE)
      .Yield(svc::FaultId::APIServiceIsUnavailable, Result::PLC_OFFLINE)
      .Yield(svc::FaultId::SDServerNotConnected, Result::PLC_OFFLINE)
      .Yield(svc::FaultId::Argument, Result::PLC_INPUT_PARAM_ERROR);
  return ladder;
}
}  // namespace

// A null setting is replaced by the default one, so the getters can dereference the pointer
// without a check of their own.
CommonPLCCard::CommonPLCCard(const std::string& apiServerIP, std::int32_t apiServerPort,
                             const std::string& clientID, PLCSettingPtr setting,
                             std::shared_ptr<ClientNotify> clientNotify)
    : apiServerIP_(apiServerIP),
      apiServerPort_(apiServerPort),
      clientID_(clientID),
      clientNotify_(std::move(clientNotify)),
      setting_(setting ? std::move(setting) : tessel::plc::DefaultPLCSetting()) {}

// Returns a copy of the shared pointer made under the lock. The getters below read through that
// copy after the lock is released, and it keeps the setting alive even if setting_ is replaced
// meanwhile. Each getter locks anew, so two calls in a row may straddle a change.
CommonPLCCard::PLCSettingPtr CommonPLCCard::Setting() const {
  std::lock_guard lock(mutex_);
  return setting_;
}

APIServiceIOReference::enumPLCType CommonPLCCard::PLCType() const {
  return Setting()->PLCType();
}
bool CommonPLCCard::IsEnabled() const {
  return Setting()->IsEnabled();
}
bool CommonPLCCard::IsAppModeEnabled() const {
  return Setting()->IsAppModeEnabled();
}
std::int32_t CommonPLCCard::InputCyclicLength() const {
  return Setting()->InputCyclicLength();
}
std::int32_t CommonPLCCard::OutputCyclicLength() const {
  return Setting()->OutputCyclicLength();
}

bool CommonPLCCard::SetPlcAppIoSdkUsage(bool isAppModeEnabled, std::int32_t inputCyclicLength,
                                        std::int32_t outputCyclicLength) {
  return svc::RunIORequest(svc::IOTarget{CurrentOverride(), apiServerIP_, apiServerPort_},
                           "SetPlcAppIoSDKUsage", "CommonPLCCard.SetPlcAppIoSdkUsage", false,
                           [&](APIServiceIOReference::IAPIServiceIO& service) {
                             // The server comes first: if this call throws, the lines below are
                             // skipped and the local setting keeps its old values. The lock is
                             // taken only afterwards, so readers of the setting do not wait for
                             // the network.
                             service.SetPlcAppIoSDKUsage(clientID_, isAppModeEnabled,
                                                         inputCyclicLength, outputCyclicLength);
                             std::lock_guard lock(mutex_);
                             tessel::plc::ChangeSetting(
                                 setting_, &CloneData::ClonePLCSetting,
                                 [&](APIServiceIOReference::PLCSetting& updated) {
                                   updated.SetIsAppModeEnabled(isAppModeEnabled);
                                   updated.SetInputCyclicLength(inputCyclicLength);
                                   updated.SetOutputCyclicLength(outputCyclicLength);
                                 });
                             return true;
                           });
}

// Both outputs are set on every normal return. A 16-byte answer gives that block and length 16; a
// failed request gives a block of one zero byte and length 0. Callers must therefore go by length
// or the result, not by the size of the block.
Result CommonPLCCard::CyclicInputData(APIServiceIOReference::ByteArray& data,
                                      std::int32_t& length) {
  APIServiceIOReference::ByteArray answer;
  std::int32_t size = 0;
  bool received = false;
  const Result result = svc::RunIORequest(
      svc::IOTarget{CurrentOverride(), apiServerIP_, apiServerPort_},
      CyclicLadder("CyclicInputData", "CommonPLCCard.CyclicInputData"),
      [&](APIServiceIOReference::IAPIServiceIO& service) {
        answer = service.CyclicInputData(clientID_);
        // A missing block counts as a failure, thrown here so that the ladder chooses the result.
        // A block that is present but empty passes and gives success with length 0.
        if (!answer)
          throw std::runtime_error("the server's answer holds no input data");
        // The length is handed out as a signed 32-bit number, so a block above 2147483647 bytes is
        // refused before the cast below could change its size.
        if (answer->size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
          throw std::length_error("the input data block is longer than a length can tell");
        size = static_cast<std::int32_t>(answer->size());
        received = true;
        return Result::PLC_SUCCESSFULLY;
      });
  if (received) {
    data = std::move(answer);
    length = size;
  } else {
    data = std::make_shared<std::vector<std::uint8_t>>(1, std::uint8_t{0});
    length = 0;
  }
  return result;
}

Result CommonPLCCard::CyclicOutputData(const APIServiceIOReference::ByteArray& data) {
  // A null or empty block is answered here with the parameter error, and no request is sent.
  // Otherwise the result is the server's own, unless the request fails and the ladder supplies
  // one.
  if (!data || data->empty())
    return Result::PLC_INPUT_PARAM_ERROR;
  return svc::RunIORequest(svc::IOTarget{CurrentOverride(), apiServerIP_, apiServerPort_},
                           CyclicLadder("CyclicOutputData", "CommonPLCCard.CyclicOutputData"),
                           [&](APIServiceIOReference::IAPIServiceIO& service) {
                             return service.CyclicOutputData(clientID_, data);
                           });
}

// Changes nothing, so a caller still holding a card that PLCManager has replaced can go on using
// it.
void CommonPLCCard::Dispose() {}

}  // namespace Korvax::Tessel::APIClient
