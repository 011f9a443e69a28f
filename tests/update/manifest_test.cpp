// The signed manifest check, end to end: manifests signed with a key made here, served over
// HTTPS from 127.0.0.1 with a certificate made here, fetched by ConsultaAtualizacao.

#include "config/funcoes.h"
#include "tests/support/TestSupport.h"
#include "tests/update/TestKey.h"
#include "tests/update/TestHttpsServer.h"
#include "update/Atualizacao.h"
#include "update/UpdateNotice.h"
#include "update/UpdateNoticeWindow.h"
#include "update/Manifest.h"

#include <QApplication>
#include <QDateTime>
#include <QMainWindow>
#include <QMenuBar>
#include <QSignalSpy>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpServer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

using kv::test::TestKey;
using kv::test::TestHttpsServer;

namespace {

// Tests the manifest check at three depths: over real HTTPS through the blocking fetch, directly
// on manifest text, and on the helpers for versions, hex and signatures. The fixture starts a
// server for the test and points the global update environment at its address and the test key. A
// served case builds an inner document, signs it, optionally damages it, then runs the fetch on a
// worker while the test thread answers. Environment, extra authorities and the stored override
// outlast a test, so whoever changes them has to put them back.
const QString kInstalada = QStringLiteral("20.27.11.03");
const QString kSobrescrita = QStringLiteral("atualizacao_manifesto_url");

// What one blocking check gave back, with the milliseconds from starting the worker to joining it.
// The time tells a time-out from an immediate refusal.
struct Resultado {
  bool valor = false;
  TInfoAtualizacao info;
  qint64 ms = 0;
};

// Runs the blocking check on a worker thread while this thread's event loop serves it.
Resultado ConsultaEmSegundoPlano(int esperaMs = 60000) {
  // The result is shared with the worker's closure, while `pronto` lives on this stack and is
  // captured by reference. That holds only because the thread is joined before the function
  // returns, even when the wait has given up.
  auto r = std::make_shared<Resultado>();
  std::atomic<bool> pronto{false};
  QElapsedTimer relogio;
  relogio.start();
  QThread* t = QThread::create([r, &pronto] {
    r->valor = ConsultaAtualizacao(kInstalada, r->info);
    pronto = true;
  });
  t->start();
  // The wait has to keep the event loop turning: the server lives on this thread, and a plain join
  // would leave the fetch without an answer.
  const bool terminou = kv::test::waitUntil([&] { return pronto.load(); }, esperaMs);
  t->wait();
  delete t;
  EXPECT_TRUE(terminou) << "the check did not end within " << esperaMs << " ms";
  r->ms = relogio.elapsed();
  return *r;
}

class ManifestTest : public ::testing::Test {
 protected:
  // Key and certificates are made once for the suite, since generating an RSA key is slow and the
  // tests do not change them. Server and environment, which tests do change, are set up again for
  // each test.
  static void SetUpTestSuite() {
    chave = new TestKey;
    certificados = new kv::test::TestCertificates(
        kv::test::CriaCertificados(kv::test::freshFolder(QStringLiteral("certs"))));
  }
  static void TearDownTestSuite() {
    delete chave;
    delete certificados;
  }

  // Order matters: the server must be listening before its base address, port included, can be
  // read and put into the environment. The extra authority makes the client accept the test
  // certificate, and deleting the override keeps a leftover value from redirecting the request.
  void SetUp() override {
    ASSERT_TRUE(certificados->ok) << "could not make the test certificates";
    servidor = std::make_unique<TestHttpsServer>(*certificados);
    ASSERT_TRUE(servidor->inicia());
    base = servidor->urlBase();
    kv::update::SetEnvironment({base, chave->modulusHex(), chave->exponentHex()});
    kv::update::DefineAutoridadesExtras({certificados->ca});
    registrar_maquina(QStringLiteral("excluir"), kSobrescrita, QString());
  }
  void TearDown() override {
    kv::update::RestoreEnvironment();
    kv::update::DefineAutoridadesExtras({});
    registrar_maquina(QStringLiteral("excluir"), kSobrescrita, QString());
  }

  // Serialises once and uses the same bytes for the signature and the envelope, because the
  // signature covers bytes and not the meaning of the JSON.
  QString Assinado(const QJsonObject& interno) const {
    const QByteArray payload = QJsonDocument(interno).toJson(QJsonDocument::Compact);
    return kv::test::ManifestoExterno(payload, chave->assina(payload));
  }

  static inline TestKey* chave = nullptr;
  static inline kv::test::TestCertificates* certificados = nullptr;
  std::unique_ptr<TestHttpsServer> servidor;
  QString base;
};

// ---------------------------------------------------------------------------------------------

struct CasoServido {
  const char* nome = "";
  QString produto = {};
  QString versao = {};
  // Changes the inner document before signing (null: none).
  std::function<void(QJsonObject& interno, const QString& base)> altera = {};
  // Changes the served text after signing (null: none).
  std::function<QString(const QString& manifesto)> adultera = {};
  int status = 200;
  // Override stored in "atualizacao_manifesto_url"; "{base}" and "{porta}" are filled in.
  QString sobrescrita = {};
  // Path (without the cache breaker) the request must ask for.
  QString caminhoEsperado = QStringLiteral("/updates/kestrava-2027/manifest.json");
  bool esperado = false;
  bool outroAno = false;
  // A refusal does not imply an empty result: an old version or a foreign installer address is
  // refused with product and version already filled in. False marks the cases that fail earlier,
  // at the HTTP status, the signature or the schema.
  bool infoPreenchida = true;  // Versao and Produto were copied
};

QString Preenche(QString texto, const QString& base, quint16 porta) {
  return texto.replace(QStringLiteral("{base}"), base).replace(QStringLiteral("{porta}"), QString::number(porta));
}

// Decodes the payload, changes one byte and encodes it again, leaving the signature as it was. The
// outer document stays well formed, so it is the signature comparison that has to notice.
QString AlteraUmByteDoPayload(const QString& manifesto) {
  QJsonObject externo = QJsonDocument::fromJson(manifesto.toUtf8()).object();
  QByteArray payload = QByteArray::fromBase64(externo.value("payload").toString().toLatin1());
  // Relies on the test document carrying this date. Offset 3 is the last digit of the year, so
  // 2027-03-01 becomes 2028-03-01 at the same length.
  const qsizetype i = payload.indexOf("2027-03-01");
  payload[i + 3] = '8';  // the published date: still valid JSON, one byte different
  externo.insert("payload", QString::fromLatin1(payload.toBase64()));
  return QString::fromUtf8(QJsonDocument(externo).toJson());
}

TEST_F(ManifestTest, CasosServidosPorHttps) {
  const TestKey outraChave;
  const CasoServido casos[] = {
      {.nome = "newer patch of this year", .produto = "KESTRAVA-2027", .versao = "20.27.12.00", .esperado = true},
      {.nome = "one byte of the payload altered after signing", .produto = "KESTRAVA-2027",
       .versao = "20.27.12.00", .adultera = AlteraUmByteDoPayload, .infoPreenchida = false},
      {.nome = "signed by another key", .produto = "KESTRAVA-2027", .versao = "20.27.12.00",
       .adultera =
           [&](const QString& m) {
             // The payload is taken out unchanged and signed again, so the signature is correct in
             // itself and fails because the configured key is a different one.
             const QByteArray p = QByteArray::fromBase64(
                 QJsonDocument::fromJson(m.toUtf8()).object().value("payload").toString().toLatin1());
             return kv::test::ManifestoExterno(p, outraChave.assina(p));
           },
       .infoPreenchida = false},
      {.nome = "installer on a foreign host", .produto = "KESTRAVA-2027", .versao = "20.27.12.00",
       .altera =
           [](QJsonObject& d, const QString&) {
             // `value` returns a copy, so the edited installer object has to be put back; without
             // the last insert the manifest would keep its good address and be accepted.
             QJsonObject i = d.value("installer").toObject();
             i.insert("url", "https://downloads.example.net/updates/kestrava-2027/Kestrava-setup.exe");
             d.insert("installer", i);
           }},
      {.nome = "installer under the base address in other letter case", .produto = "KESTRAVA-2027",
       .versao = "20.27.12.00",
       .altera =
           [](QJsonObject& d, const QString& base) {
             // Upper-casing turns the scheme into `HTTPS` and the path into `/UPDATES/`. The host
             // is still the same, yet refusal is expected: the installer address must begin with
             // the base address letter for letter.
             QJsonObject i = d.value("installer").toObject();
             i.insert("url", base.toUpper() + "kestrava-2027/Kestrava-setup.exe");
             d.insert("installer", i);
           }},
      {.nome = "first field not 20", .produto = "KESTRAVA-2028", .versao = "21.28.00.00"},
      {.nome = "equal to the installed version", .produto = "KESTRAVA-2027", .versao = "20.27.11.03"},
      {.nome = "older than the installed version", .produto = "KESTRAVA-2027", .versao = "20.27.10.99"},
      {.nome = "next yearly version", .produto = "KESTRAVA-2028", .versao = "20.28.00.01", .esperado = true,
       .outroAno = true},
      {.nome = "year of product and version disagree", .produto = "KESTRAVA-2027", .versao = "20.28.00.01"},
      {.nome = "product name in lower case", .produto = "kestrava-2028", .versao = "20.28.00.01",
       .esperado = true, .outroAno = true},
      {.nome = "foreign product", .produto = "OUTROPROD-2027", .versao = "20.27.12.00"},
      {.nome = "version with a trailing word", .produto = "KESTRAVA-2027", .versao = "20.27.11.04 beta",
       .esperado = true},
      {.nome = "schema 2", .produto = "KESTRAVA-2027", .versao = "20.27.12.00",
       .altera = [](QJsonObject& d, const QString&) { d.insert("schema", 2); }, .infoPreenchida = false},
      {.nome = "size with a fraction", .produto = "KESTRAVA-2027", .versao = "20.27.12.00",
       .altera =
           [](QJsonObject& d, const QString&) {
             QJsonObject i = d.value("installer").toObject();
             i.insert("size", 1.5);
             d.insert("installer", i);
           }},
      {.nome = "HTTP 304", .produto = "KESTRAVA-2027", .versao = "20.27.12.00", .status = 304,
       .infoPreenchida = false},
      {.nome = "HTTP 500 with a valid manifest as body", .produto = "KESTRAVA-2027", .versao = "20.27.12.00",
       .status = 500, .infoPreenchida = false},
      {.nome = "override on another host is ignored", .produto = "KESTRAVA-2027", .versao = "20.27.12.00",
       .sobrescrita = "https://127.0.0.2:{porta}/updates/kestrava-2027/beta.json", .esperado = true},
      {.nome = "override differing only in letter case is ignored", .produto = "KESTRAVA-2027",
       .versao = "20.27.12.00", .sobrescrita = "HTTPS://127.0.0.1:{porta}/updates/kestrava-2027/beta.json",
       .esperado = true},
      {.nome = "override under the base address is used", .produto = "KESTRAVA-2027",
       .versao = "20.27.12.00", .sobrescrita = "  {base}kestrava-2027/beta.json  ",
       .caminhoEsperado = "/updates/kestrava-2027/beta.json", .esperado = true},
  };

  // Splits the request line into path and cache breaker. The second group is compared as seconds
  // since the epoch, so a value in milliseconds would match the pattern but fail the bounds at the
  // end of the loop.
  const QRegularExpression linhaPedido(QStringLiteral("^GET (\\S+)\\?t=(\\d+) HTTP/1\\.1$"));
  for (const CasoServido& c : casos) {
    SCOPED_TRACE(c.nome);
    // Edits made to the inner document are covered by the signature and so test the content rules.
    // Edits made to the served text come after signing and test the signature itself.
    QJsonObject interno = kv::test::DocumentoInterno(c.produto, c.versao, base);
    if (c.altera) c.altera(interno, base);
    QString manifesto = Assinado(interno);
    if (c.adultera) manifesto = c.adultera(manifesto);
    servidor->defineResposta(c.status, manifesto.toUtf8());
    // Forgets the requests of the previous case, so the count of one further down means that this
    // check asked exactly once, without a retry.
    servidor->limpaPedidos();
    if (!c.sobrescrita.isEmpty())
      registrar_maquina("escrever", kSobrescrita, Preenche(c.sobrescrita, base, servidor->serverPort()));
    else
      registrar_maquina("excluir", kSobrescrita, QString());

    // Readings on both sides of the check enclose the moment of the request. The bounds are
    // inclusive since all three times may fall in the same second.
    const qint64 antes = QDateTime::currentSecsSinceEpoch();
    const Resultado r = ConsultaEmSegundoPlano();
    const qint64 depois = QDateTime::currentSecsSinceEpoch();

    EXPECT_EQ(r.valor, c.esperado);
    EXPECT_EQ(r.info.Disponivel, c.esperado);
    EXPECT_EQ(r.info.OutroAno, c.outroAno);
    if (c.infoPreenchida) {
      EXPECT_EQ(r.info.Versao, c.versao);
      EXPECT_EQ(r.info.Produto, c.produto);
    } else {
      EXPECT_TRUE(r.info.Versao.isEmpty()) << r.info.Versao.toStdString();
    }
    ASSERT_EQ(servidor->pedidos().size(), 1);
    const auto m = linhaPedido.match(servidor->pedidos().first());
    ASSERT_TRUE(m.hasMatch()) << servidor->pedidos().first().toStdString();
    EXPECT_EQ(m.captured(1), c.caminhoEsperado);
    EXPECT_GE(m.captured(2).toLongLong(), antes);
    EXPECT_LE(m.captured(2).toLongLong(), depois);
  }
}

TEST_F(ManifestTest, ResultadoPositivoPreencheTodosOsCampos) {
  QJsonObject interno = kv::test::DocumentoInterno("KESTRAVA-2027", "20.27.12.00", base);
  interno.insert("ignored_extra", QJsonArray{1, 2});  // other members are ignored
  servidor->defineResposta(200, Assinado(interno).toUtf8());
  const Resultado r = ConsultaEmSegundoPlano();
  ASSERT_TRUE(r.valor);
  EXPECT_EQ(r.info.Produto, "KESTRAVA-2027");
  EXPECT_EQ(r.info.Versao, "20.27.12.00");
  EXPECT_EQ(r.info.Publicada, "2027-03-01");
  EXPECT_EQ(r.info.Notas, QStringLiteral("Correções de estabilidade.\nNovo medidor."));
  EXPECT_EQ(r.info.Url, base + "kestrava-2027/Kestrava-setup.exe");
  EXPECT_EQ(r.info.Arquivo, "Kestrava-setup.exe");
  EXPECT_EQ(r.info.Tamanho, 73400320);
  EXPECT_EQ(r.info.Sha256, QString(64, 'a'));
  EXPECT_EQ(r.info.AssinanteSha256, QString(64, 'b'));
}

// Whitespace and member order inside the signed document are free: the bytes are verified as
// they arrive, never re-serialised.
TEST_F(ManifestTest, PayloadVerificadoComoChegou) {
  // Written by hand with indentation and the installer first, a layout that parsing and writing
  // again with Qt would not reproduce. Acceptance thus shows that the decoded bytes themselves
  // were verified. The version wins by its last field, 10 against 3, and the one-letter digests
  // pass because their form is not examined here.
  const QByteArray payload =
      "{\n  \"installer\": {\"signer_sha256\": \"s\", \"sha256\": \"h\", \"size\": 10,\n"
      "   \"url\": \"" + base.toUtf8() + "kestrava-2027/a.exe\", \"filename\": \"a.exe\"},\n"
      "  \"notes\": \"n\", \"published\": \"p\", \"version\": \"20.27.11.10\",\n"
      "  \"product\": \"KESTRAVA-2027\", \"schema\": 1\n}\n";
  TInfoAtualizacao info;
  EXPECT_TRUE(ConfereManifesto(kv::test::ManifestoExterno(payload, chave->assina(payload)), kInstalada, info));
  EXPECT_EQ(info.Tamanho, 10);
}

// Product, version and publication date stay filled because they are copied before the missing
// notes are noticed. Callers must therefore go by the return value and not by whether fields hold
// text.
TEST_F(ManifestTest, MembroAusenteMantemCamposJaCopiados) {
  QJsonObject interno = kv::test::DocumentoInterno("KESTRAVA-2027", "20.27.12.00", base);
  interno.remove("notes");
  TInfoAtualizacao info;
  info.Arquivo = "stale";  // cleared at the start of the check
  EXPECT_FALSE(ConfereManifesto(Assinado(interno), kInstalada, info));
  EXPECT_EQ(info.Produto, "KESTRAVA-2027");
  EXPECT_EQ(info.Versao, "20.27.12.00");
  EXPECT_EQ(info.Publicada, "2027-03-01");
  EXPECT_TRUE(info.Notas.isEmpty());
  EXPECT_TRUE(info.Arquivo.isEmpty());
}

// Malformed outer documents never reach the signature, or fail it; none throws or crashes.
TEST_F(ManifestTest, DocumentosMalformados) {
  const QByteArray payload = QJsonDocument(kv::test::DocumentoInterno("KESTRAVA-2027", "20.27.12.00", base))
                                 .toJson(QJsonDocument::Compact);
  const QByteArray assinatura = chave->assina(payload);
  const QString p64 = QString::fromLatin1(payload.toBase64());
  const QString s64 = QString::fromLatin1(assinatura.toBase64());
  auto externo = [](const QString& payload, const QString& signature) {
    return QStringLiteral("{\"payload\":\"%1\",\"signature\":\"%2\"}").arg(payload, signature);
  };
  const QByteArray naoJson = "isto nao e json";
  // The byte 0xFF cannot occur in UTF-8. The text is signed with the right key, so it passes the
  // signature and has to be refused by the parsing, before the product is copied.
  const QByteArray utf8Invalido = "{\"schema\":1,\"product\":\"KESTRAVA-2027\xff\"}";
  // Some rows sit around the exact signature length: RSA-2048 gives 256 bytes, so one row keeps
  // 255, one sends 257, and `AA==` decodes to a single zero byte.
  struct {
    const char* nome;
    QString texto;
  } casos[] = {
      {"empty text", ""},
      {"not JSON", "{\"payload\": "},
      {"a JSON array", "[\"" + p64 + "\",\"" + s64 + "\"]"},
      {"a bare JSON string", "\"" + p64 + "\""},
      {"payload missing", "{\"signature\":\"" + s64 + "\"}"},
      {"signature missing", "{\"payload\":\"" + p64 + "\"}"},
      {"payload a number", "{\"payload\":12,\"signature\":\"" + s64 + "\"}"},
      {"payload with characters outside Base64", externo("@@" + p64, s64)},
      {"signature with characters outside Base64", externo(p64, s64 + "!")},
      {"payload with non-Latin text", externo(QStringLiteral("ção") + p64, s64)},
      {"empty payload", externo("", s64)},
      {"empty signature", externo(p64, "")},
      {"signature truncated by one byte", externo(p64, QString::fromLatin1(assinatura.left(255).toBase64()))},
      {"signature of 1 byte", externo(p64, "AA==")},
      {"signature with one byte appended", externo(p64, QString::fromLatin1((assinatura + 'x').toBase64()))},
      {"signed payload that is not JSON",
       externo(QString::fromLatin1(naoJson.toBase64()), QString::fromLatin1(chave->assina(naoJson).toBase64()))},
      {"signed payload with invalid UTF-8",
       externo(QString::fromLatin1(utf8Invalido.toBase64()),
               QString::fromLatin1(chave->assina(utf8Invalido).toBase64()))},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    TInfoAtualizacao info;
    EXPECT_FALSE(ConfereManifesto(c.texto, kInstalada, info));
    EXPECT_EQ(info, TInfoAtualizacao{});
  }
  // The well-formed original passes, so the cases above fail for their own reason.
  TInfoAtualizacao info;
  EXPECT_TRUE(ConfereManifesto(externo(p64, s64), kInstalada, info));
}

// Network failures: each gives a silent false, bounded by the two time-outs.
TEST_F(ManifestTest, FalhasDeRede) {
  const QString manifesto = Assinado(kv::test::DocumentoInterno("KESTRAVA-2027", "20.27.12.00", base));
  servidor->defineResposta(200, manifesto.toUtf8());

  {
    SCOPED_TRACE("certificate from an authority the client does not trust");
    // The server still offers the same certificate; just the client's extra authority is
    // withdrawn. It is given back at the end of the block because the last block needs a working
    // TLS connection.
    kv::update::DefineAutoridadesExtras({});
    EXPECT_FALSE(ConsultaEmSegundoPlano().valor);
    EXPECT_TRUE(servidor->pedidos().isEmpty());  // nothing was sent over the unverified link
    kv::update::DefineAutoridadesExtras({certificados->ca});
  }
  {
    SCOPED_TRACE("nothing listening");
    // Listening on port 0 lets the system choose a free port. Closing at once leaves a number that
    // very likely has no listener, so the connection is refused.
    QTcpServer livre;
    ASSERT_TRUE(livre.listen(QHostAddress::LocalHost, 0));
    const quint16 porta = livre.serverPort();
    livre.close();
    kv::update::SetEnvironment(
        {QStringLiteral("https://127.0.0.1:%1/updates/").arg(porta), chave->modulusHex(), chave->exponentHex()});
    EXPECT_FALSE(ConsultaEmSegundoPlano().valor);
  }
  {
    SCOPED_TRACE("connection accepted, TLS never answered: the connection time-out");
    QTcpServer calado;  // accepts and keeps the connections, says nothing
    ASSERT_TRUE(calado.listen(QHostAddress::LocalHost, 0));
    kv::update::SetEnvironment({QStringLiteral("https://127.0.0.1:%1/updates/").arg(calado.serverPort()),
                                chave->modulusHex(), chave->exponentHex()});
    const Resultado r = ConsultaEmSegundoPlano();
    EXPECT_FALSE(r.valor);
    // The lower bound shows that waiting, not an immediate error, ended the check. Half a second
    // of slack allows for timer inaccuracy.
    EXPECT_GE(r.ms, kv::update::kTimeoutConexaoMs - 500);
  }
  {
    SCOPED_TRACE("request read, never answered: the response time-out");
    // Returns to the real server, whose request list is still empty because the two blocks before
    // this one used other ports. The single request counted below is the unanswered one.
    kv::update::SetEnvironment({base, chave->modulusHex(), chave->exponentHex()});
    servidor->defineModo(TestHttpsServer::Modo::Mudo);
    const Resultado r = ConsultaEmSegundoPlano();
    EXPECT_FALSE(r.valor);
    EXPECT_EQ(servidor->pedidos().size(), 1);
    EXPECT_GE(r.ms, kv::update::kTimeoutRespostaMs - 500);
  }
}

// The whole road at start: the main window's notice runs the real fetch on its worker thread,
// and the positive answer is stored, shown in the menu and announced with the window.
TEST_F(ManifestTest, VerificacaoEmSegundoPlanoAteAJanela) {
  for (const char* c : {"verifica_atualizacao", "atualizacao_versao", "atualizacao_avisada"})
    registrar_maquina("excluir", c, QString());
  servidor->defineResposta(200, Assinado(kv::test::DocumentoInterno("KESTRAVA-2028", "20.28.00.01", base)).toUtf8());
  QMainWindow janela;
  QAction* sair = janela.menuBar()->addAction("Sair");
  auto* aviso = new TUpdateNotice(&janela);
  QAction* entrada = aviso->CreateUpdateMenu(janela.menuBar(), sair);
  aviso->SetNotifyOthers([] {});
  // Attached before the start so the signal cannot be missed. Waiting on the spy also runs the
  // event loop, which the server on this thread needs to answer the worker.
  QSignalSpy fim(aviso, &TUpdateNotice::checkFinished);
  aviso->IniciaVerificacaoAtualizacao();
  ASSERT_TRUE(fim.wait(30000));
  EXPECT_EQ(servidor->pedidos().size(), 1);
  EXPECT_EQ(registrar_maquina("ler", "atualizacao_versao", ""), "20.28.00.01");
  EXPECT_EQ(registrar_maquina("ler", "atualizacao_produto", ""), "KESTRAVA-2028");
  EXPECT_EQ(registrar_maquina("ler", "atualizacao_outro_ano", ""), "1");
  EXPECT_EQ(registrar_maquina("ler", "atualizacao_avisada", ""), "20.28.00.01");
  EXPECT_TRUE(entrada->isVisible());
  EXPECT_EQ(entrada->text(), QStringLiteral("Nova versão anual disponível"));
  int janelas = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* j = qobject_cast<TUpdateNoticeWindow*>(w); j && j->isVisible()) {
      ++janelas;
      j->close();
    }
  }
  EXPECT_EQ(janelas, 1);
  for (const char* c : {"atualizacao_versao", "atualizacao_produto", "atualizacao_outro_ano",
                        "atualizacao_notas", "atualizacao_avisada"})
    registrar_maquina("excluir", c, QString());
}

// Examines just how the address is composed, without a server. A foreign override and one made of
// spaces both fall back to the built-in address, and the stored value is deleted by hand because
// no fixture does it.
TEST(UrlManifestoTest, EnderecoEmbutido) {
  registrar_maquina("excluir", kSobrescrita, QString());
  const QString base = kv::update::BuildEnvironment().urlBase;
  EXPECT_TRUE(base.startsWith("https://"));
  EXPECT_TRUE(base.endsWith("/updates/"));
  EXPECT_EQ(UrlManifesto(), base + "kestrava-2027/manifest.json");
  registrar_maquina("escrever", kSobrescrita, "https://elsewhere.example/updates/kestrava-2027/manifest.json");
  EXPECT_EQ(UrlManifesto(), base + "kestrava-2027/manifest.json");
  registrar_maquina("escrever", kSobrescrita, "   ");
  EXPECT_EQ(UrlManifesto(), base + "kestrava-2027/manifest.json");
  registrar_maquina("excluir", kSobrescrita, QString());
}

// ---------------------------------------------------------------------------------------------

TEST(VersaoTest, DecompoeVersao) {
  // The rows fix the accepted form: leading white space is skipped, the text is cut at the next
  // white space, and what remains must be four fields of digits with 20 as the first value.
  // Leading zeros do not count, so `020` reads as 20. Signs, empty fields and numbers too large
  // for an int are refused, and so is `20. 27.11.03`, because the cut leaves `20.` alone.
  struct {
    const char* texto;
    bool valida;
    VersionParts partes;
  } casos[] = {
      {"20.27.11.03", true, {20, 27, 11, 3}},
      {"  20.27.11.04 beta", true, {20, 27, 11, 4}},
      {"\t20.28.0.1\n", true, {20, 28, 0, 1}},
      {"20.27.11.04\tbeta", true, {20, 27, 11, 4}},
      {"20.27.11", false, {}},
      {"20.27.11.03.1", false, {}},
      {"21.28.00.00", false, {}},
      {"020.27.11.03", true, {20, 27, 11, 3}},
      {"20..11.03", false, {}},
      {"20.27.11.", false, {}},
      {"20.-1.11.03", false, {}},
      {"20.+1.11.03", false, {}},
      {"20.27.1x.03", false, {}},
      {"20.27.99999999999.03", false, {}},
      {"20. 27.11.03", false, {}},
      {"", false, {}},
      {"beta", false, {}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    // Starts from values no row expects, so a successful call must have written all four fields.
    // After a refusal the contents are not checked, and callers should not rely on them.
    VersionParts partes{-7, -7, -7, -7};
    EXPECT_EQ(DecompoeVersao(QString::fromUtf8(c.texto), partes), c.valida);
    if (c.valida) {
      EXPECT_EQ(partes, c.partes);
    }
  }
}

// Fields are compared from the left and the first difference decides: 12.0 beats 11.99 because 12
// exceeds 11, whatever follows. The last two lines hold the sign at 2147483647, the largest 32-bit
// int.
TEST(VersaoTest, ComparaVersaoDecidePeloPrimeiroCampoDiferente) {
  EXPECT_EQ(ComparaVersao({20, 27, 11, 3}, {20, 27, 11, 3}), 0);
  EXPECT_GT(ComparaVersao({20, 27, 12, 0}, {20, 27, 11, 99}), 0);
  EXPECT_LT(ComparaVersao({20, 27, 11, 2}, {20, 27, 11, 3}), 0);
  EXPECT_GT(ComparaVersao({20, 28, 0, 0}, {20, 27, 99, 99}), 0);
  EXPECT_GT(ComparaVersao({20, 2147483647, 0, 0}, {20, 0, 0, 0}), 0);
  EXPECT_LT(ComparaVersao({20, 0, 0, 0}, {20, 2147483647, 0, 0}), 0);
}

TEST(VersaoTest, HexParaBytes) {
  EXPECT_EQ(HexParaBytes("0A0b10ff"), QByteArray::fromHex("0a0b10ff"));
  // The length is given because the middle byte is zero; built from the bare literal, the expected
  // array would end after its first byte.
  EXPECT_EQ(HexParaBytes("010001"), QByteArray("\x01\x00\x01", 3));
  EXPECT_EQ(HexParaBytes("ABC"), QByteArray("\xab", 1));  // trailing odd digit ignored
  EXPECT_TRUE(HexParaBytes("").isEmpty());
  // One character that is not a hex digit empties the whole result, whereas `QByteArray::fromHex`
  // would skip it. Empty can thus stand for unusable input.
  EXPECT_TRUE(HexParaBytes("0g").isEmpty());
}

TEST(AssinaturaTest, ChaveDaCompilacaoRecusaOutraChave) {
  kv::update::RestoreEnvironment();
  const kv::update::UpdateEnvironment amb = kv::update::BuildEnvironment();
  EXPECT_EQ(HexParaBytes(amb.modulusHex).size(), 256);
  EXPECT_EQ(HexParaBytes(amb.exponentHex).size(), 3);
  const TestKey chave;
  const QByteArray dados = "{\"schema\":1}";
  EXPECT_FALSE(AssinaturaValida(dados, chave.assina(dados)));
  kv::update::SetEnvironment({amb.urlBase, chave.modulusHex(), chave.exponentHex()});
  EXPECT_TRUE(AssinaturaValida(dados, chave.assina(dados)));
  EXPECT_FALSE(AssinaturaValida(QByteArray(), chave.assina(dados)));
  EXPECT_FALSE(AssinaturaValida(dados, QByteArray()));
  // Since `zz` holds no hex digits, the modulus becomes an empty byte array and no key can be made
  // from it. The answer is a plain false, as for a wrong signature.
  kv::update::SetEnvironment({amb.urlBase, QStringLiteral("zz"), chave.exponentHex()});
  EXPECT_FALSE(AssinaturaValida(dados, chave.assina(dados)));  // a key that cannot be built
  kv::update::RestoreEnvironment();
}

}  // namespace
