// The response-head reader, fed lines as libcurl hands them over, from a
// table: what each head sequence leaves as the final response's fields.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "head.hpp"

namespace {

using orvex::detail::Fields;
using orvex::detail::HeadReader;

// One line, and for a line that ends a head whether libcurl took that head
// as the final response's.
struct Line {
  std::string text;
  // Defaults to false so that a row can write an ordinary line as its text alone; it is given only
  // on the blank line that ends a head.
  bool final = false;
};

struct Case {
  // Becomes part of the gtest test name, so it must be unique in the table and made of letters and
  // digits, without spaces.
  const char* name;
  std::vector<Line> lines;
  bool accepted;  // libcurl ended the transfer with CURLE_OK, on a final head
  // Compared only when `whole` is true; rows that expect no whole head leave it empty.
  Fields fields;
  bool whole;
};

// gtest finds this by argument-dependent lookup and prints the row's name in place of its raw
// contents.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

Line End(bool final = true) {
  return {"\r\n", final};
}

class HeadReaderTable : public ::testing::TestWithParam<Case> {};

TEST_P(HeadReaderTable, LeavesTheFinalResponsesFields) {
  const Case& c = GetParam();
  // Starts with a stale entry, so a row that ends whole passes only if the reader has removed what
  // an earlier get left.
  Fields fields{{"Left-Over", "from the last get"}};
  HeadReader reader(fields);
  for (const Line& line : c.lines) reader.line(line.text, line.final);
  // Comes after the last line because a head cut short has no blank line to settle it. With the
  // same two lines, "HTTP/1.1 200 OK" and "A: 1", accepted gives a whole head holding A, and not
  // accepted gives none.
  reader.finish(c.accepted);
  EXPECT_EQ(reader.whole(), c.whole);
  if (reader.whole()) {
    EXPECT_EQ(fields, c.fields);
  }
}

// The lines of a row are fed in order to one reader, so later lines can extend or replace what
// earlier ones left. In the fold row, "a" is joined by "  b\rc " to make "a b c", and the fold
// holding only a tab then adds nothing.
const Case kCases[] = {
    {"FieldsInOrderDuplicatesKeptValuesTrimmed",
     {{"HTTP/1.1 200 OK\r\n"}, {"A: 1\r\n"}, {"b:  two \t\r\n"}, {"A: 3\r\n"}, {"Empty:\r\n"}, End()},
     true,
     {{"A", "1"}, {"b", "two"}, {"A", "3"}, {"Empty", ""}},
     true},
    {"AnInterimHeadsFieldsAreDropped",
     {{"HTTP/1.1 100 Continue\r\n"},
      {"X-Interim: 1\r\n"},
      End(false),
      {"HTTP/1.1 200 OK\r\n"},
      {"X-Final: 2\r\n"},
      End()},
     true,
     {{"X-Final", "2"}},
     true},
    {"TrailersAreNoFields",
     {{"HTTP/1.1 200 OK\r\n"}, {"A: 1\r\n"}, End(), {"X-Trailer: t\r\n"}, {"HTTP/1.1 200 OK: x\r\n"}, End()},
     true,
     {{"A", "1"}},
     true},
    {"AStatusLikeFieldIsAField",
     {{"HTTP/1.1 200 OK\r\n"}, {"HTTP/1.1 204 Fake: x\r\n"}, {"B: 2\r\n"}, End()},
     true,
     {{"HTTP/1.1 204 Fake", "x"}, {"B", "2"}},
     true},
    {"AnyFirstLineIsTheStatusLine", {{"http/1.1 404\r\n"}, {"C: 3\r\n"}, End()}, true, {{"C", "3"}}, true},
    {"ABareCrIsASpace",
     {{"HTTP/1.1 200 OK\r\n"}, {"X-Cr: a\rb\r\n"}, {"N\rm: v\r\n"}, End()},
     true,
     {{"X-Cr", "a b"}, {"N m", "v"}},
     true},
    {"AFoldJoinsWithOneSpaceAndItsBareCrIsASpaceToo",
     {{"HTTP/1.1 200 OK\r\n"}, {"X-F: a\r\n"}, {"  b\rc \r\n"}, {"\t\r\n"}, End()},
     true,
     {{"X-F", "a b c"}},
     true},
    {"AFoldAfterAnEmptyValueAddsNoSpace",
     {{"HTTP/1.1 200 OK\r\n"}, {"X-E:\r\n"}, {" more\r\n"}, End()},
     true,
     {{"X-E", "more"}},
     true},
    {"LinesEndingInLfAloneToo", {{"HTTP/1.1 200 OK\n"}, {"A: 1\n"}, {"\n", true}}, true, {{"A", "1"}}, true},
    {"ALineWithoutAColonIsNoField",
     {{"HTTP/1.1 200 OK\r\n"}, {"junk\r\n"}, {"A: 1\r\n"}, End()},
     true,
     {{"A", "1"}},
     true},
    {"AProxysAnswerThenTheResponse",
     {{"HTTP/1.1 200 Connection established\r\n"},
      {"Via: proxy\r\n"},
      End(false),
      {"HTTP/2 200\r\n"},
      {"server: x\r\n"},
      End()},
     true,
     {{"server", "x"}},
     true},
    {"AHeadCutShortCountsWhenLibcurlAcceptedIt",
     {{"HTTP/1.0 200 OK\r\n"}, {"A: 1\r\n"}},
     true,
     {{"A", "1"}},
     true},
    {"AHeadCutShortOfAFailedGetIsNone", {{"HTTP/1.1 200 OK\r\n"}, {"A: 1\r\n"}}, false, {}, false},
    {"OnlyAnInterimHeadIsNone", {{"HTTP/1.1 100 Continue\r\n"}, End(false)}, false, {}, false},
    {"NothingAtAllIsNone", {}, false, {}, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, HeadReaderTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
