/*
 * Runs one update check on a worker thread and turns a positive answer into stored product values,
 * a menu entry and a notice window. The result travels from the worker through a queued call to
 * PositiveResult and on to RegistraAtualizacao, which stores it. The menu and the window never
 * take it from memory: both read the stored values again and compare them with the installed
 * version, so an instance that ran no check can show the same notice. The running and closing
 * flags are plain bools because only the UI thread touches them.
 */
#include "update/UpdateNotice.h"

#include "config/Settings.h"
#include "config/funcoes.h"
#include "instances/InstanceCoordination.h"
#include "platform/InstanceEndpoint.h"
#include "platform/Log.h"
#include "update/Atualizacao.h"
#include "update/UpdateNoticeWindow.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenuBar>
#include <QThread>
#include <QWidget>

#include <exception>
#include <memory>

namespace {

constexpr std::string_view kLog = "update";

// The stored values' table, with their reader and writer.
using namespace kv::config;

// The default way to reach the other instances: message 32869 to each running main window.
void NotifyOtherInstancesByEndpoint() { AvisarOutrasInstancias(kv::kMsgSincronizarGrade); }

}  // namespace

bool VersaoMaiorQueInstalada(const QString& Versao) {
  VersionParts announced{}, installed{};
  return DecompoeVersao(Versao, announced) && DecompoeVersao(kv::update::InstalledVersion(), installed) &&
         ComparaVersao(announced, installed) > 0;
}

TUpdateNotice::TUpdateNotice(QWidget* mainWindow)
    : QObject(mainWindow),
      m_window(mainWindow),
      m_check(&ConsultaAtualizacao),
      m_notifyOthers(&NotifyOtherInstancesByEndpoint) {}

TUpdateNotice::~TUpdateNotice() = default;

QAction* TUpdateNotice::CreateUpdateMenu(QMenuBar* menu, QAction* quitAction) {
  auto* entry = new QAction(m_window ? static_cast<QObject*>(m_window.data()) : this);
  entry->setObjectName(QStringLiteral("MenuAtualizacao"));
  entry->setVisible(false);
  if (menu) {
    if (quitAction)
      menu->insertAction(quitAction, entry);
    else
      menu->addAction(entry);
  }
  UseUpdateMenu(entry);
  return entry;
}

void TUpdateNotice::UseUpdateMenu(QAction* entry) {
  // Without this, adopting the same entry twice would connect it twice, and one click would open
  // two windows.
  if (m_menu) disconnect(m_menu, nullptr, this, nullptr);
  m_menu = entry;
  if (m_menu) connect(m_menu, &QAction::triggered, this, &TUpdateNotice::MenuAtualizacaoClick);
}

void TUpdateNotice::IniciaVerificacaoAtualizacao() {
  // m_running stays true until the queued finish step below, so a second call during a check
  // returns here without starting a thread.
  if (m_running || m_closing || (m_windowClosing && m_windowClosing())) return;
  bool enabled = true;
  try {
    // If the read throws, `enabled` keeps its initial true and the check still runs.
    enabled = LenientBool(readProductValue(kCheckUpdates), true);
  } catch (const std::exception& e) {
    kv::log::warning(kLog, std::string("update check setting unreadable: ") + e.what());
  }
  if (!enabled) return;

  m_running = true;
  const QString installedVersion = kv::update::InstalledVersion();
  // The worker gets copies of the function and the version, so it never reads members of an object
  // that may be destroyed while it runs.
  const CheckFunction check = m_check;
  QPointer<TUpdateNotice> self(this);
  // The worker owns its copy of the result; the queued step gets its own copy, so nothing is
  // shared once the worker has handed it over.
  QThread* worker = QThread::create([check, installedVersion, self] {
    TInfoAtualizacao info;
    bool positive = false;
    // An exception leaving the thread function would end the process, so a failed check is logged
    // and treated as no news.
    try {
      positive = check && check(installedVersion, info);
    } catch (const std::exception& e) {
      kv::log::debug(kLog, std::string("update check failed: ") + e.what());
    }
    if (!positive) return;
    // `self` is only tested on the UI thread, inside the queued step.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, info] {
          if (self) self->PositiveResult(info);
        },
        Qt::QueuedConnection);
  });
  worker->setObjectName(QStringLiteral("kv-update-check"));
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  // Queued behind the result (posted before the thread finished), so the result is handled
  // first and the flag then cleared.
  connect(worker, &QThread::finished, this,
          [this] {
            m_running = false;
            emit checkFinished();
          },
          Qt::QueuedConnection);
  // A quitting application does not wait out the time-outs: the fetch watches for this.
  connect(qApp, &QCoreApplication::aboutToQuit, worker,
          [worker] {
            // The request only sets a flag that the fetch has to notice, so the wait is bounded:
            // quitting is held up by 3 seconds at most.
            worker->requestInterruption();
            worker->wait(3000);
          },
          Qt::DirectConnection);
  worker->start(QThread::LowPriority);
}

void TUpdateNotice::PositiveResult(const TInfoAtualizacao& info) {
  // Asked again here because closing may have begun while the check was running.
  if (m_closing || (m_windowClosing && m_windowClosing()) || QCoreApplication::closingDown())
    return;
  RegistraAtualizacao(info);
}

void TUpdateNotice::RegistraAtualizacao(const TInfoAtualizacao& Info) {
  bool openWindow = false;
  try {
    // Storing comes before announcing because the menu and the window read these values back. When
    // a write throws, the method returns and nothing is announced.
    writeProductValue(kUpdateVersion, Info.Versao);
    writeProductValue(kUpdateProduct, Info.Produto);
    writeProductValue(kUpdateNotes, Info.Notas);
    writeProductValue(kUpdateOtherYear, Info.OutroAno ? QStringLiteral("1") : QStringLiteral("0"));
  } catch (const std::exception& e) {
    kv::log::warning(kLog, std::string("could not store the announced update: ") + e.what());
    return;
  }
  AtualizaMenuAtualizacao();
  if (m_notifyOthers) m_notifyOthers();
  try {
    if (readProductValue(kUpdateAnnounced) != Info.Versao) {
      writeProductValue(kUpdateAnnounced, Info.Versao);
      openWindow = true;
    }
  } catch (const std::exception& e) {
    kv::log::warning(kLog, std::string("could not record the update notice: ") + e.what());
  }
  if (openWindow) MostraJanelaAtualizacao();
}

void TUpdateNotice::AtualizaMenuAtualizacao() {
  if (!m_menu) return;
  try {
    const QString version = readProductValue(kUpdateVersion);
    // A stored version outlives the update it announced, so being non-empty is not enough: it must
    // still be newer than this build.
    const bool visible = !version.isEmpty() && VersaoMaiorQueInstalada(version);
    if (m_menu->isVisible() != visible) m_menu->setVisible(visible);
    if (!visible) return;
    const QString caption =
        readProductValue(kUpdateOtherYear) == QLatin1String("1")
            ? QStringLiteral("Nova versão anual disponível")
            : QStringLiteral("Nova versão ") + version + QStringLiteral(" disponível");
    if (m_menu->text() != caption) m_menu->setText(caption);
  } catch (const std::exception& e) {
    kv::log::debug(kLog, std::string("update menu refresh failed: ") + e.what());
  }
}

void TUpdateNotice::MenuAtualizacaoClick() { MostraJanelaAtualizacao(); }

QWidget* TUpdateNotice::MostraJanelaAtualizacao() {
  QString version, product, notes;
  bool otherYear = false;
  try {
    version = readProductValue(kUpdateVersion);
    // Tested again because the stored values may have changed since the menu was last refreshed.
    if (version.isEmpty() || !VersaoMaiorQueInstalada(version)) return nullptr;
    product = readProductValue(kUpdateProduct);
    otherYear = readProductValue(kUpdateOtherYear) == QLatin1String("1");
    notes = readProductValue(kUpdateNotes);
  } catch (const std::exception& e) {
    kv::log::warning(kLog, std::string("update notice values unreadable: ") + e.what());
    return nullptr;
  }
  // Each call makes a separate window that deletes itself on closing, so a caller must not keep
  // the returned pointer beyond that.
  auto* window = new TUpdateNoticeWindow(version, product, notes, otherYear, kv::update::InstalledVersion());
  window->show();
  return window;
}
