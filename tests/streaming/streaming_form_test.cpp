// The streaming configuration frame on a real writer: lists, configuration string, SRT
// address, credentials, and the stored settings with the password protected at rest.

#include "config/funcoes.h"
#include "platform/Log.h"
#include "streaming/MStreaming.h"
#include "streaming/UserSecret.h"
#include "ui/Dialogs.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QTableWidget>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

QString ler(const QString& chave) { return registrar(QStringLiteral("ler"), chave, QStringLiteral("<none>")); }
void gravar(const QString& chave, const QString& valor) { registrar(QStringLiteral("escrever"), chave, valor); }

// Writes a key file as the program makes it (readable by its owner only).
void escreverChave(const QString& caminho, const QByteArray& conteudo) {
  QFile::remove(caminho);
  QFile k(caminho);
  ASSERT_TRUE(k.open(QIODevice::WriteOnly));
  k.write(conteudo);
  k.close();
  ASSERT_TRUE(QFile::setPermissions(caminho, QFile::ReadOwner | QFile::WriteOwner));
}

struct Frame {
  explicit Frame(const QString& nome) {
    kv::ui::clearShownBoxes();
    kv::ui::setAnswerer([](const kv::ui::BoxRequest&) { return kv::ui::BoxAnswer{}; });
    w->SetControlledObject(nullptr, nome);
  }
  ~Frame() { w->closeObjects(); kv::ui::setAnswerer(nullptr); }
  template <class T> T* get(const char* nome) {
    T* c = w->findChild<T*>(QLatin1String(nome));
    EXPECT_NE(c, nullptr) << nome;
    return c;
  }
  // Operator picks an item of a list box.
  void escolher(const char* lista, const QString& texto) {
    auto* c = get<QComboBox>(lista);
    int i = c->findText(texto);
    ASSERT_GE(i, 0) << texto.toStdString();
    c->setCurrentIndex(i);
    emit c->activated(i);
  }
  void radio(const char* grupo, int i) {
    get<QGroupBox>(grupo)->findChildren<QRadioButton*>().at(i)->click();
  }
  QString memo() { return get<QPlainTextEdit>("MemoConfig")->toPlainText(); }
  std::unique_ptr<TMStreamer> w = std::make_unique<TMStreamer>();
};

QStringList writerList(IMConfig& c, const char* tipo) {
  QStringList out;
  int n = 0;
  c.ConfigGetCount(tipo, n);
  for (int i = 0; i < n; ++i) {
    std::string nome, d;
    c.ConfigGetByIndex(tipo, i, nome, d);
    out << QString::fromStdString(nome);
  }
  return out;
}

QStringList itens(QComboBox* c) {
  QStringList out;
  for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
  return out;
}

TEST(StreamingForm, ListsComeFromTheWriterAndFollowTheFormat) {
  Frame f(QStringLiteral("Lists"));
  auto ref = MWriterCreate();
  QStringList esperado;
  for (const QString& nome : writerList(*ref, "format")) {
    MAttributesPtr a;
    ref->ConfigSet("format", nome.toStdString(), a);
    bool rede = false;
    a->AttributesBoolGet("network", rede);
    if (rede || nome.contains("apple", Qt::CaseInsensitive)) esperado << nome;
  }
  auto* formats = f.get<QComboBox>("formats");
  EXPECT_EQ(itens(formats), esperado);
  EXPECT_FALSE(itens(formats).contains("Matroska File"));
  EXPECT_TRUE(itens(formats).contains("Apple HLS (playlist)"));

  // Every shown format: codec lists are the writer's for that format, and the string names it.
  for (const QString& nome : esperado) {
    f.escolher("formats", nome);
    MAttributesPtr a;
    ref->ConfigSet("format", nome.toStdString(), a);
    EXPECT_EQ(itens(f.get<QComboBox>("videocodec")), writerList(*ref, "format::video")) << nome.toStdString();
    EXPECT_EQ(itens(f.get<QComboBox>("audiocodec")), writerList(*ref, "format::audio")) << nome.toStdString();
    std::string cfg;
    ref->ConfigGetAll(1, cfg);
    std::string container = cfg.substr(0, cfg.find(' '));
    EXPECT_TRUE(f.memo().startsWith(QString::fromStdString(container))) << f.memo().toStdString();
    const bool srt = nome.contains("SRT");
    EXPECT_EQ(!f.get<QWidget>("PanelSRT")->isHidden(), srt) << nome.toStdString();
    EXPECT_EQ(f.get<QLineEdit>("EdStreamUrl")->isEnabled(), !srt) << nome.toStdString();
  }
}

// "Props" opens the property editor on the video codec, with cells the operator can change;
// what he types there reaches the configuration string.
TEST(StreamingForm, PropsEditsTheCodecAttributesInPlace) {
  Frame f("StreamingTx_");
  bool editado = false;
  QTimer::singleShot(0, [&] {
    QWidget* editor = QApplication::activeModalWidget();
    ASSERT_NE(editor, nullptr);
    auto* grade = editor->findChild<QTableWidget*>(QStringLiteral("propsEditorList"));
    ASSERT_NE(grade, nullptr);
    for (int linha = 0; linha < grade->rowCount(); ++linha) {
      if (grade->item(linha, 0)->text() != QLatin1String("g")) continue;
      auto* celula = qobject_cast<QLineEdit*>(grade->cellWidget(linha, 1));
      ASSERT_NE(celula, nullptr);
      EXPECT_FALSE(celula->isReadOnly());
      celula->setText(QStringLiteral("48"));
      editado = true;
    }
    editor->close();
  });
  f.get<QPushButton>("BTVideoCodecProps")->click();
  EXPECT_TRUE(editado);
  EXPECT_TRUE(f.memo().contains(QStringLiteral("video::g='48'"))) << f.memo().toStdString();
}

TEST(StreamingForm, BitRateAndPictureSizeReachTheConfiguration) {
  Frame f(QStringLiteral("Rates"));
  f.escolher("formats", "RTMP (FLV)");
  const struct { const char* lista; const char* taxa; const char* texto; } casos[] = {
      {"CBVideoBitRate", "5000", "video::b='5M'"},
      {"CBVideoBitRate", "15000", "video::b='15M'"},
      {"CBVideoBitRate", "1000", "video::b='1000K'"},
      {"CBVideoBitRate", "750", "video::b='750K'"},
      {"CBAudioBitRate", "128", "audio::b='128K'"},
      {"CBAudioBitRate", "32", "audio::b='32K'"},
  };
  for (const auto& c : casos) {
    f.escolher(c.lista, c.taxa);
    EXPECT_TRUE(f.memo().contains(c.texto)) << c.taxa << " -> " << f.memo().toStdString();
  }
  // A frame bound without stored settings starts at the largest width.
  EXPECT_TRUE(f.memo().contains("video_size='1920X1080'")) << f.memo().toStdString();
  const struct { const char* x; int aspecto; const char* y; } tamanhos[] = {
      {"1280", 0, "720"}, {"1280", 1, "960"}, {"1920", 1, "1440"}, {"1920", 0, "1080"},
      {"80", 0, "45"}, {"80", 1, "60"},
  };
  for (const auto& t : tamanhos) {
    f.get<QLineEdit>("EdX")->setText(t.x);
    f.radio("RgAspecto", t.aspecto);
    EXPECT_EQ(f.get<QLineEdit>("EdY")->text(), t.y) << t.x;
    // The encoder takes even sizes only; 80X45 is refused by the writer and left out.
    if (QString(t.y).toInt() % 2 == 0) {
      EXPECT_TRUE(f.memo().contains(QString("video_size='%1X%2'").arg(t.x, t.y))) << f.memo().toStdString();
    }
  }
}

// "copy" is offered for both streams and sends the buffer as stored: no bit rate or picture
// size goes into the configuration, which the writer then takes as it is.
TEST(StreamingForm, CopyIsOfferedAndSetsNothingElse) {
  Frame f(QStringLiteral("Copy"));
  f.escolher("formats", "UDP (MPEG-TS)");
  EXPECT_TRUE(itens(f.get<QComboBox>("videocodec")).contains(QStringLiteral("copy")));
  EXPECT_TRUE(itens(f.get<QComboBox>("audiocodec")).contains(QStringLiteral("copy")));
  f.escolher("videocodec", "copy");
  f.escolher("audiocodec", "copy");
  const QString memo = f.memo();
  EXPECT_TRUE(memo.contains("video::codec='copy'")) << memo.toStdString();
  EXPECT_TRUE(memo.contains("audio::codec='copy'")) << memo.toStdString();
  EXPECT_FALSE(memo.contains("video::b=")) << memo.toStdString();
  EXPECT_FALSE(memo.contains("video_size")) << memo.toStdString();
  EXPECT_FALSE(memo.contains("audio::b=")) << memo.toStdString();
  auto writer = MWriterCreate();
  EXPECT_TRUE(writer->ConfigSetAll(memo.toStdString()).ok()) << memo.toStdString();
}

TEST(StreamingForm, SrtAddressForEachMode) {
  Frame f(QStringLiteral("Srt"));
  f.escolher("formats", "SRT Caller (MPEG-TS)");
  f.get<QLineEdit>("EdSRT")->setText("10.1.2.3");
  f.get<QLineEdit>("EdSrtPort")->setText("5555");
  auto* url = f.get<QLineEdit>("EdStreamUrl");
  EXPECT_EQ(url->text(), "srt://10.1.2.3:5555?mode=caller");
  f.radio("RGModeSrt", 2);
  EXPECT_TRUE(url->text().startsWith("srt://10.1.2.3:5555?mode=rendezvous&localip=")) << url->text().toStdString();
  // Listener listens on this host: the host field takes the local address.
  f.radio("RGModeSrt", 1);
  const QString host = f.get<QLineEdit>("EdSRT")->text();
  EXPECT_NE(host, "10.1.2.3");
  EXPECT_EQ(url->text(), "srt://" + host + ":5555?mode=listener");
  // A non-SRT format leaves the URL alone.
  f.escolher("formats", "RTMP (FLV)");
  url->setText("rtmp://h/app");
  f.get<QLineEdit>("EdSrtPort")->setText("6000");
  EXPECT_EQ(url->text(), "rtmp://h/app");
}

TEST(StreamingForm, UrlStartersByFormatPosition) {
  Frame f(QStringLiteral("Starters"));
  auto* url = f.get<QLineEdit>("EdStreamUrl");
  const struct { const char* formato; const char* inicio; } casos[] = {
      {"RTMP (FLV)", "rtmp://"}, {"UDP (MPEG-TS)", "udp://"}, {"RTSP (publish)", "rtsp://"},
      {"RTMPT (FLV)", "rtmp://"}, {"HTTP (MPEG-TS)", "http://"}, {"Apple HLS (playlist)", "live.m3u8"},
  };
  for (const auto& c : casos) {
    f.escolher("formats", c.formato);
    url->setText("keep");
    f.w->EdStreamUrlClick();
    EXPECT_EQ(url->text(), "keep") << "a single click keeps a typed URL";
    f.w->EdStreamUrlDblClick();
    EXPECT_EQ(url->text(), c.inicio) << c.formato;
  }
}

TEST(StreamingCredentials, InsertedOnlyForAuthenticatedRtmp) {
  const struct { const char* url; bool aut; const char* u; const char* p; const char* esperado; } casos[] = {
      {"rtmp://h/live", true, "U", "P", "rtmp://U:P@h/live"},
      {"RTMP://h/live", true, "U", "P", "RTMP://U:P@h/live"},
      {"rtmps://h/live", true, "U", "P", "rtmps://h/live"},  // no "rtmp:" in it
      {"rtmp://U:P@h/live", true, "U", "P", "rtmp://U:P@h/live"},
      {"rtmp://u:p@h/live", true, "U", "P", "rtmp://u:p@h/live"},
      {"srt://h:5555?mode=caller", true, "U", "P", "srt://h:5555?mode=caller"},
      {"rtmp://h/live", false, "U", "P", "rtmp://h/live"},
      {"rtmp://h/live", true, "", "P", "rtmp://h/live"},
      {"rtmp://h/live", true, "U", "", "rtmp://h/live"},
      // Reserved characters are percent-encoded, so the host stays the host.
      {"rtmp://h/live/k", true, "op", "a/#?@b", "rtmp://op:a%2F%23%3F%40b@h/live/k"},
      {"rtmp://h:1935/live", true, "me@x", "p%w", "rtmp://me%40x:p%25w@h:1935/live"},
      // Other user information in the address gives way to the configured one.
      {"rtmp://old:pw@h/live", true, "U", "P", "rtmp://U:P@h/live"},
  };
  for (const auto& c : casos)
    EXPECT_EQ(UrlWithCredentials(c.url, c.aut, c.u, c.p), c.esperado) << c.url;
}

TEST(StreamingCredentials, PasswordNeverInTheLogOrOnScreen) {
  Frame f(QStringLiteral("Secret"));
  f.escolher("formats", "RTMP (FLV)");
  f.get<QCheckBox>("ChkAutentica")->click();
  f.get<QLineEdit>("EdUsuario")->setText("operador");
  f.get<QLineEdit>("EdSenha")->setText("Zq9-senha-secreta");
  EXPECT_EQ(f.get<QLineEdit>("EdSenha")->echoMode(), QLineEdit::Password);
  // A closed local port: the writer fails, which is all this test needs.
  f.get<QLineEdit>("EdStreamUrl")->setText("rtmp://127.0.0.1:9/live/key");
  EXPECT_EQ(f.w->UrlWithCredentials("rtmp://127.0.0.1:9/live/key"),
            "rtmp://operador:Zq9-senha-secreta@127.0.0.1:9/live/key");
  f.get<QPushButton>("BtStreaming")->click();
  EXPECT_EQ(f.get<QPushButton>("BtStreaming")->text(), "Stop Streaming");
  f.get<QPushButton>("BtSaveConfig")->click();
  f.get<QPushButton>("BtStreaming")->click();
  for (auto* e : f.w->findChildren<QLineEdit*>()) {
    if (e->objectName() != "EdSenha") {
      EXPECT_FALSE(e->text().contains("Zq9")) << e->objectName().toStdString();
    }
  }
  EXPECT_FALSE(f.memo().contains("Zq9"));
  QFile log(QString::fromStdString(kv::log::filePath()));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  EXPECT_FALSE(log.readAll().contains("Zq9-senha-secreta"));
  EXPECT_FALSE(ler("Secret_senha").contains("Zq9"));
}

// Every stored value as the operator set it, then read back by a fresh frame.
TEST(StreamingSettings, SaveThenLoadRoundTrips) {
  {
    Frame f(QStringLiteral("Round"));
    f.escolher("formats", "SRT Caller (MPEG-TS)");
    f.escolher("videocodec", f.get<QComboBox>("videocodec")->itemText(1));
    f.escolher("audiocodec", f.get<QComboBox>("audiocodec")->itemText(1));
    f.escolher("CBVideoBitRate", "750");
    f.escolher("CBAudioBitRate", "128");
    f.get<QLineEdit>("EdSRT")->setText("192.0.2.7");
    f.get<QLineEdit>("EdSrtPort")->setText("7001");
    f.radio("RGModeSrt", 2);
    f.get<QLineEdit>("EdSRT")->setText("192.0.2.7");
    f.radio("RgAspecto", 1);
    f.get<QLineEdit>("EdX")->setText("640");
    f.get<QCheckBox>("ChkAutentica")->click();
    f.get<QLineEdit>("EdUsuario")->setText("ana");
    f.get<QLineEdit>("EdSenha")->setText("pa ss'w\"ord");
    f.get<QPushButton>("BtSaveConfig")->click();
  }
  EXPECT_EQ(ler("Round_format"), "6");
  EXPECT_EQ(ler("Round_video_codec"), "1");
  EXPECT_EQ(ler("Round_audio_codec"), "1");
  EXPECT_EQ(ler("Round_video_bitrate"), "750");
  EXPECT_EQ(ler("Round_audio_bitrate"), "128");
  EXPECT_EQ(ler("Round_srt_mode_tx"), "2");
  EXPECT_EQ(ler("Round_srt_host"), "192.0.2.7");
  EXPECT_EQ(ler("Round_srt_port"), "7001");
  EXPECT_EQ(ler("Round_aspectRatio"), "1");
  EXPECT_EQ(ler("Round_largura"), "640");
  EXPECT_EQ(ler("Round_autentica_stream"), "-1");
  EXPECT_EQ(ler("Round_usuario"), "ana");
  EXPECT_TRUE(ler("Round_stream_url").startsWith("srt://192.0.2.7:7001?mode=rendezvous"));
  const QString cfg = ler("Round_codec_config");
  EXPECT_TRUE(cfg.contains("video::b='750K'")) << cfg.toStdString();
  const QString senha = ler("Round_senha");
  EXPECT_NE(senha, "pa ss'w\"ord");
  EXPECT_EQ(kv::secret::unprotect(senha).value_or("<plain>"), "pa ss'w\"ord");
  EXPECT_EQ(ReadStreamingPassword("Round_"), "pa ss'w\"ord");

  for (bool porBotao : {false, true}) {
    Frame g(porBotao ? QStringLiteral("Other") : QStringLiteral("Round"));
    if (porBotao) {
      // Load reads the store again under the bound name; rebind by saving nothing first.
      g.w->SetControlledObject(nullptr, QStringLiteral("Round"));
      g.get<QLineEdit>("EdStreamUrl")->setText("changed");
      g.get<QPushButton>("BtLoadConfig")->click();
    }
    EXPECT_EQ(g.get<QComboBox>("formats")->currentIndex(), 6);
    EXPECT_EQ(g.get<QComboBox>("videocodec")->currentIndex(), 1);
    EXPECT_EQ(g.get<QComboBox>("audiocodec")->currentIndex(), 1);
    EXPECT_EQ(g.get<QComboBox>("CBVideoBitRate")->currentText(), "750");
    EXPECT_EQ(g.get<QComboBox>("CBAudioBitRate")->currentText(), "128");
    EXPECT_EQ(g.memo(), cfg);
    EXPECT_EQ(g.get<QLineEdit>("EdSRT")->text(), "192.0.2.7");
    EXPECT_EQ(g.get<QLineEdit>("EdSrtPort")->text(), "7001");
    EXPECT_EQ(g.get<QLineEdit>("EdX")->text(), "640");
    EXPECT_EQ(g.get<QLineEdit>("EdY")->text(), "480");
    EXPECT_TRUE(g.get<QCheckBox>("ChkAutentica")->isChecked());
    EXPECT_EQ(g.get<QLineEdit>("EdUsuario")->text(), "ana");
    EXPECT_EQ(g.get<QLineEdit>("EdSenha")->text(), "pa ss'w\"ord");
    EXPECT_EQ(g.get<QLineEdit>("EdStreamUrl")->text(), ler("Round_stream_url"));
    EXPECT_TRUE(kv::ui::shownBoxes().empty());
  }
}

TEST(StreamingSettings, DefaultsAndAuthenticationOffStoresZero) {
  {
    Frame f(QStringLiteral("Fresh"));
    EXPECT_EQ(f.get<QComboBox>("CBVideoBitRate")->currentText(), "5000");
    EXPECT_EQ(f.get<QComboBox>("CBAudioBitRate")->currentText(), "64");
    EXPECT_EQ(f.get<QLineEdit>("EdX")->text(), "1920");
    EXPECT_FALSE(f.get<QLineEdit>("EdSenha")->isEnabled());
    f.get<QPushButton>("BtSaveConfig")->click();
  }
  EXPECT_EQ(ler("Fresh_autentica_stream"), "0");
  gravar("Fresh_largura", "abc");
  gravar("Fresh_format", "99");
  Frame g(QStringLiteral("Fresh"));
  EXPECT_EQ(g.get<QLineEdit>("EdX")->text(), "1920");
  EXPECT_EQ(g.get<QComboBox>("formats")->currentIndex(), -1);
  g.get<QPushButton>("BtLoadConfig")->click();
  EXPECT_EQ(g.get<QLineEdit>("EdX")->text(), "320");
}

TEST(StreamingSettings, LegacyPlainPasswordIsProtectedAtTheNextSave) {
  gravar("Legacy_autentica_stream", "-1");
  gravar("Legacy_usuario", "u");
  gravar("Legacy_senha", "antiga123");
  Frame f(QStringLiteral("Legacy"));
  EXPECT_EQ(f.get<QLineEdit>("EdSenha")->text(), "antiga123");
  EXPECT_TRUE(kv::ui::shownBoxes().empty());
  f.get<QPushButton>("BtSaveConfig")->click();
  const QString guardada = ler("Legacy_senha");
  EXPECT_NE(guardada, "antiga123");
  EXPECT_EQ(kv::secret::unprotect(guardada).value_or("<plain>"), "antiga123");
}

// A key file or stored value that cannot be used is reported and overwrites nothing.
TEST(StreamingSettings, DamagedKeyOrValueLosesNothing) {
  gravar("Dano_autentica_stream", "-1");
  gravar("Dano_senha", kv::secret::protect("boa"));
  const QString protegida = ler("Dano_senha");
  const QString chave = kv::secret::keyFilePath();
  QFile f(chave);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray chaveBoa = f.readAll();
  f.close();
  EXPECT_EQ(QFile::permissions(chave) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

  const struct { const char* caso; QByteArray chave; QString valor; } casos[] = {
      {"damaged key file", QByteArray("not base64 !!\n"), protegida},
      {"value under another key", chaveBoa, QString(QByteArray(48, 'x').toBase64())},
      {"truncated key", chaveBoa.left(10), protegida},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    escreverChave(chave, c.chave);
    gravar("Dano_senha", c.valor);
    Frame fr(QStringLiteral("Dano"));
    ASSERT_EQ(kv::ui::shownBoxes().size(), 1u);
    EXPECT_EQ(fr.get<QLineEdit>("EdSenha")->text(), "");
    EXPECT_FALSE(kv::ui::shownBoxes()[0].text.contains("boa"));
    // Saving other fields keeps the stored password as it was.
    fr.get<QLineEdit>("EdUsuario")->setText("novo");
    fr.get<QPushButton>("BtSaveConfig")->click();
    EXPECT_EQ(ler("Dano_senha"), c.valor);
    EXPECT_EQ(ler("Dano_usuario"), "novo");
    if (c.chave != chaveBoa) {
      // A new password cannot be protected under a broken key: clear error, nothing written.
      fr.get<QLineEdit>("EdUsuario")->setText("outro");
      fr.get<QLineEdit>("EdSenha")->setText("nova");
      emit fr.get<QLineEdit>("EdSenha")->textEdited("nova");
      kv::ui::clearShownBoxes();
      fr.get<QPushButton>("BtSaveConfig")->click();
      ASSERT_EQ(kv::ui::shownBoxes().size(), 1u);
      EXPECT_EQ(kv::ui::shownBoxes()[0].kind, kv::ui::BoxKind::Critical);
      EXPECT_EQ(ler("Dano_senha"), c.valor);
      EXPECT_EQ(ler("Dano_usuario"), "novo");
      EXPECT_EQ(QFile(chave).size(), c.chave.size()) << "the key file is left for the operator";
    }
  }
  escreverChave(chave, chaveBoa);
  EXPECT_EQ(kv::secret::unprotect(protegida).value_or(""), "boa");
}

// A key file that others could read is a leaked key: a new one replaces it, and the password
// protected under the old one is asked for again instead of being trusted.
TEST(StreamingSettings, AKeyReadableByOthersIsReplacedAndThePasswordAskedAgain) {
  gravar("Vazada_autentica_stream", "-1");
  gravar("Vazada_senha", kv::secret::protect("boa"));
  const QString chave = kv::secret::keyFilePath();
  QFile f(chave);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray antiga = f.readAll();
  f.close();
  ASSERT_TRUE(QFile::setPermissions(chave, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup));
  Frame fr(QStringLiteral("Vazada"));
  EXPECT_EQ(fr.get<QLineEdit>("EdSenha")->text(), "");
  ASSERT_EQ(kv::ui::shownBoxes().size(), 1u);
  EXPECT_TRUE(kv::ui::shownBoxes()[0].text.startsWith("Não foi possível ler a senha de streaming guardada."));
  QFile nova(chave);
  ASSERT_TRUE(nova.open(QIODevice::ReadOnly));
  EXPECT_NE(nova.readAll(), antiga);
  EXPECT_EQ(QFile::permissions(chave) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
            QFile::Permissions());
  // The password entered again is protected under the new key.
  fr.get<QLineEdit>("EdSenha")->setText("nova");
  emit fr.get<QLineEdit>("EdSenha")->textEdited("nova");
  fr.get<QPushButton>("BtSaveConfig")->click();
  EXPECT_EQ(kv::secret::unprotect(ler("Vazada_senha")).value_or(""), "nova");
}

TEST(StreamingOwnStream, AutoConnectStartsAFreshlyBoundFrame) {
  Frame f(QStringLiteral("Auto"));
  f.escolher("formats", "UDP (MPEG-TS)");
  f.get<QLineEdit>("EdStreamUrl")->setText("udp://127.0.0.1:45999");
  f.get<QCheckBox>("ChkAuto")->click();
  auto* timer = f.w->findChild<QTimer*>("TimerStreaming");
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->isActive());
  EXPECT_EQ(timer->interval(), 10000);
  f.w->TimerStreamingTimer();  // the tick, without waiting ten seconds
  EXPECT_EQ(f.get<QPushButton>("BtStreaming")->text(), "Stop Streaming");
  f.get<QCheckBox>("ChkAuto")->click();
  EXPECT_FALSE(timer->isActive());
}

}  // namespace
