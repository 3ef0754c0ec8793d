#pragma once
// The client's image of the terminal's PLC interface card: its setting (PLC
// type, enabled, application mode, lengths of the cyclic blocks) and the
// three requests on it: switching the application mode with the two block
// lengths, reading the cyclic input block and writing the cyclic output block.
//
// A card reads the setting object it was built on. The PLCManager builds a new
// card for every setting the server pushes; a card obtained earlier keeps its
// setting and stays usable for requests. A card built on an absent setting
// reads the default PLC setting (UnknownType, disabled, application mode off,
// both lengths 0).
//
// Request failures never reach the caller: each is logged once through the
// toolkit logger and turned into the operation's neutral result (false, or an
// enumPLCOperationResult). Only a failure to build the channel does.
//
// Thread safety: every member may be called from any thread at the same time.
// A successful SetPlcAppIoSdkUsage does not write into the setting object the
// card was built on (an application may hold that object through a
// SettingChanged argument); it replaces the card's setting with an updated
// copy, so a read sees either the whole old or the whole new setting. Treat
// setting objects received through events as read-only.
//
// After an exception: a request that fails to obtain its channel has changed
// nothing; the card stays usable.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tessel/client/ServiceOverride.hpp"
#include "tessel/contracts/DataContract.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"
#include "tessel/contracts/PLCRecords.hpp"

namespace Korvax::Tessel::APIClient {

class ClientNotify;

class CommonPLCCard : public ServiceOverride<APIServiceIOReference::IAPIServiceIO> {
 public:
  using PLCSettingPtr = std::shared_ptr<APIServiceIOReference::PLCSetting>;

  // Sends nothing. The card reads setting itself, not a copy.
  CommonPLCCard(const std::string& apiServerIP, std::int32_t apiServerPort,
                const std::string& clientID, PLCSettingPtr setting,
                std::shared_ptr<ClientNotify> clientNotify);
  CommonPLCCard(const CommonPLCCard&) = delete;
  CommonPLCCard& operator=(const CommonPLCCard&) = delete;
  virtual ~CommonPLCCard() = default;

  [[nodiscard]] APIServiceIOReference::enumPLCType PLCType() const;
  [[nodiscard]] bool IsEnabled() const;
  [[nodiscard]] bool IsAppModeEnabled() const;
  [[nodiscard]] std::int32_t InputCyclicLength() const;
  [[nodiscard]] std::int32_t OutputCyclicLength() const;

  // Switches the application mode of the card's IO and sets the two block
  // lengths (not checked here; the server judges them). On success the card
  // then reads the three values and true is returned; on failure false, and
  // the setting is unchanged.
  bool SetPlcAppIoSdkUsage(bool isAppModeEnabled, std::int32_t inputCyclicLength,
                           std::int32_t outputCyclicLength);

  // Reads the current cyclic input block, whatever the setting says. On
  // success data is the array the server sent and length its size
  // (InputCyclicLength is not consulted) and PLC_SUCCESSFULLY is returned. On
  // failure data is a new one-byte array holding 0, length is 0, and the
  // result is PLC_OFFLINE, PLC_INPUT_PARAM_ERROR or PLC_UNKNOWN_ERROR.
  APIServiceIOReference::enumPLCOperationResult CyclicInputData(
      APIServiceIOReference::ByteArray& data, std::int32_t& length);

  // Writes a cyclic output block as given (not padded or cut to
  // OutputCyclicLength) and returns the server's result unchanged. An absent
  // or empty array is refused with PLC_INPUT_PARAM_ERROR; nothing is sent or
  // logged then.
  APIServiceIOReference::enumPLCOperationResult CyclicOutputData(
      const APIServiceIOReference::ByteArray& data);

  // Does nothing: the card holds nothing to release and stays usable.
  virtual void Dispose();

  // UnitTestFlag, MockAPIService: the internal service override (inherited).
  // Off on every card the manager builds.

 private:
  [[nodiscard]] PLCSettingPtr Setting() const;

  const std::string apiServerIP_;
  const std::int32_t apiServerPort_;
  const OptionalString clientID_;
  const std::shared_ptr<ClientNotify> clientNotify_;  // kept, not used by the card

  mutable std::mutex mutex_;  // guards setting_
  PLCSettingPtr setting_;     // never null
};

}  // namespace Korvax::Tessel::APIClient
