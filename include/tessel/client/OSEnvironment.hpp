#pragma once
// Host information: the address text that a client reports to the server
// when it registers.
//
// The host address is a setting of the library, "127.0.0.1" until an
// application sets another with OSEnvironment::SetHostAddress. Every
// registration (and every re-registration after a connection fault) reads it
// anew through GetIPAddress of a new OSEnvironment. An empty text makes
// registering fail with ArgumentNullError, before anything is sent.
//
//   OSEnvironment::SetHostAddress("192.168.10.7");  // before ConnectToServer
//
// Thread safety: every member may be called from any thread at the same time;
// a registration reads either the old or the new setting.
//
// After an exception: SetHostAddress throws only std::bad_alloc, and then the
// setting is unchanged.

#include <string>

namespace Korvax::Tessel::APIClient {

class OSEnvironment {
 public:
  OSEnvironment() = default;
  OSEnvironment(const OSEnvironment&) = default;
  OSEnvironment& operator=(const OSEnvironment&) = default;
  virtual ~OSEnvironment() = default;

  // The host address text: the library's setting. thread-safe
  [[nodiscard]] virtual std::string GetIPAddress() const;
  // Does nothing; nothing in the library calls it. A derived class may give
  // it a meaning of its own.
  virtual void Shutdown();

  // The library's host address setting. thread-safe
  [[nodiscard]] static std::string HostAddress();
  static void SetHostAddress(std::string hostAddress);
  // The setting's value until SetHostAddress changes it.
  static constexpr const char* kDefaultHostAddress = "127.0.0.1";
};

}  // namespace Korvax::Tessel::APIClient
