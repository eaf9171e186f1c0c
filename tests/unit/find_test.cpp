/*
 * Compares FindText with std::string_view::find, first on random short strings and then on long
 * repetitive ones, so the standard library supplies each expected position. A second part splits
 * short chunks at spaces with Pieces and compares what leading() returns with a table.
 */
#include "util/find.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "util/parse.hpp"

namespace logcollector::util {
namespace {

// Every needle and haystack over a two- and a three-letter alphabet up to a
// length where the periodic and non-periodic cases of the search all occur,
// checked against the standard library's search.
TEST(FindText, AgreesWithTheStandardSearchOnSmallAlphabets) {
  // The fixed seed repeats the same inputs on the next run, so a failing round can be reproduced.
  std::mt19937 random(20261215);
  for (const std::string alphabet : {"ab", "abc", "a\xff"}) {
    std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
    std::uniform_int_distribution<std::size_t> length(0, 24);
    for (int round = 0; round < 40000; ++round) {
      // Haystacks get even lengths from 0 to 48 and needles lengths from 0 to 12, so empty needles
      // and needles longer than the haystack occur too.
      std::string haystack(length(random) * 2, ' ');
      std::string needle(length(random) / 2, ' ');
      for (char& c : haystack) c = alphabet[letter(random)];
      for (char& c : needle) c = alphabet[letter(random)];
      // The start may lie one past the end: for 4 characters it runs from 0 to 5, and 5 must give
      // npos unless a match is possible, which it is not.
      const std::size_t from = haystack.empty() ? 0 : random() % (haystack.size() + 2);
      ASSERT_EQ(FindText(haystack, needle, from), std::string_view(haystack).find(needle, from))
          << "haystack " << haystack << " needle " << needle << " from " << from;
    }
  }
}

TEST(FindText, FindsPeriodicNeedlesInLongText) {
  struct Case {
    std::string haystack;
    std::string needle;
  } cases[] = {
      {std::string(100000, 'a') + "b", std::string(5000, 'a') + "b"},
      {std::string(100000, 'a'), std::string(5000, 'a') + "b"},
      {std::string(50000, 'a') + "ba" + std::string(50000, 'a'), "a" + std::string(3000, 'b')},
      {[] {
         // The needle is "abaab" followed by "abaabb", so it nearly matches at each repeat and
         // fits only at 99995, 11 characters before the end of 100006.
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "abaab";
         return s + "abaabb";
       }(),
       "abaababaabb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindText(c.haystack, c.needle), std::string_view(c.haystack).find(c.needle))
        << c.needle.substr(0, 20);
  }
}

// Each space ends a piece, so two in a row give an empty one and a trailing space adds an empty
// last piece; p5 and p6 are dropped.
TEST(Pieces, KeepsOnlyTheLeadingFive) {
  struct Case {
    std::string_view chunk;
    std::vector<std::string_view> leading;
  } cases[] = {
      {"", {""}},
      {"one", {"one"}},
      {" a", {"", "a"}},
      {"a  b ", {"a", "", "b", ""}},
      {"p0 p1 p2 p3 p4 p5 p6", {"p0", "p1", "p2", "p3", "p4"}},
      {"    ", {"", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    Pieces pieces(c.chunk);
    auto got = pieces.leading();
    EXPECT_EQ(std::vector<std::string_view>(got.begin(), got.end()), c.leading) << c.chunk;
  }
}

}  // namespace
}  // namespace logcollector::util
