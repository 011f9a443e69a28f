// The API beside a main window in this process, for what needs the window in hand: the boxes a
// handler opens are answered here and the operator's answerer is put back, a dialog open on the
// station holds commands back, and the stream's rebuilds are counted.
#include "config/funcoes.h"
#include "engine/TFrmPrincipal.h"
#include "platform/Dialogs.h"
#include "platform/Paths.h"
#include "remote/ApiServer.h"
#include "remote/HttpServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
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

}  // namespace
