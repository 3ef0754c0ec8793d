// The data-contract reader and writer over every registered record type, and the rules of the
// wire form: nil, enumerations by name, lists, maps and their entry names, doubles, byte
// arrays, extension data, member order, and the errors of input that does not read.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "WireTestSupport.hpp"
#include "client/service/wire/DataContracts.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"
#include "tessel/contracts/WeighingRecords.hpp"
#include "transport/serialization/DataContractSerializer.hpp"
#include "transport/serialization/Error.hpp"

namespace tessel::service::wire {
namespace {

namespace binxml = tessel::transport::binxml;
namespace ws = api::APIServiceReference;
namespace io = api::APIServiceIOReference;
using ser::DataErrc;
using test::wire::BinaryXml;
using test::wire::DocumentXml;
using test::wire::XmlDifferences;
using transport::WireError;

constexpr std::string_view kTestNamespace = "urn:test";
constexpr std::string_view kModel = api::kModelNamespace;

// Writes the value at slot as the root element Value in urn:test and returns the finished bytes.
// The slot is untyped, so it must point to an object of the C++ type that type describes; nothing
// here can check it. A failure reported by Finish becomes an exception, as do the writer's own
// refusals, so callers see one kind of error.
std::vector<std::byte> Encode(const ser::TypeDesc& type, const void* slot) {
  binxml::Writer w;
  ser::ValueWriter values(w);
  values.WriteValue(kTestNamespace, "Value", type, slot);
  std::vector<std::byte> out;
  transport::ThrowIfError(w.Finish(out));
  return out;
}

void Decode(const ser::TypeDesc& type, void* slot, std::span<const std::byte> document,
            const ser::ReadLimits& limits = {}) {
  // Reset only attaches the document; the one Read then moves the reader onto the root element,
  // where ReadValue expects it. The root's namespace is not passed on, which is why tests below
  // can also use a Value root in the model namespace.
  binxml::Reader r;
  r.Reset(document);
  transport::ThrowIfError(r.Read());
  ser::ValueReader(r, limits).ReadValue(type, slot, "Value");
}

template <class T>
T DecodeAs(std::string_view xml, const ser::ReadLimits& limits = {}) {
  // Value-initialized, so numbers start at zero and pointers at null before the reader touches
  // them. A WireError is left to escape here and fails the test; DecodeError is the counterpart
  // for input that is expected to fail.
  T value{};
  Decode(Describe<T>(), &value, BinaryXml(xml), limits);
  return value;
}

// The error code of decoding `xml` as T (none when it reads), and its message in `what`.
template <class T>
std::error_code DecodeError(std::string_view xml, const ser::ReadLimits& limits = {},
                            const ser::TypeDesc& type = Describe<T>(),
                            std::string* what = nullptr) {
  // Only WireError is turned into a code; another exception type passes through and fails the
  // test. Building the bytes with BinaryXml is also inside the try, so a WireError raised there is
  // reported as if decoding had failed.
  try {
    T value{};
    Decode(type, &value, BinaryXml(xml), limits);
  } catch (const WireError& e) {
    if (what != nullptr)
      *what = e.what();
    return e.code();
  }
  // An empty code is false in a condition and equal to no real error, so a document that
  // unexpectedly reads shows up as a mismatch.
  return {};
}

// The error code of decoding `xml` as T when its names are session strings, as a connection
// sends them: dictionary records, which the value reader takes in one step where it can.
template <class T>
std::error_code SessionDecode(std::string_view xml, T& value, const ser::ReadLimits& limits = {},
                              const ser::TypeDesc& type = Describe<T>(),
                              std::string* what = nullptr) {
  // Broken test XML throws invalid_argument rather than WireError, so a typing mistake in a test
  // cannot pass for the decoding error it expects.
  std::string error;
  const auto root = test::ParseXml(xml, &error);
  if (!root)
    throw std::invalid_argument("test XML does not parse: " + error);
  // The writer puts its names into the session out, and the payload carries what the other side
  // needs to know of them. The reading session in must apply the payload first: that step yields
  // the document span which the reader then resolves against the same session. Payload and session
  // both stay alive until the read is done.
  binxml::WriterSession out;
  binxml::Writer w(&out, true);
  std::vector<std::pair<std::string, std::string>> scope;
  int counter = 0;
  test::wire::detail::WriteNode(w, *root, scope, counter);
  std::vector<std::byte> payload;
  transport::ThrowIfError(w.Finish(payload));
  binxml::ReaderSession in;
  std::span<const std::byte> document;
  transport::ThrowIfError(in.Apply(payload, document));
  // The try begins only after the payload is built and applied, so the returned code comes from
  // reading the document and not from preparing it. The caller's value is read into directly and
  // is not cleared first.
  try {
    binxml::Reader r;
    r.Reset(document, &in);
    transport::ThrowIfError(r.Read());
    ser::ValueReader(r, limits).ReadValue(type, &value, "Value");
  } catch (const WireError& e) {
    if (what != nullptr)
      *what = e.what();
    return e.code();
  }
  return {};
}

// Sets every member of a value, so that a round trip has something to lose: numbers, odd
// doubles, strings with markup and characters outside the BMP, absent values, nested records,
// lists and maps of two.
void Fill(const ser::TypeDesc& t, void* slot, int seed) {
  // Picked by seed modulo nine: seed 0 gives 12.345, seed 5 NaN, seed 7 negative zero. NaN differs
  // from itself under ==, and negative zero equals zero, so round trips are compared with
  // ser::Equal instead.
  static const double doubles[] = {12.345,
                                   -0.005,
                                   1.5,
                                   std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::quiet_NaN(),
                                   1e300,
                                   -0.0,
                                   5e-324};
  // Each case casts the slot to the C++ type its kind stands for, so a new kind needs a case here;
  // without one its slot would stay as it was and the round trip would test nothing of it.
  switch (t.kind) {
    case ser::Kind::Bool:
      *static_cast<bool*>(slot) = seed % 2 == 0;
      return;
    // The cast wraps at 256: seed 0 gives 200, seed 1 gives 237 and seed 2 gives 274, stored as
    // 18.
    case ser::Kind::UInt8:
      *static_cast<std::uint8_t*>(slot) = static_cast<std::uint8_t>(seed * 37 + 200);
      return;
    // Seed 0 gives -7 and seed 1 gives 99996, so both signs occur. Seeds must stay small, since
    // from 21475 on the product no longer fits an int.
    case ser::Kind::Int32:
      *static_cast<std::int32_t*>(slot) = seed * 100003 - 7;
      return;
    case ser::Kind::Double:
      *static_cast<double*>(slot) = doubles[static_cast<std::size_t>(seed) % std::size(doubles)];
      return;
    // The remainder by four chooses the form: 3 is an absent string, 2 an empty one, 0 and 1 text
    // with markup. Absent and empty are different values on the wire and must not turn into each
    // other.
    case ser::Kind::String:
      if (seed % 4 == 3)
        static_cast<api::OptionalString*>(slot)->reset();
      else
        *static_cast<api::OptionalString*>(slot) =
            seed % 4 == 2 ? std::string()
                          : "<a&b> \xC3\xA4 \xF0\x9D\x84\x9E " + std::to_string(seed);
      return;
    // Lengths run from 1 to 7, counting down from 255: seed 2 gives 255, 254, 253. The array is
    // not left empty or null.
    case ser::Kind::Bytes: {
      auto bytes = std::make_shared<std::vector<std::uint8_t>>();
      for (int i = 0; i < seed % 7 + 1; ++i)
        bytes->push_back(static_cast<std::uint8_t>(255 - i));
      *static_cast<io::ByteArray*>(slot) = bytes;
      return;
    }
    // The value is taken from the type's own member list, since the writer refuses a number that
    // has no name. An enumeration without members would make the modulo divide by zero.
    case ser::Kind::Enum:
      t.enumOps.set(slot,
                    t.enumMembers[static_cast<std::size_t>(seed) % t.enumMembers.size()].value);
      return;
    case ser::Kind::Record: {
      if (seed % 5 == 4)
        return;  // absent
      // make creates the record in the slot and returns its address, from which each member's own
      // slot is found. Member i gets seed + i, so neighbours of one type usually differ and a swap
      // between them shows. With seed 0, a record at index 4 gets seed 4 and stays absent.
      void* r = t.record.make(slot);
      for (std::size_t i = 0; i < t.members.size(); ++i)
        Fill(*t.members[i].type, t.members[i].slot(r), seed + static_cast<int>(i));
      return;
    }
    case ser::Kind::List: {
      // append returns the slot of the new item, which is filled before the next append, so no
      // item address is held while the list grows.
      void* l = t.list.make(slot);
      for (int i = 0; i < 2; ++i)
        Fill(*t.item, t.list.append(l), seed + i);
      return;
    }
    case ser::Kind::Map: {
      void* m = t.map.make(slot);
      for (int k = 0; k < 2; ++k) {
        // The filler is a plain function with a context pointer, so its lambda cannot capture; the
        // type, key seed and value seed travel in this struct. It lives on the stack for one pass
        // of the loop, so add must call the filler before it returns.
        struct Context {
          const ser::TypeDesc* t;
          int key, value;
        } c{&t, k, seed + k};
        // The key is seeded with k alone, not with seed, so the two keys are made from 0 and 1
        // whatever the outer seed: 200 and 237 for a byte key. Equal keys would make the second
        // entry a duplicate.
        const ser::EntryFiller filler{&c, [](void* context, void* key, void* value) {
                                        auto& x = *static_cast<Context*>(context);
                                        Fill(*x.t->key, key, x.key);
                                        Fill(*x.t->value, value, x.value);
                                      }};
        EXPECT_TRUE(t.map.add(m, filler));
      }
      return;
    }
  }
}

// The parameter supplies the type description, a label, and newSlot, which makes an empty slot of
// the matching C++ type. Each TEST_P below runs once for every registered type.
class EveryType : public ::testing::TestWithParam<RegisteredType> {};

}  // namespace

// GoogleTest finds PrintTo through the namespace of its argument, so this function stands between
// the two unnamed namespaces and not inside one.
void PrintTo(const RegisteredType& t, std::ostream* os) {
  *os << t.label;
}

namespace {

std::string TypeName(const ::testing::TestParamInfo<RegisteredType>& info) {
  std::string s(info.param.label);
  // GoogleTest accepts only letters, digits and underscores in these names, and they must be
  // unique: two labels that differ only in punctuation would collide. The cast is needed because
  // isalnum is undefined for negative char values.
  for (auto& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)))
      c = '_';
  return s;
}

// A new object of each type round-trips, except where a member's zero value names no member of
// its enumeration: that one cannot be written, and says so.
TEST_P(EveryType, DefaultConstructedRoundTrips) {
  const auto& t = *GetParam().type;
  // A fresh slot holds no object yet, so make puts a default one in. Whatever is not a record is
  // treated as a map; registering another kind of type would need a branch of its own here.
  auto slot = GetParam().newSlot();
  if (t.kind == ser::Kind::Record)
    t.record.make(slot.get());
  else
    t.map.make(slot.get());
  // The list is held to in both directions: a type not named here must write, and a type named
  // here must be refused with UnnamedEnumValue. Giving an enumeration a zero member, or taking one
  // away, means changing this line.
  const bool unwritable = t.name == "ScaleSetting" || t.name == "PLCSetting";
  std::vector<std::byte> bytes;
  try {
    bytes = Encode(t, slot.get());
  } catch (const WireError& e) {
    EXPECT_TRUE(unwritable) << e.what();
    EXPECT_EQ(e.code(), DataErrc::UnnamedEnumValue);
    return;
  }
  EXPECT_FALSE(unwritable);
  auto back = GetParam().newSlot();
  Decode(t, back.get(), bytes);
  EXPECT_TRUE(ser::Equal(t, slot.get(), back.get())) << DocumentXml(bytes);
}

TEST_P(EveryType, FilledRoundTripsAndCutInputFailsCleanly) {
  const auto& t = *GetParam().type;
  for (int seed = 0; seed < 3; ++seed) {
    auto slot = GetParam().newSlot();
    Fill(t, slot.get(), seed * 5);  // seeds that never leave the outermost record absent
    const auto bytes = Encode(t, slot.get());
    auto back = GetParam().newSlot();
    Decode(t, back.get(), bytes);
    ASSERT_TRUE(ser::Equal(t, slot.get(), back.get())) << DocumentXml(bytes);
    // The same document cut short: an error, never a crash or a value.
    for (std::size_t cut = bytes.size() / 2; cut > 0; cut = cut * 2 / 3) {
      // The cuts shrink by a third each time: a document of 90 bytes is tried at 45, 30, 20, 13,
      // 8, 5, 3, 2 and 1 bytes, and 1 * 2 / 3 is zero, which ends the loop. Each cut reads into a
      // new slot, so nothing of an earlier attempt is left in it.
      auto partial = GetParam().newSlot();
      EXPECT_THROW(Decode(t, partial.get(), std::span(bytes).first(cut)), WireError) << cut;
    }
  }
}

TEST_P(EveryType, RandomAndMutatedBytesDoNotCrash) {
  const auto& t = *GetParam().type;
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(42);
  auto sample = GetParam().newSlot();
  Fill(t, sample.get(), 0);
  const auto valid = Encode(t, sample.get());
  for (int i = 0; i < 300; ++i) {
    std::vector<std::byte> bytes;
    // Even rounds read up to 299 random bytes, possibly none. Odd rounds replace up to three bytes
    // of a valid document, which gets past the first checks more often than noise does. Reading
    // successfully is accepted as well; only an exception other than WireError, or a crash, fails.
    if (i % 2 == 0) {
      bytes.resize(rng() % 300);
      for (auto& b : bytes)
        b = static_cast<std::byte>(rng());
    } else {
      bytes = valid;
      for (int k = 0; k < 3; ++k)
        bytes[rng() % bytes.size()] = static_cast<std::byte>(rng());
    }
    auto slot = GetParam().newSlot();
    try {
      Decode(t, slot.get(), bytes);
    } catch (const WireError&) {
    }
  }
}

// Begin and end come from two separate calls, so RegisteredTypes must hand out the same lasting
// sequence each time. A type added to it gets all three tests without a change here.
INSTANTIATE_TEST_SUITE_P(Registered, EveryType,
                         ::testing::ValuesIn(RegisteredTypes().begin(), RegisteredTypes().end()),
                         TypeName);

// The entry names of every map of the contracts, as the platform names them.
TEST(DataContractNames, MapEntriesCarryThePlatformsNamespaceDigest) {
  // A name is KeyValueOf, the key's name, the value's name and the digest. A map as value
  // contributes ArrayOf and its whole entry name, so in the fifth case the fourth case's name
  // appears complete, its own digest included, before the outer digest.
  struct Case {
    const ser::TypeDesc& type;
    std::string_view entry;
  } cases[] = {
      {Describe<std::shared_ptr<ws::WeightDataMap>>(), "KeyValueOfintScaleWeightData059lSk73"},
      {Describe<io::IOBoardIOStatus::InputStatusMap>(),
       "KeyValueOfunsignedByteInputStatus059lSk73"},
      {Describe<io::IOBoardIOStatus::OutputStatusMap>(),
       "KeyValueOfunsignedByteenumElectricalLevelKjSMykQa"},
      {Describe<std::shared_ptr<io::SlotStatusMap>>(),
       "KeyValueOfunsignedByteIOBoardIOStatus059lSk73"},
      {Describe<std::shared_ptr<ws::IOStatusMap>>(),
       "KeyValueOfenumIOBoardTypeArrayOfKeyValueOfunsignedByteIOBoardIOStatus059lSk730PbDe_Ptu"},
      {Describe<io::IOSetting::DeviceMap>(),
       "KeyValueOfenumIOBoardTypeArrayOfunsignedByte0PbDe_Ptu"},
  };
  // The map type itself belongs to the arrays namespace even when its key or value comes from a
  // contract namespace.
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.entryName, c.entry);
    EXPECT_EQ(c.type.ns, ser::kArraysNamespace);
  }
  // Both arguments built-in: no digest.
  ser::MapOps none;
  // Only the name is looked at, so the operations can stay empty; this type could not be used to
  // read or write a map.
  EXPECT_EQ(ser::MakeMapType(ser::PrimitiveType(ser::Kind::Int32),
                             ser::PrimitiveType(ser::Kind::String), none)
                .entryName,
            "KeyValueOfintstring");
  // A list of enumeration values takes the namespace of its item type, while a list of strings
  // falls back to the arrays namespace.
  const auto& units = Describe<ws::ScaleSetting::UnitList>();
  EXPECT_EQ(units.name, "ArrayOfenumWeightUnit");
  EXPECT_EQ(units.ns, api::kEnumerationNamespace);
  EXPECT_EQ(Describe<ws::ScaleSetting::StringList>().ns, ser::kArraysNamespace);
}

TEST(DataContractValues, EnumerationValueWithoutMemberIsRefusedOnWriting) {
  auto weight = std::make_shared<ws::Weight>();
  weight->SetUnit(static_cast<ws::enumWeightUnit>(42));
  // If nothing is thrown, FAIL ends the test. The message must give the number, the enumeration
  // and the path to the member, which starts with the element name that Encode passes.
  try {
    Encode(Describe<std::shared_ptr<ws::Weight>>(), &weight);
    FAIL() << "written";
  } catch (const WireError& e) {
    EXPECT_EQ(e.code(), DataErrc::UnnamedEnumValue);
    EXPECT_NE(std::string(e.what()).find("42 of enumeration enumWeightUnit"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("Value/Unit"), std::string::npos) << e.what();
  }
}

TEST(DataContractValues, TextFormsOfTheValueTypesRead) {
  // Character text as .NET's text form writes it, with whitespace around values.
  const auto w = DecodeAs<std::shared_ptr<ws::Weight>>(
      "<Value xmlns='urn:test' xmlns:m='" + std::string(kModel) +
      "'><m:Digitals> 7 </m:Digitals><m:Status>OVERLOADED</m:Status>"
      "<m:Unit>\n grams\n</m:Unit><m:WeightValue>-1.5E+20</m:WeightValue></Value>");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Digitals(), 7);
  EXPECT_EQ(w->Status(), ws::enumWeightStatus::OVERLOADED);
  EXPECT_EQ(w->Unit(), ws::enumWeightUnit::grams);
  EXPECT_EQ(w->WeightValue(), -1.5e20);

  const std::pair<const char*, double> doubles[] = {
      {"INF", std::numeric_limits<double>::infinity()},
      {"-INF", -std::numeric_limits<double>::infinity()},
      {"0.005", 0.005},
      {"1E+308", 1e308},
      {"  2 ", 2.0}};
  // Values are compared exactly, so the text must parse to the same double as the literal. NaN is
  // checked apart from the table because it equals nothing, itself included.
  for (const auto& [text, value] : doubles)
    EXPECT_EQ(DecodeAs<double>(std::string("<Value xmlns='urn:test'>") + text + "</Value>"), value)
        << text;
  EXPECT_TRUE(std::isnan(DecodeAs<double>("<Value xmlns='urn:test'>NaN</Value>")));
  EXPECT_TRUE(DecodeAs<bool>("<Value xmlns='urn:test'>1</Value>"));
  EXPECT_EQ(DecodeAs<api::OptionalString>("<Value xmlns='urn:test'/>"), "");  // empty, not nil
  // Inside records this C++ type is a list of unsignedByte; as a parameter it is base64.
  io::ByteArray fromBase64;
  // The line break inside the base64 is skipped: AQID gives 1, 2, 3, BP7/ gives 4, 0xFE, 0xFF, and
  // the padded AIA= gives 0, 0x80.
  Decode(DescribeParameter<io::ByteArray>(), &fromBase64,
         BinaryXml("<Value xmlns='urn:test'>AQID\nBP7/AIA=</Value>"));
  ASSERT_NE(fromBase64, nullptr);
  EXPECT_EQ(*fromBase64, (std::vector<std::uint8_t>{1, 2, 3, 4, 0xFE, 0xFF, 0, 0x80}));
}

TEST(DataContractValues, InputThatDoesNotReadGivesItsError) {
  const std::string ns = std::string(kModel);
  // Each decode runs while the table is built, and the loop afterwards only compares. Several
  // inputs sit right at a border: 256 is one past a byte, 12abc starts as a valid number, AQ=D has
  // padding before its last character, and three ints meet a limit of two.
  struct Case {
    std::string name;
    std::error_code expected;
    std::error_code actual;
  } cases[] = {
      {"unknown enumeration name", DataErrc::UnknownEnumName,
       DecodeError<ws::enumWeightUnit>("<Value xmlns='urn:test'>furlongs</Value>")},
      {"nil for a number", DataErrc::NilNotAllowed,
       DecodeError<std::int32_t>("<Value xmlns='urn:test' xmlns:i='http://www.w3.org/2001/"
                                 "XMLSchema-instance' i:nil='true'/>")},
      {"number out of range", DataErrc::InvalidValue,
       DecodeError<std::uint8_t>("<Value xmlns='urn:test'>256</Value>")},
      {"not a number", DataErrc::InvalidValue,
       DecodeError<std::int32_t>("<Value xmlns='urn:test'>12abc</Value>")},
      {"inf is not XML Schema", DataErrc::InvalidValue,
       DecodeError<double>("<Value xmlns='urn:test'>inf</Value>")},
      {"not a boolean", DataErrc::InvalidValue,
       DecodeError<bool>("<Value xmlns='urn:test'>yes</Value>")},
      {"bad base64", DataErrc::InvalidValue,
       DecodeError<io::ByteArray>("<Value xmlns='urn:test'>AQ=D</Value>", {},
                                  DescribeParameter<io::ByteArray>())},
      {"element in a value", DataErrc::UnexpectedElement,
       DecodeError<std::int32_t>("<Value xmlns='urn:test'><x/></Value>")},
      {"text in a record", DataErrc::UnexpectedElement,
       DecodeError<std::shared_ptr<ws::Weight>>("<Value xmlns='urn:test'>3</Value>")},
      {"wrong list item", DataErrc::UnexpectedElement,
       DecodeError<ws::ScaleSetting::IntList>(
           "<Value xmlns='urn:test'><string "
           "xmlns='http://schemas.microsoft.com/2003/10/Serialization/Arrays'>1</string></Value>")},
      {"entry without value", DataErrc::MissingElement,
       DecodeError<std::shared_ptr<ws::WeightDataMap>>(
           "<Value xmlns='urn:test'><KeyValueOfintScaleWeightData059lSk73 "
           "xmlns='http://schemas.microsoft.com/2003/10/Serialization/Arrays'><Key>1</Key>"
           "</KeyValueOfintScaleWeightData059lSk73></Value>")},
      {"duplicate key", DataErrc::DuplicateKey,
       DecodeError<io::IOBoardIOStatus::OutputStatusMap>(
           "<Value xmlns='urn:test' xmlns:a='http://schemas.microsoft.com/2003/10/Serialization/"
           "Arrays'><a:KeyValueOfunsignedByteenumElectricalLevelKjSMykQa><a:Key>1</a:Key>"
           "<a:Value>Low</a:Value></a:KeyValueOfunsignedByteenumElectricalLevelKjSMykQa>"
           "<a:KeyValueOfunsignedByteenumElectricalLevelKjSMykQa><a:Key>1</a:Key>"
           "<a:Value>High</a:Value></a:KeyValueOfunsignedByteenumElectricalLevelKjSMykQa>"
           "</Value>")},
      {"too many items", DataErrc::TooManyItems,
       DecodeError<ws::ScaleSetting::IntList>(
           "<Value xmlns='urn:test' xmlns:a='http://schemas.microsoft.com/2003/10/Serialization/"
           "Arrays'><a:int>1</a:int><a:int>2</a:int><a:int>3</a:int></Value>",
           ser::ReadLimits{2})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.actual, c.expected) << c.name << ": " << c.actual.message();
}

// Members named by session strings are read in one step; what they read to, and the errors of
// those that do not read, are the same as for names written out.
TEST(DataContractValues, SessionNamedMembersReadAsNamesWrittenOut) {
  const std::string model = " xmlns='" + std::string(kModel) + "'";
  const std::string weight = "<Value" + model +
                             "><Digitals>3</Digitals><Status>UNDERLOADED</Status><Unit>pounds"
                             "</Unit><WeightValue>-0.25</WeightValue></Value>";
  std::shared_ptr<ws::Weight> plain, named;
  plain = DecodeAs<std::shared_ptr<ws::Weight>>(weight);
  // An empty code is false, so ASSERT_FALSE means that it read. Equal is given the addresses of
  // the two shared pointers, since a slot is the pointer itself and not the record behind it.
  ASSERT_FALSE(SessionDecode(weight, named));
  ASSERT_NE(named, nullptr);
  EXPECT_TRUE(ser::Equal(Describe<std::shared_ptr<ws::Weight>>(), &plain, &named));
  EXPECT_EQ(named->Digitals(), 3);

  using Data = std::shared_ptr<ws::ScaleWeightData>;
  const std::string bad[] = {
      "<Value" + model + "><Unit>furlongs</Unit></Value>",
      "<Value" + model + "><Digitals>4000000000</Digitals></Value>",
      "<Value" + model + "><Digitals>x</Digitals></Value>",
      "<Value" + model + "><WeightValue>heavy</WeightValue></Value>",
  };
  for (const auto& xml : bad) {
    std::shared_ptr<ws::Weight> w;
    // Equal codes alone would also hold if both ways read the input without error, so the next
    // check demands that there is an error.
    EXPECT_EQ(SessionDecode(xml, w), DecodeError<std::shared_ptr<ws::Weight>>(xml)) << xml;
    EXPECT_TRUE(SessionDecode(xml, w)) << xml;
  }
  // These fail at different depths. In the second, the blank GrossWeight is passed and the outer
  // WeightStable fails; in the last, GrossWeight reads well and NetWeight, of the same type,
  // fails. Comparing the messages shows whether the session path still names the right place.
  const std::string badData[] = {
      "<Value" + model + "><GrossWeight>3</GrossWeight></Value>",
      "<Value" + model + "><GrossWeight> </GrossWeight><WeightStable>maybe</WeightStable></Value>",
      "<Value" + model + "><GrossWeight><Unit>x</Unit></GrossWeight></Value>",
      "<Value" + model +
          "><GrossWeight><Digitals>3</Digitals></GrossWeight><NetWeight><Digitals>3</Digitals>"
          "<WeightValue>heavy</WeightValue></NetWeight></Value>",
  };
  for (const auto& xml : badData) {
    Data d;
    std::string inSession, writtenOut;
    EXPECT_EQ(SessionDecode(xml, d, {}, Describe<Data>(), &inSession),
              DecodeError<Data>(xml, {}, Describe<Data>(), &writtenOut))
        << xml;
    EXPECT_EQ(inSession, writtenOut);  // the same path to the member that does not read
    EXPECT_TRUE(SessionDecode(xml, d)) << xml;
  }
  // Whitespace in a record is passed over, and a member out of order is not read again.
  const std::string odd = "<Value" + model +
                          "><GrossWeight> </GrossWeight><WeightStable>true</WeightStable>"
                          "<GrossWeight><Digitals>2</Digitals></GrossWeight></Value>";
  Data a = DecodeAs<Data>(odd);
  Data b;
  ASSERT_FALSE(SessionDecode(odd, b));
  EXPECT_TRUE(ser::Equal(Describe<Data>(), &a, &b));
  // Records of one type whose leaves come in other orders: the same name met again names the
  // same member, which is read, or kept as unknown when it comes after a later one.
  const std::string orders =
      "<Value" + model +
      "><GrossWeight><Digitals>1</Digitals><Status>OVERLOADED</Status><Unit>grams</Unit>"
      "<WeightValue>1.5</WeightValue></GrossWeight>"
      "<HighSolutionWeight><Unit>pounds</Unit><Status>UNDERLOADED</Status><WeightValue>2"
      "</WeightValue></HighSolutionWeight>"
      "<NetWeight><Status>INVALID_WEIGHT</Status><WeightValue>3</WeightValue><Digitals>4"
      "</Digitals></NetWeight>"
      "<TareWeight><WeightValue>5</WeightValue><Digitals>6</Digitals><Digitals>7</Digitals>"
      "</TareWeight></Value>";
  a = DecodeAs<Data>(orders);
  // b still holds the record of the previous document, while a is read into a new value, so Equal
  // would also reveal anything left over from before.
  ASSERT_FALSE(SessionDecode(orders, b));
  EXPECT_TRUE(ser::Equal(Describe<Data>(), &a, &b));
  ASSERT_NE(b->NetWeight(), nullptr);
  EXPECT_EQ(b->NetWeight()->Status(), ws::enumWeightStatus::INVALID_WEIGHT);
  EXPECT_EQ(b->NetWeight()->Digitals(), 0);  // after WeightValue: unknown
  ASSERT_NE(b->HighSolutionWeight(), nullptr);
  // Status follows Unit here, so it is out of order and the member keeps its default; the
  // WeightValue after it is still in order and reads as 2.
  EXPECT_EQ(b->HighSolutionWeight()->Status(), ws::enumWeightStatus::VALID_WEIGHT);
  EXPECT_EQ(b->HighSolutionWeight()->WeightValue(), 2.0);
  // A record begun as a record of leaves and then read the general way counts as one item: the
  // limit is met at the same count.
  for (std::size_t limit = 1; limit <= 12; ++limit) {
    ser::ReadLimits limits;
    limits.MaxItemsInObjectGraph = limit;
    Data c;
    EXPECT_EQ(SessionDecode(orders, c, limits), DecodeError<Data>(orders, limits)) << limit;
  }
}

TEST(DataContractValues, MissingMembersKeepTheirDefaults) {
  const auto setting = DecodeAs<std::shared_ptr<ws::ScaleSetting>>(
      "<Value xmlns='urn:test'><ScaleNO xmlns='" + std::string(kModel) + "'>4</ScaleNO></Value>");
  ASSERT_NE(setting, nullptr);
  EXPECT_EQ(setting->ScaleNO(), 4);
  EXPECT_EQ(setting->Range1(), nullptr);
  // An absent string stays nullopt, unlike an empty element, which reads as an empty string.
  // ExtensionData is null because nothing unknown was met.
  EXPECT_EQ(setting->SerialNumber(), std::nullopt);
  EXPECT_EQ(setting->MaxCapacity(), 0.0);
  EXPECT_EQ(setting->ExtensionData(), nullptr);
}

// Unknown members, and a known one out of order (as the platform reads them), are kept and
// written back where they were.
TEST(DataContractValues, ExtensionDataSurvivesDecodeAndEncode) {
  const std::string m = std::string(kModel);
  const std::string received =
      "<Value xmlns='urn:test' xmlns:m='" + m +
      "'><m:Digitals>3</m:Digitals><m:Extra xmlns:x='urn:x'><x:Inner a='1'>deep</x:Inner>"
      "</m:Extra><m:Unit>grams</m:Unit><m:Status>OVERLOADED</m:Status>"
      "<m:WeightValue>2.5</m:WeightValue><m:Future>7</m:Future></Value>";
  auto w = DecodeAs<std::shared_ptr<ws::Weight>>(received);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Digitals(), 3);
  EXPECT_EQ(w->Unit(), ws::enumWeightUnit::grams);
  EXPECT_EQ(w->Status(), ws::enumWeightStatus::VALID_WEIGHT);  // came after Unit: unknown
  EXPECT_EQ(w->WeightValue(), 2.5);
  ASSERT_NE(w->ExtensionData(), nullptr);

  const auto sent = Encode(Describe<std::shared_ptr<ws::Weight>>(), &w);
  // Status appears twice: first the member's default at its regular place before Unit, then the
  // received OVERLOADED, kept after Unit where it arrived. Extra and Future likewise return to
  // their positions after Digitals and WeightValue.
  const std::string expected =
      "<Value xmlns='urn:test' xmlns:m='" + m +
      "'><m:Digitals>3</m:Digitals><m:Extra xmlns:x='urn:x'><x:Inner a='1'>deep</x:Inner>"
      "</m:Extra><m:Status>VALID_WEIGHT</m:Status><m:Unit>grams</m:Unit>"
      "<m:Status>OVERLOADED</m:Status><m:WeightValue>2.5</m:WeightValue><m:Future>7</m:Future>"
      "</Value>";
  EXPECT_EQ(XmlDifferences(expected, DocumentXml(sent)), "");

  // And again: what was kept reads back the same.
  std::shared_ptr<ws::Weight> again;
  // On this second read the first Status is in order and sets the member, while the second again
  // comes after Unit and is kept as unknown, so the result equals the first.
  Decode(Describe<std::shared_ptr<ws::Weight>>(), &again, sent);
  EXPECT_TRUE(ser::Equal(Describe<std::shared_ptr<ws::Weight>>(), &w, &again));
}

TEST(DataContractValues, NestedAbsentAndEmptyValuesWriteAsTheirOwnForms) {
  auto s = std::make_shared<ws::ScaleSetting>();
  // A default ScaleSetting cannot be written because of an enumeration value without a name;
  // setting the scale type makes Encode succeed.
  s->SetScaleType(ws::enumScaleType::Summing);
  s->SetSecondUnitList(std::make_shared<api::List<ws::enumWeightUnit>>());
  s->SetRange1(std::make_shared<ws::WeightRange>());
  const auto xml = DocumentXml(Encode(Describe<std::shared_ptr<ws::ScaleSetting>>(), &s));
  // Members left unset are written as nil. Range1 was given a default record and is written out
  // with its RangeUnit, and the list that is set but empty becomes an element with no items and no
  // nil mark, so a reader can tell it from an absent one.
  EXPECT_NE(xml.find("<c:AutoStableLevel i:nil=\"true\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<c:Range2 i:nil=\"true\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<c:RangeUnit>None</c:RangeUnit>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<c:SecondUnitList xmlns:d=\"" + std::string(api::kEnumerationNamespace) +
                     "\"></c:SecondUnitList>"),
            std::string::npos)
      << xml;
}

}  // namespace
}  // namespace tessel::service::wire
