/*
 * Writes operation calls as request bodies and turns replies, faults and pushed callbacks back
 * into C++ values, exceptions and calls. ReadReplyBody reads a normal reply; ThrowFault picks the
 * typed exception among the faults the operation declares; DispatchCallback finds the operation by
 * its action and calls the matching method of the target. Replies and callbacks both go through
 * OpenOperationElement and then ReadParameters, which reads on from the element the first one
 * reached. Unreadable content becomes a CommunicationException, or UnreadableCallback for a push,
 * while an unreadable fault detail only costs the typed detail.
 */
#include "client/service/wire/OperationCodec.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/contracts/Faults.hpp"
#include "transport/Error.hpp"

namespace tessel::service::wire {
namespace {

namespace ws = api::APIServiceReference;
namespace io = api::APIServiceIOReference;
using contracts::FaultId;
using contracts::OperationInfo;
using contracts::ServiceKind;

// The argument what opens the sentence: for an operation Foo, "The reply to" gives "The reply to
// Foo could not be read: " and then the reason.
[[noreturn]] void Unreadable(std::string_view what, const OperationInfo& op,
                             const std::string& why) {
  throw api::CommunicationException(std::string(what) + " " + std::string(op.name) +
                                    " could not be read: " + why);
}

// The operation's name with a suffix ("Response", "Result"), built without allocating for the
// names the contracts have.
class SuffixedName {
 public:
  // Inline, so that the suffix, a literal, is copied by a few stores.
  [[gnu::always_inline]] SuffixedName(std::string_view name, std::string_view suffix) {
    // The buffer keeps no terminator, so all 96 bytes count: a name of 88 characters plus
    // "Response" just fits, and one of 89 goes to long_.
    if (name.size() + suffix.size() <= sizeof buffer_) {
      std::memcpy(buffer_, name.data(), name.size());
      std::memcpy(buffer_ + name.size(), suffix.data(), suffix.size());
      view_ = std::string_view(buffer_, name.size() + suffix.size());
    } else {
      long_ = std::string(name) + std::string(suffix);
      view_ = long_;
    }
  }
  // view_ points into this object's own buffer_ or long_, so a copied view would still refer to
  // the original's storage.
  SuffixedName(const SuffixedName&) = delete;
  SuffixedName& operator=(const SuffixedName&) = delete;
  operator std::string_view() const noexcept { return view_; }
  std::string String() const { return std::string(view_); }

 private:
  char buffer_[96];
  std::string long_;
  std::string_view view_;
};

// Positions `reader` on the operation's body element (`element`), or throws.
void OpenOperationElement(std::string_view what, const OperationInfo& op,
                          const soap::IncomingMessage& message, std::string_view element,
                          binxml::Reader& reader) {
  if (const auto ec = message.OpenBody(reader))
    Unreadable(what, op, ec.message());
  if (reader.Type() != binxml::NodeType::Element) {
    Unreadable(what, op, "the body is empty, expected " + std::string(element));
  }
  // Name and namespace must both match, so that the reply to another operation is not read as this
  // one's.
  if (reader.LocalName() != element || reader.NamespaceUri() != api::kServiceNamespace) {
    Unreadable(what, op,
               "the body holds {" + std::string(reader.NamespaceUri()) + "}" +
                   std::string(reader.LocalName()) + ", expected " + std::string(element));
  }
}

// These are the kinds whose C++ value cannot show that its element was missing. A kind added later
// falls to false, and ReadParameters would then let a missing element of it pass.
bool HasNoAbsentValue(const ser::TypeDesc& type) {
  switch (type.kind) {
    case ser::Kind::Bool:
    case ser::Kind::UInt8:
    case ser::Kind::Int32:
    case ser::Kind::Double:
    case ser::Kind::Enum:
      return true;
    default:
      return false;
  }
}

// Reads the parameters under the operation element. A number, bool or enumeration has no
// absent value: a reply or callback that leaves one out would read as a default
// (SWITCHSCALE_SUCCESS, false, 0) that the server never sent, so it does not read. Records,
// lists, maps and strings may be left out; they stay absent.
void ReadParameters(std::string_view what, const OperationInfo& op, binxml::Reader& reader,
                    std::span<const ser::Parameter> params, std::string_view element,
                    ser::RecordShapes* shapes = nullptr) {
  // One bit per parameter, in the order of params: bit 0 tells whether the first one was present.
  std::uint64_t read = 0;
  try {
    // The records of one message are made together (one allocation for a weight push); each
    // lives as long as its own holders.
    ser::RecordArena arena;
    ser::ValueReader values(reader, {}, &arena, shapes);
    read = values.ReadParameters(api::kServiceNamespace, params, element);
  } catch (const transport::WireError& e) {
    Unreadable(what, op, e.what());
  }
  // The operation element is all the body holds, and the envelope ends with it: a message with
  // more (a second body element, anything after the envelope) is not one the server sends. The
  // usual end, the two EndElement records and nothing after them, is taken in one step each.
  int ends = 0;
  // Counts the end elements of the body and the envelope. Fewer than two here is no error yet: the
  // loop below takes the remaining ones and skips comments between them.
  while (ends < 2 && reader.TakeEndElement())
    ++ends;
  for (;;) {
    if (const auto ec = reader.Read())
      Unreadable(what, op, ec.message());
    const auto type = reader.Type();
    if (type == binxml::NodeType::Comment)
      continue;
    if (type == binxml::NodeType::EndOfDocument && ends == 2)
      break;
    // With ends at 1, an EndElement makes it 2 and the loop goes on to look for the end of the
    // document. With ends already at 2, another one makes it 3 and throws, as does an end of the
    // document that comes too early.
    if (type != binxml::NodeType::EndElement || ++ends > 2)
      Unreadable(
          what, op,
          "the body or the envelope holds more than the " + std::string(element) + " element");
  }
  // The bound of 64 keeps the shift within the width of read. If a lone Int32 result is missing,
  // read is 0, bit 0 is clear and the message is refused; a lone string result missing in the same
  // way passes as absent.
  for (std::size_t j = 0; j < params.size() && j < 64; ++j) {
    if ((read & (std::uint64_t{1} << j)) == 0 && HasNoAbsentValue(*params[j].type))
      Unreadable(what, op, "it has no element " + std::string(params[j].name));
  }
}

// --- faults --------------------------------------------------------------------------------

template <class R>
std::shared_ptr<const R> ReadRecordDetail(const soap::IncomingMessage& m) {
  // Null stands for each failure here, whether the detail cannot be opened or does not parse.
  // ThrowTyped answers null with the untyped fault, so a bad detail never hides the fault itself
  // behind a reading error.
  binxml::Reader reader;
  if (m.OpenFaultDetail(reader))
    return nullptr;
  std::shared_ptr<R> detail;
  try {
    ser::ValueReader values(reader);
    values.ReadValue(Describe<std::shared_ptr<R>>(), &detail, R::ContractName);
  } catch (const transport::WireError&) {
    return nullptr;
  }
  return detail;
}

// The platform writes its argument errors in their serialized-exception form: the exception's
// fields as elements in no namespace, each typed with i:type. The message text and the
// parameter name are what a caller needs; the other fields are passed over.
template <class A>
std::shared_ptr<const A> ReadArgumentDetail(const soap::IncomingMessage& m) {
  binxml::Reader reader;
  if (m.OpenFaultDetail(reader))
    return nullptr;
  api::OptionalString className, message, paramName, actualValue;
  const auto& text = ser::PrimitiveType(ser::Kind::String);
  // The fields are read into local variables, and the exception object is built only once the
  // whole read has succeeded, so a half-read detail is never handed out.
  const ser::Parameter fields[] = {{"ClassName", &text, &className},
                                   {"Message", &text, &message},
                                   {"ParamName", &text, &paramName},
                                   {"ActualValue", &text, &actualValue}};
  try {
    ser::ValueReader values(reader);
    values.ReadParameters({}, fields, A::ContractName);
  } catch (const transport::WireError&) {
    return nullptr;
  }
  auto detail = std::make_shared<A>();
  detail->SetClassName(std::move(className));
  detail->SetMessage(std::move(message));
  detail->SetParamName(std::move(paramName));
  // Only the out-of-range exception takes the actual value; for the other argument errors it is
  // read and dropped.
  if constexpr (std::is_same_v<A, api::ArgumentOutOfRangeException>)
    detail->SetActualValue(std::move(actualValue));
  return detail;
}

// Carries the reason, code and action but no detail. Undeclared faults end here, and so do
// declared ones whose detail came back null.
[[noreturn]] void ThrowUntyped(const soap::IncomingMessage& m) {
  const auto& f = m.Fault();
  throw api::FaultException<>(f.reason, f.code, std::string(m.Headers().action));
}

template <class T>
[[noreturn]] void ThrowTyped(const std::shared_ptr<const T>& detail,
                             const soap::IncomingMessage& m) {
  if (detail == nullptr)
    ThrowUntyped(m);  // a declared fault whose detail does not read: as the platform does
  const auto& f = m.Fault();
  throw api::FaultException<T>(detail, f.reason, f.code, std::string(m.Headers().action));
}

// The record of a fault that both services declare, in the copy of the operation's service.
template <class Weighing, class IO>
[[noreturn]] void ThrowShared(ServiceKind service, const soap::IncomingMessage& m) {
  // The two proxy namespaces have separate record types of the same name, and FaultException is a
  // different type for each, so a caller's catch clause matches only the copy thrown for its own
  // service.
  if (service == ServiceKind::Weighing)
    ThrowTyped(ReadRecordDetail<Weighing>(m), m);
  ThrowTyped(ReadRecordDetail<IO>(m), m);
}

// The cases need no break because each call is [[noreturn]]. Faults with a record in both services
// go through ThrowShared, those with a single record type straight to ThrowTyped, and the three
// argument errors use ReadArgumentDetail. A new FaultId needs a case here, or it ends as an
// untyped fault.
[[noreturn]] void ThrowDeclared(ServiceKind service, FaultId id, const soap::IncomingMessage& m) {
  switch (id) {
    case FaultId::ConnectIsIllegal:
      ThrowShared<ws::ConnectIsIllegalExceptionFault, io::ConnectIsIllegalExceptionFault>(service,
                                                                                          m);
    case FaultId::APIServiceIsUnavailable:
      ThrowShared<ws::APIServiceIsUnavailableExceptionFault,
                  io::APIServiceIsUnavailableExceptionFault>(service, m);
    case FaultId::SDServerNotConnected:
      ThrowShared<ws::SDServerNotConnectedExceptionFault, io::SDServerNotConnectedExceptionFault>(
          service, m);
    case FaultId::SDServerPerformFailed:
      ThrowShared<ws::SDServerPerformFailedExceptionFault, io::SDServerPerformFailedExceptionFault>(
          service, m);
    case FaultId::ScaleNotExist:
      ThrowTyped(ReadRecordDetail<ws::ScaleNotExistExceptionFault>(m), m);
    case FaultId::UnitIsNotSupport:
      ThrowTyped(ReadRecordDetail<ws::UnitIsNotSupportExceptionFault>(m), m);
    case FaultId::DiscreteIODeviceNotExist:
      ThrowTyped(ReadRecordDetail<io::DiscreteIODeviceNotExistExceptionFault>(m), m);
    case FaultId::DiscreteIOPortOutOfRange:
      ThrowTyped(ReadRecordDetail<io::DiscreteIOPortOutOfRangeExceptionFault>(m), m);
    case FaultId::AnalogOutputBoardNotAvailable:
      ThrowTyped(ReadRecordDetail<io::AnalogOutputBoardNotAvailableExceptionFault>(m), m);
    case FaultId::AnalogOutputBoardNotInAppMode:
      ThrowTyped(ReadRecordDetail<io::AnalogOutputBoardNotInAppModeExceptionFault>(m), m);
    case FaultId::ArgumentNull:
      ThrowTyped(ReadArgumentDetail<api::ArgumentNullException>(m), m);
    case FaultId::ArgumentOutOfRange:
      ThrowTyped(ReadArgumentDetail<api::ArgumentOutOfRangeException>(m), m);
    case FaultId::Argument:
      ThrowTyped(ReadArgumentDetail<api::ArgumentException>(m), m);
  }
  ThrowUntyped(m);
}

// --- callbacks -----------------------------------------------------------------------------

// The reader of a callback's body, and the forms of the records its connection sent before.
struct CallbackBody {
  binxml::Reader& reader;
  ser::RecordShapes* shapes;
};

// Reads one value for each type in P and then passes them to call as lvalues. P must list the
// parameters in the order of the contract table, because types and names are paired by position
// alone.
template <class... P, class Call>
void ReadAndCall(const OperationInfo& op, const CallbackBody& body, Call&& call) {
  // Has to come first: the pairing below indexes op.parameters once for each type in P and would
  // run past the end of a shorter list.
  detail::CheckArity(op, sizeof...(P));
  std::tuple<P...> values{};
  try {
    std::apply(
        [&](P&... value) {
          std::size_t i = 0;
          // Braced initialisers are evaluated from left to right, so i++ is well ordered here. For
          // DoScaleZeroed, the OptionalString gets parameter 0 and the int32_t parameter 1.
          const std::array<ser::Parameter, sizeof...(P)> params{
              ser::Parameter{op.parameters[i++], &DescribeParameter<P>(), &value}...};
          (void)i;
          ReadParameters("The callback", op, body.reader, params, op.name, body.shapes);
        },
        values);
  } catch (const api::CommunicationException& e) {
    throw UnreadableCallback(e.what());
  }
  // Runs only after the whole message has been read and checked, and outside the try: a
  // CommunicationException thrown by the target's own method must not be taken for an unreadable
  // message.
  std::apply(call, values);
}

// The action strings are built once, on first use, in the order of the table, so an index found in
// actions is also the index in ops.
const OperationInfo* FindCallbackByAction(std::string_view action) {
  static const std::vector<std::string> actions = [] {
    std::vector<std::string> all;
    for (const auto& op : contracts::CallbackOperations())
      all.push_back(op.RequestAction());
    return all;
  }();
  const auto ops = contracts::CallbackOperations();
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (actions[i] == action)
      return &ops[i];
  return nullptr;
}

}  // namespace

namespace detail {

// A mismatch comes from the calling code or the tables, not from a message, hence logic_error
// rather than CommunicationException.
void CheckArity(const OperationInfo& op, std::size_t count) {
  if (op.parameters.size() != count) {
    throw std::logic_error(std::string(op.name) + " takes " + std::to_string(op.parameters.size()) +
                           " parameters, not " + std::to_string(count));
  }
}

void WriteRequest(binxml::Writer& writer, const OperationInfo& op,
                  std::span<const ser::ConstParameter> params) {
  ser::ValueWriter values(writer);
  values.Bind("s", soap::kEnvelopeNamespace);
  values.Bind("a", soap::kAddressingNamespace);
  // A value that cannot be written surfaces as the same exception type as a reply that cannot be
  // read, so callers do not meet WireError.
  try {
    values.WriteParameters(api::kServiceNamespace, op.name, params);
  } catch (const transport::WireError& e) {
    throw api::CommunicationException("The request " + std::string(op.name) +
                                      " could not be written: " + e.what());
  }
}

// For an operation Foo the body must be a FooResponse element with the value in FooResult. result
// must point to a value of the C++ type that resultType describes, since it is passed on untyped.
void ReadReplyBody(const OperationInfo& op, const soap::IncomingMessage& reply,
                   const ser::TypeDesc* resultType, void* result, ser::RecordShapes* shapes) {
  // reader refers to what scratch holds, so scratch must live until the last read.
  binxml::ScratchReader scratch;
  binxml::Reader& reader = *scratch;
  const SuffixedName element(op.name, "Response");
  OpenOperationElement("The reply to", op, reply, element, reader);
  // A named local, because params keeps only a view of the text; a temporary would be gone before
  // the read.
  const SuffixedName resultName(op.name, "Result");
  const ser::Parameter params[] = {{resultName, resultType, result}};
  // A null resultType means that the operation has no result. No parameter is expected then, but
  // the response element and the end of the message are still checked.
  const auto read = resultType != nullptr ? std::span(params) : std::span<const ser::Parameter>();
  ReadParameters("The reply to", op, reader, read, element, shapes);
}

// Each path ends in a throw. Only faults listed in op.faults are considered, and both name and
// namespace of the detail must match; a detail known from some other operation therefore arrives
// untyped.
void ThrowFault(const OperationInfo& op, const soap::IncomingMessage& reply) {
  const auto& f = reply.Fault();
  if (f.hasDetail) {
    for (const FaultId id : op.faults) {
      const auto& info = contracts::Fault(id);
      if (info.name == f.detailName && info.detailNamespace == f.detailNamespace)
        ThrowDeclared(op.service, id, reply);
    }
  }
  ThrowUntyped(reply);
}

}  // namespace detail

// Returns false without calling the target when the action is not in the table or the operation
// has no branch below. Exceptions from the target's method pass through unchanged.
bool DispatchCallback(const soap::IncomingMessage& message, ws::IAPIServiceCallback& target,
                      ser::RecordShapes* shapes) {
  const OperationInfo* found = FindCallbackByAction(message.Headers().action);
  if (found == nullptr)
    return false;
  const OperationInfo& op = *found;
  binxml::ScratchReader scratch;
  binxml::Reader& reader = *scratch;
  try {
    OpenOperationElement("The callback", op, message, op.name, reader);
  } catch (const api::CommunicationException& e) {
    throw UnreadableCallback(e.what());
  }
  const CallbackBody body{reader, shapes};
  using api::OptionalString;
  using std::int32_t;
  using std::shared_ptr;
  auto& t = target;
  const std::string_view n = op.name;
  // Each branch restates the parameter types of its method. CheckArity compares only their number
  // with the table, so a change of type or order there must be carried over here by hand.
  if (n == "DoServerStopping") {
    ReadAndCall<OptionalString>(op, body, [&](auto&... v) { t.DoServerStopping(v...); });
  } else if (n == "DoOperatorCancelShutDown") {
    ReadAndCall<OptionalString, bool>(op, body,
                                      [&](auto&... v) { t.DoOperatorCancelShutDown(v...); });
  } else if (n == "DoWeighingDataReceived") {
    // Lists, maps and records may be left out of a message, so the target can receive a null
    // pointer here and in the other branches that pass a shared_ptr.
    ReadAndCall<shared_ptr<ws::WeightDataMap>>(op, body,
                                               [&](auto&... v) { t.DoWeighingDataReceived(v...); });
  } else if (n == "DoCurrentScaleSwitched") {
    ReadAndCall<OptionalString, int32_t, int32_t>(
        op, body, [&](auto&... v) { t.DoCurrentScaleSwitched(v...); });
  } else if (n == "DoScaleWeighingModeChanged") {
    ReadAndCall<OptionalString, int32_t, ws::enumScaleWeighingMode, shared_ptr<ws::Weight>>(
        op, body, [&](auto&... v) { t.DoScaleWeighingModeChanged(v...); });
  } else if (n == "DoScaleZeroed") {
    ReadAndCall<OptionalString, int32_t>(op, body, [&](auto&... v) { t.DoScaleZeroed(v...); });
  } else if (n == "DoScaleUnitChanged") {
    ReadAndCall<OptionalString, int32_t, ws::enumWeightUnit>(
        op, body, [&](auto&... v) { t.DoScaleUnitChanged(v...); });
  } else if (n == "DoScaleSecondaryUnitChanged") {
    // The types are the same as for DoScaleUnitChanged, so the compiler would not notice if the
    // two calls were swapped.
    ReadAndCall<OptionalString, int32_t, ws::enumWeightUnit>(
        op, body, [&](auto&... v) { t.DoScaleSecondaryUnitChanged(v...); });
  } else if (n == "DoSetupUIStatusChanged") {
    ReadAndCall<OptionalString, bool>(op, body,
                                      [&](auto&... v) { t.DoSetupUIStatusChanged(v...); });
  } else if (n == "DoWeightWindowChanged") {
    ReadAndCall<OptionalString, shared_ptr<ws::WeightWindow>>(
        op, body, [&](auto&... v) { t.DoWeightWindowChanged(v...); });
  } else if (n == "DoNewIOStatusReached") {
    ReadAndCall<OptionalString, shared_ptr<ws::IOStatusMap>>(
        op, body, [&](auto&... v) { t.DoNewIOStatusReached(v...); });
  } else if (n == "DoAnalogOutputSettingChanged") {
    ReadAndCall<shared_ptr<ws::AnalogOutputSetting>>(
        op, body, [&](auto&... v) { t.DoAnalogOutputSettingChanged(v...); });
  } else if (n == "DoPLCSettingChanged") {
    ReadAndCall<shared_ptr<ws::PLCSetting>>(op, body,
                                            [&](auto&... v) { t.DoPLCSettingChanged(v...); });
  } else {
    return false;  // a callback of the table that this version cannot call
  }
  return true;
}

}  // namespace tessel::service::wire
