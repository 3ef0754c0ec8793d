// Fuzz target: one envelope payload as the channel receives it. A message that decodes must
// give its headers and fault, and its body must read through the operation codec without
// anything but the library's failure kinds (the body is read only there, so it may turn out
// malformed), and a callback, or a reply whose result holds records, must read the same by the
// forms of its records as without them. A body that reads encodes again into a message that
// decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "CallbackTarget.hpp"
#include "client/service/wire/OperationCodec.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"
#include "transport/Error.hpp"
#include "transport/binxml/Document.hpp"
#include "transport/serialization/DataContractSerializer.hpp"
#include "transport/soap/Message.hpp"

namespace {

namespace api = Korvax::Tessel::APIClient;
namespace binxml = tessel::transport::binxml;
namespace soap = tessel::transport::soap;
using tessel::service::wire::ReadReply;

// Reports a broken round trip. The abort is what makes the fuzzer, or the replay program, stop at
// this input.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The elements of the body, as a tree each; false when the body does not read.
bool BodyElements(const soap::IncomingMessage& m, std::vector<binxml::Element>& out) {
  // The largest quotas keep the limits from deciding the outcome, since the same function reads
  // both the original body and the rewritten one.
  binxml::Reader r(binxml::ReaderQuotas::Max());
  // A successful OpenBody leaves the reader on the first node of the body, which is why the loop
  // tests the type before any Read. A body without elements gives an empty list and true.
  if (m.OpenBody(r))
    return false;
  while (r.Type() == binxml::NodeType::Element) {
    binxml::Element e;
    if (binxml::ReadSubtree(r, e))
      return false;
    tessel::transport::serialization::MakeSelfContained(e);  // prefixes of the envelope
    out.push_back(std::move(e));
    // Moves past the element just read to its next sibling. Text and comments between elements are
    // dropped: a body holding element a, some text and element b yields a and b. Any other node,
    // such as the end of the body, ends the outer loop.
    do {
      if (r.Read())
        return false;
    } while (r.Type() == binxml::NodeType::Text || r.Type() == binxml::NodeType::Comment);
  }
  return true;
}

// Reads `m` as the reply of the operation `name` without forms, then twice with `shapes` (a
// channel's forms of its replies' records: recorded the first time, read by the second): it must
// read, or not, the same each time, to the same result.
template <class R>
void ReplyReadsTheSameByForms(const soap::IncomingMessage& m,
                              tessel::contracts::ServiceKind service, std::string_view name,
                              tessel::transport::serialization::RecordShapes& shapes) {
  const auto* op = tessel::contracts::FindOperation(service, name);
  if (op == nullptr)
    Fail("no such operation");
  const auto read = [&](R& out, tessel::transport::serialization::RecordShapes* forms) {
    try {
      out = ReadReply<R>(*op, m, forms);
      return true;
    } catch (const api::CommunicationException&) {
      return false;
    }
  };
  R general{};
  const bool readGeneral = read(general, nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    R shaped{};
    if (read(shaped, &shapes) != readGeneral ||
        (readGeneral && !tessel::transport::serialization::Equal(
                            tessel::service::wire::DescribeParameter<R>(), &general, &shaped)))
      Fail("a reply reads otherwise by the forms of its records");
  }
}

// The replies whose results hold records, each read as above.
void RepliesReadTheSameByForms(const soap::IncomingMessage& m) {
  namespace ws = api::APIServiceReference;
  namespace io = api::APIServiceIOReference;
  using std::shared_ptr;
  constexpr auto W = tessel::contracts::ServiceKind::Weighing;
  constexpr auto I = tessel::contracts::ServiceKind::IO;
  tessel::transport::serialization::RecordShapes shapes;
  ReplyReadsTheSameByForms<shared_ptr<ws::ScaleWeightData>>(m, W, "GetScaleWeight", shapes);
  ReplyReadsTheSameByForms<shared_ptr<ws::ScaleSetting>>(m, W, "GetScaleSetting", shapes);
  ReplyReadsTheSameByForms<shared_ptr<ws::TerminalSetting>>(m, W, "GetTerminalSetting", shapes);
  ReplyReadsTheSameByForms<shared_ptr<ws::WeightWindow>>(m, W, "GetWeightWindowStatus", shapes);
  ReplyReadsTheSameByForms<shared_ptr<ws::AlibiRecord>>(m, W, "ReadAlibi", shapes);
  ReplyReadsTheSameByForms<shared_ptr<io::IOBoardIOStatus>>(m, I, "GetIOBoardIOStatus", shapes);
  ReplyReadsTheSameByForms<shared_ptr<io::InputStatus>>(m, I, "GetInputStatus", shapes);
  ReplyReadsTheSameByForms<shared_ptr<io::IOSetting>>(m, I, "GetIOSetting", shapes);
  ReplyReadsTheSameByForms<shared_ptr<io::PLCSetting>>(m, I, "GetPLCCardSettingFromServer", shapes);
  ReplyReadsTheSameByForms<shared_ptr<io::AnalogOutputSetting>>(m, I, "GetAnalogOutputSetting",
                                                                shapes);
}

// Order counts: a, b against b, a is a difference. The elements are compared as self-contained
// trees, so the place where the envelope declared a prefix does not matter.
bool SameBody(const std::vector<binxml::Element>& a, const std::vector<binxml::Element>& b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!tessel::transport::serialization::SameInfoset(a[i], b[i]))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  binxml::ReaderSession session;
  soap::IncomingMessage decoded;
  const auto ec = soap::IncomingMessage::Decode(session, {bytes.begin(), bytes.end()}, {}, decoded);
  // The usual header block is read from its bytes: it reads as the general reader reads it.
  binxml::ReaderSession generalSession;
  soap::IncomingMessage general;
  if (ec != soap::IncomingMessage::DecodeNodeByNode(generalSession, {bytes.begin(), bytes.end()},
                                                    {}, general))
    Fail("the header block reads otherwise node by node");
  if (ec)
    return 0;
  {
    const auto& h = decoded.Headers();
    const auto& g = general.Headers();
    if (h.action != g.action || h.messageId != g.messageId || h.relatesTo != g.relatesTo ||
        h.to != g.to || h.replyToAnonymous != g.replyToAnonymous ||
        decoded.IsFault() != general.IsFault())
      Fail("the headers read otherwise node by node");
  }
  // The headers' texts are views into the message: they move along with it.
  const soap::MessageHeaders before = decoded.Headers().Owned();
  soap::IncomingMessage m = std::move(decoded);
  if (m.Headers().action != before.action || m.Headers().to != before.to)
    Fail("the headers change when the message moves");

  // The typed layer: every operation's reading of it, and the callbacks.
  for (const auto ops :
       {tessel::contracts::WeighingOperations(), tessel::contracts::IOOperations()}) {
    for (const auto& op : ops) {
      try {
        ReadReply<void>(op, m);
      } catch (const api::CommunicationException&) {
      }
    }
  }
  {
    // A callback reads the same by the forms of the records read before (as the channel reads
    // its connection's callbacks) as without them: the first time they are recorded, the second
    // time the records of a recorded form are read by it.
    tessel::transport::serialization::RecordShapes shapes;
    for (int pass = 0; pass < 2; ++pass) {
      if (!tessel::fuzz::ReadsTheSameByForms(m, shapes))
        Fail("a callback reads otherwise by the forms of its records");
    }
  }
  RepliesReadTheSameByForms(m);
  binxml::Reader detail;
  (void)m.OpenFaultDetail(detail);

  // Written again, it reads the same.
  std::vector<binxml::Element> body;
  if (!BodyElements(m, body))
    return 0;
  binxml::WriterSession out;
  std::vector<std::byte> payload;
  try {
    payload = soap::EncodeMessage(out, before, [&](binxml::Writer& w) {
      for (const auto& e : body)
        binxml::WriteElement(w, e);
    });
  } catch (const tessel::transport::WireError&) {
    Fail("a decoded message does not encode");
  }
  binxml::ReaderSession in;
  soap::IncomingMessage again;
  if (soap::IncomingMessage::Decode(in, std::move(payload), binxml::ReaderQuotas::Max(), again))
    Fail("an encoded message does not decode");
  const auto& h = m.Headers();
  const auto& g = again.Headers();
  if (h.action != g.action || h.messageId != g.messageId || h.relatesTo != g.relatesTo ||
      h.to != g.to || h.replyToAnonymous != g.replyToAnonymous)
    Fail("headers differ after encoding");
  const auto& f = m.Fault();
  const auto& k = again.Fault();
  if (m.IsFault() != again.IsFault() || f.code != k.code || f.subcode != k.subcode ||
      f.reason != k.reason || f.hasDetail != k.hasDetail || f.detailName != k.detailName ||
      f.detailNamespace != k.detailNamespace)
    Fail("the fault differs after encoding");
  std::vector<binxml::Element> bodyAgain;
  if (!BodyElements(again, bodyAgain))
    Fail("the body of an encoded message does not read");
  if (!SameBody(body, bodyAgain))
    Fail("the body differs after encoding");
  return 0;
}
