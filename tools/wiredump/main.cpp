// tessel-wiredump: prints the framing records and envelopes of captured net.tcp traffic.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "transport/Error.hpp"
#include "transport/binxml/Document.hpp"
#include "transport/binxml/Reader.hpp"
#include "transport/binxml/Session.hpp"
#include "transport/framing/FrameDecoder.hpp"

namespace {

using namespace tessel::transport;
using framing::FrameDecoder;
using framing::FrameRecord;
using framing::RecordType;

using Json = nlohmann::ordered_json;

// Exit status.
constexpr int kExitOk = 0;
// Numbers rise with severity, because main combines the results of several FILEs with std::max.
// One corrupt FILE (1) and one upgraded stream (3) exit with 3. Renumbering them changes which
// outcome wins.
constexpr int kExitBadInput = 1;  // unreadable, truncated or corrupt
constexpr int kExitUsage = 2;
constexpr int kExitUpgraded = 3;  // upgraded to another protocol

constexpr std::string_view kHelp = R"(Usage: tessel-wiredump [--xml | --json] FILE...

Prints what one side of a net.tcp connection sent: each FILE holds the bytes of
one direction of one connection, from its first byte (a client's preamble, or a
server's preamble ack), as captured for example from a TCP stream. A FILE of
'-' is the standard input.

Without options it lists the framing records (offset, record, value) and shows
each envelope as indented XML, after the strings its string table adds to the
session. The session strings are kept across the envelopes of one FILE, so give
whole captures from the start of the connection.

  --xml      print only the envelopes, each as one line of XML text
  --json     print one JSON object per line for each record and envelope:
             {"file", "offset", "record", "value"} for a record with a value
             (Version, Mode, KnownEncoding, Via, Fault, ...), and for an
             envelope {"file", "offset", "record", "envelope" (its number),
             "payloadBytes", "newStrings" (the session strings it adds, as
             [{"id", "text"}]), "xml"}, with "error" when it does not decode
  --version  show the version
  --help     show this help

Envelopes are decoded as binary XML with the MC-NBFS static dictionary and the
MC-NBFSE session string table (known encoding 0x08, what net.tcp uses). A
server's bytes do not name their encoding; they are read the same way.

Exit status: 0 when every FILE decoded completely; 1 when a FILE could not be
read (missing, a directory, no access), is truncated or corrupt (the message
names the offset and the fault); 2 for wrong usage; 3 for a stream upgraded to
another protocol (e.g. TLS), which cannot be read past the upgrade. With
several FILEs the highest status counts.
)";

// Selects what goes to standard output. Error messages go to standard error in each of the modes.
enum class Output { Listing, Xml, JsonLines };

struct Options {
  Output output = Output::Listing;
};

// Pads to at least two digits, so 8 gives 0x08, while a larger value simply gets longer. The
// widest 64-bit value needs 19 bytes with its terminator, which fits the buffer.
std::string Hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%02llX", static_cast<unsigned long long>(v));
  return buf;
}

// Right-aligns the offset in 8 columns and adds two spaces, 10 columns in all. Envelope indents
// text payloads by the same 10 spaces, so change both together.
std::string OffsetColumn(std::uint64_t offset) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%8llu  ", static_cast<unsigned long long>(offset));
  return buf;
}

// Decodes one FILE. The string table, current encoding, envelope count and status build up while
// Run goes through the records and are never reset, so each FILE needs a new Dumper.
class Dumper {
 public:
  Dumper(std::string name, const Options& options, std::size_t inputSize)
      : name_(std::move(name)), options_(options), reader_(binxml::ReaderQuotas::Max()) {
    // Without quotas; the session table is bounded by what the input can describe.
    session_.SetMaxBytes(inputSize * (binxml::kSessionEntryOverhead + 8) + 4096);
  }

  // Returns the exit status for this FILE. A framing error or an upgrade ends the run at once,
  // since the start of the next record is then unknown. An envelope that does not decode only sets
  // status_, and the records after it are still printed.
  int Run(std::span<const std::byte> data) {
    FrameDecoder decoder(framing::StreamSide::Unknown, framing::FrameLimits::Max());
    if (options_.output == Output::Listing) {
      std::cout << "== " << name_ << " (" << data.size() << " bytes)\n";
    }
    std::span<const std::byte> rest = data;
    while (!rest.empty()) {
      std::error_code ec;
      // Put returns how many bytes it used, and rest moves on by that count before ec is looked
      // at. The messages below therefore see only the bytes that are left.
      rest = rest.subspan(decoder.Put(rest, ec));
      // The decoder has already been given the whole input, so nothing can complete the record.
      // The check after the loop reports it as truncated.
      if (ec == WireErrc::NeedMore)
        break;
      // Must come before the general error test, which would report the upgrade as corrupt input
      // with status 1.
      if (ec == WireErrc::StreamUpgraded) {
        Fail() << "stream upgraded at offset " << decoder.Offset() << "; the remaining "
               << rest.size() << " bytes belong to the upgraded protocol and are not decoded\n";
        return kExitUpgraded;
      }
      if (ec) {
        // The decoder's offset counts the rejected byte as used, so one is subtracted to name that
        // byte: with Offset() at 13, the message says 12.
        Fail() << "offset " << decoder.Offset() - 1 << ": " << ec.message()
               << DescribeAt(data, decoder) << "\n";
        return kExitBadInput;
      }
      Print(decoder.Record());
    }
    // Input that stops between two records is accepted; only a record left half read counts as
    // truncation.
    if (decoder.InsideRecord()) {
      Fail() << "truncated: the input ends inside a "
             << framing::RecordTypeName(decoder.PartialRecordType()) << " record (at offset "
             << decoder.Record().offset << ")\n";
      return kExitBadInput;
    }
    // Empty input skips the loop and leaves no partial record, so without this test it would
    // return success.
    if (data.empty()) {
      Fail() << "empty input\n";
      return kExitBadInput;
    }
    return status_;
  }

 private:
  // Flushes standard output first, so that on a shared terminal the message follows the records
  // printed before it. The caller completes the line and sets the status itself.
  std::ostream& Fail() {
    std::cout.flush();
    return std::cerr << "tessel-wiredump: " << name_ << ": ";
  }

  // Takes the whole input, not the unread rest, because decoder offsets count from the first byte.
  // Gives an empty string when the offset lies past the end.
  static std::string DescribeAt(std::span<const std::byte> data, const FrameDecoder& d) {
    const auto at = d.Offset() == 0 ? 0 : d.Offset() - 1;
    if (at >= data.size())
      return {};
    return " (byte " + Hex(static_cast<std::uint8_t>(data[at])) + ")";
  }

  // The ordered JSON type keeps insertion order, so these three keys lead each object and callers
  // append theirs after them.
  Json RecordJson(const FrameRecord& r) const {
    return {{"file", name_},
            {"offset", r.offset},
            {"record", std::string(framing::RecordTypeName(r.type))}};
  }

  // A record without an envelope: its listing line, or its JSON object.
  void Line(const FrameRecord& r, const std::string& name,
            const std::optional<std::string>& value = std::nullopt) {
    // With --xml neither branch applies, so records without an envelope print nothing.
    if (options_.output == Output::Listing) {
      std::cout << OffsetColumn(r.offset) << name << (value ? " " + *value : "") << "\n";
    } else if (options_.output == Output::JsonLines) {
      Json out = RecordJson(r);
      if (value)
        out["value"] = *value;
      PrintJson(out);
    }
  }

  static void PrintJson(const Json& value) {
    // An indent of -1 keeps the object on one line. The replace handler substitutes bytes that are
    // not valid UTF-8; the default handler would throw on them, and captured text can hold such
    // bytes.
    std::cout << value.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  }

  // Besides printing, this tracks the stream's encoding: the two encoding records set encoding_,
  // which decides how Envelope reads the payloads that follow.
  void Print(const FrameRecord& r) {
    const std::string name(framing::RecordTypeName(r.type));
    switch (r.type) {
      case RecordType::Version:
        Line(r, name, std::to_string(r.majorVersion) + "." + std::to_string(r.minorVersion));
        break;
      case RecordType::Mode:
        Line(r, name, std::string(framing::ModeName(r.mode)));
        break;
      case RecordType::KnownEncoding:
        encoding_ = r.encoding;
        Line(r, name,
             Hex(r.encoding) + " (" + std::string(framing::KnownEncodingName(r.encoding)) + ")");
        break;
      case RecordType::ExtensibleEncoding:
        // Only has to differ from 0x07 and 0x08, so that Envelope shows later payloads as text.
        encoding_ = 0xFF;
        Line(r, name, std::string(r.text));
        break;
      case RecordType::Via:
      case RecordType::Fault:
      case RecordType::UpgradeRequest:
        Line(r, name, std::string(r.text));
        break;
      case RecordType::SizedEnvelope:
      case RecordType::UnsizedEnvelope:
      case RecordType::Octets:
        Envelope(r, name);
        break;
      default:
        Line(r, name);
    }
  }

  void Envelope(const FrameRecord& r, const std::string& name) {
    // Counted before decoding, so an envelope that fails keeps its number and those after it are
    // not shifted. Numbers start at 1.
    ++envelopes_;
    const bool listing = options_.output == Output::Listing;
    const std::string head = name + " " + std::to_string(envelopes_) + ", payload " +
                             std::to_string(r.payload.size()) + " bytes";
    Json json = RecordJson(r);
    json["envelope"] = envelopes_;
    json["payloadBytes"] = r.payload.size();
    // Neither encoding read as binary XML is in force, so the payload is printed unchanged and no
    // string table is looked for.
    if (encoding_ != 0x07 && encoding_ != 0x08) {
      std::string text(reinterpret_cast<const char*>(r.payload.data()), r.payload.size());
      if (options_.output == Output::JsonLines) {
        json["text"] = text;
        PrintJson(json);
        return;
      }
      if (listing)
        std::cout << OffsetColumn(r.offset) << head << ": not binary XML, shown as text\n";
      std::cout << (listing ? "          " : "") << text << "\n";
      return;
    }
    std::span<const std::byte> document = r.payload;
    std::string tableNote;
    if (encoding_ == 0x08) {
      // Apply adds the envelope's strings to the session and sets document to the XML after them.
      // With 0x07 this is skipped and document stays the whole payload.
      if (auto ec = session_.Apply(r.payload, document)) {
        const std::string error = "string table: " + ec.message();
        if (listing)
          std::cout << OffsetColumn(r.offset) << head << "\n";
        if (options_.output == Output::JsonLines) {
          json["error"] = error;
          PrintJson(json);
        }
        Fail() << "envelope " << envelopes_ << " at offset " << r.offset << ": " << error << "\n";
        // Run goes on to the next record and returns this status at the end.
        status_ = kExitBadInput;
        return;
      }
      const std::size_t added = session_.LastAddedCount();
      tableNote = ", string table: " + std::to_string(added) + " new strings";
      Json strings = Json::array();
      // Session strings have odd ids, numbered in the order they were added. With 3 strings
      // present before and 2 new ones, Count() is 5, so the ids start at 2 * (5 - 2) + 1 = 7 and
      // go on to 9.
      std::size_t id = 2 * (session_.Count() - added) + 1;
      for (std::size_t i = 0; i < added; ++i, id += 2) {
        const std::string text(*session_.Lookup(static_cast<std::uint32_t>(id)));
        tableNote += (i == 0 ? ": " : ", ") + std::to_string(id) + "=" + text;
        strings.push_back({{"id", id}, {"text", text}});
      }
      json["newStrings"] = std::move(strings);
    }
    if (listing)
      std::cout << OffsetColumn(r.offset) << head << tableNote << "\n";
    // Has to follow Apply, since the document may refer to strings that its own envelope has just
    // added.
    reader_.Reset(document, &session_);
    binxml::Document doc;
    // The result is tested only after rendering, so whatever doc holds when an error occurs is
    // still printed beside the message.
    const auto ec = binxml::ReadDocument(reader_, doc);
    binxml::RenderOptions render;
    render.indent = listing;
    render.initialIndent = listing ? 5 : 0;
    std::string xml;
    binxml::RenderXml(xml, doc, render);
    std::string error;
    if (ec) {
      // The reader counts from the start of document, so the length of the string table before it
      // is added. With a 20-byte table and a reader offset of 35, the message names payload offset
      // 55.
      const std::size_t at =
          static_cast<std::size_t>(document.data() - r.payload.data()) + reader_.Offset();
      error = "binary XML error at payload offset " + std::to_string(at) + ": " + ec.message();
    }
    if (options_.output == Output::JsonLines) {
      json["xml"] = xml;
      if (!error.empty())
        json["error"] = error;
      PrintJson(json);
    } else if (!xml.empty()) {
      std::cout << xml << "\n";
    }
    if (!error.empty()) {
      Fail() << "envelope " << envelopes_ << " at offset " << r.offset << ": " << error << "\n";
      status_ = kExitBadInput;
    }
  }

  std::string name_;
  Options options_;
  // Kept for the whole FILE, as later envelopes refer to strings sent in earlier ones.
  binxml::ReaderSession session_;
  binxml::Reader reader_;
  // Holds until an encoding record replaces it, so a stream without such a record is read with the
  // session string table.
  std::uint8_t encoding_ = framing::kBinarySessionEncoding;
  std::size_t envelopes_ = 0;
  // Becomes kExitBadInput at the first envelope that fails and never goes back.
  int status_ = 0;
};

// The whole of a file, or of the standard input for "-"; nothing, with the
// reason in error, when it cannot be read.
std::optional<std::vector<char>> ReadInput(const std::string& file, std::string& error) {
  const bool standardInput = file == "-";
  const int fd = standardInput ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot open: ") + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  // Opening a directory for reading succeeds and only read would fail, so it is caught here with a
  // clearer message. If fstat itself fails, reading is tried anyway.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    error = "is a directory, not a capture";
    if (!standardInput)
      ::close(fd);
    return std::nullopt;
  }
  std::vector<char> bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the call before it read anything, so it is repeated.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      // The message is built before close, which could change errno. The loop is left with break,
      // not return, so that the descriptor is still closed.
      error = std::string("read error: ") + std::strerror(errno);
      bytes.clear();
      break;
    }
    if (n == 0)
      break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  if (!standardInput)
    ::close(fd);
  // A non-empty error marks failure, so the caller must pass in an empty string. An empty file is
  // no failure here: it gives an empty vector, which Run then rejects.
  if (!error.empty())
    return std::nullopt;
  return bytes;
}

// Returns the status so that main can report and leave in one statement.
int Usage(const std::string& message) {
  std::cerr << "tessel-wiredump: " << message << "\nTry 'tessel-wiredump --help'.\n";
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> files;
  bool xml = false;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Acts as soon as it is met, before the checks on combined options: --xml --json --help prints
    // the help.
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      return kExitOk;
    }
    if (arg == "--version" || arg == "-V") {
      std::cout << "tessel-wiredump " TESSEL_WIREDUMP_VERSION "\n";
      return kExitOk;
    }
    if (arg == "--xml") {
      xml = true;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--") {
      // Everything after -- is a FILE, even a name that starts with a dash. A lone '-' still means
      // the standard input.
      for (++i; i < argc; ++i)
        files.emplace_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone '-' fails the length test and is taken as a FILE below.
      return Usage("unknown option " + std::string(arg));
    } else {
      files.emplace_back(arg);
    }
  }
  if (xml && json)
    return Usage("--xml and --json exclude each other");
  if (files.empty())
    return Usage("no FILE given (give '-' for the standard input)");
  // A second read would find the input already used up and report it as empty.
  if (std::count(files.begin(), files.end(), "-") > 1)
    return Usage("the standard input ('-') can be read once only");
  options.output = json ? Output::JsonLines : xml ? Output::Xml : Output::Listing;
  int status = kExitOk;
  for (const auto& file : files) {
    const std::string name = file == "-" ? "(standard input)" : file;
    std::string error;
    const auto bytes = ReadInput(file, error);
    if (!bytes) {
      std::cout.flush();
      std::cerr << "tessel-wiredump: " << name << ": " << error << "\n";
      // An unreadable FILE does not stop the ones after it.
      status = std::max(status, kExitBadInput);
      continue;
    }
    Dumper dumper(name, options, bytes->size());
    // Run works on a view of bytes without copying it, so the vector has to stay alive until Run
    // returns.
    status = std::max(status, dumper.Run(std::as_bytes(std::span<const char>(*bytes))));
  }
  std::cout.flush();
  return status;
}
