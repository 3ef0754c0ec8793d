#pragma once
// How an APIClient re-registers after its registration channel faulted.
//
// The default is the platform's behaviour: three attempts, one right after
// the other. An application that must ride out a terminal restart asks for
// more attempts with a pause between them that grows by Backoff up to
// MaxDelay, or for attempts until it disconnects (MaxAttempts 0). Each
// attempt takes at most the open and send limits of the client's binding;
// ConnectToServer, DisconnectFromServer and Dispose end a pause or an attempt
// at once. Give MaxAttempts 0 a pause: without one, a server that refuses
// connections is asked again and again, each failure writing a log record.
//
//   client->SetRecoveryPolicy({.MaxAttempts = 0,
//                              .InitialDelay = std::chrono::seconds(1),
//                              .Backoff = 2.0,
//                              .MaxDelay = std::chrono::seconds(30)});

#include <chrono>

namespace Korvax::Tessel::APIClient {

struct RecoveryPolicy {
  // Attempts before ServerConnectionFailed; 0 means until DisconnectFromServer
  // or Dispose.
  int MaxAttempts = 3;
  // The pause before the second attempt (the first one starts at once).
  std::chrono::milliseconds InitialDelay{0};
  // Each later pause is the one before times this factor (a finite factor of
  // at least 1).
  double Backoff = 1.0;
  // No pause is longer than this.
  std::chrono::milliseconds MaxDelay{std::chrono::seconds(30)};
};

}  // namespace Korvax::Tessel::APIClient
