#include "client/service/ChannelErrors.hpp"

#include "tessel/client/Exceptions.hpp"
#include "transport/Error.hpp"

namespace tessel::service {
namespace {

namespace api = ::Korvax::Tessel::APIClient;
using transport::WireCondition;

struct Mapping {
  std::error_condition condition;
  FailureKind kind;
};

// In order; the first row that matches decides. Every code no row names is a failure of the
// exchange: refused, failed or closed connections, framing faults, malformed messages, quotas,
// a faulted, closed or aborted channel, and socket errors.
const Mapping kMappings[] = {
    // WireErrc::TimedOut, and the operating system's time-outs (a connect that timed out).
    {make_error_condition(WireCondition::TimedOut), FailureKind::Timeout},
};

}  // namespace

FailureKind KindFor(const std::error_code& code) noexcept {
  for (const auto& m : kMappings) {
    if (code == m.condition)
      return m.kind;
  }
  return FailureKind::Communication;
}

void ThrowFor(const transport::channel::ChannelError& error) {
  const std::string message = error.Message();
  switch (KindFor(error.code)) {
    case FailureKind::Timeout:
      throw api::TimeoutException(message);
    case FailureKind::Communication:
      break;
  }
  throw api::CommunicationException(message);
}

}  // namespace tessel::service
