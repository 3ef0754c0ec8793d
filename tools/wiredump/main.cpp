// tessel-wiredump: prints the framing records and envelopes of captured net.tcp traffic.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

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

constexpr std::string_view kHelp = R"(Usage: tessel-wiredump [--xml] FILE...

Prints what one side of a net.tcp connection sent: each FILE holds the bytes of
one direction of one connection, from its first byte (a client's preamble, or a
server's preamble ack), as captured for example from a TCP stream.

Without options it lists the framing records (offset, record, value) and shows
each envelope as indented XML, after the strings its string table adds to the
session. The session strings are kept across the envelopes of one FILE, so give
whole captures from the start of the connection.

  --xml     print only the envelopes, each as one line of XML text
  --help    show this help

Envelopes are decoded as binary XML with the MC-NBFS static dictionary and the
MC-NBFSE session string table (known encoding 0x08, what net.tcp uses). A
server's bytes do not name their encoding; they are read the same way.

Exit status: 0 when every FILE decoded completely; 1 when a FILE could not be
read, is truncated or corrupt (the message names the offset and the fault);
2 for a stream upgraded to another protocol (e.g. TLS), which cannot be read
past the upgrade; 64 for wrong usage.
)";

struct Options {
  bool xmlOnly = false;
};

std::string Hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%02llX", static_cast<unsigned long long>(v));
  return buf;
}

std::string OffsetColumn(std::uint64_t offset) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%8llu  ", static_cast<unsigned long long>(offset));
  return buf;
}

class Dumper {
 public:
  Dumper(std::string name, const Options& options, std::size_t inputSize)
      : name_(std::move(name)), options_(options), reader_(binxml::ReaderQuotas::Max()) {
    // Without quotas; the session table is bounded by what the input can describe.
    session_.SetMaxBytes(inputSize * (binxml::kSessionEntryOverhead + 8) + 4096);
  }

  int Run(std::span<const std::byte> data) {
    FrameDecoder decoder(framing::StreamSide::Unknown, framing::FrameLimits::Max());
    if (!options_.xmlOnly) {
      std::cout << "== " << name_ << " (" << data.size() << " bytes)\n";
    }
    std::span<const std::byte> rest = data;
    while (!rest.empty()) {
      std::error_code ec;
      rest = rest.subspan(decoder.Put(rest, ec));
      if (ec == WireErrc::NeedMore)
        break;
      if (ec == WireErrc::StreamUpgraded) {
        Fail() << "stream upgraded at offset " << decoder.Offset() << "; the remaining "
               << rest.size() << " bytes belong to the upgraded protocol and are not decoded\n";
        return 2;
      }
      if (ec) {
        Fail() << "offset " << decoder.Offset() - 1 << ": " << ec.message()
               << DescribeAt(data, decoder) << "\n";
        return 1;
      }
      Print(decoder.Record());
    }
    if (decoder.InsideRecord()) {
      Fail() << "truncated: the input ends inside a "
             << framing::RecordTypeName(decoder.PartialRecordType()) << " record (at offset "
             << decoder.Record().offset << ")\n";
      return 1;
    }
    if (data.empty()) {
      Fail() << "empty input\n";
      return 1;
    }
    return status_;
  }

 private:
  std::ostream& Fail() {
    std::cout.flush();
    return std::cerr << "tessel-wiredump: " << name_ << ": ";
  }

  static std::string DescribeAt(std::span<const std::byte> data, const FrameDecoder& d) {
    const auto at = d.Offset() == 0 ? 0 : d.Offset() - 1;
    if (at >= data.size())
      return {};
    return " (byte " + Hex(static_cast<std::uint8_t>(data[at])) + ")";
  }

  void Line(const FrameRecord& r, const std::string& text) {
    if (!options_.xmlOnly)
      std::cout << OffsetColumn(r.offset) << text << "\n";
  }

  void Print(const FrameRecord& r) {
    const std::string name(framing::RecordTypeName(r.type));
    switch (r.type) {
      case RecordType::Version:
        Line(r, name + " " + std::to_string(r.majorVersion) + "." + std::to_string(r.minorVersion));
        break;
      case RecordType::Mode:
        Line(r, name + " " + std::string(framing::ModeName(r.mode)));
        break;
      case RecordType::KnownEncoding:
        encoding_ = r.encoding;
        Line(r, name + " " + Hex(r.encoding) + " (" +
                    std::string(framing::KnownEncodingName(r.encoding)) + ")");
        break;
      case RecordType::ExtensibleEncoding:
        encoding_ = 0xFF;
        Line(r, name + " " + std::string(r.text));
        break;
      case RecordType::Via:
      case RecordType::Fault:
      case RecordType::UpgradeRequest:
        Line(r, name + " " + std::string(r.text));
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
    ++envelopes_;
    const std::string head = name + " " + std::to_string(envelopes_) + ", payload " +
                             std::to_string(r.payload.size()) + " bytes";
    if (encoding_ != 0x07 && encoding_ != 0x08) {
      Line(r, head + ": not binary XML, shown as text");
      std::string text(reinterpret_cast<const char*>(r.payload.data()), r.payload.size());
      std::cout << (options_.xmlOnly ? "" : "          ") << text << "\n";
      return;
    }
    std::span<const std::byte> document = r.payload;
    std::string tableNote;
    if (encoding_ == 0x08) {
      if (auto ec = session_.Apply(r.payload, document)) {
        Line(r, head);
        Fail() << "envelope " << envelopes_ << " at offset " << r.offset
               << ": string table: " << ec.message() << "\n";
        status_ = 1;
        return;
      }
      const std::size_t added = session_.LastAddedCount();
      tableNote = ", string table: " + std::to_string(added) + " new strings";
      std::size_t id = 2 * (session_.Count() - added) + 1;
      for (std::size_t i = 0; i < added; ++i, id += 2) {
        tableNote += (i == 0 ? ": " : ", ") + std::to_string(id) + "=" +
                     std::string(*session_.Lookup(static_cast<std::uint32_t>(id)));
      }
    }
    Line(r, head + tableNote);
    reader_.Reset(document, &session_);
    binxml::Document doc;
    const auto ec = binxml::ReadDocument(reader_, doc);
    binxml::RenderOptions render;
    render.indent = !options_.xmlOnly;
    render.initialIndent = options_.xmlOnly ? 0 : 5;
    std::string xml;
    binxml::RenderXml(xml, doc, render);
    if (!xml.empty())
      std::cout << xml << "\n";
    if (ec) {
      const std::size_t at =
          static_cast<std::size_t>(document.data() - r.payload.data()) + reader_.Offset();
      Fail() << "envelope " << envelopes_ << " at offset " << r.offset
             << ": binary XML error at payload offset " << at << ": " << ec.message() << "\n";
      status_ = 1;
    }
  }

  std::string name_;
  Options options_;
  binxml::ReaderSession session_;
  binxml::Reader reader_;
  std::uint8_t encoding_ = framing::kBinarySessionEncoding;
  std::size_t envelopes_ = 0;
  int status_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      return 0;
    }
    if (arg == "--xml") {
      options.xmlOnly = true;
    } else if (arg == "--") {
      for (++i; i < argc; ++i)
        files.emplace_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::cerr << "tessel-wiredump: unknown option " << arg << "\n"
                << "Try 'tessel-wiredump --help'.\n";
      return 64;
    } else {
      files.emplace_back(arg);
    }
  }
  if (files.empty()) {
    std::cerr << "tessel-wiredump: no FILE given\nTry 'tessel-wiredump --help'.\n";
    return 64;
  }
  int status = 0;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "tessel-wiredump: " << file << ": cannot open: " << std::strerror(errno) << "\n";
      status = std::max(status, 1);
      continue;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      std::cerr << "tessel-wiredump: " << file << ": read error\n";
      status = std::max(status, 1);
      continue;
    }
    Dumper dumper(file, options, bytes.size());
    const int s = dumper.Run(std::as_bytes(std::span<const char>(bytes)));
    status = std::max(status, s);
  }
  return status;
}
