// The API beside a main window in this process, for what needs the window in hand: the boxes a
// handler opens are answered here and the operator's answerer is put back, a dialog open on the
// station holds commands back, the stream's rebuilds are counted, and a recording that cannot
// write its buffer is refused or shown on the window, in the status and in the metrics.
#include "config/funcoes.h"
#include "engine/TFrmPrincipal.h"
#include "ui/Dialogs.h"
#include "platform/Paths.h"
#include "remote/ApiServer.h"
#include "remote/HttpServer.h"
#include "skip/SkipState.h"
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

// Shared by the server built in SetUp and by the header that pedido adds. The two must match,
// since a request without a valid token is answered with 401.
const QByteArray kToken(64, '7');

// Builds a request in memory for ApiServer::handle, so the tests need no socket or port. It always
// adds the token; a test of access without it has to fill an HttpRequest by hand.
kv::remote::HttpRequest pedido(const QByteArray& metodo, const QByteArray& caminho, const QByteArray& corpo = {}) {
  kv::remote::HttpRequest r;
  r.method = metodo;
  r.path = caminho;
  r.body = corpo;
  r.headers.append({"authorization", "Bearer " + kToken});
  return r;
}

// A body that is not a JSON object gives an empty object here, and a missing key then reads as "",
// false or 0. A check that expects one of those values therefore also passes when the field is
// absent.
QJsonObject json(const kv::remote::HttpResponse& r) { return QJsonDocument::fromJson(r.body).object(); }

class ApiJanela : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the window is built. The tests pass the same number 1 to DeviceFilePath, so the
    // file they remove or write belongs to this instance.
    InstanceID = 1;
    RAIZINI_INSTANCIA = kProductKey;
    registrar_maquina(QStringLiteral("escrever"), QStringLiteral("verifica_atualizacao"), QStringLiteral("0"));
    // Without the saved device file a start is refused as not configured, which the first test
    // relies on. Tests that need an input write this file again themselves.
    QFile::remove(DeviceFilePath(kv::paths::applicationFolder(), 1));
    // Counts each box and answers Yes where that button is offered, Ok otherwise, so no box waits
    // for a person. The lambda holds the fixture's pointer, so TearDown has to remove it before
    // the fixture goes.
    kv::ui::setAnswerer([this](const kv::ui::BoxRequest& r) {
      ++caixasDoOperador_;
      kv::ui::BoxAnswer a;
      a.button = r.buttons.testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
      return a;
    });
    w_ = std::make_unique<TFrmPrincipal>();
    w_->show();
    // If the window is not ready within 20 seconds, the fatal failure ends SetUp with api_ still
    // null. The test body is then skipped, but TearDown still runs, and resetting a null pointer
    // does no harm.
    ASSERT_TRUE(kv::test::waitUntil([&] { return w_->showStepDone(); }, 20000));
    api_ = std::make_unique<kv::remote::ApiServer>(w_->operatorCommands(), kToken);
  }
  void TearDown() override {
    // Reverse order of SetUp: the server goes first because it works through the window's
    // commands, and the answerer goes last so that a box opened while the window closes still gets
    // an answer.
    api_.reset();
    w_.reset();
    kv::ui::setAnswerer(nullptr);
  }

  int caixasDoOperador_ = 0;
  std::unique_ptr<TFrmPrincipal> w_;
  std::unique_ptr<kv::remote::ApiServer> api_;
};

TEST_F(ApiJanela, RefusalBoxIsReturnedAndTheOperatorsAnswererPutBack) {
  // No device is configured, so the start handler refuses with a message box. The API answers that
  // box itself and returns its text as the error, leading space included.
  const kv::remote::HttpResponse r = api_->handle(pedido("POST", "/api/v1/recording/start"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json(r)[QStringLiteral("error")].toString(), QStringLiteral(" Dispositivo de captura não configurado!"));
  EXPECT_EQ(caixasDoOperador_, 0) << "the remote refusal reached the operator's screen";
  EXPECT_TRUE(w_->BtRec->isEnabled());

  // The window's own boxes go to the operator's answerer again.
  w_->BtRecClick();
  // The count goes from 0 to 1 for the same refusal, now raised by the button's handler. It would
  // stay at 0 if the API had left its own answerer in place.
  EXPECT_EQ(caixasDoOperador_, 1);
}

TEST_F(ApiJanela, CommandsWaitWhileADialogIsOpen) {
  // Lives on the stack although the window is its parent. It is destroyed at the end of the test
  // body, before TearDown deletes the window, so it is not deleted twice.
  QDialog dialogo(w_.get());
  dialogo.setModal(true);
  dialogo.show();
  // show() returns at once, so the test waits until Qt reports this dialog as the active modal one
  // before it sends a command.
  ASSERT_TRUE(kv::test::waitUntil([&] { return QApplication::activeModalWidget() == &dialogo; }, 5000));
  const kv::remote::HttpResponse r = api_->handle(pedido("POST", "/api/v1/transport/rewind"));
  EXPECT_EQ(r.status, 409);
  EXPECT_TRUE(json(r)[QStringLiteral("error")].toString().contains(QLatin1String("dialog")));
  EXPECT_EQ(api_->handle(pedido("GET", "/api/v1/status")).status, 200) << "reading is always allowed";
  dialogo.hide();
  // The same command as before now succeeds, so the 409 came from the open dialog and not from the
  // state of the transport.
  EXPECT_EQ(api_->handle(pedido("POST", "/api/v1/transport/rewind")).status, 200);
}

TEST_F(ApiJanela, StreamRebuildsAreCountedInTheMetrics) {
  // Reads the counter from the metrics text, where each metric has its own line. It returns -1
  // when the line is missing, so an absent metric cannot pass for a count of 0.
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
  // Of the five texts written, only the two "ReInicializando" count. "Inicializando ..." is a
  // different text and adds nothing.
  EXPECT_EQ(reconexoes(), 2);
}

// The operator page is the only thing served without the token, and only as itself: its own
// policy on every file, GET only, and nothing beside it.
TEST_F(ApiJanela, TheOperatorPageIsServedWithoutTheTokenUnderItsOwnPolicy) {
  // One served file: its path, the start of its content type, and a piece of text that its body
  // must contain.
  struct Arquivo {
    QByteArray caminho;
    QByteArray tipo;
    QByteArray trecho;
  };
  const Arquivo arquivos[] = {
      {"/", "text/html", "<script src=\"/kestrava.js\""},
      {"/kestrava.js", "text/javascript", "/api/v1/events"},
      {"/kestrava.css", "text/css", "#painel"},
      {"/kestrava.svg", "image/svg+xml", "<svg"},
  };
  for (const Arquivo& a : arquivos) {
    // Built without pedido so that it carries no authorization header.
    kv::remote::HttpRequest r;
    r.method = "GET";
    r.path = a.caminho;
    const kv::remote::HttpResponse resposta = api_->handle(r);
    EXPECT_EQ(resposta.status, 200) << a.caminho.toStdString();
    // Only the start is compared, so a suffix such as a charset is accepted.
    EXPECT_TRUE(resposta.contentType.startsWith(a.tipo)) << a.caminho.toStdString() << " " << resposta.contentType.toStdString();
    EXPECT_TRUE(resposta.body.contains(a.trecho)) << a.caminho.toStdString();
    // These stay empty when a header is missing, and the checks below then fail, because an empty
    // policy contains none of the required directives.
    QByteArray politica, tipos;
    for (const auto& [nome, valor] : resposta.headers) {
      if (nome == "Content-Security-Policy") politica = valor;
      if (nome == "X-Content-Type-Options") tipos = valor;
    }
    EXPECT_TRUE(politica.contains("default-src 'none'") && politica.contains("script-src 'self'") &&
                politica.contains("connect-src 'self'") && politica.contains("frame-ancestors 'none'") &&
                !politica.contains("unsafe"))
        << a.caminho.toStdString() << " " << politica.toStdString();
    EXPECT_EQ(tipos, "nosniff") << a.caminho.toStdString();
  }
  kv::remote::HttpRequest post;
  post.method = "POST";
  post.path = "/";
  // The answer is 405 rather than 401 even without a token, so on the page's own path the method
  // is what gets refused.
  EXPECT_EQ(api_->handle(post).status, 405);
  // Anything else still wants the token, and says nothing about what exists.
  for (const QByteArray caminho : {"/index.html", "/kestrava.js.map", "/api/v1/status", "//kestrava.js"}) {
    kv::remote::HttpRequest r;
    r.method = "GET";
    r.path = caminho;
    // An existing path, /api/v1/status, and an unserved one, /index.html, get the same 401. The
    // doubled slash in //kestrava.js must not be folded into the public path.
    EXPECT_EQ(api_->handle(r).status, 401) << caminho.toStdString();
  }
}

// The status carries what the page shows as the window shows it.
TEST_F(ApiJanela, StatusShowsTheWindowsClocksCountdownsAndMonitorLine) {
  // Asks for the status anew on each call. A QJsonObject kept from an earlier call does not follow
  // later changes to the window.
  const auto estado = [&] { return json(api_->handle(pedido("GET", "/api/v1/status"))); };
  w_->HoraSaidaClock->setText(QStringLiteral("11:11:11"));   // under "Input Time"
  w_->horaEntradaClock->setText(QStringLiteral("22:22:22"));  // under "OutPut Time"
  w_->StatusPanel0->setText(QStringLiteral("System Monitor ==> Total CPU: 1.5%"));
  QJsonObject s = estado();
  // The widget names run opposite to the keys: HoraSaidaClock supplies "input" and
  // horaEntradaClock supplies "output".
  EXPECT_EQ(s[QStringLiteral("clocks")].toObject()[QStringLiteral("input")].toString(), QStringLiteral("11:11:11"));
  EXPECT_EQ(s[QStringLiteral("clocks")].toObject()[QStringLiteral("output")].toString(), QStringLiteral("22:22:22"));
  EXPECT_EQ(s[QStringLiteral("system")].toObject()[QStringLiteral("text")].toString(), QStringLiteral("System Monitor ==> Total CPU: 1.5%"));
  // A floor of one million bytes, which a running Qt process exceeds, tells a real measurement
  // from a zero or a missing value.
  EXPECT_GT(s[QStringLiteral("system")].toObject()[QStringLiteral("process_resident_bytes")].toDouble(), 1e6);
  EXPECT_EQ(s[QStringLiteral("recording_display")].toString(), w_->PanelStatusRec->text());

  QJsonObject regressivo = s[QStringLiteral("skip")].toObject()[QStringLiteral("countdown")].toObject();
  EXPECT_FALSE(regressivo[QStringLiteral("visible")].toBool());
  EXPECT_EQ(regressivo[QStringLiteral("label")].toString(), QString());
  w_->LBLSKIP->setText(QStringLiteral("Após Intervalo"));
  w_->LblRegressivo->setText(QStringLiteral("00:00:04:12"));
  w_->PanelRegressivo->setVisible(true);
  regressivo = estado()[QStringLiteral("skip")].toObject()[QStringLiteral("countdown")].toObject();
  EXPECT_TRUE(regressivo[QStringLiteral("visible")].toBool());
  EXPECT_EQ(regressivo[QStringLiteral("label")].toString(), QStringLiteral("Após Intervalo"));
  EXPECT_EQ(regressivo[QStringLiteral("text")].toString(), QStringLiteral("00:00:04:12"));
  w_->PanelRegressivo->setVisible(false);

  // Every change of the list raises its revision, whoever makes it.
  const auto revisao = [&] { return estado()[QStringLiteral("skip")].toObject()[QStringLiteral("list_revision")].toDouble(); };
  // Only growth is checked, not the step, so a change may raise the revision by more than one.
  const double r0 = revisao();
  ASSERT_EQ(api_->handle(pedido("POST", "/api/v1/skips", R"({"in":100,"out":110,"action":"Fade"})")).status, 200);
  const double r1 = revisao();
  EXPECT_GT(r1, r0);
  // Skips are deleted by their position in the list; 0 is the first entry.
  ASSERT_EQ(api_->handle(pedido("DELETE", "/api/v1/skips/0")).status, 200);
  EXPECT_GT(revisao(), r1);
  EXPECT_EQ(revisao(), revisao()) << "a read changes nothing";
}

// "From now back N seconds" needs the output on the buffer's time line, and a sound N.
TEST_F(ApiJanela, ASpanFromNowBackIsCheckedAndRefusedUntilTheOutputPlays) {
  // One request body, the status it must get, and a piece of the error text that shows which check
  // refused it.
  struct Caso {
    const char* corpo;
    int status;
    const char* trecho;
  };
  // The first six bodies are wrong in themselves and get 400: 3601 is one past the limit of 3600,
  // and "10" is refused for being a string. The last body is valid, so it gets as far as the
  // playback check and gets 409.
  const Caso casos[] = {
      {R"({"last":0,"action":"ByPass"})", 400, "\"last\""},
      {R"({"last":-3,"action":"ByPass"})", 400, "\"last\""},
      {R"({"last":"10","action":"ByPass"})", 400, "\"last\""},
      {R"({"last":3601,"action":"Fade"})", 400, "3600"},
      {R"({"last":10,"in":1,"action":"Fade"})", 400, "either"},
      {R"({"last":10,"action":"None"})", 400, "action"},
      {R"({"last":10,"action":"ByPass"})", 409, "not playing"},
  };
  for (const Caso& c : casos) {
    const kv::remote::HttpResponse r = api_->handle(pedido("POST", "/api/v1/skips", c.corpo));
    EXPECT_EQ(r.status, c.status) << c.corpo;
    EXPECT_TRUE(json(r)[QStringLiteral("error")].toString().contains(QLatin1String(c.trecho)))
        << c.corpo << " " << r.body.toStdString();
  }
  // Looks at the list itself, so a request that was refused but still left an entry behind would
  // be caught.
  EXPECT_TRUE(SkipArray.empty());
}

// Atomic because the test switches it while a recording is running, and the write function may
// read it from another thread.
std::atomic<bool> gDiscoCheio{false};

// The disk as it is when full: every write of the buffer refused.
ssize_t escritaDiscoCheio(int fd, const void* dados, size_t tamanho) {
  // With the flag off this is a plain write, so the function can stay installed before, during and
  // after the simulated full disk.
  if (!gDiscoCheio) return ::write(fd, dados, tamanho);
  // Fails the way write(2) does, with -1 and the reason in errno. ENOSPC is what leads to the
  // "storage full" text checked later.
  errno = ENOSPC;
  return -1;
}

// Reads one metric without labels, or -1 if its line is missing. A labelled line does not match,
// since a brace follows the name there instead of a space. The name goes into the pattern
// unescaped.
double metrica(kv::remote::ApiServer& api, const char* nome) {
  const QString m = QString::fromUtf8(api.handle(pedido("GET", "/metrics")).body);
  const auto c = QRegularExpression(QStringLiteral("^%1 (\\S+)$").arg(QLatin1String(nome)), QRegularExpression::MultilineOption).match(m);
  return c.hasMatch() ? c.captured(1).toDouble() : -1;
}

// A storage folder that other users can write lets them put a FIFO, a link or a file of
// theirs where the buffer goes: the window and the status say so while it lasts.
TEST_F(ApiJanela, AStorageFolderWritableByOthersIsShownAndInTheStatus) {
  {
    // Saves a test pattern as this instance's device, so that the start below finds a configured
    // input. The inner block releases the live object before the window opens its own.
    auto live = MLiveCreate();
    ASSERT_TRUE(live->DeviceSet("video", "Test Pattern", "").ok());
    ASSERT_TRUE(live->PersistSaveToFile("", DeviceFilePath(kv::paths::applicationFolder(), 1).toStdString(), "").ok());
  }
  // The folder has to exist before chmod can set its mode.
  kv::paths::ensureFolder(storage);
  const QByteArray pasta = QFile::encodeName(storage);
  const auto aviso = [&]() -> QJsonValue {
    return json(api_->handle(pedido("GET", "/api/v1/status")))[QStringLiteral("buffer")].toObject()[QStringLiteral("storage_warning")];
  };
  // Each mode is set explicitly, so the result does not depend on the umask the folder was created
  // under. 0700 gives others no access at all.
  ASSERT_EQ(::chmod(pasta.constData(), 0700), 0);
  EXPECT_TRUE(aviso().isNull());

  ASSERT_EQ(::chmod(pasta.constData(), 0777), 0);
  // The status already reports the folder before any recording starts, and names its path.
  EXPECT_TRUE(aviso().toString().contains(storage)) << aviso().toString().toStdString();
  ASSERT_EQ(api_->handle(pedido("POST", "/api/v1/recording/start")).status, 200);
  // The label is checked after a start, unlike the status. isVisible() also needs the window
  // itself to be shown, which SetUp has done.
  EXPECT_TRUE(w_->LblStorageWarning->isVisible());
  EXPECT_FALSE(w_->LblStorageWarning->text().isEmpty());
  EXPECT_TRUE(w_->LblStorageWarning->toolTip().contains(storage));
  ASSERT_EQ(api_->handle(pedido("POST", "/api/v1/recording/stop")).status, 200);

  // 0755 lets others read and enter the folder but not write to it, which is enough to clear the
  // warning.
  ASSERT_EQ(::chmod(pasta.constData(), 0755), 0);
  EXPECT_TRUE(aviso().isNull());
  ASSERT_EQ(api_->handle(pedido("POST", "/api/v1/recording/start")).status, 200);
  // The second start hides the label that the first one showed, so an old warning does not stay on
  // the window.
  EXPECT_FALSE(w_->LblStorageWarning->isVisible());
  ASSERT_EQ(api_->handle(pedido("POST", "/api/v1/recording/stop")).status, 200);
}

// What the live input, the recorder and the player count as lost reaches the status and the
// metrics from the window's own media objects while it records.
TEST_F(ApiJanela, TheMediaObjectsLossCountsReachTheStatusAndMetrics) {
  {
    auto live = MLiveCreate();
    ASSERT_TRUE(live->DeviceSet("video", "Test Pattern", "").ok());
    ASSERT_TRUE(live->PersistSaveToFile("", DeviceFilePath(kv::paths::applicationFolder(), 1).toStdString(), "").ok());
  }
  kv::paths::ensureFolder(storage);
  ASSERT_EQ(api_->handle(pedido("POST", "/api/v1/recording/start")).status, 200);
  const QJsonObject dropped =
      json(api_->handle(pedido("GET", "/api/v1/status")))[QStringLiteral("dropped_frames")].toObject();
  const QByteArray metrics = api_->handle(pedido("GET", "/metrics")).body;
  // These names must be the same in both outputs: as keys of dropped_frames in the status and as
  // queue labels in the metrics.
  for (const char* queue : {"recorder", "source_audio_samples", "source_pictures", "external_audio_samples",
                            "external_audio_missing_samples", "player_audio"}) {
    SCOPED_TRACE(queue);
    EXPECT_TRUE(dropped[QLatin1String(queue)].isDouble()) << QJsonDocument(dropped).toJson().toStdString();
    // The default of -1 makes a missing or non-numeric value fail. Any real count passes, since
    // how much is lost may vary from run to run.
    EXPECT_GE(dropped[QLatin1String(queue)].toDouble(-1), 0);
    EXPECT_TRUE(metrics.contains("kestrava_dropped_frames_total{queue=\"" + QByteArray(queue) + "\"}"));
  }
  ASSERT_EQ(api_->handle(pedido("POST", "/api/v1/recording/stop")).status, 200);
}

TEST_F(ApiJanela, AStartThatCannotRecordIsRefusedAndAFullDiskIsShown) {
  // A configured input: the test pattern.
  {
    auto live = MLiveCreate();
    ASSERT_TRUE(live->DeviceSet("video", "Test Pattern", "").ok());
    ASSERT_TRUE(live->PersistSaveToFile("", DeviceFilePath(kv::paths::applicationFolder(), 1).toStdString(), "").ok());
  }
  kv::paths::ensureFolder(storage);
  const QString buffer = storage + QStringLiteral("/live.sbe");

  // Another instance records into the same folder: its writer holds the buffer's lock.
  int outro = ::open(buffer.toLocal8Bit().constData(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(outro, 0);
  // Zeroed so that start and length are 0, which locks the whole file. An open file description
  // lock also requires l_pid to be 0.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // This kind of lock belongs to the open file, not to the process, so it conflicts with the
  // window's writer although both run in this process. An ordinary F_SETLK lock would not conflict
  // with its own process.
  ASSERT_EQ(::fcntl(outro, F_OFD_SETLK, &fl), 0);
  kv::remote::HttpResponse r = api_->handle(pedido("POST", "/api/v1/recording/start"));
  EXPECT_EQ(r.status, 409);
  const QString erro = json(r)[QStringLiteral("error")].toString();
  // The error opens with a fixed line, and the reason follows after the line break.
  EXPECT_TRUE(erro.startsWith(QStringLiteral("Não foi possível iniciar a gravação!\n"))) << erro.toStdString();
  EXPECT_TRUE(erro.contains(QLatin1String("another process"))) << erro.toStdString();
  // A refused start must leave nothing half done: buttons, panel, the stored "gravando" value,
  // automatic play, the schedule timer and the returned status all have to read as not recording.
  EXPECT_TRUE(w_->BtRec->isEnabled());
  EXPECT_FALSE(w_->BtStopRec->isEnabled());
  EXPECT_NE(w_->PanelStatusRec->text(), QStringLiteral("RECORD"));
  EXPECT_EQ(registrar(QStringLiteral("ler"), QStringLiteral("gravando"), QStringLiteral("0")), QStringLiteral("0"));
  EXPECT_FALSE(w_->autoPlayArmed());
  EXPECT_FALSE(w_->TimerAgenda->isActive());
  EXPECT_FALSE(json(r)[QStringLiteral("status")].toObject()[QStringLiteral("recording")].toBool());
  ::close(outro);

  // The folder free again: START records.
  r = api_->handle(pedido("POST", "/api/v1/recording/start"));
  // Closing the only descriptor released the lock, so the request that was refused before now
  // succeeds.
  ASSERT_EQ(r.status, 200) << r.body.toStdString();
  EXPECT_EQ(w_->PanelStatusRec->text(), QStringLiteral("RECORD"));
  const auto disponivel = [&] {
    return json(api_->handle(pedido("GET", "/api/v1/status")))[QStringLiteral("buffer")].toObject()[QStringLiteral("available_seconds")].toDouble();
  };
  // Waits until more than half a second is buffered, so that the failure below hits a recording
  // that is already writing.
  ASSERT_TRUE(kv::test::waitUntil([&] { return disponivel() > 0.5; }, 30000));
  EXPECT_EQ(metrica(*api_, "kestrava_buffer_write_error"), 0);

  // The disk fills: the window, the status and the metrics say so while it lasts.
  kv::media::SetBufferWriteFunctionForTests(&escritaDiscoCheio);
  gDiscoCheio = true;
  EXPECT_TRUE(kv::test::waitUntil([&] { return w_->PanelStatusRec->text() == QStringLiteral("DISCO CHEIO"); }, 10000));
  EXPECT_TRUE(w_->PanelStatusRec->toolTip().startsWith(QLatin1String("storage full"))) << w_->PanelStatusRec->toolTip().toStdString();
  const QJsonObject estado = json(api_->handle(pedido("GET", "/api/v1/status")))[QStringLiteral("buffer")].toObject();
  EXPECT_TRUE(estado[QStringLiteral("error")].toString().startsWith(QLatin1String("storage full")));
  // One for the whole outage, although the function refuses every write while the flag is set.
  // Counting each refused write would break this.
  EXPECT_EQ(estado[QStringLiteral("write_failures")].toDouble(), 1);
  // This metric is a state, 1 while writes fail and 0 again afterwards, while the total on the
  // next line counts failures.
  EXPECT_EQ(metrica(*api_, "kestrava_buffer_write_error"), 1);
  EXPECT_EQ(metrica(*api_, "kestrava_buffer_write_failures_total"), 1);
  EXPECT_TRUE(w_->BtStopRec->isEnabled()) << "recording goes on";

  // Space is back: recording resumes by itself.
  gDiscoCheio = false;
  // No command is sent here. The recorder has to try again by itself, and its next write goes
  // through to the real file.
  EXPECT_TRUE(kv::test::waitUntil([&] { return w_->PanelStatusRec->text() == QStringLiteral("RECORD"); }, 10000));
  EXPECT_TRUE(w_->PanelStatusRec->toolTip().isEmpty());
  EXPECT_TRUE(json(api_->handle(pedido("GET", "/api/v1/status")))[QStringLiteral("buffer")].toObject()[QStringLiteral("error")].isNull());
  EXPECT_EQ(metrica(*api_, "kestrava_buffer_write_error"), 0);
  const double retomado = disponivel();
  // The label alone would not prove that data is being stored. The buffer must grow by more than
  // half a second from here, for example from 3.0 to above 3.5.
  EXPECT_TRUE(kv::test::waitUntil([&] { return disponivel() > retomado + 0.5; }, 10000));
  // TearDown does not undo this, so it must happen here or the function would stay in place for
  // later tests. The checks since it was installed are all EXPECTs, so a failed one still reaches
  // this line.
  kv::media::SetBufferWriteFunctionForTests(nullptr);
  w_->BtStopRecClick();
}

}  // namespace
