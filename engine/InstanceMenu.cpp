// The instance menu (switching to, starting and adding instances), the instance timer and the
// closing of all running instances at once.

#include "engine/TFrmPrincipal.h"

#include "config/funcoes.h"
#include "platform/ProductVersion.h"
#include "instances/InstanceCoordination.h"
#include "platform/InstanceEndpoint.h"
#include "platform/InstanceLock.h"
#include "platform/Log.h"
#include "ui/Dialogs.h"
#include "update/UpdateNotice.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <array>
#include <exception>

namespace {

constexpr std::string_view kLog = "instancias";

// Reads the grid flag from the machine-wide settings, with "0" (grid off) as the default. Both
// callers wrap it in a try, because a failed read reaches them as an exception.
bool gridOnInStore() {
  return FlagIsOn(registrar_maquina(QStringLiteral("ler"), QStringLiteral("grade_ativa"), QStringLiteral("0")));
}

}  // namespace

// For this instance the answer is its own stop button: enabled means recording, and a button not
// yet created means no. Other instances are looked up through the instances module.
bool TFrmPrincipal::InstanciaEstaGravando(int N) const {
  if (N == InstanceID) return BtStopRec && BtStopRec->isEnabled();
  return kv::instances::recordingByValue(N);
}

// ---------------------------------------------------------------------------------------------
// Menu "Instancias"

void TFrmPrincipal::AtualizaMenuInstancias() {
  // An exception drops the rest of the refresh: entries already handled keep their new state and
  // the later ones their old one.
  try {
    bool anyFree = false;
    // Instance 1 is not counted, so the entry for a new instance disappears once 2 up to the last
    // are configured.
    for (int n = 2; n <= kv::kLastInstance; ++n)
      if (!InstanciaConfigurada(n)) anyFree = true;
    NovaInstancia1->setVisible(anyFree);
    for (int n = kv::kFirstInstance; n <= kv::kLastInstance; ++n)
      AtualizaItemMenuInstancia(MenuInstancia[static_cast<size_t>(n - 1)], n);
    MenuFecharTodas->setVisible(kv::instances::runningCount() > 1);
    const bool gridOn = gridOnInStore();
    MenuOrganizarGrade->setText(gridOn ? QStringLiteral("Desfazer Grade") : QStringLiteral("Organizar em Grade"));
    // Applies the flag just read to this window as well, so caption and layout agree without
    // waiting for the instance timer.
    SincronizarGrade(gridOn);
  } catch (const std::exception& e) {
    kv::log::warning(kLog, QStringLiteral("instance menu not refreshed: %1").arg(QString::fromLocal8Bit(e.what())));
  }
}

// A stopped instance can be started from its entry, in the grid or out of it. A running one can be
// switched to only outside the grid, and never to itself. Seen from instance 2 outside the grid,
// with 3 running and 4 stopped: 2 is disabled, 3 and 4 are enabled.
void TFrmPrincipal::AtualizaItemMenuInstancia(QAction* item, int N) {
  if (!item) return;
  const QString number = QString::number(N);
  // This instance runs by definition: its window is asking.
  const bool running = N == InstanceID || InstanciaEstaRodando(N);
  if (!running) {
    item->setText(QStringLiteral("Instancia ") + number);
    item->setEnabled(true);
  } else if (FEmGrade) {
    item->setText(QStringLiteral("Instancia ") + number + QStringLiteral(" (em grade)"));
    item->setEnabled(false);
  } else {
    item->setText(QStringLiteral("Comutar para Instancia ") + number);
    item->setEnabled(N != InstanceID);
  }
}

// The instance number travels in the action's data. A sender that is not an action yields 0, which
// the range check rejects.
void TFrmPrincipal::InstanciaMenuClick() {
  auto* item = qobject_cast<QAction*>(sender());
  const int N = item ? item->data().toInt() : 0;
  if (N < kv::kFirstInstance || N > kv::kLastInstance || N == InstanceID) return;
  if (InstanciaEstaRodando(N)) {
    // Its own process restores and raises its window; one still starting has none yet.
    if (kv::HJanelaInstancia peer = JanelaDaInstancia(N)) {
      peer->pedirParaFrente();
      kv::log::info(kLog, QStringLiteral("instance %1 asked to come forward").arg(N));
    } else {
      kv::log::info(kLog, QStringLiteral("instance %1 has no window yet").arg(N));
    }
    return;
  }
  kv::instances::startInstance(N);
}

void TFrmPrincipal::NovaInstancia1Click() {
  for (int n = 2; n <= kv::kLastInstance; ++n) {
    // Starts as true so that an instance whose settings cannot be read counts as taken and is
    // skipped, not started as a new one.
    bool configured = true;
    try {
      configured = InstanciaConfigurada(n);
    } catch (const std::exception& e) {
      kv::log::warning(kLog, QStringLiteral("instance %1's settings unreadable: %2").arg(n).arg(QString::fromLocal8Bit(e.what())));
    }
    if (!configured) {
      kv::instances::startInstance(n);
      return;
    }
  }
  MessageBox(QStringLiteral("As 4 instancias ja estao configuradas.\r\nUse o menu \"Instancias\" pra abrir a que deseja."));
}

// Polls the shared flag, so a grid change made by another instance arrives here even without its
// message. A failed read is only logged, and the update menu is still refreshed.
void TFrmPrincipal::TimerInstanciasTimer() {
  if (FEncerrando) return;
  try {
    SincronizarGrade(gridOnInStore());
  } catch (const std::exception& e) {
    kv::log::warning(kLog, QStringLiteral("grid state unreadable: %1").arg(QString::fromLocal8Bit(e.what())));
  }
  if (updateNotice_) updateNotice_->AtualizaMenuAtualizacao();
}

// ---------------------------------------------------------------------------------------------
// "Fechar todas as Instancias"

void TFrmPrincipal::FecharTodasInstanciasClick() {
  if (FEncerrando || kv::instances::runningCount() <= 1) return;

  QStringList recording;
  // Checked before any instance is asked to close, so a single recording blocks the whole action
  // instead of leaving it half done.
  for (int n = kv::kFirstInstance; n <= kv::kLastInstance; ++n) {
    const bool running = n == InstanceID || InstanciaEstaRodando(n);
    if (running && InstanciaEstaGravando(n)) recording << QString::number(n);
  }
  if (!recording.isEmpty()) {
    kv::log::info(kLog, QStringLiteral("close all refused: instance(s) %1 recording").arg(recording.join(QStringLiteral(", "))));
    MessageBox(QStringLiteral("Nao e possivel fechar todas as instancias: a(s) Instancia(s) ") +
               recording.join(QStringLiteral(", ")) +
               QStringLiteral(" esta(ao) gravando.\r\nPare a gravacao antes de fechar todas de uma vez."));
    return;
  }

  const int running = kv::instances::runningCount();
  if (kv::ui::messageBox(this, kv::ui::BoxKind::Question, kv::ProductTitle(),
                         QStringLiteral("Deseja realmente fechar as ") + QString::number(running) +
                             QStringLiteral(" instancias em execucao?"),
                         QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;

  // No commands while waiting; the window still paints.
  TimerInstancias->stop();
  // The wait below processes events, so an enabled window could start this method again. The
  // instance timer is not restarted, because every way out from here has this instance closing.
  setEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Indexed by instance number, so slot 0 stays unused. A pid still 0 after the wait means that
  // instance was never reached.
  std::array<bool, 5> avisada{};
  std::array<pid_t, 5> pids{};
  std::array<unsigned long long, 5> startTicks{};
  QElapsedTimer waited;
  waited.start();
  kv::log::info(kLog, QStringLiteral("closing all %1 instances").arg(running));
  bool otherRunning = false;
  do {
    otherRunning = false;
    for (int n = kv::kFirstInstance; n <= kv::kLastInstance; ++n) {
      if (n == InstanceID || !InstanciaEstaRodando(n)) continue;
      otherRunning = true;
      if (avisada[static_cast<size_t>(n)]) continue;
      // A peer without a window yet is tried again on the next round. Pid and start ticks are
      // taken before the message goes out, while the process is still there; together they
      // identify it even if the pid is reused later.
      if (kv::HJanelaInstancia peer = JanelaDaInstancia(n)) {
        pids[static_cast<size_t>(n)] = peer->processo();
        startTicks[static_cast<size_t>(n)] = kv::instances::processStartTicks(peer->processo());
        peer->postarMensagem(kv::kMsgFecharInstancia);
        avisada[static_cast<size_t>(n)] = true;
        kv::log::info(kLog, QStringLiteral("instance %1 (pid %2) asked to close").arg(n).arg(peer->processo()));
      }
    }
    // Processing events also lets a close request for this instance arrive, which sets FEncerrando
    // and ends the wait. Otherwise it ends when no other instance runs or PRAZO_MS has passed.
    if (otherRunning) {
      QCoreApplication::processEvents();
      QThread::msleep(100);
    }
  } while (otherRunning && !FEncerrando && waited.elapsed() <= PRAZO_MS);
  QApplication::restoreOverrideCursor();
  setEnabled(true);
  // Another instance closing everything may have closed this one meanwhile.
  if (FEncerrando) return;

  QStringList remaining;
  // Asked afresh, since a peer may have finished after the last round.
  for (int n = kv::kFirstInstance; n <= kv::kLastInstance; ++n)
    if (n != InstanceID && InstanciaEstaRodando(n)) remaining << QString::number(n);
  if (!remaining.isEmpty()) {
    kv::log::info(kLog, QStringLiteral("instance(s) %1 still running after %2 ms")
                            .arg(remaining.join(QStringLiteral(", ")))
                            .arg(waited.elapsed()));
    const auto answer = kv::ui::messageBox(
        this, kv::ui::BoxKind::Warning, kv::ProductTitle(),
        QStringLiteral("A(s) Instancia(s) ") + remaining.join(QStringLiteral(", ")) +
            QStringLiteral(" nao terminou(aram) de fechar.\r\nDeseja forcar o encerramento?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::Yes) {
      for (const QString& text : remaining) {
        const int n = text.toInt();
        const auto i = static_cast<size_t>(n);
        // The question may have stood open for a while: instances that ended meanwhile are
        // skipped, as are those with no recorded process.
        if (!InstanciaEstaRodando(n) || pids[i] == 0) continue;
        // A recording instance is never ended: its buffer is worth more than the close.
        if (InstanciaEstaGravando(n)) {
          kv::log::info(kLog, QStringLiteral("instance %1 records: left running").arg(n));
          continue;
        }
        kv::instances::endProcess(pids[i], startTicks[i]);
      }
    }
  }
  // This instance closes last, even when the answer was No or a recording peer was left running.
  EncerrarInstancia();
}
