/*
 * Checks the status report from its parts up to the whole text: sizes, percentages, the reserved
 * amount and fixed-point numbers each have their cases, and complete reports are then compared
 * with the expected text. The report tests fill a StatusSnapshot directly, so no bus traffic or
 * decoding takes part. Many of the numbers are picked where truncating, rounding or saturating
 * would give different answers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/number_text.hpp"
#include "report/print_report.hpp"
#include "report/size_text.hpp"

namespace ctl::report {
namespace {

// The GiB part appears from 1024 MiB on, so 1073741823 bytes, one short of that, show 1023 MiB
// alone. For 1209008127 bytes the MiB count truncates to 1152, and 1152 / 1024 = 1.125 gives 1.12;
// dividing the bytes themselves would give about 1.126 and so 1.13.
TEST(SizeText, ThresholdsTruncationAndTies) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 (0 MiB)"},
      {1048575, "1048575 (0 MiB)"},
      {1048576, "1048576 (1 MiB)"},
      {1073741823, "1073741823 (1023 MiB)"},
      {1073741824, "1073741824 (1024 MiB, 1.00 GiB)"},
      // Exact ties in the GiB figure go to the even last digit.
      {1207959552, "1207959552 (1152 MiB, 1.12 GiB)"},
      {1476395008, "1476395008 (1408 MiB, 1.38 GiB)"},
      // GiB come from the truncated MiB count, not from the bytes.
      {1209008127, "1209008127 (1152 MiB, 1.12 GiB)"},
      {8589934592, "8589934592 (8192 MiB, 8.00 GiB)"},
      // Rounding carries into the integer digits.
      {18446744073709551615u, "18446744073709551615 (17592186044415 MiB, 17179869184.00 GiB)"},
  };
  // Appended to what the line already holds, which it leaves alone.
  for (const auto& c : cases) {
    std::string line = "VRAM total:       ";
    append_size(line, c.bytes);
    EXPECT_EQ(line, "VRAM total:       " + std::string(c.text)) << c.bytes;
  }
}

// A total of 0 gives 0 instead of dividing by it. Multiplying first would turn 29 of 100 into 2900
// / 100 = 29, so the expected 28 pins the order of the two operations.
TEST(PercentOfTotal, DividesFirstThenTruncates) {
  const struct {
    std::uint64_t boosted, total, percent;
  } cases[] = {
      {1, 0, 0},
      // 0.29 * 100.0 is 28.999999999999996. These near whole numbers come
      // out differently unless the quotient and the product are each
      // rounded to double (as the x87 does not do by itself).
      {29, 100, 28},
      {53, 100, 53},
      {57, 100, 56},
      {58, 100, 57},
      {59, 100, 59},
      // Beyond 2^53 each count must first be rounded to double.
      {996223229074164629u, 12452790363427057897u, 8},
      {3019866280881495486u, 5490665965239082698u, 54},
      {9471616966598799473u, 14350934797876968901u, 65},
      {2585859697583769489u, 4458378788937533603u, 58},
      {1, 3, 33},
      {2, 3, 66},
      {3221225472, 2147483648, 150},
      {5, 5, 100},
      {1610612736, 8589934592, 18},
      {18446744073709551615u, 1, 18446744073709551615u},  // saturates
      {18446744073709551615u, 100, 18446744073709551615u},  // exactly 2^64 percent: saturates too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_of_total(c.boosted, c.total), c.percent) << c.boosted << "/" << c.total;
  }
}

// Subtracts before converting: 3145728 - 1048577 = 2097151 bytes, one short of 2 MiB, so 1.
// Converting each side first would give 3 - 1 = 2. A second argument above the first gives 0,
// where plain unsigned subtraction would wrap to a huge number.
TEST(ReservedMib, DifferenceInBytesThenWholeMib) {
  EXPECT_EQ(reserved_mib(3145728, 1048577), 1u);
  EXPECT_EQ(reserved_mib(8589934592, 6979321856), 1536u);
  EXPECT_EQ(reserved_mib(100, 100), 0u);
  EXPECT_EQ(reserved_mib(100, 200), 0u);
  EXPECT_EQ(reserved_mib(0, 1), 0u);
}

// Ties go to the even digit, so 1.5 and 2.5 both give 2. A negative value that rounds to zero
// keeps its sign, NaN loses its sign, and the infinities take no decimals.
TEST(FixedText, ExactValueTiesToEvenAndSigns) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {0.5, 0, "0"},       {1.5, 0, "2"},         {2.5, 0, "2"},
      {18.75, 0, "19"},    {12.5, 0, "12"},       {0.135 * 100.0, 0, "14"},
      {0.005 * 100.0, 0, "0"},
      {-25.0, 0, "-25"},   {-0.1, 0, "-0"},       {-0.0, 0, "-0"},
      {-0.0, 2, "-0.00"},  {0.125, 2, "0.12"},    {1.5, 2, "1.50"},
      {8.0, 2, "8.00"},    {1e21, 0, "1000000000000000000000"},
      {std::nan(""), 0, "NaN"}, {-std::nan(""), 2, "NaN"},
      {inf, 0, "inf"},     {-inf, 2, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::fixed_text(c.value, c.decimals), c.text) << c.value;
}

// Each line brings its own newline, so plain concatenation gives the full report.
std::string report(const query::StatusSnapshot& s) {
  std::string out;
  for (int i = 0; i < kReportLines; ++i) out += report_line(s, i);
  return out;
}

TEST(Report, WorkedExampleA) {
  query::StatusSnapshot s;
  s.VramTotal = 8589934592;
  s.BoostedBytes = 1610612736;
  // The same share is shown under two rules: 0.1875 is 18.75 percent, which the ratio line rounds
  // to 19%, while 1610612736 of 8589934592 bytes is truncated to 18%.
  s.BoostRatio = 0.1875;
  s.SessionSliceLow = 536870912;
  // Leaves 8589934592 - 6979321856 = 1610612736 bytes above the ceiling, the 1536 MiB reserved in
  // the expected text.
  s.AppSliceCeiling = 6979321856;
  s.DrmKey = "226:0";
  s.CurrentUnit = "game.scope";
  s.PrevCgroup = "/game";
  EXPECT_EQ(report(s),
            "=== Talvik Karsell Status ===\n"
            "Daemon:           running\n"
            "DRM key:          226:0\n"
            "VRAM total:       8589934592 (8192 MiB, 8.00 GiB)\n"
            "Boost ratio:      19%\n"
            "Boosted bytes:    1610612736 (1536 MiB, 1.50 GiB) (18% of total)\n"
            "Session low:      536870912 (512 MiB)\n"
            "App ceiling:      6979321856 (6656 MiB, 6.50 GiB) (1536 MiB reserved)\n"
            "Current unit:     game.scope\n"
            "Boosted cgroup:   /game\n");
}

// A session low or app ceiling of 0 is written as off, while a total or boosted count of 0 is
// still written as a size.
TEST(Report, DefaultsGiveExampleB) {
  EXPECT_EQ(report(query::StatusSnapshot{}),
            "=== Talvik Karsell Status ===\n"
            "Daemon:           running\n"
            "DRM key:          ?\n"
            "VRAM total:       0 (0 MiB)\n"
            "Boost ratio:      0%\n"
            "Boosted bytes:    0 (0 MiB) (0% of total)\n"
            "Session low:      off\n"
            "App ceiling:      off\n"
            "Current unit:     (none)\n"
            "Boosted cgroup:   (none)\n");
}

TEST(Report, LineFormsAtTheEdges) {
  query::StatusSnapshot s;
  // The smallest value that is not off: 1 byte is written as a size although it truncates to 0
  // MiB.
  s.SessionSliceLow = 1;
  s.AppSliceCeiling = 5;  // above a total of 0
  s.BoostRatio = -0.001;
  s.CurrentUnit = "";  // a string of control characters only
  EXPECT_EQ(report_line(s, 4), "Boost ratio:      -0%\n");
  EXPECT_EQ(report_line(s, 6), "Session low:      1 (0 MiB)\n");
  EXPECT_EQ(report_line(s, 7), "App ceiling:      5 (0 MiB) (0 MiB reserved)\n");
  // An empty text is printed as it is; (none) comes from the snapshot's default, not from the
  // report line.
  EXPECT_EQ(report_line(s, 8), "Current unit:     \n");
  s.BoostRatio = std::nan("");
  EXPECT_EQ(report_line(s, 4), "Boost ratio:      NaN%\n");
}

}  // namespace
}  // namespace ctl::report
