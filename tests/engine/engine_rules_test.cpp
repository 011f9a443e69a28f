// The engine rules that need no window: countdown, clearing modes, quality limit, wall-clock
// search, track bar steps, the delay edit's key filter and the black-skip trigger.

#include <gtest/gtest.h>

#include <QLocale>

#include <vector>

#include "engine/EngineRules.h"

using namespace kv::engine;

TEST(Countdown, FiveSecondsCountsFiveFourThreeThreeTwoOneThenPlaysOnTheEighthTick) {
  // START with 5 s in the delay edit arms the countdown at 5 - 0.01.
  double wait = 5.0 - 0.01;
  std::vector<QString> textos;
  int tickDoPlay = 0;
  std::vector<bool> visivel;
  // The limit of 10 ends the loop even if the countdown does not reach play.
  for (int tick = 1; tick <= 10 && tickDoPlay == 0; ++tick) {
    const CountdownStep p = AgendaTick(wait, /*armado=*/true);
    wait = p.waitPlay;
    if (p.pressPlay) tickDoPlay = tick;
    else if (p.text) textos.push_back(p.text->section(QLatin1Char(' '), 0, 0));
    visivel.push_back(p.textVisible);
  }
  // The 3 appears twice because a tick takes less than a second off the wait, so two neighbouring
  // values round to the same number.
  EXPECT_EQ(textos, (std::vector<QString>{"5", "4", "3", "3", "2", "1", "0"}));
  EXPECT_EQ(tickDoPlay, 8);
  // The seventh tick still produces its "0" but hides it, and the eighth presses play.
  EXPECT_EQ(visivel, (std::vector<bool>{true, true, true, true, true, true, false, false}));
  EXPECT_EQ(CountdownText(4.99), QStringLiteral("5  segundos para o play automático ..."));
}

TEST(Countdown, DisarmedCountdownNeverPressesPlayAndTinyDelayPlaysOnFirstTick) {
  CountdownStep p = AgendaTick(0.0, false);
  EXPECT_FALSE(p.pressPlay);
  EXPECT_FALSE(p.text.has_value());
  // The smallest delay leaves exactly 0 after the 0.01 is taken off, which must play at once
  // without a text.
  p = AgendaTick(0.01 - 0.01, true);
  EXPECT_TRUE(p.pressPlay);
  // Halves go to the even neighbour.
  EXPECT_TRUE(CountdownText(2.5).startsWith(QStringLiteral("2 ")));
  EXPECT_TRUE(CountdownText(3.5).startsWith(QStringLiteral("4 ")));
}

// Mode 0 resets on open, 1 deletes on close and 2 does neither. Text that is no number reads as 0,
// while numbers outside the range, such as 7 and -1, give no mode.
TEST(Buffer, ClearingModesAndQualityLimit) {
  struct Caso {
    QString text;
    bool define;
    QString deleteOnClose, resetOnOpen;
  };
  const std::vector<Caso> casos = {
      {"0", true, "false", "true"}, {"1", true, "true", "false"}, {"2", true, "false", "false"},
      {"7", false, "", ""},         {"abc", true, "false", "true"}, {"", true, "false", "true"},
      {"-1", false, "", ""},
  };
  for (const Caso& c : casos) {
    const auto m = ClearingMode(ReadClearingMode(c.text));
    ASSERT_EQ(m.has_value(), c.define) << c.text.toStdString();
    if (m) {
      EXPECT_EQ(m->deleteOnClose, c.deleteOnClose) << c.text.toStdString();
      EXPECT_EQ(m->resetOnOpen, c.resetOnOpen) << c.text.toStdString();
    }
  }
  // Numbers above 80 are cut to 80; lower ones and text that is no number pass through unchanged.
  const std::vector<std::pair<QString, QString>> qualidades = {
      {"100", "80"}, {"81", "80"}, {"80", "80"}, {"50", "50"}, {"alta", "alta"}, {"", ""}};
  for (const auto& [entrada, saida] : qualidades) EXPECT_EQ(LimitedQuality(entrada), saida) << entrada.toStdString();
}

TEST(WallClockSearch, NinetySecondsBeforeTheBufferEndReadsNinetyInACommaLocale) {
  // The default locale belongs to the whole process, so it is kept here and put back for the tests
  // that follow.
  const QLocale anterior;
  QLocale::setDefault(QLocale(QLocale::Portuguese, QLocale::Brazil));
  const double inicio = DayFraction(QTime(10, 0, 0));
  // The buffer is 600 s long: it ends at 10:10:00.
  EXPECT_EQ(SecondsUntilMomentText(QTime(10, 8, 30), inicio, 600.0), QStringLiteral("90,00"));
  // A time after the end gives the same distance, not a negative delay.
  EXPECT_EQ(SecondsUntilMomentText(QTime(10, 11, 0), inicio, 600.0), QStringLiteral("60,00"));
  // Thousands are not grouped: the delay edit must read the number back.
  EXPECT_EQ(SecondsUntilMomentText(QTime(9, 0, 0), inicio, 600.0), QStringLiteral("4200,00"));
  QLocale::setDefault(anterior);
  // An impossible time becomes midnight instead of an invalid QTime.
  EXPECT_EQ(ReadTypedTime(QStringLiteral("25:99:00")), QTime(0, 0));
  EXPECT_EQ(ReadTypedTime(QStringLiteral("14:03:27")), QTime(14, 3, 27));
}

TEST(TrackBar, PositionAndStepsClamp) {
  // A length of zero gives position 0 rather than a division by zero. Otherwise the bar runs from
  // 0 to 1000, so 5 of 10 seconds is 500.
  EXPECT_EQ(BarPosition(5.0, 0.0), 0);
  EXPECT_EQ(BarPosition(5.0, 10.0), 500);
  EXPECT_EQ(BarPosition(10.0, 10.0), 1000);
  EXPECT_EQ(BarStep(1000, 1), 1000);
  EXPECT_EQ(BarStep(0, -1), 0);
  EXPECT_EQ(BarStep(499, 1), 500);
}

// Digits are accepted, and one decimal separator, comma or point; a second one is refused even if
// it is the other sign. Key 8 is backspace and has to pass, or the text could not be corrected.
TEST(EditDelay, KeyFilter) {
  struct Caso {
    const char* text;
    char16_t tecla;
    bool aceita;
  };
  const std::vector<Caso> casos = {
      {"", u'5', true},  {"5", u',', true},  {"5", u'.', true},  {"5,", u'.', false},
      {"5.", u',', false}, {"5", u'a', false}, {"5", u'-', false}, {"5,5", 8, true},
  };
  for (const Caso& c : casos)
    EXPECT_EQ(DelayAcceptsKey(QString::fromLatin1(c.text), QChar(c.tecla)), c.aceita)
        << c.text << " + " << static_cast<int>(c.tecla);
}

// Flag 2 alone triggers, from the start up to but not including the end. Positions are compared in
// milliseconds: 9.9996 rounds to 10.000 and enters, while 9.998 does not. A player already in
// black does not enter again.
TEST(SkipBlack, TriggerOnlyInsideABlackSkip) {
  struct Caso {
    int flag;
    bool jaEmBlack;
    double pos;
    bool entra;
  };
  // Skip from 10 s to 20 s.
  const std::vector<Caso> casos = {
      {2, false, 10.0, true},   {2, false, 9.9996, true},  // rounds to 10.000
      {2, false, 9.998, false}, {2, false, 19.999, true},
      {2, false, 20.0, false},  {1, false, 15.0, false},   {0, false, 15.0, false},
      {3, false, 15.0, false},  {2, true, 15.0, false},
  };
  for (const Caso& c : casos)
    EXPECT_EQ(EntersBlack(c.flag, c.jaEmBlack, c.pos, 10.0, 20.0), c.entra) << c.flag << " " << c.pos;
}
