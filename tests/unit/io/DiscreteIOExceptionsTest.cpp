// The discrete IO errors: properties, the order of the parts of their
// messages, the inner error, and their common base.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "tessel/io/DiscreteIOExceptions.hpp"

namespace tessel::test {
namespace {

namespace IO = ::Korvax::Tessel::APIClient::APIServiceIOReference;
namespace X = ::Korvax::Tessel::APIClient::Exceptions;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Doubles as the first part in the ordered checks below, where it has to be found before all the
// others.
constexpr const char* kPrefix = "Discrete IO error: ";

// The position of each part in the text; every part must be there, in order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& parts) {
  // The search for each part starts behind the end of the one before, so a word listed twice must
  // also stand in the text twice.
  std::size_t at = 0;
  for (const auto& part : parts) {
    const auto found = text.find(part, at);
    // ASSERT leaves only this helper, not the test that called it, so the checks after the call
    // still run.
    ASSERT_NE(found, std::string::npos) << "'" << part << "' after " << at << " in: " << text;
    at = found + part.size();
  }
}

TEST(DiscreteIOException, MessagesHaveThePrefix) {
  // Even the exception built without a message starts with the prefix.
  EXPECT_THAT(X::DiscreteIOException().what(), StartsWith(kPrefix));
  EXPECT_STREQ(X::DiscreteIOException("board gone").what(), "Discrete IO error: board gone");
  const X::DiscreteIOException withInner("board gone",
                                         std::make_exception_ptr(std::runtime_error("inner")));
  // The inner error is carried along but adds nothing to the text.
  EXPECT_STREQ(withInner.what(), "Discrete IO error: board gone");
  ASSERT_TRUE(withInner.InnerException());
  try {
    // An exception_ptr can only be looked into by rethrowing it. An inner error of another type
    // would pass the catch below and fail the test.
    std::rethrow_exception(withInner.InnerException());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "inner");
  }
  EXPECT_FALSE(X::DiscreteIOException("x").InnerException());
}

TEST(DiscreteIODeviceNotExistException, PropertiesAndMessage) {
  const X::DiscreteIODeviceNotExistException local(IO::enumIOBoardType::LocalIO, 3);
  EXPECT_EQ(local.SlotNo(), 3);
  EXPECT_EQ(local.BoardType(), IO::enumIOBoardType::LocalIO);
  ExpectInOrder(local.what(), {kPrefix, "3", "local"});

  // A message of the caller's own goes between the prefix and the generated part with slot number
  // and board type.
  const X::DiscreteIODeviceNotExistException remote(IO::enumIOBoardType::RemoteIO, 200,
                                                    "lookup failed");
  EXPECT_EQ(remote.SlotNo(), 200);
  EXPECT_EQ(remote.BoardType(), IO::enumIOBoardType::RemoteIO);
  ExpectInOrder(remote.what(), {kPrefix, "lookup failed", "200", "remote"});
  // Finding "remote" alone would not show a text that names both board types, so the other word is
  // ruled out.
  EXPECT_THAT(remote.what(), ::testing::Not(HasSubstr("local")));

  const X::DiscreteIODeviceNotExistException inner(
      IO::enumIOBoardType::LocalIO, 1, "lookup failed",
      std::make_exception_ptr(std::logic_error("cause")));
  EXPECT_TRUE(inner.InnerException());
  ExpectInOrder(inner.what(), {kPrefix, "lookup failed", "1", "local"});
}

// One port error: what goes into the constructor and which words must come out. In both cases the
// port lies just outside the range, 7 above 1 to 6 and 0 below 1 to 4.
struct PortCase {
  IO::enumIOBoardType type;
  IO::enumIODirection direction;
  std::uint8_t port, min, max;
  std::vector<std::string> parts;  // in message order, after the prefix
};

class DiscreteIOPortOutOfRangeMessage : public ::testing::TestWithParam<PortCase> {};

TEST_P(DiscreteIOPortOutOfRangeMessage, PropertiesAndTheOrderOfTheParts) {
  const auto& c = GetParam();
  const X::DiscreteIOPortOutOfRangeException plain(c.type, c.direction, c.port, c.min, c.max);
  EXPECT_EQ(plain.PortNo(), c.port);
  EXPECT_EQ(plain.BoardType(), c.type);
  EXPECT_EQ(plain.Direction(), c.direction);
  EXPECT_EQ(plain.MinPortNo(), c.min);
  EXPECT_EQ(plain.MaxPortNo(), c.max);
  // The parameter is const and shared by the checks, so the expected parts are extended in a copy.
  auto parts = c.parts;
  parts.insert(parts.begin(), kPrefix);
  ExpectInOrder(plain.what(), parts);

  const X::DiscreteIOPortOutOfRangeException withMessage(c.type, c.direction, c.port, c.min, c.max,
                                                         "read failed");
  // The caller's message comes second, right behind the prefix and ahead of the port number.
  parts.insert(parts.begin() + 1, "read failed");
  ExpectInOrder(withMessage.what(), parts);
  EXPECT_EQ(withMessage.MaxPortNo(), c.max);

  const X::DiscreteIOPortOutOfRangeException withInner(
      c.type, c.direction, c.port, c.min, c.max, "read failed",
      std::make_exception_ptr(std::runtime_error("cause")));
  // The same parts are expected as without an inner error, so passing one must not disturb their
  // order.
  ExpectInOrder(withInner.what(), parts);
  EXPECT_TRUE(withInner.InnerException());
  EXPECT_EQ(withInner.Direction(), c.direction);
}

// The direction appears twice in each list because the message names it once for the port and
// again for the allowed range, as in 7, remote, output, 1, output, 6.
INSTANTIATE_TEST_SUITE_P(Cases, DiscreteIOPortOutOfRangeMessage,
                         ::testing::Values(PortCase{IO::enumIOBoardType::RemoteIO,
                                                    IO::enumIODirection::IO_Output,
                                                    7,
                                                    1,
                                                    6,
                                                    {"7", "remote", "output", "1", "output", "6"}},
                                           PortCase{IO::enumIOBoardType::LocalIO,
                                                    IO::enumIODirection::IO_Input,
                                                    0,
                                                    1,
                                                    4,
                                                    {"0", "local", "input", "1", "input", "4"}}));

TEST(DiscreteIOExceptions, SpecificErrorsAreDiscreteIOErrorsAndCopyWhole) {
  try {
    throw X::DiscreteIOPortOutOfRangeException(IO::enumIOBoardType::RemoteIO,
                                               IO::enumIODirection::IO_Output, 7, 1, 6);
  } catch (const X::DiscreteIOException& e) {
    // Catching by reference keeps the whole object, so the cast from the base finds the specific
    // type and its properties. A catch by value would have cut it down to the base.
    const auto* port = dynamic_cast<const X::DiscreteIOPortOutOfRangeException*>(&e);
    ASSERT_NE(port, nullptr);
    // The copy must carry the properties as well as the text, since exceptions may be copied when
    // thrown or stored.
    const X::DiscreteIOPortOutOfRangeException copy = *port;
    EXPECT_EQ(copy.PortNo(), 7);
    EXPECT_EQ(copy.MaxPortNo(), 6);
    EXPECT_STREQ(copy.what(), e.what());
  }
  try {
    // The second specific error is caught through the same base, and the text read there still
    // names the slot.
    throw X::DiscreteIODeviceNotExistException(IO::enumIOBoardType::RemoteIO, 9);
  } catch (const X::DiscreteIOException& e) {
    EXPECT_THAT(e.what(), HasSubstr("9"));
  }
}

}  // namespace
}  // namespace tessel::test
