// The operation codec's failure kinds where the vectors have no example: requests that cannot
// be written, replies and callbacks that do not read, a declared fault whose detail does not
// read, and extension data that travels back to the server.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "WireTestSupport.hpp"
#include "client/service/wire/OperationCodec.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"

namespace tessel::service::wire {
namespace {

namespace ws = api::APIServiceReference;
namespace io = api::APIServiceIOReference;
using contracts::ServiceKind;
using test::wire::RoundTrip;
using test::wire::WriteXml;

// Throws on an unknown name, so a misspelled operation ends the test with an exception instead of
// dereferencing null.
const contracts::OperationInfo& Op(ServiceKind s, std::string_view name) {
  const auto* op = contracts::FindOperation(s, name);
  if (op == nullptr)
    throw std::invalid_argument("no operation");
  return *op;
}

// Builds a message from XML text and sends it through the binary encoder and decoder, so the codec
// reads what it would get from a connection. The body must be a single element, because WriteXml
// parses one root. The related id just fills the header; no test here looks at it.
soap::IncomingMessage Message(std::string action, std::string body) {
  soap::MessageHeaders h;
  h.action = std::move(action);
  h.relatesTo = binxml::GuidBytes{1, 2, 3};
  return RoundTrip(h, [body = std::move(body)](binxml::Writer& w) { WriteXml(w, body); });
}

// The CommunicationException message of reading `m` as the reply of `op` with result R.
template <class R>
std::string ReplyError(const contracts::OperationInfo& op, const soap::IncomingMessage& m) {
  // Turns the outcome into one string for comparison: "read" on success, the message of a
  // CommunicationException, or a fault's text behind "fault: ". The fault handler comes first and
  // adds its prefix, so a fault cannot pass for a reply that did not read. Exceptions of other
  // types leave the function and fail the test.
  try {
    (void)ReadReply<R>(op, m);
  } catch (const api::FaultException<>& e) {
    return std::string("fault: ") + e.what();
  } catch (const api::CommunicationException& e) {
    return e.what();
  }
  return "read";
}

// Spliced into a start tag. As the default namespace it also covers the unprefixed children, so
// these need no declaration of their own.
const std::string kTempuri = "xmlns='http://tempuri.org/'";
// Binds the prefix m for record members, which live in another namespace than the operation's
// wrapper elements.
const std::string kModel = "xmlns:m='" + std::string(api::kModelNamespace) + "'";

TEST(OperationCodec, RequestsThatCannotBeWrittenSayWhy) {
  const auto& switchUnit = Op(ServiceKind::Weighing, "SwitchUnit");
  // SwitchUnit is given one argument where the call further down passes three. Such a mistake in
  // the calling code is reported at once, when the body is made, and as a logic_error instead of a
  // communication failure.
  EXPECT_THROW(RequestBody(switchUnit, api::OptionalString("c")), std::logic_error);

  binxml::WriterSession session;
  // Making the body succeeds despite the value 77, which is no member of the enumeration. The
  // values are written when EncodeMessage runs the body, so that is where the error appears.
  const auto body = RequestBody(switchUnit, api::OptionalString("c"), std::int32_t{1},
                                static_cast<ws::enumWeightUnit>(77));
  try {
    soap::EncodeMessage(session, {"a", {}, {}, {}, false}, body);
    FAIL() << "written";
  } catch (const api::CommunicationException& e) {
    const std::string what = e.what();
    // The message has to lead a reader to the culprit: the operation, the value with its
    // enumeration, and the parameter it was passed in.
    EXPECT_NE(what.find("SwitchUnit"), std::string::npos) << what;
    EXPECT_NE(what.find("77 of enumeration enumWeightUnit"), std::string::npos) << what;
    EXPECT_NE(what.find("at unit"), std::string::npos) << what;
  }
  // The failed message must leave nothing pending in the session, since a session serves more than
  // one message and leftovers would be carried into the next.
  EXPECT_EQ(session.PendingCount(), 0u);
}

TEST(OperationCodec, RepliesThatDoNotReadNameTheOperationAndTheReason) {
  const auto& mode = Op(ServiceKind::Weighing, "GetScaleWeighingMode");
  const std::string action = mode.ReplyAction();
  // Each case breaks the reply in a different place: the wrapper element, the text of the value,
  // and the content of the result element.
  struct Case {
    const char* name;
    std::string body;
    std::string expected;  // part of the message
  } cases[] = {
      {"another operation's reply", "<IsAtZeroResponse " + kTempuri + "/>",
       "holds {http://tempuri.org/}IsAtZeroResponse, expected GetScaleWeighingModeResponse"},
      {"unknown enumeration name",
       "<GetScaleWeighingModeResponse " + kTempuri +
           "><GetScaleWeighingModeResult>TURBO_MODE</GetScaleWeighingModeResult>"
           "</GetScaleWeighingModeResponse>",
       "enumeration enumScaleWeighingMode has no member 'TURBO_MODE'"},
      {"markup in a value",
       "<GetScaleWeighingModeResponse " + kTempuri +
           "><GetScaleWeighingModeResult><x/></GetScaleWeighingModeResult>"
           "</GetScaleWeighingModeResponse>",
       "GetScaleWeighingModeResponse/GetScaleWeighingModeResult"},
  };
  for (const auto& c : cases) {
    // The action is the right one in each case, so it is the body that makes the read fail.
    const auto what = ReplyError<ws::enumScaleWeighingMode>(mode, Message(action, c.body));
    // The common part names the operation; the check after it looks for the reason specific to the
    // case.
    EXPECT_NE(what.find("The reply to GetScaleWeighingMode could not be read"), std::string::npos)
        << c.name << ": " << what;
    EXPECT_NE(what.find(c.expected), std::string::npos) << c.name << ": " << what;
  }
  // An empty body.
  soap::MessageHeaders h;
  h.action = action;
  // The empty body writer puts nothing into the envelope, so there is not even a wrapper element
  // to compare with the expected name.
  EXPECT_NE(ReplyError<ws::enumScaleWeighingMode>(mode, RoundTrip(h, {})).find("body is empty"),
            std::string::npos);
  // A second element after the reply's own.
  const std::string reply = "<GetScaleWeighingModeResponse " + kTempuri +
                            "><GetScaleWeighingModeResult>GROSS_MODE</GetScaleWeighingModeResult>"
                            "</GetScaleWeighingModeResponse>";
  // Built with RoundTrip directly, because Message takes one root element and this body needs two.
  // The first is a complete, valid reply, so the error can come from the second alone.
  const auto twice = RoundTrip(h, [&](binxml::Writer& w) {
    WriteXml(w, reply);
    WriteXml(w, reply);
  });
  EXPECT_NE(ReplyError<ws::enumScaleWeighingMode>(mode, twice)
                .find("holds more than the GetScaleWeighingModeResponse element"),
            std::string::npos);
  // The counterpart: the same reply sent once reads, which shows that the repetition caused the
  // error above.
  EXPECT_EQ(ReplyError<ws::enumScaleWeighingMode>(mode, Message(action, reply)), "read");
}

TEST(OperationCodec, AReplyWithoutARecordResultIsAbsentAndUnknownChildrenArePassedOver) {
  const auto& op = Op(ServiceKind::IO, "GetIOSetting");
  const auto m =
      Message(op.ReplyAction(), "<GetIOSettingResponse " + kTempuri +
                                    "><Unexpected>1</Unexpected></GetIOSettingResponse>");
  // A record result can be absent, so a missing GetIOSettingResult gives a null pointer and no
  // error. The element Unexpected is skipped and not taken for the result.
  EXPECT_EQ(ReadReply<std::shared_ptr<io::IOSetting>>(op, m), nullptr);
}

// The reply of `name` with `children` inside its response element, read with result R.
template <class R>
std::string ReplyWith(ServiceKind service, const std::string& name, const std::string& children) {
  // For IsAtZero this builds an IsAtZeroResponse element around the children, under the matching
  // reply action. R has to be the result type of the named operation, since the name alone does
  // not determine it.
  const auto& op = Op(service, name);
  return ReplyError<R>(op, Message(op.ReplyAction(), "<" + name + "Response " + kTempuri + ">" +
                                                         children + "</" + name + "Response>"));
}

TEST(OperationCodec, AReplyWithoutAValueResultDoesNotRead) {
  // An enumeration or bool result has no absent value: its default would pass for success.
  const std::string errors[] = {
      ReplyWith<ws::enumSwitchScaleResult>(ServiceKind::Weighing, "SwitchScale", ""),
      ReplyWith<ws::enumZeroStatus>(ServiceKind::Weighing, "IsAtZero",
                                    "<Unexpected>ZERO_STATUS</Unexpected>"),
      ReplyWith<io::enumPLCOperationResult>(ServiceKind::IO, "CyclicOutputData", ""),
      ReplyWith<bool>(ServiceKind::Weighing, "UnRegisterClient", ""),
  };
  // The second check makes sure the error names the missing element, which for these operations
  // ends in Result, as in UnRegisterClientResult.
  for (const auto& e : errors) {
    EXPECT_NE(e.find("could not be read: it has no element"), std::string::npos) << e;
    EXPECT_NE(e.find("Result"), std::string::npos) << e;
  }
  // Present, the same results read; a nil string result is absent.
  EXPECT_EQ(ReplyWith<bool>(ServiceKind::Weighing, "UnRegisterClient",
                            "<UnRegisterClientResult>true</UnRegisterClientResult>"),
            "read");
  EXPECT_EQ(ReplyWith<ws::enumZeroStatus>(ServiceKind::Weighing, "IsAtZero",
                                          "<IsAtZeroResult>ZERO_STATUS</IsAtZeroResult>"),
            "read");
}

TEST(OperationCodec, ADeclaredFaultWhoseDetailDoesNotReadIsAnUntypedFault) {
  const auto& op = Op(ServiceKind::Weighing, "GetScaleWeight");
  // The action announces the declared fault ScaleNotExist, but the detail holds "nine" where a
  // number belongs, so the typed detail cannot be built.
  const auto m = Message(
      op.FaultAction(contracts::FaultId::ScaleNotExist),
      "<s:Fault xmlns:s='http://www.w3.org/2003/05/soap-envelope'><s:Code><s:Value>s:Sender"
      "</s:Value></s:Code><s:Reason><s:Text xml:lang='en'>No such scale.</s:Text></s:Reason>"
      "<s:Detail><ScaleNotExistExceptionFault xmlns='" +
          std::string(api::kFaultNamespace) +
          "'><ScaleNo>nine</ScaleNo></ScaleNotExistExceptionFault></s:Detail></s:Fault>");
  try {
    (void)ReadReply<std::shared_ptr<ws::ScaleWeightData>>(op, m);
    FAIL() << "no fault";
  } catch (const api::FaultException<>& e) {
    // The handler would also catch a class derived from FaultException, so the exact dynamic type
    // is compared to show that no typed fault was thrown.
    EXPECT_EQ(typeid(e), typeid(api::FaultException<>));
    // Reason, code and action survive although the detail is lost, so the caller can still tell
    // what the server reported.
    EXPECT_STREQ(e.Reason(), "No such scale.");
    // The code is given without the prefix it has in the message, "s:Sender".
    EXPECT_EQ(e.Code(), "Sender");
    EXPECT_EQ(e.Action(), op.FaultAction(contracts::FaultId::ScaleNotExist));
  }
}

// A record received with members this version does not know sends them back unchanged.
TEST(OperationCodec, ExtensionDataOfAReceivedRecordGoesBackToTheServer) {
  const auto& get = Op(ServiceKind::Weighing, "GetWeightWindowStatus");
  const auto& set = Op(ServiceKind::Weighing, "SetWeightWindowStatus");
  // Opacity is the member the record does not know. It stands between Height and Width, so its
  // position can be checked when the record is written again.
  const auto reply = Message(
      get.ReplyAction(),
      "<GetWeightWindowStatusResponse " + kTempuri + "><GetWeightWindowStatusResult " + kModel +
          "><m:DockStyle>Up</m:DockStyle><m:Height>600</m:Height><m:Opacity>0.5</m:Opacity>"
          "<m:Width>1280</m:Width></GetWeightWindowStatusResult></GetWeightWindowStatusResponse>");
  const auto window = ReadReply<std::shared_ptr<ws::WeightWindow>>(get, reply);
  ASSERT_NE(window, nullptr);
  // Width comes after the unknown member, so this shows that reading carried on behind it.
  EXPECT_EQ(window->Width(), 1280);
  ASSERT_NE(window->ExtensionData(), nullptr);

  // Fresh sessions on both sides, so the request is encoded and read back without any strings left
  // from the reply.
  binxml::WriterSession out;
  binxml::ReaderSession in;
  const auto payload = soap::EncodeMessage(out, {set.RequestAction(), {}, {}, {}, false},
                                           RequestBody(set, api::OptionalString("c"), window));
  const auto xml = test::wire::PayloadXml(in, payload);
  // The known members come out under the writer's prefix b, not the m of the reply, so the search
  // uses b.
  const auto height = xml.find("<b:Height>600</b:Height>");
  const auto opacity = xml.find(":Opacity xmlns:");  // declares its namespace itself
  const auto isHidden = xml.find("<b:IsHidden>");
  ASSERT_NE(opacity, std::string::npos) << xml;
  // A missing Height would also fail here, because find then gives npos, the largest position.
  EXPECT_LT(height, opacity);  // where it was: after Height, before the members that followed
  EXPECT_LT(opacity, isHidden);
}

// A callback target that counts the calls it gets and can be told to throw or to run extra code.
// DoScaleZeroed is the one method that keeps its arguments; the others just go through Call.
struct Calls final : ws::IAPIServiceCallback {
  int count = 0;
  // Starts with a value no message here carries, so an absent string stored by a callback can be
  // told from a callback that did not run. The -1 in scale serves the same purpose.
  api::OptionalString source = "unset";
  std::int32_t scale = -1;
  bool throwing = false;
  std::function<void()> during;  // runs inside each callback
  void DoServerStopping(const api::OptionalString&) override { Call(); }
  void DoOperatorCancelShutDown(const api::OptionalString&, bool) override { Call(); }
  void DoWeighingDataReceived(const std::shared_ptr<ws::WeightDataMap>&) override { Call(); }
  void DoCurrentScaleSwitched(const api::OptionalString&, std::int32_t, std::int32_t) override {
    Call();
  }
  void DoScaleWeighingModeChanged(const api::OptionalString&, std::int32_t,
                                  ws::enumScaleWeighingMode,
                                  const std::shared_ptr<ws::Weight>&) override {
    Call();
  }
  // The arguments are stored before Call, so they are kept even when Call throws, and code in
  // during can already see them.
  void DoScaleZeroed(const api::OptionalString& s, std::int32_t n) override {
    source = s;
    scale = n;
    Call();
  }
  void DoScaleUnitChanged(const api::OptionalString&, std::int32_t, ws::enumWeightUnit) override {
    Call();
  }
  void DoScaleSecondaryUnitChanged(const api::OptionalString&, std::int32_t,
                                   ws::enumWeightUnit) override {
    Call();
  }
  void DoSetupUIStatusChanged(const api::OptionalString&, bool) override { Call(); }
  void DoWeightWindowChanged(const api::OptionalString&,
                             const std::shared_ptr<ws::WeightWindow>&) override {
    Call();
  }
  void DoNewIOStatusReached(const api::OptionalString&,
                            const std::shared_ptr<ws::IOStatusMap>&) override {
    Call();
  }
  void DoAnalogOutputSettingChanged(const std::shared_ptr<ws::AnalogOutputSetting>&) override {
    Call();
  }
  void DoPLCSettingChanged(const std::shared_ptr<ws::PLCSetting>&) override { Call(); }

 private:
  // The order matters: the call is counted first, so one that throws is counted too, and during
  // runs before the throw.
  void Call() {
    ++count;
    if (during)
      during();
    if (throwing)
      throw std::runtime_error("subscriber failed");
  }
};

TEST(OperationCodec, CallbacksByAction) {
  const std::string zeroed = "http://tempuri.org/IAPIService/DoScaleZeroed";
  Calls t;
  // Not a callback: nothing is called.
  EXPECT_FALSE(DispatchCallback(Message("http://tempuri.org/IAPIService/DoSomethingNew",
                                        "<DoSomethingNew " + kTempuri + "/>"),
                                t));
  // An unknown action is reported by the return value false instead of an exception, and the
  // target stays untouched.
  EXPECT_EQ(t.count, 0);
  // A string left out is absent.
  EXPECT_TRUE(DispatchCallback(
      Message(zeroed, "<DoScaleZeroed " + kTempuri + "><scaleNo>2</scaleNo></DoScaleZeroed>"), t));
  EXPECT_EQ(t.count, 1);
  EXPECT_EQ(t.scale, 2);
  // The initial "unset" was overwritten by an absent value, so the callback did run and was told
  // that the string is missing.
  EXPECT_EQ(t.source, std::nullopt);
  // A number left out has no absent value: the callback does not read and calls nothing.
  try {
    // Here the string is present and the number is missing, the reverse of the message before.
    DispatchCallback(Message(zeroed, "<DoScaleZeroed " + kTempuri +
                                         "><sourceClientID>x</sourceClientID></DoScaleZeroed>"),
                     t);
    FAIL() << "read";
  } catch (const UnreadableCallback& e) {  // told apart from what a handler throws
    EXPECT_NE(std::string(e.what()).find("DoScaleZeroed could not be read: it has no element "
                                         "scaleNo"),
              std::string::npos)
        << e.what();
  }
  // Still the one call from before: the arguments are read completely before the target is called,
  // so a half-read message does not reach it.
  EXPECT_EQ(t.count, 1);
  // A callback that does not read calls nothing.
  try {
    // The element is there this time, but "two" is not a number.
    DispatchCallback(
        Message(zeroed, "<DoScaleZeroed " + kTempuri + "><scaleNo>two</scaleNo></DoScaleZeroed>"),
        t);
    FAIL() << "read";
  } catch (const api::CommunicationException& e) {
    EXPECT_NE(std::string(e.what()).find("The callback DoScaleZeroed could not be read"),
              std::string::npos)
        << e.what();
  }
  // The action picks the callback and the body must agree with it. DoScaleUnitChanged is a valid
  // callback of its own, yet under the action of DoScaleZeroed it is refused and not dispatched by
  // its element name.
  EXPECT_THROW(DispatchCallback(Message(zeroed, "<DoScaleUnitChanged " + kTempuri + "/>"), t),
               api::CommunicationException);
  EXPECT_EQ(t.count, 1);
  // What the target throws reaches the caller unchanged.
  t.throwing = true;
  // The message is readable, so the runtime_error can come from the target alone. It must not be
  // wrapped as a communication error, or a failing handler would look like a broken message.
  EXPECT_THROW(DispatchCallback(Message(zeroed, "<DoScaleZeroed " + kTempuri +
                                                    "><scaleNo>1</scaleNo></DoScaleZeroed>"),
                                t),
               std::runtime_error);
}

// A callback may read other messages on its own thread (a handler that makes a call): each read
// has a reader of its own.
TEST(OperationCodec, ACallbackMayReadMessagesWhileItRuns) {
  const auto& mode = Op(ServiceKind::Weighing, "GetScaleWeighingMode");
  const auto reply = Message(
      mode.ReplyAction(), "<GetScaleWeighingModeResponse " + kTempuri +
                              "><GetScaleWeighingModeResult>NET_MODE</GetScaleWeighingModeResult>"
                              "</GetScaleWeighingModeResponse>");
  const std::string zeroed = "http://tempuri.org/IAPIService/DoScaleZeroed";
  // Carries scale 7 where the outer message carries 3, so values mixed up between the two reads
  // would show.
  const auto inner =
      Message(zeroed, "<DoScaleZeroed " + kTempuri + "><scaleNo>7</scaleNo></DoScaleZeroed>");
  // The inner callback needs a target of its own: dispatched to t, it would run during again and
  // recurse without end.
  Calls nested;
  Calls t;
  std::optional<ws::enumScaleWeighingMode> read;
  t.during = [&] {
    // Covers both kinds of nested read, a reply and a further callback, while the outer dispatch
    // is still on the stack.
    read = ReadReply<ws::enumScaleWeighingMode>(mode, reply);
    EXPECT_TRUE(DispatchCallback(inner, nested));
  };
  EXPECT_TRUE(DispatchCallback(
      Message(zeroed, "<DoScaleZeroed " + kTempuri + "><scaleNo>3</scaleNo></DoScaleZeroed>"), t));
  // The outer callback keeps its own number, the reply gives its mode, and the inner 7 arrives at
  // the inner target.
  EXPECT_EQ(t.scale, 3);
  EXPECT_EQ(read, ws::enumScaleWeighingMode::NET_MODE);
  EXPECT_EQ(nested.scale, 7);
  // And the thread's reader is free again afterwards.
  t.during = nullptr;
  // With during cleared, the inner message can go to t itself, where its 7 replaces the 3. A
  // reader still held by the earlier dispatch would show up here.
  EXPECT_TRUE(DispatchCallback(inner, t));
  EXPECT_EQ(t.scale, 7);
}

}  // namespace
}  // namespace tessel::service::wire
