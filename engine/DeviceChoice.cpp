// Capture and playout device choice on the main window, which playout devices other instances
// hold, and the live input taken from a stored Network or SRT source.
//
// A playout device belongs to the instance whose "interface_decklink" names it. Only the
// stored values decide: the other process is never asked, so two instances choosing the same
// free device at the same moment can both store it. A device held by a running instance is
// never offered nor accepted; one held by an instance that is not running is taken over after
// a question, emptying the holder's value.

#include "config/Settings.h"
#include "config/funcoes.h"
#include "engine/RegrasMotor.h"
#include "engine/TFrmPrincipal.h"
#include "platform/GetLocalIP.h"
#include "platform/InstanceLock.h"
#include "platform/Log.h"
#include "platform/LogResult.h"
#include "ui/Dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>

#include <optional>

namespace {

const char* kLog = "dispositivos";
const QString kChaveSaida = QStringLiteral("interface_decklink");

// The stored values' table, with their reader and writer.
using namespace kv::config;

// Instance N's playout device; nothing when its key cannot be read, which counts as holding
// no device at all.
std::optional<QString> dispositivoDeSaida(int n) {
  try {
    return LerValorDeOutraInstancia(n, kChaveSaida);
  } catch (const std::exception& e) {
    kv::log::warning(kLog, QStringLiteral("instance %1's playout device unreadable: %2")
                               .arg(n)
                               .arg(QString::fromStdString(e.what())));
    return std::nullopt;
  }
}

bool mesmoDispositivo(const std::optional<QString>& guardado, const QString& nome) {
  return guardado && guardado->compare(nome, Qt::CaseInsensitive) == 0;
}

kv::engine::EntradaArmazenada lerEntradaArmazenada() {
  kv::engine::EntradaArmazenada e;
  e.inputSource = readValue(kInputSource);
  e.inputUrl = readValue(kInputUrl);
  e.inputSrt = readValue(kInputSrt);
  e.inputSrtPort = readValue(kInputSrtPort);
  e.srtMode = readValue(kSrtMode);
  return e;
}

bool ehFonteDeRede(int tipo) { return tipo == kv::engine::kFonteRede || tipo == kv::engine::kFonteSrt; }

std::optional<kv::engine::FonteDeRede> fonteDeRede(const kv::engine::EntradaArmazenada& entrada) {
  // Only an SRT rendezvous without its tested address needs the local address.
  const bool srt = kv::engine::TipoDeFonte(entrada) == kv::engine::kFonteSrt;
  return kv::engine::FonteDeRedeArmazenada(entrada, srt ? GetLocalIP() : QString());
}

}  // namespace

bool DispositivoEmUsoPorInstanciaAtiva(const QString& NomeDispositivo) {
  for (int n = kv::kFirstInstance; n <= kv::kLastInstance; ++n) {
    if (n == InstanceID || !InstanciaEstaRodando(n)) continue;
    if (mesmoDispositivo(dispositivoDeSaida(n), NomeDispositivo)) return true;
  }
  return false;
}

int InstanciaDonaOciosaDoDispositivo(const QString& NomeDispositivo) {
  for (int n = kv::kFirstInstance; n <= kv::kLastInstance; ++n) {
    if (n == InstanceID || InstanciaEstaRodando(n)) continue;
    const auto guardado = dispositivoDeSaida(n);
    if (guardado && !guardado->isEmpty() && mesmoDispositivo(guardado, NomeDispositivo)) return n;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The two lists, filled once by the creation step

void TFrmPrincipal::preencherDispositivos() {
  int total = 0;
  kv::log::ifFailed("principal", "DeviceGetCount renderer", m_objRenderer->DeviceGetCount("renderer", total), kv::log::Level::Debug);
  if (total <= 0) {
    checkBoxOutput->setEnabled(false);
    ComboBoxRenderer->setEnabled(false);
  } else {
    checkBoxOutput->setEnabled(true);
    ComboBoxRenderer->setEnabled(true);
    const QString dispositivo = readValue(kExcludedDevice);
    for (int i = 0; i < total; ++i) {
      std::string nome, descricao;
      if (m_objRenderer->DeviceGetByIndex("renderer", i, nome, descricao).failed()) continue;
      const QString q = QString::fromStdString(nome);
      if (q == QLatin1String("WebRTC") || q == dispositivo || DispositivoEmUsoPorInstanciaAtiva(q)) continue;
      ComboBoxRenderer->addItem(q);
    }
    if (ComboBoxRenderer->count() > 0) ComboBoxRenderer->setCurrentIndex(0);
  }

  total = 0;
  kv::log::ifFailed("principal", "DeviceGetCount video", m_objLive->DeviceGetCount("video", total), kv::log::Level::Debug);
  ComboBoxCaptura->clear();
  if (total <= 0) {
    ComboBoxCaptura->setEnabled(false);
    return;
  }
  ComboBoxCaptura->setEnabled(true);
  const QString salvo = readValue(kInputDevice);
  for (int i = 0; i < total; ++i) {
    std::string nome, descricao;
    if (m_objLive->DeviceGetByIndex("video", i, nome, descricao).failed()) continue;
    const QString q = QString::fromStdString(nome);
    if (!DispositivoEmUsoPorInstanciaAtiva(q)) ComboBoxCaptura->addItem(q);
  }
  if (ComboBoxCaptura->count() == 0) return;
  const int i = ComboBoxCaptura->findText(salvo);
  ComboBoxCaptura->setCurrentIndex(i >= 0 ? i : 0);
  const MResult r = m_objLive->DeviceSet("video", ComboBoxCaptura->currentText().toStdString(), "");
  if (r.failed())
    kv::log::warning(kLog, QStringLiteral("capture device not set: %1").arg(QString::fromStdString(r.message)));
}

// ---------------------------------------------------------------------------------------------
// The operator's choices

void TFrmPrincipal::ComboBoxCapturaClick() {
  if (ComboBoxCaptura->currentIndex() < 0) return;
  const QString nome = ComboBoxCaptura->currentText();
  auto aviso = [this](const QString& texto) {
    kv::ui::messageBox(this, kv::ui::BoxKind::Information, QString(), texto);
  };
  const QString falhou = QStringLiteral("Nao foi possivel usar este dispositivo de entrada: \r\n");
  if (DispositivoEmUsoPorInstanciaAtiva(nome)) {
    aviso(QStringLiteral("Este dispositivo esta em uso como SAIDA por outra instancia do Kestrava que esta "
                         "rodando agora. Escolha outro."));
    return;
  }
  if (!m_objLive) {
    aviso(falhou + QStringLiteral("the live object does not exist"));
    return;
  }
  const MResult r = m_objLive->DeviceSet("video", nome.toStdString(), "");
  if (r.failed()) {
    aviso(falhou + QString::fromStdString(r.message));
    return;
  }
  ComboBoxCaptura->setPlaceholderText(QString());
  kv::log::info(kLog, QStringLiteral("capture device chosen: %1").arg(nome));
  try {
    writeValue(kInputDevice, nome);
    // Over a stored Network or SRT input the operator's device must win at the next load too:
    // the input becomes a Device input again, with the device file that such an input has.
    if (!ehFonteDeRede(kv::engine::TipoDeFonte(lerEntradaArmazenada()))) return;
    const MResult s = m_objLive->PersistSaveToFile("", KestravaFile.toStdString(), "unicode=true");
    if (s.failed()) {
      kv::log::error(kLog, QStringLiteral("device file not saved: %1").arg(QString::fromStdString(s.message)));
      aviso(falhou + QString::fromStdString(s.message));
      return;
    }
    writeValue(kDeviceFile, KestravaFile);
    writeValue(kInputSource, QString::number(kv::engine::kFonteDispositivo));
  } catch (const std::exception& e) {
    kv::log::error(kLog, QStringLiteral("capture choice not stored: %1").arg(QString::fromStdString(e.what())));
    aviso(falhou + QString::fromStdString(e.what()));
  }
}

void TFrmPrincipal::ComboBoxRendererClick() {
  if (ComboBoxRenderer->currentIndex() < 0) return;
  const QString nome = ComboBoxRenderer->currentText();
  if (DispositivoEmUsoPorInstanciaAtiva(nome)) {
    kv::ui::messageBox(this, kv::ui::BoxKind::Information, QString(),
                       QStringLiteral("Este dispositivo esta em uso por outra instancia do Kestrava que esta rodando "
                                      "agora. Escolha outro."));
    return;
  }
  try {
    if (const int dona = InstanciaDonaOciosaDoDispositivo(nome)) {
      const auto resposta = kv::ui::messageBox(this, kv::ui::BoxKind::Question, QString(),
                                               kv::engine::PerguntaRealocacao(nome, dona),
                                               QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
      if (resposta != QMessageBox::Yes) return;
      EscreverValorEmOutraInstancia(dona, kChaveSaida, QString());
      kv::log::info(kLog, QStringLiteral("playout device %1 taken over from idle instance %2").arg(nome).arg(dona));
    }
    // Recorded only: a running output moves to it through the output switch.
    writeValue(kOutputDevice, nome);
  } catch (const std::exception& e) {
    kv::log::error(kLog, QStringLiteral("playout choice not stored: %1").arg(QString::fromStdString(e.what())));
    MessageBox(QString::fromStdString(e.what()));
  }
}

void TFrmPrincipal::checkBoxOutputClick() {
  MResult r = MResult::Ok();
  if (!m_objRenderer || !m_pFile) {
    r = MResult::Fail("no playout object");
  } else {
    kv::log::ifFailed("principal", "PropsSet rate-control", m_objRenderer->PropsSet("rate-control", "true"));
    r = m_objRenderer->DeviceSet("renderer", ComboBoxRenderer->currentText().toStdString(), "");
    if (r.ok()) r = m_objRenderer->PropsSet("output.10bit", "true");
    if (r.ok()) r = checkBoxOutput->isChecked() ? m_objRenderer->ObjectStart(m_pFile) : m_objRenderer->ObjectClose();
  }
  if (r.failed()) {
    MessageBox(QStringLiteral("Placa Decklik não pode ser inicializada: \r\n") + QString::fromStdString(r.message));
    // Enabled again only when the lists are filled anew.
    checkBoxOutput->setEnabled(false);
  }
  try {
    writeValue(kOutputOn, CheckBoxText(checkBoxOutput->isChecked()));
    if (ComboBoxRenderer->currentIndex() >= 0) writeValue(kOutputDevice, ComboBoxRenderer->currentText());
  } catch (const std::exception& e) {
    kv::log::error(kLog, QStringLiteral("output choice not stored: %1").arg(QString::fromStdString(e.what())));
    MessageBox(QString::fromStdString(e.what()));
  }
}

// ---------------------------------------------------------------------------------------------
// A stored Network or SRT input

bool TFrmPrincipal::abrirFonteDeRede() {
  if (!m_objLive) return false;
  const kv::engine::EntradaArmazenada entrada = lerEntradaArmazenada();
  const int tipo = kv::engine::TipoDeFonte(entrada);
  const auto fonte = fonteDeRede(entrada);
  if (!fonte) {
    // The input is a device again (the input form saved one): the list shows the device the
    // live object now captures from instead of the network source it no longer uses.
    if (!ComboBoxCaptura->placeholderText().isEmpty()) {
      std::string atual, params;
      int indice = -1;
      kv::log::ifFailed("principal", "DeviceGet video", m_objLive->DeviceGet("video", atual, params, indice), kv::log::Level::Debug);
      ComboBoxCaptura->setPlaceholderText(QString());
      ComboBoxCaptura->setCurrentIndex(ComboBoxCaptura->findText(QString::fromStdString(atual)));
    }
    return false;
  }
  // The address may carry an SRT passphrase or a password: only its redacted form is logged.
  const std::string url = fonte->url.toStdString();
  std::string atual, params;
  int indice = -1;
  kv::log::ifFailed("principal", "DeviceGet video", m_objLive->DeviceGet("video", atual, params, indice), kv::log::Level::Debug);
  // A load that changes nothing must not break a running connection.
  if (atual != url || !params.empty()) {
    kv::log::ifFailed("principal", "PropsSet file::open_url.max_wait", m_objLive->PropsSet("file::open_url.max_wait", fonte->esperaAbertura.toStdString()));
    kv::log::ifFailed("principal", "PropsSet object::watch_dog.lock_maxtime", m_objLive->PropsSet("object::watch_dog.lock_maxtime", fonte->esperaSilencio.toStdString()));
    const MResult r = m_objLive->DeviceSet("video", url, "");
    if (r.failed()) {
      kv::log::error(kLog, "stored network input not opened: " + kv::log::RedactUrl(url));
      kv::ui::messageBox(this, kv::ui::BoxKind::Information, QString(),
                         QStringLiteral("Nao foi possivel usar este dispositivo de entrada: \r\n") +
                             QString::fromStdString(kv::log::RedactUrl(r.message)));
      return false;
    }
    kv::log::info(kLog, "live input from the stored network source " + kv::log::RedactUrl(url));
  }
  // No capture device feeds the engine now; the list says so instead of naming the last one.
  ComboBoxCaptura->setCurrentIndex(-1);
  ComboBoxCaptura->setPlaceholderText(tipo == kv::engine::kFonteSrt ? QStringLiteral("SRT") : QStringLiteral("Network"));
  return true;
}

bool TFrmPrincipal::entradaConfigurada() const {
  if (QFileInfo::exists(KestravaFile)) return true;
  // A stored network source counts once the live object has taken it: an address it refused
  // must not let START record whatever the live object happened to show before.
  const auto fonte = fonteDeRede(lerEntradaArmazenada());
  if (!fonte || !m_objLive) return false;
  std::string atual, params;
  int indice = -1;
  kv::log::ifFailed("principal", "DeviceGet video", m_objLive->DeviceGet("video", atual, params, indice), kv::log::Level::Debug);
  return atual == fonte->url.toStdString();
}
