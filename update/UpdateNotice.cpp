#include "update/AvisoAtualizacao.h"

#include "config/Settings.h"
#include "config/funcoes.h"
#include "instances/InstanceCoordination.h"
#include "platform/InstanceEndpoint.h"
#include "platform/Log.h"
#include "update/Atualizacao.h"
#include "update/JanelaAtualizacao.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenuBar>
#include <QThread>
#include <QWidget>

#include <exception>
#include <memory>

namespace {

constexpr std::string_view kComponente = "update";

// The stored values' table, with their reader and writer.
using namespace kv::config;

// The default way to reach the other instances: message 32869 to each running main window.
void AvisarOutrasInstanciasPorEndpoint() { AvisarOutrasInstancias(kv::kMsgSincronizarGrade); }

}  // namespace

bool VersaoMaiorQueInstalada(const QString& Versao) {
  PartesVersao nova{}, instalada{};
  return DecompoeVersao(Versao, nova) && DecompoeVersao(kv::update::VersaoInstalada(), instalada) &&
         ComparaVersao(nova, instalada) > 0;
}

TAvisoAtualizacao::TAvisoAtualizacao(QWidget* janelaPrincipal)
    : QObject(janelaPrincipal),
      m_janela(janelaPrincipal),
      m_consulta(&ConsultaAtualizacao),
      m_avisarOutras(&AvisarOutrasInstanciasPorEndpoint) {}

TAvisoAtualizacao::~TAvisoAtualizacao() = default;

QAction* TAvisoAtualizacao::CriaMenuAtualizacao(QMenuBar* menu, QAction* sair) {
  auto* entrada = new QAction(m_janela ? static_cast<QObject*>(m_janela.data()) : this);
  entrada->setObjectName(QStringLiteral("MenuAtualizacao"));
  entrada->setVisible(false);
  if (menu) {
    if (sair)
      menu->insertAction(sair, entrada);
    else
      menu->addAction(entrada);
  }
  UsaMenuAtualizacao(entrada);
  return entrada;
}

void TAvisoAtualizacao::UsaMenuAtualizacao(QAction* entrada) {
  if (m_menu) disconnect(m_menu, nullptr, this, nullptr);
  m_menu = entrada;
  if (m_menu) connect(m_menu, &QAction::triggered, this, &TAvisoAtualizacao::MenuAtualizacaoClick);
}

void TAvisoAtualizacao::IniciaVerificacaoAtualizacao() {
  if (m_emCurso || m_encerrando || (m_janelaEncerrando && m_janelaEncerrando())) return;
  bool verificar = true;
  try {
    verificar = LenientBool(readProductValue(kCheckUpdates), true);
  } catch (const std::exception& e) {
    kv::log::warning(kComponente, std::string("update check setting unreadable: ") + e.what());
  }
  if (!verificar) return;

  m_emCurso = true;
  const QString versaoInstalada = kv::update::VersaoInstalada();
  const Consulta consulta = m_consulta;
  QPointer<TAvisoAtualizacao> eu(this);
  // The worker owns its copy of the result; the queued step gets its own copy, so nothing is
  // shared once the worker has handed it over.
  QThread* trabalhador = QThread::create([consulta, versaoInstalada, eu] {
    TInfoAtualizacao info;
    bool positivo = false;
    try {
      positivo = consulta && consulta(versaoInstalada, info);
    } catch (const std::exception& e) {
      kv::log::debug(kComponente, std::string("update check failed: ") + e.what());
    }
    if (!positivo) return;
    // `eu` is only tested on the UI thread, inside the queued step.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [eu, info] {
          if (eu) eu->ResultadoPositivo(info);
        },
        Qt::QueuedConnection);
  });
  trabalhador->setObjectName(QStringLiteral("kv-update-check"));
  connect(trabalhador, &QThread::finished, trabalhador, &QObject::deleteLater);
  // Queued behind the result (posted before the thread finished), so the result is handled
  // first and the flag then cleared.
  connect(trabalhador, &QThread::finished, this,
          [this] {
            m_emCurso = false;
            emit verificacaoConcluida();
          },
          Qt::QueuedConnection);
  // A quitting application does not wait out the time-outs: the fetch watches for this.
  connect(qApp, &QCoreApplication::aboutToQuit, trabalhador,
          [trabalhador] {
            trabalhador->requestInterruption();
            trabalhador->wait(3000);
          },
          Qt::DirectConnection);
  trabalhador->start(QThread::LowPriority);
}

void TAvisoAtualizacao::ResultadoPositivo(const TInfoAtualizacao& info) {
  if (m_encerrando || (m_janelaEncerrando && m_janelaEncerrando()) || QCoreApplication::closingDown())
    return;
  RegistraAtualizacao(info);
}

void TAvisoAtualizacao::RegistraAtualizacao(const TInfoAtualizacao& Info) {
  bool abrirJanela = false;
  try {
    writeProductValue(kUpdateVersion, Info.Versao);
    writeProductValue(kUpdateProduct, Info.Produto);
    writeProductValue(kUpdateNotes, Info.Notas);
    writeProductValue(kUpdateOtherYear, Info.OutroAno ? QStringLiteral("1") : QStringLiteral("0"));
  } catch (const std::exception& e) {
    kv::log::warning(kComponente, std::string("could not store the announced update: ") + e.what());
    return;
  }
  AtualizaMenuAtualizacao();
  if (m_avisarOutras) m_avisarOutras();
  try {
    if (readProductValue(kUpdateAnnounced) != Info.Versao) {
      writeProductValue(kUpdateAnnounced, Info.Versao);
      abrirJanela = true;
    }
  } catch (const std::exception& e) {
    kv::log::warning(kComponente, std::string("could not record the update notice: ") + e.what());
  }
  if (abrirJanela) MostraJanelaAtualizacao();
}

void TAvisoAtualizacao::AtualizaMenuAtualizacao() {
  if (!m_menu) return;
  try {
    const QString versao = readProductValue(kUpdateVersion);
    const bool mostrar = !versao.isEmpty() && VersaoMaiorQueInstalada(versao);
    if (m_menu->isVisible() != mostrar) m_menu->setVisible(mostrar);
    if (!mostrar) return;
    const QString legenda =
        readProductValue(kUpdateOtherYear) == QLatin1String("1")
            ? QStringLiteral("Nova versão anual disponível")
            : QStringLiteral("Nova versão ") + versao + QStringLiteral(" disponível");
    if (m_menu->text() != legenda) m_menu->setText(legenda);
  } catch (const std::exception& e) {
    kv::log::debug(kComponente, std::string("update menu refresh failed: ") + e.what());
  }
}

void TAvisoAtualizacao::MenuAtualizacaoClick() { MostraJanelaAtualizacao(); }

QWidget* TAvisoAtualizacao::MostraJanelaAtualizacao() {
  QString versao, produto, notas;
  bool outroAno = false;
  try {
    versao = readProductValue(kUpdateVersion);
    if (versao.isEmpty() || !VersaoMaiorQueInstalada(versao)) return nullptr;
    produto = readProductValue(kUpdateProduct);
    outroAno = readProductValue(kUpdateOtherYear) == QLatin1String("1");
    notas = readProductValue(kUpdateNotes);
  } catch (const std::exception& e) {
    kv::log::warning(kComponente, std::string("update notice values unreadable: ") + e.what());
    return nullptr;
  }
  auto* janela = new TJanelaAtualizacao(versao, produto, notas, outroAno, kv::update::VersaoInstalada());
  janela->show();
  return janela;
}
