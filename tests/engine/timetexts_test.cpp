/*
 * Checks the helpers that turn seconds, state codes and byte counts into display text, and typed
 * text into numbers. Each test walks a table of inputs and expected results, streaming the input
 * into the failure message so that the broken row can be found. The number and size tests also
 * switch Qt's process-wide default locale, so they run on a fixture that puts it back after each
 * test.
 */
#include "platform/TimeTexts.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <limits>
#include <ostream>

// GoogleTest finds this by argument-dependent lookup, so it must stay in QString's global
// namespace, outside the unnamed one below.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Restores the default locale whatever a test set.
class ComLocale : public ::testing::Test {
 protected:
  // Runs even when an expectation failed, so a locale never leaks into the next test.
  void TearDown() override { QLocale::setDefault(QLocale::c()); }
  static void usar(const char* nome) { QLocale::setDefault(QLocale(QString::fromLatin1(nome))); }
};

// The last timecode field counts thirtieths, rounded: 0.999 * 30 = 29.97 shows as 30. Negative
// halves round upwards: -0.5 s is -15 frames, shown as -14. Milliseconds are padded to two digits
// only, so 5 ms reads "05".
TEST(TimeCode, FieldsFramesAndMilliseconds) {
  struct Caso {
    double segundos;
    const char* timecode;
    const char* posicao;
  } casos[] = {
      {0, "00:00:00:00", "00:00:00:00"},
      {3.5, "00:00:03:15", "00:00:03:500"},
      {3725.1, "01:02:05:03", "01:02:05:100"},
      {59.999, "00:00:59:30", "00:00:59:999"},  // no carry into the seconds
      {1.99, "00:00:01:30", "00:00:01:990"},
      {0.005, "00:00:00:00", "00:00:00:05"},
      {360000, "100:00:00:00", "100:00:00:00"},
      {-1.5, "00:00:-01:-14", "00:00:-01:-499"},  // fields keep their own signs
      {-61, "00:-01:-01:00", "00:-01:-01:00"},
      {std::numeric_limits<double>::quiet_NaN(), "00:00:00:00", "00:00:00:00"},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(DBLTime2Timecode(c.segundos), c.timecode) << c.segundos;
    EXPECT_EQ(DblToPosStr(c.segundos), c.posicao) << c.segundos;
  }
}

// Codes are unsigned, so -1 arrives as 4294967295 and still means error; unknown codes give an
// empty text.
TEST(StateWords, PlayersAndStreaming) {
  struct Caso {
    uint32_t estado;
    const char* jogador;
    const char* tx;
  } casos[] = {
      {uint32_t(-1), "ERROR", "ERRO"}, {0, "CLOSED", "CLOSE"}, {1, "STOP", "STOP"}, {2, "PAUSE", "PAUSA"},
      {3, "PLAY", "TX OK"},            {4, "BBREAK", "BREAK"}, {7, "", ""},         {uint32_t(-2), "", ""},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(GetStateString(c.estado), c.jogador) << c.estado;
    EXPECT_EQ(GetStateTXString(c.estado), c.tx) << c.estado;
  }
}

using Numeros = ComLocale;

// A lone comma or point is the decimal mark; with both, the last one is. A repeated separator, as
// in "1,2,3", yields 0.
TEST_F(Numeros, TypedNumbersReadTheSameUnderEveryLocale) {
  struct Caso {
    const char* texto;
    double valor;
  } casos[] = {
      {"3,3", 3.3},   {"3.3", 3.3},         {"12", 12},          {"5", 5},  {"0,5", 0.5},
      {"0.5", 0.5},   {"1.234,5", 1234.5},  {"1,234.5", 1234.5}, {"-2,25", -2.25},
      {"", 0},        {"abc", 0},           {"1,2,3", 0},        {"1.2.3", 0}, {"inf", 0}, {"nan", 0},
  };
  for (const char* locale : {"en_US", "C", "pt_BR", "de_DE"}) {
    usar(locale);
    for (const Caso& c : casos)
      EXPECT_DOUBLE_EQ(StrToFloat_Universal(c.texto), c.valor) << locale << " \"" << c.texto << "\"";
  }
}

// The unit is picked before rounding: 1048575 / 1024 = 1023.999 stays in KB and prints as
// 1,024.00. GB is the largest unit, and negative counts stay in bytes.
TEST_F(Numeros, SizesWithPointDecimals) {
  usar("en_US");
  struct Caso {
    int64_t bytes;
    const char* texto;
  } casos[] = {
      {0, "0 bytes"},
      {512, "512 bytes"},
      {1023, "1,023 bytes"},
      {-5000, "-5,000 bytes"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1152, "1.13 KB"},  // 1.125 rounds up
      {1048575, "1,024.00 KB"},
      {1048576, "1.00 MB"},
      {3221225472LL, "3.00 GB"},
      {1099511627776LL * 2, "2,048.00 GB"},
      {std::numeric_limits<int64_t>::max(), "8,589,934,592.00 GB"},
  };
  for (const Caso& c : casos) EXPECT_EQ(FormatBytes(c.bytes), c.texto) << c.bytes;
}

// Grouping and decimal marks both follow the default locale, swapping roles here.
TEST_F(Numeros, SizesWithCommaDecimals) {
  for (const char* locale : {"pt_BR", "de_DE"}) {
    usar(locale);
    EXPECT_EQ(FormatBytes(1023), "1.023 bytes") << locale;
    EXPECT_EQ(FormatBytes(1536), "1,50 KB") << locale;
    EXPECT_EQ(FormatBytes(3221225472LL), "3,00 GB") << locale;
    EXPECT_EQ(FormatBytes(1048575), "1.024,00 KB") << locale;
  }
}

}  // namespace
