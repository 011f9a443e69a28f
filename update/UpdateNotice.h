#pragma once
// The update notice on the main window: the background check at start, the product values
// that announce a newer version to every instance, the menu entry, and the notice window that
// opens by itself once per announced version.
//
// The main window owns one TAvisoAtualizacao (its parent) and:
//   - at creation, calls CriaMenuAtualizacao(menuBar(), <the "Sair" action>);
//   - at the end of its first show, calls IniciaVerificacaoAtualizacao() when no other
//     instance has finished starting (OutraInstanciaLiberada() is false), then
//     AtualizaMenuAtualizacao();
//   - calls AtualizaMenuAtualizacao() from its 2000 ms instance timer and on message 32869;
//   - calls DefineEncerrando([this] { return FEncerrando; }) (or Encerrando() when it starts
//     to close), so a result that arrives while it closes is dropped.
//
// Threads: everything here runs on the UI thread except the fetch, which runs on a worker
// thread that frees itself and hands a positive result back with a queued call.

#include "update/Manifesto.h"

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

class TAvisoAtualizacao : public QObject {
  Q_OBJECT
 public:
  // Blocking check run on the worker thread; ConsultaAtualizacao unless a test replaces it.
  using Consulta = std::function<bool(const QString& versaoInstalada, TInfoAtualizacao& info)>;

  explicit TAvisoAtualizacao(QWidget* janelaPrincipal);
  ~TAvisoAtualizacao() override;

  // Creates MenuAtualizacao, owned by the main window, invisible, and inserts it into the
  // menu bar's top level just before `sair` (appended when `sair` is null).
  QAction* CriaMenuAtualizacao(QMenuBar* menu, QAction* sair);
  // Adopts an entry the main window made itself (connects its click).
  void UsaMenuAtualizacao(QAction* entrada);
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
  void Encerrando() { m_encerrando = true; }
  // Alternatively, the window's own closing flag, asked when a result arrives (FEncerrando).
  void DefineEncerrando(std::function<bool()> encerrando) { m_janelaEncerrando = std::move(encerrando); }
  bool VerificacaoEmCurso() const { return m_emCurso; }

  // Test and wiring hooks.
  void DefineConsulta(Consulta consulta) { m_consulta = std::move(consulta); }
  // Posts message 32869 to every other running instance; by default the instance endpoint.
  void DefineAvisoOutrasInstancias(std::function<void()> avisar) { m_avisarOutras = std::move(avisar); }

 public slots:
  void MenuAtualizacaoClick();

 signals:
  // Emitted on the UI thread when a background check has ended (whatever its result and
  // whether or not it was dropped).
  void verificacaoConcluida();

 private:
  void ResultadoPositivo(const TInfoAtualizacao& info);

  QPointer<QWidget> m_janela;
  QPointer<QAction> m_menu;
  Consulta m_consulta;
  std::function<void()> m_avisarOutras;
  std::function<bool()> m_janelaEncerrando;
  bool m_encerrando = false;
  bool m_emCurso = false;
};
