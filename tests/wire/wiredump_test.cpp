// tessel-wiredump as a command: its exit status, streams and messages for
// inputs it cannot read and for wrong usage, the standard input as "-", and
// its --json output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.hpp"
#include "support/XmlText.hpp"

#ifdef TESSEL_WIREDUMP
namespace {

using tessel::test::ProcessResult;
using tessel::test::RunProcess;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;
using Json = nlohmann::json;

// Exit statuses the tests expect of the command: 1 when an input cannot be read or decoded, 2 when
// the arguments themselves are wrong.
constexpr int kOk = 0;
constexpr int kBadInput = 1;
constexpr int kUsage = 2;

std::string Capture() {
  return tessel::test::VectorsDir() + "/mono/01-register-callbacks.c2s.bin";
}

// Runs the tool with the given arguments and waits for its result. The program path goes in front
// here, so the test cases list only what follows it.
ProcessResult Dump(const Args& args) {
  Args argv = {TESSEL_WIREDUMP};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

// getline drops the newline and yields nothing after a final one, so "a\nb\n" gives two lines. A
// blank line in the middle stays as an empty string.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

struct FailureCase {
  Args args;
  int status;
  std::string said;  // on stderr
};
// GoogleTest finds this overload by argument-dependent lookup and prints the arguments in its
// failure messages. The case without arguments prints as nothing.
void PrintTo(const FailureCase& c, std::ostream* os) {
  for (const auto& a : c.args)
    *os << a << ' ';
}

class WiredumpFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WiredumpFailure, ExitsWithItsStatusAndSaysWhyOnStderr) {
  const auto& c = GetParam();
  const auto r = Dump(c.args);
  EXPECT_EQ(r.exitCode, c.status) << r.err;
  EXPECT_THAT(r.err, HasSubstr(c.said));
  // The listing heads an input with "== ", so finding none on stdout shows that no listing was
  // begun for the failed run.
  EXPECT_EQ(r.out.find("== "), std::string::npos) << r.out;
}

// The first two cases fail on reading their input, the others on usage. Where an option is at
// fault, a readable capture goes with it, so the option alone can cause the failure.
INSTANTIATE_TEST_SUITE_P(
    Inputs, WiredumpFailure,
    ::testing::Values(
        FailureCase{{tessel::test::VectorsDir()},
                    kBadInput,
                    tessel::test::VectorsDir() + ": is a directory, not a capture"},
        FailureCase{{"/nonexistent/capture.bin"},
                    kBadInput,
                    "/nonexistent/capture.bin: cannot open: No such file or directory"},
        FailureCase{{}, kUsage, "no FILE given"},
        FailureCase{{"--bogus", Capture()}, kUsage, "unknown option --bogus"},
        FailureCase{{"--xml", "--json", Capture()}, kUsage, "--xml and --json exclude each other"},
        FailureCase{{"-", "-"}, kUsage, "the standard input ('-') can be read once only"}));

// A directory among good files: the others are still decoded.
TEST(Wiredump, GoesOnAfterAnUnreadableFile) {
  // The directory stands first: an envelope on stdout can then come only from a run that went on
  // to the second input. The status still reports the failure.
  const auto r = Dump({"--xml", tessel::test::VectorsDir(), Capture()});
  EXPECT_EQ(r.exitCode, kBadInput);
  EXPECT_THAT(r.out, HasSubstr("<s:Envelope"));
}

TEST(Wiredump, TruncatedInputIsExitOneWithTheOffset) {
  const std::string bytes = tessel::test::ReadFile(Capture());
  const auto path = std::filesystem::temp_directory_path() / "wiredump-truncated.bin";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool opens it. Dropping the last 10 bytes makes the input end early.
  std::ofstream(path, std::ios::binary) << bytes.substr(0, bytes.size() - 10);
  const auto r = Dump({path.string()});
  std::filesystem::remove(path);
  EXPECT_EQ(r.exitCode, kBadInput);
  EXPECT_THAT(r.err, HasSubstr("truncated: the input ends inside a"));
}

TEST(Wiredump, DashReadsTheStandardInput) {
  const auto fromFile = Dump({"--xml", Capture()});
  // The run on the file is the reference for the comparison below, so the test stops here if it
  // failed.
  ASSERT_EQ(fromFile.exitCode, kOk) << fromFile.err;
  // The shell is needed for the redirection. With exec it is replaced by the tool, and the single
  // quotes keep paths with spaces whole.
  const auto fromStdin =
      RunProcess({"sh", "-c", std::string("exec '") + TESSEL_WIREDUMP + "' --xml - < '" + Capture() + "'"});
  EXPECT_EQ(fromStdin.exitCode, kOk) << fromStdin.err;
  EXPECT_EQ(fromStdin.out, fromFile.out);
  const auto listing =
      RunProcess({"sh", "-c", std::string("exec '") + TESSEL_WIREDUMP + "' - < '" + Capture() + "'"});
  EXPECT_THAT(listing.out, HasSubstr("== (standard input) ("));
}

TEST(Wiredump, VersionAndHelpGoToStdout) {
  for (const char* option : {"--version", "--help"}) {
    const auto r = Dump({option});
    EXPECT_EQ(r.exitCode, kOk);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("tessel-wiredump"));
  }
}

// One object per record or envelope, each on its line, with the documented
// members; the envelopes' XML is what --xml prints.
TEST(Wiredump, JsonHasOneObjectPerRecordAndEnvelope) {
  const auto r = Dump({"--json", Capture()});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  const auto xml = Lines(Dump({"--xml", Capture()}).out);
  std::vector<std::string> envelopes;
  std::size_t records = 0;
  std::uint64_t lastOffset = 0;
  for (const auto& line : Lines(r.out)) {
    Json item;
    try {
      item = Json::parse(line);
    } catch (const std::exception& e) {
      // A line that does not parse is recorded as a failure and skipped, so the remaining lines
      // are still checked.
      ADD_FAILURE() << e.what() << ": " << line;
      continue;
    }
    EXPECT_EQ(item["file"], Capture());
    ASSERT_TRUE(item["offset"].is_number_unsigned()) << line;
    // Offsets may repeat but not go back.
    EXPECT_GE(item["offset"].get<std::uint64_t>(), lastOffset);
    lastOffset = item["offset"].get<std::uint64_t>();
    ASSERT_TRUE(item["record"].is_string()) << line;
    if (item.contains("envelope")) {
      // Envelopes are numbered from 1 in output order. The size is read before the push below, so
      // the first one must carry 1.
      EXPECT_EQ(item["envelope"], envelopes.size() + 1);
      EXPECT_TRUE(item["payloadBytes"].is_number());
      EXPECT_TRUE(item["newStrings"].is_array());
      envelopes.push_back(item["xml"].get<std::string>());
    } else {
      ++records;
    }
    if (item["record"] == "Version") {
      EXPECT_EQ(item["value"], "1.0");
    }
  }
  EXPECT_GE(records, 4u);  // version, mode, via, encoding
  // Compares number, order and text at once: the n-th envelope object must hold exactly the n-th
  // line of --xml.
  EXPECT_EQ(envelopes, xml);
}

}  // namespace
#endif
