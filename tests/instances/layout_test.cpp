// The arithmetic of the layout: scaled bounds, font heights, monitor limits and grid cells.

#include "instances/InstanceCoordination.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <vector>

namespace {

using kv::instances::fontFactor;
using kv::instances::gridCell;
using kv::instances::mulDivRound;
using kv::instances::scaleBounds;

TEST(Layout, ControlBoundsScaleEdgeByEdge) {
  struct Caso {
    const char* porque;
    QRect design;  // left, top, width, height at 1594 x 873
    int cw, ch;
    QRect esperado;
  };
  const std::vector<Caso> casos = {
      {"a grid cell of 797 x 436", QRect(10, 2, 784, 442), 797, 436, QRect(5, 1, 392, 221)},
      {"the design size itself", QRect(10, 2, 784, 442), 1594, 873, QRect(10, 2, 784, 442)},
      {"a 1920 x 1080 monitor", QRect(0, 57, 1594, 446), 1920, 1080, QRect(0, 71, 1920, 551)},
      // 1 x 797 / 1594 is exactly one half: MulDiv rounds it away from zero.
      {"a half rounds up", QRect(1, 0, 2, 1), 797, 873, QRect(1, 0, 1, 1)},
      {"the window's full width stays full", QRect(0, 0, 1594, 873), 960, 540, QRect(0, 0, 960, 540)},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.porque);
    EXPECT_EQ(scaleBounds(c.design, c.cw, c.ch, 1594, 873), c.esperado);
  }
}

TEST(Layout, ControlsThatTouchedStillTouch) {
  // Two neighbours at design time, for a range of odd client sizes.
  const QRect a(0, 0, 797, 57), b(797, 0, 797, 57), c(0, 57, 1594, 446);
  for (int cw = 301; cw <= 2561; cw += 37) {
    for (int ch = 211; ch <= 1441; ch += 41) {
      const QRect sa = scaleBounds(a, cw, ch, 1594, 873), sb = scaleBounds(b, cw, ch, 1594, 873),
                  sc = scaleBounds(c, cw, ch, 1594, 873);
      ASSERT_EQ(sa.left() + sa.width(), sb.left()) << cw << "x" << ch;
      ASSERT_EQ(sa.top() + sa.height(), sc.top()) << cw << "x" << ch;
      ASSERT_EQ(sb.left() + sb.width(), cw) << cw << "x" << ch;
    }
  }
}

TEST(Layout, MulDivRoundsHalvesAwayFromZero) {
  EXPECT_EQ(mulDivRound(1, 1, 2), 1);
  EXPECT_EQ(mulDivRound(-1, 1, 2), -1);
  EXPECT_EQ(mulDivRound(3, 1, 4), 1);
  EXPECT_EQ(mulDivRound(1, 1, 4), 0);
  EXPECT_EQ(mulDivRound(2000000000, 3, 4), 1500000000) << "no overflow of the product";
  EXPECT_EQ(mulDivRound(5, 5, 0), 0);
}

TEST(Layout, FontFactorAndHeights) {
  struct Caso {
    const char* porque;
    int cw, ch;
    bool grade;
    double ppi, ppiBase;
    double fator;
  };
  const std::vector<Caso> casos = {
      {"grid cell of 797 x 436: the smaller ratio", 797, 436, true, 96, 96, 436.0 / 873.0},
      {"grid on a larger cell: fonts never grow", 1920, 1080, true, 96, 96, 1.0},
      {"monitor mode keeps the design size", 797, 436, false, 96, 96, 1.0},
      {"monitor mode on a denser screen", 1920, 1080, false, 144, 96, 1.5},
      {"grid and density together", 797, 436, true, 192, 96, 2.0 * 436.0 / 873.0},
      {"no density known", 797, 436, false, 144, 0, 1.0},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.porque);
    EXPECT_NEAR(fontFactor(c.cw, c.ch, 1594, 873, c.grade, c.ppi, c.ppiBase), c.fator, 1e-12);
  }
  const double f = fontFactor(797, 436, 1594, 873, true, 96, 96);
  EXPECT_NEAR(f, 0.49943, 1e-5);
  struct Altura {
    int base;
    double fator;
    int esperada;
  };
  const std::vector<Altura> alturas = {
      {-11, f, -5}, {-19, f, -9}, {-11, 1.0, -11},
      {-11, 0.04, -11},  // rounds to 0: the design height stays
      {-5, 0.5, -2},     // -2.5: ties go to the even neighbour
      {-7, 0.5, -4},     // -3.5
      {12, 0.5, 6},      {-16, 1.5, -24},
  };
  for (const Altura& a : alturas) EXPECT_EQ(EscalaFonte(a.base, a.fator), a.esperada) << a.base << " x " << a.fator;
}

TEST(Layout, MonitorIndexIsLimitedToTheMonitorsPresent) {
  struct Caso {
    int n, monitores, esperado;
  };
  const std::vector<Caso> casos = {
      {0, 1, 0}, {2, 1, 0},  // instance 3's default on a one-monitor machine
      {1, 2, 1}, {5, 2, 1},  {-1, 2, 0}, {-100, 3, 0}, {3, 0, 0},
  };
  for (const Caso& c : casos) EXPECT_EQ(MonitorValido(c.n, c.monitores), c.esperado) << c.n << " of " << c.monitores;
}

TEST(Layout, GridQuartersOfAMonitor) {
  const QRect m(0, 0, 1920, 1080);
  EXPECT_EQ(gridCell(m, 1), QRect(0, 0, 960, 540));
  EXPECT_EQ(gridCell(m, 2), QRect(960, 0, 960, 540));
  EXPECT_EQ(gridCell(m, 3), QRect(0, 540, 960, 540));
  EXPECT_EQ(gridCell(m, 4), QRect(960, 540, 960, 540)) << "right edge 1920, bottom 1080";
  EXPECT_EQ(gridCell(m, 7), QRect(0, 0, 960, 540));
  // A second monitor to the right, odd sizes: the remainders stay uncovered.
  const QRect segundo(1920, 0, 1281, 721);
  EXPECT_EQ(gridCell(segundo, 2), QRect(2560, 0, 640, 360));
  EXPECT_EQ(gridCell(segundo, 4), QRect(2560, 360, 640, 360));
}

// Instances are not dumpable, and the kernel shows most of their /proc files as root's:
// ending a stuck one must still see that it is this user's. Run as an ordinary user (nobody
// when the test is root) so that root's files cannot pass for ours.
TEST(EndProcess, EndsAnInstanceThatIsNotDumpable) {
  const pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    int ready[2];
    if (::pipe(ready) != 0) ::_exit(3);
    const pid_t instance = ::fork();
    if (instance < 0) ::_exit(3);
    if (instance == 0) {
      ::prctl(PR_SET_DUMPABLE, 0);
      const char c = 1;
      if (::write(ready[1], &c, 1) != 1) ::_exit(3);
      for (;;) ::pause();
    }
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) ::_exit(3);
    const bool ended = kv::instances::endProcess(instance, kv::instances::processStartTicks(instance));
    int status = 0;
    if (!ended) ::kill(instance, SIGKILL);
    ::waitpid(instance, &status, 0);
    ::_exit(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == 3 ? "the test could not be set up" : "the instance was not ended");
}

}  // namespace
