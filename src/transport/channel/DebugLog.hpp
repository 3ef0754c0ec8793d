// The channel's diagnostics: events that are no failure of any call (a reply that matches no
// request, a callback that nobody reads, a subscriber that threw) go to a debug sink, which is
// off unless someone installs one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tessel::transport::channel {

using DebugSink = std::function<void(std::string_view message)>;

/// Installs the sink (an empty function turns debug logging off). thread-safe
void SetDebugSink(DebugSink sink);
/// Whether a sink is installed; callers skip building messages when not. thread-safe
bool DebugEnabled() noexcept;
/// Hands `message` to the sink; never throws (a sink that throws loses its message).
void DebugLog(std::string_view message) noexcept;

}  // namespace tessel::transport::channel
