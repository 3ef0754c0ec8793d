/*
 * Connects one broker session to one link per configured terminal. A command arrives in OnCommand
 * on the session's thread, which takes terminal and command name from the topic, parses the
 * payload and submits the result to that terminal's link; refusals are answered at once through
 * Answer. links_ is filled in the constructor and cleared only after the session's thread has
 * ended, so that thread reads it without a lock.
 */
#include "Gateway.hpp"

#include "Log.hpp"

namespace tessel::gateway {

Gateway::Gateway(GatewayConfig config) : config_(std::move(config)) {
  mqtt_ = std::make_unique<MqttSession>(
      config_, [this](IncomingMessage&& message) { OnCommand(std::move(message)); });
  for (const auto& terminal : config_.terminals)
    links_.emplace(terminal.name, std::make_unique<TerminalLink>(terminal, config_, *mqtt_));
}

Gateway::~Gateway() {
  Stop();
}

void Gateway::Start() {
  mqtt_->Start();
  for (auto& [name, link] : links_)
    link->Start();
}

void Gateway::Stop() {
  if (std::exchange(stopped_, true))
    return;
  for (auto& [name, link] : links_)
    link->RequestStop();
  for (auto& [name, link] : links_)
    link->Join();
  // After the links, so that what they publish while stopping can still go out, and before links_
  // is cleared, because OnCommand may use links_ until this returns.
  mqtt_->Stop(std::chrono::seconds(3));
  links_.clear();
}

void Gateway::Answer(const std::string& topic, const std::string& correlation,
                     const std::string& name, const Json& id, const CommandError& error) {
  mqtt_->PublishAnswer(topic, AnswerPayload(name, id, false, nullptr, &error), correlation);
}

// PREFIX/TERMINAL/cmd/NAME. Runs on the broker session's thread: only checks
// and queues, never waits for a terminal.
void Gateway::OnCommand(IncomingMessage&& message) {
  const std::string& topic = message.topic;
  const std::string head = config_.prefix + "/";
  if (topic.rfind(head, 0) != 0)
    return;
  const auto slash = topic.find('/', head.size());
  if (slash == std::string::npos || topic.compare(slash, 5, "/cmd/") != 0)
    return;
  // With prefix "tessel", "tessel/scale1/cmd/zero" has its slash at 13: the terminal is "scale1",
  // the name starts at 18 and is "zero".
  const std::string terminal = topic.substr(head.size(), slash - head.size());
  const std::string name = topic.substr(slash + 5);
  std::string reply = head + terminal + "/reply/" + name;
  if (!message.responseTopic.empty() && mqtt_->UsesMqtt5()) {
    // A response topic inside the gateway's own tree must be a reply topic:
    // a requester must not make the gateway write over a state topic.
    const std::string& r = message.responseTopic;
    const bool inside = r.rfind(head, 0) == 0 || r == config_.prefix;
    // The search starts behind the prefix's slash, so "tessel/reply/x", which has no terminal
    // level, is refused.
    if (!inside || r.find("/reply/", head.size()) != std::string::npos)
      reply = r;
    else
      LogLine("command on " + topic + ": response topic " + r + " refused, answering on " + reply);
  }
  const auto link = links_.find(terminal);
  if (link == links_.end()) {
    if (config_.answerUnknownTerminals && terminal != "gateway")
      Answer(reply, message.correlation, name, nullptr,
             {"unknown-terminal", "no terminal \"" + terminal + "\" at this gateway"});
    return;
  }
  CommandError error;
  auto command = ParseCommand(name, message.payload, error);
  if (!command) {
    // The id of a malformed request, when there is one to echo.
    Json id;
    // Parsing without exceptions: invalid JSON gives a discarded value, which is no object, and id
    // stays null.
    const Json body = Json::parse(message.payload, nullptr, false);
    if (body.is_object() && body.contains("id"))
      id = body["id"];
    Answer(reply, message.correlation, name, id, error);
    return;
  }
  command->replyTopic = reply;
  command->correlation = message.correlation;
  // Copied before the command is moved away; the busy answer still needs it.
  const Json id = command->id;
  if (!link->second->Submit(std::move(*command)))
    Answer(reply, message.correlation, name, id,
           {"busy", "too many commands are waiting for this terminal"});
}

}  // namespace tessel::gateway
