/*
 * Checks how a text of scale numbers becomes integers, first for one piece and then for a whole
 * hyphen-separated list. Both parts are tables run through parameterized tests, so a new case is
 * one more row. A piece that is no number gives an empty optional, and the list parser leaves such
 * pieces out while keeping order and duplicates.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "weighing/ScaleNumbers.hpp"

namespace tessel::weighing {
namespace {

// An empty number means that the piece must be rejected.
struct PieceCase {
  std::string piece;
  std::optional<std::int32_t> number;
};

class ScaleNumberPiece : public ::testing::TestWithParam<PieceCase> {};

TEST_P(ScaleNumberPiece, ParsesAsADecimalInt32OrNothing) {
  EXPECT_EQ(ParseScaleNumber(GetParam().piece), GetParam().number)
      << '"' << GetParam().piece << '"';
}

// Both ends of the int32 range parse and one above the maximum does not. The minimum is written as
// a subtraction because 2147483648 does not fit an int literal. The last literal is split so that
// the digit 1 is not read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Pieces, ScaleNumberPiece,
    ::testing::Values(PieceCase{"1", 1}, PieceCase{"007", 7}, PieceCase{" 2\t", 2},
                      PieceCase{"\r\n\v\f3", 3}, PieceCase{"+4", 4}, PieceCase{" -5 ", -5},
                      PieceCase{"2147483647", 2147483647},
                      PieceCase{"-2147483648", -2147483647 - 1}, PieceCase{"2147483648", {}},
                      PieceCase{"99999999999999999999", {}}, PieceCase{"", {}},
                      PieceCase{"   ", {}}, PieceCase{"+", {}}, PieceCase{"x", {}},
                      PieceCase{"1 2", {}}, PieceCase{"+-1", {}}, PieceCase{"1.0", {}},
                      PieceCase{"0x1", {}},
                      PieceCase{"\xc2\xa0"
                                "1",
                                {}}));

struct ListCase {
  std::string scaleNos;
  std::vector<std::int32_t> numbers;
};

class ScaleNumberList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ScaleNumberList, SplitsAtEveryHyphenAndSkipsWhatIsNoNumber) {
  EXPECT_EQ(ParseScaleNumbers(GetParam().scaleNos), GetParam().numbers) << GetParam().scaleNos;
}

// A hyphen is a separator here and not a sign: "-4-" gives 4, although " -5 " as a single piece
// gives -5.
INSTANTIATE_TEST_SUITE_P(Lists, ScaleNumberList,
                         ::testing::Values(ListCase{"1-2-3", {1, 2, 3}}, ListCase{"1--3", {1, 3}},
                                           ListCase{"2-2", {2, 2}}, ListCase{"1-x-2", {1, 2}},
                                           ListCase{"3", {3}}, ListCase{"", {}}, ListCase{"-", {}},
                                           ListCase{"-4-", {4}},
                                           ListCase{" 1 - +2 -\t3\n", {1, 2, 3}},
                                           ListCase{"1-99999999999-2", {1, 2}},
                                           ListCase{"3-1-2", {3, 1, 2}}));

}  // namespace
}  // namespace tessel::weighing
