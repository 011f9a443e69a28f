/*
 * Chooses the manifest address, fetches it with a blocking GET and passes the body to
 * ConfereManifesto, whose verdict is the result. The wait runs in a local event loop on the
 * calling thread, where timers enforce the two time limits and watch for an interruption request.
 * The extra certificate authorities are the only state shared between threads here, and a mutex
 * guards them.
 */
#include "update/Atualizacao.h"

#include "config/funcoes.h"
#include "platform/Log.h"

#include <QDateTime>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <exception>
#include <mutex>

namespace {

constexpr std::string_view kComponente = "update";

std::mutex g_autoridadesMutex;
QList<QSslCertificate> g_autoridadesExtras;

// Returns a copy, so the fetch works on its own list after the lock is released.
QList<QSslCertificate> AutoridadesExtras() {
  std::lock_guard lock(g_autoridadesMutex);
  return g_autoridadesExtras;
}

// GETs `url` and hands back the body of a 200 answer. The connection phase (TCP and TLS up,
// request out) gets kTimeoutConexaoMs; from then on the whole answer gets kTimeoutRespostaMs,
// so a silent false comes after about ten seconds at most.
bool Busca(const QUrl& url, QByteArray& corpo) {
  QNetworkAccessManager rede;
  QNetworkRequest pedido(url);
  // Neither read from a cache nor written to one, so each check sees what the server holds now.
  pedido.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  pedido.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  pedido.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  pedido.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  const QList<QSslCertificate> extras = AutoridadesExtras();
  if (!extras.isEmpty()) {
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(extras);
    pedido.setSslConfiguration(ssl);
  }

  QNetworkReply* resposta = rede.get(pedido);
  QEventLoop laco;
  QTimer relogio;
  relogio.setSingleShot(true);
  bool emResposta = false;
  bool excedeu = false;
  // Whichever sign of progress comes first switches the deadline; later ones change nothing, so a
  // slow trickle of data cannot extend it. If TLS is up at 3500 ms, the fetch is given up at 9500
  // ms.
  auto entraEmResposta = [&] {
    if (emResposta) return;
    emResposta = true;
    relogio.start(kv::update::kTimeoutRespostaMs);
  };
  QObject::connect(resposta, &QNetworkReply::encrypted, &laco, entraEmResposta);
  QObject::connect(resposta, &QNetworkReply::requestSent, &laco, entraEmResposta);
  QObject::connect(resposta, &QNetworkReply::metaDataChanged, &laco, entraEmResposta);
  QObject::connect(resposta, &QNetworkReply::readyRead, &laco, [&] {
    entraEmResposta();
    // Tested before reading, so the excess is not copied into corpo: 1048000 bytes held plus 1000
    // waiting exceed 1048576. The flag lets the log tell this abort from a timeout.
    if (resposta->bytesAvailable() + corpo.size() > kv::update::kTamanhoMaximoManifesto) {
      excedeu = true;
      resposta->abort();
      return;
    }
    corpo += resposta->readAll();
  });
  // Aborting makes the reply emit finished, which ends the loop; the timeout and the interruption
  // check both rely on that.
  QObject::connect(&relogio, &QTimer::timeout, resposta, &QNetworkReply::abort);
  QObject::connect(resposta, &QNetworkReply::finished, &laco, &QEventLoop::quit);
  // The application may be quitting: it asks the worker to stop rather than wait ten seconds.
  QTimer vigia;
  QObject::connect(&vigia, &QTimer::timeout, resposta, [resposta] {
    if (QThread::currentThread()->isInterruptionRequested()) resposta->abort();
  });
  vigia.start(100);
  relogio.start(kv::update::kTimeoutConexaoMs);
  // A reply that has already finished would not emit the signal again, and the loop would then
  // never quit.
  if (!resposta->isFinished()) laco.exec();

  // Stays 0 when no HTTP answer arrived.
  const int status = resposta->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QNetworkReply::NetworkError erro = resposta->error();
  if (!excedeu && erro == QNetworkReply::NoError) corpo += resposta->readAll();
  if (erro != QNetworkReply::NoError || excedeu)
    kv::log::debug(kComponente, QStringLiteral("manifest fetch failed (HTTP %1): %2")
                                    .arg(status)
                                    .arg(excedeu ? QStringLiteral("body too large")
                                                 : resposta->errorString()));
  // Deleted before the function ends, while the manager and the locals captured by its handlers
  // still exist.
  delete resposta;
  // The status is tested as well because an answer such as 204 counts as no error for Qt.
  return !excedeu && erro == QNetworkReply::NoError && status == 200;
}

}  // namespace

namespace kv::update {

void DefineAutoridadesExtras(const QList<QSslCertificate>& autoridades) {
  std::lock_guard lock(g_autoridadesMutex);
  g_autoridadesExtras = autoridades;
}

}  // namespace kv::update

QString UrlManifesto() {
  const QString base = kv::update::CurrentEnvironment().urlBase;
  const QString padrao =
      base + QString::fromLatin1(kv::update::kProductCode).toLower() + QStringLiteral("/manifest.json");
  QString sobrescrita;
  try {
    sobrescrita = registrar_maquina(QStringLiteral("ler"), QStringLiteral("atualizacao_manifesto_url"),
                                    QString()).trimmed();
  } catch (const std::exception& e) {
    // An unreadable override is treated like a foreign one: the built-in address holds.
    kv::log::warning(kComponente, std::string("manifest address override unreadable: ") + e.what());
    return padrao;
  }
  // The build's base address ends in a slash, so the prefix test covers the whole host name and
  // not just its beginning.
  if (!sobrescrita.isEmpty() && sobrescrita.startsWith(base, Qt::CaseSensitive)) return sobrescrita;
  return padrao;
}

bool ConsultaAtualizacao(const QString& VersaoInstalada, TInfoAtualizacao& Info) {
  // Cleared first, so a failed check does not leave the result of an earlier one behind.
  Info.Clear();
  try {
    const QUrl url(UrlManifesto() + QStringLiteral("?t=") +
                   QString::number(QDateTime::currentSecsSinceEpoch()));
    // Skips the request entirely when the thread has already been asked to stop.
    if (!url.isValid() || QThread::currentThread()->isInterruptionRequested()) return false;
    QByteArray corpo;
    if (!Busca(url, corpo)) return false;
    return ConfereManifesto(QString::fromUtf8(corpo), VersaoInstalada, Info);
  } catch (const std::exception& e) {
    kv::log::debug(kComponente, std::string("update check failed: ") + e.what());
    return false;
  }
}
