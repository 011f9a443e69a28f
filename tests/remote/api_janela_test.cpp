// The API beside a main window in this process, for what needs the window in hand: the boxes a
// handler opens are answered here and the operator's answerer is put back, a dialog open on the
// station holds commands back, the stream's rebuilds are counted, and a recording that cannot
// write its buffer is refused or shown on the window, in the status and in the metrics.
#include "config/funcoes.h"
#include "engine/TFrmPrincipal.h"
#include "platform/Dialogs.h"
#include "platform/Paths.h"
#include "remote/ApiServer.h"
#include "remote/HttpServer.h"
#include "sdk/buffer/DelayBuffer.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QPushButton>
#include <QRegularExpression>

namespace {

const QByteArray kToken(64, '7');

kv::remote::HttpRequest pedido(const QByteArray& metodo, const QByteArray& caminho, const QByteArray& corpo = {}) {
  kv::remote::HttpRequest r;
  r.method = metodo;
  r.path = caminho;
  r.body = corpo;
  r.headers.append({"authorization", "Bearer " + kToken});
  return r;
}

QJsonObject json(const kv::remote::HttpResponse& r) { return QJsonDocument::fromJson(r.body).object(); }

class ApiJanela : public ::testing::Test {
 protected:
  void SetUp() override {
    InstanceID = 1;
    RAIZINI_INSTANCIA = kChaveProduto;
    registrar_maquina(QStringLiteral("escrever"), QStringLiteral("verifica_atualizacao"), QStringLiteral("0"));
    QFile::remove(CaminhoArquivoDispositivo(kv::paths::applicationFolder(), 1));
    kv::ui::setAnswerer([this](const kv::ui::BoxRequest& r) {
      ++caixasDoOperador_;
      kv::ui::BoxAnswer a;
      a.button = r.buttons.testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
      return a;
    });
    w_ = std::make_unique<TFrmPrincipal>();
    w_->show();
    ASSERT_TRUE(kv::test::waitUntil([&] { return w_->passoMostrarConcluido(); }, 20000));
    api_ = std::make_unique<kv::remote::ApiServer>(*w_, kToken);
  }
  void TearDown() override {
    api_.reset();
    w_.reset();
    kv::ui::setAnswerer(nullptr);
  }

  int caixasDoOperador_ = 0;
  std::unique_ptr<TFrmPrincipal> w_;
  std::unique_ptr<kv::remote::ApiServer> api_;
};

TEST_F(ApiJanela, RefusalBoxIsReturnedAndTheOperatorsAnswererPutBack) {
  const kv::remote::HttpResponse r = api_->handle(pedido("POST", "/api/v1/recording/start"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json(r)[QStringLiteral("error")].toString(), QStringLiteral(" Dispositivo de captura não configurado!"));
  EXPECT_EQ(caixasDoOperador_, 0) << "the remote refusal reached the operator's screen";
  EXPECT_TRUE(w_->BtRec->isEnabled());

  // The window's own boxes go to the operator's answerer again.
  w_->BtRecClick();
  EXPECT_EQ(caixasDoOperador_, 1);
}

TEST_F(ApiJanela, CommandsWaitWhileADialogIsOpen) {
  QDialog dialogo(w_.get());
  dialogo.setModal(true);
  dialogo.show();
  ASSERT_TRUE(kv::test::waitUntil([&] { return QApplication::activeModalWidget() == &dialogo; }, 5000));
  const kv::remote::HttpResponse r = api_->handle(pedido("POST", "/api/v1/transport/rewind"));
  EXPECT_EQ(r.status, 409);
  EXPECT_TRUE(json(r)[QStringLiteral("error")].toString().contains(QLatin1String("dialog")));
  EXPECT_EQ(api_->handle(pedido("GET", "/api/v1/status")).status, 200) << "reading is always allowed";
  dialogo.hide();
  EXPECT_EQ(api_->handle(pedido("POST", "/api/v1/transport/rewind")).status, 200);
}

TEST_F(ApiJanela, StreamRebuildsAreCountedInTheMetrics) {
  const auto reconexoes = [&] {
    const QString m = QString::fromUtf8(api_->handle(pedido("GET", "/metrics")).body);
    const auto c = QRegularExpression(QStringLiteral("^kestrava_stream_reconnects_total (\\S+)$"),
                                      QRegularExpression::MultilineOption)
                       .match(m);
    return c.hasMatch() ? c.captured(1).toInt() : -1;
  };
  EXPECT_EQ(reconexoes(), 0);
  // What the automatic reconnection writes on each rebuild, and what other steps write.
  for (const char* t : {"ReInicializando", "Inicializando ...", "TX OK", "ReInicializando", "Streaming OFF"})
    w_->EdStatus->setText(QLatin1String(t));
  EXPECT_EQ(reconexoes(), 2);
}

std::atomic<bool> gDiscoCheio{false};

// The disk as it is when full: every write of the buffer refused.
ssize_t escritaDiscoCheio(int fd, const void* dados, size_t tamanho) {
  if (!gDiscoCheio) return ::write(fd, dados, tamanho);
  errno = ENOSPC;
  return -1;
}

double metrica(kv::remote::ApiServer& api, const char* nome) {
  const QString m = QString::fromUtf8(api.handle(pedido("GET", "/metrics")).body);
  const auto c = QRegularExpression(QStringLiteral("^%1 (\\S+)$").arg(QLatin1String(nome)), QRegularExpression::MultilineOption).match(m);
  return c.hasMatch() ? c.captured(1).toDouble() : -1;
}

TEST_F(ApiJanela, AStartThatCannotRecordIsRefusedAndAFullDiskIsShown) {
  // A configured input: the test pattern.
  {
    auto live = MLiveCreate();
    ASSERT_TRUE(live->DeviceSet("video", "Test Pattern", "").ok());
    ASSERT_TRUE(live->PersistSaveToFile("", CaminhoArquivoDispositivo(kv::paths::applicationFolder(), 1).toStdString(), "").ok());
  }
  kv::paths::ensureFolder(storage);
  const QString buffer = storage + QStringLiteral("/live.sbe");

  // Another instance records into the same folder: its writer holds the buffer's lock.
  int outro = ::open(buffer.toLocal8Bit().constData(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(outro, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(outro, F_OFD_SETLK, &fl), 0);
  kv::remote::HttpResponse r = api_->handle(pedido("POST", "/api/v1/recording/start"));
  EXPECT_EQ(r.status, 409);
  const QString erro = json(r)[QStringLiteral("error")].toString();
  EXPECT_TRUE(erro.startsWith(QStringLiteral("Não foi possível iniciar a gravação!\n"))) << erro.toStdString();
  EXPECT_TRUE(erro.contains(QLatin1String("another process"))) << erro.toStdString();
  EXPECT_TRUE(w_->BtRec->isEnabled());
  EXPECT_FALSE(w_->BtStopRec->isEnabled());
  EXPECT_NE(w_->PanelStatusRec->text(), QStringLiteral("RECORD"));
  EXPECT_EQ(registrar(QStringLiteral("ler"), QStringLiteral("gravando"), QStringLiteral("0")), QStringLiteral("0"));
  EXPECT_FALSE(w_->playAutomaticoArmado());
  EXPECT_FALSE(w_->TimerAgenda->isActive());
  EXPECT_FALSE(json(r)[QStringLiteral("status")].toObject()[QStringLiteral("recording")].toBool());
  ::close(outro);

  // The folder free again: START records.
  r = api_->handle(pedido("POST", "/api/v1/recording/start"));
  ASSERT_EQ(r.status, 200) << r.body.toStdString();
  EXPECT_EQ(w_->PanelStatusRec->text(), QStringLiteral("RECORD"));
  const auto disponivel = [&] {
    return json(api_->handle(pedido("GET", "/api/v1/status")))[QStringLiteral("buffer")].toObject()[QStringLiteral("available_seconds")].toDouble();
  };
  ASSERT_TRUE(kv::test::waitUntil([&] { return disponivel() > 0.5; }, 30000));
  EXPECT_EQ(metrica(*api_, "kestrava_buffer_write_error"), 0);

  // The disk fills: the window, the status and the metrics say so while it lasts.
  kv::media::SetBufferWriteFunctionForTests(&escritaDiscoCheio);
  gDiscoCheio = true;
  EXPECT_TRUE(kv::test::waitUntil([&] { return w_->PanelStatusRec->text() == QStringLiteral("DISCO CHEIO"); }, 10000));
  EXPECT_TRUE(w_->PanelStatusRec->toolTip().startsWith(QLatin1String("storage full"))) << w_->PanelStatusRec->toolTip().toStdString();
  const QJsonObject estado = json(api_->handle(pedido("GET", "/api/v1/status")))[QStringLiteral("buffer")].toObject();
  EXPECT_TRUE(estado[QStringLiteral("error")].toString().startsWith(QLatin1String("storage full")));
  EXPECT_EQ(estado[QStringLiteral("write_failures")].toDouble(), 1);
  EXPECT_EQ(metrica(*api_, "kestrava_buffer_write_error"), 1);
  EXPECT_EQ(metrica(*api_, "kestrava_buffer_write_failures_total"), 1);
  EXPECT_TRUE(w_->BtStopRec->isEnabled()) << "recording goes on";

  // Space is back: recording resumes by itself.
  gDiscoCheio = false;
  EXPECT_TRUE(kv::test::waitUntil([&] { return w_->PanelStatusRec->text() == QStringLiteral("RECORD"); }, 10000));
  EXPECT_TRUE(w_->PanelStatusRec->toolTip().isEmpty());
  EXPECT_TRUE(json(api_->handle(pedido("GET", "/api/v1/status")))[QStringLiteral("buffer")].toObject()[QStringLiteral("error")].isNull());
  EXPECT_EQ(metrica(*api_, "kestrava_buffer_write_error"), 0);
  const double retomado = disponivel();
  EXPECT_TRUE(kv::test::waitUntil([&] { return disponivel() > retomado + 0.5; }, 10000));
  kv::media::SetBufferWriteFunctionForTests(nullptr);
  w_->BtStopRecClick();
}

}  // namespace
