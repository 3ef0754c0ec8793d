// React to a digital input: when input 1 of the first local IO board rises,
// tare the current scale and switch output 1 of that board on.
//
//   tare_on_input HOST PORT [SECONDS]
//
// Waits up to SECONDS (default 60) for the input. Exit status 0 when the tare
// and the output succeeded, 1 otherwise.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "tessel/tessel.hpp"  // the whole public API

using namespace Korvax::Tessel::APIClient;
using Level = APIServiceIOReference::enumElectricalLevel;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: tare_on_input HOST PORT [SECONDS]\n";
    return 2;
  }
  const auto seconds = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 60);
  constexpr std::uint8_t kInput = 1;
  constexpr std::uint8_t kOutput = 1;

  auto client = std::make_shared<APIClient>(argv[1], std::atoi(argv[2]));
  if (!client->ConnectToServer("tare_on_input example")) {
    std::cerr << "cannot connect\n";
    return 1;
  }

  // The IO manager made one board object per slot that the terminal reported.
  auto boards = client->IOManager()->LocalIOBoards();
  if (boards->empty()) {
    std::cerr << "the terminal has no local IO board\n";
    client->DisconnectFromServer();
    return 1;
  }
  auto board = boards->begin()->second;

  // A board raises InputPortStatusChanged for every input whose state changed
  // in a push. The handler runs on a library thread; it only records the edge
  // and wakes the main thread, which does the work.
  std::mutex mutex;
  std::condition_variable risen;
  bool edge = false;
  auto subscription = board->InputPortStatusChanged.Subscribe(
      [&](IOBoard&, const std::shared_ptr<const Events::InputStatusEventArgs>& e) {
        const auto& status = e->Status();
        if (e->PortNo() == kInput && status && status->ElectricalLevel() == Level::High &&
            status->HaveRisingEdgeEvent()) {
          std::lock_guard lock(mutex);
          edge = true;
          risen.notify_one();
        }
      });

  // IO status pushes come only to clients that ask for them.
  client->IOManager()->SetNeedIOStatus(true);
  std::cout << "waiting for input " << int{kInput} << " of local board " << int{board->SlotNo()}
            << std::endl;
  {
    std::unique_lock lock(mutex);
    if (!risen.wait_for(lock, seconds, [&] { return edge; })) {
      std::cerr << "no rising edge within " << seconds.count() << " s\n";
      client->DisconnectFromServer();
      return 1;
    }
  }

  // Remote operations block until the server answers and report failure by
  // their result (TARE_FAILED, false); the reason goes to the library's log.
  const auto tare = client->Terminal()->CurrentScale()->TareScale();
  std::cout << "tare: " << ToString(tare) << std::endl;
  const bool set = board->SetOutputStatusToServer(kOutput, Level::High);
  std::cout << "output " << int{kOutput} << ": " << (set ? "High" : "not set") << std::endl;
  // The server keeps the edge flag until it is reset.
  board->ResetRisingEdgeEvent(kInput);

  client->DisconnectFromServer();
  return tare == APIServiceReference::enumTareResult::TARE_SUCCESS && set ? 0 : 1;
}
