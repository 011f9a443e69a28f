// Start-up time of the program: from process start to the main window shown (its show step
// done), without the 1000 ms splash pause, as the program itself logs it. Starts the built
// kestrava several times, each in fresh private folders and offscreen, and prints the figures.
//
//   startup_time [path/to/kestrava] [runs]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

// Each round runs the program in a new folder tree and reads its output until the start-up line
// appears. The sample is the number in that line, so polling delays here do not add to it. A round
// without a figure ends the bench with status 1; otherwise the samples are sorted for the summary.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  const QString programa = args.size() > 1 ? args.at(1)
                                           : QCoreApplication::applicationDirPath() + "/../app/kestrava";
  // Text that is not a number converts to 0 and is raised to 1, so figuras is not empty when
  // front() is read.
  const int rodadas = args.size() > 2 ? std::max(1, args.at(2).toInt()) : 5;
  const QRegularExpression re(QStringLiteral("main window shown: (\\d+) ms"));

  std::vector<int> figuras;
  for (int i = 0; i < rodadas; ++i) {
    // Removed at the end of each round, so no settings carry over.
    QTemporaryDir raiz;
    for (const char* d : {"home", "config", "data", "state", "runtime"}) QDir(raiz.path()).mkpath(d);
    QFile::setPermissions(raiz.path() + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                        QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", raiz.path() + "/home");
    env.insert("XDG_CONFIG_HOME", raiz.path() + "/config");
    env.insert("XDG_DATA_HOME", raiz.path() + "/data");
    env.insert("XDG_STATE_HOME", raiz.path() + "/state");
    env.insert("XDG_RUNTIME_DIR", raiz.path() + "/runtime");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(programa, {QStringLiteral("/instancia:1")});
    QByteArray saida;
    QElapsedTimer prazo;
    prazo.start();
    int ms = -1;
    // A program that fails to start or exits early ends the wait before the 60 s limit, with ms
    // still -1.
    while (ms < 0 && prazo.elapsed() < 60000 && p.state() != QProcess::NotRunning) {
      p.waitForReadyRead(200);
      // Output can arrive in pieces, so it is gathered and matched whole; the pattern's closing "
      // ms" keeps a half-read number from matching.
      saida += p.readAll();
      const auto m = re.match(QString::fromUtf8(saida));
      if (m.hasMatch()) ms = m.captured(1).toInt();
    }
    p.kill();
    // Lets the process end before its folders are deleted.
    p.waitForFinished(5000);
    if (ms < 0) {
      std::fprintf(stderr, "run %d: no start-up figure in the output:\n%s\n", i + 1, saida.constData());
      return 1;
    }
    std::printf("run %d: %d ms\n", i + 1, ms);
    figuras.push_back(ms);
  }
  std::sort(figuras.begin(), figuras.end());
  // For an even count the median is the upper middle value: 410, 420, 450, 480 gives index 2, 450.
  std::printf("start to main window shown (without splash pause), %d runs: min %d ms, median %d ms, max %d ms\n",
              rodadas, figuras.front(), figuras[figuras.size() / 2], figuras.back());
  return 0;
}
