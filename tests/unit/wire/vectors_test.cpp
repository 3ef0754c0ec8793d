// The captured vectors through the operation codec: every request the client sent is written
// again with the same infoset, every reply and callback reads into records whose members are
// the captured values, and every fault becomes the failure kind its operation declares.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <tuple>

#include "WireTestSupport.hpp"
#include "client/service/wire/OperationCodec.hpp"
#include "tessel/contracts/Faults.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"

namespace tessel::service::wire {
namespace {

namespace fs = std::filesystem;
namespace ws = api::APIServiceReference;
namespace io = api::APIServiceIOReference;
using api::OptionalString;
using contracts::OperationInfo;
using contracts::ServiceKind;
using std::int32_t;
using std::shared_ptr;
using std::uint8_t;
using test::wire::Messages;
using test::wire::Payloads;

// The operation of a request or reply action, or null.
const OperationInfo* OperationOf(std::string_view action) {
  // Cuts an action into contract and operation name: "IAPIServiceIO/GetIOSettingResponse" after
  // the prefix gives the IO contract and "GetIOSetting". The prefix must match exactly, so actions
  // from another namespace, such as the addressing fault action, come out as null.
  constexpr std::string_view kPrefix = "http://tempuri.org/";
  // substr clamps to the length of the action, so one shorter than the prefix compares unequal and
  // returns null instead of throwing.
  if (action.substr(0, kPrefix.size()) != kPrefix)
    return nullptr;
  action.remove_prefix(kPrefix.size());
  const auto slash = action.find('/');
  if (slash == std::string_view::npos)
    return nullptr;
  const auto contract = action.substr(0, slash);
  auto name = action.substr(slash + 1);
  // The suffix is the eight letters of "Response". Requests and replies therefore find the same
  // operation, and a caller that must tell them apart compares the whole action with
  // RequestAction() or ReplyAction() afterwards. An operation whose own name ended in "Response"
  // would be cut here too; none in AllTypes does.
  if (name.ends_with("Response"))
    name.remove_suffix(8);
  // Any contract name other than IAPIServiceIO is looked up among the weighing operations, so a
  // wrong contract is not noticed here but by the callers' comparison of the full action.
  const auto kind = contract == "IAPIServiceIO" ? ServiceKind::IO : ServiceKind::Weighing;
  return contracts::FindOperation(kind, name);
}

// Reads a captured request's parameters as the given types and writes them again.
template <class... P>
soap::BodyWriter RewriteRequest(const OperationInfo& op, const soap::IncomingMessage& request) {
  // Value-initialised, so numbers, enums and flags start at zero and pointers at null before the
  // reader fills them. The types in P must stand in the order of the operation's parameter names.
  std::tuple<P...> values{};
  binxml::Reader reader;
  transport::ThrowIfError(request.OpenBody(reader));
  std::apply(
      [&](P&... v) {
        // The elements of a braced initialiser are evaluated from left to right, so i++ pairs the
        // first name with the first type, the second with the second, and so on. P must not be
        // empty, since the array would then have no elements; every entry of AllTypes has at least
        // one parameter.
        std::size_t i = 0;
        const ser::Parameter params[] = {{op.parameters[i++], &DescribeParameter<P>(), &v}...};
        ser::ValueReader(reader).ReadParameters(api::kServiceNamespace, params, op.name);
      },
      values);
  // The values just read go back out through the function under test, RequestBody. Whatever the
  // reading loses or changes shows up as a difference in the written envelope.
  return std::apply([&](const P&... v) { return RequestBody(op, v...); }, values);
}

// Hides the C++ types of one operation behind plain function signatures, so that a test can pick
// an operation by the name found in a captured message at run time and still read and write it
// with its static types.
struct OperationTypes {
  std::function<soap::BodyWriter(const OperationInfo&, const soap::IncomingMessage&)> rewrite;
  std::function<void(const OperationInfo&, const soap::IncomingMessage&)> readReply;
  // Reads the reply twice with the forms of the connection's replies, and expects what it reads
  // each time to be what it reads without them.
  std::function<void(const OperationInfo&, const soap::IncomingMessage&, ser::RecordShapes&)>
      readReplyByForms;
};

// R is the result and P are the parameters. The lambdas capture nothing: the types are fixed when
// the template is instantiated, and the operation and message come in with each call.
template <class R, class... P>
OperationTypes Types() {
  return {
      [](const OperationInfo& op, const soap::IncomingMessage& m) {
        return RewriteRequest<P...>(op, m);
      },
      [](const OperationInfo& op, const soap::IncomingMessage& m) { (void)ReadReply<R>(op, m); },
      [](const OperationInfo& op, const soap::IncomingMessage& m, ser::RecordShapes& shapes) {
        // A void reply has no value to compare, so here the check is only that reading it with the
        // forms throws nothing.
        if constexpr (std::is_void_v<R>) {
          ReadReply<R>(op, m, &shapes);
        } else {
          // The reference value is read without forms. Of the two passes with forms, the first may
          // still have to record one, while the second can use what the first left in shapes, so
          // both ways are held against the same reference.
          const R general = ReadReply<R>(op, m);
          for (int pass = 0; pass < 2; ++pass) {
            const R shaped = ReadReply<R>(op, m, &shapes);
            // Compared through the type's description, because R is often a shared_ptr and its own
            // == would compare addresses, which differ between two reads.
            EXPECT_TRUE(ser::Equal(DescribeParameter<R>(), &general, &shaped)) << op.name;
          }
        }
      }};
}

// The C++ types of every operation: result first, then the parameters (as the interfaces).
const std::map<std::string_view, OperationTypes>& AllTypes() {
  using S = OptionalString;
  using Bt = io::enumIOBoardType;
  // Built once, on the first call. The keys are views of string literals, which live as long as
  // the program. The key is the bare operation name without its contract, so a name may occur only
  // once across both contracts.
  static const std::map<std::string_view, OperationTypes> types = {
      {"ShutdownTerminal", Types<void, S, bool>()},
      {"RegisterClient", Types<void, S, S, S, S>()},
      {"UnRegisterClient", Types<bool, S>()},
      {"SetNeedWeightData", Types<void, S, bool>()},
      {"SwitchScale", Types<ws::enumSwitchScaleResult, S, int32_t>()},
      {"ShowSetupUI", Types<void, S>()},
      {"GetTerminalSetting", Types<shared_ptr<ws::TerminalSetting>, S>()},
      {"SetWeightWindowStatus", Types<void, S, shared_ptr<ws::WeightWindow>>()},
      {"GetWeightWindowStatus", Types<shared_ptr<ws::WeightWindow>, S>()},
      {"InsertNewAlibi", Types<void, S, S>()},
      {"ReadAlibi", Types<shared_ptr<ws::AlibiRecord>, S, int32_t>()},
      {"GetScaleSetting", Types<shared_ptr<ws::ScaleSetting>, int32_t, S>()},
      {"GetScaleWeight", Types<shared_ptr<ws::ScaleWeightData>, S, int32_t>()},
      {"ButtonTareScale", Types<ws::enumTareResult, S, int32_t>()},
      {"KeyPadTareScale", Types<ws::enumTareResult, S, int32_t, shared_ptr<ws::Weight>>()},
      {"ClearTare", Types<ws::enumTareResult, S, int32_t>()},
      {"ZeroScale", Types<ws::enumZeroResult, S, int32_t>()},
      {"SwitchUnit", Types<ws::enumSwitchUnitResult, S, int32_t, ws::enumWeightUnit>()},
      {"SwitchSecondaryUnit", Types<ws::enumSwitchUnitResult, S, int32_t, ws::enumWeightUnit>()},
      {"GetScaleWeighingMode", Types<ws::enumScaleWeighingMode, S, int32_t>()},
      {"IsAtZero", Types<ws::enumZeroStatus, S, int32_t>()},
      {"GetIOBoardIOStatus", Types<shared_ptr<io::IOBoardIOStatus>, S, Bt, uint8_t>()},
      {"GetInputStatus", Types<shared_ptr<io::InputStatus>, S, Bt, uint8_t, uint8_t>()},
      {"GetOutputStatus", Types<io::enumElectricalLevel, S, Bt, uint8_t, uint8_t>()},
      {"SetOutputStatus", Types<bool, S, Bt, uint8_t, uint8_t, io::enumElectricalLevel>()},
      {"SetNeedIOStatus", Types<bool, S, bool>()},
      {"SetAutoResetEdgeEventBehavior", Types<bool, S, bool, bool>()},
      {"ResetRisingEdgeEvent", Types<bool, S, Bt, uint8_t, uint8_t>()},
      {"ResetFallingEdgeEvent", Types<bool, S, Bt, uint8_t, uint8_t>()},
      {"GetIOSetting", Types<shared_ptr<io::IOSetting>, S>()},
      {"GetPLCCardSettingFromServer", Types<shared_ptr<io::PLCSetting>, S>()},
      {"SetPlcAppIoSDKUsage", Types<void, S, bool, int32_t, int32_t>()},
      {"CyclicInputData", Types<io::ByteArray, S>()},
      {"CyclicOutputData", Types<io::enumPLCOperationResult, S, io::ByteArray>()},
      {"GetAnalogOutputSetting", Types<shared_ptr<io::AnalogOutputSetting>, S>()},
      {"CalibrateAnalogOutput", Types<void, S, bool, double, double>()},
      {"SetAnalogOutputValue", Types<void, S, double>()},
  };
  return types;
}

// Searches only below "mono", subdirectories included, but returns paths relative to the vectors
// directory. A result such as "mono/01-register-callbacks.s2c.bin" can thus be passed to Messages
// as it is.
std::vector<std::string> Files(std::string_view suffix) {
  std::vector<std::string> out;
  const fs::path root = test::VectorsDir() + "/mono";
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto name = e.path().filename().string();
    if (name.ends_with(suffix))
      out.push_back(fs::relative(e.path(), test::VectorsDir()).string());
  }
  // Directory iteration has no defined order; sorting makes the tests visit the files in the same
  // order on every machine.
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the hand-written table in step with the contracts. The lookup finds an operation without
// an entry; the count at the end finds an entry without an operation, and also a name used by both
// contracts, which would be counted twice but stored once.
TEST(WireVectors, EveryOperationHasItsTypes) {
  std::size_t n = 0;
  for (const auto ops : {contracts::WeighingOperations(), contracts::IOOperations()}) {
    for (const auto& op : ops) {
      EXPECT_TRUE(AllTypes().contains(op.name)) << op.name;
      ++n;
    }
  }
  EXPECT_EQ(n, AllTypes().size());
}

// Each captured request, read and written again (same headers, same MessageID), has the
// infoset of the captured one: element names and namespaces, parameter order, nil, values.
TEST(WireVectors, EveryRequestIsWrittenAsCaptured) {
  // Counts the envelopes compared, since a loop over no files at all would otherwise pass without
  // having checked anything.
  std::size_t checked = 0;
  for (const auto& file : Files(".c2s.bin")) {
    SCOPED_TRACE(file);
    const auto requests = Messages(file);
    auto xmlPath = test::VectorsDir() + "/" + file;
    // Swaps the last four characters, so "x.c2s.bin" becomes "x.c2s.xml", the text form of the
    // same envelopes.
    xmlPath.replace(xmlPath.size() - 4, 4, ".xml");
    const auto expected = test::SplitEnvelopes(test::ReadFile(xmlPath));
    // Must stop the test on a mismatch, as the loop below uses one index for both lists.
    ASSERT_EQ(expected.size(), requests.size());
    // Strings announced in one envelope are referred to by id in later ones. Both sessions must
    // therefore see all envelopes of a file in order, and each file must start with new ones.
    binxml::WriterSession out;  // one session per connection, as the channel keeps it
    binxml::ReaderSession in;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE("envelope " + std::to_string(i + 1));
      const auto& request = requests[i];
      const OperationInfo* op = OperationOf(request.Headers().action);
      ASSERT_NE(op, nullptr) << request.Headers().action;
      // OperationOf accepts a reply's action and an unknown contract as well; comparing the full
      // action makes sure that this is a request of exactly this operation.
      EXPECT_EQ(request.Headers().action, op->RequestAction());
      const auto payload = soap::EncodeMessage(out, request.Headers().Owned(),
                                               AllTypes().at(op->name).rewrite(*op, request));
      // The written bytes are decoded again and compared as XML, not as bytes. The writer may
      // choose another binary encoding than the captured client did, as long as the infoset is the
      // same. An empty string means no differences.
      EXPECT_EQ(test::wire::XmlDifferences(expected[i], test::wire::PayloadXml(in, payload)), "");
      ++checked;
    }
  }
  EXPECT_GE(checked, 37u);  // every operation at least once
}

// A callback target that keeps what it was given. The call names pile up in order, while each
// value field holds only the latest value, so several callbacks on one target overwrite the fields
// they share.
struct RecordingCallback final : ws::IAPIServiceCallback {
  std::vector<std::string> calls;
  shared_ptr<ws::WeightDataMap> weights;
  shared_ptr<ws::IOStatusMap> ioStatuses;
  shared_ptr<ws::Weight> tare;
  // The braces matter: ExpectSameCalls compares these fields even when no callback has set them,
  // and without an initial value it would read indeterminate ones.
  ws::enumScaleWeighingMode mode{};
  ws::enumWeightUnit unit{};
  // Set by Note, so it holds the string of the latest callback that carries one. The weighing
  // data, analog output and PLC callbacks have none and leave it as it was.
  OptionalString source;
  // Shared by several callbacks: a takes the first integer of whichever came last, b the second
  // integer of DoCurrentScaleSwitched, the one callback here with two.
  int32_t a = 0, b = 0;
  bool flag = false;
  shared_ptr<ws::WeightWindow> window;
  shared_ptr<ws::AnalogOutputSetting> analog;
  shared_ptr<ws::PLCSetting> plc;

  void DoServerStopping(const OptionalString& s) override { Note("DoServerStopping", s); }
  void DoOperatorCancelShutDown(const OptionalString& s, bool c) override {
    Note("DoOperatorCancelShutDown", s);
    flag = c;
  }
  // Adds to calls directly instead of through Note, because there is no source string and the one
  // from an earlier callback should stay.
  void DoWeighingDataReceived(const shared_ptr<ws::WeightDataMap>& w) override {
    calls.emplace_back("DoWeighingDataReceived");
    weights = w;
  }
  void DoCurrentScaleSwitched(const OptionalString& s, int32_t o, int32_t n) override {
    Note("DoCurrentScaleSwitched", s);
    a = o;
    b = n;
  }
  void DoScaleWeighingModeChanged(const OptionalString& s, int32_t n, ws::enumScaleWeighingMode m,
                                  const shared_ptr<ws::Weight>& t) override {
    Note("DoScaleWeighingModeChanged", s);
    a = n;
    mode = m;
    tare = t;
  }
  void DoScaleZeroed(const OptionalString& s, int32_t n) override {
    Note("DoScaleZeroed", s);
    a = n;
  }
  void DoScaleUnitChanged(const OptionalString& s, int32_t n, ws::enumWeightUnit u) override {
    Note("DoScaleUnitChanged", s);
    a = n;
    unit = u;
  }
  void DoScaleSecondaryUnitChanged(const OptionalString& s, int32_t n,
                                   ws::enumWeightUnit u) override {
    Note("DoScaleSecondaryUnitChanged", s);
    a = n;
    unit = u;
  }
  void DoSetupUIStatusChanged(const OptionalString& s, bool st) override {
    Note("DoSetupUIStatusChanged", s);
    flag = st;
  }
  void DoWeightWindowChanged(const OptionalString& s,
                             const shared_ptr<ws::WeightWindow>& w) override {
    Note("DoWeightWindowChanged", s);
    window = w;
  }
  void DoNewIOStatusReached(const OptionalString& s,
                            const shared_ptr<ws::IOStatusMap>& m) override {
    Note("DoNewIOStatusReached", s);
    ioStatuses = m;
  }
  void DoAnalogOutputSettingChanged(const shared_ptr<ws::AnalogOutputSetting>& s) override {
    calls.emplace_back("DoAnalogOutputSettingChanged");
    analog = s;
  }
  void DoPLCSettingChanged(const shared_ptr<ws::PLCSetting>& s) override {
    calls.emplace_back("DoPLCSettingChanged");
    plc = s;
  }

 private:
  // The name goes into calls before the caller stores its own fields, and the source replaces the
  // one before it.
  void Note(const char* name, const OptionalString& s) {
    calls.emplace_back(name);
    source = s;
  }
};

// Every message the server sent that is not a fault reads: replies with their operation's
// result type, callbacks through DispatchCallback.
TEST(WireVectors, EveryReplyAndCallbackReads) {
  std::size_t replies = 0, callbacks = 0;
  for (const auto& file : Files(".s2c.bin")) {
    SCOPED_TRACE(file);
    for (const auto& m : Messages(file)) {
      if (m.IsFault())
        continue;
      // A new target for each message, so the expected single call belongs to this message and not
      // to an earlier one.
      RecordingCallback target;
      // Callbacks have to be tried first. DispatchCallback returns false for a message that is
      // none, and only then is the message taken for a reply; AllTypes has no entry for a
      // callback's name, so one that slipped past would fail below.
      if (DispatchCallback(m, target)) {
        EXPECT_EQ(target.calls.size(), 1u);
        ++callbacks;
        continue;
      }
      const OperationInfo* op = OperationOf(m.Headers().action);
      ASSERT_NE(op, nullptr) << m.Headers().action;
      EXPECT_EQ(m.Headers().action, op->ReplyAction());
      EXPECT_TRUE(m.Headers().relatesTo.has_value());
      // An expectation, not an assertion: a reply that cannot be read is reported with its
      // operation, and the remaining messages are still tried.
      EXPECT_NO_THROW(AllTypes().at(op->name).readReply(*op, m)) << op->name;
      ++replies;
    }
  }
  // Exact, because the captures hold each of the thirteen callbacks of RecordingCallback once.
  // Replies have only a lower bound, one for each of the 37 operations, since an operation may be
  // captured more than once.
  EXPECT_EQ(callbacks, 13u);
  EXPECT_GE(replies, 37u);
}

// Reads one captured reply as R. The envelope counts from 1 within the file: envelope 3 is
// messages[2]. An unknown operation or a position outside the file throws, which fails the calling
// test with a reason.
template <class R>
R Reply(const std::string& file, std::size_t envelope, ServiceKind service, std::string_view op) {
  const auto messages = Messages("mono/" + file);
  const auto* info = contracts::FindOperation(service, op);
  // Zero needs its own test: the index is unsigned, so envelope - 1 would wrap to a huge number.
  if (info == nullptr || envelope == 0 || envelope > messages.size())
    throw std::invalid_argument("no such reply");
  return ReadReply<R>(*info, messages[envelope - 1]);
}

constexpr auto W = ServiceKind::Weighing;
constexpr auto I = ServiceKind::IO;

TEST(WireVectors, WeighingRepliesHoldTheCapturedValues) {
  // One connection with many calls. The numbers below are positions in its reply stream, so they
  // all depend on the capture keeping its order.
  const std::string f = "02-weighing-calls.s2c.bin";
  EXPECT_EQ(Reply<ws::enumSwitchScaleResult>(f, 3, W, "SwitchScale"),
            ws::enumSwitchScaleResult::SWITCHSCALE_SUCCESS);

  const auto t = Reply<shared_ptr<ws::TerminalSetting>>(f, 5, W, "GetTerminalSetting");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ScaleNos(), "1-2");
  EXPECT_EQ(t->CurrentScaleNo(), 1);
  EXPECT_EQ(t->ApplicatonVerison(), "1.6.2");
  // An absent string reads as nullopt, which is different from a string that is present and empty.
  EXPECT_EQ(t->TerminalID3(), std::nullopt);
  EXPECT_TRUE(t->WMApprovalMode());

  const auto w = Reply<shared_ptr<ws::WeightWindow>>(f, 7, W, "GetWeightWindowStatus");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->DockStyle(), ws::enumUIDockStyle::Bottom);
  EXPECT_EQ(w->Height(), 240);
  EXPECT_FALSE(w->IsHidden());
  EXPECT_EQ(w->Size(), ws::enumWeighingWindowSize::SMALL_SIZE);
  EXPECT_EQ(w->Top(), 840);
  EXPECT_EQ(w->Width(), 1280);

  EXPECT_EQ(Reply<shared_ptr<ws::AlibiRecord>>(f, 9, W, "ReadAlibi")->ID(), 4711);

  // The two scales are chosen to differ. This one has a third range and a filled list of second
  // units; the next reply has neither, with a null range and a list that is present but empty.
  // Together they cover the filled, empty and absent forms of the same members.
  const auto s1 = Reply<shared_ptr<ws::ScaleSetting>>(f, 10, W, "GetScaleSetting");
  ASSERT_NE(s1, nullptr);
  ASSERT_NE(s1->Range3(), nullptr);
  ASSERT_NE(s1->AutoStableLevelList(), nullptr);
  EXPECT_FALSE(s1->AutoStableLevelList()->empty());
  ASSERT_NE(s1->SecondUnitList(), nullptr);
  EXPECT_FALSE(s1->SecondUnitList()->empty());

  const auto s2 = Reply<shared_ptr<ws::ScaleSetting>>(f, 11, W, "GetScaleSetting");
  ASSERT_NE(s2, nullptr);
  EXPECT_EQ(s2->ScaleNO(), 2);
  EXPECT_EQ(s2->ScaleType(), ws::enumScaleType::Halvren_Truck_Scale);
  EXPECT_EQ(s2->CurrentLanguage(), ws::enumLanguage::CHN);
  EXPECT_EQ(s2->MaxCapacity(), 300.0);
  EXPECT_EQ(s2->MaxPresetTare(), 150.25);
  ASSERT_NE(s2->Range1(), nullptr);
  // 0.05 has no exact binary form. The comparison holds because the value read is the same nearest
  // double as the literal, so the reader must not round or go through a narrower type.
  EXPECT_EQ(s2->Range1()->Resolution(), 0.05);
  EXPECT_EQ(s2->Range2()->UpValveWeight(), 300.0);
  EXPECT_EQ(s2->Range3(), nullptr);
  EXPECT_EQ(s2->SerialNumber(), std::nullopt);
  ASSERT_NE(s2->SecondUnitList(), nullptr);
  EXPECT_TRUE(s2->SecondUnitList()->empty());  // an empty list is not an absent one
  EXPECT_EQ(s2->VibrationAdapterList(), nullptr);
  EXPECT_EQ(*s2->AutoStableLevelList(), (api::List<OptionalString>{"1", "2", "3"}));
  EXPECT_EQ(*s2->UpdateRateList(), (api::List<int32_t>{10, 20, 50, 100, 300}));
  EXPECT_EQ(*s2->SupportLanguageList(),
            (api::List<ws::enumLanguage>{ws::enumLanguage::ENG, ws::enumLanguage::CHN}));
  EXPECT_EQ(s2->VerificationInterval(), ws::enumVerificationInterval::E_TO_10D);

  const auto d = Reply<shared_ptr<ws::ScaleWeightData>>(f, 12, W, "GetScaleWeight");
  ASSERT_NE(d, nullptr);
  // The braced list holds copies of the four pointers and lives until the loop ends, so binding a
  // reference to its elements is fine.
  for (const auto& weight :
       {d->GrossWeight(), d->NetWeight(), d->TareWeight(), d->HighSolutionWeight()})
    EXPECT_NE(weight, nullptr);

  EXPECT_EQ(Reply<ws::enumTareResult>(f, 14, W, "KeyPadTareScale"),
            ws::enumTareResult::TARE_SUCCESS);
  EXPECT_EQ(Reply<ws::enumSwitchUnitResult>(f, 18, W, "SwitchSecondaryUnit"),
            ws::enumSwitchUnitResult::SWITCHUNIT_NOTPERFORMED);
  EXPECT_EQ(Reply<ws::enumScaleWeighingMode>(f, 19, W, "GetScaleWeighingMode"),
            ws::enumScaleWeighingMode::NET_MODE);
  EXPECT_EQ(Reply<ws::enumZeroStatus>(f, 20, W, "IsAtZero"), ws::enumZeroStatus::NOT_ZERO_STATUS);
  EXPECT_TRUE(Reply<bool>("03-unregister-abort.s2c.bin", 1, W, "UnRegisterClient"));
  // An empty reply: nothing to read, and no error.
  EXPECT_NO_THROW(Reply<void>("01-register-callbacks.s2c.bin", 1, W, "RegisterClient"));
}

// Here each operation was captured in a file of its own, so the reply is envelope 1 throughout.
TEST(WireVectors, IORepliesHoldTheCapturedValues) {
  const auto board = Reply<shared_ptr<io::IOBoardIOStatus>>("16-io-GetIOBoardIOStatus.s2c.bin", 1,
                                                            I, "GetIOBoardIOStatus");
  ASSERT_NE(board, nullptr);
  ASSERT_NE(board->InputStatuses(), nullptr);
  EXPECT_EQ(board->InputStatuses()->size(), 4u);
  ASSERT_NE(board->OutputStatuses(), nullptr);
  EXPECT_EQ(board->OutputStatuses()->size(), 4u);

  EXPECT_EQ(
      Reply<shared_ptr<io::InputStatus>>("17-io-GetInputStatus.s2c.bin", 1, I, "GetInputStatus")
          ->ElectricalLevel(),
      io::enumElectricalLevel::High);
  EXPECT_EQ(
      Reply<io::enumElectricalLevel>("18-io-GetOutputStatus.s2c.bin", 1, I, "GetOutputStatus"),
      io::enumElectricalLevel::High);

  const auto setting =
      Reply<shared_ptr<io::IOSetting>>("24-io-GetIOSetting.s2c.bin", 1, I, "GetIOSetting");
  ASSERT_NE(setting, nullptr);
  ASSERT_NE(setting->IODevices(), nullptr);
  const auto& devices = *setting->IODevices();
  ASSERT_EQ(devices.size(), 2u);
  // Find returns a pointer to the value stored under the key, which is itself a smart pointer to
  // the bytes. The arrow and get() reach the vector's address, and the leading star applies last
  // and yields the vector to compare.
  EXPECT_EQ(*devices.Find(io::enumIOBoardType::LocalIO)->get(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(*devices.Find(io::enumIOBoardType::RemoteIO)->get(), (std::vector<uint8_t>{3}));

  const auto plc = Reply<shared_ptr<io::PLCSetting>>("25-io-GetPLCCardSettingFromServer.s2c.bin", 1,
                                                     I, "GetPLCCardSettingFromServer");
  EXPECT_EQ(plc->PLCType(), io::enumPLCType::ProfiBusDP);
  EXPECT_EQ(plc->InputCyclicLength(), 8);
  EXPECT_EQ(plc->OutputCyclicLength(), 8);

  const auto data = Reply<io::ByteArray>("27-io-CyclicInputData.s2c.bin", 1, I, "CyclicInputData");
  ASSERT_NE(data, nullptr);
  // Eight bytes, as many as the cyclic input length read above. The zero byte and the bytes above
  // 0x7F would come out wrong if the data were handled as text or as signed numbers.
  EXPECT_EQ(*data, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0xFE, 0xFF, 0x00, 0x80}));
  EXPECT_EQ(
      Reply<io::enumPLCOperationResult>("28-io-CyclicOutputData.s2c.bin", 1, I, "CyclicOutputData"),
      io::enumPLCOperationResult::PLC_SUCCESSFULLY);

  const auto analog = Reply<shared_ptr<io::AnalogOutputSetting>>(
      "29-io-GetAnalogOutputSetting.s2c.bin", 1, I, "GetAnalogOutputSetting");
  EXPECT_EQ(analog->OutputType(), io::enumAnalogOutputType::Current);
  EXPECT_EQ(analog->ZeroValue(), 4.0);
  EXPECT_EQ(analog->SpanValue(), 20.0);
}

TEST(WireVectors, CallbacksReachTheirOperationsWithTheCapturedValues) {
  const auto messages = Messages("mono/01-register-callbacks.s2c.bin");
  RecordingCallback t;
  // Starts at 1 because message 0 is the reply to RegisterClient, which the test of the weighing
  // replies reads as envelope 1. All callbacks go to one target, so calls also records the order
  // in which they arrived.
  for (std::size_t i = 1; i < messages.size(); ++i)
    ASSERT_TRUE(DispatchCallback(messages[i], t)) << messages[i].Headers().action;
  const std::vector<std::string> order = {
      "DoServerStopping",       "DoOperatorCancelShutDown",    "DoWeighingDataReceived",
      "DoCurrentScaleSwitched", "DoScaleWeighingModeChanged",  "DoScaleZeroed",
      "DoScaleUnitChanged",     "DoScaleSecondaryUnitChanged", "DoSetupUIStatusChanged",
      "DoWeightWindowChanged",  "DoNewIOStatusReached",        "DoAnalogOutputSettingChanged",
      "DoPLCSettingChanged"};
  EXPECT_EQ(t.calls, order);
  // The last callback to carry a source is DoNewIOStatusReached, as the two after it have none.
  // This is therefore the string that one brought.
  EXPECT_EQ(t.source, "8e7d6c5b-4a39-4281-b7f6-e5d4c3b2a190");

  ASSERT_NE(t.weights, nullptr);
  ASSERT_EQ(t.weights->size(), 2u);
  // The star takes the pointer returned by Find to the stored shared_ptr, and the arrows below go
  // through that one.
  const auto& scale1 = *t.weights->Find(1);
  EXPECT_EQ(scale1->GrossWeight()->WeightValue(), 12.345);
  EXPECT_EQ(scale1->GrossWeight()->Digitals(), 3);
  // The captured values agree with each other, 12.345 gross less 1.5 tare being 10.845 net, but
  // the test compares what was sent and calculates nothing.
  EXPECT_EQ(scale1->NetWeight()->WeightValue(), 10.845);
  EXPECT_EQ(scale1->TareWeight()->WeightValue(), 1.5);
  EXPECT_EQ(scale1->ScaleWeighingMode(), ws::enumScaleWeighingMode::NET_MODE);
  EXPECT_TRUE(scale1->WeightStable());
  const auto& scale2 = *t.weights->Find(2);
  EXPECT_EQ(scale2->GrossWeight()->Unit(), ws::enumWeightUnit::pounds);
  EXPECT_EQ(scale2->GrossWeight()->WeightValue(), -0.25);
  EXPECT_EQ(scale2->ScaleStatus(), ws::enumScaleStaus::STATUS_UNDERLOAD);

  // Written by DoScaleWeighingModeChanged alone, so no other callback can have replaced it.
  ASSERT_NE(t.tare, nullptr);
  EXPECT_EQ(t.tare->WeightValue(), 1.5);
  EXPECT_EQ(t.tare->Unit(), ws::enumWeightUnit::kilograms);

  ASSERT_NE(t.ioStatuses, nullptr);
  // The map is nested: board type, then slot number, then the status of the slot, which has a
  // further map of inputs by number. Both lookups are checked for null before anything below
  // dereferences them.
  const auto* local = t.ioStatuses->Find(ws::enumIOBoardType::LocalIO);
  const auto* remote = t.ioStatuses->Find(ws::enumIOBoardType::RemoteIO);
  ASSERT_TRUE(local != nullptr && remote != nullptr);
  EXPECT_EQ((*local)->size(), 2u);
  EXPECT_TRUE((*local)->Contains(1) && (*local)->Contains(2));
  EXPECT_TRUE((*remote)->Contains(3));
  const auto& slot1 = *(*local)->Find(1);
  EXPECT_EQ((*slot1->InputStatuses()->Find(1))->ElectricalLevel(), ws::enumElectricalLevel::High);
  EXPECT_TRUE((*slot1->InputStatuses()->Find(1))->HaveRisingEdgeEvent());
  EXPECT_EQ((*slot1->InputStatuses()->Find(3))->ElectricalLevel(),
            ws::enumElectricalLevel::Invalid);

  ASSERT_NE(t.analog, nullptr);
  ASSERT_NE(t.plc, nullptr);
  ASSERT_NE(t.window, nullptr);
}

// --- records read by the form of one read before ---------------------------------------------

// Whether two targets got the same callbacks with the same values.
void ExpectSameCalls(const RecordingCallback& a, const RecordingCallback& b) {
  // Records are compared by content through their descriptions, since the pointers of two separate
  // reads are never the same. Each field of RecordingCallback has to appear here; one added there
  // and forgotten here would differ without any test noticing.
  EXPECT_EQ(a.calls, b.calls);
  EXPECT_TRUE(ser::Equal(DescribeParameter<shared_ptr<ws::WeightDataMap>>(), &a.weights,
                         &b.weights));
  EXPECT_TRUE(
      ser::Equal(DescribeParameter<shared_ptr<ws::IOStatusMap>>(), &a.ioStatuses, &b.ioStatuses));
  EXPECT_TRUE(ser::Equal(DescribeParameter<shared_ptr<ws::Weight>>(), &a.tare, &b.tare));
  EXPECT_TRUE(
      ser::Equal(DescribeParameter<shared_ptr<ws::WeightWindow>>(), &a.window, &b.window));
  EXPECT_TRUE(ser::Equal(DescribeParameter<shared_ptr<ws::AnalogOutputSetting>>(), &a.analog,
                         &b.analog));
  EXPECT_TRUE(ser::Equal(DescribeParameter<shared_ptr<ws::PLCSetting>>(), &a.plc, &b.plc));
  // The remaining fields have a useful == of their own, so a tuple of references compares them all
  // at once. The value compared for a field no callback has set is its initial one.
  EXPECT_EQ(std::tie(a.mode, a.unit, a.source, a.a, a.b, a.flag),
            std::tie(b.mode, b.unit, b.source, b.a, b.b, b.flag));
}

// Every captured callback and reply reads the same with the forms of the records its connection
// sent before as without: each read twice with the forms (a channel's callbacks and its replies
// have theirs apart), the second time by the forms of the first.
TEST(RecordForms, CapturedMessagesReadAsWithoutThem) {
  std::size_t callbacks = 0, replies = 0;
  for (const auto& file : Files(".s2c.bin")) {
    SCOPED_TRACE(file);
    // Declared inside the file loop because forms belong to one connection, and each file is one.
    // They are kept across its messages, so later messages meet the forms of earlier ones.
    ser::RecordShapes callbackForms, replyForms;  // the connection's
    for (const auto& m : Messages(file)) {
      if (m.IsFault())
        continue;
      RecordingCallback general;
      if (DispatchCallback(m, general)) {
        for (int pass = 0; pass < 2; ++pass) {
          // A new target for each pass, otherwise the second would add to the calls of the first
          // and no longer match the general read.
          RecordingCallback shaped;
          ASSERT_TRUE(DispatchCallback(m, shaped, &callbackForms));
          ExpectSameCalls(general, shaped);
        }
        ++callbacks;
        continue;
      }
      const OperationInfo* op = OperationOf(m.Headers().action);
      // Passes over such a message instead of failing, because EveryReplyAndCallbackReads already
      // reports it. The lower bound on replies at the end keeps this from hiding a whole set of
      // captures.
      if (op == nullptr || m.Headers().action != op->ReplyAction())
        continue;
      AllTypes().at(op->name).readReplyByForms(*op, m, replyForms);
      ++replies;
    }
  }
  EXPECT_EQ(callbacks, 13u);
  EXPECT_GE(replies, 37u);
}

// A record whose content comes in no form (a board's status, with maps in it) is recorded a few
// times on a connection, and then no more: each try would only cost the recording again.
TEST(RecordForms, ARecordInNoFormIsNotRecordedOverAndOver) {
  const auto messages = Messages("mono/01-register-callbacks.s2c.bin");
  const auto io = std::find_if(messages.begin(), messages.end(), [](const auto& m) {
    return m.Headers().action.ends_with("/DoNewIOStatusReached");
  });
  ASSERT_TRUE(io != messages.end());
  binxml::Reader reader;
  // The body is opened only to learn the serial of the session the message came with, under which
  // the tries are counted. OpenBody returns an error, so false means success.
  ASSERT_FALSE(io->OpenBody(reader));
  const std::uint64_t session = reader.SessionSerial();
  const auto& type = DescribeParameter<shared_ptr<ws::IOBoardIOStatus>>();
  RecordingCallback general;
  // Read without shapes, so this pass gives the reference values and does not count as a try at
  // recording.
  ASSERT_TRUE(DispatchCallback(*io, general));
  ser::RecordShapes shapes;
  for (int i = 0; i < 2; ++i) {
    RecordingCallback shaped;
    ASSERT_TRUE(DispatchCallback(*io, shaped, &shapes));
    ExpectSameCalls(general, shaped);
  }
  // Giving up is remembered for each session: after the two pushes the type is refused for this
  // serial, while the next serial, standing for another connection, may still try.
  EXPECT_FALSE(shapes.WorthRecording(type, session));  // one push holds six of them
  EXPECT_TRUE(shapes.WorthRecording(type, session + 1));
}

// A weight push as a connection receives it once its strings are known: the session that
// announced them, the push with an empty table, and the strings in the order of their ids.
struct SteadyPush {
  // The session has to stay with the payload: the document names strings by id, and those ids mean
  // something only in the table of this session.
  binxml::ReaderSession session;
  std::vector<std::byte> payload;
  std::vector<std::string> strings;
};

// What a push reads into with `shapes` (or without), or the error that stops it.
struct PushOutcome {
  // Empty when the push was read to its end. Errors are kept as text so that two reads can be
  // compared by how they failed as well as by what they read.
  std::string error;
  shared_ptr<ws::WeightDataMap> weights;
};

// Takes the payload by value because Decode consumes it, so callers can read the same bytes again.
// The quotas apply to the envelope and to the body, the limits to the values.
PushOutcome ReadPush(binxml::ReaderSession& session, std::vector<std::byte> payload,
                     ser::RecordShapes* shapes, const ser::ReadLimits& limits = {},
                     const binxml::ReaderQuotas& quotas = {}) {
  PushOutcome out;
  soap::IncomingMessage m;
  if (const auto ec = soap::IncomingMessage::Decode(session, std::move(payload), quotas, m)) {
    // The prefix tells an error in the envelope from one in the body, so two reads that fail at
    // different stages do not compare equal by chance.
    out.error = "envelope: " + ec.message();
    return out;
  }
  binxml::Reader reader(quotas);
  // Only wire errors become an outcome. Any other exception leaves the function and fails the
  // test, as malformed input must not cause one.
  try {
    transport::ThrowIfError(m.OpenBody(reader));
    const ser::Parameter params[] = {
        {"weightDatas", &DescribeParameter<shared_ptr<ws::WeightDataMap>>(), &out.weights}};
    ser::ValueReader(reader, limits, nullptr, shapes)
        .ReadParameters(api::kServiceNamespace, params, "DoWeighingDataReceived");
  } catch (const transport::WireError& e) {
    // What had been stored in weights before the error stays there and is compared too.
    out.error = e.what();
  }
  return out;
}

// Loads `s` and reads its push once with `shapes`, which then hold the push's forms.
void LoadSteadyPush(SteadyPush& s, ser::RecordShapes& shapes, PushOutcome& first) {
  for (const auto& payload : Payloads("mono/01-register-callbacks.s2c.bin")) {
    std::span<const std::byte> document;
    // Every message up to the push is applied in order, since the push may refer to strings that
    // earlier ones announced. Apply adds a payload's string table to the session and hands back
    // the document behind it.
    transport::ThrowIfError(s.session.Apply(payload, document));
    const std::string_view text(reinterpret_cast<const char*>(document.data()), document.size());
    // Searches the raw document bytes, which works because this name stands in them as text and
    // not as an id of the table.
    if (text.find("DoWeighingDataReceived") == std::string_view::npos)
      continue;
    // A payload starts with the size of its string table, so a single zero byte is an empty table.
    // The session already has the strings from Apply, and sending the original table again would
    // announce them a second time.
    s.payload.assign(1, std::byte{0});  // no new strings
    s.payload.insert(s.payload.end(), document.begin(), document.end());
    // Strings announced in a session have the odd ids 1, 3, 5 and so on, the even ones being those
    // of the static dictionary. strings[0] is thus id 1 and strings[2] is id 5; the loop ends at
    // the first id the session does not know.
    for (std::uint32_t id = 1; s.session.Lookup(id); id += 2)
      s.strings.emplace_back(*s.session.Lookup(id));
    first = ReadPush(s.session, s.payload, &shapes);
    ASSERT_EQ(first.error, "");
    return;
  }
  FAIL() << "no weight push in the vector";
}

// Both parts are compared even after an error, so a read by form must fail with the same message
// and leave the same partial result as the general read.
void ExpectSameOutcome(const PushOutcome& shaped, const PushOutcome& general) {
  EXPECT_EQ(shaped.error, general.error);
  EXPECT_TRUE(ser::Equal(DescribeParameter<shared_ptr<ws::WeightDataMap>>(), &shaped.weights,
                         &general.weights));
}

// A push changed anywhere, cut short anywhere, or read within tight limits reads by the form of
// the push as it came as it reads without it: the same values, or the same error.
TEST(RecordForms, AChangedPushReadsAsWithoutThem) {
  SteadyPush s;
  ser::RecordShapes primed;
  PushOutcome first;
  ASSERT_NO_FATAL_FAILURE(LoadSteadyPush(s, primed, first));
  ASSERT_EQ(first.weights->size(), 2u);
  // The unchanged push comes first: if the form did not even read its own push properly, the
  // differences below would mean nothing.
  ExpectSameOutcome(ReadPush(s.session, s.payload, &primed), first);
  const auto& p = s.payload;
  for (std::size_t at = 1; at < p.size(); ++at) {  // the table stays empty: the session stays
    SCOPED_TRACE(at);
    // The fixed values are tried at every position, the last two depend on the byte found there:
    // 0x42 also becomes 0x43 and 0x44. The cast to a byte wraps, so 0xFF plus 2 is 0x01.
    for (const int value : {0x00, 0x01, 0x02, 0x09, 0x0B, 0x42, 0x45, 0x46, 0x47, 0x81, 0x83, 0x89,
                            0x91, 0x93, 0x99, 0x9A, 0xAB, 0xFF, static_cast<int>(p[at]) ^ 0x01,
                            static_cast<int>(p[at]) + 2}) {
      auto changed = p;
      changed[at] = static_cast<std::byte>(value);
      // A copy for each try, because a read may record new forms. Otherwise one damaged push could
      // change the forms the next one is read with, and a failure would depend on the order of the
      // tries.
      auto shapes = primed;
      ExpectSameOutcome(ReadPush(s.session, changed, &shapes),
                        ReadPush(s.session, changed, nullptr));
    }
    auto shapes = primed;
    // Keeps the first at bytes. The shortest cut, at 1, leaves the empty table and no document at
    // all.
    const std::vector<std::byte> cut(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(at));
    ExpectSameOutcome(ReadPush(s.session, cut, &shapes), ReadPush(s.session, cut, nullptr));
  }
  // Reading by form must run into each limit exactly where the general read does, with the same
  // error text, and must not skip a check because the shape is already known. Small values of k
  // make the limits strike at different places in the push.
  for (std::int32_t k = 1; k <= 40; ++k) {
    SCOPED_TRACE(k);
    std::vector<binxml::ReaderQuotas> quotas;
    binxml::ReaderQuotas q;
    q.MaxStringContentLength = k;
    quotas.push_back(q);
    if (k <= 12) {
      // Reset before each use, so a set of quotas tightens a single limit and the others keep
      // their defaults. For k up to 12 that makes three sets, above it one.
      q = {};
      q.MaxDepth = k;
      quotas.push_back(q);
      q = {};
      q.MaxBytesPerRead = k;
      quotas.push_back(q);
    }
    for (const auto& quota : quotas) {
      auto shapes = primed;
      ExpectSameOutcome(ReadPush(s.session, p, &shapes, {}, quota),
                        ReadPush(s.session, p, nullptr, {}, quota));
    }
    ser::ReadLimits limits;
    // Limits the number of items and not bytes or depth, so it goes to the value reader through
    // its own parameter rather than through the quotas.
    limits.MaxItemsInObjectGraph = static_cast<std::size_t>(k);
    auto shapes = primed;
    ExpectSameOutcome(ReadPush(s.session, p, &shapes, limits),
                      ReadPush(s.session, p, nullptr, limits));
  }
}

// A form holds for the strings of the session it was read with: another connection whose table
// names the same id otherwise (GrossWeight renamed, a member the record does not know) reads
// the push its own way.
TEST(RecordForms, AFormHoldsOnlyForItsOwnSession) {
  SteadyPush s;
  ser::RecordShapes shapes;
  PushOutcome before;
  ASSERT_NO_FATAL_FAILURE(LoadSteadyPush(s, shapes, before));
  // A copy, so that the renaming leaves the loaded push as it was.
  auto strings = s.strings;
  const auto gross = std::find(strings.begin(), strings.end(), "GrossWeight");
  ASSERT_TRUE(gross != strings.end());
  *gross = "GrossWeightOfAnother";
  binxml::WriterSession announced(1 << 20);
  // Added in the order of their ids to a new session, so each string gets the id it had before.
  // The document can then be used byte for byte, with only the renamed string meaning something
  // else.
  for (const auto& str : strings)
    ASSERT_TRUE(announced.FindOrAdd(str).has_value());
  std::vector<std::byte> payload;
  // Writes the table that announces these strings. Behind it goes the old document without its
  // first byte, which was the empty table.
  announced.AppendPendingTable(payload);
  payload.insert(payload.end(), s.payload.begin() + 1, s.payload.end());
  // Two new sessions, because the payload brings its own table: reading it twice in one session
  // would announce the strings twice.
  binxml::ReaderSession other, third;
  const auto renamed = ReadPush(other, payload, &shapes);
  ASSERT_EQ(renamed.error, "");
  ExpectSameOutcome(renamed, ReadPush(third, payload, nullptr));
  EXPECT_NE((*before.weights->Find(1))->GrossWeight(), nullptr);
  // A form applied by id alone would have filled GrossWeight here, as the id is the same. The
  // unknown name is passed over instead, and the member after the next check shows that the rest
  // of the record is still read.
  EXPECT_EQ((*renamed.weights->Find(1))->GrossWeight(), nullptr);
  EXPECT_NE((*renamed.weights->Find(1))->NetWeight(), nullptr);
}

// --- faults ------------------------------------------------------------------------------------

struct FaultCase {
  // Without the ending ".s2c.bin", which the test adds. The part before a slash, as in
  // "shaped-faults/", also tells the test which form of fault to expect.
  std::string file;  // below mono/
  ServiceKind service;
  // Need not be the operation that caused the fault. Some cases read a captured fault as the
  // answer to another operation, to show that the declared faults of that one decide its type.
  std::string op;  // the operation the reply is read for
  // Receives the read as a function and calls it itself, since the exception type to catch is
  // known only inside the check.
  std::function<void(const std::function<void()>& read)> check;
};

// gtest finds this function by its name and argument type and uses it to describe a failing case;
// without it the message would show the raw bytes of the structure.
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.file << " as " << c.op;
}

template <class T>
std::function<void(const std::function<void()>&)> Typed(std::function<void(const T&)> detail =
                                                            [](const T&) {}) {
  // The detail check is copied into the closure, which is stored in a FaultCase and runs long
  // after this function has returned. With the default, which does nothing, only the type, the
  // code and the presence of a reason and a detail are checked.
  return [detail](const std::function<void()>& read) {
    try {
      read();
      // Reached only if the read returns normally. A fault of another type is not caught here; it
      // leaves the check and fails the test as an unexpected exception.
      ADD_FAILURE() << "no fault";
    } catch (const api::FaultException<T>& e) {
      EXPECT_NE(std::string(e.Reason()), "");
      EXPECT_EQ(e.Code(), "Sender");
      // Must be an assertion, as the next line dereferences the detail. It returns from this
      // lambda only, which is enough because nothing follows.
      ASSERT_NE(e.Detail(), nullptr);
      detail(*e.Detail());
    }
  };
}

std::function<void(const std::function<void()>&)> Untyped(std::string code, std::string reason,
                                                          std::string action = {}) {
  return [=](const std::function<void()>& read) {
    try {
      read();
      ADD_FAILURE() << "no fault";
    } catch (const api::FaultException<>& e) {
      // A catch by reference also takes derived classes, so the dynamic type is compared to make
      // sure that the fault came without a typed detail.
      EXPECT_EQ(typeid(e), typeid(api::FaultException<>));
      EXPECT_EQ(e.Code(), code);
      // Only the beginning has to match, so a case can leave out the rest of a long text. An empty
      // reason matches every text and leaves it unchecked.
      EXPECT_TRUE(std::string(e.Reason()).starts_with(reason)) << e.Reason();
      // An empty action means that the case makes no claim about it.
      if (!action.empty()) {
        EXPECT_EQ(e.Action(), action);
      }
    }
  };
}

constexpr const char* kInternalError = "The server was unable to process the request";

std::vector<FaultCase> FaultCases() {
  // Each row gives a capture, the contract and operation it is read for, and the check. A capture
  // may appear in several rows with different operations.
  std::vector<FaultCase> cases = {
      {"04-fault-RegisterClient-ConnectIsIllegal", W, "RegisterClient",
       Typed<ws::ConnectIsIllegalExceptionFault>(
           [](const auto& d) { EXPECT_EQ(d.ClientID(), "0badc0de-0000-4000-8000-00000000fa17"); })},
      {"05-fault-RegisterClient-ArgumentNull", W, "RegisterClient",
       Typed<api::ArgumentNullException>([](const auto& d) {
         EXPECT_EQ(d.Message(), "Value cannot be null.");
         EXPECT_EQ(d.ParamName(), "ipAddress");
         EXPECT_EQ(d.ClassName(), "System.ArgumentNullException");
       })},
      {"06-fault-RegisterClient-ArgumentOutOfRange", W, "RegisterClient",
       Typed<api::ArgumentOutOfRangeException>([](const auto& d) {
         EXPECT_EQ(d.Message(), "The description must not be longer than 64 characters.");
         EXPECT_EQ(d.ParamName(), "description");
         // The value that was refused arrives as text, even though it is a length: 70 where at
         // most 64 are allowed.
         EXPECT_EQ(d.ActualValue(), "70");
       })},
      {"07-fault-GetWeightWindowStatus-APIServiceIsUnavailable", W, "GetWeightWindowStatus",
       Typed<ws::APIServiceIsUnavailableExceptionFault>()},
      {"08-fault-GetTerminalSetting-SDServerNotConnected", W, "GetTerminalSetting",
       Typed<ws::SDServerNotConnectedExceptionFault>([](const auto& d) {
         EXPECT_EQ(d.IPAddress(), "127.0.0.1");
         EXPECT_EQ(d.Port(), 1701);
       })},
      {"09-fault-ButtonTareScale-SDServerPerformFailed", W, "ButtonTareScale",
       Typed<ws::SDServerPerformFailedExceptionFault>([](const auto& d) {
         EXPECT_EQ(d.Command(), "T");
         // Here the response was not sent and reads as nullopt; the IO fault of the same name
         // further down carries one, so both cases are covered.
         EXPECT_EQ(d.Response(), std::nullopt);
       })},
      {"10-fault-GetScaleWeight-ScaleNotExist", W, "GetScaleWeight",
       Typed<ws::ScaleNotExistExceptionFault>([](const auto& d) { EXPECT_EQ(d.ScaleNo(), 9); })},
      {"11-fault-SwitchUnit-UnitIsNotSupport", W, "SwitchUnit",
       Typed<ws::UnitIsNotSupportExceptionFault>()},
      {"12-fault-KeyPadTareScale-ArgumentNull", W, "KeyPadTareScale",
       Typed<api::ArgumentNullException>(
           [](const auto& d) { EXPECT_EQ(d.ParamName(), "tareWeight"); })},
      {"13-fault-KeyPadTareScale-Argument", W, "KeyPadTareScale",
       Typed<api::ArgumentException>(
           [](const auto& d) { EXPECT_EQ(d.Message(), "The tare weight must not be negative."); })},
      // The same argument fault on an operation that does not declare it.
      {"13-fault-KeyPadTareScale-Argument", W, "ClearTare", Untyped("Sender", "The tare weight")},
      {"14-fault-SetNeedWeightData-untyped", W, "SetNeedWeightData",
       Untyped("InternalServiceFault", kInternalError,
               "http://tempuri.org/IAPIService/SetNeedWeightData")},
      {"15-fault-UnRegisterClient-undeclared", W, "UnRegisterClient",
       Untyped("InternalServiceFault", kInternalError)},
      // A declared fault of one operation is not one of another's.
      {"04-fault-RegisterClient-ConnectIsIllegal", W, "UnRegisterClient",
       Untyped("Sender", "The client connection is illegal.")},
      {"10-fault-GetScaleWeight-ScaleNotExist", W, "SetNeedWeightData", Untyped("Sender", "")},
      {"32-fault-GetIOSetting-ConnectIsIllegal", I, "GetIOSetting",
       Typed<io::ConnectIsIllegalExceptionFault>()},
      {"33-fault-GetPLCCardSettingFromServer-APIServiceIsUnavailable", I,
       "GetPLCCardSettingFromServer", Typed<io::APIServiceIsUnavailableExceptionFault>()},
      {"34-fault-CyclicInputData-SDServerNotConnected", I, "CyclicInputData",
       Typed<io::SDServerNotConnectedExceptionFault>(
           [](const auto& d) { EXPECT_EQ(d.Port(), 1701); })},
      {"35-fault-SetOutputStatus-SDServerPerformFailed", I, "SetOutputStatus",
       Typed<io::SDServerPerformFailedExceptionFault>([](const auto& d) {
         EXPECT_EQ(d.Command(), "IO 3 2 1");
         EXPECT_EQ(d.Response(), "E2");
       })},
      {"36-fault-GetIOBoardIOStatus-DiscreteIODeviceNotExist", I, "GetIOBoardIOStatus",
       Typed<io::DiscreteIODeviceNotExistExceptionFault>([](const auto& d) {
         EXPECT_EQ(d.BoardType(), io::enumIOBoardType::RemoteIO);
         EXPECT_EQ(d.SlotNo(), 7);
       })},
      {"37-fault-GetOutputStatus-DiscreteIOPortOutOfRange", I, "GetOutputStatus",
       Typed<io::DiscreteIOPortOutOfRangeExceptionFault>([](const auto& d) {
         EXPECT_EQ(d.BoardType(), io::enumIOBoardType::RemoteIO);
         EXPECT_EQ(d.Direction(), io::enumIODirection::IO_Output);
         EXPECT_EQ(d.MaxPortNo(), 16);
         EXPECT_EQ(d.MinPortNo(), 1);
         // One more than the highest port allowed, so the members must not be mixed up: minimum 1,
         // maximum 16 and port 17 are all different.
         EXPECT_EQ(d.PortNo(), 17);
       })},
      {"38-fault-SetAnalogOutputValue-AnalogOutputBoardNotAvailable", I, "SetAnalogOutputValue",
       Typed<io::AnalogOutputBoardNotAvailableExceptionFault>()},
      {"39-fault-SetAnalogOutputValue-AnalogOutputBoardNotInAppMode", I, "SetAnalogOutputValue",
       Typed<io::AnalogOutputBoardNotInAppModeExceptionFault>()},
      {"40-fault-SetAnalogOutputValue-ArgumentOutOfRange", I, "SetAnalogOutputValue",
       Typed<api::ArgumentOutOfRangeException>([](const auto& d) {
         EXPECT_EQ(d.Message(), "The output value must lie between 0 and 100.");
         EXPECT_EQ(d.ActualValue(), "150");
       })},
      {"41-fault-CyclicOutputData-Argument", I, "CyclicOutputData",
       Typed<api::ArgumentException>([](const auto& d) { EXPECT_EQ(d.ParamName(), "data"); })},
      {"42-fault-SetNeedIOStatus-untyped", I, "SetNeedIOStatus",
       Untyped("InternalServiceFault", kInternalError)},
      {"43-fault-SwitchSecondaryUnit-unhandled", W, "SwitchSecondaryUnit",
       Untyped("InternalServiceFault", kInternalError)},
      // The SOAP 1.2 form: a qualified code, RelatesTo, untyped faults with their own reason.
      {"shaped-faults/14-fault-SetNeedWeightData-untyped", W, "SetNeedWeightData",
       Untyped("Sender", "The client is not registered.",
               "http://www.w3.org/2005/08/addressing/soap/fault")},
      {"shaped-faults/15-fault-UnRegisterClient-undeclared", W, "UnRegisterClient",
       Untyped("Sender", "The client connection is illegal.")},
      {"shaped-faults/42-fault-SetNeedIOStatus-untyped", I, "SetNeedIOStatus",
       Untyped("Sender", "")},
  };
  // Every declared fault reads the same in the shaped form.
  const std::size_t mono = cases.size();
  for (std::size_t i = 0; i < mono; ++i) {
    const auto& c = cases[i];
    // Rows already in the shaped form and the untyped, undeclared and unhandled captures are left
    // out, as their code or reason may differ there and they have rows of their own. Rows that
    // read a declared fault for another operation do not match these words and are repeated too.
    if (c.file.find('/') != std::string::npos || c.file.find("untyped") != std::string::npos ||
        c.file.find("undeclared") != std::string::npos ||
        c.file.find("unhandled") != std::string::npos)
      continue;
    // Not every capture has to exist in the shaped form; a row without such a file is simply not
    // repeated.
    if (!fs::exists(test::VectorsDir() + "/mono/shaped-faults/" + c.file + ".s2c.bin"))
      continue;
    // c refers into the vector that grows here. The new row is built completely from it before
    // push_back may move the elements, and c is not used afterwards.
    cases.push_back({"shaped-faults/" + c.file, c.service, c.op, c.check});
  }
  return cases;
}

class FaultVectors : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultVectors, ReadIntoTheirFailureKind) {
  const auto& c = GetParam();
  const auto messages = Messages("mono/" + c.file + ".s2c.bin");
  // A fault capture holds the single reply and nothing else, which makes front() the message to
  // read.
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages.front();
  ASSERT_TRUE(m.IsFault());
  if (c.file.starts_with("shaped-faults/")) {
    EXPECT_TRUE(m.Headers().relatesTo.has_value());
  }
  // Looked up by the case's operation and not by the message's action, since a fault's action need
  // not name an operation and some cases deliberately use another one.
  const auto* op = contracts::FindOperation(c.service, c.op);
  ASSERT_NE(op, nullptr);
  const auto& types = AllTypes().at(op->name);
  // The lambda may capture by reference because the check runs it at once, while the message and
  // the types are still alive. The read is expected to throw, and the check catches and judges it.
  c.check([&] { types.readReply(*op, m); });
}

// FaultCases runs when gtest registers the tests, before any test body, so the vectors directory
// must already be known by then.
INSTANTIATE_TEST_SUITE_P(All, FaultVectors, ::testing::ValuesIn(FaultCases()));

// --- .NET's bytes ------------------------------------------------------------------------------

struct LeaveRequest {
  OptionalString employeeId, reasonText;
  int32_t totalDays = 0;
};

// A record type of the test's own, described by hand: the serializer knows nothing of ours.
const ser::TypeDesc& LeaveRequestType() {
  // Built once and kept for the whole run, as the serializer works with references and pointers to
  // descriptions. Each member has two accessors, one for writing into a record and one for reading
  // from a const one.
  static const ser::TypeDesc type = [] {
    using Slot = std::optional<LeaveRequest>;
    const auto& text = ser::PrimitiveType(ser::Kind::String);
    // In alphabetical order, which is the order a data contract gives its members by default.
    std::vector<ser::MemberDesc> members = {
        {"EmployeeId", &text,
         [](void* r) -> void* { return &static_cast<LeaveRequest*>(r)->employeeId; },
         [](const void* r) -> const void* {
           return &static_cast<const LeaveRequest*>(r)->employeeId;
         }},
        {"ReasonText", &text,
         [](void* r) -> void* { return &static_cast<LeaveRequest*>(r)->reasonText; },
         [](const void* r) -> const void* {
           return &static_cast<const LeaveRequest*>(r)->reasonText;
         }},
        {"TotalDays", &ser::PrimitiveType(ser::Kind::Int32),
         [](void* r) -> void* { return &static_cast<LeaveRequest*>(r)->totalDays; },
         [](const void* r) -> const void* {
           return &static_cast<const LeaveRequest*>(r)->totalDays;
         }},
    };
    // These three functions are all the serializer knows about how a record is held. Here that is
    // an optional and not a shared_ptr, which shows that the holder is free to choose.
    ser::RecordOps ops;
    ops.get = [](const void* s) -> const void* {
      const auto& o = *static_cast<const Slot*>(s);
      // Null stands for an absent record, so an empty optional must not be dereferenced.
      return o ? &*o : nullptr;
    };
    // emplace replaces a record already there, so every read starts from the default values.
    ops.make = [](void* s) -> void* { return &static_cast<Slot*>(s)->emplace(); };
    ops.clear = [](void* s) { static_cast<Slot*>(s)->reset(); };
    return ser::MakeRecordType("LeaveRequest", "urn:DemoService", std::move(members), ops);
  }();
  return type;
}

TEST(DotNetVectors, SessionMessagesDecodeWithHeadersAndSessionStrings) {
  // One session for all three messages: the first brings the string table, and the later ones
  // could not be decoded without it.
  binxml::ReaderSession session;
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    auto payload = test::wire::FileBytes(test::VectorsDir() + "/dotnet/session-message-" +
                                         std::to_string(i) + ".bin");
    soap::IncomingMessage m;
    ASSERT_FALSE(soap::IncomingMessage::Decode(session, std::move(payload), {}, m));
    EXPECT_EQ(m.Headers().action, "urn:DemoService/create");
    EXPECT_EQ(m.Headers().to, "net.tcp://localhost:8000/Demo");
    EXPECT_FALSE(m.Headers().messageId.has_value());
    EXPECT_FALSE(m.IsFault());
    binxml::Reader reader;
    ASSERT_FALSE(m.OpenBody(reader));
    // Starts empty, so has_value() below proves that the reader made the record through the
    // operations of its description.
    std::optional<LeaveRequest> request;
    ser::ValueReader(reader).ReadValue(LeaveRequestType(), &request, "LeaveRequest");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->employeeId, "E" + std::to_string(i));
    EXPECT_EQ(request->reasonText, "Personal");
    EXPECT_EQ(request->totalDays, i);
  }
  EXPECT_EQ(session.Count(), 6u);  // all from the first table; the others refer to them
}

TEST(DotNetVectors, EchoRepliesCarryRelatesToAndAnAnonymousTo) {
  const auto replies = Messages("dotnet/echo-session.s2c.bin");
  const auto requests = Messages("dotnet/echo-session.c2s.bin");
  ASSERT_EQ(replies.size(), 2u);
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(replies[i].Headers().action, "urn:DemoService/IDemoService/EchoResponse");
    EXPECT_EQ(requests[i].Headers().action, "urn:DemoService/IDemoService/Echo");
    ASSERT_TRUE(requests[i].Headers().messageId.has_value());
    // Pairs each reply with its request by position, which holds because the two calls were
    // answered in the order in which they were sent.
    EXPECT_EQ(replies[i].Headers().relatesTo, requests[i].Headers().messageId);
    EXPECT_EQ(replies[i].Headers().to, soap::kAnonymousAddress);
    EXPECT_TRUE(requests[i].Headers().replyToAnonymous);
    binxml::Reader reader;
    ASSERT_FALSE(replies[i].OpenBody(reader));
    // New for each reply, so a value left from the one before cannot pass for this one's: the
    // texts are "hello0" and "hello1".
    OptionalString result;
    const ser::Parameter params[] = {
        {"EchoResult", &ser::PrimitiveType(ser::Kind::String), &result}};
    ser::ValueReader(reader).ReadParameters("urn:DemoService", params, "EchoResponse");
    EXPECT_EQ(result, "hello" + std::to_string(i));
  }
}

}  // namespace
}  // namespace tessel::service::wire
