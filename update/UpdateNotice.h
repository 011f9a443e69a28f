#pragma once
// The update notice on the main window: the background check at start, the product values
// that announce a newer version to every instance, the menu entry, and the notice window that
// opens by itself once per announced version.
//
// The main window owns one TUpdateNotice (its parent) and:
//   - at creation, calls CreateUpdateMenu(menuBar(), <the "Sair" action>);
//   - at the end of its first show, calls IniciaVerificacaoAtualizacao() when no other
//     instance has finished starting (OutraInstanciaLiberada() is false), then
//     AtualizaMenuAtualizacao();
//   - calls AtualizaMenuAtualizacao() from its 2000 ms instance timer and on message 32869;
//   - calls SetWindowClosing([this] { return FEncerrando; }) (or MarkClosing() when it starts
//     to close), so a result that arrives while it closes is dropped.
//
// Threads: everything here runs on the UI thread except the fetch, which runs on a worker
// thread that frees itself and hands a positive result back with a queued call.

#include "update/Manifest.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>

class QAction;
class QMenuBar;
class QWidget;

// `Versao` and the installed version are both valid versions and `Versao` is the greater.
bool VersaoMaiorQueInstalada(const QString& Versao);

class TUpdateNotice : public QObject {
  Q_OBJECT
 public:
  // Blocking check run on the worker thread; ConsultaAtualizacao unless a test replaces it.
  using CheckFunction = std::function<bool(const QString& installedVersion, TInfoAtualizacao& info)>;

  explicit TUpdateNotice(QWidget* mainWindow);
  ~TUpdateNotice() override;

  // Creates MenuAtualizacao, owned by the main window, invisible, and inserts it into the
  // menu bar's top level just before `quitAction` (appended when `quitAction` is null).
  QAction* CreateUpdateMenu(QMenuBar* menu, QAction* quitAction);
  // Adopts an entry the main window made itself (connects its click).
  void UseUpdateMenu(QAction* entry);
  QAction* MenuAtualizacao() const { return m_menu; }

  // Starts the background check when "verifica_atualizacao" allows it. At most one check
  // runs at a time.
  void IniciaVerificacaoAtualizacao();
  // Stores a positive result product-wide and announces it (menu, other instances, and the
  // notice window the first time this version is seen).
  void RegistraAtualizacao(const TInfoAtualizacao& Info);
  // Shows, hides and captions MenuAtualizacao from the stored values.
  void AtualizaMenuAtualizacao();
  // Opens a new notice window from the stored values; null when there is nothing newer to
  // announce.
  QWidget* MostraJanelaAtualizacao();

  // The window is closing: a result that arrives from now on is dropped.
  void MarkClosing() { m_closing = true; }
  // Alternatively, the window's own closing flag, asked when a result arrives (FEncerrando).
  void SetWindowClosing(std::function<bool()> closing) { m_windowClosing = std::move(closing); }
  bool CheckRunning() const { return m_running; }

  // Test and wiring hooks.
  void SetCheck(CheckFunction check) { m_check = std::move(check); }
  // Posts message 32869 to every other running instance; by default the instance endpoint.
  void SetNotifyOthers(std::function<void()> notify) { m_notifyOthers = std::move(notify); }

 public slots:
  void MenuAtualizacaoClick();

 signals:
  // Emitted on the UI thread when a background check has ended (whatever its result and
  // whether or not it was dropped).
  void checkFinished();

 private:
  void PositiveResult(const TInfoAtualizacao& info);

  QPointer<QWidget> m_window;
  QPointer<QAction> m_menu;
  CheckFunction m_check;
  std::function<void()> m_notifyOthers;
  std::function<bool()> m_windowClosing;
  bool m_closing = false;
  bool m_running = false;
};
