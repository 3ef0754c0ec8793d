// Connect to a weighing terminal and print the weights of its scales as the
// terminal pushes them.
//
//   print_weights HOST PORT [COUNT]
//
// Prints COUNT weights (default 10), then disconnects. Exit status 0 when all
// arrived, 1 when the connection failed or they did not come in time.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include "tessel/tessel.hpp"  // the whole public API

using namespace Korvax::Tessel::APIClient;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: print_weights HOST PORT [COUNT]\n";
    return 2;
  }
  const int wanted = argc > 3 ? std::atoi(argv[3]) : 10;

  // One client per server. ConnectToServer registers with the server and then
  // builds the object model: the terminal with its scales, the IO boards, the
  // PLC card and the analog output card, each filled with its settings.
  auto client = std::make_shared<APIClient>(argv[1], std::atoi(argv[2]));
  if (!client->ConnectToServer("print_weights example")) {
    // A failed request never throws: the library logs why (on stderr by
    // default, see QorinLogger::SetSink) and returns a neutral result.
    std::cerr << "cannot connect to " << argv[1] << ":" << argv[2] << "\n";
    return 1;
  }

  // Weights arrive as pushes, on a library worker thread, one at a time and in
  // order. A handler gets the scale and an argument object that it may keep.
  std::mutex mutex;
  std::condition_variable enough;
  int received = 0;
  std::vector<Events::Subscription> subscriptions;  // dropping a token unsubscribes
  if (auto scales = client->Terminal()->Scales()) {
    for (const auto& [scaleNo, scale] : *scales) {
      subscriptions.push_back(scale->ScaleWeightReceived.Subscribe(
          [&](Scale& sender, const std::shared_ptr<const Events::ScaleWeightDataEventArgs>& e) {
            // The weight the scale shows: gross in gross mode, net in net mode.
            const auto weight = sender.DisplayWeight();
            if (!weight)
              return;
            std::lock_guard lock(mutex);
            std::cout << "scale " << e->ScaleNo() << ": " << std::fixed
                      << std::setprecision(weight->Digitals()) << weight->WeightValue() << " "
                      << ToString(weight->Unit()) << std::endl;
            if (++received >= wanted)
              enough.notify_one();
          }));
    }
  }

  // The server pushes weights only to clients that ask for them.
  client->Terminal()->SetNeedWeightData(true);
  bool done = false;
  {
    std::unique_lock lock(mutex);
    done = enough.wait_for(lock, std::chrono::seconds(30), [&] { return received >= wanted; });
  }

  // Unregisters and releases the object model; the pushes stop.
  client->DisconnectFromServer();
  return done ? 0 : 1;
}
