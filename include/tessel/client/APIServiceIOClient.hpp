#pragma once
// The client of the IO service over a net.tcp session (duplex framing, no callback object).

#include <cstdint>
#include <memory>

#include "tessel/client/APIServiceClient.hpp"
#include "tessel/client/ClientChannel.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"

namespace Korvax::Tessel::APIClient {

// The IO service: each operation sends its request, blocks until the reply and returns its
// result, or throws the failure kinds described for APIServiceClient. The channel opens on the
// first call. A one-way message from the server is dropped (the IO service has no callbacks).
//
// Constructors: (binding, address), as the library builds it, and () with the default binding
// and net.tcp://localhost:19001/APIServiceIO. The platform's forms that read an endpoint
// configuration by name are not offered.
//
// Thread safety: as APIServiceClient. Faulted is raised once on a worker thread; Closed on the
// thread that closed or aborted the client.
//
// After an exception: as APIServiceClient; destroying the client aborts its channel.
class APIServiceIOClient final : public IAPIServiceIOChannel,
                                 public std::enable_shared_from_this<APIServiceIOClient> {
 public:
  // Throws std::invalid_argument for a binding with a security mode other than None, a size
  // limit outside 1..2147483647, a negative time limit, or a keep-alive setting or reader quota
  // out of its range.
  APIServiceIOClient(const NetTcpBinding& binding, const EndpointAddress& address);
  APIServiceIOClient();
  ~APIServiceIOClient() override;

  [[nodiscard]] const EndpointAddress& Endpoint() const noexcept { return address_; }

  [[nodiscard]] CommunicationState State() const noexcept override;
  void Open() override;
  void Close() override;
  void Abort() noexcept override;

  std::shared_ptr<APIServiceIOReference::IOBoardIOStatus> GetIOBoardIOStatus(
      const OptionalString& clientID, APIServiceIOReference::enumIOBoardType boardType,
      std::uint8_t slotNo) override;
  std::shared_ptr<APIServiceIOReference::InputStatus> GetInputStatus(
      const OptionalString& clientID, APIServiceIOReference::enumIOBoardType boardType,
      std::uint8_t slotNo, std::uint8_t portNo) override;
  APIServiceIOReference::enumElectricalLevel GetOutputStatus(
      const OptionalString& clientID, APIServiceIOReference::enumIOBoardType boardType,
      std::uint8_t slotNo, std::uint8_t portNo) override;
  bool SetOutputStatus(const OptionalString& clientID,
                       APIServiceIOReference::enumIOBoardType boardType, std::uint8_t slotNo,
                       std::uint8_t portNo,
                       APIServiceIOReference::enumElectricalLevel level) override;
  bool SetNeedIOStatus(const OptionalString& clientID, bool need) override;
  bool SetAutoResetEdgeEventBehavior(const OptionalString& clientID, bool autoResetRisingEdge,
                                     bool autoResetFallingEdge) override;
  bool ResetRisingEdgeEvent(const OptionalString& clientID,
                            APIServiceIOReference::enumIOBoardType boardType, std::uint8_t slotNo,
                            std::uint8_t portNo) override;
  bool ResetFallingEdgeEvent(const OptionalString& clientID,
                             APIServiceIOReference::enumIOBoardType boardType, std::uint8_t slotNo,
                             std::uint8_t portNo) override;
  std::shared_ptr<APIServiceIOReference::IOSetting> GetIOSetting(
      const OptionalString& clientID) override;
  std::shared_ptr<APIServiceIOReference::PLCSetting> GetPLCCardSettingFromServer(
      const OptionalString& clientID) override;
  void SetPlcAppIoSDKUsage(const OptionalString& clientID, bool appModeEnable,
                           std::int32_t inputCyclicLength,
                           std::int32_t outputCyclicLength) override;
  APIServiceIOReference::ByteArray CyclicInputData(const OptionalString& clientID) override;
  APIServiceIOReference::enumPLCOperationResult CyclicOutputData(
      const OptionalString& clientID, const APIServiceIOReference::ByteArray& data) override;
  std::shared_ptr<APIServiceIOReference::AnalogOutputSetting> GetAnalogOutputSetting(
      const OptionalString& clientID) override;
  void CalibrateAnalogOutput(const OptionalString& clientID, bool isAppModeEnabled, double zero,
                             double span) override;
  void SetAnalogOutputValue(const OptionalString& clientID, double outputValue) override;

 private:
  EndpointAddress address_;
  std::unique_ptr<tessel::service::ServiceChannel> channel_;
};

}  // namespace Korvax::Tessel::APIClient
