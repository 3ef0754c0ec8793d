/*
 * Reads the gateway's TOML file into a GatewayConfig and throws a ConfigError, with the line where
 * there is one, at the first setting that is not acceptable. LoadConfig parses the file and wraps
 * each table in a Section, whose typed reads return nothing for an absent key, so that the default
 * can stand. Each read also notes its key as known. RejectUnknown therefore has to come after the
 * last read of its table, or valid settings would be reported as unknown.
 */
#include "Config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <toml++/toml.h>

namespace tessel::gateway {
namespace {

std::uint32_t LineOf(const toml::node& node) {
  return node.source().begin.line;
}

// One table of the file: typed reads of its entries, each error with the
// entry's line, and a check that nothing but the known keys is there.
class Section {
 public:
  // Keeps a reference to the table, so the parsed file must outlive the Section. The name is the
  // prefix for messages and is empty for the top level.
  Section(const toml::table& table, std::string name) : table_(table), name_(std::move(name)) {}

  [[nodiscard]] const toml::node* Find(std::string_view key) {
    // The key is noted even when it is absent from the table. Calling Find again for the same key
    // does no harm, and the readers do so to get the node for an error message.
    known_.insert(std::string(key));
    return table_.get(key);
  }

  [[nodiscard]] std::string Where(std::string_view key) const {
    return name_.empty() ? std::string(key) : name_ + "." + std::string(key);
  }

  // Never returns, so code after a call may rely on the condition that was tested.
  [[noreturn]] void Fail(const toml::node& node, std::string_view key, const std::string& what) {
    throw ConfigError(LineOf(node), Where(key) + ": " + what);
  }

  std::optional<std::string> String(std::string_view key) {
    const toml::node* node = Find(key);
    if (!node)
      return std::nullopt;
    if (!node->is_string())
      Fail(*node, key, "must be a string");
    return std::string(node->as_string()->get());
  }

  // Both bounds are inclusive. A TOML float such as 5.0 is not an integer and is refused.
  std::optional<std::int64_t> Integer(std::string_view key, std::int64_t min, std::int64_t max) {
    const toml::node* node = Find(key);
    if (!node)
      return std::nullopt;
    if (!node->is_integer())
      Fail(*node, key, "must be an integer");
    const std::int64_t value = node->as_integer()->get();
    if (value < min || value > max)
      Fail(*node, key, "must be from " + std::to_string(min) + " to " + std::to_string(max));
    return value;
  }

  std::optional<double> Number(std::string_view key, double min, double max) {
    const toml::node* node = Find(key);
    if (!node)
      return std::nullopt;
    double value = 0;
    // Whole numbers are accepted too, so a setting can be written as 2 or 2.0.
    if (node->is_integer())
      value = static_cast<double>(node->as_integer()->get());
    else if (node->is_floating_point())
      value = node->as_floating_point()->get();
    else
      Fail(*node, key, "must be a number");
    // TOML allows nan and inf as values. The finite test is needed for nan, which is neither below
    // min nor above max and would pass both comparisons.
    if (!std::isfinite(value) || value < min || value > max) {
      std::ostringstream range;
      range << "must be from " << min << " to " << max;
      Fail(*node, key, range.str());
    }
    return value;
  }

  std::optional<bool> Boolean(std::string_view key) {
    const toml::node* node = Find(key);
    if (!node)
      return std::nullopt;
    if (!node->is_boolean())
      Fail(*node, key, "must be true or false");
    return node->as_boolean()->get();
  }

  // Zero is accepted and negative values are refused. A setting with a higher minimum has to test
  // for it after the read.
  std::optional<std::chrono::milliseconds> Millis(std::string_view key, std::int64_t max) {
    if (auto value = Integer(key, 0, max))
      return std::chrono::milliseconds(*value);
    return std::nullopt;
  }

  // A sub-table, or null when absent.
  const toml::table* Table(std::string_view key) {
    const toml::node* node = Find(key);
    if (!node)
      return nullptr;
    if (!node->is_table())
      Fail(*node, key, "must be a table");
    return node->as_table();
  }

  // Every key that no read asked for is an error.
  void RejectUnknown() const {
    for (const auto& [key, node] : table_) {
      // Reports the line of the key, or that of its value when the key has no position.
      if (!known_.count(std::string(key.str())))
        throw ConfigError(key.source().begin.line ? key.source().begin.line : LineOf(node),
                          "unknown setting " + Where(key.str()));
    }
  }

 private:
  const toml::table& table_;
  std::string name_;
  std::set<std::string, std::less<>> known_;
};

// One day, 86400000 ms, is the upper limit for the durations in the file.
constexpr std::int64_t kMaxMillis = 24LL * 3600 * 1000;

// A secret beside other settings is acceptable only in a file that no one
// else can read: it must belong to the user that runs the gateway and give
// others no access.
void CheckPrivate(const std::string& path, std::uint32_t line, const std::string& what) {
  struct stat info {};
  // stat follows symbolic links, so the owner and mode tested are those of the file linked to.
  if (::stat(path.c_str(), &info) != 0)
    throw ConfigError(line, "cannot read " + what + " " + path);
  // The mask holds the permission bits of others: mode 0640 passes, 0644 fails. The owner is
  // compared with the effective user, which is the one that file access is decided by.
  if (info.st_uid != ::geteuid() || (info.st_mode & S_IRWXO) != 0)
    throw ConfigError(line, what + " " + path +
                                " holds a password: it must belong to the user running the "
                                "gateway and give others no access (chmod o-rwx)");
}

std::string ReadSecretFile(const std::string& path, std::uint32_t line) {
  CheckPrivate(path, line, "password_file");
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw ConfigError(line, "cannot read password_file " + path);
  // The parentheses around the first iterator keep the line from being read as a function
  // declaration.
  std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Removes the line end that editors add: "abc\r\n" becomes "abc". Spaces and inner line breaks
  // remain part of the password.
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r'))
    secret.pop_back();
  return secret;
}

// Fills the broker settings from its table. The order matters in two places: the password is
// chosen before the check that it has a username, and the default for CA certificates comes after
// both the URL and the tls table have had the chance to turn TLS on.
void ReadBroker(Section& s, BrokerConfig& broker, const std::string& configPath) {
  if (auto url = s.String("url")) {
    const toml::node& node = *s.Find("url");
    std::string rest;
    if (url->rfind("mqtt://", 0) == 0) {
      rest = url->substr(7);
    } else if (url->rfind("mqtts://", 0) == 0) {
      rest = url->substr(8);
      broker.tls = true;
      broker.port = 8883;
    } else {
      s.Fail(node, "url", "must start with mqtt:// or mqtts://");
    }
    if (!rest.empty() && rest.back() == '/')
      rest.pop_back();
    std::string host = rest;
    if (!rest.empty() && rest.front() == '[') {  // [IPv6]:port
      // For "[::1]:1884" the bracket closes at index 4, the host becomes "::1" and the rest
      // ":1884", which loses its colon below. An IPv6 address needs the brackets, as otherwise its
      // last colon is taken for the one before the port.
      const auto close = rest.find(']');
      if (close == std::string::npos)
        s.Fail(node, "url", "has an unclosed [");
      host = rest.substr(1, close - 1);
      rest = rest.substr(close + 1);
      if (!rest.empty() && rest.front() != ':')
        s.Fail(node, "url", "has text after the host");
      rest = rest.empty() ? "" : rest.substr(1);
    } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
      host = rest.substr(0, colon);
      rest = rest.substr(colon + 1);
    } else {
      // Without a colon the whole text is the host. Clearing the rest keeps it from being parsed
      // as a port.
      rest.clear();
    }
    if (!rest.empty()) {
      char* end = nullptr;
      const long port = std::strtol(rest.c_str(), &end, 10);
      // Text left after the digits means that it is not a number. A value too large for long comes
      // back as its maximum and fails the range test.
      if (*end != '\0' || port < 1 || port > 65535)
        s.Fail(node, "url", "has a port that is not a number from 1 to 65535");
      broker.port = static_cast<int>(port);
    }
    // Refuses paths and user names inside the URL: "host/x" and "me@host" both fail here.
    if (host.empty() || host.find_first_of("/@ ") != std::string::npos)
      s.Fail(node, "url", "needs a host (mqtt://HOST:PORT)");
    broker.host = host;
  }
  if (auto id = s.String("client_id")) {
    if (id->empty() || id->size() > 256)
      s.Fail(*s.Find("client_id"), "client_id", "must be 1 to 256 characters");
    broker.clientId = *id;
  }
  if (auto user = s.String("username"))
    broker.username = *user;
  // Both keys are read before a source is chosen, so they count as known and giving both is an
  // error even when the environment supplies the password.
  const auto inlinePassword = s.String("password");
  const auto passwordFile = s.String("password_file");
  if (inlinePassword && passwordFile)
    s.Fail(*s.Find("password"), "password", "give either password or password_file, not both");
  // The environment comes first, and neither file is then checked or read for a password. A
  // variable that is set but empty counts as not set.
  if (const char* env = std::getenv("TESSEL_GATEWAY_PASSWORD"); env && *env) {
    broker.password = env;
  } else if (passwordFile) {
    broker.password = ReadSecretFile(*passwordFile, LineOf(*s.Find("password_file")));
  } else if (inlinePassword) {
    // With the password written inline, the configuration file itself holds the secret and must
    // pass the same test as a password file.
    CheckPrivate(configPath, LineOf(*s.Find("password")), "the configuration file");
    broker.password = *inlinePassword;
  }
  if (!broker.password.empty() && broker.username.empty())
    throw ConfigError(0, "broker: a password needs a username");
  if (auto keepAlive = s.Integer("keep_alive", 5, 65535))
    broker.keepAliveSeconds = static_cast<int>(*keepAlive);
  if (auto version = s.String("protocol")) {
    if (*version == "5")
      broker.version = MqttVersion::V5;
    else if (*version == "3.1.1")
      broker.version = MqttVersion::V311;
    else
      s.Fail(*s.Find("protocol"), "protocol", "must be \"5\" or \"3.1.1\"");
  }
  if (const toml::table* tls = s.Table("tls")) {
    Section t(*tls, "broker.tls");
    broker.tls = true;
    broker.caFile = t.String("ca_file").value_or("");
    broker.caPath = t.String("ca_path").value_or("");
    broker.certFile = t.String("cert_file").value_or("");
    broker.keyFile = t.String("key_file").value_or("");
    // The two tests differ exactly when one file is given without the other.
    if (broker.certFile.empty() != broker.keyFile.empty())
      throw ConfigError(LineOf(*tls), "broker.tls: cert_file and key_file go together");
    t.RejectUnknown();
  }
  if (broker.tls && broker.caFile.empty() && broker.caPath.empty())
    broker.caPath = "/etc/ssl/certs";
  s.RejectUnknown();
}

void ReadTerminals(const toml::node& node, std::vector<TerminalConfig>& terminals) {
  // Once this holds, each item is a table, so the as_array and as_table results below can be
  // dereferenced.
  if (!node.is_array_of_tables())
    throw ConfigError(LineOf(node), "terminal: must be [[terminal]] tables");
  std::set<std::string> names;
  for (const toml::node& item : *node.as_array()) {
    Section t(*item.as_table(), "terminal");
    TerminalConfig terminal;
    const auto name = t.String("name");
    if (!name)
      throw ConfigError(LineOf(item), "terminal: needs a name");
    if (!IsTopicLevel(*name) || *name == "gateway")
      t.Fail(*t.Find("name"), "name",
             "must be a topic level (no / + # or spaces) other than \"gateway\"");
    // insert reports false for a name already in the set. The comparison is exact, so "A" and "a"
    // are two terminals.
    if (!names.insert(*name).second)
      t.Fail(*t.Find("name"), "name", "\"" + *name + "\" is used twice");
    terminal.name = *name;
    const auto host = t.String("host");
    if (!host || host->empty())
      throw ConfigError(LineOf(item), "terminal " + *name + ": needs a host");
    terminal.host = *host;
    terminal.port = static_cast<std::int32_t>(t.Integer("port", 1, 65535).value_or(19001));
    terminal.description = t.String("description").value_or("tessel-gateway");
    if (terminal.description.size() > 64)
      t.Fail(*t.Find("description"), "description", "must be at most 64 characters");
    t.RejectUnknown();
    terminals.push_back(std::move(terminal));
  }
}

}  // namespace

bool IsTopicLevel(const std::string& text) {
  if (text.empty() || text.size() > 128)
    return false;
  for (const char c : text) {
    // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative,
    // compare as below the space and be refused. With it, only control characters and the space
    // fall under this test.
    if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return false;
  }
  return true;
}

GatewayConfig LoadConfig(const std::string& path) {
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    const std::uint32_t line = e.source().begin.line;
    if (line == 0)
      throw ConfigError(0, "cannot read the file: " + std::string(e.description()));
    throw ConfigError(line, std::string(e.description()));
  }
  GatewayConfig config;
  Section top(root, "");

  if (const toml::table* broker = top.Table("broker")) {
    Section s(*broker, "broker");
    ReadBroker(s, config.broker, path);
  }
  if (const toml::table* topics = top.Table("topics")) {
    Section s(*topics, "topics");
    if (auto prefix = s.String("prefix")) {
      // One or more levels, without wildcards and empty levels.
      bool ok = !prefix->empty() && prefix->front() != '/' && prefix->back() != '/' &&
                prefix->find("//") == std::string::npos;
      // getline yields no empty level after a trailing slash, so the split alone would accept
      // "plant/". That is why the ends are tested beforehand.
      std::stringstream levels(*prefix);
      for (std::string level; ok && std::getline(levels, level, '/');)
        ok = IsTopicLevel(level);
      if (!ok)
        s.Fail(*s.Find("prefix"), "prefix", "must be topic levels without + # spaces or empty levels");
      config.prefix = *prefix;
    }
    config.qos = static_cast<int>(s.Integer("qos", 0, 2).value_or(config.qos));
    config.weightQos = static_cast<int>(s.Integer("weight_qos", 0, 2).value_or(config.weightQos));
    config.answerUnknownTerminals =
        s.Boolean("answer_unknown_terminals").value_or(config.answerUnknownTerminals);
    s.RejectUnknown();
  }
  if (const toml::table* weights = top.Table("weights")) {
    Section s(*weights, "weights");
    if (auto publish = s.String("publish")) {
      if (*publish == "every")
        config.weightPolicy = WeightPolicy::EveryPush;
      else if (*publish == "change")
        config.weightPolicy = WeightPolicy::OnChange;
      else
        s.Fail(*s.Find("publish"), "publish", "must be \"every\" or \"change\"");
    }
    config.maxWeightsPerSecond = s.Number("max_per_second", 0, 1000).value_or(0);
    config.weightWatchdog = s.Millis("watchdog_ms", kMaxMillis).value_or(config.weightWatchdog);
    s.RejectUnknown();
  }
  if (const toml::table* queue = top.Table("queue")) {
    Section s(*queue, "queue");
    config.queueWeights =
        static_cast<std::size_t>(s.Integer("max_weights", 1, 10000000).value_or(10000));
    config.statsInterval =
        s.Millis("stats_interval_ms", kMaxMillis).value_or(config.statsInterval);
    // Millis accepts anything from 0, so the lower limit is applied here: 99 is refused, 100
    // passes.
    if (config.statsInterval.count() < 100)
      s.Fail(*s.Find("stats_interval_ms"), "stats_interval_ms", "must be at least 100");
    s.RejectUnknown();
  }
  if (const toml::table* recovery = top.Table("recovery")) {
    Section s(*recovery, "recovery");
    auto& r = config.recovery;
    r.MaxAttempts = static_cast<int>(s.Integer("max_attempts", 0, 1000000).value_or(r.MaxAttempts));
    r.InitialDelay = s.Millis("initial_delay_ms", kMaxMillis).value_or(r.InitialDelay);
    r.Backoff = s.Number("backoff", 1.0, 100.0).value_or(r.Backoff);
    r.MaxDelay = s.Millis("max_delay_ms", kMaxMillis).value_or(r.MaxDelay);
    config.reconnectDelay = s.Millis("reconnect_delay_ms", kMaxMillis).value_or(config.reconnectDelay);
    if (config.reconnectDelay.count() < 10)
      s.Fail(*s.Find("reconnect_delay_ms"), "reconnect_delay_ms", "must be at least 10");
    s.RejectUnknown();
  }
  if (const toml::table* timeouts = top.Table("timeouts")) {
    Section s(*timeouts, "timeouts");
    // Assigned without a fallback, unlike the other tables: an absent key leaves the timeout
    // without a value.
    config.openTimeout = s.Millis("open_ms", kMaxMillis);
    config.sendTimeout = s.Millis("send_ms", kMaxMillis);
    config.receiveTimeout = s.Millis("receive_ms", kMaxMillis);
    config.closeTimeout = s.Millis("close_ms", kMaxMillis);
    s.RejectUnknown();
  }
  // Uses Find because this entry is an array of tables, which Table would refuse.
  if (const toml::node* terminals = top.Find("terminal"))
    ReadTerminals(*terminals, config.terminals);
  top.RejectUnknown();
  // Covers a file without the entry, which the lookup above passes over.
  if (config.terminals.empty())
    throw ConfigError(0, "no terminal: add at least one [[terminal]] table");
  return config;
}

}  // namespace tessel::gateway
