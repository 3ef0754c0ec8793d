// Exchange cyclic data with a PLC through the terminal's PLC interface card:
// switch the card to application mode with the block lengths, write an output
// block, and read the input block.
//
//   plc_exchange HOST PORT
//
// Exit status 0 when every step succeeded, 1 otherwise.
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <memory>
#include <vector>

#include "tessel/tessel.hpp"  // the whole public API

using namespace Korvax::Tessel::APIClient;
using APIServiceIOReference::enumPLCOperationResult;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: plc_exchange HOST PORT\n";
    return 2;
  }
  auto client = std::make_shared<APIClient>(argv[1], std::atoi(argv[2]));
  if (!client->ConnectToServer("plc_exchange example")) {
    std::cerr << "cannot connect\n";
    return 1;
  }

  // The PLC manager keeps the card; a setting pushed by the server replaces
  // it with a new card, so take the current one when you need it.
  auto card = client->PLCManager()->PLCCard();
  std::cout << "PLC card: " << ToString(card->PLCType())
            << (card->IsEnabled() ? ", enabled" : ", disabled") << std::endl;

  // Application mode hands the card's cyclic data to this application.
  constexpr std::int32_t kLength = 8;
  if (!card->SetPlcAppIoSdkUsage(true, kLength, kLength)) {
    std::cerr << "the card refused application mode\n";
    client->DisconnectFromServer();
    return 1;
  }

  // Blocks of bytes travel as shared vectors.
  auto output = std::make_shared<std::vector<std::uint8_t>>();
  for (std::int32_t i = 0; i < kLength; ++i)
    output->push_back(static_cast<std::uint8_t>(0x10 + i));
  const auto written = card->CyclicOutputData(output);
  std::cout << "write: " << ToString(written) << std::endl;

  APIServiceIOReference::ByteArray input;
  std::int32_t length = 0;
  const auto read = card->CyclicInputData(input, length);
  std::cout << "read: " << ToString(read) << ",";
  for (std::int32_t i = 0; i < length; ++i)
    std::cout << " " << std::hex << std::setw(2) << std::setfill('0')
              << int{(*input)[static_cast<std::size_t>(i)]};
  std::cout << std::dec << std::endl;

  client->DisconnectFromServer();
  const bool ok = written == enumPLCOperationResult::PLC_SUCCESSFULLY &&
                  read == enumPLCOperationResult::PLC_SUCCESSFULLY;
  return ok ? 0 : 1;
}
