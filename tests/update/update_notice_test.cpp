// The update notice: the background check at start, the stored values, the menu entry and the
// notice window that opens by itself once per version.

#include "config/funcoes.h"
#include "platform/ProductVersion.h"
#include "platform/InstanceEndpoint.h"
#include "platform/InstanceLock.h"
#include "tests/support/TestSupport.h"
#include "tests/update/TestKey.h"
#include "update/UpdateNotice.h"
#include "update/UpdateNoticeWindow.h"
#include "update/Manifest.h"

#include <QAction>
#include <QApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// Runs the notice inside a small main window whose check is replaced by a lambda, so a chosen
// answer comes back from the worker thread without network traffic. A positive answer must be
// stored, reported to other instances, shown in the menu and opened as a window once per version.
// The stored values are the state shared between windows and between starts, so the fixture
// deletes them before a test. Notice windows have no parent and outlive the main window, so they
// are closed separately.
const char* const kChaves[] = {"verifica_atualizacao", "atualizacao_versao",    "atualizacao_produto",
                               "atualizacao_notas",    "atualizacao_outro_ano", "atualizacao_avisada"};

QString Ler(const char* chave) { return registrar_maquina("ler", chave, "<ausente>"); }
void Escrever(const char* chave, const QString& valor) { registrar_maquina("escrever", chave, valor); }

QList<TUpdateNoticeWindow*> JanelasAbertas() {
  QList<TUpdateNoticeWindow*> r;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* j = qobject_cast<TUpdateNoticeWindow*>(w); j && j->isVisible()) r << j;
  return r;
}

// Closing just queues the deletion, and no event loop may run before the next step, so the queued
// deletions are delivered here. The loop walks a list made beforehand, which closing a window does
// not alter.
void FechaJanelas() {
  for (TUpdateNoticeWindow* j : JanelasAbertas()) j->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TInfoAtualizacao Info(const QString& versao, const QString& produto, bool outroAno) {
  TInfoAtualizacao i;
  i.Disponivel = true;
  i.OutroAno = outroAno;
  i.Versao = versao;
  i.Produto = produto;
  i.Notas = QStringLiteral("Notas da %1").arg(versao);
  return i;
}

// The main window as far as the notice needs it: a menu bar ending in "Sair".
struct JanelaPrincipal {
  QMainWindow janela;
  QAction* instancias;
  QAction* sair;
  TUpdateNotice* aviso;
  // Raised on the worker thread and read by the test thread, hence atomic. It goes up before the
  // answer is computed, so a value of 1 means that the check has begun, not that it has ended.
  std::atomic<int> consultas{0};
  int avisosOutras = 0;

  // `contaAvisos` false: the notice reaches the other instances through their real endpoints.
  explicit JanelaPrincipal(std::function<bool(TInfoAtualizacao&)> resposta, bool contaAvisos = true) {
    instancias = janela.menuBar()->addAction("Instâncias");
    sair = janela.menuBar()->addAction("Sair");
    aviso = new TUpdateNotice(&janela);
    aviso->CreateUpdateMenu(janela.menuBar(), sair);
    aviso->SetCheck([this, resposta](const QString& instalada, TInfoAtualizacao& info) {
      ++consultas;
      EXPECT_EQ(instalada, "20.27.11.03");
      return resposta(info);
    });
    if (contaAvisos) aviso->SetNotifyOthers([this] { ++avisosOutras; });
  }

  // Starts the check and waits until the worker is done and its result handled.
  void Verifica() {
    QSignalSpy fim(aviso, &TUpdateNotice::checkFinished);
    aviso->IniciaVerificacaoAtualizacao();
    // When the setting turns the check off, no worker runs and there is no signal to wait for;
    // without this test the wait would last its full 20 seconds and fail.
    if (aviso->CheckRunning()) {
      ASSERT_TRUE(fim.wait(20000));
    }
  }
  QAction* entrada() const { return aviso->MenuAtualizacao(); }
};

class UpdateNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* c : kChaves) registrar_maquina("excluir", c, QString());
    FechaJanelas();
  }
  void TearDown() override { FechaJanelas(); }
};

TEST_F(UpdateNoticeTest, EntradaDeMenuFicaAntesDeSairEInvisivel) {
  JanelaPrincipal p([](TInfoAtualizacao&) { return false; });
  const QList<QAction*> acoes = p.janela.menuBar()->actions();
  ASSERT_EQ(acoes.size(), 3);
  EXPECT_EQ(acoes[1], p.entrada());
  EXPECT_EQ(acoes[2], p.sair);
  EXPECT_EQ(p.entrada()->objectName(), "MenuAtualizacao");
  EXPECT_EQ(p.entrada()->parent(), &p.janela);
  EXPECT_FALSE(p.entrada()->isVisible());
}

TEST_F(UpdateNoticeTest, ConfiguracaoDecideSeConsulta) {
  // Of the values tried, just `0` and `false` switch the check off. A missing value, a negative
  // number and an unknown word leave it on, so a damaged setting does not silence the notice.
  struct {
    const char* valor;  // nullptr: never written
    bool consulta;
  } casos[] = {{nullptr, true}, {"1", true}, {"0", false}, {"-1", true}, {"talvez", true}, {"false", false}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.valor ? c.valor : "(absent)");
    if (c.valor)
      Escrever("verifica_atualizacao", c.valor);
    else
      registrar_maquina("excluir", "verifica_atualizacao", QString());
    JanelaPrincipal p([](TInfoAtualizacao&) { return false; });
    p.Verifica();
    EXPECT_EQ(p.consultas.load(), c.consulta ? 1 : 0);
  }
}

TEST_F(UpdateNoticeTest, ResultadoPositivoGravaAnunciaEAbreJanelaUmaVez) {
  auto resposta = [](TInfoAtualizacao& info) {
    info = Info("20.27.12.00", "KESTRAVA-2027", false);
    return true;
  };
  {
    JanelaPrincipal p(resposta);
    p.Verifica();
    EXPECT_EQ(Ler("atualizacao_versao"), "20.27.12.00");
    EXPECT_EQ(Ler("atualizacao_produto"), "KESTRAVA-2027");
    EXPECT_EQ(Ler("atualizacao_notas"), "Notas da 20.27.12.00");
    EXPECT_EQ(Ler("atualizacao_outro_ano"), "0");
    EXPECT_EQ(Ler("atualizacao_avisada"), "20.27.12.00");
    EXPECT_TRUE(p.entrada()->isVisible());
    EXPECT_EQ(p.entrada()->text(), QStringLiteral("Nova versão 20.27.12.00 disponível"));
    EXPECT_EQ(p.avisosOutras, 1);
    ASSERT_EQ(JanelasAbertas().size(), 1);
    EXPECT_EQ(JanelasAbertas()[0]->findChild<QLabel*>("LblHeading")->text(),
              QStringLiteral("Nova versão do KeSTRAVA disponível: 20.27.12.00.\nVersão instalada: 20.27.11.03."));

    // The same answer again in this run: stored again, announced again, no second window.
    p.Verifica();
    EXPECT_EQ(p.avisosOutras, 2);
    EXPECT_EQ(JanelasAbertas().size(), 1);
  }
  // The notice window outlived the block that held its main window, so it has to be closed here;
  // otherwise the checks for an empty list below would find it.
  FechaJanelas();

  // Another instance only refreshes its entry (message 32869 or its timer): no window.
  JanelaPrincipal outra([](TInfoAtualizacao&) { return false; });
  outra.aviso->AtualizaMenuAtualizacao();
  EXPECT_TRUE(outra.entrada()->isVisible());
  EXPECT_TRUE(JanelasAbertas().isEmpty());

  // The next start gets the same answer: the entry is there, no window opens.
  JanelaPrincipal depois(resposta);
  depois.Verifica();
  EXPECT_TRUE(depois.entrada()->isVisible());
  EXPECT_TRUE(JanelasAbertas().isEmpty());

  // A still newer version is announced once more.
  JanelaPrincipal mais(
      [](TInfoAtualizacao& info) {
        info = Info("20.27.12.01", "KESTRAVA-2027", false);
        return true;
      });
  mais.Verifica();
  EXPECT_EQ(JanelasAbertas().size(), 1);
  EXPECT_EQ(mais.entrada()->text(), QStringLiteral("Nova versão 20.27.12.01 disponível"));
}

// The other running instances hear of the result through message 32869 on their endpoint.
TEST_F(UpdateNoticeTest, OutrasInstanciasRecebemMensagem32869) {
  // Number 3 can play another running instance only if this program holds a different number. The
  // lock is kept for the whole test, and the endpoint listens under the same number.
  ASSERT_EQ(InstanceID, 1);
  kv::InstanceLock trava(3);
  ASSERT_EQ(trava.tryLock(), kv::InstanceLock::Result::Acquired) << trava.error().toStdString();
  kv::InstanceEndpoint outra;
  ASSERT_TRUE(outra.iniciar(3)) << outra.erro().toStdString();
  QSignalSpy sincronizar(&outra, &kv::InstanceEndpoint::syncGridMessage);
  QSignalSpy fechar(&outra, &kv::InstanceEndpoint::closeInstanceMessage);

  JanelaPrincipal p(
      [](TInfoAtualizacao& info) {
        info = Info("20.27.12.00", "KESTRAVA-2027", false);
        return true;
      },
      false);
  p.Verifica();
  // The message may already have arrived while the result was being handled. `wait` looks for a
  // new signal, so the count is tested first to avoid a false time-out.
  EXPECT_TRUE(sincronizar.count() == 1 || sincronizar.wait(10000));
  EXPECT_EQ(sincronizar.count(), 1);
  EXPECT_EQ(fechar.count(), 0);
  outra.parar();
}

TEST_F(UpdateNoticeTest, VersaoAnual) {
  JanelaPrincipal p([](TInfoAtualizacao& info) {
    info = Info("20.28.00.01", "KESTRAVA-2028", true);
    return true;
  });
  p.Verifica();
  EXPECT_EQ(Ler("atualizacao_outro_ano"), "1");
  EXPECT_EQ(p.entrada()->text(), QStringLiteral("Nova versão anual disponível"));
  ASSERT_EQ(JanelasAbertas().size(), 1);
  TUpdateNoticeWindow* j = JanelasAbertas()[0];
  // The yearly flag changes the texts: the advice points to sales instead of support, and the menu
  // entry leaves out the number, which the heading gives together with the product.
  EXPECT_EQ(j->findChild<QLabel*>("LblHeading")->text(),
            QStringLiteral("Nova versão anual disponível: KESTRAVA-2028 (versão 20.28.00.01).\n"
                           "Versão instalada: 20.27.11.03."));
  EXPECT_EQ(j->findChild<QLabel*>("LblAdvice")->text(),
            QStringLiteral("A versão anual é um upgrade: fale com a área comercial da Orvinal."));
  EXPECT_EQ(j->findChild<QPlainTextEdit*>("MemoNotes")->toPlainText(),
            QStringLiteral("Novidades:\nNotas da 20.28.00.01"));
}

TEST_F(UpdateNoticeTest, VersaoGuardadaNaoMaiorEscondeEntrada) {
  JanelaPrincipal p([](TInfoAtualizacao&) { return false; });
  Escrever("atualizacao_versao", "20.27.12.00");
  p.aviso->AtualizaMenuAtualizacao();
  ASSERT_TRUE(p.entrada()->isVisible());
  // Equal, older, unreadable and empty versions all count as not newer. The entry hides and the
  // window declines to open, so a stale stored value cannot announce a version that is already
  // installed.
  for (const char* v : {"20.27.11.03", "20.27.10.00", "lixo", ""}) {
    SCOPED_TRACE(v);
    Escrever("atualizacao_versao", v);
    p.aviso->AtualizaMenuAtualizacao();
    EXPECT_FALSE(p.entrada()->isVisible());
    EXPECT_EQ(p.aviso->MostraJanelaAtualizacao(), nullptr);
    EXPECT_TRUE(JanelasAbertas().isEmpty());
  }
}

TEST_F(UpdateNoticeTest, MenuAbreUmaJanelaPorClique) {
  JanelaPrincipal p([](TInfoAtualizacao&) { return false; });
  Escrever("atualizacao_versao", "20.27.12.00");
  Escrever("atualizacao_notas", "Linha 1\nLinha 2");
  p.aviso->AtualizaMenuAtualizacao();
  p.entrada()->trigger();
  p.entrada()->trigger();
  EXPECT_EQ(JanelasAbertas().size(), 2);
  EXPECT_EQ(Ler("atualizacao_avisada"), "<ausente>");  // choosing the entry records nothing
}

TEST_F(UpdateNoticeTest, JanelaDeAviso) {
  Escrever("atualizacao_versao", "20.27.12.00");
  Escrever("atualizacao_notas", "Correções.");
  JanelaPrincipal p([](TInfoAtualizacao&) { return false; });
  // `QPointer` turns null when the object is destroyed, which is how the checks after closing tell
  // a freed window from one that is merely hidden.
  QPointer<QWidget> j = p.aviso->MostraJanelaAtualizacao();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->windowTitle(), QStringLiteral("KeSTRAVA - nova versão disponível"));
  EXPECT_EQ(j->size(), QSize(560, 380));
  EXPECT_TRUE(j->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(j->isModal());
  // Without a parent the window does not end with the main window, so it has to free itself on
  // closing. Not being modal, it leaves the main window usable.
  EXPECT_EQ(j->parentWidget(), nullptr);
  EXPECT_TRUE(p.janela.isEnabled());
  auto* memo = j->findChild<QPlainTextEdit*>("MemoNotes");
  ASSERT_TRUE(memo);
  EXPECT_TRUE(memo->isReadOnly());
  EXPECT_EQ(memo->toPlainText(), QStringLiteral("Novidades:\nCorreções."));
  EXPECT_EQ(j->findChild<QLabel*>("LblAdvice")->text(),
            QStringLiteral("Para atualizar, fale com o suporte da Orvinal. Nada muda até lá: o sistema "
                           "continua funcionando normalmente."));
  auto* fechar = j->findChild<QPushButton*>("BtClose");
  ASSERT_TRUE(fechar);
  EXPECT_EQ(fechar->text(), "Fechar");
  // x is 560 - 126 = 434, so the 110 wide button ends at 544, 16 from the right edge. Its lower
  // edge is 338 + 30 = 368, 12 above the bottom of the 380 high window.
  EXPECT_EQ(fechar->geometry(), QRect(560 - 126, 338, 110, 30));
  EXPECT_TRUE(fechar->isDefault());
  QTest::mouseClick(fechar, Qt::LeftButton);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(j.isNull()) << "closing frees the window";

  // Esc closes and frees it as well.
  j = p.aviso->MostraJanelaAtualizacao();
  ASSERT_TRUE(j);
  j->activateWindow();
  QTest::keyClick(j, Qt::Key_Escape);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(j.isNull());
}

TEST_F(UpdateNoticeTest, ResultadoQueChegaDuranteOFechamentoEDescartado) {
  // Either way of telling the notice that the window closes: its own call, or the window's flag.
  for (const bool pelaJanela : {false, true}) {
    SCOPED_TRACE(pelaJanela ? "window flag" : "MarkClosing()");
    std::mutex m;
    std::condition_variable cv;
    bool liberado = false;
    bool FEncerrando = false;
    JanelaPrincipal p([&](TInfoAtualizacao& info) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return liberado; });
      info = Info("20.27.12.00", "KESTRAVA-2027", false);
      return true;
    });
    if (pelaJanela) p.aviso->SetWindowClosing([&] { return FEncerrando; });
    QSignalSpy fim(p.aviso, &TUpdateNotice::checkFinished);
    p.aviso->IniciaVerificacaoAtualizacao();
    // Closing must come after the check has begun; marked earlier, the test might not cover a
    // result that arrives late.
    ASSERT_TRUE(kv::test::waitUntil([&] { return p.consultas.load() == 1; }, 10000));
    if (pelaJanela)
      FEncerrando = true;
    else
      p.aviso->MarkClosing();
    {
      std::lock_guard lock(m);
      liberado = true;
    }
    cv.notify_all();
    // The finished signal comes even for a discarded result, so it marks the point from which the
    // stored values can be checked.
    ASSERT_TRUE(fim.wait(20000));
    for (const char* c : kChaves) EXPECT_EQ(Ler(c), "<ausente>") << c;
    EXPECT_EQ(p.avisosOutras, 0);
    EXPECT_TRUE(JanelasAbertas().isEmpty());
    EXPECT_FALSE(p.entrada()->isVisible());
  }
}

TEST_F(UpdateNoticeTest, JanelaDestruidaAntesDoResultadoNadaGrava) {
  // Mutex, condition and flags are declared outside the window's block because the worker still
  // uses them after the window is gone.
  std::mutex m;
  std::condition_variable cv;
  bool liberado = false;
  std::atomic<bool> terminou{false};
  {
    JanelaPrincipal p([&](TInfoAtualizacao& info) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return liberado; });
      info = Info("20.27.12.00", "KESTRAVA-2027", false);
      terminou = true;
      return true;
    });
    p.aviso->IniciaVerificacaoAtualizacao();
    // The counter belongs to the window, and the worker raises it before it blocks. Once 1 is
    // seen, the blocked answer uses just the outer variables, so the window can be destroyed while
    // the worker waits.
    ASSERT_TRUE(kv::test::waitUntil([&] { return p.consultas.load() == 1; }, 10000));
  }
  {
    std::lock_guard lock(m);
    liberado = true;
  }
  cv.notify_all();
  ASSERT_TRUE(kv::test::waitUntil([&] { return terminou.load(); }, 10000));
  // The predicate is always false, so this simply runs the event loop for 300 ms. `terminou` is
  // set before the check returns, so the result may still be on its way when the flag is seen.
  kv::test::waitUntil([] { return false; }, 300);  // let the queued step run, if it would
  for (const char* c : kChaves) EXPECT_EQ(Ler(c), "<ausente>") << c;
  EXPECT_TRUE(JanelasAbertas().isEmpty());
}

// A manifest that fails validation leaves the stored values as they were, even though the
// check filled in what it had read.
TEST_F(UpdateNoticeTest, ManifestoInvalidoNaoMudaNada) {
  kv::test::TestKey chave;
  // Just the key is exchanged. The base address stays the built-in one, so the installer address
  // in the document fits and the refusal comes from the version.
  const kv::update::UpdateEnvironment amb = kv::update::BuildEnvironment();
  kv::update::SetEnvironment({amb.urlBase, chave.modulusHex(), chave.exponentHex()});
  Escrever("atualizacao_versao", "20.27.11.50");
  Escrever("atualizacao_avisada", "20.27.11.50");

  const char* const versoes[] = {"20.27.11.03", "20.28.00.01"};  // equal; year disagrees with product
  for (const char* versao : versoes) {
    SCOPED_TRACE(versao);
    const QByteArray payload =
        QJsonDocument(kv::test::DocumentoInterno("KESTRAVA-2027", versao, amb.urlBase)).toJson();
    const QString manifesto = kv::test::ManifestoExterno(payload, chave.assina(payload));
    JanelaPrincipal p([&](TInfoAtualizacao& info) {
      return ConfereManifesto(manifesto, "20.27.11.03", info);
    });
    p.Verifica();
    EXPECT_EQ(p.consultas.load(), 1);
    EXPECT_EQ(Ler("atualizacao_versao"), "20.27.11.50");
    EXPECT_EQ(Ler("atualizacao_avisada"), "20.27.11.50");
    // The refused check has already filled in the product, so its absence from the store shows
    // that the notice goes by the return value and not by the filled structure.
    EXPECT_EQ(Ler("atualizacao_produto"), "<ausente>");
    EXPECT_EQ(p.avisosOutras, 0);
    EXPECT_TRUE(JanelasAbertas().isEmpty());
  }
  kv::update::RestoreEnvironment();
}

// The installed version compared with announcements is the one the splash and caption show.
TEST(VersaoMaiorQueInstaladaTest, VersaoInstaladaEADoProduto) {
  EXPECT_EQ(kv::update::InstalledVersion(), kv::VersionNumber());
}

TEST(VersaoMaiorQueInstaladaTest, Casos) {
  EXPECT_TRUE(VersaoMaiorQueInstalada("20.27.11.04"));
  EXPECT_TRUE(VersaoMaiorQueInstalada("20.28.00.00"));
  EXPECT_FALSE(VersaoMaiorQueInstalada("20.27.11.03"));
  EXPECT_FALSE(VersaoMaiorQueInstalada("20.26.99.99"));
  // As a number 21 exceeds 20, yet a version whose first field is not 20 does not parse and counts
  // as not newer, like the empty text.
  EXPECT_FALSE(VersaoMaiorQueInstalada("21.0.0.0"));
  EXPECT_FALSE(VersaoMaiorQueInstalada(""));
}

}  // namespace
